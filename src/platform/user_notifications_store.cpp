/*
 * Keeps pending requests, delivered notifications and categories in SQLite tables, and the
 * attachments of delivered requests as file copies. Public calls first ask connection() for a
 * handle, which is reopened when the store's location or the process has changed. Writes run
 * inside a WriteTransaction that rolls back unless its commit succeeds. A request enters the
 * pending table with a token, and fire() delivers it only while that token still matches. File
 * changes can't be rolled back, so the folders of replaced or removed notifications are collected
 * during the transaction and deleted only after the commit.
 */
#include "platform/user_notifications_store.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <thread>

#include "NorviaPlatform/Bundle.h"
#include "NorviaPlatform/FileManager.h"
#include "NorviaPlatform/ProcessInfo.h"
#include "NorviaPlatform/UserDefaults.h"
#include "platform/sqlite_support.h"
#include "platform/user_notifications_records.h"

namespace norvia::platform::notifications::detail {

namespace {

constexpr const char* kDatabaseName = "notifications.sqlite";
constexpr const char* kAttachmentsName = "Attachments";

std::chrono::milliseconds busyTimeout() { return UserDefaults::busyTimeout(); }

// Works on the text alone: "/a/b" gives "/a", "/a" gives "/", and a path without a slash gives an
// empty string. A trailing slash counts as a separator, so "/a/b/" gives "/a/b".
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

// True when the name can serve as exactly one path component, so that joining it to a folder can't
// lead to another level.
bool isPlainName(const std::string& name) {
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos &&
           name.find('\0') == std::string::npos;
}

// ---- SQLite helpers ------------------------------------------------------------------------------

using sqlite::exec;
using sqlite::InitLock;
using sqlite::Statement;

// One write transaction: BEGIN IMMEDIATE takes the write lock at once (waiting within the busy
// time-out), so a read-modify-write never fails half-way on a lock another process took meanwhile.
class WriteTransaction {
public:
    // A null handle leaves the transaction not begun, so callers need only test the transaction
    // and not the handle as well.
    explicit WriteTransaction(sqlite3* db) : db_(db) { begun_ = db && exec(db, "BEGIN IMMEDIATE"); }
    // Any early return between BEGIN and a successful commit ends here, which is why the write
    // methods can simply return on an error.
    ~WriteTransaction() {
        if (begun_) exec(db_, "ROLLBACK");
    }
    WriteTransaction(const WriteTransaction&) = delete;
    WriteTransaction& operator=(const WriteTransaction&) = delete;
    explicit operator bool() const { return begun_; }
    // A failed COMMIT leaves begun_ set, so the destructor still rolls back and the connection
    // isn't left inside an open transaction.
    bool commit() {
        if (!begun_ || !exec(db_, "COMMIT")) return false;
        begun_ = false;
        return true;
    }

private:
    sqlite3* db_;
    bool begun_ = false;
};

}  // namespace

// ---- location and connection ---------------------------------------------------------------------

std::string NotificationStore::currentLocation() {
    auto bundle = Bundle::main();
    if (bundle->pathExtension() == "appex") {
        // For example, "/x/Foo.app/PlugIns/Bar.appex" leads to "/x/Foo.app", so the extension
        // computes the same folder as its app.
        auto app = Bundle::atPath(parentPath(parentPath(bundle->bundlePath())));
        if (!app) return std::string();
        bundle = app;
    }
    const std::string id = bundle->bundleIdentifier().value_or(std::string());
    const std::string group = "group." + id;
    // The empty check is needed on its own: without an identifier the group would be "group.",
    // which passes isPlainName.
    if (id.empty() || !isPlainName(group)) return std::string();
    return FileManager::defaultManager().containerRoot() + "/" + group + "/Library/UserNotifications";
}

std::string NotificationStore::location() {
    auto bundle = Bundle::main();
    std::string root = FileManager::defaultManager().containerRoot();
    // The bundle is compared by pointer, not by content. Holding it in lastBundle_ keeps the
    // object alive, so a new bundle can't turn up at the same address and be taken for the old
    // one.
    if (bundle != lastBundle_ || root != lastRoot_) {
        lastLocation_ = currentLocation();
        lastBundle_ = std::move(bundle);
        lastRoot_ = std::move(root);
    }
    return lastLocation_;
}

NotificationStore::~NotificationStore() { close(); }

// Forgets the handle and location in every case, even when the connection isn't closed, so the
// next connection() call opens afresh.
void NotificationStore::close() {
    // A connection inherited through fork belongs to the parent: the child leaves it alone.
    if (db_ && ownerPid_ == ::getpid()) sqlite3_close_v2(db_);
    db_ = nullptr;
    location_.reset();
}

// Sets the members only once the whole setup has worked. On failure db_ stays null, as
// connection() left it, and the next call tries again.
bool NotificationStore::open(const std::string& location) {
    auto& fm = FileManager::defaultManager();
    std::optional<InitLock> lock;
    std::string path = ":memory:";
    if (!location.empty()) {
        if (!fm.createDirectory(location, true, nullptr, 0700)) return false;
        path = location + "/" + kDatabaseName;
        // The lock file sits in the store's folder, so the folder has to be created first. The
        // lock lasts until this method returns and keeps processes that start together from
        // setting up the database at the same time.
        lock.emplace(path + ".lock", busyTimeout());
        if (!lock->held()) return false;
    }
    sqlite3* db = nullptr;
    // NOMUTEX turns off SQLite's own locking of the connection, so the caller's mutex is what
    // keeps two threads from using it at once.
    const int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX;
    if (sqlite3_open_v2(path.c_str(), &db, flags, nullptr) != SQLITE_OK) {
        // SQLite can hand back a handle even when opening fails, and it must still be closed;
        // closing a null one does nothing.
        sqlite3_close_v2(db);
        return false;
    }
    // Set before the first statement, so that the table setup also waits for another process's
    // lock instead of failing at once.
    sqlite3_busy_timeout(db, static_cast<int>(busyTimeout().count()));
    // SQLite creates the file under the process's umask; this narrows it to the owner.
    if (!location.empty()) ::chmod(path.c_str(), 0600);
    // IF NOT EXISTS lets this run on each open without touching stored rows. Write-ahead logging
    // needs a file, so the in-memory database skips it. With it, synchronous=NORMAL may lose the
    // latest commits on a power failure but doesn't corrupt the database.
    const bool ok =
        exec(db,
             "CREATE TABLE IF NOT EXISTS pending (identifier TEXT PRIMARY KEY NOT NULL, "
             "seq INTEGER NOT NULL, request BLOB NOT NULL, fire_date REAL NOT NULL, token TEXT NOT NULL);"
             "CREATE TABLE IF NOT EXISTS delivered (identifier TEXT PRIMARY KEY NOT NULL, "
             "seq INTEGER NOT NULL, request BLOB NOT NULL, date REAL NOT NULL, folder TEXT NOT NULL);"
             "CREATE TABLE IF NOT EXISTS categories (position INTEGER PRIMARY KEY, category BLOB NOT NULL);") &&
        (location.empty() || sqlite::enableWal(db, busyTimeout())) && exec(db, "PRAGMA synchronous=NORMAL");
    if (!ok) {
        sqlite3_close_v2(db);
        return false;
    }
    db_ = db;
    ownerPid_ = ::getpid();
    location_ = location;
    if (location.empty()) {
        // A new in-memory database starts empty: so do its attachment copies.
        memoryFolder_ = fm.temporaryDirectory() + "/com.norvia.usernotifications." + std::to_string(::getpid());
        // The folder name varies only by process id, so an earlier store of this process, or an
        // earlier process with the same id, may have left copies here.
        fm.removeItem(memoryFolder_ + "/" + kAttachmentsName);
    }
    return true;
}

// The connection for where the app's store is now; the store follows the container root and main
// bundle when they change (as between tests), and a forked child opens its own.
sqlite3* NotificationStore::connection() {
    // The handle is dropped without closing it. A child of a process with an in-memory store
    // therefore starts with an empty one.
    if (db_ && ownerPid_ != ::getpid()) {
        db_ = nullptr;  // the parent's
        location_.reset();
    }
    const std::string location = this->location();
    if (db_ && location_ == location) return db_;
    close();
    // The result shows in db_, which is still null if opening failed. Callers must be ready for a
    // null handle.
    open(location);
    return db_;
}

std::string NotificationStore::attachmentsFolder() const {
    // Uses the location of the open connection, not the current one, so copies stay with the
    // database that refers to them. Call it only after connection() has returned a database.
    const std::string base = location_ && !location_->empty() ? *location_ : memoryFolder_;
    return base + "/" + kAttachmentsName;
}

NotificationRequest NotificationStore::withCopiedAttachments(const NotificationRequest& request, std::string* folder) {
    folder->clear();
    if (request.content.attachments.empty()) return request;
    auto& fm = FileManager::defaultManager();
    NotificationRequest out = request;
    out.content.attachments.clear();
    // A fresh folder for each delivery keeps the new copies apart from those of the notification
    // being replaced, so the old folder can be deleted later without harming them.
    const std::string dir = attachmentsFolder() + "/" + makeUUIDString();
    // Without a folder the request is still delivered, just with no attachments.
    if (!fm.createDirectory(dir, true, nullptr, 0700)) return out;
    *folder = dir;
    int index = 0;
    for (const auto& a : request.content.attachments) {
        // Null entries use up no number: "/x/a.png", null, "/y/a.png" are copied to "0/a.png" and
        // "1/a.png".
        if (!a) continue;
        // One sub-folder per attachment keeps the file's own name even when two share it.
        const std::string sub = dir + "/" + std::to_string(index++);
        const std::string target = sub + "/" + lastComponent(a->path());
        // A file that is gone by the time of delivery is not shown.
        if (!fm.createDirectory(sub, false, nullptr, 0700) || !fm.copyItem(a->path(), target)) continue;
        out.content.attachments.push_back(AttachmentRecords::make(a->identifier(), target, a->type(), a->options()));
    }
    return out;
}

// An empty string stands for a notification stored without attachments and is skipped.
void NotificationStore::removeFolders(const std::vector<std::string>& folders) {
    auto& fm = FileManager::defaultManager();
    for (const auto& f : folders)
        if (!f.empty()) fm.removeItem(f);
}

// ---- reads ---------------------------------------------------------------------------------------

std::vector<NotificationRequest> NotificationStore::pending() {
    std::vector<NotificationRequest> out;
    Statement st(connection(), "SELECT request FROM pending ORDER BY seq");
    // A record that can't be decoded is left out and the rest still returned. Errors aren't
    // reported: the caller sees a shorter or empty list.
    while (st && st.step() == SQLITE_ROW)
        if (auto r = decodeRequestRecord(st.columnBytes(0))) out.push_back(std::move(*r));
    return out;
}

std::vector<Notification> NotificationStore::delivered() {
    std::vector<Notification> out;
    Statement st(connection(), "SELECT request, date FROM delivered ORDER BY seq");
    while (st && st.step() == SQLITE_ROW)
        if (auto r = decodeRequestRecord(st.columnBytes(0)))
            out.push_back(Notification{std::move(*r), st.columnDouble(1)});
    return out;
}

NotificationCategorySet NotificationStore::categories() {
    NotificationCategorySet out;
    Statement st(connection(), "SELECT category FROM categories ORDER BY position");
    while (st && st.step() == SQLITE_ROW)
        if (auto c = decodeCategoryRecord(st.columnBytes(0))) out.insert(std::move(*c));
    return out;
}

// ---- writes --------------------------------------------------------------------------------------

bool NotificationStore::setCategories(const NotificationCategorySet& categories) {
    // Replaces the whole set in one transaction. If a category can't be encoded or inserted, the
    // rollback brings the former set back.
    sqlite3* db = connection();
    WriteTransaction tx(db);
    if (!tx || !exec(db, "DELETE FROM categories")) return false;
    // Positions follow the set's iteration order, so three categories get 0, 1 and 2, and
    // categories() reads them back in that order.
    int64_t position = 0;
    for (const auto& c : categories) {
        auto blob = encodeCategoryRecord(c);
        if (!blob) return false;
        Statement st(db, "INSERT INTO categories (position, category) VALUES (?1, ?2)");
        if (!st.bindInt(1, position++) || !st.bindBlob(2, *blob) || !st.run()) return false;
    }
    return tx.commit();
}

bool NotificationStore::addPending(const NotificationRequest& request, const std::string& token, double fireDate) {
    // Encoding comes before the transaction, so the write lock isn't held for it. Replacing a row
    // also replaces its token, after which fire() with the former token finds nothing.
    auto blob = encodeRequestRecord(request);
    sqlite3* db = connection();
    if (!blob) return false;
    WriteTransaction tx(db);
    if (!tx) return false;
    // Replacing a request puts it last, as a new one.
    Statement st(db,
                 "INSERT OR REPLACE INTO pending (identifier, seq, request, fire_date, token) "
                 "VALUES (?1, (SELECT COALESCE(MAX(seq), 0) + 1 FROM pending), ?2, ?3, ?4)");
    // The subquery numbers rows from 1 in an empty table. With rows 1, 2 and 3 stored, adding the
    // first one's identifier again gives it 4, which moves it to the end of pending().
    if (!st.bindText(1, request.identifier) || !st.bindBlob(2, *blob) || !st.bindDouble(3, fireDate) ||
        !st.bindText(4, token) || !st.run())
        return false;
    return tx.commit();
}

// Must run inside the caller's transaction. It adds the replaced notification's folder to gone,
// and the caller deletes that only after committing. As the new copies are made before then, a
// request may even refer to files in the folder being replaced.
bool NotificationStore::deliverLocked(sqlite3* db, const NotificationRequest& request, double date,
                                      std::vector<std::string>* gone) {
    {
        Statement old(db, "SELECT folder FROM delivered WHERE identifier = ?1");
        if (!old.bindText(1, request.identifier)) return false;
        while (old.step() == SQLITE_ROW) gone->push_back(old.columnBytes(0));
    }
    std::string folder;
    const NotificationRequest stored = withCopiedAttachments(request, &folder);
    auto blob = encodeRequestRecord(stored);
    Statement st(db,
                 "INSERT OR REPLACE INTO delivered (identifier, seq, request, date, folder) "
                 "VALUES (?1, (SELECT COALESCE(MAX(seq), 0) + 1 FROM delivered), ?2, ?3, ?4)");
    if (!blob || !st.bindText(1, request.identifier) || !st.bindBlob(2, *blob) || !st.bindDouble(3, date) ||
        !st.bindText(4, folder) || !st.run()) {
        // The new copies have no row, so they go. The list is emptied because the rollback keeps
        // the old row, which still needs its folder.
        removeFolders({folder});
        gone->clear();
        return false;
    }
    return true;
}

bool NotificationStore::deliver(const NotificationRequest& request, double date) {
    sqlite3* db = connection();
    std::vector<std::string> gone;
    {
        WriteTransaction tx(db);
        if (!tx) return false;
        // Matching no pending row is no error, so a request that was never scheduled passes
        // through as well.
        Statement drop(db, "DELETE FROM pending WHERE identifier = ?1");
        if (!drop.bindText(1, request.identifier) || !drop.run() || !deliverLocked(db, request, date, &gone))
            return false;
        if (!tx.commit()) return false;
    }
    // Deleting before the commit could leave a surviving row that points to missing files.
    removeFolders(gone);
    return true;
}

bool NotificationStore::fire(const std::string& identifier, const std::string& token, double date,
                             double* repeatInterval) {
    *repeatInterval = 0;
    sqlite3* db = connection();
    std::vector<std::string> gone;
    {
        // The token is checked under the write lock. If two processes fire the same non-repeating
        // request, the second finds the row gone and returns false.
        WriteTransaction tx(db);
        if (!tx) return false;
        std::optional<NotificationRequest> request;
        {
            Statement st(db, "SELECT request FROM pending WHERE identifier = ?1 AND token = ?2");
            if (!st.bindText(1, identifier) || !st.bindText(2, token)) return false;
            if (st.step() == SQLITE_ROW) request = decodeRequestRecord(st.columnBytes(0));
        }
        if (!request) return false;  // removed or replaced since it was scheduled
        if (!deliverLocked(db, *request, date, &gone)) return false;
        const bool repeats = request->trigger && request->trigger->repeats;
        if (repeats) {
            // Token and position stay, so the same schedule can fire again. The next date counts
            // from the date passed in, not from the stored one: with 1003 and an interval of 60 it
            // becomes 1063, even if the row said 1000.
            Statement next(db, "UPDATE pending SET fire_date = ?2 WHERE identifier = ?1");
            if (!next.bindText(1, identifier) || !next.bindDouble(2, date + request->trigger->timeInterval) ||
                !next.run())
                return false;
        } else {
            Statement drop(db, "DELETE FROM pending WHERE identifier = ?1");
            if (!drop.bindText(1, identifier) || !drop.run()) return false;
        }
        if (!tx.commit()) return false;
        // Set only after the commit, so a false return always leaves the interval at 0.
        if (repeats) *repeatInterval = request->trigger->timeInterval;
    }
    removeFolders(gone);
    return true;
}

void NotificationStore::removePending(const std::vector<std::string>& identifiers) {
    sqlite3* db = connection();
    WriteTransaction tx(db);
    if (!tx) return;
    if (identifiers.empty()) {
        if (exec(db, "DELETE FROM pending")) tx.commit();
        return;
    }
    // The identifiers succeed or fail together: one error rolls back the earlier deletions too.
    // Unknown or repeated identifiers match no row and do no harm.
    for (const auto& id : identifiers) {
        Statement st(db, "DELETE FROM pending WHERE identifier = ?1");
        if (!st.bindText(1, id) || !st.run()) return;
    }
    tx.commit();
}

void NotificationStore::removeDelivered(const std::vector<std::string>& identifiers) {
    sqlite3* db = connection();
    std::vector<std::string> gone;
    {
        WriteTransaction tx(db);
        if (!tx) return;
        // Folder names are read before the rows go, since the rows are where they are recorded.
        // With an empty list the loop below does nothing and control goes straight to the commit.
        if (identifiers.empty()) {
            Statement st(db, "SELECT folder FROM delivered");
            while (st.step() == SQLITE_ROW) gone.push_back(st.columnBytes(0));
            if (!exec(db, "DELETE FROM delivered")) return;
        }
        for (const auto& id : identifiers) {
            {
                Statement st(db, "SELECT folder FROM delivered WHERE identifier = ?1");
                if (!st.bindText(1, id)) return;
                while (st.step() == SQLITE_ROW) gone.push_back(st.columnBytes(0));
            }
            Statement del(db, "DELETE FROM delivered WHERE identifier = ?1");
            if (!del.bindText(1, id) || !del.run()) return;
        }
        if (!tx.commit()) return;
    }
    removeFolders(gone);
}

void NotificationStore::clear() {
    sqlite3* db = connection();
    {
        WriteTransaction tx(db);
        if (!tx || !exec(db, "DELETE FROM pending; DELETE FROM delivered; DELETE FROM categories;") || !tx.commit())
            return;
    }
    // Removes the whole folder rather than going row by row, which also takes copies that no row
    // refers to. If the transaction failed, the files stay with their rows.
    FileManager::defaultManager().removeItem(attachmentsFolder());
}

}  // namespace norvia::platform::notifications::detail
