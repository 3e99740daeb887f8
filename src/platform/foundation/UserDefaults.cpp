#include "NorviaPlatform/UserDefaults.h"

#include <sqlite3.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <map>
#include <mutex>
#include <optional>
#include <vector>

#include "NorviaPlatform/FileManager.h"
#include "platform/foundation/ForkRule.h"
#include "platform/foundation/GroupDatabase.h"
#include "platform/foundation/SqliteSupport.h"

namespace norvia::platform {

namespace {

using groupdb::Connection;
using groupdb::Database;
using groupdb::kRefused;
using sqlite::Statement;

bool isPlainName(const std::string& name) {
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos &&
           name.find('\0') == std::string::npos;
}

// ---- the suite's tables ----------------------------------------------------------------------------
//
// defaults: every key with its value (a binary property list) and the stamp of the write that made
// it. stamps: the stamps of removals (a removed key has no row in defaults), so a kept write older
// than the removal does not bring the key back. A row written by another program carries no stamp;
// the triggers give it its commit time, so that a kept write of an earlier call does not overwrite it.
// Stores of the last build kept every stamp in `stamps`, written by triggers; they are brought over.

constexpr int kSchemaVersion = 2;

#define NORVIA_STAMP_NOW "(CAST((julianday('now') - 2440587.5) * 86400000.0 AS INTEGER) * 1000000 + 1000000)"
constexpr const char* kSchema =
    "CREATE TABLE IF NOT EXISTS defaults (key TEXT PRIMARY KEY NOT NULL, value BLOB NOT NULL, "
    "at INTEGER NOT NULL DEFAULT 0) WITHOUT ROWID;"
    "CREATE TABLE IF NOT EXISTS stamps (key TEXT PRIMARY KEY NOT NULL, at INTEGER NOT NULL) WITHOUT ROWID;"
    "DROP TRIGGER IF EXISTS stamps_insert; DROP TRIGGER IF EXISTS stamps_update; DROP TRIGGER IF EXISTS "
    "stamps_delete;"
    "CREATE TRIGGER IF NOT EXISTS defaults_unstamped_insert AFTER INSERT ON defaults WHEN NEW.at = 0 BEGIN "
    "UPDATE defaults SET at = " NORVIA_STAMP_NOW
    " WHERE key = NEW.key; END;"
    "CREATE TRIGGER IF NOT EXISTS defaults_unstamped_update AFTER UPDATE OF value ON defaults WHEN NEW.at = OLD.at "
    "BEGIN UPDATE defaults SET at = max(" NORVIA_STAMP_NOW ", OLD.at + 1) WHERE key = NEW.key; END;";
#undef NORVIA_STAMP_NOW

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
    if (sqlite3_exec(db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr) != SQLITE_OK) return false;
    bool ok = true;
    const bool existed = [&] {
        Statement st(db, "SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = 'defaults'");
        return st.step() == SQLITE_ROW;
    }();
    if (existed && !hasColumn(db, "defaults", "at"))
        ok = sqlite::exec(db, "ALTER TABLE defaults ADD COLUMN at INTEGER NOT NULL DEFAULT 0");
    const bool hadStamps = [&] {
        Statement st(db, "SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = 'stamps'");
        return st.step() == SQLITE_ROW;
    }();
    ok = ok && sqlite::exec(db, kSchema);
    if (ok && existed && hadStamps)
        ok = sqlite::exec(db,
                          "UPDATE defaults SET at = max(at, COALESCE((SELECT at FROM stamps WHERE stamps.key = "
                          "defaults.key), 0));"
                          "DELETE FROM stamps WHERE key IN (SELECT key FROM defaults);");
    ok = ok && sqlite::exec(db, ("PRAGMA user_version = " + std::to_string(kSchemaVersion)).c_str());
    ok = ok && sqlite::exec(db, "COMMIT");
    if (!ok) sqlite::exec(db, "ROLLBACK");
    return ok;
}

// ---- one key's row ---------------------------------------------------------------------------------

struct Row {
    std::optional<std::string> blob;
    int64_t stamp = 0;  // of the last write of the key, its removal included
};

// The key's row; SQLITE_OK, or the code the read failed with.
int readRow(Connection& conn, const std::string& key, Row* row) {
    *row = Row{};
    {
        Statement st(conn.cached("SELECT value, at FROM defaults WHERE key = ?1"));
        if (!st.bindText(1, key)) return SQLITE_ERROR;
        const int rc = st.step();
        if (rc == SQLITE_ROW) {
            row->blob = st.columnBytes(0);
            row->stamp = st.columnInt(1);
        } else if (rc != SQLITE_DONE) {
            return rc;
        }
    }
    Statement st(conn.cached("SELECT at FROM stamps WHERE key = ?1"));
    if (!st.bindText(1, key)) return SQLITE_ERROR;
    const int rc = st.step();
    if (rc == SQLITE_ROW) row->stamp = std::max(row->stamp, st.columnInt(0));
    else if (rc != SQLITE_DONE) return rc;
    return SQLITE_OK;
}

// Writes the key's value (absent: removes it) with its stamp.
int writeRow(Connection& conn, const std::string& key, const std::optional<std::string>& blob, int64_t stamp) {
    if (blob) {
        Statement st(
            conn.cached("INSERT INTO defaults (key, value, at) VALUES (?1, ?2, ?3) "
                        "ON CONFLICT (key) DO UPDATE SET value = excluded.value, at = excluded.at"));
        if (!st.bindText(1, key) || !st.bindBlob(2, *blob) || !st.bindInt(3, stamp)) return SQLITE_ERROR;
        const int rc = st.step();
        return rc == SQLITE_DONE ? SQLITE_OK : rc;
    }
    {
        Statement st(conn.cached("DELETE FROM defaults WHERE key = ?1"));
        if (!st.bindText(1, key)) return SQLITE_ERROR;
        const int rc = st.step();
        if (rc != SQLITE_DONE) return rc;
    }
    Statement st(
        conn.cached("INSERT INTO stamps (key, at) VALUES (?1, ?2) "
                    "ON CONFLICT (key) DO UPDATE SET at = excluded.at"));
    if (!st.bindText(1, key) || !st.bindInt(2, stamp)) return SQLITE_ERROR;
    const int rc = st.step();
    return rc == SQLITE_DONE ? SQLITE_OK : rc;
}

// ---- journal records ------------------------------------------------------------------------------
//
// A kept write as another process takes it in: 's' (a set), 'r' (a removal) or 'u' (an update, as
// the change its function made on the value this process saw), then the key, the stamp and the
// values, each behind its length.

std::string record(char kind, const std::string& key, int64_t stamp, const std::optional<std::string>& first,
                   const std::optional<std::string>& second = std::nullopt) {
    return groupdb::RecordWriter()
        .field(std::string(1, kind))
        .field(key)
        .number(stamp)
        .field(first)
        .field(second)
        .take();
}

// The change fn made from `base` to `result`, made again on `stored`: what a kept update's function
// would have given on the value stored now, for a journal that holds only the change. Counters add
// their step; dictionaries take the members that changed, each the same way; lists of strings take
// the strings added and lose those removed; any other value changes only where nobody else changed
// it since.
std::optional<PlistValue> rebase(const std::optional<PlistValue>& stored, const std::optional<PlistValue>& base,
                                 const std::optional<PlistValue>& result) {
    if (base == result) return stored;
    if (stored == base) return result;
    const auto* ri = result ? result->getIf<int64_t>() : nullptr;
    const auto* si = stored ? stored->getIf<int64_t>() : nullptr;
    const auto* bi = base ? base->getIf<int64_t>() : nullptr;
    if (ri && si && (bi || !base)) {
        const int64_t from = bi ? *bi : 0;
        int64_t step = 0, out = 0;
        if (!__builtin_sub_overflow(*ri, from, &step) && !__builtin_add_overflow(*si, step, &out))
            return PlistValue(out);
        return stored;
    }
    const auto* rd = result ? result->getIf<PlistDictionary>() : nullptr;
    const auto* sd = stored ? stored->getIf<PlistDictionary>() : nullptr;
    const auto* bd = base ? base->getIf<PlistDictionary>() : nullptr;
    if (rd && sd && (bd || !base)) {
        static const PlistDictionary kEmpty;
        const PlistDictionary& from = bd ? *bd : kEmpty;
        PlistDictionary out = *sd;
        std::vector<std::string> keys;
        for (const auto& [k, v] : from) keys.push_back(k);
        for (const auto& [k, v] : *rd) keys.push_back(k);
        for (const auto& k : keys) {
            auto get = [&](const PlistDictionary& d) -> std::optional<PlistValue> {
                auto it = d.find(k);
                return it == d.end() ? std::nullopt : std::optional<PlistValue>(it->second);
            };
            auto merged = rebase(get(out), get(from), get(*rd));
            if (merged) out.insert_or_assign(k, std::move(*merged));
            else out.erase(k);
        }
        return PlistValue(std::move(out));
    }
    const auto* ra = result ? result->getIf<PlistStringArray>() : nullptr;
    const auto* sa = stored ? stored->getIf<PlistStringArray>() : nullptr;
    const auto* ba = base ? base->getIf<PlistStringArray>() : nullptr;
    if (ra && sa && (ba || !base)) {
        static const PlistStringArray kNone;
        const PlistStringArray& from = ba ? *ba : kNone;
        PlistStringArray out;
        for (const auto& s : *sa)
            if (std::find(from.begin(), from.end(), s) == from.end() ||
                std::find(ra->begin(), ra->end(), s) != ra->end())
                out.push_back(s);
        for (const auto& s : *ra)
            if (std::find(from.begin(), from.end(), s) == from.end() &&
                std::find(out.begin(), out.end(), s) == out.end())
                out.push_back(s);
        return PlistValue(std::move(out));
    }
    return stored;  // changed by another write since: that one stands
}

std::optional<PlistValue> decoded(const std::optional<std::string>& blob) {
    return blob ? PlistValue::fromBinary(*blob) : std::nullopt;
}

int replay(Connection& conn, const std::string& in) {
    groupdb::RecordReader r(in);
    std::string kind, key;
    int64_t stamp = 0;
    std::optional<std::string> first, second;
    if (!r.text(&kind) || !r.text(&key) || !r.number(&stamp) || !r.field(&first) || !r.field(&second) || !r.atEnd() ||
        kind.size() != 1)
        return kRefused;
    Row row;
    if (const int rc = readRow(conn, key, &row); rc != SQLITE_OK) return rc;
    if (kind == "s" || kind == "r") {
        if (row.stamp >= stamp) return SQLITE_OK;  // a later write stands
        if (kind == "s" && !first) return kRefused;
        return writeRow(conn, key, kind == "s" ? first : std::nullopt, stamp);
    }
    if (kind != "u") return kRefused;
    const auto current = decoded(row.blob);
    const auto next = rebase(current, decoded(first), decoded(second));
    if (next == current) return SQLITE_OK;
    std::optional<std::string> blob;
    if (next) {
        blob = next->toBinary();
        if (!blob) return kRefused;
    }
    return writeRow(conn, key, blob, Database::stampAfter(row.stamp));
}

groupdb::Schema schemaFor(const std::string& suiteName) {
    return groupdb::Schema{"The storage suite " + suiteName + " at", &createSchema, &replay};
}

// ---- the instances of this process -----------------------------------------------------------------

// The suites of the current container root stay open for the life of the process (or until the root
// changes, as between tests), so the folders and the connection are set up once; others live while
// someone holds them.
struct Registry {
    std::mutex m;
    std::map<std::string, std::weak_ptr<UserDefaults>> open;
    std::string keptRoot;
    std::vector<std::shared_ptr<UserDefaults>> kept;
};

Registry& registry() {
    static auto* r = [] {
        auto* made = new Registry();
        forking::renewInChild(&made->m);
        return made;
    }();
    return *r;
}

}  // namespace

// This process's kept writes of the suite, as its reads see them until the database takes them: per
// key, the value (absent for a removal) of the last kept write, and how many kept writes of the key
// are still on their way. Used under the database's lock only (in its reads and in the writes' hooks),
// so it changes in the same step as the database takes a write.
struct UserDefaults::View {
    struct Entry {
        std::optional<std::string> blob;
        int waiting = 0;
    };
    std::map<std::string, Entry> entries;

    void keep(const std::string& key, const std::optional<std::string>& blob) {
        auto& e = entries[key];
        e.blob = blob;
        ++e.waiting;
    }
    void arrived(const std::string& key) {
        auto it = entries.find(key);
        if (it != entries.end() && --it->second.waiting <= 0) entries.erase(it);
    }
};

namespace {

// The value this process sees now: its last kept write, else what is stored (read on `conn` when the
// database is open; *readable false when it is not).
std::optional<std::string> seen(UserDefaults::View& view, Connection* conn, const std::string& key, bool* readable) {
    *readable = true;
    if (auto it = view.entries.find(key); it != view.entries.end()) return it->second.blob;
    if (!conn) {
        *readable = false;
        return std::nullopt;
    }
    Row row;
    if (readRow(*conn, key, &row) != SQLITE_OK) {
        *readable = false;
        return std::nullopt;
    }
    return row.blob;
}

int64_t storedStamp(Connection* conn, const std::string& key) {
    Row row;
    return conn && readRow(*conn, key, &row) == SQLITE_OK ? row.stamp : 0;
}

}  // namespace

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
    std::vector<std::shared_ptr<UserDefaults>> released;  // the suites of a former root, let go of last
    auto& reg = registry();
    std::lock_guard<std::mutex> lk(reg.m);
    if (root != reg.keptRoot) {
        released.swap(reg.kept);
        reg.keptRoot = root;
    }
    if (auto it = reg.open.find(path); it != reg.open.end())
        if (auto live = it->second.lock()) return live;
    std::string why;
    if (!fm.createDirectory(container, true, &why, 0700) || !fm.createDirectory(dir, true, &why, 0700)) {
        if (error) *error = "its folder " + dir + " cannot be made" + (why.empty() ? "" : ": " + why);
        return nullptr;
    }
    std::shared_ptr<UserDefaults> made(new UserDefaults(suiteName, path));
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
        if (!ud->isReadable()) return nullptr;
        slot = ud;
    }
    return slot;
}

UserDefaults::UserDefaults(std::string suiteName, std::string path)
    : suiteName_(std::move(suiteName)),
      path_(std::move(path)),
      db_(Database::at(path_, schemaFor(suiteName_))),
      view_(std::make_shared<View>()) {}

UserDefaults::~UserDefaults() = default;

bool UserDefaults::isOpen() const { return !db_->openFailure(); }

std::string UserDefaults::openError() const {
    auto f = db_->openFailure();
    return f ? f->text : std::string();
}

bool UserDefaults::isReadable() const { return db_->readable(); }

bool UserDefaults::waitUntilReadable(std::chrono::milliseconds timeout) { return db_->waitUntilReadable(timeout); }

bool UserDefaults::synchronize() { return db_->flush(); }

std::size_t UserDefaults::pendingWriteCount() const { return db_->keptCount(); }

bool UserDefaults::waitUntilCommitted(std::chrono::milliseconds timeout) { return db_->waitUntilCommitted(timeout); }

// A set or removal: committed with a stamp after what is stored, or kept with a stamp after what was
// stored when the call was made (landing only over an earlier write).
bool UserDefaults::stage(const std::string& key, std::optional<std::string> blob) {
    struct Shared {
        std::optional<int64_t> keptStamp;  // set once kept
    };
    auto shared = std::make_shared<Shared>();
    auto view = view_;
    groupdb::Write w;
    w.what = key;
    w.replaces = key;
    w.body = [shared, key, blob](Connection& conn) {
        Row row;
        if (const int rc = readRow(conn, key, &row); rc != SQLITE_OK) return rc;
        if (shared->keptStamp && row.stamp >= *shared->keptStamp) return SQLITE_OK;  // a later write stands
        return writeRow(conn, key, blob, shared->keptStamp ? *shared->keptStamp : Database::stampAfter(row.stamp));
    };
    w.keptRecord = [shared, view, key, blob](Connection* conn) {
        shared->keptStamp = Database::stampAfter(storedStamp(conn, key));
        view->keep(key, blob);
        return record(blob ? 's' : 'r', key, *shared->keptStamp, blob);
    };
    w.leftQueue = [view, key] { view->arrived(key); };
    db_->write(std::move(w));
    return true;
}

bool UserDefaults::set(const std::string& key, const PlistValue& value) {
    auto blob = value.toBinary();
    if (!blob) return false;
    return stage(key, std::move(blob));
}

bool UserDefaults::removeObject(const std::string& key) { return stage(key, std::nullopt); }

bool UserDefaults::update(const std::string& key, UpdateFunction fn) { return update(key, std::move(fn), nullptr); }

bool UserDefaults::update(const std::string& key, UpdateFunction fn, UpdateDone done, bool visibleWhileKept) {
    struct Shared {
        UpdateFunction fn;
        UpdateDone done;
        bool kept = false;
        bool ran = false;  // the committing run happened
        bool encodable = true;
        std::optional<PlistValue> before, after;
    };
    auto shared = std::make_shared<Shared>();
    shared->fn = std::move(fn);
    shared->done = std::move(done);
    auto view = view_;
    groupdb::Write w;
    w.what = key;
    w.readsFrom = key;
    w.body = [shared, key](Connection& conn) {
        Row row;
        if (const int rc = readRow(conn, key, &row); rc != SQLITE_OK) return rc;
        const std::optional<PlistValue> current = decoded(row.blob);
        std::optional<PlistValue> next = shared->fn(current);
        shared->ran = true;
        shared->before = current;
        shared->after = next;
        if (next == current) return SQLITE_OK;  // nothing to write (an unreadable row stays as it is)
        std::optional<std::string> blob;
        if (next) {
            blob = next->toBinary();
            if (!blob) {
                shared->encodable = false;
                shared->after = current;
                return kRefused;
            }
        }
        return writeRow(conn, key, blob, Database::stampAfter(row.stamp));
    };
    // Kept: the function runs now on what this process sees, for its reads and the journal; it runs
    // again when the write commits.
    w.keptRecord = [shared, view, key, visibleWhileKept](Connection* conn) {
        shared->kept = visibleWhileKept;
        bool readable = true;
        const auto seenBlob = seen(*view, conn, key, &readable);
        const auto base = decoded(seenBlob);
        const std::optional<PlistValue> result = shared->fn(base);
        std::optional<std::string> blob;
        if (result) blob = result->toBinary();
        if (result && !blob) {
            shared->encodable = false;
            return std::string();
        }
        if (visibleWhileKept) view->keep(key, result != base ? blob : seenBlob);
        std::optional<std::string> baseBlob;
        if (base) baseBlob = base->toBinary();
        return record('u', key, 0, baseBlob, blob);
    };
    w.leftQueue = [shared, view, key] {
        if (shared->kept) view->arrived(key);
    };
    w.done = [shared](const groupdb::Failure* failure) {
        if (shared->done) shared->done(failure == nullptr && shared->ran, shared->before, shared->after);
    };
    const auto outcome = db_->write(std::move(w));
    return outcome != groupdb::Outcome::failed && shared->encodable;
}

std::optional<std::string> UserDefaults::currentBlob(const std::string& key) const {
    std::optional<std::string> blob;
    db_->read([&](Connection* conn) {
        if (auto it = view_->entries.find(key); it != view_->entries.end()) {
            blob = it->second.blob;
            return SQLITE_OK;
        }
        if (!conn) return SQLITE_OK;
        Statement st(conn->cached("SELECT value FROM defaults WHERE key = ?1"));
        if (!st.bindText(1, key)) return SQLITE_ERROR;
        const int rc = st.step();
        if (rc == SQLITE_ROW) blob = st.columnBytes(0);
        return rc;
    });
    return blob;
}

std::optional<PlistValue> UserDefaults::object(const std::string& key) const { return decoded(currentBlob(key)); }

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
    db_->read([&](Connection* conn) {
        int rc = SQLITE_OK;
        if (conn) {
            Statement st(conn->cached("SELECT key, value FROM defaults"));
            while ((rc = st.step()) == SQLITE_ROW) rows.insert_or_assign(st.columnBytes(0), st.columnBytes(1));
        }
        for (const auto& [key, e] : view_->entries) {
            if (e.blob) rows.insert_or_assign(key, *e.blob);
            else rows.erase(key);
        }
        return rc;
    });
    PlistDictionary out;
    for (auto& [k, blob] : rows)
        if (auto v = PlistValue::fromBinary(blob)) out.insert_or_assign(k, std::move(*v));
    return out;
}

}  // namespace norvia::platform
