#include "NorviaPlatform/UserDefaults.h"

#include <fcntl.h>
#include <pthread.h>
#include <sqlite3.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <map>
#include <new>
#include <optional>
#include <shared_mutex>
#include <system_error>
#include <thread>
#include <vector>

#include "NorviaPlatform/Console.h"
#include "NorviaPlatform/FileManager.h"
#include "platform/foundation/SqliteSupport.h"

namespace norvia::platform {

namespace {

std::atomic<int64_t> gBusyTimeoutMs{250};

std::chrono::steady_clock::duration busyWait() { return std::chrono::milliseconds(gBusyTimeoutMs.load()); }

// A write keeps waiting while other connections commit, but never longer than this many busy
// time-outs in all.
constexpr int kMaxWriteWaitTimeouts = 4;
// The write lock is asked for in rounds this long; between rounds the database is checked for
// commits of other connections.
constexpr auto kWriteRound = std::chrono::milliseconds(100);
// While the suite is held by a process that is not moving, synchronize asks this long only.
constexpr auto kStuckTry = std::chrono::milliseconds(25);
// The background thread asks for the lock this long at a time, and pauses this long between passes.
constexpr auto kBackgroundRound = std::chrono::milliseconds(20);
constexpr auto kBackgroundPause = std::chrono::milliseconds(10);
// A database that could not be opened is tried again after a pause that doubles up to the second.
constexpr auto kFirstOpenPause = std::chrono::milliseconds(25);
constexpr auto kLongestOpenPause = std::chrono::milliseconds(1000);
// Exit waits this long in all for the writes still pending.
constexpr auto kExitWait = std::chrono::seconds(2);
// At most this many keys are named in the exit line.
constexpr size_t kKeysNamedAtExit = 20;

int64_t wallNanos() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

bool isPlainName(const std::string& name) {
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos &&
           name.find('\0') == std::string::npos;
}

// The open instance of each database path in this process. The suites of the current container
// root stay open for the life of the process (or until the root changes, as between tests), so
// the folders and the connection are set up once; others live while someone holds them, and an
// instance that has work for the background thread (writes not yet committed, a database still to
// open) lives until it is done.
struct Registry {
    std::mutex m;
    std::condition_variable cv;  // work arrived, the background thread stopped, or exit began
    std::map<std::string, std::weak_ptr<UserDefaults>> open;
    std::string keptRoot;
    std::vector<std::shared_ptr<UserDefaults>> kept;
    std::map<std::string, std::shared_ptr<UserDefaults>> withWork;
    int workerPid = 0;  // the process whose background thread is running, 0 when none is
    bool exiting = false;
    bool exitHandlerInstalled = false;
};

// Both replaced in a forked child (see forkChild).
Registry* gRegistry = nullptr;
bool gForkedChild = false;
// Calls that use a connection hold this shared; fork() takes it exclusively, so that a child never
// inherits a connection in the middle of a statement or transaction.
std::shared_mutex* gForkGate = nullptr;

void forkPrepare();
void forkParent();
void forkChild();

Registry& registry() {
    [[maybe_unused]] static const bool made = [] {
        gRegistry = new Registry();
        gForkGate = new std::shared_mutex();
        ::pthread_atfork(forkPrepare, forkParent, forkChild);
        return true;
    }();
    return *gRegistry;
}

std::shared_mutex& forkGate() {
    registry();
    return *gForkGate;
}

void forkPrepare() {
    forkGate().lock();
    registry().m.lock();
}

void forkParent() {
    registry().m.unlock();
    forkGate().unlock();
}

// The child's only thread takes over the registry with locks of its own: the parent's were taken
// by a thread of the parent (a read-write lock knows its writer by thread id, which differs here),
// and the parent's background thread, which may have waited on the condition, does not exist here.
// The former locks stay as they are, never used again.
void forkChild() {
    Registry* former = gRegistry;
    auto* fresh = new Registry();
    fresh->open = std::move(former->open);
    fresh->keptRoot = std::move(former->keptRoot);
    fresh->kept = std::move(former->kept);
    fresh->withWork = std::move(former->withWork);
    fresh->exiting = former->exiting;
    fresh->exitHandlerInstalled = former->exitHandlerInstalled;
    gRegistry = fresh;
    gForkGate = new std::shared_mutex();
    gForkedChild = true;
}

// The fork handlers are in place from the moment the library is loaded, so that every child
// knows it is one.
[[maybe_unused]] const bool kForkHandlersInstalled = (registry(), true);

#if defined(__SANITIZE_THREAD__)
constexpr bool kThreadSanitizer = true;
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
constexpr bool kThreadSanitizer = true;
#else
constexpr bool kThreadSanitizer = false;
#endif
#else
constexpr bool kThreadSanitizer = false;
#endif

using sqlite::exec;
using sqlite::InitLock;
using sqlite::Statement;

std::string plural(size_t n, const char* one, const char* many) {
    return std::to_string(n) + " " + (n == 1 ? one : many);
}

}  // namespace

// The background thread and exit's last commits, which reach into the instances.
struct UserDefaultsWork {
    // Runs with the registry's lock held.
    static void ensureWorker(Registry& reg) {
        if (reg.exiting || reg.workerPid == ::getpid()) return;
        if (!reg.exitHandlerInstalled) {
            reg.exitHandlerInstalled = std::atexit(&UserDefaultsWork::atExit) == 0;
        }
        // ThreadSanitizer cannot follow threads started in a forked child: there, under it, the kept
        // writes land with the child's next call that gets the lock, or at its exit.
        if (kThreadSanitizer && gForkedChild) return;
        try {
            std::thread(&UserDefaultsWork::loop).detach();
            reg.workerPid = ::getpid();
        } catch (const std::system_error&) {
            // No thread: the writes land with the next call that gets the lock, or at exit.
        }
    }

    static void loop() {
        auto& reg = registry();
        const int pid = ::getpid();
        std::unique_lock<std::mutex> lk(reg.m);
        for (;;) {
            reg.cv.wait(lk, [&] { return reg.exiting || reg.workerPid != pid || !reg.withWork.empty(); });
            if (reg.exiting || reg.workerPid != pid) break;
            std::vector<std::shared_ptr<UserDefaults>> work;
            for (auto& [path, ud] : reg.withWork) work.push_back(ud);
            lk.unlock();
            for (auto& ud : work) ud->backgroundStep();
            work.clear();  // may destroy an instance: without the registry's lock
            lk.lock();
            if (!reg.withWork.empty())
                reg.cv.wait_for(lk, kBackgroundPause, [&] { return reg.exiting || reg.workerPid != pid; });
        }
        if (reg.workerPid == pid) reg.workerPid = 0;
        reg.cv.notify_all();
    }

    static void atExit() {
        auto& reg = registry();
        std::vector<std::shared_ptr<UserDefaults>> work;
        {
            std::unique_lock<std::mutex> lk(reg.m);
            reg.exiting = true;
            reg.cv.notify_all();
            const int pid = ::getpid();
            reg.cv.wait_for(lk, kExitWait, [&] { return reg.workerPid != pid; });
            for (auto& [path, ud] : reg.withWork) work.push_back(ud);
        }
        const auto deadline = std::chrono::steady_clock::now() + kExitWait;
        for (auto& ud : work) ud->commitBeforeExit(deadline);
    }
};

std::shared_ptr<UserDefaults> UserDefaults::suite(const std::string& suiteName, std::string* error) {
    if (!isPlainName(suiteName)) {
        if (error) *error = "the name is not a folder name";
        return nullptr;
    }
    auto& fm = FileManager::defaultManager();
    const std::string root = fm.containerRoot();
    const std::string container = root + "/" + suiteName;
    const std::string dir = container + "/Library/Preferences";
    const std::string path = dir + "/" + suiteName + ".sqlite";
    // Released after the registry's lock and the fork gate: the suites of a former root.
    std::vector<std::shared_ptr<UserDefaults>> released;
    std::shared_lock<std::shared_mutex> gate(forkGate());
    auto& reg = registry();
    std::lock_guard<std::mutex> lk(reg.m);
    if (root != reg.keptRoot) {
        released.swap(reg.kept);
        reg.keptRoot = root;
    }
    if (auto it = reg.open.find(path); it != reg.open.end()) {
        if (auto live = it->second.lock()) return live;
    }
    std::string why;
    if (!fm.createDirectory(container, true, &why, 0700) || !fm.createDirectory(dir, true, &why, 0700)) {
        if (error) *error = "its folder " + dir + " cannot be made" + (why.empty() ? "" : ": " + why);
        return nullptr;
    }
    std::shared_ptr<UserDefaults> made(new UserDefaults(suiteName, path));
    // Nobody else can reach the new instance yet, so its own mutex is not needed (and taking it
    // here would order it after the registry's, the reverse of settle()). One that cannot open yet
    // is handed out all the same, and the background thread keeps trying.
    if (!made->open(busyWait())) {
        reg.withWork[path] = made;
        UserDefaultsWork::ensureWorker(reg);
        reg.cv.notify_all();
    }
    for (auto it = reg.open.begin(); it != reg.open.end();)
        it = it->second.expired() ? reg.open.erase(it) : std::next(it);
    reg.open[path] = made;
    reg.kept.push_back(made);
    return made;
}

std::shared_ptr<UserDefaults> UserDefaults::volatileSuite(const std::string& suiteName) {
    static auto* mutex = new std::mutex();
    static auto* suites = new std::map<std::string, std::shared_ptr<UserDefaults>>();
    std::lock_guard<std::mutex> lk(*mutex);
    auto& slot = (*suites)[suiteName];
    if (!slot) {
        std::shared_ptr<UserDefaults> ud(new UserDefaults(suiteName, std::string()));
        std::lock_guard<std::mutex> lk2(ud->m_);
        if (!ud->open(std::chrono::steady_clock::duration::zero())) return nullptr;
        slot = ud;
    }
    return slot;
}

void UserDefaults::setBusyTimeout(std::chrono::milliseconds timeout) {
    gBusyTimeoutMs.store(std::max<int64_t>(0, timeout.count()));
}

std::chrono::milliseconds UserDefaults::busyTimeout() { return std::chrono::milliseconds(gBusyTimeoutMs.load()); }

UserDefaults::UserDefaults(std::string suiteName, std::string path)
    : suiteName_(std::move(suiteName)), path_(std::move(path)), ownerPid_(::getpid()) {}

namespace {

// Every write also stamps its key with the time of its call, and triggers stamp the writes of other
// programs with their commit time (rounded up to the next millisecond, the finest SQLite's clock
// gives), so that a kept write can tell whether the key's last write came from a later call.
// (The trigger's statements never conflict: a conflict clause in a trigger gives way to the one of
// the statement that fired it.)
#define NORVIA_STAMP_NOW "CAST((julianday('now') - 2440587.5) * 86400000.0 AS INTEGER) * 1000000 + 1000000"
#define NORVIA_STAMP_TRIGGER(name, event, row)                                  \
    "CREATE TRIGGER IF NOT EXISTS " name " AFTER " event                        \
    " ON defaults BEGIN "                                                       \
    "UPDATE stamps SET at = max(" NORVIA_STAMP_NOW ", at + 1) WHERE key = " row \
    ".key; "                                                                    \
    "INSERT INTO stamps (key, at) SELECT " row ".key, " NORVIA_STAMP_NOW        \
    " WHERE NOT EXISTS (SELECT 1 FROM stamps WHERE key = " row ".key); END;"
constexpr const char* kStampsSchema =
    "CREATE TABLE IF NOT EXISTS stamps (key TEXT PRIMARY KEY NOT NULL, at INTEGER NOT NULL) WITHOUT ROWID;"  //
    NORVIA_STAMP_TRIGGER("stamps_insert", "INSERT", "NEW")                                                   //
    NORVIA_STAMP_TRIGGER("stamps_update", "UPDATE", "NEW")                                                   //
    NORVIA_STAMP_TRIGGER("stamps_delete", "DELETE", "OLD");
#undef NORVIA_STAMP_TRIGGER
#undef NORVIA_STAMP_NOW

}  // namespace

UserDefaults::~UserDefaults() {
    // Also a connection inherited through fork: it is idle (the fork waited for calls in progress),
    // and closing it leaves this process's SQLite with no lock state of the parent's.
    std::shared_lock<std::shared_mutex> gate(forkGate());
    closeConnection();
}

void UserDefaults::closeConnection() const {
    for (auto& [sql, st] : statements_) sqlite3_finalize(st);
    statements_.clear();
    if (db_) sqlite3_close_v2(db_);
    db_ = nullptr;
    stampsReady_ = false;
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

bool UserDefaults::open(std::chrono::steady_clock::duration wait) {
    // Connections are set up one at a time (per database, across threads and processes), so that
    // first opens of a new database do not contend for the switch to WAL. The database file itself
    // is never opened here: closing any descriptor of it would drop the POSIX locks that SQLite's
    // other connections in this process hold on it.
    std::optional<InitLock> lock;
    if (!path_.empty()) {
        lock.emplace(path_ + ".lock", wait);
        if (!lock->held()) {
            openError_ =
                "its set-up lock " + path_ + ".lock " +
                (lock->error() == EWOULDBLOCK ? std::string("is held by another process")
                                              : "cannot be opened: " + std::string(std::strerror(lock->error())));
            return false;
        }
    }
    sqlite3* db = nullptr;
    int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX;
    const int rc = sqlite3_open_v2(path_.empty() ? ":memory:" : path_.c_str(), &db, flags, nullptr);
    if (rc != SQLITE_OK) {
        openError_ = "SQLite cannot open it: " + std::string(db ? sqlite3_errmsg(db) : sqlite3_errstr(rc));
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
        openError_ = "it cannot be set up: " + std::string(sqlite3_errmsg(db));
        sqlite3_close_v2(db);
        return false;
    }
    // Made by the first write transaction instead when another process holds the lock now.
    stampsReady_ = exec(db, kStampsSchema);
    db_ = db;
    ownerPid_ = ::getpid();
    openError_.clear();
    openPause_ = std::chrono::milliseconds(0);
    return true;
}

sqlite3* UserDefaults::connection() const {
    const int pid = ::getpid();
    if (ownerPid_ != pid) {
        // Inherited from the parent process: closed (see the destructor), and the parent's pending
        // writes are the parent's to commit.
        closeConnection();
        pending_.clear();
        stuck_ = false;
        ownerPid_ = pid;
        nextOpen_ = {};
    }
    if (!db_) {
        const auto now = std::chrono::steady_clock::now();
        if (now < nextOpen_) return nullptr;
        if (!const_cast<UserDefaults*>(this)->open(std::chrono::steady_clock::duration::zero())) {
            openPause_ = std::clamp(openPause_ * 2, std::chrono::milliseconds(kFirstOpenPause), kLongestOpenPause);
            nextOpen_ = now + openPause_;
        }
    }
    return db_;
}

bool UserDefaults::hasWork() const { return !pending_.empty() || (!db_ && !path_.empty()); }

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
        return it->second.blob;
    }
    if (!db) {
        *failed = true;
        return std::nullopt;
    }
    return readBlob(db, key, failed);
}

bool UserDefaults::writeBlob(sqlite3* db, const std::string& key, const Pending& write) {
    std::optional<int64_t> stamp;
    {
        Statement st(cached(db, "SELECT at FROM stamps WHERE key = ?1"));
        if (!st || !st.bindText(1, key)) return false;
        const int rc = st.step();
        if (rc == SQLITE_ROW) stamp = st.columnInt(0);
        else if (rc != SQLITE_DONE) return false;
    }
    // A kept write whose key was written since by a later call: that write stands.
    if (write.kept && stamp && *stamp >= write.at) return true;
    // A write made now comes after every write committed so far, whatever the clocks say.
    const int64_t at = write.kept || !stamp ? write.at : std::max(write.at, *stamp + 1);
    if (write.blob) {
        Statement st(cached(db,
                            "INSERT INTO defaults (key, value) VALUES (?1, ?2) "
                            "ON CONFLICT (key) DO UPDATE SET value = excluded.value"));
        if (!st || !st.bindText(1, key) || !st.bindBlob(2, *write.blob) || st.step() != SQLITE_DONE) return false;
    } else {
        Statement st(cached(db, "DELETE FROM defaults WHERE key = ?1"));
        if (!st || !st.bindText(1, key) || st.step() != SQLITE_DONE) return false;
    }
    Statement st(cached(db,
                        "INSERT INTO stamps (key, at) VALUES (?1, ?2) "
                        "ON CONFLICT (key) DO UPDATE SET at = excluded.at"));
    return st && st.bindText(1, key) && st.bindInt(2, at) && st.step() == SQLITE_DONE;
}

// Asks for the write lock in short rounds. Another connection committing in the meantime shows that
// the suite is moving, only slowly for this writer, so the wait goes on; it ends when nobody has
// committed for a whole busy time-out (a holder that is stuck or gone) or after a few time-outs in all.
// After a wait that found the holder stuck, writes do not wait and synchronize tries briefly, until
// the suite moves again.
bool UserDefaults::beginWrite(sqlite3* db, Wait wait) {
    auto attempt = [&](std::chrono::steady_clock::duration d) {
        armBusyWait(d);
        const int rc = Statement(cached(db, "BEGIN IMMEDIATE")).step();
        if (rc == SQLITE_DONE) {
            stuck_ = false;
            return 1;
        }
        const bool busy = (rc & 0xff) == SQLITE_BUSY || (rc & 0xff) == SQLITE_LOCKED;
        lastFailure_ = busy ? "the database stayed locked" : sqlite3_errmsg(db);
        return busy ? 0 : -1;
    };
    auto dataVersion = [&]() -> std::optional<int64_t> {
        armBusyWait(kWriteRound);
        Statement st(cached(db, "PRAGMA data_version"));
        if (!st || st.step() != SQLITE_ROW) return std::nullopt;
        return st.columnInt(0);
    };
    if (wait == Wait::background) return attempt(kBackgroundRound) == 1;
    if (stuck_) {
        // One short try: a holder in the middle of an ordinary transaction is done within it, and
        // one that commits meanwhile shows that the suite moves again.
        if (auto v = dataVersion(); v && v == stuckVersion_) {
            // A write just joins the kept ones, which the background thread commits the moment it can.
            if (wait == Wait::call) return false;
            const int got = attempt(kStuckTry);
            if (got != 0) return got == 1;
            if (dataVersion() == stuckVersion_) return false;
        }
        stuck_ = false;
    }
    const auto timeout = busyWait();
    const auto start = std::chrono::steady_clock::now();
    auto lastProgress = start;
    std::optional<int64_t> version;  // asked for only once the lock was busy
    for (;;) {
        const int got = attempt(std::min<std::chrono::steady_clock::duration>(kWriteRound, timeout));
        if (got != 0) return got == 1;
        const auto now = std::chrono::steady_clock::now();
        if (auto v = dataVersion()) {
            if (version && *v != *version) lastProgress = now;
            version = v;
        }
        if (now - lastProgress >= timeout) {
            stuck_ = true;
            stuckVersion_ = version;
            return false;
        }
        if (now - start >= kMaxWriteWaitTimeouts * timeout) return false;
    }
}

bool UserDefaults::writePending(sqlite3* db) {
    if (!stampsReady_ && !exec(db, kStampsSchema)) return false;
    for (const auto& [key, write] : pending_)
        if (!writeBlob(db, key, write)) return false;
    return true;
}

bool UserDefaults::commitPending(sqlite3* db, Wait wait) {
    if (pending_.empty()) return true;
    if (!db || !beginWrite(db, wait)) return false;
    if (!writePending(db) || !run(db, "COMMIT")) {
        lastFailure_ = sqlite3_errmsg(db);
        run(db, "ROLLBACK");
        return false;
    }
    stampsReady_ = true;
    pending_.clear();
    return true;
}

void UserDefaults::markKept() {
    for (auto& [key, write] : pending_) write.kept = true;
}

void UserDefaults::settle(bool hadWork) {
    const bool work = hasWork();
    if (path_.empty() || (!work && !hadWork)) return;  // a volatile suite has nothing to wait for
    // While this instance has work, the registry holds it, so that releasing the last handle does
    // not drop its writes and the next suite() finds them, and the background thread sees to it.
    // (The caller holds a handle, so releasing the registry's here never destroys this instance.)
    auto& reg = registry();
    std::lock_guard<std::mutex> lk(reg.m);
    if (!work) {
        reg.withWork.erase(path_);
        return;
    }
    reg.withWork[path_] = shared_from_this();
    UserDefaultsWork::ensureWorker(reg);
    reg.cv.notify_all();
}

void UserDefaults::backgroundStep() {
    std::shared_lock<std::shared_mutex> gate(forkGate());
    std::lock_guard<std::mutex> lk(m_);
    sqlite3* db = connection();
    const bool hadWork = hasWork();
    if (db && !pending_.empty()) {
        commitPending(db, Wait::background);
        markKept();
    }
    settle(hadWork);
}

void UserDefaults::commitBeforeExit(std::chrono::steady_clock::time_point deadline) {
    std::shared_lock<std::shared_mutex> gate(forkGate());
    std::lock_guard<std::mutex> lk(m_);
    for (;;) {
        nextOpen_ = {};
        sqlite3* db = connection();
        if (pending_.empty() || (db && commitPending(db, Wait::background))) return;
        if (std::chrono::steady_clock::now() >= deadline) break;
        std::this_thread::sleep_for(kBackgroundPause);
    }
    std::string keys;
    size_t named = 0;
    for (const auto& [key, write] : pending_) {
        if (named == kKeysNamedAtExit) {
            keys += " and " + std::to_string(pending_.size() - named) + " more";
            break;
        }
        keys += (named++ ? ", " : "") + key;
    }
    console::print("UserDefaults: " + plural(pending_.size(), "write", "writes") + " to the suite " + suiteName_ +
                   " at " + path_ + " could not be committed before exit (" + (db_ ? lastFailure_ : openError_) +
                   "): " + keys);
}

bool UserDefaults::stage(const std::string& key, std::optional<std::string> blob) {
    std::shared_lock<std::shared_mutex> gate(forkGate());
    std::lock_guard<std::mutex> lk(m_);
    sqlite3* db = connection();  // first: a forked child drops the parent's writes
    const bool hadWork = hasWork();
    pending_.insert_or_assign(key, Pending{std::move(blob), wallNanos(), false});
    if (db) commitPending(db, Wait::call);
    markKept();
    settle(hadWork);
    return true;
}

bool UserDefaults::set(const std::string& key, const PlistValue& value) {
    auto blob = value.toBinary();
    if (!blob) return false;
    return stage(key, std::move(blob));
}

bool UserDefaults::removeObject(const std::string& key) { return stage(key, std::nullopt); }

bool UserDefaults::isOpen() const {
    std::lock_guard<std::mutex> lk(m_);
    return db_ != nullptr && ownerPid_ == ::getpid();
}

std::string UserDefaults::openError() const {
    std::lock_guard<std::mutex> lk(m_);
    return openError_;
}

std::size_t UserDefaults::pendingWriteCount() const {
    std::lock_guard<std::mutex> lk(m_);
    return ownerPid_ == ::getpid() ? pending_.size() : 0;
}

std::optional<PlistValue> UserDefaults::object(const std::string& key) const {
    std::optional<std::string> blob;
    {
        std::shared_lock<std::shared_mutex> gate(forkGate());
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
        std::shared_lock<std::shared_mutex> gate(forkGate());
        std::lock_guard<std::mutex> lk(m_);
        if (sqlite3* db = connection()) {
            armBusyWait(busyWait());
            Statement st(db, "SELECT key, value FROM defaults");
            if (st)
                while (st.step() == SQLITE_ROW) rows.insert_or_assign(st.columnBytes(0), st.columnBytes(1));
        }
        for (const auto& [key, write] : pending_) {
            if (write.blob) rows.insert_or_assign(key, *write.blob);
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
    std::shared_lock<std::shared_mutex> gate(forkGate());
    std::lock_guard<std::mutex> lk(m_);
    sqlite3* db = connection();
    const bool hadWork = hasWork();
    const bool committed = db && commitPending(db, Wait::sync);
    markKept();
    settle(hadWork);
    return committed;
}

bool UserDefaults::update(const std::string& key, const UpdateFunction& fn) {
    std::shared_lock<std::shared_mutex> gate(forkGate());
    std::lock_guard<std::mutex> lk(m_);
    sqlite3* db = connection();
    const bool hadWork = hasWork();
    std::optional<std::string> blob;
    if (db && beginWrite(db, Wait::call)) {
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
            Pending write{std::move(blob), wallNanos(), false};
            if ((unchanged || writeBlob(db, key, write)) && run(db, "COMMIT")) {
                guard.armed = false;
                stampsReady_ = true;
                pending_.clear();
                settle(hadWork);
                return true;
            }
            // The database did not take it: fn has run, so its result is kept like any write.
            guard.run();
            if (!unchanged) pending_.insert_or_assign(key, std::move(write));
            markKept();
            settle(hadWork);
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
    pending_.insert_or_assign(key, Pending{std::move(blob), wallNanos(), false});
    markKept();
    settle(hadWork);
    return true;
}

}  // namespace norvia::platform
