#include "NorviaPlatform/UserDefaults.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sqlite3.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <map>
#include <optional>
#include <thread>

#include "NorviaPlatform/FileManager.h"

namespace norvia::platform {

namespace {

constexpr int kBusyTimeoutMs = 5000;

bool isPlainName(const std::string& name) {
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos &&
           name.find('\0') == std::string::npos;
}

// A prepared statement that finalizes itself.
class Statement {
public:
    Statement(sqlite3* db, const char* sql) {
        if (sqlite3_prepare_v2(db, sql, -1, &stmt_, nullptr) != SQLITE_OK) stmt_ = nullptr;
    }
    ~Statement() { sqlite3_finalize(stmt_); }
    Statement(const Statement&) = delete;
    Statement& operator=(const Statement&) = delete;
    explicit operator bool() const { return stmt_ != nullptr; }
    bool bindText(int i, const std::string& s) {
        return sqlite3_bind_text(stmt_, i, s.data(), static_cast<int>(s.size()), SQLITE_TRANSIENT) == SQLITE_OK;
    }
    bool bindBlob(int i, const std::string& s) {
        return sqlite3_bind_blob(stmt_, i, s.data(), static_cast<int>(s.size()), SQLITE_TRANSIENT) == SQLITE_OK;
    }
    int step() { return sqlite3_step(stmt_); }
    std::string columnBytes(int i) {
        const void* p = sqlite3_column_blob(stmt_, i);
        int n = sqlite3_column_bytes(stmt_, i);
        return p && n > 0 ? std::string(static_cast<const char*>(p), static_cast<size_t>(n)) : std::string();
    }

private:
    sqlite3_stmt* stmt_ = nullptr;
};

bool exec(sqlite3* db, const char* sql) { return sqlite3_exec(db, sql, nullptr, nullptr, nullptr) == SQLITE_OK; }

// Switches the database to WAL. Changing the mode needs a lock that a process creating the same
// database at the same moment may hold, so it is retried within the busy time-out.
bool enableWal(sqlite3* db) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kBusyTimeoutMs);
    for (;;) {
        {
            Statement st(db, "PRAGMA journal_mode=WAL");
            if (st && st.step() == SQLITE_ROW && st.columnBytes(0) == "wal") return true;
        }
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

// An exclusive flock on a file of its own beside the database. Waits at most the busy time-out.
class InitLock {
public:
    explicit InitLock(const std::string& path) {
        fd_ = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
        if (fd_ < 0) return;
        auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kBusyTimeoutMs);
        while (::flock(fd_, LOCK_EX | LOCK_NB) != 0) {
            if ((errno != EWOULDBLOCK && errno != EINTR) || std::chrono::steady_clock::now() >= deadline) {
                ::close(fd_);
                fd_ = -1;
                return;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        held_ = true;
    }
    ~InitLock() {
        if (fd_ >= 0) ::close(fd_);  // releases the lock
    }
    InitLock(const InitLock&) = delete;
    InitLock& operator=(const InitLock&) = delete;
    bool held() const { return held_; }

private:
    int fd_ = -1;
    bool held_ = false;
};

}  // namespace

std::shared_ptr<UserDefaults> UserDefaults::suite(const std::string& suiteName) {
    if (!isPlainName(suiteName)) return nullptr;
    auto container = FileManager::defaultManager().containerPath(suiteName);
    if (!container) return nullptr;
    std::string dir = *container + "/Library/Preferences";
    if (!FileManager::defaultManager().createDirectory(dir, true, nullptr, 0700)) return nullptr;
    std::shared_ptr<UserDefaults> ud(new UserDefaults(suiteName, dir + "/" + suiteName + ".sqlite"));
    std::lock_guard<std::mutex> lk(ud->m_);
    if (!ud->open()) return nullptr;
    return ud;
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

UserDefaults::UserDefaults(std::string suiteName, std::string path)
    : suiteName_(std::move(suiteName)), path_(std::move(path)) {}

UserDefaults::~UserDefaults() {
    // A connection inherited through fork belongs to the parent: the child leaves it alone.
    if (db_ && ownerPid_ == ::getpid()) sqlite3_close_v2(db_);
}

bool UserDefaults::open() {
    // Connections are set up one at a time (per database, across threads and processes), so that
    // first opens of a new database do not contend for the switch to WAL. The database file itself
    // is never opened here: closing any descriptor of it would drop the POSIX locks that SQLite's
    // other connections in this process hold on it.
    std::optional<InitLock> lock;
    if (!path_.empty()) {
        lock.emplace(path_ + ".lock");
        if (!lock->held()) return false;
    }
    sqlite3* db = nullptr;
    int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX;
    if (sqlite3_open_v2(path_.empty() ? ":memory:" : path_.c_str(), &db, flags, nullptr) != SQLITE_OK) {
        sqlite3_close_v2(db);
        return false;
    }
    sqlite3_busy_timeout(db, kBusyTimeoutMs);
    // Owner-only access; SQLite gives its log files the database file's mode.
    if (!path_.empty()) ::chmod(path_.c_str(), 0600);
    bool ok = exec(db,
                   "CREATE TABLE IF NOT EXISTS defaults ("
                   "key TEXT PRIMARY KEY NOT NULL, value BLOB NOT NULL) WITHOUT ROWID") &&
              (path_.empty() || enableWal(db)) && exec(db, "PRAGMA synchronous=NORMAL");
    if (!ok) {
        sqlite3_close_v2(db);
        return false;
    }
    db_ = db;
    ownerPid_ = ::getpid();
    return true;
}

sqlite3* UserDefaults::connection() const {
    if (db_ && ownerPid_ == ::getpid()) return db_;
    if (db_) db_ = nullptr;  // inherited from the parent process: never touched here
    const_cast<UserDefaults*>(this)->open();
    return db_;
}

std::optional<std::string> UserDefaults::readBlob(sqlite3* db, const std::string& key, bool* failed) const {
    if (failed) *failed = true;
    Statement st(db, "SELECT value FROM defaults WHERE key = ?1");
    if (!st || !st.bindText(1, key)) return std::nullopt;
    int rc = st.step();
    if (rc == SQLITE_ROW) {
        if (failed) *failed = false;
        return st.columnBytes(0);
    }
    if (rc == SQLITE_DONE && failed) *failed = false;
    return std::nullopt;
}

bool UserDefaults::writeBlob(sqlite3* db, const std::string& key, const std::optional<std::string>& blob) {
    if (blob) {
        Statement st(db,
                     "INSERT INTO defaults (key, value) VALUES (?1, ?2) "
                     "ON CONFLICT (key) DO UPDATE SET value = excluded.value");
        return st && st.bindText(1, key) && st.bindBlob(2, *blob) && st.step() == SQLITE_DONE;
    }
    Statement st(db, "DELETE FROM defaults WHERE key = ?1");
    return st && st.bindText(1, key) && st.step() == SQLITE_DONE;
}

bool UserDefaults::set(const std::string& key, const PlistValue& value) {
    auto blob = value.toBinary();
    if (!blob) return false;
    std::lock_guard<std::mutex> lk(m_);
    sqlite3* db = connection();
    return db && writeBlob(db, key, blob);
}

bool UserDefaults::removeObject(const std::string& key) {
    std::lock_guard<std::mutex> lk(m_);
    sqlite3* db = connection();
    return db && writeBlob(db, key, std::nullopt);
}

std::optional<PlistValue> UserDefaults::object(const std::string& key) const {
    std::optional<std::string> blob;
    {
        std::lock_guard<std::mutex> lk(m_);
        sqlite3* db = connection();
        if (!db) return std::nullopt;
        blob = readBlob(db, key);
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
    std::vector<std::pair<std::string, std::string>> rows;
    {
        std::lock_guard<std::mutex> lk(m_);
        sqlite3* db = connection();
        if (!db) return {};
        Statement st(db, "SELECT key, value FROM defaults");
        if (!st) return {};
        while (st.step() == SQLITE_ROW) rows.emplace_back(st.columnBytes(0), st.columnBytes(1));
    }
    PlistDictionary out;
    for (auto& [k, blob] : rows)
        if (auto v = PlistValue::fromBinary(blob)) out.insert_or_assign(std::move(k), std::move(*v));
    return out;
}

bool UserDefaults::synchronize() {
    std::lock_guard<std::mutex> lk(m_);
    sqlite3* db = connection();
    if (!db) return false;
    if (path_.empty()) return true;
    int rc = sqlite3_wal_checkpoint_v2(db, nullptr, SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
    // A checkpoint that another connection is running at the same moment does the same work.
    return rc == SQLITE_OK || rc == SQLITE_BUSY || rc == SQLITE_LOCKED;
}

bool UserDefaults::update(const std::string& key, const UpdateFunction& fn) {
    std::lock_guard<std::mutex> lk(m_);
    sqlite3* db = connection();
    if (!db || !exec(db, "BEGIN IMMEDIATE")) return false;
    struct Rollback {
        sqlite3* db;
        bool armed = true;
        ~Rollback() {
            if (armed) exec(db, "ROLLBACK");
        }
    } guard{db};

    std::optional<PlistValue> current;
    bool readFailed = false;
    auto stored = readBlob(db, key, &readFailed);
    if (readFailed) return false;  // never overwrite a value that could not be read
    if (stored) current = PlistValue::fromBinary(*stored);
    std::optional<PlistValue> next = fn(std::move(current));
    std::optional<std::string> blob;
    if (next) {
        blob = next->toBinary();
        if (!blob) return false;
    }
    if (!writeBlob(db, key, blob)) return false;
    if (!exec(db, "COMMIT")) return false;
    guard.armed = false;
    return true;
}

}  // namespace norvia::platform
