// The crash handlers: their registration, the signal and terminate handlers, and the claim of the
// one crash that is reported (the report itself is written by crash/CrashWriter.cpp).
//
// A signal handler may run while the crashing thread holds any lock of the process, the heap's
// included (glibc aborts from inside malloc when it detects heap corruption). So everything that
// needs allocation, locale, the time zone, bundles or paths is prepared in registerLogger(), and the
// handler only formats with its own code into static buffers and uses async-signal-safe calls:
// backtrace (its unwinder is loaded at registration), backtrace_symbols_fd into a pipe, mkdir, open,
// write, rename, close, sigaction, raise.
//
// The first crash is claimed before anything else happens, and the handlers stay installed until its
// report is written: a second thread that crashes meanwhile enters the handler too and waits there,
// instead of ending the process with the default action before the report exists.
//
// A signal handler runs on an alternate stack, so a stack overflow can be reported. Such a stack
// belongs to one thread: the registering thread gets one, and every thread the platform runs gets
// its own through the platform's thread-start hook.
//
// Each crash leaves two files in <Documents>/crashlog: the readable report "crash.txt" (replaced by
// every crash) and a record archive "crash-<time>-<pid>.zqcrash" that ZqCrashReporter uploads.
#include <sys/mman.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "NorviaPlatform/Bundle.h"
#include "NorviaPlatform/Console.h"
#include "NorviaPlatform/Dispatch.h"
#include "NorviaPlatform/FileManager.h"
#include "NorviaPlatform/Threads.h"
#include "NorviaPlatform/UIDevice.h"
#include "NorviaVaask/ZqCrashLogger.h"
#include "crash/CrashWriter.h"

namespace norvia {
namespace {

using crash::CrashContext;
using crash::kPathCapacity;

constexpr int kHandledSignals[] = {SIGABRT, SIGBUS, SIGFPE, SIGILL, SIGSEGV, SIGTRAP};
constexpr size_t kAltStackSize = 65536;

std::mutex g_registrationMutex;                    // registration only, never taken by a handler
std::vector<std::unique_ptr<char[]>> g_altStacks;  // installed stacks are never freed

// 0: no crash yet; 1: a crash is being reported; 2: reported, the process is ending.
std::atomic<int> g_crashState{0};
// The thread that claimed the crash (its kernel thread id).
std::atomic<long> g_crashThread{0};
static_assert(std::atomic<int>::is_always_lock_free);
static_assert(std::atomic<long>::is_always_lock_free);

long currentThreadId() { return ::syscall(SYS_gettid); }

bool claimCrash() {
    int expected = 0;
    if (!g_crashState.compare_exchange_strong(expected, 1)) return false;
    g_crashThread.store(currentThreadId());
    return true;
}

// True when the crash being reported is the calling thread's own: its report code crashed.
bool crashIsOnThisThread() { return g_crashThread.load() == currentThreadId(); }

void sleepMilliseconds(long ms) {
    struct timespec ts {
        0, ms * 1000 * 1000
    };
    while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
    }
}

// A thread that crashes while another one reports its crash waits here: the reporting thread ends
// the process once the report is written. The waits are bounded, so a report that never finishes
// (or a process the reporting thread fails to end) still lets this thread end it with its own signal.
void waitForReportingThread() {
    for (int k = 0; k < 1000 && g_crashState.load() == 1; ++k) sleepMilliseconds(10);  // the report: 10 s
    for (int k = 0; k < 200; ++k) sleepMilliseconds(10);  // the end of the process: 2 s more
}

void resetHandledSignals() {
    struct sigaction action;
    std::memset(&action, 0, sizeof action);
    action.sa_handler = SIG_DFL;
    for (int sig : kHandledSignals) sigaction(sig, &action, nullptr);
}

extern "C" void norviaCrashSignalHandler(int sig, siginfo_t* info, void* uap) {
    const int savedErrno = errno;
    if (claimCrash()) {
        crash::signalCallback(sig, info, uap);
        resetHandledSignals();
        g_crashState.store(2);
    } else {
        if (!crashIsOnThisThread()) waitForReportingThread();
        resetHandledSignals();
    }
    // Pending until the handler returns (the signal is blocked while it runs); then its default action
    // ends the process. A fault that is not raised again comes back when the instruction runs again.
    raise(sig);
    errno = savedErrno;
}

[[noreturn]] void norviaTerminateHandler() {
    // Read before exceptionCallback restores it.
    const std::terminate_handler previous = crash::previousTerminate();
    if (claimCrash()) {
        crash::exceptionCallback(std::current_exception());  // also restores the default actions
        g_crashState.store(2);
    } else {
        if (!crashIsOnThisThread()) waitForReportingThread();
        std::set_terminate(previous);
    }
    if (previous && previous != &norviaTerminateHandler) previous();
    std::abort();
}

// The alternate signal stack of one platform thread, made by the thread-start hook and freed when
// the thread ends. A guard page below it turns a handler that overruns it into a fault of its own
// rather than a write into whatever lies below.
struct ThreadAltStack {
    void* mapping = nullptr;
    size_t mappingSize = 0;
    void* stack = nullptr;

    ~ThreadAltStack() {
        if (!mapping) return;
        stack_t current{};
        if (sigaltstack(nullptr, &current) == 0 && current.ss_sp == stack && !(current.ss_flags & SS_DISABLE)) {
            stack_t off{};
            off.ss_flags = SS_DISABLE;
            sigaltstack(&off, nullptr);
        }
        ::munmap(mapping, mappingSize);
    }
};
thread_local ThreadAltStack t_altStack;

// The thread-start hook: gives the calling thread an alternate signal stack unless it has one (the
// registering thread's, one of its own, or one a sanitizer installed).
void installThreadAltStack() {
    if (t_altStack.mapping) return;
    stack_t current{};
    if (sigaltstack(nullptr, &current) != 0 || !(current.ss_flags & SS_DISABLE)) return;
    const long pageSize = ::sysconf(_SC_PAGESIZE);
    const size_t guard = pageSize > 0 ? static_cast<size_t>(pageSize) : 4096;
    const size_t size = guard + kAltStackSize;
    void* mapping = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
    if (mapping == MAP_FAILED) return;
    ::mprotect(mapping, guard, PROT_NONE);
    stack_t altStack{};
    altStack.ss_sp = static_cast<char*>(mapping) + guard;
    altStack.ss_size = kAltStackSize;
    altStack.ss_flags = 0;
    if (sigaltstack(&altStack, nullptr) != 0) {
        ::munmap(mapping, size);
        return;
    }
    t_altStack.mapping = mapping;
    t_altStack.mappingSize = size;
    t_altStack.stack = altStack.ss_sp;
}

std::optional<std::string> mainBundleString(const char* key) {
    auto bundle = platform::Bundle::main();
    if (!bundle) return std::nullopt;
    return bundle->stringForInfoKey(key);
}

void prepareContext() {
    auto* context = new CrashContext();
    const std::string logPath = ZqCrashLogger::getLogPath();
    const std::string textPath = logPath + "/crash.txt";
    context->logPath.set(logPath);
    context->logLine.set(logPath + "\n");
    context->textPath.set(textPath);
    // Paths that do not fit the buffers cannot be written from the handler.
    context->pathsUsable = textPath.size() < kPathCapacity - 64 && logPath.find('\0') == std::string::npos;
    context->bundleName.set(mainBundleString("CFBundleName"));
    context->appVersion.set(mainBundleString("CFBundleShortVersionString"));
    context->buildVersion.set(mainBundleString("CFBundleVersion"));
    context->osVersion.set(platform::ui::Device::current().systemVersion());
    context->deviceModel.set(ZqCrashLogger::deviceModel());
    const time_t now = ::time(nullptr);
    struct tm local {};
    if (localtime_r(&now, &local)) context->utcOffset = local.tm_gmtoff;
    crash::preloadBacktrace();
    crash::publishContext(context);
}

}  // namespace

bool ZqCrashLogger::registerLogger() {
    std::lock_guard<std::mutex> lock(g_registrationMutex);
    prepareContext();

    const std::terminate_handler previous = std::set_terminate(&norviaTerminateHandler);
    if (previous != &norviaTerminateHandler) crash::rememberPreviousTerminate(previous);

    auto stack = std::make_unique<char[]>(kAltStackSize);
    stack_t altStack{};
    altStack.ss_sp = stack.get();
    altStack.ss_size = kAltStackSize;
    altStack.ss_flags = 0;
    if (sigaltstack(&altStack, nullptr) != 0) return false;
    g_altStacks.push_back(std::move(stack));
    platform::threads::setThreadStartHook(&installThreadAltStack);

    for (int sig : kHandledSignals)
        if (!registerHandlerForSignal(sig)) return false;
    return true;
}

bool ZqCrashLogger::registerHandlerForSignal(int signal) {
    struct sigaction action;
    std::memset(&action, 0, sizeof action);
    action.sa_sigaction = &norviaCrashSignalHandler;
    action.sa_flags = SA_SIGINFO | SA_ONSTACK;
    sigemptyset(&action.sa_mask);
    if (sigaction(signal, &action, nullptr) != 0) {
        const int error = errno;
        const char* name = strsignal(signal);
        platform::console::print(std::string("Signal registration for ") + (name ? name : "?") +
                                 " failed: " + std::strerror(error));
        return false;
    }
    return true;
}

std::string ZqCrashLogger::getLogPath() {
    auto& files = platform::FileManager::defaultManager();
    std::string documents = files.documentsDirectory();
    while (documents.size() > 1 && documents.back() == '/') documents.pop_back();
    const std::string path = documents + "/crashlog";
    files.createDirectory(path, true);
    return path;
}

std::string ZqCrashLogger::getLogFileName() { return getLogPath() + "/crash.txt"; }

namespace {
std::string formatLocalTime(const char* format) {
    const time_t now = static_cast<time_t>(platform::dispatch::clock().now());
    struct tm local {};
    if (!localtime_r(&now, &local)) return {};
    char text[64];
    const size_t n = std::strftime(text, sizeof text, format, &local);
    return std::string(text, n);
}
}  // namespace

std::string ZqCrashLogger::getCurrentTime() { return formatLocalTime("%Y-%m-%d %H:%M:%S"); }

std::string ZqCrashLogger::getLogTimeString() { return formatLocalTime("%Y%m%d_%H%M%S"); }

std::string ZqCrashLogger::deviceModel() { return platform::ui::Device::current().machineIdentifier(); }

}  // namespace norvia