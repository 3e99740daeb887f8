// User defaults: a named suite of key/value pairs shared by every process of an app group.
//
// Each suite is one SQLite database, <container>/Library/Preferences/<suite>.sqlite, in the app-group
// container FileManager::containerPath(suiteName) (the suite name is the app-group identifier, as in
// "group.com.example.app.norviaVaask"). The database runs in WAL mode with a 5 s busy time-out; keys
// and values travel only as bound parameters; values are stored as binary property lists.
//
// Every write is its own committed transaction, so it is visible to other instances and processes as
// soon as the call returns; synchronize() additionally checkpoints the log into the database file.
//
// Typed reads are strict: a value of another type reads as absent (a Bool is not an integer, an
// integer is not a Double, a string is never a number), and boolValue() is false for anything but a
// stored Bool.
//
// Threads and processes: an instance may be used from any thread (one connection, one mutex). Many
// instances and many processes may use one suite at once. A connection is never used across fork():
// an instance used in a forked child opens a connection of its own. SQLite keeps per-process lock
// bookkeeping, so fork only while no instance of that suite is open in the parent (the app and its
// extensions are launched separately, never forked from each other).
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "NorviaPlatform/PlistValue.h"

struct sqlite3;

namespace norvia::platform {

class UserDefaults {
public:
    // Opens (creating when needed) the suite's database. nullptr when the name is not a plain file
    // name (empty, ".", "..", holding '/' or NUL), the container cannot be made, or the database
    // cannot be opened.
    static std::shared_ptr<UserDefaults> suite(const std::string& suiteName);
    // A suite that lives in this process's memory only, one per name for the life of the process.
    // Used where a persistent suite cannot be opened.
    static std::shared_ptr<UserDefaults> volatileSuite(const std::string& suiteName);

    ~UserDefaults();
    UserDefaults(const UserDefaults&) = delete;
    UserDefaults& operator=(const UserDefaults&) = delete;

    const std::string& suiteName() const { return suiteName_; }
    // Path of the database file, empty for a volatile suite.
    const std::string& databasePath() const { return path_; }

    // Stores the value. False (nothing stored) when the value cannot be encoded (a string or key
    // that is not valid UTF-8 or holds NUL) or the database refuses the write.
    bool set(const std::string& key, const PlistValue& value);
    bool removeObject(const std::string& key);

    std::optional<PlistValue> object(const std::string& key) const;
    bool boolValue(const std::string& key) const;  // false when absent or not a Bool
    std::optional<int64_t> integer(const std::string& key) const;
    std::optional<double> doubleValue(const std::string& key) const;
    std::optional<std::string> string(const std::string& key) const;
    std::optional<std::vector<std::string>> stringArray(const std::string& key) const;
    std::optional<PlistDictionary> dictionary(const std::string& key) const;

    // Every key and value of the suite.
    PlistDictionary dictionaryRepresentation() const;

    // Makes the suite's writes durable in the database file. Writes are already visible to other
    // processes when set/removeObject return; this never loses or reorders them.
    bool synchronize();

    // Read-modify-write of one key in one IMMEDIATE transaction: no write of another thread or
    // process comes between the read and the write. fn receives the current value (absent when none)
    // and returns the new value, or absent to remove the key. fn must be a plain transform: it runs
    // with the suite's write lock held and must not use this suite. An exception from fn rolls the
    // transaction back and propagates. False when the transaction could not be completed.
    using UpdateFunction = std::function<std::optional<PlistValue>(std::optional<PlistValue>)>;
    bool update(const std::string& key, const UpdateFunction& fn);

private:
    UserDefaults(std::string suiteName, std::string path);
    bool open();                // with m_ held
    sqlite3* connection() const;  // with m_ held; reopens in a forked child
    std::optional<std::string> readBlob(sqlite3* db, const std::string& key, bool* failed = nullptr) const;
    bool writeBlob(sqlite3* db, const std::string& key, const std::optional<std::string>& blob);

    std::string suiteName_;
    std::string path_;
    mutable std::mutex m_;
    mutable sqlite3* db_ = nullptr;
    mutable int ownerPid_ = 0;
};

}  // namespace norvia::platform
