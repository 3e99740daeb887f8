#include "platform/notifications/UserNotificationsStore.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <thread>

#include "NorviaPlatform/Bundle.h"
#include "NorviaPlatform/Console.h"
#include "NorviaPlatform/FileManager.h"
#include "NorviaPlatform/ProcessInfo.h"
#include "NorviaPlatform/UserDefaults.h"
#include "platform/foundation/SqliteSupport.h"
#include "platform/notifications/UserNotificationsRecords.h"

namespace norvia::platform::notifications::detail {

namespace {

constexpr const char* kDatabaseName = "notifications.sqlite";
constexpr const char* kAttachmentsName = "Attachments";

std::chrono::milliseconds busyTimeout() { return UserDefaults::busyTimeout(); }

std::string parentPath(const std::string& path) {
    auto slash = path.rfind('/');
    if (slash == std::string::npos) return std::string();
    if (slash == 0) return "/";
    return path.substr(0, slash);
}

std::string lastComponent(const std::string& path) {
    auto slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

bool isPlainName(const std::string& name) {
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos &&
           name.find('\0') == std::string::npos;
}

// ---- SQLite helpers ------------------------------------------------------------------------------

using sqlite::exec;
using sqlite::InitLock;
using sqlite::Statement;

int primary(int rc) { return rc & 0xff; }
bool isBusy(int rc) { return primary(rc) == SQLITE_BUSY || primary(rc) == SQLITE_LOCKED; }
bool isDamage(int rc) { return primary(rc) == SQLITE_CORRUPT || primary(rc) == SQLITE_NOTADB; }

int execCode(sqlite3* db, const char* sql) { return sqlite3_exec(db, sql, nullptr, nullptr, nullptr); }

// SQLITE_OK when the database reads as sound; SQLITE_CORRUPT when the check finds damage; else the
// error that stopped it (a file that is not a database at all is SQLITE_NOTADB).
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

// A number as SQL reads it back exactly.
std::string sqlNumber(double value) {
    char text[32];
    std::snprintf(text, sizeof text, "%.17g", value);
    return text;
}

// A pending row whose fire date is a stored fire date: a number within the dates the store keeps
// (one of another kind, or out of range, is damage: the row reads as absent and is never due).
const std::string& storedFireDate() {
    // Never destroyed: the center's queue may still read the store while the process exits.
    static const std::string* sql =
        new std::string("typeof(fire_date) IN ('integer', 'real') AND fire_date BETWEEN " +
                        sqlNumber(kEarliestFireDate) + " AND " + sqlNumber(kLatestFireDate));
    return *sql;
}

bool writeAll(int fd, const char* data, std::size_t size) {
    while (size > 0) {
        const ssize_t n = ::write(fd, data, size);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        data += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

// Copies the bytes of the regular file at `from` into a new file at `to`, at most maxBytes of them.
// A link is followed: what lands at `to` is the file's bytes, never a link (a relative one would
// lead nowhere from there). False, with nothing left at `to`, when there is no such regular file,
// it is larger, or it cannot be read.
bool copyFileBytes(const std::string& from, const std::string& to, long long maxBytes) {
    const int in = ::open(from.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (in < 0) return false;
    struct stat st {};
    if (::fstat(in, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size > maxBytes) {
        ::close(in);
        return false;
    }
    const int out = ::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (out < 0) {
        ::close(in);
        return false;
    }
    bool ok = true;
    long long copied = 0;
    char buffer[16 * 1024];
    for (;;) {
        const ssize_t n = ::read(in, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            ok = n == 0;
            break;
        }
        copied += n;
        if (copied > maxBytes || !writeAll(out, buffer, static_cast<std::size_t>(n))) {
            ok = false;
            break;
        }
    }
    ok = ::close(out) == 0 && ok;
    ::close(in);
    if (!ok) ::unlink(to.c_str());
    return ok;
}

// The path with every link resolved; empty when it cannot be.
std::string resolvedPath(const std::string& path) {
    char* real = ::realpath(path.c_str(), nullptr);
    if (!real) return std::string();
    std::string out = real;
    std::free(real);
    return out;
}

bool isInside(const std::string& path, const std::string& folder) {
    return !folder.empty() && path.size() > folder.size() && path.compare(0, folder.size(), folder) == 0 &&
           path[folder.size()] == '/';
}

// An attachment file inside a bundle (the app's own resources) is copied, never moved.
bool isInsideBundle(const std::string& path) {
    static const char* const kBundleExtensions[] = {".app/", ".appex/", ".bundle/", ".framework/"};
    for (const char* ext : kBundleExtensions)
        if (path.find(ext) != std::string::npos) return true;
    return false;
}

std::string timestamp() {
    const std::time_t now = std::time(nullptr);
    std::tm tm{};
    gmtime_r(&now, &tm);
    char out[32];
    std::strftime(out, sizeof out, "%Y%m%dT%H%M%SZ", &tm);
    return out;
}

}  // namespace

// ---- location and connection ---------------------------------------------------------------------

std::string NotificationStore::currentLocation() {
    auto bundle = Bundle::main();
    if (bundle->pathExtension() == "appex") {
        auto app = Bundle::atPath(parentPath(parentPath(bundle->bundlePath())));
        if (!app) return std::string();
        bundle = app;
    }
    const std::string id = bundle->bundleIdentifier().value_or(std::string());
    const std::string group = "group." + id;
    if (id.empty() || !isPlainName(group)) return std::string();
    return FileManager::defaultManager().containerRoot() + "/" + group + "/Library/UserNotifications";
}

std::string NotificationStore::location() {
    auto bundle = Bundle::main();
    std::string root = FileManager::defaultManager().containerRoot();
    if (bundle != lastBundle_ || root != lastRoot_) {
        lastLocation_ = currentLocation();
        lastBundle_ = std::move(bundle);
        lastRoot_ = std::move(root);
    }
    return lastLocation_;
}

NotificationStore::~NotificationStore() { close(); }

void NotificationStore::close() {
    // A connection inherited through fork belongs to the parent: the child leaves it alone.
    if (db_ && ownerPid_ == ::getpid()) sqlite3_close_v2(db_);
    db_ = nullptr;
    location_.reset();
}

// The tables, checked first: a file that is not a sound database gives its error here.
int NotificationStore::prepare(sqlite3* db, bool onDisk) {
    sqlite3_busy_timeout(db, static_cast<int>(busyTimeout().count()));
    int rc = quickCheck(db);
    if (rc != SQLITE_OK) return rc;
    rc = execCode(db,
                  "CREATE TABLE IF NOT EXISTS pending (identifier TEXT PRIMARY KEY NOT NULL, "
                  "seq INTEGER NOT NULL, request BLOB NOT NULL, fire_date REAL NOT NULL, token TEXT NOT NULL);"
                  "CREATE TABLE IF NOT EXISTS delivered (identifier TEXT PRIMARY KEY NOT NULL, "
                  "seq INTEGER NOT NULL, request BLOB NOT NULL, date REAL NOT NULL, folder TEXT NOT NULL);"
                  "CREATE TABLE IF NOT EXISTS categories (position INTEGER PRIMARY KEY, category BLOB NOT NULL);");
    if (rc != SQLITE_OK) return rc;
    if (onDisk && !sqlite::enableWal(db, busyTimeout())) return SQLITE_BUSY;
    return execCode(db, "PRAGMA synchronous=NORMAL");
}

// Renames the damaged database and its companion files beside it, so that nothing in them is lost
// and a new database can start under the name. Called under the set-up lock.
void NotificationStore::setAside(const std::string& path) {
    const std::string aside = path + ".damaged-" + timestamp() + "-" + makeUUIDString().substr(0, 8);
    if (std::rename(path.c_str(), aside.c_str()) != 0) return;
    for (const char* companion : {"-wal", "-shm", "-journal"})
        std::rename((path + companion).c_str(), (aside + companion).c_str());
    console::print("The notification store " + path + " could not be read; it was set aside as " + aside +
                   " and a new one was started");
}

bool NotificationStore::open(const std::string& location) {
    auto& fm = FileManager::defaultManager();
    openBusy_ = false;
    std::optional<InitLock> lock;
    std::string path = ":memory:";
    if (!location.empty()) {
        if (!fm.createDirectory(location, true, nullptr, 0700)) return false;
        path = location + "/" + kDatabaseName;
        lock.emplace(path + ".lock", busyTimeout());
        if (!lock->held()) {
            openBusy_ = true;
            return false;
        }
    }
    const int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX;
    sqlite3* db = nullptr;
    for (int attempt = 0;; ++attempt) {
        if (sqlite3_open_v2(path.c_str(), &db, flags, nullptr) != SQLITE_OK) {
            sqlite3_close_v2(db);
            return false;
        }
        if (!location.empty()) ::chmod(path.c_str(), 0600);
        const int rc = prepare(db, !location.empty());
        if (rc == SQLITE_OK) break;
        sqlite3_close_v2(db);
        db = nullptr;
        if (isBusy(rc)) {
            openBusy_ = true;
            return false;
        }
        if (location.empty() || attempt > 0 || !isDamage(rc)) return false;
        setAside(path);
    }
    db_ = db;
    ownerPid_ = ::getpid();
    location_ = location;
    if (location.empty()) {
        // A new in-memory database starts empty: so do its attachment copies.
        memoryFolder_ = fm.temporaryDirectory() + "/com.norvia.usernotifications." + std::to_string(::getpid());
        fm.removeItem(memoryFolder_ + "/" + kAttachmentsName);
    }
    return true;
}

// The connection for where the app's store is now; the store follows the container root and main
// bundle when they change (as between tests), and a forked child opens its own.
sqlite3* NotificationStore::connection() {
    if (db_ && ownerPid_ != ::getpid()) {
        db_ = nullptr;  // the parent's
        location_.reset();
    }
    const std::string location = this->location();
    if (db_ && location_ == location) return db_;
    close();
    open(location);
    return db_;
}

bool NotificationStore::isConnectedHere() { return db_ && ownerPid_ == ::getpid() && location_ == location(); }

std::string NotificationStore::attachmentsFolder() const {
    const std::string base = location_ && !location_->empty() ? *location_ : memoryFolder_;
    return base + "/" + kAttachmentsName;
}

// Only a folder made by the store, directly inside its Attachments folder, is the store's to remove.
bool NotificationStore::isOwnFolder(const std::string& folder) const {
    const std::string prefix = attachmentsFolder() + "/";
    return folder.size() > prefix.size() && folder.compare(0, prefix.size(), prefix) == 0 &&
           isPlainName(folder.substr(prefix.size()));
}

void NotificationStore::queueFolderRemoval(const std::string& folder) {
    if (isOwnFolder(folder)) foldersToRemove_.push_back(folder);
}

template <class Body>
WriteResult NotificationStore::write(Body&& body) {
    auto& fm = FileManager::defaultManager();
    for (int attempt = 0; attempt < 2; ++attempt) {
        madeFolders_.clear();
        foldersToRemove_.clear();
        filesToRemove_.clear();
        sqlite3* db = connection();
        if (!db) return openBusy_ ? WriteResult::busy : WriteResult::failed;
        const auto wait = lockWait_.count() >= 0 ? lockWait_ : busyTimeout();
        sqlite3_busy_timeout(db, static_cast<int>(wait.count()));
        const int rc = execCode(db, "BEGIN IMMEDIATE");
        sqlite3_busy_timeout(db, static_cast<int>(busyTimeout().count()));
        if (isBusy(rc)) return WriteResult::busy;
        if (rc == SQLITE_OK) {
            if (body(db) && exec(db, "COMMIT")) {
                for (const auto& f : foldersToRemove_) fm.removeItem(f);
                for (const auto& f : filesToRemove_) {
                    // As a move: the file goes, and so does a folder of the temporary directory
                    // that held only it.
                    ::unlink(f.c_str());
                    const std::string parent = parentPath(f), temporary = fm.temporaryDirectory() + "/";
                    if (parent.size() > temporary.size() && parent.compare(0, temporary.size(), temporary) == 0)
                        ::rmdir(parent.c_str());
                }
                return WriteResult::committed;
            }
            exec(db, "ROLLBACK");
        }
        for (const auto& f : madeFolders_) fm.removeItem(f);
        // A database found damaged on the way is set aside by the next connection, and the write
        // tried once more there.
        if (!isDamage(rc) && quickCheck(db) == SQLITE_OK) return WriteResult::failed;
        close();
    }
    return WriteResult::failed;
}

NotificationRequest NotificationStore::withCopiedAttachments(const NotificationRequest& request, bool keepSources,
                                                             std::string* folder) {
    folder->clear();
    if (request.content.attachments.empty()) return request;
    auto& fm = FileManager::defaultManager();
    NotificationRequest out = request;
    out.content.attachments.clear();
    const std::string dir = attachmentsFolder() + "/" + makeUUIDString();
    if (!fm.createDirectory(dir, true, nullptr, 0700)) return out;
    madeFolders_.push_back(dir);
    *folder = dir;
    int index = 0;
    for (const auto& a : request.content.attachments) {
        if (!a) continue;
        // One sub-folder per attachment keeps the file's own name even when two share it.
        const std::string sub = dir + "/" + std::to_string(index++);
        const std::string target = sub + "/" + lastComponent(a->path());
        // A file that is gone by the time of delivery is not shown.
        if (!fm.createDirectory(sub, false, nullptr, 0700) ||
            !copyFileBytes(a->path(), target, NotificationAttachment::maximumFileSize))
            continue;
        if (!keepSources) queueSourceRemoval(a->path());
        out.content.attachments.push_back(AttachmentRecords::make(a->identifier(), target, a->type(), a->options()));
    }
    return out;
}

// As a move: the file named goes once the write commits and, when it was named through a link, the
// file the link led to as well (its bytes are what was stored). Neither goes when one of them is
// one of the app's own resources in a bundle or a file of the store itself.
void NotificationStore::queueSourceRemoval(const std::string& path) {
    std::vector<std::string> sources{path};
    struct stat st {};
    if (::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
        const std::string real = resolvedPath(path);
        if (!real.empty()) sources.push_back(real);
    }
    const std::string store = location_ && !location_->empty() ? *location_ : memoryFolder_;
    const std::string resolvedStore = resolvedPath(store);
    for (const auto& source : sources)
        if (isInsideBundle(source) || isInside(source, store) || isInside(source, resolvedStore)) return;
    filesToRemove_.insert(filesToRemove_.end(), sources.begin(), sources.end());
}

// ---- reads ---------------------------------------------------------------------------------------

namespace {
const std::string kMaxRecord = std::to_string(kMaxRecordBytes);
}  // namespace

std::vector<NotificationRequest> NotificationStore::pending() {
    std::vector<NotificationRequest> out;
    const std::string sql = "SELECT request FROM pending WHERE " + storedFireDate() +
                            " AND length(request) <= " + kMaxRecord + " ORDER BY seq";
    Statement st(connection(), sql.c_str());
    while (st && st.step() == SQLITE_ROW)
        if (auto r = decodeRequestRecord(st.columnBytes(0))) out.push_back(std::move(*r));
    return out;
}

std::vector<Notification> NotificationStore::delivered() {
    std::vector<Notification> out;
    const std::string sql =
        "SELECT request, date FROM delivered WHERE length(request) <= " + kMaxRecord + " ORDER BY seq";
    Statement st(connection(), sql.c_str());
    while (st && st.step() == SQLITE_ROW)
        if (auto r = decodeRequestRecord(st.columnBytes(0)))
            out.push_back(Notification{std::move(*r), st.columnDouble(1)});
    return out;
}

NotificationCategorySet NotificationStore::categories() {
    NotificationCategorySet out;
    const std::string sql =
        "SELECT category FROM categories WHERE length(category) <= " + kMaxRecord + " ORDER BY position";
    Statement st(connection(), sql.c_str());
    while (st && st.step() == SQLITE_ROW)
        if (auto c = decodeCategoryRecord(st.columnBytes(0))) out.insert(std::move(*c));
    return out;
}

bool NotificationStore::hasDue(double now) {
    const std::string sql = "SELECT request FROM pending WHERE " + storedFireDate() +
                            " AND fire_date <= ?1 AND length(request) <= " + kMaxRecord;
    Statement st(connection(), sql.c_str());
    if (!st.bindDouble(1, now + kDueSlack)) return false;
    while (st.step() == SQLITE_ROW)
        if (decodeRequestRecord(st.columnBytes(0))) return true;
    return false;
}

std::optional<double> NotificationStore::nextFireDate(double now) {
    const std::string sql =
        "SELECT fire_date FROM pending WHERE " + storedFireDate() + " AND fire_date > ?1 ORDER BY fire_date LIMIT 1";
    Statement st(connection(), sql.c_str());
    if (!st.bindDouble(1, now + kDueSlack) || st.step() != SQLITE_ROW) return std::nullopt;
    const double next = st.columnDouble(0);
    return std::isfinite(next) ? std::optional<double>(next) : std::nullopt;
}

// ---- writes --------------------------------------------------------------------------------------

WriteResult NotificationStore::setCategories(const NotificationCategorySet& categories) {
    std::vector<std::string> records;
    for (const auto& c : categories) {
        auto record = encodeCategoryRecord(c);
        if (!record) return WriteResult::failed;
        records.push_back(std::move(*record));
    }
    return write([&](sqlite3* db) {
        if (!exec(db, "DELETE FROM categories")) return false;
        int64_t position = 0;
        for (const auto& record : records) {
            Statement st(db, "INSERT INTO categories (position, category) VALUES (?1, ?2)");
            if (!st.bindInt(1, position++) || !st.bindBlob(2, record) || !st.run()) return false;
        }
        return true;
    });
}

WriteResult NotificationStore::addPending(const NotificationRequest& request, double fireDate) {
    auto record = encodeRequestRecord(request);
    if (!record || !isStoredFireDate(fireDate)) return WriteResult::failed;
    return write([&](sqlite3* db) {
        // Replacing a request puts it last, as a new one. (The token column is kept for stores of
        // earlier builds, which told their schedules apart by it.)
        Statement st(db,
                     "INSERT OR REPLACE INTO pending (identifier, seq, request, fire_date, token) "
                     "VALUES (?1, (SELECT COALESCE(MAX(seq), 0) + 1 FROM pending), ?2, ?3, ?4)");
        return st.bindText(1, request.identifier) && st.bindBlob(2, *record) && st.bindDouble(3, fireDate) &&
               st.bindText(4, makeUUIDString()) && st.run();
    });
}

bool NotificationStore::deliverLocked(sqlite3* db, const NotificationRequest& request, double date, bool staysPending) {
    {
        Statement old(db, "SELECT folder FROM delivered WHERE identifier = ?1");
        if (!old.bindText(1, request.identifier)) return false;
        while (old.step() == SQLITE_ROW) queueFolderRemoval(old.columnBytes(0));
    }
    std::string folder;
    const NotificationRequest stored = withCopiedAttachments(request, staysPending, &folder);
    auto record = encodeRequestRecord(stored);
    Statement st(db,
                 "INSERT OR REPLACE INTO delivered (identifier, seq, request, date, folder) "
                 "VALUES (?1, (SELECT COALESCE(MAX(seq), 0) + 1 FROM delivered), ?2, ?3, ?4)");
    return record && st.bindText(1, request.identifier) && st.bindBlob(2, *record) && st.bindDouble(3, date) &&
           st.bindText(4, folder) && st.run();
}

WriteResult NotificationStore::deliver(const NotificationRequest& request, double date) {
    if (!encodeRequestRecord(request)) return WriteResult::failed;
    return write([&](sqlite3* db) {
        Statement drop(db, "DELETE FROM pending WHERE identifier = ?1");
        return drop.bindText(1, request.identifier) && drop.run() && deliverLocked(db, request, date, false);
    });
}

WriteResult NotificationStore::deliverDue(double now, std::vector<std::string>* identifiers) {
    identifiers->clear();
    if (!hasDue(now)) return WriteResult::committed;  // nothing to do, and no lock taken for it
    std::vector<std::string> delivered;
    const WriteResult result = write([&](sqlite3* db) {
        delivered.clear();
        struct Due {
            NotificationRequest request;
            double fireDate;
        };
        std::vector<Due> due;
        {
            const std::string sql = "SELECT request, fire_date FROM pending WHERE " + storedFireDate() +
                                    " AND fire_date <= ?1 AND length(request) <= " + kMaxRecord +
                                    " ORDER BY fire_date, seq";
            Statement st(db, sql.c_str());
            if (!st.bindDouble(1, now + kDueSlack)) return false;
            int rc;
            while ((rc = st.step()) == SQLITE_ROW)
                if (auto r = decodeRequestRecord(st.columnBytes(0)))
                    due.push_back(Due{std::move(*r), st.columnDouble(1)});
            if (rc != SQLITE_DONE) return false;
        }
        for (const auto& d : due) {
            const auto& t = d.request.trigger;
            const bool repeats =
                t && t->repeats && std::isfinite(t->timeInterval) && t->timeInterval >= kMinimumRepeatInterval;
            if (!deliverLocked(db, d.request, now, repeats)) return false;
            // A repeating request stays with its next fire date, unless its cadence runs past the
            // dates the store keeps: this was then its last delivery.
            const auto next = repeats ? nextRepeatDate(d.fireDate, t->timeInterval, now) : std::nullopt;
            if (next) {
                Statement st(db, "UPDATE pending SET fire_date = ?2 WHERE identifier = ?1");
                if (!st.bindText(1, d.request.identifier) || !st.bindDouble(2, *next) || !st.run()) return false;
            } else {
                Statement st(db, "DELETE FROM pending WHERE identifier = ?1");
                if (!st.bindText(1, d.request.identifier) || !st.run()) return false;
            }
            delivered.push_back(d.request.identifier);
        }
        return true;
    });
    if (result == WriteResult::committed) *identifiers = std::move(delivered);
    return result;
}

WriteResult NotificationStore::removePending(const std::vector<std::string>& identifiers) {
    return write([&](sqlite3* db) {
        if (identifiers.empty()) return exec(db, "DELETE FROM pending");
        for (const auto& id : identifiers) {
            Statement st(db, "DELETE FROM pending WHERE identifier = ?1");
            if (!st.bindText(1, id) || !st.run()) return false;
        }
        return true;
    });
}

WriteResult NotificationStore::removeDelivered(const std::vector<std::string>& identifiers) {
    return write([&](sqlite3* db) {
        if (identifiers.empty()) {
            Statement st(db, "SELECT folder FROM delivered");
            while (st.step() == SQLITE_ROW) queueFolderRemoval(st.columnBytes(0));
            return exec(db, "DELETE FROM delivered");
        }
        for (const auto& id : identifiers) {
            {
                Statement st(db, "SELECT folder FROM delivered WHERE identifier = ?1");
                if (!st.bindText(1, id)) return false;
                while (st.step() == SQLITE_ROW) queueFolderRemoval(st.columnBytes(0));
            }
            Statement del(db, "DELETE FROM delivered WHERE identifier = ?1");
            if (!del.bindText(1, id) || !del.run()) return false;
        }
        return true;
    });
}

void NotificationStore::clear() {
    const bool cleared = write([](sqlite3* db) {
                             return exec(db, "DELETE FROM pending; DELETE FROM delivered; DELETE FROM categories;");
                         }) == WriteResult::committed;
    if (cleared) FileManager::defaultManager().removeItem(attachmentsFolder());
}

}  // namespace norvia::platform::notifications::detail
