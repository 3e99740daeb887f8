#include "NorviaPlatform/UserDefaults.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <map>
#include <optional>
#include <thread>
#include <vector>

#include "NorviaPlatform/FileManager.h"
#include "platform/sqlite_support.h"

namespace norvia::platform {

namespace {

std::atomic<int64_t> gBusyTimeoutMs{5000};

std::chrono::steady_clock::duration busyWait() { return std::chrono::milliseconds(gBusyTimeoutMs.load()); }

// A write keeps waiting while other connections commit, but never longer than this many busy
// time-outs in all.
constexpr int kMaxWriteWaitTimeouts = 4;
// The write lock is asked for in rounds this long; between rounds the database is checked for
// commits of other connections.
constexpr auto kWriteRound = std::chrono::milliseconds(100);

bool isPlainName(const std::string& name) {
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos &&
           name.find('\0') == std::string::npos;
}

// The open instance of each database path in this process. The suites of the current container
// root stay open for the life of the process (or until the root changes, as between tests), so
// the folders and the connection are set up once; others live while someone holds them, and an
// instance that keeps writes not yet committed lives until they are.
struct Registry {
    std::mutex m;
    std::map<std::string, std::weak_ptr<UserDefaults>> open;
    std::string keptRoot;
    std::vector<std::shared_ptr<UserDefaults>> kept;
    std::map<std::string, std::shared_ptr<UserDefaults>> withPendingWrites;
};

Registry& registry() {
    static auto* r = new Registry();
    return *r;
}

using sqlite::exec;
using sqlite::InitLock;
using sqlite::Statement;

// Changes whenever another connection commits to the database.
std::optional<int64_t> dataVersion(sqlite3* db) {
    Statement st(db, "PRAGMA data_version");
    if (!st || st.step() != SQLITE_ROW) return std::nullopt;
    return st.columnInt(0);
}

}  // namespace

std::shared_ptr<UserDefaults> UserDefaults::suite(const std::string& suiteName) {
    if (!isPlainName(suiteName)) return nullptr;
    auto& fm = FileManager::defaultManager();
    const std::string root = fm.containerRoot();
    const std::string container = root + "/" + suiteName;
    const std::string dir = container + "/Library/Preferences";
    const std::string path = dir + "/" + suiteName + ".sqlite";
    auto& reg = registry();
    // Released after the registry's lock: the suites of a former root, or one that failed to open.
    std::vector<std::shared_ptr<UserDefaults>> released;
    std::shared_ptr<UserDefaults> made;
    {
        std::lock_guard<std::mutex> lk(reg.m);
        if (root != reg.keptRoot) {
            released.swap(reg.kept);
            reg.keptRoot = root;
        }
        if (auto it = reg.open.find(path); it != reg.open.end()) {
            if (auto live = it->second.lock()) return live;
        }
        if (!fm.createDirectory(container, true, nullptr, 0700) || !fm.createDirectory(dir, true, nullptr, 0700))
            return nullptr;
        made.reset(new UserDefaults(suiteName, path));
        // Nobody else can reach the new instance yet, so its own mutex is not needed (and taking
        // it here would order it after the registry's, the reverse of settle()).
        if (made->open()) {
            for (auto it = reg.open.begin(); it != reg.open.end();)
                it = it->second.expired() ? reg.open.erase(it) : std::next(it);
            reg.open[path] = made;
            reg.kept.push_back(made);
            return made;
        }
    }
    return nullptr;
}

std::shared_ptr<UserDefaults> UserDefaults::volatileSuite(const std::string& suiteName) {
    static auto* mutex = new std::mutex();
    static auto* suites = new std::map<std::string, std::shared_ptr<UserDefaults>>();
    std::lock_guard<std::mutex> lk(*mutex);
    auto& slot = (*suites)[suiteName];
    if (!slot) {
        std::shared_ptr<UserDefaults> ud(new UserDefaults(suiteName, std::string()));
        std::lock_guard<std::mutex> lk2(ud->m_);
        if (!ud->open()) return nullptr;
        slot = ud;
    }
    return slot;
}

void UserDefaults::setBusyTimeout(std::chrono::milliseconds timeout) {
    gBusyTimeoutMs.store(std::max<int64_t>(0, timeout.count()));
}

std::chrono::milliseconds UserDefaults::busyTimeout() { return std::chrono::milliseconds(gBusyTimeoutMs.load()); }

UserDefaults::UserDefaults(std::string suiteName, std::string path)
    : suiteName_(std::move(suiteName)), path_(std::move(path)) {}

UserDefaults::~UserDefaults() {
    // A connection inherited through fork belongs to the parent: the child leaves it alone. (An
    // instance holding pending writes is kept alive by the registry, so none are lost here.)
    if (db_ && ownerPid_ == ::getpid()) {
        for (auto& [sql, st] : statements_) sqlite3_finalize(st);
        sqlite3_close_v2(db_);
    }
}

void UserDefaults::armBusyWait(std::chrono::steady_clock::duration wait) const {
    busyDeadline_ = std::chrono::steady_clock::now() + wait;
}

int UserDefaults::busyHandler(void* self, int count) {
    const auto* ud = static_cast<const UserDefaults*>(self);
    const auto now = std::chrono::steady_clock::now();
    if (now >= ud->busyDeadline_) return 0;
    // Short naps: the lock is usually held for a fraction of a millisecond, and a waiter that sleeps
    // long leaves it idle while the other processes queue up behind it.
    const std::chrono::steady_clock::duration nap = std::chrono::microseconds(std::min(1000, 20 << std::min(count, 6)));
    std::this_thread::sleep_for(std::min(nap, ud->busyDeadline_ - now));
    return 1;
}

bool UserDefaults::open() {
    // Connections are set up one at a time (per database, across threads and processes), so that
    // first opens of a new database do not contend for the switch to WAL. The database file itself
    // is never opened here: closing any descriptor of it would drop the POSIX locks that SQLite's
    // other connections in this process hold on it.
    std::optional<InitLock> lock;
    if (!path_.empty()) {
        lock.emplace(path_ + ".lock", busyWait());
        if (!lock->held()) return false;
    }
    sqlite3* db = nullptr;
    int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX;
    if (sqlite3_open_v2(path_.empty() ? ":memory:" : path_.c_str(), &db, flags, nullptr) != SQLITE_OK) {
        sqlite3_close_v2(db);
        return false;
    }
    sqlite3_busy_handler(db, &UserDefaults::busyHandler, this);
    armBusyWait(busyWait());
    // Owner-only access; SQLite gives its log files the database file's mode.
    if (!path_.empty()) ::chmod(path_.c_str(), 0600);
    bool ok = exec(db,
                   "CREATE TABLE IF NOT EXISTS defaults ("
                   "key TEXT PRIMARY KEY NOT NULL, value BLOB NOT NULL) WITHOUT ROWID") &&
              (path_.empty() || sqlite::enableWal(db, busyWait())) && exec(db, "PRAGMA synchronous=NORMAL");
    if (!ok) {
        sqlite3_close_v2(db);
        return false;
    }
    db_ = db;
    ownerPid_ = ::getpid();
    return true;
}

sqlite3* UserDefaults::connection() const {
    const int pid = ::getpid();
    if (ownerPid_ != pid) {
        // Inherited from the parent process: its connection is never touched here, and its pending
        // writes are the parent's to commit.
        db_ = nullptr;
        statements_.clear();
        pending_.clear();
        ownerPid_ = pid;
    }
    if (!db_) const_cast<UserDefaults*>(this)->open();
    return db_;
}

sqlite3_stmt* UserDefaults::cached(sqlite3* db, const char* sql) const {
    if (auto it = statements_.find(sql); it != statements_.end()) return it->second;
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v3(db, sql, -1, SQLITE_PREPARE_PERSISTENT, &st, nullptr) != SQLITE_OK) {
        sqlite3_finalize(st);
        return nullptr;
    }
    statements_.emplace(sql, st);
    return st;
}

bool UserDefaults::run(sqlite3* db, const char* sql) const { return Statement(cached(db, sql)).step() == SQLITE_DONE; }

std::optional<std::string> UserDefaults::readBlob(sqlite3* db, const std::string& key, bool* failed) const {
    if (failed) *failed = true;
    armBusyWait(busyWait());
    Statement st(cached(db, "SELECT value FROM defaults WHERE key = ?1"));
    if (!st || !st.bindText(1, key)) return std::nullopt;
    int rc = st.step();
    if (rc == SQLITE_ROW) {
        if (failed) *failed = false;
        return st.columnBytes(0);
    }
    if (rc == SQLITE_DONE && failed) *failed = false;
    return std::nullopt;
}

std::optional<std::string> UserDefaults::currentBlob(sqlite3* db, const std::string& key, bool* failed) const {
    if (auto it = pending_.find(key); it != pending_.end()) {
        *failed = false;
        return it->second;
    }
    if (!db) {
        *failed = true;
        return std::nullopt;
    }
    return readBlob(db, key, failed);
}

bool UserDefaults::writeBlob(sqlite3* db, const std::string& key, const std::optional<std::string>& blob) {
    if (blob) {
        Statement st(cached(db,
                            "INSERT INTO defaults (key, value) VALUES (?1, ?2) "
                            "ON CONFLICT (key) DO UPDATE SET value = excluded.value"));
        return st && st.bindText(1, key) && st.bindBlob(2, *blob) && st.step() == SQLITE_DONE;
    }
    Statement st(cached(db, "DELETE FROM defaults WHERE key = ?1"));
    return st && st.bindText(1, key) && st.step() == SQLITE_DONE;
}

// Asks for the write lock in short rounds. Another connection committing in the meantime shows that
// the suite is moving, only slowly for this writer, so the wait goes on; it ends when nobody has
// committed for a whole busy time-out (a holder that is stuck or gone) or after a few time-outs in all.
bool UserDefaults::beginWrite(sqlite3* db) {
    const auto timeout = busyWait();
    const auto start = std::chrono::steady_clock::now();
    auto lastProgress = start;
    std::optional<int64_t> version;  // asked for only once the lock was busy
    for (;;) {
        armBusyWait(std::min<std::chrono::steady_clock::duration>(kWriteRound, timeout));
        const int rc = Statement(cached(db, "BEGIN IMMEDIATE")).step();
        if (rc == SQLITE_DONE) return true;
        if ((rc & 0xff) != SQLITE_BUSY && (rc & 0xff) != SQLITE_LOCKED) return false;
        const auto now = std::chrono::steady_clock::now();
        armBusyWait(kWriteRound);
        if (auto v = dataVersion(db)) {
            if (version && *v != *version) lastProgress = now;
            version = v;
        }
        if (now - lastProgress >= timeout || now - start >= kMaxWriteWaitTimeouts * timeout) return false;
    }
}

bool UserDefaults::writePending(sqlite3* db) {
    for (const auto& [key, blob] : pending_)
        if (!writeBlob(db, key, blob)) return false;
    return true;
}

bool UserDefaults::commitPending() {
    if (pending_.empty()) return true;
    sqlite3* db = connection();
    if (!db || !beginWrite(db)) return false;
    if (!writePending(db) || !run(db, "COMMIT")) {
        run(db, "ROLLBACK");
        return false;
    }
    pending_.clear();
    return true;
}

void UserDefaults::settle(bool hadPending) {
    if (hadPending == !pending_.empty() || path_.empty()) return;  // a volatile suite lives on anyway
    // While this instance keeps writes, the registry holds it, so that releasing the last handle
    // does not drop them and the next suite() finds them. (The caller holds a handle, so releasing
    // the registry's here never destroys this instance.)
    auto& reg = registry();
    std::lock_guard<std::mutex> lk(reg.m);
    if (pending_.empty()) reg.withPendingWrites.erase(path_);
    else reg.withPendingWrites[path_] = shared_from_this();
}

bool UserDefaults::stage(const std::string& key, std::optional<std::string> blob) {
    std::lock_guard<std::mutex> lk(m_);
    const bool hadPending = !pending_.empty();
    pending_.insert_or_assign(key, std::move(blob));
    commitPending();
    settle(hadPending);
    return true;
}

bool UserDefaults::set(const std::string& key, const PlistValue& value) {
    auto blob = value.toBinary();
    if (!blob) return false;
    return stage(key, std::move(blob));
}

bool UserDefaults::removeObject(const std::string& key) { return stage(key, std::nullopt); }

std::size_t UserDefaults::pendingWriteCount() const {
    std::lock_guard<std::mutex> lk(m_);
    return pending_.size();
}

std::optional<PlistValue> UserDefaults::object(const std::string& key) const {
    std::optional<std::string> blob;
    {
        std::lock_guard<std::mutex> lk(m_);
        bool failed = false;
        blob = currentBlob(connection(), key, &failed);
    }
    if (!blob) return std::nullopt;
    return PlistValue::fromBinary(*blob);
}

bool UserDefaults::boolValue(const std::string& key) const {
    auto v = object(key);
    return v && v->boolValue().value_or(false);
}

std::optional<int64_t> UserDefaults::integer(const std::string& key) const {
    auto v = object(key);
    return v ? v->integerValue() : std::nullopt;
}

std::optional<double> UserDefaults::doubleValue(const std::string& key) const {
    auto v = object(key);
    return v ? v->doubleValue() : std::nullopt;
}

std::optional<std::string> UserDefaults::string(const std::string& key) const {
    auto v = object(key);
    return v ? v->stringValue() : std::nullopt;
}

std::optional<std::vector<std::string>> UserDefaults::stringArray(const std::string& key) const {
    auto v = object(key);
    return v ? v->stringArrayValue() : std::nullopt;
}

std::optional<PlistDictionary> UserDefaults::dictionary(const std::string& key) const {
    auto v = object(key);
    return v ? v->dictionaryValue() : std::nullopt;
}

PlistDictionary UserDefaults::dictionaryRepresentation() const {
    std::map<std::string, std::string> rows;
    {
        std::lock_guard<std::mutex> lk(m_);
        if (sqlite3* db = connection()) {
            armBusyWait(busyWait());
            Statement st(db, "SELECT key, value FROM defaults");
            if (st)
                while (st.step() == SQLITE_ROW) rows.insert_or_assign(st.columnBytes(0), st.columnBytes(1));
        }
        for (const auto& [key, blob] : pending_) {
            if (blob) rows.insert_or_assign(key, *blob);
            else rows.erase(key);
        }
    }
    PlistDictionary out;
    for (auto& [k, blob] : rows)
        if (auto v = PlistValue::fromBinary(blob)) out.insert_or_assign(k, std::move(*v));
    return out;
}

// No checkpoint here: a committed write is already visible to every process and survives this one,
// and SQLite checkpoints the log as it grows. A checkpoint on each call would cost two flushes to
// disk per synchronize, which the SDK calls after most writes.
bool UserDefaults::synchronize() {
    std::lock_guard<std::mutex> lk(m_);
    const bool hadPending = !pending_.empty();
    const bool committed = commitPending();
    settle(hadPending);
    return committed && connection() != nullptr;
}

bool UserDefaults::update(const std::string& key, const UpdateFunction& fn) {
    std::lock_guard<std::mutex> lk(m_);
    const bool hadPending = !pending_.empty();
    sqlite3* db = connection();
    std::optional<std::string> blob;
    if (db && beginWrite(db)) {
        struct Rollback {
            const UserDefaults* self;
            sqlite3* db;
            bool armed = true;
            void run() {
                if (armed) self->run(db, "ROLLBACK");
                armed = false;
            }
            ~Rollback() { run(); }
        } guard{this, db};
        // Earlier pending writes go first, in the same transaction.
        if (writePending(db)) {
            bool readFailed = false;
            auto stored = readBlob(db, key, &readFailed);
            if (readFailed) return false;  // never overwrite a value that could not be read
            const std::optional<PlistValue> current = stored ? PlistValue::fromBinary(*stored) : std::nullopt;
            std::optional<PlistValue> next = fn(current);
            const bool unchanged = next == current;
            if (next && !unchanged) {
                blob = next->toBinary();
                if (!blob) return false;
            }
            if ((unchanged || writeBlob(db, key, blob)) && run(db, "COMMIT")) {
                guard.armed = false;
                pending_.clear();
                settle(hadPending);
                return true;
            }
            // The database did not take it: fn has run, so its result is kept like any write.
            guard.run();
            if (!unchanged) pending_.insert_or_assign(key, std::move(blob));
            settle(hadPending);
            return true;
        }
        guard.run();
    }
    // No write lock in time: the value this process sees, changed and kept pending.
    bool readFailed = false;
    auto stored = currentBlob(db, key, &readFailed);
    if (readFailed) return false;
    const std::optional<PlistValue> current = stored ? PlistValue::fromBinary(*stored) : std::nullopt;
    std::optional<PlistValue> next = fn(current);
    if (next == current) return true;
    if (next) {
        blob = next->toBinary();
        if (!blob) return false;
    }
    pending_.insert_or_assign(key, std::move(blob));
    settle(hadPending);
    return true;
}

}  // namespace norvia::platform
