/*
 * Forks a child that runs a test's function, then polls for its end while draining its captured
 * output. The constructor redirects the child's streams before the body starts and keeps the
 * pipe's read end in the parent. Waiting consumes the child: pid and descriptor go back to -1, the
 * state that also marks a failed start or a moved-from object. A child never waited for is killed
 * and reaped on destruction.
 */
#include "ChildProcess.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <utility>

#include "QuietFork.h"

namespace norvia::test {

bool ChildEnd::exited() const { return reaped && WIFEXITED(status); }
bool ChildEnd::signaled() const { return reaped && WIFSIGNALED(status); }
int ChildEnd::exitCode() const { return exited() ? WEXITSTATUS(status) : -1; }
int ChildEnd::signal() const { return signaled() ? WTERMSIG(status) : 0; }
// A child killed with SIGKILL (9) gives 128 + 9 = 137.
int ChildEnd::code() const { return exited() ? exitCode() : signaled() ? 128 + signal() : -1; }

std::ostream& operator<<(std::ostream& out, const ChildEnd& end) {
    if (!end.reaped) return out << "no child";
    if (end.timedOut) out << "timed out, ";
    if (end.exited()) return out << "exited with " << end.exitCode();
    if (end.signaled()) return out << "ended by signal " << end.signal();
    return out << "wait status " << end.status;
}

namespace {

void readAvailable(int fd, std::string& into) {
    char buffer[4096];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n > 0) {
            into.append(buffer, static_cast<size_t>(n));
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        return;  // end of file, or nothing more for now
    }
}

}  // namespace

ChildProcess::ChildProcess(const std::function<int()>& body, ChildOptions options) : options_(options) {
    int out[2] = {-1, -1};
    // When the pipe can't be made, pid_ stays -1, so wait() returns an end with reaped false.
    if (options_.captureOutput && ::pipe(out) != 0) return;
    pid_ = quietFork();
    if (pid_ == 0) {
        if (options_.captureOutput) {
            ::close(out[0]);
            if (::dup2(out[1], STDOUT_FILENO) < 0) ::_exit(126);
            ::close(out[1]);
        }
        if (options_.quietStderr) {
            const int devNull = ::open("/dev/null", O_WRONLY);
            if (devNull < 0 || ::dup2(devNull, STDERR_FILENO) < 0) ::_exit(126);
        }
        int code = 0;
        try {
            code = body();
        } catch (...) {
            code = kEscapedException;
        }
        ::_exit(code);
    }
    if (options_.captureOutput) {
        ::close(out[1]);
        if (pid_ > 0) {
            // Non-blocking, so that readAvailable returns once the pipe is empty; a blocking read
            // could hold wait() past its deadline.
            outFd_ = out[0];
            ::fcntl(outFd_, F_SETFL, ::fcntl(outFd_, F_GETFL) | O_NONBLOCK);
        } else {
            ::close(out[0]);
        }
    }
}

ChildProcess::ChildProcess(pid_t pid, ChildOptions options) : pid_(pid), options_(options) {
    options_.captureOutput = false;  // its output is wherever its starter sent it
}

ChildProcess::ChildProcess(ChildProcess&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)), outFd_(std::exchange(other.outFd_, -1)), options_(other.options_) {}

ChildProcess& ChildProcess::operator=(ChildProcess&& other) noexcept {
    if (this != &other) {
        // The child held so far is killed and reaped first, since overwriting pid_ would lose
        // track of it.
        end();
        pid_ = std::exchange(other.pid_, -1);
        outFd_ = std::exchange(other.outFd_, -1);
        options_ = other.options_;
    }
    return *this;
}

ChildProcess::~ChildProcess() { end(); }

void ChildProcess::end() {
    if (pid_ > 0) {
        ::kill(pid_, SIGKILL);
        int status = 0;
        while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
        }
        pid_ = -1;
    }
    if (outFd_ >= 0) ::close(outFd_);
    outFd_ = -1;
}

ChildEnd ChildProcess::wait(double timeoutSeconds) {
    options_.timeoutSeconds = timeoutSeconds;
    return wait();
}

ChildEnd ChildProcess::wait() {
    ChildEnd end;
    if (pid_ <= 0) return end;
    using steady = std::chrono::steady_clock;
    const auto deadline = steady::now() + std::chrono::duration<double>(options_.timeoutSeconds);
    for (;;) {
        // Asked before the deadline is checked, so a child that has already ended is reported by
        // its own status even when time is up. With WNOHANG, 0 means it is still running.
        const pid_t got = ::waitpid(pid_, &end.status, WNOHANG);
        if (got == pid_) {
            end.reaped = true;
            break;
        }
        if (got < 0 && errno != EINTR) break;  // not a child of ours (any more)
        if (steady::now() >= deadline) {
            ::kill(pid_, SIGKILL);
            while (::waitpid(pid_, &end.status, 0) < 0 && errno == EINTR) {
            }
            end.reaped = end.timedOut = true;
            break;
        }
        // Reads what the child wrote meanwhile (a full pipe would hold it up), or naps a little.
        if (outFd_ >= 0) {
            pollfd p{outFd_, POLLIN, 0};
            // The 5 ms limit brings the loop back to waitpid and the deadline even when the child
            // writes nothing.
            if (::poll(&p, 1, 5) > 0) readAvailable(outFd_, end.output);
        } else {
            ::usleep(2000);
        }
    }
    // The reaped pid may be reused by the system; clearing it keeps the destructor from killing a
    // stranger, and makes a second wait() return at once with reaped false.
    pid_ = -1;
    if (outFd_ >= 0) {
        // Output written after the last poll is still in the pipe once the child is gone, so it is
        // collected before closing.
        readAvailable(outFd_, end.output);
        ::close(outFd_);
        outFd_ = -1;
    }
    return end;
}

ChildEnd runInChild(const std::function<int()>& body, ChildOptions options) {
    return ChildProcess(body, options).wait();
}

}  // namespace norvia::test
