// The engine under the app group's databases: the user-defaults suites and the notification centre's
// store. Each is one SQLite database (WAL) written by several processes at once (the app and its
// extensions); what they share lives here, so both behave alike:
//
// Opening: connections are set up one at a time under a lock file beside the database (so processes
// creating it at the same moment do not race for the switch to WAL). A file that is not a database or
// fails SQLite's quick check is set aside: renamed beside it with its -wal, -shm and -journal files,
// said on the console with both paths, and a new database started. Every use checks that the file
// at the path is still the one the connection has (another process may have set it aside), and
// opens it again otherwise.
//
// Errors: a lock held by another process is waited for only briefly. Any other error (a read-only
// file or folder, a full disk, an I/O error) is said once on the console with the path and the error
// when first met, is tried again at most once a second, and is given to the writes that ask for it.
//
// Writes: a write runs in one transaction. On the caller's thread it is at most one short try, and
// only when nothing is kept ahead of it; a write that does not get the lock at once is kept, and the
// process's committer thread commits the kept writes in order, as soon as the lock frees. A kept
// write is also appended to a journal file of this process beside the database: when the process
// ends first (an exit while the lock is held, a crash, a kill), the next process of the group that
// opens or writes the database takes its writes in, each once.
//
// Reads: a read of a database that cannot be opened yet is told apart from one that found nothing
// (the store decides what to answer), and code that decides on what it reads can wait until the
// database can be read.
//
// Forks: a forked child closes what it inherited (connections, the journal), renews the locks, and
// forgets the parent's kept writes, which stay the parent's to commit (see ForkRule.h).
//
// Internal to the platform layer.
#pragma once

#include <sqlite3.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace norvia::platform::groupdb {

// Why a database could not be read or written.
struct Failure {
    int code = SQLITE_ERROR;  // SQLite's primary result code; SQLITE_BUSY for a lock held elsewhere
    std::string text;         // what went wrong, as the console and completions tell it
    bool busy() const { return code == SQLITE_BUSY || code == SQLITE_LOCKED; }
};

// The connection a read or a write runs on.
class Connection {
public:
    explicit Connection(sqlite3* db) : db_(db) {}
    ~Connection();
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    sqlite3* handle() const { return db_; }
    // The connection's statement for the text (one of the caller's literals, known by its address),
    // prepared once; reset and unbound when the borrowing sqlite::Statement goes.
    sqlite3_stmt* cached(const char* sql);

private:
    friend class Database;
    sqlite3* db_;
    std::map<const char*, sqlite3_stmt*> statements_;
};

// What a store keeps in its database, and how it takes in a write of another process's journal.
struct Schema {
    // Names the store on the console, as a sentence starts: "The storage suite group.x.norviaVaask".
    std::string label;
    // Creates the store's tables, or brings those of an earlier build up to date; runs in a write
    // transaction when the database is opened. False when it cannot.
    std::function<bool(Connection&)> create;
    // Applies one journalled write (a Write's record) inside a write transaction, as a Write's body
    // does. A record refused is passed over, with a console line.
    std::function<int(Connection&, const std::string& record)> replay;
};

// What a write's body returns when the store will not take the write (the value cannot be encoded,
// a record is too large): the write fails, and the rest of its transaction goes on.
inline constexpr int kRefused = SQLITE_CONSTRAINT;

// One write handed to a database.
struct Write {
    // The write, inside a write transaction: SQLITE_OK, kRefused, or the SQLite code a statement
    // failed with (a busy lock keeps the write, another error is the database's). Runs once, when the
    // write commits (a try that does not get the lock does not run it). May throw: a throw on the
    // caller's thread rolls back and reaches the caller; one on the committer's thread fails the
    // write with a console line.
    std::function<int(Connection&)> body;
    // The write as another process applies it from the journal (Schema::replay) when this process
    // ends before committing it. Empty: not journalled (it goes with the process).
    std::string record;
    // For a write whose journal record depends on what is stored when it is kept: called under the
    // database's lock at the moment the write is kept (before it is journalled), with the connection
    // to read from (nullptr while the database is not open); its result is the record.
    std::function<std::string(Connection*)> keptRecord;
    // What the write is, for console lines ("nv_url", "the request \"x\"").
    std::string what;
    // Called when a transaction that ran the body did not commit (the body may run again later), so
    // the write can undo what it did outside the database (files it made). Under the database's lock.
    std::function<void()> undone;
    // Called under the database's lock when a kept write leaves the queue (committed or failed),
    // before done(): what the store keeps of it beside the database (what this process's reads
    // see) goes in the same step as the database takes it.
    std::function<void()> leftQueue;
    // Called once, with no lock held, on the caller's thread or the committer's: nullptr when the
    // write committed, else why it did not. (A write not kept because of its tag is never called.)
    std::function<void(const Failure*)> done;
    // An error other than a busy lock fails the write at once; without this the write is kept and
    // tried again.
    bool failOnError = false;
    // A kept write with the same tag is not kept again (a write that only needs to happen once more,
    // such as delivering what is due).
    std::string tag;
    // What the write replaces outright (a key it sets or removes): it takes the place of an earlier
    // kept write that replaces the same, unless a kept write that reads it (readsFrom) lies between.
    // (Only what this process's queue holds changes: the database ends the same.)
    std::string replaces;
    std::string readsFrom;
};

// The record of a kept write, as the journal keeps it: fields one after another, each behind its
// length, and read back with the same checks (a journal is outside input).
class RecordWriter {
public:
    RecordWriter& field(const std::optional<std::string>& bytes);
    RecordWriter& number(std::int64_t n);
    RecordWriter& real(double d);
    std::string take() { return std::move(out_); }

private:
    std::string out_;
};

class RecordReader {
public:
    explicit RecordReader(const std::string& bytes) : in_(bytes) {}
    bool field(std::optional<std::string>* out);
    bool text(std::string* out);  // a field that must be present
    bool number(std::int64_t* out);
    bool real(double* out);
    bool atEnd() const { return at_ == in_.size(); }

private:
    const std::string& in_;
    std::size_t at_ = 0;
};

enum class Outcome {
    committed,  // done when the call returned
    kept,       // kept: the committer commits it (its done() tells when)
    failed,     // not taken (its done() has been called with why)
};

class Database : public std::enable_shared_from_this<Database> {
public:
    // The database at `path` in this process: one instance per path, made (and the file opened,
    // with one short try for its set-up lock) on first use. An empty path gives a database of this
    // process's memory only, a new one per call.
    static std::shared_ptr<Database> at(const std::string& path, const Schema& schema);

    ~Database();
    Database(const Database&) = delete;
    Database& operator=(const Database&) = delete;

    const std::string& path() const { return path_; }
    const std::string& label() const { return schema_.label; }

    // Runs fn for one read, under the database's lock: with the connection, or with nullptr when the
    // database cannot be read now (fn may still answer from what it keeps beside the database). fn
    // returns the SQLite code its statements ended with (SQLITE_OK, SQLITE_DONE and SQLITE_ROW count
    // as success). Absent when the database was read; else why it could not be.
    std::optional<Failure> read(const std::function<int(Connection*)>& fn);
    // Whether a read can be made now (trying to open the database when it is not open).
    bool readable();
    // Waits until a read can be made, at most `timeout`; false when it cannot be made by then, or an
    // error other than a busy lock stands in the way. Never on the host's thread.
    bool waitUntilReadable(std::chrono::steady_clock::duration timeout);
    // Why the database is not open, when it is not (also for a forked child that has not used it
    // yet: absent).
    std::optional<Failure> openFailure() const;

    // Commits the write, or keeps it (see the top of this file).
    Outcome write(Write w);
    // Writes this process keeps for the database.
    std::size_t keptCount() const;
    // Runs fn once every write handed over before this call has committed or failed: at once when
    // nothing is kept, else on the committer's thread (or at exit), with no lock held.
    void afterKept(std::function<void()> fn);
    // Asks for what is kept to be committed now: the committer is woken (or, where there is none,
    // one short try is made here). True when nothing is kept.
    bool flush();
    // Waits until nothing is kept, at most `timeout`. Never on the host's thread.
    bool waitUntilCommitted(std::chrono::steady_clock::duration timeout);

    // A stamp for a write that has seen a stored write stamped `seen`: later than it and than every
    // stamp this process gave out, and not before now (nanoseconds since 1970). So a write is never
    // ordered before a write it has seen, whatever the clocks of the processes say.
    static std::int64_t stampAfter(std::int64_t seen);

    // How long a write on the caller's thread waits for the lock (the one short try).
    static constexpr auto kCallerTry = std::chrono::microseconds(500);

    struct State;

private:
    friend struct Committer;
    Database(std::string path, Schema schema);
    std::string path_;
    Schema schema_;
    std::unique_ptr<State> s_;
};

}  // namespace norvia::platform::groupdb
