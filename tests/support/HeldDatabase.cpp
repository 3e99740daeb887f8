/*
 * Takes a lock in a child process and steers it through two pipes: the child sends a byte once it
 * has the lock, then blocks on the other pipe until release() writes to it. finish() releases,
 * waits for the child and keeps its exit code, and the destructor takes the same path.
 */
#include "HeldDatabase.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/file.h>
#include <unistd.h>

namespace norvia::test {

HeldDatabase::HeldDatabase(const std::string& databasePath, Lock lock) {
    int held[2];
    if (::pipe(held) != 0 || ::pipe(release_) != 0) return;
    child_ = ChildProcess([&] {
        ::close(held[0]);
        ::close(release_[1]);
        sqlite3* db = nullptr;
        int fd = -1;
        if (lock == Lock::write) {
            if (sqlite3_open_v2(databasePath.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) return 1;
            sqlite3_busy_timeout(db, 5000);
            if (sqlite3_exec(db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr) != SQLITE_OK) return 2;
        } else {
            fd = ::open((databasePath + ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
            if (fd < 0 || ::flock(fd, LOCK_EX) != 0) return 3;
        }
        char c = 'h';
        if (::write(held[1], &c, 1) != 1) return 4;
        if (::read(release_[0], &c, 1) != 1) c = 'd';  // the test process is gone
        if (db) {
            sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
            sqlite3_close_v2(db);
        }
        if (fd >= 0) ::close(fd);
        return 0;
    });
    ::close(held[1]);
    ::close(release_[0]);
    release_[0] = -1;
    char c;
    // A child that fails before locking exits without writing; with this process's write end
    // closed, the read then meets end of file and held_ stays false.
    held_ = ::read(held[0], &c, 1) == 1;
    ::close(held[0]);
}

HeldDatabase::~HeldDatabase() { finish(); }

void HeldDatabase::release() {
    if (release_[1] < 0) return;
    if (::write(release_[1], "r", 1) != 1) held_ = false;
    ::close(release_[1]);
    release_[1] = -1;
}

int HeldDatabase::finish() {
    release();
    // A repeated call returns the stored code; a child that never started gives -1.
    if (!child_.started() || code_) return code_.value_or(-1);
    code_ = child_.wait(30).exitCode();
    return *code_;
}

}  // namespace norvia::test
