// Crash capture in real child processes: each handled signal, an uncaught exception and a crash while
// the heap lock is held leave the readable report and the record, and the process still ends with
// its signal; so do crashes racing on several threads, stack overflows on platform threads, a crash
// after the log folder was removed, an exception escaping a notification observer and one whose
// reason faults when it is read.
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <functional>
#include <memory>
#include <optional>
#include <ostream>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "ChildProcess.h"
#include "ConsoleCapture.h"
#include "LoopbackServer.h"
#include "NorviaPlatform/Dispatch.h"
#include "NorviaPlatform/FileManager.h"
#include "NorviaPlatform/NotificationCenter.h"
#include "NorviaPlatform/OperationQueue.h"
#include "NorviaPlatform/UIDevice.h"
#include "NorviaVaask/ZqCrashLogger.h"
#include "NorviaVaask/ZqCrashReporter.h"
#include "TempAppGroup.h"
#include "UploadedForm.h"
#include "crash/CrashUpload.h"
#include "crash/CrashWriter.h"
#include "crash/ZqCrashLogFile.h"

// Outside any anonymous namespace, and the test program exports its symbols: the symbol lines of a
// captured stack name this function. It throws unconditionally: a conditional throw is moved to a
// separate cold part that carries no exported name.
[[gnu::noinline]] void crashTestThrowsFromHere() { throw std::runtime_error("boom: the flux capacitor"); }

// An exception whose reason cannot be read: what() faults, or hands out a text that runs into an
// unreadable page without ending. (Its constructor may throw, as runtime_error's may, so the throw is
// not the last call of the function below and the stack's line for it names the function.)
struct UnreadableReason : std::exception {
    enum class Kind { faults, unterminated };
    UnreadableReason(Kind k, std::string text) : kind(k), note(std::move(text)) {}
    const char* what() const noexcept override;
    Kind kind;
    std::string note;
};
[[gnu::noinline]] void crashTestThrowsUnreadableFromHere(UnreadableReason::Kind kind) {
    throw UnreadableReason(kind, "what() does not give this");
}

namespace norvia {
namespace {

using platform::FileManager;

std::string g_busFile;  // file whose mapping is cut short for the bus error

void nullWrite() {
    volatile int* volatile target = nullptr;
    *target = 1;
}

// Runs off the end of the thread's stack: the handler can only run on the alternate stack.
int recurse(int depth) {
    volatile char pad[1024];
    pad[0] = static_cast<char>(depth);
    if (depth < 0) return pad[0];
    return recurse(depth + 1) + pad[0];
}
void stackOverflow() { recurse(0); }

void busError() {
    const int fd = ::open(g_busFile.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
    if (fd < 0 || ::ftruncate(fd, 4096) != 0) return;
    void* page = ::mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (page == MAP_FAILED || ::ftruncate(fd, 0) != 0) return;
    *static_cast<volatile char*>(page) = 1;
}

// glibc detects the second free of a chunk and aborts from inside free() while it holds the arena
// lock (the lock is only taken once the process has had a second thread).
void doubleFreeUnderHeapLock() {
    std::thread([] {}).join();
    void (*volatile release)(void*) = std::free;
    void* chunk = std::malloc(4000);
    void* guard = std::malloc(4000);  // keeps the chunk from merging with the top of the heap
    release(chunk);
    release(chunk);
    release(guard);
}

[[noreturn]] void throwRuntimeError() { throw std::runtime_error("boom: the flux capacitor"); }

void throwFromNamedFunction() {
    crashTestThrowsFromHere();
    std::puts("not reached");  // keeps the call from being a jump
}
// An exception that leaves a noexcept function: the runtime ends the process from the unwinder.
void throwThroughNoexcept() noexcept { throwFromNamedFunction(); }

// A crash on a thread of its own, that long after the threads are let loose.
struct TimedCrash {
    void (*crash)();
    int afterMicroseconds;
};

// Starts the threads, lets them loose together and waits for them (they do not come back).
void crashTogether(const std::vector<TimedCrash>& crashes) {
    std::atomic<size_t> ready{0};
    std::atomic<bool> go{false};
    std::vector<std::thread> threads;
    for (const TimedCrash& c : crashes)
        threads.emplace_back([&, c] {
            ready.fetch_add(1);
            while (!go.load()) {
            }
            const auto at = std::chrono::steady_clock::now() + std::chrono::microseconds(c.afterMicroseconds);
            while (std::chrono::steady_clock::now() < at) {
            }
            c.crash();
        });
    while (ready.load() < crashes.size()) {
    }
    go.store(true);
    for (auto& t : threads) t.join();
}

// Parks the calling thread of a child until a crash elsewhere ends the process.
[[noreturn]] void waitForTheCrash() {
    for (;;) pause();
}
[[noreturn]] void throwInteger() { throw 42; }

}  // namespace
}  // namespace norvia

const char* UnreadableReason::what() const noexcept {
    if (kind == Kind::faults) {
        volatile const char* volatile text = nullptr;
        return const_cast<const char*>(text + *text);
    }
    // A page of 'x' without a terminating zero, then a page that cannot be read.
    const long page = ::sysconf(_SC_PAGESIZE);
    void* pages =
        ::mmap(nullptr, static_cast<size_t>(2 * page), PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (pages == MAP_FAILED) return "no mapping";
    std::memset(pages, 'x', static_cast<size_t>(page));
    ::mprotect(static_cast<char*>(pages) + page, static_cast<size_t>(page), PROT_NONE);
    return static_cast<const char*>(pages);
}

namespace norvia {
namespace {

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
    if (name.size() <= head.size() + tail.size() || name.rfind(head, 0) != 0 ||
        name.compare(name.size() - tail.size(), tail.size(), tail) != 0)
        return false;
    const std::string middle = name.substr(head.size(), name.size() - head.size() - tail.size());
    const size_t dash = middle.find('-');
    if (dash == std::string::npos || dash == 0 || dash + 1 == middle.size()) return false;
    return middle.find_first_not_of("0123456789-") == std::string::npos &&
           middle.find('-', dash + 1) == std::string::npos;
}

// The quoted form an entry has in the report's stack list.
std::string quoted(const std::string& entry) {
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
        GTEST_SKIP() << "the sanitizers own the fatal signals";
#endif
        group_ = std::make_unique<test::TempAppGroup>();
        group_->setHostInfo(
            {{"CFBundleName", "CrashHost"}, {"CFBundleShortVersionString", "1.2.3"}, {"CFBundleVersion", "45"}});
        logDir_ = group_->documentsDirectory() + "/crashlog";
        g_busFile = group_->root() + "/bus.bin";
        auto& device = platform::ui::Device::current();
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

    // Runs before(), registers the logger and then runs crash() in a child; returns its wait status
    // and keeps what it printed. A handler that deadlocks must fail the test, not hang it.
    int runChild(const std::function<void()>& crash, int registrations = 1, const std::function<void()>& before = {}) {
        test::ChildOptions options;
        options.timeoutSeconds = 30;
        options.captureOutput = true;
        options.quietStderr = true;
        const auto end = test::runInChild(
            [&] {
                struct rlimit noCore {
                    0, 0
                };
                setrlimit(RLIMIT_CORE, &noCore);
                if (before) before();
                for (int k = 0; k < registrations; ++k)
                    if (!ZqCrashLogger::registerLogger()) return 3;
                crash();
                return 4;
            },
            options);
        EXPECT_TRUE(end.reaped);
        EXPECT_FALSE(end.timedOut) << "the crashing child hung";
        childStdout_ = end.output;
        return end.status;
    }

    std::string report() const {
        return FileManager::defaultManager().contentsOfFile(logDir_ + "/crash.txt").value_or("");
    }
    const std::string& childStdout() const { return childStdout_; }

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

    // Uploads the records of the log folder to a loopback server and returns the stack text of each
    // request it got, in order.
    static std::vector<std::string> uploadedStackTexts() {
        test::ConsoleCapture console;
        test::LoopbackServer server;
        server.on("POST", "/post.php", test::LoopbackReply::empty(200));
        ZqCrashReporter::setReportBase(server.baseURL());
        EXPECT_TRUE(crash::startCrashUploads()->waitUntilAllOperationsAreFinished(30.0));
        ZqCrashReporter::setReportBase(std::nullopt);
        std::vector<std::string> texts;
        for (const auto& request : server.requests()) {
            const auto text = test::uploadedStackText(request.body);
            EXPECT_TRUE(text) << request.body;
            texts.push_back(text.value_or(""));
        }
        return texts;
    }

    // A child that ended with the uncaught throw of crashTestThrowsFromHere: SIGABRT, one report and
    // one record with its reason and the stack from the throw on, and the record's upload.
    void expectTheThrowReportedAndUploaded(int status) {
        ASSERT_TRUE(WIFSIGNALED(status)) << "status " << status;
        EXPECT_EQ(WTERMSIG(status), SIGABRT);
        const auto stack = checkExceptionReport(report(), "boom: the flux capacitor");
        ASSERT_FALSE(stack.empty());
        EXPECT_NE(stack[0].find("crashTestThrowsFromHere"), std::string::npos) << report();
        EXPECT_EQ(childStdout(), logDir_ + "\n");
        const auto stored = records();
        ASSERT_EQ(stored.size(), 1u);
        EXPECT_EQ(stored[0].type, 1);
        EXPECT_EQ(stored[0].reason, "boom: the flux capacitor");
        const auto texts = uploadedStackTexts();
        ASSERT_EQ(texts.size(), 1u);
        EXPECT_EQ(texts[0].rfind("type:1\nreason:boom: the flux capacitor\n", 0), 0u) << texts[0];
    }

    static void expectRecentTime(const std::string& text) {
        ASSERT_TRUE(hasShape(text, "####-##-## ##:##:##")) << text;
        struct tm parsed {};
        ASSERT_TRUE(strptime(text.c_str(), "%Y-%m-%d %H:%M:%S", &parsed));
        parsed.tm_isdst = -1;
        EXPECT_LT(std::abs(std::difftime(std::mktime(&parsed), std::time(nullptr))), 600.0) << text;
    }

    // Checks the nine lines of a signal report and returns its stack entries (still quoted).
    std::vector<std::string> checkSignalReport(const std::string& text, int sig, std::optional<int> code,
                                               std::optional<uint32_t> address) {
        std::vector<std::string> stack;
        const auto lines = splitLines(text);
        EXPECT_GE(lines.size(), 12u) << text;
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
        for (; k < lines.size() && lines[k] != ")"; ++k) stack.push_back(lines[k]);
        EXPECT_GE(stack.size(), 1u);
        EXPECT_LE(stack.size(), 19u);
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

    // Checks the nine lines of an exception report and returns its stack entries (still quoted).
    std::vector<std::string> checkExceptionReport(const std::string& text, const std::string& reason) {
        std::vector<std::string> stack;
        const auto lines = splitLines(text);
        EXPECT_GE(lines.size(), 10u) << text;
        if (lines.size() < 10) return stack;
        EXPECT_EQ(lines[0], "From exception: CrashHost");
        EXPECT_EQ(lines[1], "Version: 1.2.3 build: 45");
        EXPECT_EQ(lines[2], "Type: 1");
        EXPECT_EQ(lines[3], "Reason: " + reason);
        EXPECT_EQ(lines[4], "CallStack: (");
        const size_t n = lines.size();
        for (size_t k = 5; k < n - 5; ++k) stack.push_back(lines[k]);
        EXPECT_EQ(lines[n - 5], ")");
        EXPECT_EQ(lines[n - 4], "Code: 0");
        EXPECT_EQ(lines[n - 3], "Device:iPhone14,2");
        EXPECT_EQ(lines[n - 2], "OS:16.4");
        EXPECT_EQ(lines[n - 1].substr(0, 6), "Time :");  // no line feed after the last line
        if (lines[n - 1].size() >= 6) expectRecentTime(lines[n - 1].substr(6));
        return stack;
    }

    std::unique_ptr<test::TempAppGroup> group_;
    std::string logDir_, childStdout_, savedSystemVersion_;
};

struct SignalCase {
    const char* name;
    void (*crash)();
    int signal;
    std::optional<int> code;
    std::optional<uint32_t> address;
};

void PrintTo(const SignalCase& c, std::ostream* os) { *os << c.name; }

class CrashSignal : public CrashCapture, public ::testing::WithParamInterface<SignalCase> {};

TEST_P(CrashSignal, WritesReportAndRecordAndEndsWithTheSignal) {
    const SignalCase& c = GetParam();
    const int status = runChild(c.crash);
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
    EXPECT_NE(text.find("Info: " + *r.info + "\nOS: "), std::string::npos);
    if (c.address) {
        EXPECT_EQ(r.address, *c.address);
    }
    ASSERT_TRUE(r.callStack);
    ASSERT_EQ(r.callStack->size(), stack.size());
    for (size_t k = 0; k < stack.size(); ++k)
        EXPECT_EQ(stack[k], quoted((*r.callStack)[k]) + (k + 1 < stack.size() ? "," : ""));
}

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
    for (const Case& c :
         {Case{throwRuntimeError, "boom: the flux capacitor"}, Case{throwInteger, "unknown exception"}}) {
        SCOPED_TRACE(c.reason);
        FileManager::defaultManager().removeItem(logDir_);
        // Thrown on a thread of its own: nothing there catches it (the test body would).
        const int status = runChild([&] { std::thread(c.crash).join(); });
        ASSERT_TRUE(WIFSIGNALED(status)) << "status " << status;
        EXPECT_EQ(WTERMSIG(status), SIGABRT);

        const auto stack = checkExceptionReport(report(), c.reason);
        EXPECT_EQ(childStdout(), logDir_ + "\n");

        const auto stored = records();  // the abort that follows writes no second report
        ASSERT_EQ(stored.size(), 1u);
        EXPECT_EQ(stored[0].type, 1);
        EXPECT_EQ(stored[0].code, 0);
        EXPECT_FALSE(stored[0].info);
        EXPECT_EQ(stored[0].reason, c.reason);
        ASSERT_TRUE(stored[0].callStack);
        EXPECT_EQ(stored[0].callStack->size(), stack.size());
    }
}

// Failures the running test has recorded so far.
int failuresSoFar() {
    const ::testing::TestResult* result = ::testing::UnitTest::GetInstance()->current_test_info()->result();
    int failures = 0;
    for (int k = 0; k < result->total_part_count(); ++k) failures += result->GetTestPartResult(k).failed() ? 1 : 0;
    return failures;
}

// The hexadecimal address in a symbol line's brackets ("./app(f+0x1) [0x5611]"), 0 when there is none.
uintptr_t bracketAddress(const std::string& line) {
    const size_t open = line.rfind("[0x");
    if (open == std::string::npos) return 0;
    return static_cast<uintptr_t>(std::stoull(line.substr(open + 3), nullptr, 16));
}

TEST_F(CrashCapture, UncaughtExceptionStackStartsAtTheThrowAndItsReasonIsUploaded) {
    struct Case {
        const char* name;
        void (*crash)();
    };
    const Case cases[] = {{"no catch clause", throwFromNamedFunction}, {"through noexcept", throwThroughNoexcept}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FileManager::defaultManager().removeItem(logDir_);
        const int status = runChild([&] { std::thread(c.crash).join(); });
        ASSERT_TRUE(WIFSIGNALED(status)) << "status " << status;
        EXPECT_EQ(WTERMSIG(status), SIGABRT);

        const auto stack = checkExceptionReport(report(), "boom: the flux capacitor");
        ASSERT_FALSE(stack.empty());
        EXPECT_NE(stack[0].find("crashTestThrowsFromHere"), std::string::npos) << report();
        const auto stored = records();
        ASSERT_EQ(stored.size(), 1u);
        ASSERT_TRUE(stored[0].callStack && !stored[0].callStack->empty());
        const std::string first = stored[0].callStack->front();
        EXPECT_NE(first.find("crashTestThrowsFromHere"), std::string::npos) << first;
        EXPECT_EQ(stored[0].address, static_cast<uint32_t>(bracketAddress(first)));  // the throw site

        // The upload carries the reason and the stack from the throw on.
        const auto texts = uploadedStackTexts();
        ASSERT_EQ(texts.size(), 1u);
        EXPECT_EQ(texts[0].substr(0, texts[0].find('\n', texts[0].find('\n') + 1) + 1),
                  "type:1\nreason:boom: the flux capacitor\n");
        EXPECT_NE(texts[0].find("\n" + first + "\n"), std::string::npos) << texts[0];
    }
}

// An exception that escapes a block of a queue, of the main queue or an operation ends the process
// as an uncaught one: one record with its reason and the stack from the throw on, uploaded as any
// other, then SIGABRT.
TEST_F(CrashCapture, ExceptionEscapingQueuedWorkIsReportedAndEndsTheProcess) {
    struct Case {
        const char* name;
        std::function<void()> crash;
    };
    const Case cases[] = {
        {"serial queue",
         [] {
             platform::dispatch::Queue::makeSerial("crash.test.throw")->async(throwFromNamedFunction);
             waitForTheCrash();
         }},
        {"global queue",
         [] {
             platform::dispatch::Queue::global()->async(throwFromNamedFunction);
             waitForTheCrash();
         }},
        {"main queue, serviced by the run loop",
         [] {
             platform::dispatch::Queue::main()->async(throwFromNamedFunction);
             platform::dispatch::RunLoop::main().run();
         }},
        {"main queue, serviced inside a try block",
         [] {
             platform::dispatch::Queue::main()->async(throwFromNamedFunction);
             try {
                 platform::dispatch::RunLoop::main().drain();
             } catch (...) {
                 std::puts("caught by the host");
             }
         }},
        {"serial queue, sync",
         [] {
             try {
                 platform::dispatch::Queue::makeSerial("crash.test.sync")->sync(throwFromNamedFunction);
             } catch (...) {
                 std::puts("caught by the caller");
             }
         }},
        {"operation",
         [] {
             struct Throws : platform::Operation {
                 void main() override { throwFromNamedFunction(); }
             };
             platform::OperationQueue::make()->addOperation(std::make_shared<Throws>());
             waitForTheCrash();
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FileManager::defaultManager().removeItem(logDir_);
        expectTheThrowReportedAndUploaded(runChild(c.crash));
    }
}

// An exception that escapes a notification observer's block, whether post() runs it or its queue
// does, and also when the poster would catch it, ends the process as an uncaught one: one record
// with its reason and the stack from the throw on, uploaded as any other, then SIGABRT.
TEST_F(CrashCapture, ExceptionInANotificationObserverIsReportedAndEndsTheProcess) {
    struct Case {
        const char* name;
        std::function<void()> crash;
    };
    auto& center = platform::NotificationCenter::defaultCenter();
    auto throwing = [](const platform::Notification&) { throwFromNamedFunction(); };
    const Case cases[] = {
        {"called in post()",
         [&] {
             center.addObserver("crash.test.note", nullptr, throwing);
             center.post("crash.test.note");
         }},
        {"called in post(), which the poster wraps in a try block",
         [&] {
             center.addObserver("crash.test.note", nullptr, throwing);
             try {
                 center.post("crash.test.note");
             } catch (...) {
                 std::puts("caught by the poster");
             }
         }},
        {"queued on a serial queue",
         [&] {
             center.addObserver("crash.test.note", platform::dispatch::Queue::makeSerial("crash.test.observer"),
                                throwing);
             center.post("crash.test.note");
             waitForTheCrash();
         }},
        {"queued on the main queue",
         [&] {
             center.addObserver("crash.test.note", platform::dispatch::Queue::main(), throwing);
             center.post("crash.test.note");
             platform::dispatch::RunLoop::main().run();
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FileManager::defaultManager().removeItem(logDir_);
        expectTheThrowReportedAndUploaded(runChild(c.crash));
    }
}

// Reading an exception's reason runs its own code: a what() that faults leaves the report whole with
// a fixed reason, and the process ends with the fault; a reason that runs into an unreadable page is
// read only as far as the report keeps it (the runtime's terminate handler, which runs after the
// report, then faults on it).
TEST_F(CrashCapture, AnExceptionWhoseReasonCannotBeReadStillLeavesACompleteReport) {
    struct Case {
        const char* name;
        UnreadableReason::Kind kind;
        int signal;
        std::string reason;
    };
    const Case cases[] = {
        {"what() faults", UnreadableReason::Kind::faults, SIGSEGV, "unknown exception (its reason could not be read)"},
        // Then the runtime's own terminate handler prints the reason, and faults reading it.
        {"what() does not end", UnreadableReason::Kind::unterminated, SIGSEGV, std::string(4096, 'x')},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FileManager::defaultManager().removeItem(logDir_);
        const int status = runChild([&] { std::thread(crashTestThrowsUnreadableFromHere, c.kind).join(); });
        ASSERT_TRUE(WIFSIGNALED(status)) << "status " << status;
        EXPECT_EQ(WTERMSIG(status), c.signal);
        const auto stack = checkExceptionReport(report(), c.reason);
        ASSERT_FALSE(stack.empty());
        EXPECT_NE(stack[0].find("crashTestThrowsUnreadableFromHere"), std::string::npos) << report();
        const auto stored = records();
        ASSERT_EQ(stored.size(), 1u);
        EXPECT_EQ(stored[0].type, 1);
        EXPECT_EQ(stored[0].reason, c.reason);
        const auto texts = uploadedStackTexts();
        ASSERT_EQ(texts.size(), 1u);
        EXPECT_EQ(texts[0].rfind("type:1\nreason:" + c.reason + "\n", 0), 0u) << texts[0];
    }
}

// After an exception's report the signals go back to their default actions, SIGPIPE among them
// (also when the host ignored it), while SIGTRAP keeps the SDK's handler and is reported.
TEST_F(CrashCapture, AfterAnExceptionsReportOnlySigtrapIsStillReported) {
    struct Case {
        int signal;
        bool reported;  // a signal report replaces the exception's
    };
    for (const Case& c : {Case{SIGTRAP, true}, Case{SIGPIPE, false}, Case{SIGSEGV, false}, Case{SIGABRT, false}}) {
        SCOPED_TRACE(strsignal(c.signal));
        FileManager::defaultManager().removeItem(logDir_);
        const int status = runChild(
            [&] {
                crash::exceptionCallback(std::make_exception_ptr(std::runtime_error("reported first")));
                raise(c.signal);
            },
            1, [] { std::signal(SIGPIPE, SIG_IGN); });
        ASSERT_TRUE(WIFSIGNALED(status)) << "status " << status;
        EXPECT_EQ(WTERMSIG(status), c.signal);
        if (c.reported) {
            checkSignalReport(report(), c.signal, SI_TKILL, std::nullopt);
            EXPECT_EQ(childStdout(), logDir_ + "\n" + logDir_ + "\n");
        } else {
            checkExceptionReport(report(), "reported first");
            EXPECT_EQ(childStdout(), logDir_ + "\n");
        }
    }
}

// Crashes racing on several threads, at once and while the first report is being written: exactly
// one of them is reported, completely, and the process ends with the reported crash's signal (a
// later crash waits for the report instead of ending the process with its default action first).
TEST_F(CrashCapture, SimultaneousCrashesOnSeveralThreadsLeaveExactlyOneCompleteReport) {
    struct Case {
        const char* name;
        std::vector<TimedCrash> crashes;
    };
    std::vector<TimedCrash> eight;
    for (int k = 0; k < 8; ++k) eight.push_back({nullWrite, 100 * k});
    const Case cases[] = {
        {"two faulting threads", {{nullWrite, 0}, {nullWrite, 0}}},
        {"a fault during a fault's report", {{nullWrite, 0}, {nullWrite, 300}}},
        {"eight faulting threads", eight},
        {"an exception during a fault's report", {{nullWrite, 0}, {throwFromNamedFunction, 300}}},
        {"a fault during an exception's report", {{throwFromNamedFunction, 0}, {nullWrite, 300}}},
    };
    constexpr int kRuns = 20;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        int complete = 0;
        for (int run = 0; run < kRuns; ++run) {
            SCOPED_TRACE("run " + std::to_string(run));
            FileManager::defaultManager().removeItem(logDir_);
            const auto crashes = c.crashes;
            const int failuresBefore = failuresSoFar();
            const int status = runChild([&] { crashTogether(crashes); });
            const std::string text = report();
            const auto stored = records();
            EXPECT_TRUE(WIFSIGNALED(status)) << "status " << status;
            EXPECT_EQ(stored.size(), 1u) << text;
            if (!WIFSIGNALED(status) || stored.size() != 1) {
                continue;
            } else if (stored[0].type == 2) {
                EXPECT_EQ(WTERMSIG(status), SIGSEGV);
                checkSignalReport(text, SIGSEGV, SEGV_MAPERR, 0u);
            } else {
                // The fault may come once the exception's report is written and the default actions
                // are back; then it ends the process before the abort.
                EXPECT_TRUE(WTERMSIG(status) == SIGABRT || WTERMSIG(status) == SIGSEGV) << WTERMSIG(status);
                checkExceptionReport(text, "boom: the flux capacitor");
                EXPECT_EQ(stored[0].reason, "boom: the flux capacitor");
            }
            if (failuresSoFar() == failuresBefore) ++complete;
        }
        EXPECT_EQ(complete, kRuns) << "runs that left exactly one complete report";
    }
}

// A stack overflow on a platform thread leaves a report: every thread the platform runs has an
// alternate signal stack of its own once the logger is registered, also one that was already
// running then.
TEST_F(CrashCapture, StackOverflowOnAPlatformThreadLeavesAReport) {
    struct Case {
        const char* name;
        std::function<void()> before;  // runs in the child before the registration
        std::function<void()> crash;
    };
    std::shared_ptr<platform::dispatch::Queue> earlier;
    const Case cases[] = {
        {"serial queue",
         {},
         [] {
             platform::dispatch::Queue::makeSerial("crash.test.overflow")->async(stackOverflow);
             waitForTheCrash();
         }},
        {"serial queue running before the registration",
         [&] {
             earlier = platform::dispatch::Queue::makeSerial("crash.test.earlier");
             earlier->sync([] {});
         },
         [&] {
             earlier->async(stackOverflow);
             waitForTheCrash();
         }},
        {"operation queue",
         {},
         [] {
             struct Overflow : platform::Operation {
                 void main() override { stackOverflow(); }
             };
             platform::OperationQueue::make()->addOperation(std::make_shared<Overflow>());
             waitForTheCrash();
         }},
    };
    for (const Case& c : cases) {
        for (int run = 0; run < 3; ++run) {
            SCOPED_TRACE(std::string(c.name) + ", run " + std::to_string(run));
            FileManager::defaultManager().removeItem(logDir_);
            const int status = runChild(c.crash, 1, c.before);
            ASSERT_TRUE(WIFSIGNALED(status)) << "status " << status;
            EXPECT_EQ(WTERMSIG(status), SIGSEGV);
            checkSignalReport(report(), SIGSEGV, std::nullopt, std::nullopt);
            EXPECT_EQ(records().size(), 1u);
        }
    }
}

TEST_F(CrashCapture, CrashRecreatesTheRemovedLogFolderWithTheFoldersAboveIt) {
    const std::string documents = group_->root() + "/deep/er/Documents";
    const std::string logDir = documents + "/crashlog";
    const int status = runChild(
        [&] {
            FileManager::defaultManager().removeItem(group_->root() + "/deep");
            raise(SIGSEGV);
        },
        1, [&] { FileManager::defaultManager().setDocumentsDirectory(documents); });
    ASSERT_TRUE(WIFSIGNALED(status)) << "status " << status;
    EXPECT_EQ(WTERMSIG(status), SIGSEGV);
    checkSignalReport(FileManager::defaultManager().contentsOfFile(logDir + "/crash.txt").value_or(""), SIGSEGV,
                      SI_TKILL, std::nullopt);
    size_t recordsThere = 0;
    for (const auto& name : FileManager::defaultManager().contentsOfDirectory(logDir))
        if (isRecordName(name) && ZqCrashLogFile::createFromLogFileName(logDir + "/" + name)) ++recordsThere;
    EXPECT_EQ(recordsThere, 1u);
}

TEST_F(CrashCapture, RegisteringAgainWorksAndALaterCrashReplacesTheReport) {
    int status = runChild([] { raise(SIGFPE); }, 2);
    ASSERT_TRUE(WIFSIGNALED(status));
    EXPECT_EQ(WTERMSIG(status), SIGFPE);
    EXPECT_NE(report().find("Info: signal:8\n"), std::string::npos);

    status = runChild([] { raise(SIGILL); });
    ASSERT_TRUE(WIFSIGNALED(status));
    EXPECT_EQ(WTERMSIG(status), SIGILL);
    EXPECT_NE(report().find("Info: signal:4\n"), std::string::npos);
    EXPECT_EQ(report().find("signal:8"), std::string::npos);

    // Each crash keeps its own record until it is uploaded.
    const auto stored = records();
    ASSERT_EQ(stored.size(), 2u);
    std::vector<std::string> infos;
    for (const auto& r : stored) infos.push_back(r.info.value_or("").substr(0, 9));
    std::sort(infos.begin(), infos.end());
    EXPECT_EQ(infos, (std::vector<std::string>{"signal:4\n", "signal:8\n"}));
}

// Runs where the sanitizers own the signals too: a refused registration installs nothing.
TEST(CrashRegistration, ARefusedSignalSaysWhichAndWhy) {
    struct Case {
        int signal;
        const char* line;
    };
    for (const Case& c : {Case{SIGKILL, "Signal registration for Killed failed: Invalid argument"},
                          Case{SIGSTOP, "Signal registration for Stopped (signal) failed: Invalid argument"}}) {
        test::ConsoleCapture console;
        EXPECT_FALSE(ZqCrashLogger::registerHandlerForSignal(c.signal));
        EXPECT_EQ(console.lines(), std::vector<std::string>{c.line});
    }
}

}  // namespace
}  // namespace norvia
