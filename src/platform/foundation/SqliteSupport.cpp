/*
 * Ties the cleanup of SQLite prepared statements to scope, and takes a file lock between processes
 * with a time limit. A statement that fails to prepare keeps a null stmt_, which the bind calls
 * answer with false. InitLock does its waiting in the constructor and ends either held or with
 * error_ set.
 */
#include "platform/foundation/SqliteSupport.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

#include "platform/foundation/ForkRule.h"

namespace norvia::platform::sqlite {

Statement::Statement(sqlite3* db, const char* sql) {
    if (!db || sqlite3_prepare_v2(db, sql, -1, &stmt_, nullptr) != SQLITE_OK) stmt_ = nullptr;
}

Statement::~Statement() {
    if (owned_) {
        sqlite3_finalize(stmt_);
    } else if (stmt_) {
        // Resetting alone would keep the bound values, so they are cleared too before the cache's
        // next user.
        sqlite3_reset(stmt_);
        sqlite3_clear_bindings(stmt_);
    }
}

bool Statement::bindText(int i, const std::string& s) {
    // SQLITE_TRANSIENT makes SQLite copy the bytes, so s may go away before the statement runs.
    return stmt_ && sqlite3_bind_text(stmt_, i, s.data(), static_cast<int>(s.size()), SQLITE_TRANSIENT) == SQLITE_OK;
}

bool Statement::bindBlob(int i, const std::string& s) {
    return stmt_ && sqlite3_bind_blob(stmt_, i, s.data(), static_cast<int>(s.size()), SQLITE_TRANSIENT) == SQLITE_OK;
}

bool Statement::bindDouble(int i, double v) { return stmt_ && sqlite3_bind_double(stmt_, i, v) == SQLITE_OK; }

bool Statement::bindInt(int i, int64_t v) { return stmt_ && sqlite3_bind_int64(stmt_, i, v) == SQLITE_OK; }

std::string Statement::columnBytes(int i) {
    const void* p = sqlite3_column_blob(stmt_, i);
    int n = sqlite3_column_bytes(stmt_, i);
    // NULL and a zero-length value both come back as an empty string.
    return p && n > 0 ? std::string(static_cast<const char*>(p), static_cast<size_t>(n)) : std::string();
}

InitLock::InitLock(const std::string& path, std::chrono::steady_clock::duration wait) {
    fd_ = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd_ < 0) {
        error_ = errno;
        return;
    }
    const auto deadline = std::chrono::steady_clock::now() + wait;
    // Polls without blocking so that the deadline can be checked; even a wait of zero gets one
    // attempt.
    while (::flock(fd_, LOCK_EX | LOCK_NB) != 0) {
        if ((errno != EWOULDBLOCK && errno != EINTR) || std::chrono::steady_clock::now() >= deadline) {
            // Saved before close, which may overwrite errno. An interrupted last attempt is
            // reported as a timeout.
            error_ = errno == EINTR ? EWOULDBLOCK : errno;
            ::close(fd_);
            fd_ = -1;
            return;
        }
        forking::GatePass::Asleep asleep;  // a fork does not wait for another process's set-up
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    held_ = true;
}

InitLock::~InitLock() {
    if (fd_ >= 0) ::close(fd_);  // releases the lock
}

}  // namespace norvia::platform::sqlite
