// What the platform's SQLite code shares: statements that finalize themselves, and the lock file that
// serialises setting up a connection across processes (see GroupDatabase.h). Internal to the
// platform layer.
#pragma once

#include <sqlite3.h>

#include <chrono>
#include <cstdint>
#include <string>

namespace norvia::platform::sqlite {

// A prepared statement: owned (finalized when it goes) or borrowed from a cache (reset and unbound
// when it goes). Every call is safe on a statement that failed to prepare.
class Statement {
public:
    Statement(sqlite3* db, const char* sql);
    explicit Statement(sqlite3_stmt* borrowed) : stmt_(borrowed), owned_(false) {}
    ~Statement();
    Statement(const Statement&) = delete;
    Statement& operator=(const Statement&) = delete;
    explicit operator bool() const { return stmt_ != nullptr; }

    bool bindText(int i, const std::string& s);
    bool bindBlob(int i, const std::string& s);
    bool bindDouble(int i, double v);
    bool bindInt(int i, int64_t v);
    int step() { return stmt_ ? sqlite3_step(stmt_) : SQLITE_MISUSE; }
    bool run() { return step() == SQLITE_DONE; }
    int64_t columnInt(int i) { return sqlite3_column_int64(stmt_, i); }
    double columnDouble(int i) { return sqlite3_column_double(stmt_, i); }
    std::string columnBytes(int i);

private:
    sqlite3_stmt* stmt_ = nullptr;
    bool owned_ = true;
};

inline bool exec(sqlite3* db, const char* sql) { return sqlite3_exec(db, sql, nullptr, nullptr, nullptr) == SQLITE_OK; }

// An exclusive flock on a file of its own beside the database, held while a connection is set up, so
// that processes opening a new database at the same moment do not contend for the switch to WAL.
// Waits at most `wait`; error() then tells why it is not held (EWOULDBLOCK: another process holds it).
class InitLock {
public:
    InitLock(const std::string& path, std::chrono::steady_clock::duration wait);
    ~InitLock();
    InitLock(const InitLock&) = delete;
    InitLock& operator=(const InitLock&) = delete;
    bool held() const { return held_; }
    int error() const { return error_; }

private:
    int fd_ = -1;
    bool held_ = false;
    int error_ = 0;
};

}  // namespace norvia::platform::sqlite
