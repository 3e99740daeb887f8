// Running a piece of a test in a child process of its own and telling how it ended.
//
// The child is forked through quietFork (see QuietFork.h), runs the body and leaves with _exit(the
// body's result), so it runs none of the parent's destructors or atexit handlers. A body that lets an
// exception escape ends the child with kEscapedException. The parent waits with a time limit: a child
// past it is killed, so a hanging child fails its test instead of hanging the run.
//
//   const auto end = test::runInChild([&] { return suite->synchronize() ? 0 : 1; });
//   EXPECT_EQ(end.exitCode(), 0) << end;
#pragma once

#include <sys/types.h>

#include <functional>
#include <ostream>
#include <string>

namespace norvia::test {

// How a child ended.
struct ChildEnd {
    int status = 0;         // the wait status
    bool reaped = false;    // false: there was no child to wait for (fork or waitpid failed)
    bool timedOut = false;  // killed once its time was up
    std::string output;     // what it wrote to its standard output, when that was captured

    bool exited() const;
    bool signaled() const;
    // The exit code, or -1 when the child did not exit (a signal ended it, or there was none).
    int exitCode() const;
    // The signal that ended it, or 0.
    int signal() const;
    // The exit code, 128 + the signal that ended it, or -1: as a shell reports it.
    int code() const;
};
std::ostream& operator<<(std::ostream& out, const ChildEnd& end);

struct ChildOptions {
    double timeoutSeconds = 60;  // real time; generous, for sanitized children on a loaded machine
    bool captureOutput = false;  // the child's standard output goes to a pipe, read into ChildEnd::output
    bool quietStderr = false;    // the child's standard error goes to /dev/null
};

constexpr int kEscapedException = 98;

// A child running body; wait() for its end. A child still running when the object goes is killed
// and reaped.
class ChildProcess {
public:
    ChildProcess() = default;  // no child
    explicit ChildProcess(const std::function<int()>& body, ChildOptions options = {});
    // Takes over a child this process started otherwise (fork and exec, posix_spawn).
    explicit ChildProcess(pid_t pid, ChildOptions options = {});
    ~ChildProcess();
    ChildProcess(ChildProcess&& other) noexcept;
    ChildProcess& operator=(ChildProcess&& other) noexcept;
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    pid_t pid() const { return pid_; }
    bool started() const { return pid_ > 0; }
    // Until the child ends or the options' time limit has passed (then it is killed). Once only.
    ChildEnd wait();
    ChildEnd wait(double timeoutSeconds);

private:
    void end();  // kills and reaps a child still running
    pid_t pid_ = -1;
    int outFd_ = -1;
    ChildOptions options_;
};

// Runs body in a child and waits for its end.
ChildEnd runInChild(const std::function<int()>& body, ChildOptions options = {});

}  // namespace norvia::test
