// Another process holding one of the app group's databases: a child with a plain SQLite connection
// of its own in a BEGIN IMMEDIATE transaction (the write lock), or holding the database's set-up
// lock file, from the constructor until release() (or until this process ends). The database file
// must exist for the write lock (open the store first).
#pragma once

#include <optional>
#include <string>

#include "ChildProcess.h"

namespace norvia::test {

class HeldDatabase {
public:
    enum class Lock { write, setUp };
    explicit HeldDatabase(const std::string& databasePath, Lock lock = Lock::write);
    ~HeldDatabase();
    HeldDatabase(const HeldDatabase&) = delete;
    HeldDatabase& operator=(const HeldDatabase&) = delete;

    bool held() const { return held_; }
    void release();
    // Releases the lock and gives the child's exit code.
    int finish();

private:
    ChildProcess child_;
    std::optional<int> code_;
    int release_[2] = {-1, -1};
    bool held_ = false;
};

}  // namespace norvia::test
