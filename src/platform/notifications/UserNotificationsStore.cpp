#include "platform/notifications/UserNotificationsStore.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <limits>

#include "NorviaPlatform/Bundle.h"
#include "NorviaPlatform/FileManager.h"
#include "NorviaPlatform/ProcessInfo.h"
#include "platform/foundation/SqliteSupport.h"
#include "platform/notifications/UserNotificationsRecords.h"

namespace norvia::platform::notifications::detail {

namespace {

using groupdb::Connection;
using groupdb::Database;
using groupdb::kRefused;
using groupdb::Outcome;
using groupdb::RecordReader;
using groupdb::RecordWriter;
using sqlite::Statement;

constexpr const char* kDatabaseName = "notifications.sqlite";
constexpr const char* kAttachmentsName = "Attachments";
constexpr int kSchemaVersion = 2;
// Removals' stamps are kept this long: a write kept longer than this behind a lock (or in the
// journal of a process that ended) may bring back what was removed meanwhile.
constexpr int64_t kRemovalMemory = 30LL * 24 * 3600 * 1000000000LL;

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

std::string sqlNumber(double value) {
    char text[32];
    std::snprintf(text, sizeof text, "%.17g", value);
    return text;
}

// Texts of the store's SQL are made once and never destroyed: the committer and the center's queue
// may still read the store while the process exits.
//
// A pending row's fire date must be a stored fire date, a number within the dates the store keeps
// (one of another kind, or out of range, is damage: the row reads as absent and is never due).
const std::string& storedFireDate() {
    static const std::string* text =
        new std::string("typeof(fire_date) IN ('integer', 'real') AND fire_date BETWEEN " +
                        sqlNumber(kEarliestFireDate) + " AND " + sqlNumber(kLatestFireDate));
    return *text;
}
const std::string& maxRecord() {
    static const std::string* text = new std::string(std::to_string(kMaxRecordBytes));
    return *text;
}

int done(int rc) { return rc == SQLITE_DONE || rc == SQLITE_ROW ? SQLITE_OK : rc; }

// ---- the tables --------------------------------------------------------------------------------
//
// pending and delivered carry the stamp of the write that made each row (a delivered row also the
// stamp of the pending request it came from); stamps holds what removals and the categories' last
// write leave behind: (scope, identifier, stamp), "*" standing for every identifier.

bool hasColumn(sqlite3* db, const char* table, const char* column) {
    Statement st(db, (std::string("PRAGMA table_info(") + table + ")").c_str());
    while (st.step() == SQLITE_ROW)
        if (st.columnBytes(1) == column) return true;
    return false;
}

bool createSchema(Connection& conn) {
    sqlite3* db = conn.handle();
    {
        Statement st(db, "PRAGMA user_version");
        if (st.step() == SQLITE_ROW && st.columnInt(0) == kSchemaVersion) return true;
    }
    if (!sqlite::exec(db, "BEGIN IMMEDIATE")) return false;
    bool ok =
        sqlite::exec(db,
                     "CREATE TABLE IF NOT EXISTS pending (identifier TEXT PRIMARY KEY NOT NULL, "
                     "seq INTEGER NOT NULL, request BLOB NOT NULL, fire_date REAL NOT NULL, token TEXT NOT NULL, "
                     "stamp INTEGER NOT NULL DEFAULT 0);"
                     "CREATE TABLE IF NOT EXISTS delivered (identifier TEXT PRIMARY KEY NOT NULL, "
                     "seq INTEGER NOT NULL, request BLOB NOT NULL, date REAL NOT NULL, folder TEXT NOT NULL, "
                     "stamp INTEGER NOT NULL DEFAULT 0, add_stamp INTEGER NOT NULL DEFAULT 0);"
                     "CREATE TABLE IF NOT EXISTS categories (position INTEGER PRIMARY KEY, category BLOB NOT NULL);"
                     "CREATE TABLE IF NOT EXISTS stamps (scope TEXT NOT NULL, identifier TEXT NOT NULL, "
                     "at INTEGER NOT NULL, PRIMARY KEY (scope, identifier)) WITHOUT ROWID;");
    // Stores of earlier builds had no stamps: their rows count as older than every write of this one.
    if (ok && !hasColumn(db, "pending", "stamp"))
        ok = sqlite::exec(db, "ALTER TABLE pending ADD COLUMN stamp INTEGER NOT NULL DEFAULT 0");
    if (ok && !hasColumn(db, "delivered", "stamp"))
        ok = sqlite::exec(db, "ALTER TABLE delivered ADD COLUMN stamp INTEGER NOT NULL DEFAULT 0");
    if (ok && !hasColumn(db, "delivered", "add_stamp"))
        ok = sqlite::exec(db, "ALTER TABLE delivered ADD COLUMN add_stamp INTEGER NOT NULL DEFAULT 0");
    ok = ok && sqlite::exec(db, ("PRAGMA user_version = " + std::to_string(kSchemaVersion)).c_str());
    ok = ok && sqlite::exec(db, "COMMIT");
    if (!ok) sqlite::exec(db, "ROLLBACK");
    return ok;
}

// The latest stamp in the store: a write stamped after it is ordered after everything stored.
int64_t latestStamp(Connection& conn) {
    Statement st(
        conn.cached("SELECT max(m) FROM (SELECT max(stamp) AS m FROM pending UNION ALL "
                    "SELECT max(stamp) FROM delivered UNION ALL SELECT max(at) FROM stamps)"));
    return st.step() == SQLITE_ROW ? st.columnInt(0) : 0;
}

// The stamp a removal of (scope, identifier) left, or of all of the scope.
int removedAt(Connection& conn, const char* scope, const std::string& identifier, int64_t* at) {
    *at = 0;
    Statement st(conn.cached("SELECT max(at) FROM stamps WHERE scope = ?1 AND identifier IN (?2, '*')"));
    if (!st.bindText(1, scope) || !st.bindText(2, identifier)) return SQLITE_ERROR;
    const int rc = st.step();
    if (rc == SQLITE_ROW) *at = st.columnInt(0);
    return done(rc);
}

int remember(Connection& conn, const char* scope, const std::string& identifier, int64_t at) {
    {
        Statement st(
            conn.cached("INSERT INTO stamps (scope, identifier, at) VALUES (?1, ?2, ?3) "
                        "ON CONFLICT (scope, identifier) DO UPDATE SET at = max(at, excluded.at)"));
        if (!st.bindText(1, scope) || !st.bindText(2, identifier) || !st.bindInt(3, at)) return SQLITE_ERROR;
        if (const int rc = st.step(); rc != SQLITE_DONE) return rc;
    }
    Statement old(conn.cached("DELETE FROM stamps WHERE scope != 'categories' AND at < ?1"));
    if (!old.bindInt(1, at - kRemovalMemory)) return SQLITE_ERROR;
    return done(old.step());
}

// A single stamp column of one row; 0 when there is no row.
int rowStamp(Connection& conn, const char* sql, const std::string& identifier, int64_t* at) {
    *at = 0;
    Statement st(conn.cached(sql));
    if (!st.bindText(1, identifier)) return SQLITE_ERROR;
    const int rc = st.step();
    if (rc == SQLITE_ROW) *at = st.columnInt(0);
    return done(rc);
}

// ---- the writes ------------------------------------------------------------------------------------

enum Kind : char {
    kAddPending = 'a',
    kDeliver = 'd',
    kRemovePending = 'p',
    kRemoveDelivered = 'x',
    kSetCategories = 'c',
};

// One write of the store as data: what it applies now, and what a journal keeps of it.
struct Op {
    char kind = 0;
    std::string identifier;          // add, deliver
    std::string record;              // add, deliver: the request's record
    double date = 0;                 // add: the fire date; deliver: the delivery date
    std::vector<std::string> items;  // removals: identifiers (none: all); categories: their records

    std::string encode(int64_t stamp) const {
        RecordWriter w;
        w.field(std::string(1, kind)).number(stamp).field(identifier).field(record).real(date);
        w.number(static_cast<int64_t>(items.size()));
        for (const auto& i : items) w.field(i);
        return w.take();
    }

    static std::optional<Op> decode(const std::string& bytes, int64_t* stamp) {
        RecordReader r(bytes);
        Op op;
        std::string kind;
        int64_t count = 0;
        if (!r.text(&kind) || kind.size() != 1 || !r.number(stamp) || !r.text(&op.identifier) || !r.text(&op.record) ||
            !r.real(&op.date) || !r.number(&count) || count < 0 || static_cast<uint64_t>(count) > bytes.size())
            return std::nullopt;
        op.kind = kind[0];
        for (int64_t i = 0; i < count; ++i) {
            std::string item;
            if (!r.text(&item)) return std::nullopt;
            op.items.push_back(std::move(item));
        }
        if (!r.atEnd()) return std::nullopt;
        return op;
    }
};

}  // namespace

// Where a database's attachments live, and what one run of a write does to files: folders it made
// (removed when its transaction does not commit), folders and files to remove once it has.
struct NotificationStore::Context {
    std::string location;      // empty: the in-memory store
    std::string memoryFolder;  // attachment copies of the in-memory store

    std::string attachmentsFolder() const {
        return (location.empty() ? memoryFolder : location) + "/" + kAttachmentsName;
    }
    // Only a folder made by the store, directly inside its Attachments folder, is the store's to remove.
    bool isOwnFolder(const std::string& folder) const {
        const std::string prefix = attachmentsFolder() + "/";
        return folder.size() > prefix.size() && folder.compare(0, prefix.size(), prefix) == 0 &&
               isPlainName(folder.substr(prefix.size()));
    }
};

namespace {

struct Files {
    std::vector<std::string> made, foldersToRemove, filesToRemove;
    void clear() {
        made.clear();
        foldersToRemove.clear();
        filesToRemove.clear();
    }
};

// The files of one write, for its body, its undoing and what follows its commit.
struct Run {
    std::shared_ptr<NotificationStore::Context> context;
    Files files;
    std::vector<std::string> delivered;
    std::optional<int64_t> keptStamp;  // set once kept: the stamp of the call

    void queueFolderRemoval(const std::string& folder) {
        if (context->isOwnFolder(folder)) files.foldersToRemove.push_back(folder);
    }

    void undo() {
        auto& fm = FileManager::defaultManager();
        for (const auto& f : files.made) fm.removeItem(f);
        files.clear();
        delivered.clear();
    }

    void afterCommit() {
        auto& fm = FileManager::defaultManager();
        for (const auto& f : files.foldersToRemove) fm.removeItem(f);
        for (const auto& f : files.filesToRemove) {
            // As a move: the file goes, and so does a folder of the temporary directory that held only it.
            ::unlink(f.c_str());
            const std::string parent = parentPath(f), temporary = fm.temporaryDirectory() + "/";
            if (parent.size() > temporary.size() && parent.compare(0, temporary.size(), temporary) == 0)
                ::rmdir(parent.c_str());
        }
        files.clear();
    }

    // As a move: the file named goes once the write commits and, when it was named through a link,
    // the file the link led to as well (its bytes are what was stored). Neither goes when one of them
    // is one of the app's own resources in a bundle or a file of the store itself.
    void queueSourceRemoval(const std::string& path) {
        std::vector<std::string> sources{path};
        struct stat st {};
        if (::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
            const std::string real = resolvedPath(path);
            if (!real.empty()) sources.push_back(real);
        }
        const std::string store = context->location.empty() ? context->memoryFolder : context->location;
        const std::string resolvedStore = resolvedPath(store);
        for (const auto& source : sources)
            if (isInsideBundle(source) || isInside(source, store) || isInside(source, resolvedStore)) return;
        files.filesToRemove.insert(files.filesToRemove.end(), sources.begin(), sources.end());
    }

    // Copies the request's attachment files into a new folder of the store; the request then refers
    // to the copies. *folder is the folder made (empty when there were no attachments). Unless
    // keepSources, each file is removed once the transaction commits (as a move into the store),
    // except the app's own resources inside a bundle.
    NotificationRequest withCopiedAttachments(const NotificationRequest& request, bool keepSources,
                                              std::string* folder) {
        folder->clear();
        if (request.content.attachments.empty()) return request;
        auto& fm = FileManager::defaultManager();
        NotificationRequest out = request;
        out.content.attachments.clear();
        const std::string dir = context->attachmentsFolder() + "/" + makeUUIDString();
        if (!fm.createDirectory(dir, true, nullptr, 0700)) return out;
        files.made.push_back(dir);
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
            out.content.attachments.push_back(
                AttachmentRecords::make(a->identifier(), target, a->type(), a->options()));
        }
        return out;
    }

    // Writes the delivered row of the request (its earlier delivery's folder goes).
    int deliverRow(Connection& conn, const NotificationRequest& request, double date, bool staysPending, int64_t stamp,
                   int64_t addStamp) {
        {
            Statement old(conn.cached("SELECT folder FROM delivered WHERE identifier = ?1"));
            if (!old.bindText(1, request.identifier)) return SQLITE_ERROR;
            int rc;
            while ((rc = old.step()) == SQLITE_ROW) queueFolderRemoval(old.columnBytes(0));
            if (rc != SQLITE_DONE) return rc;
        }
        std::string folder;
        const NotificationRequest stored = withCopiedAttachments(request, staysPending, &folder);
        auto record = encodeRequestRecord(stored);
        if (!record) return kRefused;
        Statement st(
            conn.cached("INSERT OR REPLACE INTO delivered (identifier, seq, request, date, folder, stamp, "
                        "add_stamp) VALUES (?1, (SELECT COALESCE(MAX(seq), 0) + 1 FROM delivered), ?2, ?3, ?4, "
                        "?5, ?6)"));
        if (!st.bindText(1, request.identifier) || !st.bindBlob(2, *record) || !st.bindDouble(3, date) ||
            !st.bindText(4, folder) || !st.bindInt(5, stamp) || !st.bindInt(6, addStamp))
            return SQLITE_ERROR;
        return done(st.step());
    }

    // Applies the write. A kept one (stamped when it was called) gives way to later writes.
    int apply(Connection& conn, const Op& op) {
        undo();  // a run before this one that did not commit
        const bool kept = keptStamp.has_value();
        const int64_t stamp = kept ? *keptStamp : Database::stampAfter(latestStamp(conn));
        switch (op.kind) {
            case kAddPending: {
                if (kept) {
                    int64_t pendingAt, deliveredAt, removed;
                    int rc =
                        rowStamp(conn, "SELECT stamp FROM pending WHERE identifier = ?1", op.identifier, &pendingAt);
                    if (rc == SQLITE_OK)
                        rc = rowStamp(conn, "SELECT add_stamp FROM delivered WHERE identifier = ?1", op.identifier,
                                      &deliveredAt);
                    if (rc == SQLITE_OK) rc = removedAt(conn, "pending", op.identifier, &removed);
                    if (rc != SQLITE_OK) return rc;
                    if (std::max({pendingAt, deliveredAt, removed}) >= stamp) return SQLITE_OK;  // a later write stands
                }
                // Replacing a request puts it last, as a new one. (The token column is kept for stores
                // of earlier builds, which told their schedules apart by it.)
                Statement st(
                    conn.cached("INSERT OR REPLACE INTO pending (identifier, seq, request, fire_date, token, "
                                "stamp) VALUES (?1, (SELECT COALESCE(MAX(seq), 0) + 1 FROM pending), ?2, ?3, ?4, "
                                "?5)"));
                if (!st.bindText(1, op.identifier) || !st.bindBlob(2, op.record) || !st.bindDouble(3, op.date) ||
                    !st.bindText(4, makeUUIDString()) || !st.bindInt(5, stamp))
                    return SQLITE_ERROR;
                return done(st.step());
            }
            case kDeliver: {
                auto request = decodeRequestRecord(op.record);
                if (!request) return kRefused;
                if (kept) {
                    int64_t deliveredAt, removed;
                    int rc = rowStamp(conn, "SELECT stamp FROM delivered WHERE identifier = ?1", op.identifier,
                                      &deliveredAt);
                    if (rc == SQLITE_OK) rc = removedAt(conn, "delivered", op.identifier, &removed);
                    if (rc != SQLITE_OK) return rc;
                    if (std::max(deliveredAt, removed) >= stamp) return SQLITE_OK;
                }
                Statement drop(conn.cached("DELETE FROM pending WHERE identifier = ?1 AND stamp < ?2"));
                if (!drop.bindText(1, op.identifier) || !drop.bindInt(2, stamp)) return SQLITE_ERROR;
                if (const int rc = drop.step(); rc != SQLITE_DONE) return rc;
                if (const int rc = deliverRow(conn, *request, op.date, false, stamp, stamp); rc != SQLITE_OK) return rc;
                delivered.push_back(op.identifier);
                return SQLITE_OK;
            }
            case kRemovePending: {
                std::vector<std::string> ids = op.items;
                const bool all = ids.empty();
                if (all) ids.push_back("*");
                for (const auto& id : ids) {
                    // What was delivered of a request the removal meant (added before it was asked for)
                    // after it was asked for goes too: a removal kept behind a lock wins over a later
                    // delivery.
                    {
                        Statement st(conn.cached(
                            all ? "SELECT folder FROM delivered WHERE add_stamp < ?2 AND stamp >= ?2 AND ?1 = '*'"
                                : "SELECT folder FROM delivered WHERE identifier = ?1 AND add_stamp < ?2 AND stamp >= "
                                  "?2"));
                        if (!st.bindText(1, id) || !st.bindInt(2, stamp)) return SQLITE_ERROR;
                        int rc;
                        while ((rc = st.step()) == SQLITE_ROW) queueFolderRemoval(st.columnBytes(0));
                        if (rc != SQLITE_DONE) return rc;
                    }
                    for (const char* sql :
                         all ? std::vector<const char*>{"DELETE FROM delivered WHERE add_stamp < ?2 AND stamp >= ?2 "
                                                        "AND ?1 = '*'",
                                                        "DELETE FROM pending WHERE stamp < ?2 AND ?1 = '*'"}
                             : std::vector<const char*>{
                                   "DELETE FROM delivered WHERE identifier = ?1 AND add_stamp < ?2 AND stamp >= ?2",
                                   "DELETE FROM pending WHERE identifier = ?1 AND stamp < ?2"}) {
                        Statement st(conn.cached(sql));
                        if (!st.bindText(1, id) || !st.bindInt(2, stamp)) return SQLITE_ERROR;
                        if (const int rc = st.step(); rc != SQLITE_DONE) return rc;
                    }
                    if (const int rc = remember(conn, "pending", id, stamp); rc != SQLITE_OK) return rc;
                }
                return SQLITE_OK;
            }
            case kRemoveDelivered: {
                std::vector<std::string> ids = op.items;
                const bool all = ids.empty();
                if (all) ids.push_back("*");
                for (const auto& id : ids) {
                    {
                        Statement st(
                            conn.cached(all ? "SELECT folder FROM delivered WHERE stamp < ?2 AND ?1 = '*'"
                                            : "SELECT folder FROM delivered WHERE identifier = ?1 AND stamp < ?2"));
                        if (!st.bindText(1, id) || !st.bindInt(2, stamp)) return SQLITE_ERROR;
                        int rc;
                        while ((rc = st.step()) == SQLITE_ROW) queueFolderRemoval(st.columnBytes(0));
                        if (rc != SQLITE_DONE) return rc;
                    }
                    Statement del(conn.cached(all ? "DELETE FROM delivered WHERE stamp < ?2 AND ?1 = '*'"
                                                  : "DELETE FROM delivered WHERE identifier = ?1 AND stamp < ?2"));
                    if (!del.bindText(1, id) || !del.bindInt(2, stamp)) return SQLITE_ERROR;
                    if (const int rc = del.step(); rc != SQLITE_DONE) return rc;
                    if (const int rc = remember(conn, "delivered", id, stamp); rc != SQLITE_OK) return rc;
                }
                return SQLITE_OK;
            }
            case kSetCategories: {
                if (kept) {
                    int64_t last;
                    if (const int rc = removedAt(conn, "categories", "", &last); rc != SQLITE_OK) return rc;
                    if (last >= stamp) return SQLITE_OK;
                }
                if (!sqlite::exec(conn.handle(), "DELETE FROM categories")) return sqlite3_errcode(conn.handle());
                int64_t position = 0;
                for (const auto& record : op.items) {
                    Statement st(conn.cached("INSERT INTO categories (position, category) VALUES (?1, ?2)"));
                    if (!st.bindInt(1, position++) || !st.bindBlob(2, record)) return SQLITE_ERROR;
                    if (const int rc = st.step(); rc != SQLITE_DONE) return rc;
                }
                Statement st(
                    conn.cached("INSERT INTO stamps (scope, identifier, at) VALUES ('categories', '', ?1) "
                                "ON CONFLICT (scope, identifier) DO UPDATE SET at = excluded.at"));
                if (!st.bindInt(1, stamp)) return SQLITE_ERROR;
                return done(st.step());
            }
            default: return kRefused;
        }
    }
};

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
    if (!locationKnown_ || bundle != lastBundle_ || root != lastRoot_) {
        lastLocation_ = currentLocation();
        lastBundle_ = std::move(bundle);
        lastRoot_ = std::move(root);
        locationKnown_ = true;
    }
    return lastLocation_;
}

namespace {

groupdb::Schema schema(const std::shared_ptr<NotificationStore::Context>& context) {
    return groupdb::Schema{"The notification store", &createSchema,
                           [context](Connection& conn, const std::string& bytes) {
                               int64_t stamp = 0;
                               auto op = Op::decode(bytes, &stamp);
                               if (!op) return kRefused;
                               // Taken in from the journal of a process that ended. Its attachment sources
                               // are left where they are: the transaction may still not commit.
                               Run run{context, {}, {}, stamp};
                               const int rc = run.apply(conn, *op);
                               if (rc != SQLITE_OK) run.undo();
                               return rc;
                           }};
}

}  // namespace

std::shared_ptr<groupdb::Database> NotificationStore::database() {
    const std::string where = location();
    if (db_ && dbLocation_ == where) return db_;
    auto& fm = FileManager::defaultManager();
    auto context = std::make_shared<Context>();
    context->location = where;
    if (where.empty()) {
        // A new in-memory database starts empty: so do its attachment copies.
        context->memoryFolder = fm.temporaryDirectory() + "/com.norvia.usernotifications." + std::to_string(::getpid());
        fm.removeItem(context->memoryFolder + "/" + kAttachmentsName);
    } else {
        fm.createDirectory(where, true, nullptr, 0700);
    }
    db_ = Database::at(where.empty() ? std::string() : where + "/" + kDatabaseName, schema(context));
    dbLocation_ = where;
    context_ = std::move(context);
    return db_;
}

bool NotificationStore::isConnectedHere() { return db_ && dbLocation_ == location() && !db_->openFailure(); }

std::optional<groupdb::Failure> NotificationStore::openFailure() { return database()->openFailure(); }

std::size_t NotificationStore::keptCount() { return db_ ? db_->keptCount() : 0; }

void NotificationStore::afterKept(std::function<void()> fn) {
    if (db_) db_->afterKept(std::move(fn));
    else fn();
}

// ---- reads ---------------------------------------------------------------------------------------

std::optional<std::vector<NotificationRequest>> NotificationStore::pending() {
    std::vector<NotificationRequest> out;
    static const std::string* sql = new std::string("SELECT request FROM pending WHERE " + storedFireDate() +
                                                    " AND length(request) <= " + maxRecord() + " ORDER BY seq");
    if (database()->read([&](Connection* conn) {
            if (!conn) return SQLITE_OK;
            Statement st(conn->cached(sql->c_str()));
            int rc;
            while ((rc = st.step()) == SQLITE_ROW)
                if (auto r = decodeRequestRecord(st.columnBytes(0))) out.push_back(std::move(*r));
            return rc;
        }))
        return std::nullopt;
    return out;
}

std::optional<std::vector<Notification>> NotificationStore::delivered() {
    std::vector<Notification> out;
    static const std::string* sql = new std::string(
        "SELECT request, date FROM delivered WHERE length(request) <= " + maxRecord() + " ORDER BY seq");
    if (database()->read([&](Connection* conn) {
            if (!conn) return SQLITE_OK;
            Statement st(conn->cached(sql->c_str()));
            int rc;
            while ((rc = st.step()) == SQLITE_ROW)
                if (auto r = decodeRequestRecord(st.columnBytes(0)))
                    out.push_back(Notification{std::move(*r), st.columnDouble(1)});
            return rc;
        }))
        return std::nullopt;
    return out;
}

std::optional<NotificationCategorySet> NotificationStore::categories() {
    NotificationCategorySet out;
    static const std::string* sql = new std::string(
        "SELECT category FROM categories WHERE length(category) <= " + maxRecord() + " ORDER BY position");
    if (database()->read([&](Connection* conn) {
            if (!conn) return SQLITE_OK;
            Statement st(conn->cached(sql->c_str()));
            int rc;
            while ((rc = st.step()) == SQLITE_ROW)
                if (auto c = decodeCategoryRecord(st.columnBytes(0))) out.insert(std::move(*c));
            return rc;
        }))
        return std::nullopt;
    return out;
}

bool NotificationStore::hasDue(double now) {
    static const std::string* sql = new std::string("SELECT request FROM pending WHERE " + storedFireDate() +
                                                    " AND fire_date <= ?1 AND length(request) <= " + maxRecord());
    bool due = false;
    database()->read([&](Connection* conn) {
        if (!conn) return SQLITE_OK;
        Statement st(conn->cached(sql->c_str()));
        if (!st.bindDouble(1, now + kDueSlack)) return SQLITE_ERROR;
        int rc;
        while ((rc = st.step()) == SQLITE_ROW)
            if (decodeRequestRecord(st.columnBytes(0))) {
                due = true;
                break;
            }
        return rc;
    });
    return due;
}

std::optional<double> NotificationStore::nextFireDate(double now) {
    static const std::string* sql = new std::string("SELECT fire_date FROM pending WHERE " + storedFireDate() +
                                                    " AND fire_date > ?1 ORDER BY fire_date LIMIT 1");
    std::optional<double> next;
    database()->read([&](Connection* conn) {
        if (!conn) return SQLITE_OK;
        Statement st(conn->cached(sql->c_str()));
        if (!st.bindDouble(1, now + kDueSlack)) return SQLITE_ERROR;
        const int rc = st.step();
        if (rc == SQLITE_ROW && std::isfinite(st.columnDouble(0))) next = st.columnDouble(0);
        return rc;
    });
    return next;
}

// ---- writes --------------------------------------------------------------------------------------

groupdb::Outcome NotificationStore::write(groupdb::Write w) { return database()->write(std::move(w)); }

namespace {

// A write of the store: its body applies the op, the journal keeps it, done reports what it delivered.
groupdb::Write storeWrite(std::shared_ptr<NotificationStore::Context> context, Op op, std::string what,
                          NotificationStore::Done done, bool failOnError) {
    auto run = std::make_shared<Run>();
    run->context = std::move(context);
    auto shared = std::make_shared<const Op>(std::move(op));
    groupdb::Write w;
    w.what = std::move(what);
    w.failOnError = failOnError;
    w.body = [run, shared](Connection& conn) { return run->apply(conn, *shared); };
    w.undone = [run] { run->undo(); };
    w.keptRecord = [run, shared](Connection* conn) {
        run->keptStamp = Database::stampAfter(conn ? latestStamp(*conn) : 0);
        return shared->encode(*run->keptStamp);
    };
    w.done = [run, done = std::move(done)](const groupdb::Failure* failure) {
        if (!failure) run->afterCommit();
        else run->undo();
        if (done) done(failure, run->delivered);
    };
    return w;
}

void refused(const NotificationStore::Done& done) {
    const groupdb::Failure f{SQLITE_CONSTRAINT, "the record is too large or nested too deeply"};
    if (done) done(&f, {});
}

}  // namespace

groupdb::Outcome NotificationStore::setCategories(const NotificationCategorySet& categories, Done done,
                                                  bool failOnError) {
    Op op;
    op.kind = kSetCategories;
    for (const auto& c : categories) {
        auto record = encodeCategoryRecord(c);
        if (!record) {
            refused(done);
            return Outcome::failed;
        }
        op.items.push_back(std::move(*record));
    }
    database();
    return write(storeWrite(context_, std::move(op), "the categories", std::move(done), failOnError));
}

groupdb::Outcome NotificationStore::addPending(const NotificationRequest& request, double fireDate, Done done,
                                               bool failOnError) {
    auto record = encodeRequestRecord(request);
    if (!record || !isStoredFireDate(fireDate)) {
        refused(done);
        return Outcome::failed;
    }
    Op op;
    op.kind = kAddPending;
    op.identifier = request.identifier;
    op.record = std::move(*record);
    op.date = fireDate;
    database();
    return write(storeWrite(context_, std::move(op), "the request \"" + request.identifier + "\"", std::move(done),
                            failOnError));
}

groupdb::Outcome NotificationStore::deliver(const NotificationRequest& request, double date, Done done,
                                            bool failOnError) {
    auto record = encodeRequestRecord(request);
    if (!record) {
        refused(done);
        return Outcome::failed;
    }
    Op op;
    op.kind = kDeliver;
    op.identifier = request.identifier;
    op.record = std::move(*record);
    op.date = date;
    database();
    return write(storeWrite(context_, std::move(op), "the request \"" + request.identifier + "\"", std::move(done),
                            failOnError));
}

groupdb::Outcome NotificationStore::removePending(const std::vector<std::string>& identifiers, Done done) {
    Op op;
    op.kind = kRemovePending;
    op.items = identifiers;
    database();
    return write(storeWrite(context_, std::move(op), "a removal of pending requests", std::move(done), false));
}

groupdb::Outcome NotificationStore::removeDelivered(const std::vector<std::string>& identifiers, Done done) {
    Op op;
    op.kind = kRemoveDelivered;
    op.items = identifiers;
    database();
    return write(storeWrite(context_, std::move(op), "a removal of delivered notifications", std::move(done), false));
}

groupdb::Outcome NotificationStore::deliverDue(double now, Done done) {
    if (!hasDue(now)) {
        if (done) done(nullptr, {});
        return Outcome::committed;  // nothing to do, and no lock taken for it
    }
    auto run = std::make_shared<Run>();
    database();
    run->context = context_;
    groupdb::Write w;
    w.what = "the delivery of due requests";
    w.tag = "deliverDue";
    w.body = [run, now](Connection& conn) {
        run->undo();
        struct Due {
            NotificationRequest request;
            double fireDate;
            int64_t stamp;
        };
        std::vector<Due> due;
        {
            static const std::string* sql = new std::string(
                "SELECT request, fire_date, stamp FROM pending WHERE " + storedFireDate() +
                " AND fire_date <= ?1 AND length(request) <= " + maxRecord() + " ORDER BY fire_date, seq");
            Statement st(conn.cached(sql->c_str()));
            if (!st.bindDouble(1, now + kDueSlack)) return SQLITE_ERROR;
            int rc;
            while ((rc = st.step()) == SQLITE_ROW)
                if (auto r = decodeRequestRecord(st.columnBytes(0)))
                    due.push_back(Due{std::move(*r), st.columnDouble(1), st.columnInt(2)});
            if (rc != SQLITE_DONE) return rc;
        }
        for (const auto& d : due) {
            const auto& t = d.request.trigger;
            const bool repeats =
                t && t->repeats && std::isfinite(t->timeInterval) && t->timeInterval >= kMinimumRepeatInterval;
            const int64_t stamp = Database::stampAfter(latestStamp(conn));
            if (const int rc = run->deliverRow(conn, d.request, now, repeats, stamp, d.stamp); rc != SQLITE_OK)
                return rc;
            // A repeating request stays with its next fire date, unless its cadence runs past the
            // dates the store keeps: this was then its last delivery.
            const auto next = repeats ? nextRepeatDate(d.fireDate, t->timeInterval, now) : std::nullopt;
            if (next) {
                Statement st(conn.cached("UPDATE pending SET fire_date = ?2 WHERE identifier = ?1"));
                if (!st.bindText(1, d.request.identifier) || !st.bindDouble(2, *next)) return SQLITE_ERROR;
                if (const int rc = st.step(); rc != SQLITE_DONE) return rc;
            } else {
                Statement st(conn.cached("DELETE FROM pending WHERE identifier = ?1"));
                if (!st.bindText(1, d.request.identifier)) return SQLITE_ERROR;
                if (const int rc = st.step(); rc != SQLITE_DONE) return rc;
            }
            run->delivered.push_back(d.request.identifier);
        }
        return SQLITE_OK;
    };
    w.undone = [run] { run->undo(); };
    w.done = [run, done = std::move(done)](const groupdb::Failure* failure) {
        if (!failure) run->afterCommit();
        else run->undo();
        if (done) done(failure, run->delivered);
    };
    return write(std::move(w));
}

void NotificationStore::clear() {
    auto db = database();
    db->waitUntilCommitted(std::chrono::seconds(5));
    auto context = context_;
    groupdb::Write w;
    w.what = "clearing the store";
    w.body = [](Connection& conn) {
        return sqlite::exec(conn.handle(),
                            "DELETE FROM pending; DELETE FROM delivered; DELETE FROM categories; DELETE FROM stamps;")
                   ? SQLITE_OK
                   : sqlite3_errcode(conn.handle());
    };
    w.done = [context](const groupdb::Failure* failure) {
        if (!failure) FileManager::defaultManager().removeItem(context->attachmentsFolder());
    };
    db->write(std::move(w));
    db->waitUntilCommitted(std::chrono::seconds(5));
}

}  // namespace norvia::platform::notifications::detail
