#include "platform/foundation/GroupDatabase.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <deque>
#include <mutex>
#include <new>
#include <set>
#include <system_error>
#include <thread>

#include "NorviaPlatform/Console.h"
#include "NorviaPlatform/ProcessInfo.h"
#include "platform/foundation/ForkRule.h"
#include "platform/foundation/SqliteSupport.h"

namespace norvia::platform::groupdb {

namespace {

using sqlite::Statement;
using Clock = std::chrono::steady_clock;

// The committer's try for the lock, and its pause between passes while writes stay kept.
constexpr auto kCommitterTry = std::chrono::milliseconds(2);
// How long one of its transactions runs kept writes before it commits them.
constexpr auto kBatchTime = std::chrono::milliseconds(2);
constexpr auto kCommitterPause = std::chrono::milliseconds(10);
// A read waits this long at most for SQLite's own short locks (a log being recovered).
constexpr auto kReadWait = std::chrono::milliseconds(20);
// A database that cannot be opened yet is tried again after a pause that doubles up to a second;
// an error other than a busy lock is tried again once a second.
constexpr auto kFirstOpenPause = std::chrono::milliseconds(10);
constexpr auto kErrorPause = std::chrono::seconds(1);
// How often a live process looks for journals of processes that ended.
constexpr auto kOrphanScanPause = std::chrono::seconds(1);
constexpr int64_t kRecentStamp = 3'000'000'000;  // ns: a folder stamp this recent may hide a change
// Exit waits this long in all for the kept writes.
constexpr auto kExitWait = std::chrono::seconds(2);
// At most this many writes are named in a console line.
constexpr size_t kNamedInLine = 20;
// A journal entry larger than this is not one this library wrote.
constexpr uint32_t kMaxJournalEntry = 64u << 20;

int primary(int rc) { return rc & 0xff; }
bool isBusyCode(int rc) { return primary(rc) == SQLITE_BUSY || primary(rc) == SQLITE_LOCKED; }
bool isDamageCode(int rc) { return primary(rc) == SQLITE_CORRUPT || primary(rc) == SQLITE_NOTADB; }
bool isSuccess(int rc) { return rc == SQLITE_OK || rc == SQLITE_DONE || rc == SQLITE_ROW; }
// A write the store will not take, as opposed to a database that cannot take writes.
bool isRefusal(int rc) {
    const int p = primary(rc);
    return p == SQLITE_CONSTRAINT || p == SQLITE_MISMATCH || p == SQLITE_TOOBIG || p == SQLITE_RANGE;
}
// What a body's code says: done, refused, or the database's failure.
int bodyCode(int rc) { return isSuccess(rc) ? SQLITE_OK : rc; }

Failure failureOf(sqlite3* db, int rc) {
    const int code = primary(rc);
    if (code == SQLITE_BUSY || code == SQLITE_LOCKED) return Failure{SQLITE_BUSY, "the database stayed locked"};
    std::string text = sqlite3_errstr(rc);
    // The connection's message, when it is still that of this error (a rollback after the failed
    // statement leaves "not an error").
    if (db && primary(sqlite3_errcode(db)) == code) {
        const std::string message = sqlite3_errmsg(db);
        if (!message.empty() && message != text) text = message + " (" + text + ")";
    }
    return Failure{code == SQLITE_OK ? SQLITE_ERROR : code, text};
}

int64_t wallNanos() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

std::string timestamp() {
    const std::time_t now = std::time(nullptr);
    std::tm tm{};
    gmtime_r(&now, &tm);
    char out[32];
    std::strftime(out, sizeof out, "%Y%m%dT%H%M%SZ", &tm);
    return out;
}

// FNV-1a over the bytes: enough to tell a whole journal entry from a torn one.
uint64_t checksum(const char* p, size_t n) {
    uint64_t h = 1469598103934665603ull;
    for (size_t i = 0; i < n; ++i) {
        h ^= static_cast<unsigned char>(p[i]);
        h *= 1099511628211ull;
    }
    return h;
}

void putU32(std::string& out, uint32_t v) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}
void putU64(std::string& out, uint64_t v) {
    for (int i = 0; i < 8; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}
uint64_t getLE(const char* p, int bytes) {
    uint64_t v = 0;
    for (int i = bytes - 1; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(p[i]);
    return v;
}

bool writeAll(int fd, const std::string& bytes) {
    size_t off = 0;
    while (off < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.data() + off, bytes.size() - off);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        off += static_cast<size_t>(n);
    }
    return true;
}

// One journal entry: its sequence number and the write's record, behind a length and after it a
// checksum, so that a reader stops at an entry cut short by the end of a process or a full disk.
std::string journalEntry(uint64_t seq, const std::string& record) {
    std::string body;
    putU64(body, seq);
    body += record;
    std::string out = "KJ";
    putU32(out, static_cast<uint32_t>(body.size()));
    out += body;
    putU64(out, checksum(body.data(), body.size()));
    return out;
}

struct JournalRecord {
    uint64_t seq;
    std::string record;
};

// The whole entries of a journal's bytes, up to the first one that is not whole.
std::vector<JournalRecord> journalRecords(const std::string& bytes) {
    std::vector<JournalRecord> out;
    size_t at = 0;
    while (bytes.size() - at >= 6 + 8 + 8 && bytes[at] == 'K' && bytes[at + 1] == 'J') {
        const uint64_t length = getLE(bytes.data() + at + 2, 4);
        if (length < 8 || length > kMaxJournalEntry || bytes.size() - at - 6 < length + 8) break;
        const char* body = bytes.data() + at + 6;
        if (getLE(body + length, 8) != checksum(body, length)) break;
        out.push_back(JournalRecord{getLE(body, 8), std::string(body + 8, length - 8)});
        at += 6 + length + 8;
    }
    return out;
}

std::string plural(size_t n, const char* one, const char* many) {
    return std::to_string(n) + " " + (n == 1 ? one : many);
}

// SQLITE_OK when the database reads as sound, SQLITE_CORRUPT when the check finds damage, else the
// error that stopped it (a file that is not a database at all: SQLITE_NOTADB).
int quickCheck(sqlite3* db) {
    sqlite3_stmt* st = nullptr;
    int rc = sqlite3_prepare_v2(db, "PRAGMA quick_check(1)", -1, &st, nullptr);
    if (rc == SQLITE_OK) {
        rc = sqlite3_step(st);
        if (rc == SQLITE_ROW) {
            const unsigned char* verdict = sqlite3_column_text(st, 0);
            rc = verdict && std::string(reinterpret_cast<const char*>(verdict)) == "ok" ? SQLITE_OK : SQLITE_CORRUPT;
        }
    }
    sqlite3_finalize(st);
    return rc;
}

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

}  // namespace

// ---- records -------------------------------------------------------------------------------------

RecordWriter& RecordWriter::field(const std::optional<std::string>& bytes) {
    if (!bytes) {
        out_.push_back('\0');
        return *this;
    }
    out_.push_back('\1');
    putU64(out_, bytes->size());
    out_ += *bytes;
    return *this;
}

RecordWriter& RecordWriter::number(std::int64_t n) {
    putU64(out_, static_cast<uint64_t>(n));
    return *this;
}

RecordWriter& RecordWriter::real(double d) {
    uint64_t bits;
    std::memcpy(&bits, &d, sizeof bits);
    putU64(out_, bits);
    return *this;
}

bool RecordReader::field(std::optional<std::string>* out) {
    if (at_ >= in_.size()) return false;
    const char present = in_[at_++];
    if (present == '\0') {
        out->reset();
        return true;
    }
    if (present != '\1' || in_.size() - at_ < 8) return false;
    const uint64_t n = getLE(in_.data() + at_, 8);
    at_ += 8;
    if (in_.size() - at_ < n) return false;
    *out = in_.substr(at_, n);
    at_ += n;
    return true;
}

bool RecordReader::text(std::string* out) {
    std::optional<std::string> f;
    if (!field(&f) || !f) return false;
    *out = std::move(*f);
    return true;
}

bool RecordReader::number(std::int64_t* out) {
    if (in_.size() - at_ < 8) return false;
    *out = static_cast<int64_t>(getLE(in_.data() + at_, 8));
    at_ += 8;
    return true;
}

bool RecordReader::real(double* out) {
    if (in_.size() - at_ < 8) return false;
    const uint64_t bits = getLE(in_.data() + at_, 8);
    std::memcpy(out, &bits, sizeof bits);
    at_ += 8;
    return true;
}

// ---- connection ------------------------------------------------------------------------------------

Connection::~Connection() {
    // Every statement, also one that a thread of a parent process left in the middle of a step.
    while (sqlite3_stmt* st = sqlite3_next_stmt(db_, nullptr)) sqlite3_finalize(st);
    sqlite3_close_v2(db_);
}

sqlite3_stmt* Connection::cached(const char* sql) {
    if (auto it = statements_.find(sql); it != statements_.end()) return it->second;
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v3(db_, sql, -1, SQLITE_PREPARE_PERSISTENT, &st, nullptr) != SQLITE_OK) {
        sqlite3_finalize(st);
        return nullptr;
    }
    statements_.emplace(sql, st);
    return st;
}

// ---- state ---------------------------------------------------------------------------------------

namespace {

struct Kept {
    uint64_t ticket = 0;
    uint64_t seq = 0;  // its journal entry, 0 when it has none
    Write w;
    bool inProgress = false;  // the committer runs it now
};

}  // namespace

struct Database::State {
    // Renewed in a forked child. Guards everything below.
    std::mutex m;
    bool memory = false;
    std::unique_ptr<Connection> conn;
    dev_t dev = 0;
    ino_t ino = 0;
    Clock::time_point busyDeadline{};

    std::optional<Failure> openFailure;  // of the last attempt, while not open
    Clock::time_point nextOpen{};
    std::chrono::milliseconds openPause{0};
    bool openFailureSaid = false;

    std::deque<std::shared_ptr<Kept>> kept;
    uint64_t nextTicket = 1;

    std::optional<Failure> error;  // an error other than a busy lock, until a write commits again
    bool errorSaid = false;
    Clock::time_point nextErrorTry{};

    // This process's journal.
    int journalFd = -1;
    std::string journalName;
    uint64_t journalSeq = 0;
    uint64_t journalEntries = 0;  // entries in the file (it is emptied once nothing is kept)
    bool journalFailureSaid = false;
    bool keptAfterExitSaid = false;

    // Journals of other processes.
    bool orphansToTake = false;       // look for journals of ended processes in the next write
    bool othersJournalsLive = false;  // journals of live processes were seen: look again later
    Clock::time_point nextOrphanScan{};
    struct timespec journalsChanged {};
};

namespace {

// The instances of this process, and the committer thread.
struct Registry {
    std::mutex m;
    std::condition_variable cv;
    std::map<std::string, std::weak_ptr<Database>> open;
    std::map<Database*, std::shared_ptr<Database>> withWork;
    bool committerRunning = false;
    bool exiting = false;
    bool exitHandlerInstalled = false;
    bool childOfFork = false;
};

Registry& registry() {
    static auto* r = new Registry();  // never destroyed: writes may come after exit handlers
    return *r;
}

std::atomic<int64_t> gLastStamp{0};
// Exit has begun: the committer is gone, and writes kept now wait for the next process.
std::atomic<bool> gExiting{false};

}  // namespace

// What the committer thread and the exit handler do to the instances.
struct Committer {
    static void childAfterFork();
    static void ensure(Registry& reg);
    static void loop();
    static void atExit();
    static void wake(Database& db);

    // All with the state's lock held.
    static bool hasWork(const Database& db);
    static std::optional<Failure> current(Database& db, Clock::duration lockWait);
    static bool open(Database& db, Clock::duration lockWait);
    static void setAside(Database& db);
    static void close(Database& db);
    static void armBusyWait(Database& db, Clock::duration wait);
    static int busyHandler(void* self, int count);
    static void noteError(Database& db, const Failure& f, std::vector<std::string>& lines);
    static void keep(Database& db, Write w, std::vector<std::string>& lines);
    static bool journal(Database& db, Kept& k, std::vector<std::string>& lines);
    static void checkForOrphans(Database& db);
    static bool othersJournals(const Database& db);
    static bool takeInOrphans(Database& db, std::vector<std::string>& lines, std::vector<int>& taken,
                              std::vector<std::string>& toRemove);
    // Commits the kept writes (and what ended processes left) in one transaction; true when the
    // lock was had and the transaction committed.
    static bool commitKept(Database& db, Clock::duration lockWait, std::vector<std::shared_ptr<Kept>>& settled,
                           std::vector<std::pair<std::shared_ptr<Kept>, Failure>>& failed,
                           std::vector<std::string>& lines);
    // One pass for the database: opens it, commits what is kept; then reports outside the lock.
    static bool step(Database& db, Clock::duration lockWait);
    static void settleWork(Database& db);
};

namespace {

void printLines(const std::vector<std::string>& lines) {
    for (const auto& l : lines) console::print(l);
}

void report(std::vector<std::shared_ptr<Kept>>& settled,
            std::vector<std::pair<std::shared_ptr<Kept>, Failure>>& failed) {
    for (auto& k : settled)
        if (k->w.done) k->w.done(nullptr);
    for (auto& [k, f] : failed)
        if (k->w.done) k->w.done(&f);
}

[[maybe_unused]] const bool kForkRuleInstalled = [] {
    auto& reg = registry();
    forking::renewInChild(&reg.m);
    forking::inChild(&Committer::childAfterFork);
    return true;
}();

}  // namespace

// The child's only thread takes over every instance: the connections and the journal it inherited
// are the parent's (closed here, never used), the parent's kept writes stay the parent's, and the
// locks are made anew. (The fork waited at the gate, so no thread was inside SQLite but asleep.)
void Committer::childAfterFork() {
    auto& reg = registry();
    new (&reg.cv) std::condition_variable();
    reg.committerRunning = false;
    reg.childOfFork = true;
    // Left as they are, never released here: their destructors would run the parent's code.
    forking::leaveUndestroyed(std::move(reg.withWork));
    reg.withWork.clear();
    for (auto& [path, weak] : reg.open) {
        auto db = weak.lock();
        if (!db) continue;
        auto& s = *db->s_;
        new (&s.m) std::mutex();
        s.conn.reset();
        s.openFailure.reset();
        s.nextOpen = {};
        forking::leaveUndestroyed(std::move(s.kept));
        s.kept.clear();
        if (s.journalFd >= 0) ::close(s.journalFd);  // the parent's lock on it stays the parent's
        s.journalFd = -1;
        s.journalName.clear();
        s.journalEntries = 0;
        // Left to the parent: dropping the child's reference here must not destroy an instance.
        forking::leaveUndestroyed(std::move(db));
    }
}

void Committer::ensure(Registry& reg) {
    if (reg.committerRunning || reg.exiting) return;
    if (!reg.exitHandlerInstalled) reg.exitHandlerInstalled = std::atexit(&Committer::atExit) == 0;
    // ThreadSanitizer cannot follow threads started in a forked child: there, under it, kept writes
    // land with the child's next flush() or at its exit.
    if (kThreadSanitizer && reg.childOfFork) return;
    try {
        std::thread(&Committer::loop).detach();
        reg.committerRunning = true;
    } catch (const std::system_error&) {
        // No thread: kept writes land with the next flush(), or at exit.
    }
}

void Committer::wake(Database& db) {
    auto& reg = registry();
    bool handled;
    {
        forking::LockWithoutGate lk(reg.m);
        reg.withWork[&db] = db.shared_from_this();
        ensure(reg);
        handled = reg.committerRunning || reg.exiting;
        reg.cv.notify_all();
    }
    // No committer to hand the work to (a child under ThreadSanitizer, no thread to be had): the
    // caller takes one short step itself, so that kept writes and journals left by ended processes
    // still land while the process runs.
    if (!handled) step(db, Database::kCallerTry);
}

void Committer::loop() {
    auto& reg = registry();
    std::unique_lock<std::mutex> lk(reg.m);
    for (;;) {
        reg.cv.wait(lk, [&] { return reg.exiting || !reg.withWork.empty(); });
        if (reg.exiting) break;
        std::vector<std::shared_ptr<Database>> work;
        for (auto& [raw, db] : reg.withWork) work.push_back(db);
        lk.unlock();
        bool progress = false;
        for (auto& db : work) {
            progress = step(*db, kCommitterTry) || progress;
            settleWork(*db);
        }
        work.clear();  // may destroy an instance: without the registry's lock
        lk.lock();
        // A pass that committed goes on at once with what was kept meanwhile; one that found every
        // database held elsewhere waits a little before asking again.
        if (!progress && !reg.withWork.empty()) reg.cv.wait_for(lk, kCommitterPause, [&] { return reg.exiting; });
    }
    reg.committerRunning = false;
    reg.cv.notify_all();
}

void Committer::settleWork(Database& db) {
    bool work;
    {
        forking::LockWithoutGate lk(db.s_->m);
        work = hasWork(db);
    }
    if (work) return;
    auto& reg = registry();
    std::shared_ptr<Database> released;  // let go of without the registry's lock
    {
        forking::LockWithoutGate lk(reg.m);
        auto it = reg.withWork.find(&db);
        if (it == reg.withWork.end()) return;
        released = std::move(it->second);
        reg.withWork.erase(it);
    }
    // Looked at again once it is out of the list, never under both locks (an update's function may
    // read another store while its own store's lock is held): a write kept before this look is put
    // back here, one kept after it puts itself back as it wakes the committer.
    {
        forking::LockWithoutGate lk(db.s_->m);
        work = hasWork(db);
    }
    if (work) wake(db);
}

void Committer::atExit() {
    auto& reg = registry();
    std::vector<std::shared_ptr<Database>> work;
    {
        std::unique_lock<std::mutex> lk(reg.m);
        reg.exiting = true;
        gExiting = true;
        reg.cv.notify_all();
        reg.cv.wait_for(lk, kExitWait, [&] { return !reg.committerRunning; });
        for (auto& [raw, db] : reg.withWork) work.push_back(db);
    }
    const auto deadline = Clock::now() + kExitWait;
    for (auto& db : work) {
        for (;;) {
            step(*db, kCommitterTry);
            {
                forking::LockWithoutGate lk(db->s_->m);
                if (db->s_->kept.empty()) break;
            }
            if (Clock::now() >= deadline) break;
            std::this_thread::sleep_for(kCommitterPause);
        }
        std::string line;
        {
            forking::LockWithoutGate lk(db->s_->m);
            auto& s = *db->s_;
            if (s.kept.empty()) {
                // Nothing of this process is left to take in.
                if (s.journalFd >= 0 && s.journalEntries == 0 && !s.journalName.empty())
                    ::unlink((db->path() + ".journals/" + s.journalName).c_str());
                continue;
            }
            std::string names;
            size_t named = 0;
            for (const auto& k : s.kept) {
                if (named == kNamedInLine) {
                    names += " and " + std::to_string(s.kept.size() - named) + " more";
                    break;
                }
                names += (named++ ? ", " : "") + k->w.what;
            }
            const std::string why = s.conn ? (s.error ? s.error->text : std::string("the database stayed locked"))
                                           : (s.openFailure ? s.openFailure->text : std::string("it is not open"));
            const bool journalled = s.journalFd >= 0;
            line = db->label() + " " + db->path() + ": " + plural(s.kept.size(), "write", "writes") +
                   " could not be committed before exit (" + why + ")" +
                   (journalled ? "; kept in " + db->path() + ".journals/" + s.journalName +
                                     " for the next process of the app group to take in"
                               : "") +
                   ": " + names;
        }
        console::print(line);
    }
}

bool Committer::hasWork(const Database& db) {
    const auto& s = *db.s_;
    return !s.kept.empty() || s.orphansToTake;
}

void Committer::armBusyWait(Database& db, Clock::duration wait) { db.s_->busyDeadline = Clock::now() + wait; }

int Committer::busyHandler(void* self, int count) {
    auto& s = *static_cast<Database::State*>(self);
    const auto now = Clock::now();
    if (now >= s.busyDeadline) return 0;
    // Short naps: a lock is usually held for a fraction of a millisecond. Asleep without the fork
    // gate, so that a fork never waits for another process.
    const Clock::duration nap = std::chrono::microseconds(std::min(1000, 20 << std::min(count, 6)));
    forking::GatePass::Asleep asleep;
    std::this_thread::sleep_for(std::min(nap, s.busyDeadline - now));
    return 1;
}

void Committer::close(Database& db) { db.s_->conn.reset(); }

// Renames the damaged database and its companion files beside it, so that nothing in them is lost
// and a new database can start under the name. Called under the set-up lock.
void Committer::setAside(Database& db) {
    const std::string& path = db.path();
    const std::string aside = path + ".damaged-" + timestamp() + "-" + makeUUIDString().substr(0, 8);
    if (std::rename(path.c_str(), aside.c_str()) != 0) return;
    for (const char* companion : {"-wal", "-shm", "-journal"})
        std::rename((path + companion).c_str(), (aside + companion).c_str());
    console::print(db.label() + " " + path + " could not be read; it was set aside as " + aside +
                   " and a new one was started");
}

bool Committer::open(Database& db, Clock::duration lockWait) {
    auto& s = *db.s_;
    s.conn.reset();
    const std::string& path = db.path();
    auto fail = [&](Failure f) {
        s.openFailure = std::move(f);
        return false;
    };
    std::optional<sqlite::InitLock> lock;
    if (!s.memory) {
        lock.emplace(path + ".lock", lockWait);
        if (!lock->held()) {
            if (lock->error() == EWOULDBLOCK)
                return fail(Failure{SQLITE_BUSY, "its set-up lock " + path + ".lock is held by another process"});
            return fail(Failure{SQLITE_CANTOPEN, "its set-up lock " + path + ".lock cannot be opened: " +
                                                     std::string(std::strerror(lock->error()))});
        }
    }
    // A file cut down to nothing (with no log holding its pages) is damaged too: SQLite would take
    // it for a new, empty database and what it held would go unsaid.
    if (!s.memory) {
        struct stat st {
        }, wal{};
        if (::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size == 0 &&
            (::stat((path + "-wal").c_str(), &wal) != 0 || wal.st_size == 0))
            setAside(db);
    }
    for (int attempt = 0;; ++attempt) {
        sqlite3* raw = nullptr;
        const int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX;
        int rc = sqlite3_open_v2(s.memory ? ":memory:" : path.c_str(), &raw, flags, nullptr);
        if (rc != SQLITE_OK) {
            Failure f = failureOf(raw, rc);
            sqlite3_close_v2(raw);
            return fail(std::move(f));
        }
        auto conn = std::make_unique<Connection>(raw);
        // Closing never checkpoints: a connection closed after its file was set aside (by this
        // process or another) would otherwise delete the log at the path, which by then is the new
        // database's. SQLite checkpoints as the log grows anyway.
        sqlite3_db_config(raw, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
        sqlite3_busy_handler(raw, &Committer::busyHandler, &s);
        armBusyWait(db, lockWait);
        if (!s.memory) ::chmod(path.c_str(), 0600);  // SQLite gives its log files the database's mode
        rc = s.memory ? SQLITE_OK : quickCheck(raw);
        if (rc == SQLITE_OK && !s.memory) {
            Statement wal(raw, "PRAGMA journal_mode=WAL");
            rc = wal.step();
            if (rc == SQLITE_ROW) rc = wal.columnBytes(0) == "wal" ? SQLITE_OK : SQLITE_BUSY;
        }
        if (rc == SQLITE_OK) rc = sqlite3_exec(raw, "PRAGMA synchronous=NORMAL", nullptr, nullptr, nullptr);
        if (rc == SQLITE_OK)
            rc = sqlite3_exec(raw,
                              "CREATE TABLE IF NOT EXISTS norvia_kept (name TEXT PRIMARY KEY NOT NULL, "
                              "seq INTEGER NOT NULL) WITHOUT ROWID",
                              nullptr, nullptr, nullptr);
        if (rc == SQLITE_OK && db.schema_.create && !db.schema_.create(*conn)) {
            rc = sqlite3_errcode(raw);
            if (rc == SQLITE_OK) rc = SQLITE_ERROR;
        }
        if (rc == SQLITE_OK) {
            struct stat st {};
            if (!s.memory && ::stat(path.c_str(), &st) != 0)
                return fail(Failure{SQLITE_CANTOPEN, std::strerror(errno)});
            s.dev = st.st_dev;
            s.ino = st.st_ino;
            s.conn = std::move(conn);
            s.openFailure.reset();
            s.openPause = std::chrono::milliseconds(0);
            s.openFailureSaid = false;
            s.orphansToTake = !s.memory && othersJournals(db);
            return true;
        }
        Failure f = failureOf(raw, rc);
        conn.reset();
        if (f.busy() || s.memory || attempt > 0 || !isDamageCode(rc)) return fail(std::move(f));
        setAside(db);
    }
}

// The connection to use now: reopened when the file at the path is no longer the one it has (set
// aside by another process), opened when it is not (at most as often as the pauses allow).
std::optional<Failure> Committer::current(Database& db, Clock::duration lockWait) {
    auto& s = *db.s_;
    const auto now = Clock::now();
    if (s.conn && !s.memory) {
        struct stat st {};
        if (::stat(db.path().c_str(), &st) != 0 || st.st_dev != s.dev || st.st_ino != s.ino) s.conn.reset();
    }
    if (!s.conn) {
        if (s.openFailure && now < s.nextOpen) return s.openFailure;
        if (!open(db, lockWait)) {
            const bool busy = s.openFailure->busy();
            s.openPause = busy ? std::clamp(s.openPause * 2, std::chrono::milliseconds(kFirstOpenPause),
                                            std::chrono::milliseconds(1000))
                               : std::chrono::duration_cast<std::chrono::milliseconds>(kErrorPause);
            s.nextOpen = now + s.openPause;
            if (!busy && !s.openFailureSaid) {
                s.openFailureSaid = true;
                console::print(db.label() + " " + db.path() + " cannot be opened: " + s.openFailure->text);
            }
            return s.openFailure;
        }
    }
    if (!s.memory && !s.orphansToTake && now >= s.nextOrphanScan) {
        s.nextOrphanScan = now + kOrphanScanPause;
        checkForOrphans(db);
    }
    return std::nullopt;
}

// Whether the journals folder holds a journal that is not this process's.
bool Committer::othersJournals(const Database& db) {
    DIR* d = ::opendir((db.path() + ".journals").c_str());
    if (!d) return false;
    bool found = false;
    while (const dirent* e = ::readdir(d)) {
        const std::string name = e->d_name;
        if (name.size() > 8 && name.compare(name.size() - 8, 8, ".journal") == 0 && name != db.s_->journalName) {
            found = true;
            break;
        }
    }
    ::closedir(d);
    return found;
}

// Notes journals that other processes may have left: when the folder changed, or while journals of
// live processes were seen (one of them may have ended since).
void Committer::checkForOrphans(Database& db) {
    auto& s = *db.s_;
    struct stat st {};
    if (::stat((db.path() + ".journals").c_str(), &st) != 0) return;
    const bool changed =
        st.st_mtim.tv_sec != s.journalsChanged.tv_sec || st.st_mtim.tv_nsec != s.journalsChanged.tv_nsec;
    s.journalsChanged = st.st_mtim;
    // A folder's time stamp moves in the file system's coarse ticks: a journal made in the tick of
    // the stamp seen last leaves it as it was. So while the stamp is recent, the folder is looked at
    // whatever it says.
    const int64_t stamped = static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
    const bool recent = wallNanos() - stamped < kRecentStamp;
    if ((changed || recent || s.othersJournalsLive) && othersJournals(db)) s.orphansToTake = true;
}

void Committer::noteError(Database& db, const Failure& f, std::vector<std::string>& lines) {
    auto& s = *db.s_;
    s.error = f;
    s.nextErrorTry = Clock::now() + kErrorPause;
    if (!s.errorSaid) {
        s.errorSaid = true;
        lines.push_back(db.label() + " " + db.path() + " cannot be written: " + f.text);
    }
}

bool Committer::journal(Database& db, Kept& k, std::vector<std::string>& lines) {
    auto& s = *db.s_;
    if (k.w.record.empty() || s.memory) return false;
    if (s.journalFd < 0) {
        const std::string dir = db.path() + ".journals";
        if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
            if (!s.journalFailureSaid) {
                s.journalFailureSaid = true;
                lines.push_back(db.label() + " " + db.path() + ": kept writes cannot be journalled in " + dir + ": " +
                                std::strerror(errno));
            }
            return false;
        }
        const std::string name = makeUUIDString() + ".journal";
        const int fd =
            ::open((dir + "/" + name).c_str(), O_WRONLY | O_CREAT | O_EXCL | O_APPEND | O_CLOEXEC | O_NOFOLLOW, 0600);
        if (fd < 0 || ::flock(fd, LOCK_EX | LOCK_NB) != 0) {
            if (!s.journalFailureSaid) {
                s.journalFailureSaid = true;
                lines.push_back(db.label() + " " + db.path() + ": kept writes cannot be journalled in " + dir + ": " +
                                std::strerror(errno));
            }
            if (fd >= 0) ::close(fd);
            return false;
        }
        s.journalFd = fd;
        s.journalName = name;
        // Our own journal changes the folder: not a reason to look for others'.
        struct stat st {};
        if (::stat(dir.c_str(), &st) == 0) s.journalsChanged = st.st_mtim;
    }
    k.seq = ++s.journalSeq;
    if (!writeAll(s.journalFd, journalEntry(k.seq, k.w.record))) {
        // A full disk was said already, as the database's own error.
        if (!s.journalFailureSaid && !s.error) {
            s.journalFailureSaid = true;
            lines.push_back(db.label() + " " + db.path() +
                            ": a kept write could not be journalled: " + std::strerror(errno));
        }
        return false;
    }
    ++s.journalEntries;
    return true;
}

void Committer::keep(Database& db, Write w, std::vector<std::string>& lines) {
    auto& s = *db.s_;
    if (!w.tag.empty())
        for (const auto& k : s.kept)
            if (!k->inProgress && k->w.tag == w.tag) return;
    if (!w.replaces.empty())
        for (auto it = s.kept.rbegin(); it != s.kept.rend() && !(*it)->inProgress; ++it) {
            if ((*it)->w.replaces == w.replaces) {
                if ((*it)->w.leftQueue) (*it)->w.leftQueue();
                s.kept.erase(std::next(it).base());
                break;
            }
            if ((*it)->w.readsFrom == w.replaces) break;
        }
    auto k = std::make_shared<Kept>();
    k->ticket = s.nextTicket++;
    k->w = std::move(w);
    if (k->w.keptRecord) k->w.record = k->w.keptRecord(s.conn.get());
    journal(db, *k, lines);
    s.kept.push_back(std::move(k));
}

namespace {

// Runs fn (a body) inside a savepoint: a code other than SQLITE_OK, or a throw, undoes what it did
// and leaves the transaction as it was before it. Returns fn's code (kRefused for a throw, which
// *threw then tells).
template <class Fn>
int inSavepoint(Connection& conn, Fn&& fn, std::string* threw) {
    int rc = sqlite3_exec(conn.handle(), "SAVEPOINT norvia_write", nullptr, nullptr, nullptr);
    if (rc != SQLITE_OK) return rc;
    try {
        rc = bodyCode(fn());
    } catch (const std::exception& e) {
        *threw = e.what();
        rc = kRefused;
    } catch (...) {
        *threw = "an exception";
        rc = kRefused;
    }
    if (rc == SQLITE_OK) return sqlite3_exec(conn.handle(), "RELEASE norvia_write", nullptr, nullptr, nullptr);
    sqlite3_exec(conn.handle(), "ROLLBACK TO norvia_write; RELEASE norvia_write", nullptr, nullptr, nullptr);
    return rc;
}

struct OpenJournal {
    int fd = -1;
    std::string path;
};

}  // namespace

// Takes in the journals of processes that ended (no lock on them), each entry once: the table
// norvia_kept holds the last entry of each journal that a transaction took in.
bool Committer::takeInOrphans(Database& db, std::vector<std::string>& lines, std::vector<int>& taken,
                              std::vector<std::string>& toRemove) {
    auto& s = *db.s_;
    s.orphansToTake = false;
    s.othersJournalsLive = false;
    const std::string dir = db.path() + ".journals";
    struct stat dst {};
    if (::stat(dir.c_str(), &dst) != 0) return true;
    s.journalsChanged = dst.st_mtim;
    DIR* d = ::opendir(dir.c_str());
    if (!d) return true;
    std::vector<std::string> names;
    while (const dirent* e = ::readdir(d)) {
        const std::string name = e->d_name;
        if (name.size() > 8 && name.compare(name.size() - 8, 8, ".journal") == 0) names.push_back(name);
    }
    ::closedir(d);
    sqlite3* raw = s.conn->handle();
    for (const auto& name : names) {
        if (name == s.journalName) continue;
        const std::string file = dir + "/" + name;
        const int fd = ::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
        if (fd < 0) continue;
        struct stat st {};
        if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
            ::close(fd);
            continue;
        }
        if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
            s.othersJournalsLive = true;  // its process still runs and commits it itself
            ::close(fd);
            continue;
        }
        std::string bytes;
        char buf[65536];
        ssize_t n;
        while ((n = ::read(fd, buf, sizeof buf)) > 0) bytes.append(buf, static_cast<size_t>(n));
        int64_t applied = 0;
        {
            Statement st2(s.conn->cached("SELECT seq FROM norvia_kept WHERE name = ?1"));
            if (!st2.bindText(1, name)) {
                ::close(fd);
                return false;
            }
            const int rc = st2.step();
            if (rc == SQLITE_ROW) applied = st2.columnInt(0);
            else if (rc != SQLITE_DONE) {
                ::close(fd);
                return false;
            }
        }
        uint64_t last = static_cast<uint64_t>(applied);
        size_t took = 0;
        for (const auto& r : journalRecords(bytes)) {
            if (r.seq <= static_cast<uint64_t>(applied)) continue;
            last = std::max(last, r.seq);
            std::string threw;
            const int rc = inSavepoint(
                *s.conn, [&] { return db.schema_.replay ? db.schema_.replay(*s.conn, r.record) : kRefused; }, &threw);
            if (rc == SQLITE_OK) {
                ++took;
            } else if (isRefusal(rc)) {
                lines.push_back(db.label() + " " + db.path() + ": a write kept by an ended process (" + file +
                                ") could not be taken in" + (threw.empty() ? "" : ": " + threw));
            } else {
                ::close(fd);
                for (int t : taken) ::close(t);
                taken.clear();
                toRemove.clear();
                return false;  // the database's own failure: the whole transaction goes
            }
        }
        Statement up(
            s.conn->cached("INSERT INTO norvia_kept (name, seq) VALUES (?1, ?2) "
                           "ON CONFLICT (name) DO UPDATE SET seq = excluded.seq"));
        if (!up.bindText(1, name) || !up.bindInt(2, static_cast<int64_t>(last)) || !up.run()) {
            ::close(fd);
            return false;
        }
        (void)took;
        taken.push_back(fd);
        toRemove.push_back(file);
    }
    // Rows of journals that are gone (the file is removed after the commit that took it in).
    std::set<std::string> present(names.begin(), names.end());
    std::vector<std::string> stale;
    {
        Statement st(s.conn->cached("SELECT name FROM norvia_kept"));
        while (st.step() == SQLITE_ROW) {
            std::string name = st.columnBytes(0);
            if (!present.count(name)) stale.push_back(std::move(name));
        }
    }
    for (const auto& name : stale) {
        Statement del(s.conn->cached("DELETE FROM norvia_kept WHERE name = ?1"));
        if (!del.bindText(1, name) || !del.run()) return false;
    }
    (void)raw;
    return true;
}

bool Committer::commitKept(Database& db, Clock::duration lockWait, std::vector<std::shared_ptr<Kept>>& settled,
                           std::vector<std::pair<std::shared_ptr<Kept>, Failure>>& failed,
                           std::vector<std::string>& lines) {
    auto& s = *db.s_;
    if (s.kept.empty() && !s.orphansToTake) return true;
    if (s.error && Clock::now() < s.nextErrorTry) return false;
    if (current(db, lockWait)) return false;
    sqlite3* raw = s.conn->handle();
    armBusyWait(db, lockWait);
    int rc = sqlite3_exec(raw, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr);
    if (rc != SQLITE_OK) {
        if (!isBusyCode(rc)) {
            const Failure f = failureOf(raw, rc);
            if (isDamageCode(rc)) close(db);
            else noteError(db, f, lines);
        }
        return false;
    }
    // A batch holds the lock (this process's and the database's) for a couple of milliseconds at
    // most: a call of this process waiting for the lock meanwhile is not held up for longer.
    std::vector<std::shared_ptr<Kept>> batch;
    const auto batchEnd = Clock::now() + kBatchTime;
    std::vector<std::pair<std::shared_ptr<Kept>, Failure>> refused;
    uint64_t lastSeq = 0;
    std::vector<std::shared_ptr<Kept>> ran;
    auto undoAll = [&] {
        for (auto& b : ran)
            if (b->w.undone) b->w.undone();
    };
    for (auto& k : s.kept) {
        if (!batch.empty() && Clock::now() >= batchEnd) break;
        batch.push_back(k);
        k->inProgress = true;
        std::string threw;
        const int code = inSavepoint(
            *s.conn, [&] { return k->w.body ? k->w.body(*s.conn) : kRefused; }, &threw);
        ran.push_back(k);
        if (code != SQLITE_OK && !isRefusal(code)) {
            // The database failed it, not the write: the transaction stops and all is tried again.
            const Failure f = failureOf(raw, code);
            sqlite3_exec(raw, "ROLLBACK", nullptr, nullptr, nullptr);
            undoAll();
            for (auto& b : batch) b->inProgress = false;
            if (isDamageCode(code)) close(db);
            else if (!isBusyCode(code)) noteError(db, f, lines);
            return false;
        }
        if (code != SQLITE_OK) {
            if (k->w.undone) k->w.undone();
            ran.pop_back();
            Failure f{SQLITE_CONSTRAINT, threw.empty() ? "the write could not be applied" : threw};
            if (!threw.empty())
                lines.push_back(db.label() + " " + db.path() + ": a kept write of " + k->w.what + " threw: " + threw);
            refused.emplace_back(k, std::move(f));
        }
        if (k->seq) lastSeq = std::max(lastSeq, k->seq);
    }
    bool ok = true;
    if (lastSeq) {
        Statement up(
            s.conn->cached("INSERT INTO norvia_kept (name, seq) VALUES (?1, ?2) "
                           "ON CONFLICT (name) DO UPDATE SET seq = excluded.seq"));
        ok = up.bindText(1, s.journalName) && up.bindInt(2, static_cast<int64_t>(lastSeq)) && up.run();
    }
    std::vector<int> taken;
    std::vector<std::string> toRemove;
    const bool hadOrphans = s.orphansToTake;
    if (ok && s.orphansToTake) ok = takeInOrphans(db, lines, taken, toRemove);
    if (ok) {
        rc = sqlite3_exec(raw, "COMMIT", nullptr, nullptr, nullptr);
        ok = rc == SQLITE_OK;
    } else {
        rc = sqlite3_errcode(raw);
    }
    if (!ok) {
        const Failure f = failureOf(raw, rc);
        sqlite3_exec(raw, "ROLLBACK", nullptr, nullptr, nullptr);
        undoAll();
        for (auto& b : batch) b->inProgress = false;
        for (int fd : taken) ::close(fd);
        if (isDamageCode(rc)) close(db);
        else if (!isBusyCode(rc)) noteError(db, f, lines);
        // Journals not taken in are looked for again by the next try, whatever this one found.
        s.orphansToTake = hadOrphans || s.orphansToTake || !toRemove.empty();
        return false;
    }
    for (size_t i = 0; i < toRemove.size(); ++i) {
        ::unlink(toRemove[i].c_str());
        ::close(taken[i]);
    }
    s.error.reset();
    s.errorSaid = false;
    // The batch leaves the queue (writes kept meanwhile wait for the next pass).
    for (size_t i = 0; i < batch.size(); ++i) s.kept.pop_front();
    for (auto& k : batch)
        if (k->w.leftQueue) k->w.leftQueue();
    for (auto& k : batch) {
        const bool wasRefused =
            std::any_of(refused.begin(), refused.end(), [&](const auto& r) { return r.first == k; });
        if (!wasRefused) settled.push_back(k);
    }
    for (auto& r : refused) failed.push_back(std::move(r));
    if (s.kept.empty() && s.journalFd >= 0 && s.journalEntries > 0) {
        // Everything it held has been taken: the next process has nothing to take in.
        if (::ftruncate(s.journalFd, 0) == 0) s.journalEntries = 0;
    }
    return true;
}

bool Committer::step(Database& db, Clock::duration lockWait) {
    std::vector<std::shared_ptr<Kept>> settled;
    std::vector<std::pair<std::shared_ptr<Kept>, Failure>> failed;
    std::vector<std::string> lines;
    bool committed = false;
    {
        forking::LockWithoutGate lk(db.s_->m);
        forking::GatePass pass;
        auto& s = *db.s_;
        if (!s.conn && !s.memory) current(db, lockWait);
        if (s.conn) {
            committed = commitKept(db, lockWait, settled, failed, lines) && !settled.empty();
            // Writes that ask to fail on an error do so while it stands.
            if (s.error) {
                for (auto it = s.kept.begin(); it != s.kept.end();) {
                    if ((*it)->w.failOnError && !(*it)->inProgress) {
                        failed.emplace_back(*it, *s.error);
                        it = s.kept.erase(it);
                    } else {
                        ++it;
                    }
                }
            }
        } else if (s.openFailure && !s.openFailure->busy()) {
            for (auto it = s.kept.begin(); it != s.kept.end();) {
                if ((*it)->w.failOnError) {
                    if ((*it)->w.leftQueue) (*it)->w.leftQueue();
                    failed.emplace_back(*it, *s.openFailure);
                    it = s.kept.erase(it);
                } else {
                    ++it;
                }
            }
        }
    }
    printLines(lines);
    report(settled, failed);
    return committed;
}

// ---- the instance --------------------------------------------------------------------------------

Database::Database(std::string path, Schema schema)
    : path_(std::move(path)), schema_(std::move(schema)), s_(std::make_unique<State>()) {}

Database::~Database() {
    forking::LockWithoutGate lk(s_->m);
    forking::GatePass pass;
    s_->conn.reset();
    if (s_->journalFd >= 0) {
        if (s_->kept.empty() && s_->journalEntries == 0) ::unlink((path_ + ".journals/" + s_->journalName).c_str());
        ::close(s_->journalFd);
    }
}

std::shared_ptr<Database> Database::at(const std::string& path, const Schema& schema) {
    std::shared_ptr<Database> db;
    if (path.empty()) {
        db.reset(new Database(path, schema));
        db->s_->memory = true;
    } else {
        auto& reg = registry();
        forking::LockWithoutGate lk(reg.m);
        if (auto it = reg.open.find(path); it != reg.open.end())
            if (auto live = it->second.lock()) return live;
        db.reset(new Database(path, schema));
        for (auto it = reg.open.begin(); it != reg.open.end();)
            it = it->second.expired() ? reg.open.erase(it) : std::next(it);
        reg.open[path] = db;
    }
    bool work;
    {
        forking::LockWithoutGate lk(db->s_->m);
        forking::GatePass pass;
        Committer::current(*db, kCallerTry);
        work = Committer::hasWork(*db);
    }
    if (work) Committer::wake(*db);
    return db;
}

std::optional<Failure> Database::read(const std::function<int(Connection*)>& fn) {
    std::optional<Failure> failure;
    bool wake = false;
    {
        forking::LockWithoutGate lk(s_->m);
        forking::GatePass pass;
        failure = Committer::current(*this, kCallerTry);
        if (failure) {
            fn(nullptr);
        } else {
            Committer::armBusyWait(*this, kReadWait);
            const int rc = fn(s_->conn.get());
            if (!isSuccess(rc)) {
                failure = failureOf(s_->conn->handle(), rc);
                // A damaged file found by a read is looked at again by the next use, which sets it
                // aside when the check fails.
                if (isDamageCode(rc) && quickCheck(s_->conn->handle()) != SQLITE_OK) Committer::close(*this);
            }
        }
        wake = Committer::hasWork(*this);
    }
    if (wake) Committer::wake(*this);
    return failure;
}

bool Database::readable() {
    return !read([](Connection*) { return SQLITE_OK; });
}

bool Database::waitUntilReadable(std::chrono::steady_clock::duration timeout) {
    const auto deadline = Clock::now() + timeout;
    for (;;) {
        const auto f = read([](Connection*) { return SQLITE_OK; });
        if (!f) return true;
        if (!f->busy() || Clock::now() >= deadline) return false;
        std::this_thread::sleep_for(kCommitterPause);
    }
}

std::optional<Failure> Database::openFailure() const {
    forking::LockWithoutGate lk(s_->m);
    return s_->conn ? std::nullopt : s_->openFailure;
}

Outcome Database::write(Write w) {
    std::vector<std::string> lines;
    std::optional<Failure> failedWith;
    bool kept = false, committed = false;
    std::function<void(const Failure*)> done;
    {
        forking::LockWithoutGate lk(s_->m);
        forking::GatePass pass;
        auto& s = *s_;
        const bool errorStands = s.error && Clock::now() < s.nextErrorTry;
        if (!s.kept.empty() || errorStands) {
            if (errorStands && w.failOnError) {
                failedWith = s.error;
            } else {
                Committer::keep(*this, std::move(w), lines);
                kept = true;
            }
        } else {
            std::optional<Failure> f = Committer::current(*this, kCallerTry);
            for (int attempt = 0; !f && attempt < 2; ++attempt) {
                sqlite3* raw = s.conn->handle();
                Committer::armBusyWait(*this, kCallerTry);
                int rc = sqlite3_exec(raw, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr);
                if (rc == SQLITE_OK) {
                    try {
                        rc = bodyCode(w.body ? w.body(*s.conn) : kRefused);
                    } catch (...) {
                        sqlite3_exec(raw, "ROLLBACK", nullptr, nullptr, nullptr);
                        if (w.undone) w.undone();
                        throw;
                    }
                    if (rc == SQLITE_OK) rc = sqlite3_exec(raw, "COMMIT", nullptr, nullptr, nullptr);
                    if (rc == SQLITE_OK) {
                        s.error.reset();
                        s.errorSaid = false;
                        committed = true;
                        done = std::move(w.done);
                        break;
                    }
                    sqlite3_exec(raw, "ROLLBACK", nullptr, nullptr, nullptr);
                    if (w.undone) w.undone();
                    if (isRefusal(rc)) {
                        failedWith = Failure{SQLITE_CONSTRAINT, "the write could not be applied"};
                        break;
                    }
                }
                f = failureOf(raw, rc);
                if (isDamageCode(rc)) {
                    // The file is damaged: the next connection sets it aside, and the write is tried
                    // there once more.
                    Committer::close(*this);
                    f = Committer::current(*this, kCallerTry);
                    continue;
                }
                break;
            }
            if (!committed && !failedWith) {
                if (f && !f->busy()) {
                    if (s.conn) Committer::noteError(*this, *f, lines);
                    if (w.failOnError) failedWith = f;
                }
                if (!failedWith) {
                    Committer::keep(*this, std::move(w), lines);
                    kept = true;
                }
            }
        }
        if (kept && gExiting.load() && !s.keptAfterExitSaid) {
            s.keptAfterExitSaid = true;
            lines.push_back(label() + " " + path() + ": a write made as the process ends could not be committed" +
                            (s.journalFd >= 0 ? "; it is kept in " + path() + ".journals/" + s.journalName +
                                                    " for the next process of the app group to take in"
                                              : ""));
        }
    }
    printLines(lines);
    if (kept) {
        Committer::wake(*this);
        return Outcome::kept;
    }
    if (failedWith) {
        if (w.done) w.done(&*failedWith);
        return Outcome::failed;
    }
    if (done) done(nullptr);
    return Outcome::committed;
}

void Database::afterKept(std::function<void()> fn) {
    {
        forking::LockWithoutGate lk(s_->m);
        if (!s_->kept.empty()) {
            // A write that changes nothing, in the queue behind the others.
            auto k = std::make_shared<Kept>();
            k->ticket = s_->nextTicket++;
            k->w.body = [](Connection&) { return SQLITE_OK; };
            k->w.what = "a barrier";
            k->w.done = [fn = std::move(fn)](const Failure*) { fn(); };
            s_->kept.push_back(std::move(k));
            fn = nullptr;
        }
    }
    if (fn) fn();
}

std::size_t Database::keptCount() const {
    forking::LockWithoutGate lk(s_->m);
    return s_->kept.size();
}

bool Database::flush() {
    bool committer;
    {
        auto& reg = registry();
        forking::LockWithoutGate lk(reg.m);
        committer = reg.committerRunning;
    }
    if (committer) {
        Committer::wake(*this);
    } else {
        // No committer in this process (an exit under way, a child under ThreadSanitizer): one try here.
        Committer::step(*this, kCallerTry);
    }
    return keptCount() == 0;
}

bool Database::waitUntilCommitted(std::chrono::steady_clock::duration timeout) {
    const auto deadline = Clock::now() + timeout;
    for (;;) {
        if (flush()) return true;
        if (Clock::now() >= deadline) return false;
        std::this_thread::sleep_for(kCommitterPause);
    }
}

std::int64_t Database::stampAfter(std::int64_t seen) {
    int64_t last = gLastStamp.load(std::memory_order_relaxed);
    for (;;) {
        const int64_t next = std::max({wallNanos(), seen + 1, last + 1});
        if (gLastStamp.compare_exchange_weak(last, next, std::memory_order_relaxed)) return next;
    }
}

}  // namespace norvia::platform::groupdb
