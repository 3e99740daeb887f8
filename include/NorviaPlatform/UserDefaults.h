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
// Writes are committed at once when the suite's write lock can be had, so that they are visible to
// other processes as soon as the call returns. A write waits for the lock while other processes
// keep committing, up to a few busy time-outs; when no other connection has committed for one busy
// time-out (250 ms unless changed: a process holding the lock and not moving) the write is kept
// pending in this process instead: reads in this process see it at once, and a background thread
// of this process commits it as soon as the lock frees, and at the latest at exit (process exit
// waits for the lock up to two seconds in all, then prints which keys it could not commit). While
// the suite stays locked like this, later calls do not wait again: their writes join the pending
// ones at once.
//
// A kept write never overwrites a newer one: every row carries the time of the call that wrote it
// (a table beside the values, kept up to date by triggers also for writes of other programs), and
// a kept set, removal or update lands only when the key's last write came from an earlier call.
// When two processes keep a write of the same key, the later call wins, whichever commits first.
// Committed writes survive the process that made them (not necessarily a power cut just after:
// commits are not flushed to disk one by one); SQLite checkpoints the log into the database file
// as the log grows.
//
// When the database cannot be opened on first use (its set-up lock is held by another process for
// long, or it cannot be read), suite() still hands out the process's one instance: it keeps this
// process's writes in memory (reads see them), tells why in openError(), and the background thread
// opens the database as soon as it can and carries the kept writes into it by the rule above.
//
// Typed reads are strict: a value of another type reads as absent (a Bool is not an integer, an
// integer is not a Double, a string is never a number), and boolValue() is false for anything but a
// stored Bool. A stored row that is not a well-formed value of this model (corrupted, or holding
// a NUL character or text that is not UTF-8) reads as absent.
//
// Threads and processes: an instance may be used from any thread (one connection, one mutex). Many
// processes may use one suite at once. A process may fork at any time: the fork waits for calls in
// progress to finish, and the child closes the connections it inherited and opens its own on first
// use. The parent's pending writes stay the parent's to commit.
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

#include "NorviaPlatform/Export.h"
#include "NorviaPlatform/PlistValue.h"

struct sqlite3;
struct sqlite3_stmt;

namespace norvia::platform {

class NORVIA_PLATFORM_API UserDefaults : public std::enable_shared_from_this<UserDefaults> {
public:
    // The suite's instance in this process, opening (creating when needed) the suite's database when
    // no handle of it is alive. nullptr, with the reason in *error when given, when the name is not
    // a plain file name (empty, ".", "..", holding '/' or NUL) or the container cannot be made. A
    // database that cannot be opened yet gives an instance that is not open (see above).
    static std::shared_ptr<UserDefaults> suite(const std::string& suiteName, std::string* error = nullptr);
    // A suite that lives in this process's memory only, one per name for the life of the process.
    // Used where a persistent suite cannot be opened.
    static std::shared_ptr<UserDefaults> volatileSuite(const std::string& suiteName);

    ~UserDefaults();
    UserDefaults(const UserDefaults&) = delete;
    UserDefaults& operator=(const UserDefaults&) = delete;

    const std::string& suiteName() const { return suiteName_; }
    // Path of the database file, empty for a volatile suite.
    const std::string& databasePath() const { return path_; }
    // Whether the database is open; when it is not, why the last attempt failed.
    bool isOpen() const;
    std::string openError() const;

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

    // Commits the pending writes (waiting like a write). False while writes are still pending (the
    // suite is still locked) or the database is not open; nothing is lost either way.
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
    // result is kept pending like a set, with the time of this call: when a later call of another
    // process writes the key before it lands, that write stands and this result is dropped (fn is
    // not run again). False (nothing changed) when the stored value could not be read (also while
    // the database is not open and the key has no pending write) or the result cannot be encoded.
    using UpdateFunction = std::function<std::optional<PlistValue>(std::optional<PlistValue>)>;
    bool update(const std::string& key, const UpdateFunction& fn);

    // How long a write waits without any other connection committing before it is kept pending,
    // and how long set-up and reads wait for a lock. For the whole process; 250 ms unless changed.
    static void setBusyTimeout(std::chrono::milliseconds timeout);
    static std::chrono::milliseconds busyTimeout();

private:
    friend struct UserDefaultsWork;
    // A write of this process that the database has not taken yet.
    struct Pending {
        std::optional<std::string> blob;  // absent for a removal
        int64_t at = 0;                   // time of the call, nanoseconds since 1970
        bool kept = false;                // true once a commit of it has failed (it waits for its turn)
    };
    using PendingWrites = std::map<std::string, Pending>;
    enum class Wait { call, sync, background };

    UserDefaults(std::string suiteName, std::string path);
    bool stage(const std::string& key, std::optional<std::string> blob);  // a set or removal
    // All of the following with m_ held.
    bool open(std::chrono::steady_clock::duration wait);
    void closeConnection() const;
    // The connection: reopened in a forked child, retried (without waiting) when it is not open.
    sqlite3* connection() const;
    bool hasWork() const;  // pending writes, or a database still to open
    std::optional<std::string> readBlob(sqlite3* db, const std::string& key, bool* failed = nullptr) const;
    // The stored or pending bytes of the key; sets *failed when the database could not be read.
    std::optional<std::string> currentBlob(sqlite3* db, const std::string& key, bool* failed) const;
    // Writes the value (or removal) with its call time: a kept write only over an earlier call's.
    bool writeBlob(sqlite3* db, const std::string& key, const Pending& write);
    bool ensureStamps(sqlite3* db);
    // The connection's statement for the text (one of this file's literals), prepared once.
    sqlite3_stmt* cached(sqlite3* db, const char* sql) const;
    bool run(sqlite3* db, const char* sql) const;  // a statement without rows
    bool beginWrite(sqlite3* db, Wait wait);
    bool writePending(sqlite3* db);              // inside a write transaction
    bool commitPending(sqlite3* db, Wait wait);  // commits pending_ in one transaction; true when none is left
    void markKept();
    void settle(bool hadWork);  // keeps this instance alive and in the background's list while it has work
    void backgroundStep();
    void commitBeforeExit(std::chrono::steady_clock::time_point deadline);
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
    mutable std::string openError_;
    mutable std::chrono::steady_clock::time_point nextOpen_{};  // no new attempt to open before
    mutable std::chrono::milliseconds openPause_{0};
    mutable bool stampsReady_ = false;
    // The suite was found locked by a holder that was not moving, at this data version: calls do
    // not wait again until another connection commits or the lock is had.
    mutable bool stuck_ = false;
    std::optional<int64_t> stuckVersion_;
    std::string lastFailure_;
};

}  // namespace norvia::platform
