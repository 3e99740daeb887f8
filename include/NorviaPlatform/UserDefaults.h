// User defaults: a named suite of key/value pairs shared by every process of an app group.
//
// Each suite is one SQLite database, <container>/Library/Preferences/<suite>.sqlite, in the app-group
// container FileManager::containerPath(suiteName) (the suite name is the app-group identifier, as in
// "group.com.example.app.norviaVaask"). The database runs in WAL mode; keys and values travel only as
// bound parameters; values are stored as binary property lists.
//
// One instance per suite and process: suite() hands out the instance that is already open, so the
// folders, the connection and its set-up are made once. The suites of the current container root
// stay open for the life of the process; when the root changes (tests switch app groups), those of
// the former root close once their last handle is released.
//
// Writes are committed at once, so they are visible to other processes as soon as the call returns.
// A write waits for the suite's write lock while other processes keep committing; when no other
// connection has committed for the busy time-out (5 s; a process holding the lock and not moving)
// the write is not dropped but kept pending in this process: reads in this process see it at once,
// and it is committed with the next write or by synchronize(), whichever comes first.
// Committed writes survive the process that made them (not necessarily a power cut just after:
// commits are not flushed to disk one by one); SQLite checkpoints the log into the database file
// as the log grows.
//
// Typed reads are strict: a value of another type reads as absent (a Bool is not an integer, an
// integer is not a Double, a string is never a number), and boolValue() is false for anything but a
// stored Bool. A stored row that is not a well-formed value of this model (corrupted, or holding
// a NUL character or text that is not UTF-8) reads as absent.
//
// Threads and processes: an instance may be used from any thread (one connection, one mutex). Many
// processes may use one suite at once. A connection is never used across fork(): an instance used
// in a forked child opens a connection of its own and leaves the parent's pending writes to the
// parent. SQLite keeps per-process lock bookkeeping, so a child that uses a suite must be forked
// before the parent first uses that suite, or exec a fresh program (the app and its extensions are
// launched separately, never forked from each other).
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "NorviaPlatform/PlistValue.h"

struct sqlite3;
struct sqlite3_stmt;

namespace norvia::platform {

class UserDefaults : public std::enable_shared_from_this<UserDefaults> {
public:
    // The suite's instance in this process, opening (creating when needed) the suite's database when
    // no handle of it is alive. nullptr when the name is not a plain file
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

    // Stores the value (committed, or pending when the suite stays locked; see above). False
    // (nothing stored) only when the value cannot be encoded (a string or key that is not valid
    // UTF-8 or holds NUL).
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

    // Commits the pending writes. False while writes are still pending (the suite is still locked)
    // or the database cannot be opened; nothing is lost or reordered either way.
    bool synchronize();
    // Writes of this process that the database has not taken yet.
    std::size_t pendingWriteCount() const;

    // Read-modify-write of one key in one IMMEDIATE transaction: no write of another thread or
    // process comes between the read and the write. fn receives the current value (absent when none
    // or unreadable as a value) and returns the new value, or absent to remove the key; returning
    // what it received writes nothing (an unreadable row stays as it is). fn runs
    // exactly once, with the suite's lock held: it must be a plain transform and must not use the
    // suite (through any handle). An exception from fn rolls the transaction back and propagates.
    // When the write lock cannot be had (see above), fn runs on the value this process sees and its
    // result is kept pending like a set: a change that another process makes to the key before the
    // pending write lands is then overwritten. False (nothing changed) when the stored value could not
    // be read or the result cannot be encoded.
    using UpdateFunction = std::function<std::optional<PlistValue>(std::optional<PlistValue>)>;
    bool update(const std::string& key, const UpdateFunction& fn);

    // How long a write waits without any other connection committing before it is kept pending,
    // and how long set-up and reads wait for a lock. For the whole process; 5 s unless changed.
    static void setBusyTimeout(std::chrono::milliseconds timeout);
    static std::chrono::milliseconds busyTimeout();

private:
    // Key to its encoded value, or absent for a removal.
    using PendingWrites = std::map<std::string, std::optional<std::string>>;

    UserDefaults(std::string suiteName, std::string path);
    bool stage(const std::string& key, std::optional<std::string> blob);  // a set or removal
    // All of the following with m_ held.
    bool open();
    sqlite3* connection() const;  // reopens in a forked child
    std::optional<std::string> readBlob(sqlite3* db, const std::string& key, bool* failed = nullptr) const;
    // The stored or pending bytes of the key; sets *failed when the database could not be read.
    std::optional<std::string> currentBlob(sqlite3* db, const std::string& key, bool* failed) const;
    bool writeBlob(sqlite3* db, const std::string& key, const std::optional<std::string>& blob);
    // The connection's statement for the text (one of this file's literals), prepared once.
    sqlite3_stmt* cached(sqlite3* db, const char* sql) const;
    bool run(sqlite3* db, const char* sql) const;  // a statement without rows
    bool beginWrite(sqlite3* db);
    bool writePending(sqlite3* db);  // inside a write transaction
    bool commitPending();            // commits pending_ in one transaction; true when none is left
    void settle(bool hadPending);    // keeps this instance alive while it holds pending writes
    void armBusyWait(std::chrono::steady_clock::duration wait) const;
    static int busyHandler(void* self, int count);

    std::string suiteName_;
    std::string path_;
    mutable std::mutex m_;
    mutable sqlite3* db_ = nullptr;
    mutable int ownerPid_ = 0;
    mutable PendingWrites pending_;
    mutable std::map<const char*, sqlite3_stmt*> statements_;  // of db_
    mutable std::chrono::steady_clock::time_point busyDeadline_{};
};

}  // namespace norvia::platform
