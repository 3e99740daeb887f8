// Crash capture in real child processes: each handled signal, an uncaught exception and a crash while
// the heap lock is held leave the readable report and the record, and the process still ends with
// its signal.
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <ctime>
#include <functional>
#include <memory>
#include <optional>
#include <ostream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "NorviaPlatform/FileManager.h"
#include "NorviaPlatform/UIDevice.h"
#include "NorviaVaask/ZqCrashLogger.h"
#include "crash/ZqCrashLogFile.h"
#include "TempAppGroup.h"

namespace norvia {
namespace {

using platform::FileManager;

// Each test forks a child that registers the logger and dies, while the parent waits and then
// reads the wait status, the report and the record files from a temporary folder. The small
// functions below each bring about one kind of crash. The fixture sets the host and device values
// before the fork, so the child inherits them, and its checkers take the report apart line by
// line. The files may be read only after the child has ended. The crash functions take no
// arguments, so the bus error gets its path through this variable, set by the fixture.
std::string g_busFile;  // file whose mapping is cut short for the bus error

// The pointer itself is volatile so that the compiler cannot see it is null and drop or replace
// the store. The write faults at address 0, which the parameter table expects together with
// SEGV_MAPERR.
void nullWrite() {
    volatile int* volatile target = nullptr;
    *target = 1;
}

// Runs off the end of the thread's stack: the handler can only run on the alternate stack.
int recurse(int depth) {
    // Makes each call use at least 1 KB of stack, so a stack of 8 MB is gone after about 8000
    // calls at most.
    volatile char pad[1024];
    pad[0] = static_cast<char>(depth);
    if (depth < 0) return pad[0];
    // Reading the array after the call keeps this frame in use; a plain tail call could be turned
    // into a loop that never exhausts the stack.
    return recurse(depth + 1) + pad[0];
}
void stackOverflow() { recurse(0); }

void busError() {
    const int fd = ::open(g_busFile.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
    // If a preparation step fails, the function returns and the child exits with status 4, so the
    // test fails instead of passing without a crash.
    if (fd < 0 || ::ftruncate(fd, 4096) != 0) return;
    void* page = ::mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    // Cutting the file to zero leaves the mapping in place with nothing behind it. Touching the
    // page then raises SIGBUS with BUS_ADRERR rather than SIGSEGV.
    if (page == MAP_FAILED || ::ftruncate(fd, 0) != 0) return;
    *static_cast<volatile char*>(page) = 1;
}

// glibc detects the second free of a chunk and aborts from inside free() while it holds the arena
// lock (the lock is only taken once the process has had a second thread).
void doubleFreeUnderHeapLock() {
    std::thread([] {}).join();
    // Calling through a volatile pointer hides free from the compiler, which could otherwise
    // remove the allocation or reason about the double free.
    void (*volatile release)(void*) = std::free;
    // 4000 bytes is more than glibc's per-thread cache takes by default, so the free goes to the
    // arena and its lock.
    void* chunk = std::malloc(4000);
    void* guard = std::malloc(4000);  // keeps the chunk from merging with the top of the heap
    release(chunk);
    release(chunk);
    release(guard);
}

[[noreturn]] void throwRuntimeError() { throw std::runtime_error("boom: the flux capacitor"); }
// An int has no what(), so this drives the fallback reason "unknown exception".
[[noreturn]] void throwInteger() { throw 42; }

// A closing line feed yields one more, empty entry: "a\nb\n" gives "a", "b" and "". The report
// checks use this to tell whether the last line was ended.
std::vector<std::string> splitLines(const std::string& text) {
    std::vector<std::string> lines;
    size_t start = 0;
    for (;;) {
        const size_t eol = text.find('\n', start);
        lines.push_back(text.substr(start, eol == std::string::npos ? std::string::npos : eol - start));
        if (eol == std::string::npos) return lines;
        start = eol + 1;
    }
}


// True when the text has the shape: '#' stands for a decimal digit, 'X' for an upper-case hexadecimal one.
bool hasShape(const std::string& text, const std::string& shape) {
    // Equal lengths are required first, so the loop can index both strings with the same position.
    if (text.size() != shape.size()) return false;
    for (size_t k = 0; k < text.size(); ++k) {
        const char c = text[k];
        const bool ok = shape[k] == '#'   ? (c >= '0' && c <= '9')
                        : shape[k] == 'X' ? ((c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'))
                                          : c == shape[k];
        if (!ok) return false;
    }
    return true;
}

// "crash-<digits>-<digits>.zqcrash"
bool isRecordName(const std::string& name) {
    const std::string head = "crash-", tail = ".zqcrash";
    // The name must be longer than both fixed parts together, which also keeps the length computed
    // for the middle from wrapping below zero.
    if (name.size() <= head.size() + tail.size() || name.rfind(head, 0) != 0 ||
        name.compare(name.size() - tail.size(), tail.size(), tail) != 0)
        return false;
    const std::string middle = name.substr(head.size(), name.size() - head.size() - tail.size());
    const size_t dash = middle.find('-');
    if (dash == std::string::npos || dash == 0 || dash + 1 == middle.size()) return false;
    // Exactly one dash may separate the numbers: "12-34" passes, while "12-3-4" fails on its
    // second dash and "-34" or "12-" failed above for an empty number.
    return middle.find_first_not_of("0123456789-") == std::string::npos && middle.find('-', dash + 1) == std::string::npos;
}

// The quoted form an entry has in the report's stack list.
std::string quoted(const std::string& entry) {
    // Four spaces of indent, then the entry in quotes with quotes and backslashes escaped, so a"b
    // becomes "a\"b". The comma between entries is left to the caller.
    std::string out = "    \"";
    for (char c : entry) {
        if (c == '"' || c == '\\') out += '\\';
        out += c;
    }
    return out + "\"";
}

class CrashCapture : public ::testing::Test {
protected:
    void SetUp() override {
#ifdef NORVIA_SANITIZED
        // The skip returns from SetUp at once, so group_ stays null and TearDown has nothing to
        // restore.
        GTEST_SKIP() << "the sanitizers own the fatal signals";
#endif
        group_ = std::make_unique<test::TempAppGroup>();
        group_->setHostInfo({{"CFBundleName", "CrashHost"}, {"CFBundleShortVersionString", "1.2.3"},
                             {"CFBundleVersion", "45"}});
        logDir_ = group_->documentsDirectory() + "/crashlog";
        stdoutPath_ = group_->root() + "/child.out";
        g_busFile = group_->root() + "/bus.bin";
        auto& device = platform::ui::Device::current();
        // The device object is shared by the whole test process, so its version is kept here and
        // put back in TearDown for the tests that follow.
        savedSystemVersion_ = device.systemVersion();
        device.setSystemVersion("16.4");
        device.setMachineIdentifierOverride("iPhone14,2");
    }

    void TearDown() override {
        if (!group_) return;
        auto& device = platform::ui::Device::current();
        device.setSystemVersion(savedSystemVersion_);
        device.setMachineIdentifierOverride(std::nullopt);
    }

    // Forks a child that registers the logger and then runs crash(); returns its wait status.
    int runChild(const std::function<void()>& crash, int registrations = 1) {
        // The child is a copy of the test process, so crash() may use anything the test captured,
        // but its changes in memory never reach the parent; only files and the wait status do.
        const pid_t pid = fork();
        if (pid == 0) {
            struct rlimit noCore {0, 0};
            setrlimit(RLIMIT_CORE, &noCore);
            const int out = ::open(stdoutPath_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            const int devNull = ::open("/dev/null", O_WRONLY);
            // _exit leaves without running the exit handlers or flushing the buffers copied from
            // the parent. The statuses tell failures apart: 2 for the output files, 3 for a
            // refused registration, 4 for a crash function that returned.
            if (out < 0 || devNull < 0) _exit(2);
            dup2(out, STDOUT_FILENO);
            dup2(devNull, STDERR_FILENO);
            for (int k = 0; k < registrations; ++k)
                if (!ZqCrashLogger::registerLogger()) _exit(3);
            crash();
            _exit(4);
        }
        EXPECT_GT(pid, 0);
        int status = 0;
        // A handler that deadlocks must fail the test, not hang it.
        for (int k = 0; k < 3000; ++k) {
            // Polls without blocking, 3000 times with 10 ms between, which gives the child about
            // 30 seconds.
            if (waitpid(pid, &status, WNOHANG) == pid) return status;
            usleep(10000);
        }
        kill(pid, SIGKILL);
        // Collects the killed child so that no zombie remains; the status now shows SIGKILL, which
        // the callers' signal checks reject as well.
        waitpid(pid, &status, 0);
        ADD_FAILURE() << "the crashing child hung";
        return status;
    }

    // A missing report reads as empty text, so the checks that follow fail with a message of their
    // own.
    std::string report() const { return FileManager::defaultManager().contentsOfFile(logDir_ + "/crash.txt").value_or(""); }
    std::string childStdout() const { return FileManager::defaultManager().contentsOfFile(stdoutPath_).value_or(""); }

    // The record files of the log folder, decoded; fails when anything else but the report lies there.
    std::vector<ZqCrashLogFile> records() const {
        std::vector<ZqCrashLogFile> out;
        for (const auto& name : FileManager::defaultManager().contentsOfDirectory(logDir_)) {
            if (name == "crash.txt") continue;
            EXPECT_TRUE(isRecordName(name)) << name;
            auto record = ZqCrashLogFile::createFromLogFileName(logDir_ + "/" + name);
            EXPECT_TRUE(record) << name;
            if (record) out.push_back(*record);
        }
        return out;
    }

    static void expectRecentTime(const std::string& text) {
        // The shape is checked first because strptime also accepts numbers without their leading
        // zeros.
        ASSERT_TRUE(hasShape(text, "####-##-## ##:##:##")) << text;
        struct tm parsed {};
        ASSERT_TRUE(strptime(text.c_str(), "%Y-%m-%d %H:%M:%S", &parsed));
        // Lets mktime work out whether daylight saving time applies. With the zero from
        // initialisation, a summer time would be read an hour off and miss the 600 second limit.
        parsed.tm_isdst = -1;
        EXPECT_LT(std::abs(std::difftime(std::mktime(&parsed), std::time(nullptr))), 600.0) << text;
    }

    // Checks the nine lines of a signal report and returns its stack entries (still quoted).
    std::vector<std::string> checkSignalReport(const std::string& text, int sig, std::optional<int> code,
                                               std::optional<uint32_t> address) {
        std::vector<std::string> stack;
        const auto lines = splitLines(text);
        EXPECT_GE(lines.size(), 12u) << text;
        // The fatal assertions need a function returning void, so a plain expectation and an early
        // return protect the indexing below.
        if (lines.size() < 12) return stack;
        EXPECT_EQ(lines[0], "FROM signal: CrashHost");
        EXPECT_EQ(lines[1], "VERSION: 1.2.3BUILD: 45");
        EXPECT_EQ(lines[2], "TYPE: 2");
        if (code) {
            EXPECT_EQ(lines[3], "CODE: " + std::to_string(*code));
        } else {
            EXPECT_EQ(lines[3].substr(0, 6), "CODE: ");
        }
        EXPECT_EQ(lines[4], "STACK: (");
        size_t k = 5;
        // Entries are indented and quoted, so a line that is only a closing parenthesis ends the
        // list, and k stays on it.
        for (; k < lines.size() && lines[k] != ")"; ++k) stack.push_back(lines[k]);
        EXPECT_GE(stack.size(), 1u);
        EXPECT_LE(stack.size(), 19u);
        // Seven pieces follow the parenthesis: three of info, then OS, DEVICE, TIME and the empty
        // one after the last line feed. With three entries k is 8 and the total is 16.
        EXPECT_EQ(lines.size(), k + 8) << text;
        if (lines.size() != k + 8) return stack;
        EXPECT_EQ(lines[k + 1], "Info: signal:" + std::to_string(sig));
        EXPECT_TRUE(hasShape(lines[k + 2], "address:0xXXXXXXXX")) << lines[k + 2];
        if (address) {
            char expected[32];
            snprintf(expected, sizeof expected, "address:0x%08X", *address);
            EXPECT_EQ(lines[k + 2], expected);
        }
        EXPECT_FALSE(lines[k + 3].empty());  // the fault address's symbol line
        EXPECT_EQ(lines[k + 4], "OS: 16.4");
        EXPECT_EQ(lines[k + 5], "DEVICE: iPhone14,2");
        EXPECT_EQ(lines[k + 6].substr(0, 6), "TIME: ");
        expectRecentTime(lines[k + 6].substr(6));
        EXPECT_EQ(lines[k + 7], "");  // the last line ends with a line feed
        return stack;
    }

    std::unique_ptr<test::TempAppGroup> group_;
    std::string logDir_, stdoutPath_, savedSystemVersion_;
};

struct SignalCase {
    const char* name;
    void (*crash)();
    int signal;
    // Absent means the case does not fix the value; the report then needs only the label, and the
    // record must still agree with the report.
    std::optional<int> code;
    std::optional<uint32_t> address;
};

// GoogleTest finds this overload by the argument's type and prints the case name instead of the
// raw bytes of the struct.
void PrintTo(const SignalCase& c, std::ostream* os) { *os << c.name; }

class CrashSignal : public CrashCapture, public ::testing::WithParamInterface<SignalCase> {};

TEST_P(CrashSignal, WritesReportAndRecordAndEndsWithTheSignal) {
    const SignalCase& c = GetParam();
    const int status = runChild(c.crash);
    // Being ended by a signal shows that the handler passed the crash on after writing; a handler
    // that simply exited would fail here.
    ASSERT_TRUE(WIFSIGNALED(status)) << "status " << status;
    EXPECT_EQ(WTERMSIG(status), c.signal);

    const std::string text = report();
    const auto stack = checkSignalReport(text, c.signal, c.code, c.address);
    EXPECT_EQ(childStdout(), logDir_ + "\n");

    const auto stored = records();
    ASSERT_EQ(stored.size(), 1u);
    const ZqCrashLogFile& r = stored[0];
    EXPECT_EQ(r.type, 2);
    if (c.code) {
        EXPECT_EQ(r.code, *c.code);
    }
    EXPECT_NE(text.find("\nCODE: " + std::to_string(r.code) + "\n"), std::string::npos);
    EXPECT_EQ(r.appVersion, "1.2.3");
    EXPECT_EQ(r.buildVersion, "45");
    ASSERT_TRUE(r.info);
    // The info spans three report lines, so it is searched for as one block between its label and
    // the OS line.
    EXPECT_NE(text.find("Info: " + *r.info + "\nOS: "), std::string::npos);
    if (c.address) {
        EXPECT_EQ(r.address, *c.address);
    }
    ASSERT_TRUE(r.callStack);
    ASSERT_EQ(r.callStack->size(), stack.size());
    // The record holds the raw entries and the report the quoted ones, with a comma after each but
    // the last.
    for (size_t k = 0; k < stack.size(); ++k)
        EXPECT_EQ(stack[k], quoted((*r.callStack)[k]) + (k + 1 < stack.size() ? "," : ""));
}

// raise and abort send the signal from within the process, hence SI_TKILL, while real faults carry
// a code from the kernel. The last argument names each test after its case.
INSTANTIATE_TEST_SUITE_P(
    EachHandledSignal, CrashSignal,
    ::testing::Values(SignalCase{"RaisedSegv", [] { raise(SIGSEGV); }, SIGSEGV, SI_TKILL, std::nullopt},
                      SignalCase{"NullWrite", nullWrite, SIGSEGV, SEGV_MAPERR, 0u},
                      SignalCase{"StackOverflow", stackOverflow, SIGSEGV, std::nullopt, std::nullopt},
                      SignalCase{"Abort", [] { std::abort(); }, SIGABRT, SI_TKILL, std::nullopt},
                      SignalCase{"RaisedFpe", [] { raise(SIGFPE); }, SIGFPE, SI_TKILL, std::nullopt},
                      SignalCase{"BusError", busError, SIGBUS, BUS_ADRERR, std::nullopt},
                      SignalCase{"RaisedIll", [] { raise(SIGILL); }, SIGILL, SI_TKILL, std::nullopt},
                      SignalCase{"RaisedTrap", [] { raise(SIGTRAP); }, SIGTRAP, SI_TKILL, std::nullopt}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(CrashCapture, CrashInsideMallocWithTheHeapLockHeldStillLeavesAReport) {
    // The abort happens while this thread holds the arena lock, so a handler that allocated from
    // that arena would wait forever and be reported as hung.
    const int status = runChild(doubleFreeUnderHeapLock);
    ASSERT_TRUE(WIFSIGNALED(status)) << "status " << status;
    EXPECT_EQ(WTERMSIG(status), SIGABRT);
    checkSignalReport(report(), SIGABRT, SI_TKILL, std::nullopt);
    EXPECT_EQ(records().size(), 1u);
}

TEST_F(CrashCapture, UncaughtExceptionWritesItsReportAndAborts) {
    struct Case {
        void (*crash)();
        const char* reason;
    };
    for (const Case& c : {Case{throwRuntimeError, "boom: the flux capacitor"}, Case{throwInteger, "unknown exception"}}) {
        SCOPED_TRACE(c.reason);
        // Removes what the previous pass left, since each pass expects exactly one record.
        FileManager::defaultManager().removeItem(logDir_);
        // Thrown on a thread of its own: nothing there catches it (the test body would).
        const int status = runChild([&] { std::thread(c.crash).join(); });
        ASSERT_TRUE(WIFSIGNALED(status)) << "status " << status;
        EXPECT_EQ(WTERMSIG(status), SIGABRT);

        const auto lines = splitLines(report());
        // Five lines stand before the stack entries and five from the closing parenthesis on, so
        // ten is the count for an empty stack.
        ASSERT_GE(lines.size(), 10u);
        EXPECT_EQ(lines[0], "From exception: CrashHost");
        EXPECT_EQ(lines[1], "Version: 1.2.3 build: 45");
        EXPECT_EQ(lines[2], "Type: 1");
        EXPECT_EQ(lines[3], std::string("Reason: ") + c.reason);
        EXPECT_EQ(lines[4], "CallStack: (");
        const size_t n = lines.size();
        // The tail is indexed from the end because the number of entries varies.
        EXPECT_EQ(lines[n - 5], ")");
        EXPECT_EQ(lines[n - 4], "Code: 0");
        EXPECT_EQ(lines[n - 3], "Device:iPhone14,2");
        EXPECT_EQ(lines[n - 2], "OS:16.4");
        ASSERT_EQ(lines[n - 1].substr(0, 6), "Time :");  // no line feed after the last line
        expectRecentTime(lines[n - 1].substr(6));
        EXPECT_EQ(childStdout(), logDir_ + "\n");

        const auto stored = records();  // the abort that follows writes no second report
        ASSERT_EQ(stored.size(), 1u);
        EXPECT_EQ(stored[0].type, 1);
        EXPECT_EQ(stored[0].code, 0);
        EXPECT_FALSE(stored[0].info);
        ASSERT_TRUE(stored[0].callStack);
        // A report of 14 lines must therefore match a record with 4 entries.
        EXPECT_EQ(stored[0].callStack->size(), n - 10);
    }
}

TEST_F(CrashCapture, RegisteringAgainWorksAndALaterCrashReplacesTheReport) {
    // Registers twice in the same child; the signal must still end the process and not be caught
    // up in the earlier registration.
    int status = runChild([] { raise(SIGFPE); }, 2);
    ASSERT_TRUE(WIFSIGNALED(status));
    EXPECT_EQ(WTERMSIG(status), SIGFPE);
    EXPECT_NE(report().find("Info: signal:8\n"), std::string::npos);

    status = runChild([] { raise(SIGILL); });
    ASSERT_TRUE(WIFSIGNALED(status));
    EXPECT_EQ(WTERMSIG(status), SIGILL);
    EXPECT_NE(report().find("Info: signal:4\n"), std::string::npos);
    // The report file is replaced, not appended to, so nothing of the first crash may remain in
    // it.
    EXPECT_EQ(report().find("signal:8"), std::string::npos);

    // Each crash keeps its own record until it is uploaded.
    const auto stored = records();
    ASSERT_EQ(stored.size(), 2u);
    std::vector<std::string> infos;
    // Nine characters reach through the line feed, so "signal:4" cannot be mistaken for the start
    // of a longer number.
    for (const auto& r : stored) infos.push_back(r.info.value_or("").substr(0, 9));
    // The folder listing promises no order of crashes, so the texts are sorted before comparing.
    std::sort(infos.begin(), infos.end());
    EXPECT_EQ(infos, (std::vector<std::string>{"signal:4\n", "signal:8\n"}));
}

}  // namespace
}  // namespace norvia
