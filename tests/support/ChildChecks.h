// Checks made in a child that runs the test binary again (a death test's child): GoogleTest's
// assertions there never reach the parent, so the child counts its failures, names each on stderr,
// and ends with code 0 only when every check held.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace norvia::test {

class ChildChecks {
public:
    void operator()(bool ok, const std::string& what) {
        if (ok) return;
        ++failures_;
        std::fprintf(stderr, "FAILED: %s\n", what.c_str());
    }
    // Ends the child: code 0 when every check held, 1 otherwise.
    [[noreturn]] void exit() const {
        std::fflush(stderr);
        std::_Exit(failures_ == 0 ? 0 : 1);
    }

private:
    int failures_ = 0;
};

// Death tests of this scope run their child as the test binary run again ("threadsafe"), so the
// child starts single-threaded; the earlier style comes back at the end of the scope.
class ReexecutedDeathTests {
public:
    ReexecutedDeathTests() : style_(GTEST_FLAG_GET(death_test_style)) {
        GTEST_FLAG_SET(death_test_style, "threadsafe");
    }
    ~ReexecutedDeathTests() { GTEST_FLAG_SET(death_test_style, style_); }
    ReexecutedDeathTests(const ReexecutedDeathTests&) = delete;
    ReexecutedDeathTests& operator=(const ReexecutedDeathTests&) = delete;

private:
    std::string style_;
};

}  // namespace norvia::test
