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
// Writes are committed at once when the suite's write lock can be had at once, so that other
// processes see them as soon as the call returns. A call never waits for another process: when the
// lock is held elsewhere (or the database cannot be opened yet), the write is kept, this process's
// reads see it at once, and a background thread of this process commits it as soon as the lock
// frees. Kept writes are also journalled beside the database, so a write that returned is not lost
// when the process ends first (an exit while the lock is held, a crash): the next process of the app
// group that opens or writes the suite takes it in.
//
// Order: sets and removals are last-writer-wins. Each write is stamped later than every stored write
// it has seen (the key's stamp is read when the call is made) and than every earlier write of this
// process, whatever the clocks say; a kept set or removal lands only over an earlier-stamped write. A
// kept update instead keeps its function, which runs again in the transaction that commits it, on
// the value stored then: concurrent updates of one key never lose each other's changes.
//
// Committed writes survive the process that made them (not necessarily a power cut just after:
// commits are not flushed to disk one by one); SQLite checkpoints the log into the database file as
// the log grows. A database file that is damaged is set aside (renamed beside it, with a console
// line) and a new one started. An error other than a busy lock (a read-only folder, a full disk) is
// said once on the console with the path; the kept writes are tried again once a second.
//
// While the database cannot be opened yet (its set-up lock is held by another process for long) the
// suite reads as empty but for this process's kept writes, and isReadable() is false: code that
// decides on what it reads waits with waitUntilReadable(), off the host's thread.
//
// Typed reads are strict: a value of another type reads as absent (a Bool is not an integer, an
// integer is not a Double, a string is never a number), and boolValue() is false for anything but a
// stored Bool. A stored row that is not a well-formed value of this model (corrupted, or holding
// a NUL character or text that is not UTF-8) reads as absent.
//
// Threads and processes: an instance may be used from any thread. Many processes may use one suite
// at once. A process may fork at any time: the child opens connections of its own on first use, and
// the parent's kept writes stay the parent's to commit.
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

namespace norvia::platform {

namespace groupdb {
class Database;
}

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

    // Asks for the kept writes to be committed now (without waiting for another process). False
    // while writes are still kept; nothing is lost either way.
    bool synchronize();
    // Writes of this process that the database has not taken yet.
    std::size_t pendingWriteCount() const;
    // Waits until the database has taken every write of this process, at most `timeout`. Never on
    // the host's thread.
    bool waitUntilCommitted(std::chrono::milliseconds timeout);

    // Whether the suite's database can be read now (it is open); and a wait for it, at most `timeout`
    // (false when it still cannot, or an error other than a held lock stands in the way). Code that
    // decides on what it reads ("not stored yet, so this is the first launch") waits, off the host's
    // thread, rather than take an unreadable suite for an empty one.
    bool isReadable() const;
    bool waitUntilReadable(std::chrono::milliseconds timeout);

    // Read-modify-write of one key in one IMMEDIATE transaction: no write of another thread or
    // process comes between the read and the write. fn receives the current value (absent when none
    // or unreadable as a value) and returns the new value, or absent to remove the key; returning
    // what it received writes nothing (an unreadable row stays as it is). fn runs with the suite's
    // lock held: it must be a plain transform and must not use this suite (through any handle).
    //
    // When the write is kept (see above), fn runs once at once on the value this process sees (reads
    // see that result until it commits), and again, on the committer's thread, in the transaction
    // that commits it, on the value stored then: so fn must capture by value what it uses, and its
    // last run is the one that counts. An exception from fn on the caller's thread rolls the
    // transaction back and propagates; on the committer's thread it drops the write, with a console
    // line. False (nothing changed) when the result cannot be encoded, or fn could not run.
    using UpdateFunction = std::function<std::optional<PlistValue>(std::optional<PlistValue>)>;
    bool update(const std::string& key, UpdateFunction fn);
    // The same, and once the write has committed (or failed, or changed nothing), done gets the value
    // fn received and the one it returned in its last run, and whether it committed. Called on the
    // caller's thread or the committer's, with no lock held. With visibleWhileKept false, a kept
    // update is not seen by this process's reads before it commits (they see what is stored): for a
    // value that must never be seen to change, such as an identifier made once.
    using UpdateDone = std::function<void(bool committed, const std::optional<PlistValue>& before,
                                          const std::optional<PlistValue>& after)>;
    bool update(const std::string& key, UpdateFunction fn, UpdateDone done, bool visibleWhileKept = true);

    struct View;  // internal

private:
    UserDefaults(std::string suiteName, std::string path);
    bool stage(const std::string& key, std::optional<std::string> blob);  // a set or removal
    std::optional<std::string> currentBlob(const std::string& key) const;

    std::string suiteName_;
    std::string path_;
    std::shared_ptr<groupdb::Database> db_;
    std::shared_ptr<View> view_;  // this process's kept writes, as its reads see them
};

}  // namespace norvia::platform
