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

namespace norvia::platform::notifications::detail {

namespace {

using Json = nlohmann::ordered_json;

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

// One write transaction: BEGIN IMMEDIATE takes the write lock at once (waiting within the busy
// time-out), so a read-modify-write never fails half-way on a lock another process took meanwhile.
class WriteTransaction {
public:
    explicit WriteTransaction(sqlite3* db) : db_(db) { begun_ = db && exec(db, "BEGIN IMMEDIATE"); }
    ~WriteTransaction() {
        if (begun_) exec(db_, "ROLLBACK");
    }
    WriteTransaction(const WriteTransaction&) = delete;
    WriteTransaction& operator=(const WriteTransaction&) = delete;
    explicit operator bool() const { return begun_; }
    bool commit() {
        if (!begun_ || !exec(db_, "COMMIT")) return false;
        begun_ = false;
        return true;
    }

private:
    sqlite3* db_;
    bool begun_ = false;
};

// ---- records -------------------------------------------------------------------------------------
// Stored as CBOR: binary, so user info comes back exactly as it went in (key order, integers,
// doubles, and strings that are not valid UTF-8, which a JSON text could not carry).

Json encodeAttachment(const NotificationAttachment& a) {
    Json j{{"identifier", a.identifier()}, {"path", a.path()}, {"type", a.type()}};
    if (const auto& o = a.options()) {
        Json opts = Json::object();
        if (o->typeHint) opts["typeHint"] = *o->typeHint;
        if (o->thumbnailHidden) opts["thumbnailHidden"] = *o->thumbnailHidden;
        if (o->thumbnailTime) opts["thumbnailTime"] = *o->thumbnailTime;
        j["options"] = std::move(opts);
    }
    return j;
}

Json encodeRequest(const NotificationRequest& r) {
    const auto& c = r.content;
    Json content{{"title", c.title},
                 {"subtitle", c.subtitle},
                 {"body", c.body},
                 {"userInfo", c.userInfo},
                 {"categoryIdentifier", c.categoryIdentifier},
                 {"threadIdentifier", c.threadIdentifier},
                 {"launchImageName", c.launchImageName}};
    if (c.badge) content["badge"] = *c.badge;
    if (c.sound) content["sound"] = Json{{"default", c.sound->isDefault()}, {"name", c.sound->name()}};
    Json attachments = Json::array();
    for (const auto& a : c.attachments)
        if (a) attachments.push_back(encodeAttachment(*a));
    content["attachments"] = std::move(attachments);
    Json j{{"identifier", r.identifier}, {"content", std::move(content)}};
    if (r.trigger) j["trigger"] = Json{{"timeInterval", r.trigger->timeInterval}, {"repeats", r.trigger->repeats}};
    return j;
}

std::optional<std::string> toBlob(const Json& j) {
    try {
        std::vector<std::uint8_t> bytes = Json::to_cbor(j);
        return std::string(bytes.begin(), bytes.end());
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

Json fromBlob(const std::string& blob) {
    return Json::from_cbor(blob.begin(), blob.end(), /*strict=*/true, /*allow_exceptions=*/false);
}

// Typed member reads that never throw: a member of another type reads as absent.
template <class T>
std::optional<T> member(const Json& j, const char* key) {
    if (!j.is_object()) return std::nullopt;
    auto it = j.find(key);
    if (it == j.end()) return std::nullopt;
    if constexpr (std::is_same_v<T, std::string>) {
        if (it->is_string()) return it->template get<std::string>();
    } else if constexpr (std::is_same_v<T, bool>) {
        if (it->is_boolean()) return it->template get<bool>();
    } else if constexpr (std::is_same_v<T, double>) {
        if (it->is_number()) return it->template get<double>();
    } else if constexpr (std::is_same_v<T, int>) {
        if (it->is_number_integer()) return it->template get<int>();
    } else if constexpr (std::is_same_v<T, unsigned>) {
        if (it->is_number_unsigned()) return it->template get<unsigned>();
    }
    return std::nullopt;
}

std::string text(const Json& j, const char* key) { return member<std::string>(j, key).value_or(std::string()); }

}  // namespace

// Friend of NotificationAttachment: a stored attachment is rebuilt exactly as it was kept, without
// going back to the file (which make() would re-examine).
struct AttachmentRecords {
    static std::shared_ptr<NotificationAttachment> make(std::string identifier, std::string path, std::string type,
                                                        std::optional<AttachmentOptions> options) {
        return std::shared_ptr<NotificationAttachment>(
            new NotificationAttachment(std::move(identifier), std::move(path), std::move(type), std::move(options)));
    }
};

namespace {

std::shared_ptr<NotificationAttachment> decodeAttachment(const Json& j) {
    auto identifier = member<std::string>(j, "identifier");
    auto path = member<std::string>(j, "path");
    auto type = member<std::string>(j, "type");
    if (!identifier || !path || !type) return nullptr;
    std::optional<AttachmentOptions> options;
    if (auto it = j.find("options"); it != j.end() && it->is_object()) {
        AttachmentOptions o;
        o.typeHint = member<std::string>(*it, "typeHint");
        o.thumbnailHidden = member<bool>(*it, "thumbnailHidden");
        o.thumbnailTime = member<double>(*it, "thumbnailTime");
        options = o;
    }
    return AttachmentRecords::make(std::move(*identifier), std::move(*path), std::move(*type), std::move(options));
}

std::optional<NotificationRequest> decodeRequest(const std::string& blob) {
    const Json j = fromBlob(blob);
    auto identifier = member<std::string>(j, "identifier");
    auto contentIt = j.is_object() ? j.find("content") : j.end();
    if (!identifier || contentIt == j.end() || !contentIt->is_object()) return std::nullopt;
    const Json& c = *contentIt;
    NotificationContent content;
    content.title = text(c, "title");
    content.subtitle = text(c, "subtitle");
    content.body = text(c, "body");
    content.categoryIdentifier = text(c, "categoryIdentifier");
    content.threadIdentifier = text(c, "threadIdentifier");
    content.launchImageName = text(c, "launchImageName");
    content.badge = member<int>(c, "badge");
    if (auto it = c.find("userInfo"); it != c.end() && it->is_object()) content.userInfo = *it;
    if (auto it = c.find("sound"); it != c.end() && it->is_object())
        content.sound = member<bool>(*it, "default").value_or(false) ? NotificationSound::defaultSound()
                                                                     : NotificationSound::named(text(*it, "name"));
    if (auto it = c.find("attachments"); it != c.end() && it->is_array())
        for (const auto& a : *it)
            if (auto attachment = decodeAttachment(a)) content.attachments.push_back(std::move(attachment));
    std::optional<TimeIntervalNotificationTrigger> trigger;
    if (auto it = j.find("trigger"); it != j.end() && it->is_object())
        trigger.emplace(member<double>(*it, "timeInterval").value_or(0), member<bool>(*it, "repeats").value_or(false));
    return NotificationRequest(std::move(*identifier), std::move(content), std::move(trigger));
}

Json encodeCategory(const NotificationCategory& c) {
    Json actions = Json::array();
    for (const auto& a : c.actions)
        actions.push_back(Json{{"identifier", a.identifier}, {"title", a.title}, {"options", rawValue(a.options)}});
    return Json{{"identifier", c.identifier},
                {"actions", std::move(actions)},
                {"intentIdentifiers", c.intentIdentifiers},
                {"options", rawValue(c.options)}};
}

std::optional<NotificationCategory> decodeCategory(const std::string& blob) {
    const Json j = fromBlob(blob);
    auto identifier = member<std::string>(j, "identifier");
    if (!identifier) return std::nullopt;
    NotificationCategory c;
    c.identifier = std::move(*identifier);
    c.options = static_cast<NotificationCategoryOptions>(member<unsigned>(j, "options").value_or(0));
    if (auto it = j.find("actions"); it != j.end() && it->is_array())
        for (const auto& a : *it)
            c.actions.push_back(
                NotificationAction{text(a, "identifier"), text(a, "title"),
                                   static_cast<NotificationActionOptions>(member<unsigned>(a, "options").value_or(0))});
    if (auto it = j.find("intentIdentifiers"); it != j.end() && it->is_array())
        for (const auto& s : *it)
            if (s.is_string()) c.intentIdentifiers.push_back(s.get<std::string>());
    return c;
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

bool NotificationStore::open(const std::string& location) {
    auto& fm = FileManager::defaultManager();
    std::optional<InitLock> lock;
    std::string path = ":memory:";
    if (!location.empty()) {
        if (!fm.createDirectory(location, true, nullptr, 0700)) return false;
        path = location + "/" + kDatabaseName;
        lock.emplace(path + ".lock", busyTimeout());
        if (!lock->held()) return false;
    }
    sqlite3* db = nullptr;
    const int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX;
    if (sqlite3_open_v2(path.c_str(), &db, flags, nullptr) != SQLITE_OK) {
        sqlite3_close_v2(db);
        return false;
    }
    sqlite3_busy_timeout(db, static_cast<int>(busyTimeout().count()));
    if (!location.empty()) ::chmod(path.c_str(), 0600);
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

std::string NotificationStore::attachmentsFolder() const {
    const std::string base = location_ && !location_->empty() ? *location_ : memoryFolder_;
    return base + "/" + kAttachmentsName;
}

NotificationRequest NotificationStore::withCopiedAttachments(const NotificationRequest& request, std::string* folder) {
    folder->clear();
    if (request.content.attachments.empty()) return request;
    auto& fm = FileManager::defaultManager();
    NotificationRequest out = request;
    out.content.attachments.clear();
    const std::string dir = attachmentsFolder() + "/" + makeUUIDString();
    if (!fm.createDirectory(dir, true, nullptr, 0700)) return out;
    *folder = dir;
    int index = 0;
    for (const auto& a : request.content.attachments) {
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

void NotificationStore::removeFolders(const std::vector<std::string>& folders) {
    auto& fm = FileManager::defaultManager();
    for (const auto& f : folders)
        if (!f.empty()) fm.removeItem(f);
}

// ---- reads ---------------------------------------------------------------------------------------

std::vector<NotificationRequest> NotificationStore::pending() {
    std::vector<NotificationRequest> out;
    Statement st(connection(), "SELECT request FROM pending ORDER BY seq");
    while (st && st.step() == SQLITE_ROW)
        if (auto r = decodeRequest(st.columnBytes(0))) out.push_back(std::move(*r));
    return out;
}

std::vector<Notification> NotificationStore::delivered() {
    std::vector<Notification> out;
    Statement st(connection(), "SELECT request, date FROM delivered ORDER BY seq");
    while (st && st.step() == SQLITE_ROW)
        if (auto r = decodeRequest(st.columnBytes(0))) out.push_back(Notification{std::move(*r), st.columnDouble(1)});
    return out;
}

NotificationCategorySet NotificationStore::categories() {
    NotificationCategorySet out;
    Statement st(connection(), "SELECT category FROM categories ORDER BY position");
    while (st && st.step() == SQLITE_ROW)
        if (auto c = decodeCategory(st.columnBytes(0))) out.insert(std::move(*c));
    return out;
}

// ---- writes --------------------------------------------------------------------------------------

bool NotificationStore::setCategories(const NotificationCategorySet& categories) {
    sqlite3* db = connection();
    WriteTransaction tx(db);
    if (!tx || !exec(db, "DELETE FROM categories")) return false;
    int64_t position = 0;
    for (const auto& c : categories) {
        auto blob = toBlob(encodeCategory(c));
        if (!blob) return false;
        Statement st(db, "INSERT INTO categories (position, category) VALUES (?1, ?2)");
        if (!st.bindInt(1, position++) || !st.bindBlob(2, *blob) || !st.run()) return false;
    }
    return tx.commit();
}

bool NotificationStore::addPending(const NotificationRequest& request, const std::string& token, double fireDate) {
    auto blob = toBlob(encodeRequest(request));
    sqlite3* db = connection();
    if (!blob) return false;
    WriteTransaction tx(db);
    if (!tx) return false;
    // Replacing a request puts it last, as a new one.
    Statement st(db,
                 "INSERT OR REPLACE INTO pending (identifier, seq, request, fire_date, token) "
                 "VALUES (?1, (SELECT COALESCE(MAX(seq), 0) + 1 FROM pending), ?2, ?3, ?4)");
    if (!st.bindText(1, request.identifier) || !st.bindBlob(2, *blob) || !st.bindDouble(3, fireDate) ||
        !st.bindText(4, token) || !st.run())
        return false;
    return tx.commit();
}

bool NotificationStore::deliverLocked(sqlite3* db, const NotificationRequest& request, double date,
                                      std::vector<std::string>* gone) {
    {
        Statement old(db, "SELECT folder FROM delivered WHERE identifier = ?1");
        if (!old.bindText(1, request.identifier)) return false;
        while (old.step() == SQLITE_ROW) gone->push_back(old.columnBytes(0));
    }
    std::string folder;
    const NotificationRequest stored = withCopiedAttachments(request, &folder);
    auto blob = toBlob(encodeRequest(stored));
    Statement st(db,
                 "INSERT OR REPLACE INTO delivered (identifier, seq, request, date, folder) "
                 "VALUES (?1, (SELECT COALESCE(MAX(seq), 0) + 1 FROM delivered), ?2, ?3, ?4)");
    if (!blob || !st.bindText(1, request.identifier) || !st.bindBlob(2, *blob) || !st.bindDouble(3, date) ||
        !st.bindText(4, folder) || !st.run()) {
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
        Statement drop(db, "DELETE FROM pending WHERE identifier = ?1");
        if (!drop.bindText(1, request.identifier) || !drop.run() || !deliverLocked(db, request, date, &gone))
            return false;
        if (!tx.commit()) return false;
    }
    removeFolders(gone);
    return true;
}

bool NotificationStore::fire(const std::string& identifier, const std::string& token, double date,
                             double* repeatInterval) {
    *repeatInterval = 0;
    sqlite3* db = connection();
    std::vector<std::string> gone;
    {
        WriteTransaction tx(db);
        if (!tx) return false;
        std::optional<NotificationRequest> request;
        {
            Statement st(db, "SELECT request FROM pending WHERE identifier = ?1 AND token = ?2");
            if (!st.bindText(1, identifier) || !st.bindText(2, token)) return false;
            if (st.step() == SQLITE_ROW) request = decodeRequest(st.columnBytes(0));
        }
        if (!request) return false;  // removed or replaced since it was scheduled
        if (!deliverLocked(db, *request, date, &gone)) return false;
        const bool repeats = request->trigger && request->trigger->repeats;
        if (repeats) {
            Statement next(db, "UPDATE pending SET fire_date = ?2 WHERE identifier = ?1");
            if (!next.bindText(1, identifier) || !next.bindDouble(2, date + request->trigger->timeInterval) ||
                !next.run())
                return false;
        } else {
            Statement drop(db, "DELETE FROM pending WHERE identifier = ?1");
            if (!drop.bindText(1, identifier) || !drop.run()) return false;
        }
        if (!tx.commit()) return false;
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
    FileManager::defaultManager().removeItem(attachmentsFolder());
}

}  // namespace norvia::platform::notifications::detail
