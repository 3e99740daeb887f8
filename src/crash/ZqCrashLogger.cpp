// The crash handlers.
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
#include <dlfcn.h>
#include <execinfo.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <span>
#include <string_view>
#include <vector>

#include "NorviaPlatform/Bundle.h"
#include "NorviaPlatform/Console.h"
#include "NorviaPlatform/Dispatch.h"
#include "NorviaPlatform/FileManager.h"
#include "NorviaPlatform/Threads.h"
#include "NorviaPlatform/UIDevice.h"
#include "NorviaVaask/ZqCrashLogger.h"
#include "crash/CrashFormat.h"
#include "crash/CrashHandlers.h"

namespace norvia {
namespace {

using crash::OptText;
using crash::TextWriter;

constexpr int kHandledSignals[] = {SIGABRT, SIGBUS, SIGFPE, SIGILL, SIGSEGV, SIGTRAP};
constexpr size_t kAltStackSize = 65536;
constexpr size_t kPathCapacity = 4096;
constexpr size_t kLineCapacity = 1024;

// A text copied into a fixed buffer at registration (truncated when longer).
template <size_t N>
struct FixedText {
    char data[N];
    size_t length = 0;
    bool present = false;

    void set(const std::optional<std::string>& value) {
        present = value.has_value();
        length = 0;
        if (value) {
            length = value->size() < N ? value->size() : N - 1;
            std::memcpy(data, value->data(), length);
        }
        data[length] = '\0';
    }
    OptText view() const { return OptText{present, std::string_view(data, length)}; }
};

// Everything the handlers need, prepared by registerLogger(). Published through an atomic pointer
// and never freed (a handler may still be reading an earlier one); `previous` keeps them reachable.
struct CrashContext {
    FixedText<kPathCapacity> logPath;   // <Documents>/crashlog
    FixedText<kPathCapacity> logLine;   // the folder path plus "\n", for the console
    FixedText<kPathCapacity> textPath;  // <Documents>/crashlog/crash.txt
    FixedText<kLineCapacity> bundleName;
    FixedText<kLineCapacity> appVersion;
    FixedText<kLineCapacity> buildVersion;
    FixedText<kLineCapacity> osVersion;
    FixedText<kLineCapacity> deviceModel;
    long utcOffset = 0;
    bool pathsUsable = false;
    CrashContext* previous = nullptr;
};

std::atomic<CrashContext*> g_context{nullptr};
std::mutex g_registrationMutex;                    // registration only, never taken by a handler
std::vector<std::unique_ptr<char[]>> g_altStacks;  // installed stacks are never freed
std::atomic<std::terminate_handler> g_previousTerminate{nullptr};

// Scratch space of the one crash being reported; only the thread that wins g_crashState uses it.
struct Scratch {
    void* frames[crash::kMaxFrames];
    char lines[crash::kMaxCallStackLines][kLineCapacity];
    std::string_view lineViews[crash::kMaxCallStackLines];
    char symbol[kLineCapacity];
    char info[kLineCapacity + 64];
    char reason[4096];
    char time[40];
    char report[65536];
    char record[65536];
    char tmpPath[kPathCapacity + 64];
    char recordPath[kPathCapacity + 64];
    char folderPath[kPathCapacity];
};
Scratch g_scratch;

// 0: no crash yet; 1: a crash is being reported; 2: reported, the process is ending.
std::atomic<int> g_crashState{0};
// The thread that claimed the crash (its kernel thread id).
std::atomic<long> g_crashThread{0};
static_assert(std::atomic<int>::is_always_lock_free);
static_assert(std::atomic<long>::is_always_lock_free);
static_assert(std::atomic<CrashContext*>::is_always_lock_free);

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

void writeAll(int fd, const char* data, size_t length) {
    while (length > 0) {
        const ssize_t n = ::write(fd, data, length);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        data += n;
        length -= static_cast<size_t>(n);
    }
}

// Writes a file next to its final place and renames it over the target. Failures are ignored.
void writeFileAtomically(const char* path, const char* tmpPath, const char* data, size_t length) {
    const int fd = ::open(tmpPath, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) return;
    size_t written = 0;
    bool failed = false;
    while (written < length) {
        const ssize_t n = ::write(fd, data + written, length - written);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            failed = true;
            break;
        }
        written += static_cast<size_t>(n);
    }
    if (::close(fd) != 0) failed = true;
    if (failed || ::rename(tmpPath, path) != 0) ::unlink(tmpPath);
}

// Builds "<folder>/<name>" into out (NUL-terminated); false when it does not fit.
bool joinPath(char* out, size_t capacity, std::string_view folder, std::string_view name) {
    TextWriter w(out, capacity - 1);
    w.append(folder);
    w.append('/');
    w.append(name);
    if (w.overflowed()) return false;
    out[w.size()] = '\0';
    return true;
}

// The symbol line of one address ("/lib/x.so(func+0x12) [0x7f..]"), through a pipe so no memory is
// allocated; the address in hexadecimal when no pipe can be made.
std::string_view symbolize(void* address, char* out, size_t capacity) {
    TextWriter w(out, capacity);
    int fds[2];
    if (::pipe(fds) == 0) {
        ::fcntl(fds[0], F_SETFL, O_NONBLOCK);
        ::fcntl(fds[1], F_SETFL, O_NONBLOCK);
        backtrace_symbols_fd(&address, 1, fds[1]);
        ::close(fds[1]);
        char chunk[256];
        for (;;) {
            const ssize_t n = ::read(fds[0], chunk, sizeof chunk);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            w.append(chunk, static_cast<size_t>(n));
        }
        ::close(fds[0]);
    }
    size_t length = w.size();
    while (length > 0 && (out[length - 1] == '\n' || out[length - 1] == '\0')) --length;
    if (length == 0) {
        TextWriter hex(out, capacity);
        hex.append("[0x");
        hex.appendHexUpper(reinterpret_cast<std::uintptr_t>(address), 1);
        hex.append(']');
        length = hex.size();
    }
    return std::string_view(out, length);
}

// Symbol lines of frames 1 .. min(count - 1, 19) into the scratch buffers; returns how many.
size_t symbolizeCallStack(void* const* frames, int count) {
    size_t lines = 0;
    for (int k = 1; k < crash::callStackEnd(count); ++k, ++lines)
        g_scratch.lineViews[lines] = symbolize(frames[k], g_scratch.lines[lines], kLineCapacity);
    return lines;
}

std::string_view currentTimeText(const CrashContext& context) {
    struct timespec now {};
    clock_gettime(CLOCK_REALTIME, &now);
    TextWriter w(g_scratch.time, sizeof g_scratch.time);
    crash::writeCivilTime(w, now.tv_sec, context.utcOffset);
    return std::string_view(g_scratch.time, w.size());
}

// Creates the folder and every missing folder above it, one component at a time, in case they were
// removed since registration. Failures are left to the open that follows.
void makeFolders(std::string_view path) {
    char* buffer = g_scratch.folderPath;
    if (path.empty() || path.size() >= sizeof g_scratch.folderPath) return;
    std::memcpy(buffer, path.data(), path.size());
    buffer[path.size()] = '\0';
    if (::mkdir(buffer, 0755) == 0 || errno != ENOENT) return;  // there already, or not to be made
    for (size_t k = 1; k <= path.size(); ++k) {
        if (k < path.size() && buffer[k] != '/') continue;
        const char saved = buffer[k];
        buffer[k] = '\0';
        ::mkdir(buffer, 0755);
        buffer[k] = saved;
    }
}

// Writes both files of a crash and logs the folder.
void writeCrashFiles(const CrashContext& context, const crash::ReportView& report, const crash::RecordView& record) {
    if (!context.pathsUsable) return;
    makeFolders(context.logPath.view().text);

    TextWriter text(g_scratch.report, sizeof g_scratch.report);
    if (report.type == 2) crash::writeSignalReport(text, report);
    else crash::writeExceptionReport(text, report);
    {
        TextWriter tmp(g_scratch.tmpPath, sizeof g_scratch.tmpPath - 1);
        tmp.append(context.logPath.view().text);
        tmp.append("/.crash.txt.");
        tmp.appendUnsigned(static_cast<unsigned>(::getpid()));
        tmp.append(".tmp");
        if (!tmp.overflowed()) {
            g_scratch.tmpPath[tmp.size()] = '\0';
            writeFileAtomically(context.textPath.data, g_scratch.tmpPath, text.data(), text.size());
        }
    }

    // The record, under a name of its own so earlier records wait for their upload.
    TextWriter archive(g_scratch.record, sizeof g_scratch.record);
    crash::writeRecordArchive(archive, record);
    if (!archive.overflowed()) {
        struct timespec now {};
        clock_gettime(CLOCK_REALTIME, &now);
        char name[96];
        TextWriter n(name, sizeof name);
        n.append("crash-");
        n.appendSigned(now.tv_sec);
        n.append('-');
        n.appendUnsigned(static_cast<unsigned>(::getpid()));
        n.append(".zqcrash");
        const std::string_view finalName(name, n.size());
        char tmpName[112];
        TextWriter t(tmpName, sizeof tmpName);
        t.append('.');
        t.append(finalName);
        t.append(".tmp");
        if (joinPath(g_scratch.recordPath, sizeof g_scratch.recordPath, context.logPath.view().text, finalName) &&
            joinPath(g_scratch.tmpPath, sizeof g_scratch.tmpPath, context.logPath.view().text,
                     std::string_view(tmpName, t.size())))
            writeFileAtomically(g_scratch.recordPath, g_scratch.tmpPath, archive.data(), archive.size());
    }

    // Straight to standard output: the console's sink may allocate or lock.
    writeAll(STDOUT_FILENO, context.logLine.data, context.logLine.length);
}

crash::ReportView baseReport(const CrashContext& context) {
    crash::ReportView r;
    r.bundleName = context.bundleName.view();
    r.appVersion = context.appVersion.view();
    r.buildVersion = context.buildVersion.view();
    r.osVersion = context.osVersion.view();
    r.deviceModel = context.deviceModel.view();
    return r;
}

crash::RecordView baseRecord(const CrashContext& context) {
    crash::RecordView r;
    r.appVersion = context.appVersion.view();
    r.buildVersion = context.buildVersion.view();
    r.hasCallStack = true;
    r.callStack = g_scratch.lineViews;
    return r;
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
    const std::terminate_handler previous = g_previousTerminate.load();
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

// Whether the frame's return address lies in one of the named functions of the C++ runtime. The
// address is looked up one byte back: a call that ends its function returns to the next one.
bool frameIsIn(void* frame, std::span<const std::string_view> names) {
    Dl_info symbol{};
    if (!frame || dladdr(static_cast<char*>(frame) - 1, &symbol) == 0 || !symbol.dli_sname) return false;
    for (std::string_view name : names)
        if (name == symbol.dli_sname) return true;
    return false;
}

// The index of the last frame of the exception machinery in a capture made in the terminate handler;
// the stack of the throw is what follows it.
//
// An uncaught exception reaches the handler before anything is unwound: the runtime calls
// std::terminate from inside __cxa_throw once its search finds no catch clause (or, for an exception
// leaving a noexcept function, from the personality routine, which the unwinder calls from inside
// __cxa_throw too). So the capture holds, from the top: this handler, the runtime's terminate frames,
// the unwinder's, __cxa_throw, and then the function that threw. The cut is at the first throw frame
// (__cxa_throw, __cxa_rethrow, std::rethrow_exception), and at those that follow it directly (a
// library's wrapper of __cxa_throw). When no throw frame is there (std::terminate called directly,
// or an exception thrown by a destructor during unwinding, whose throw is gone), the cut is at the
// last of the runtime's terminate frames near the top, else at the capturing frame.
int lastExceptionMachineryFrame(void* const* frames, int count) {
    static constexpr std::string_view kThrowFrames[] = {"__cxa_throw", "__cxa_rethrow",
                                                        "_ZSt17rethrow_exceptionNSt15__exception_ptr13exception_ptrE"};
    for (int k = 0; k < count; ++k) {
        if (!frameIsIn(frames[k], kThrowFrames)) continue;
        while (k + 1 < count && frameIsIn(frames[k + 1], kThrowFrames)) ++k;
        return k;
    }
    static constexpr std::string_view kTerminateFrames[] = {
        "_ZSt9terminatev", "__cxa_call_terminate", "__gxx_personality_v0", "_ZN10__cxxabiv111__terminateEPFvvE"};
    int last = 0;
    for (int k = 0; k < count && k < 16; ++k)
        if (frameIsIn(frames[k], kTerminateFrames)) last = k;
    return last;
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

// Loads everything the unwinder and symbolizer need (libgcc_s, lazy bindings) before a crash.
void preloadBacktrace() {
    void* frames[4];
    const int count = backtrace(frames, 4);
    const int fd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (fd >= 0) {
        if (count > 0) backtrace_symbols_fd(frames, 1, fd);
        ::close(fd);
    }
    int fds[2];
    if (::pipe(fds) == 0) {
        ::fcntl(fds[0], F_SETFL, O_NONBLOCK);
        ::close(fds[0]);
        ::close(fds[1]);
    }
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
    preloadBacktrace();
    context->previous = g_context.load();
    g_context.store(context);
}

}  // namespace

bool ZqCrashLogger::registerLogger() {
    std::lock_guard<std::mutex> lock(g_registrationMutex);
    prepareContext();

    const std::terminate_handler previous = std::set_terminate(&norviaTerminateHandler);
    if (previous != &norviaTerminateHandler) g_previousTerminate.store(previous);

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

void crash::signalCallback(int signal, siginfo_t* info, void* /*uap*/) {
    const CrashContext* context = g_context.load();
    if (!context) return;
    const int count = backtrace(g_scratch.frames, crash::kMaxFrames);
    void* faultAddress = info ? info->si_addr : nullptr;
    const std::string_view symbol = symbolize(faultAddress, g_scratch.symbol, sizeof g_scratch.symbol);

    TextWriter infoText(g_scratch.info, sizeof g_scratch.info);
    infoText.append("signal:");
    infoText.appendSigned(signal);
    infoText.append("\naddress:0x");
    infoText.appendHexUpper(static_cast<uint32_t>(reinterpret_cast<std::uintptr_t>(faultAddress)), 8);
    infoText.append('\n');
    infoText.append(symbol);
    const OptText infoView{true, std::string_view(g_scratch.info, infoText.size())};

    const size_t lines = symbolizeCallStack(g_scratch.frames, count);
    const long long code = info ? info->si_code : 0;

    crash::ReportView report = baseReport(*context);
    report.type = 2;
    report.code = code;
    report.callStack = g_scratch.lineViews;
    report.callStackCount = lines;
    report.info = infoView;
    report.time = currentTimeText(*context);

    crash::RecordView record = baseRecord(*context);
    record.type = 2;
    record.address = static_cast<uint32_t>(reinterpret_cast<std::uintptr_t>(faultAddress));
    record.code = static_cast<int32_t>(code);
    record.callStackCount = lines;
    record.info = infoView;

    writeCrashFiles(*context, report, record);
}

void crash::exceptionCallback(std::exception_ptr exception) {
    const CrashContext* context = g_context.load();
    if (context) {
        const int captured = backtrace(g_scratch.frames, crash::kMaxFrames);
        // The stack from the throw on: its frame 0 is the last frame of the exception machinery (not
        // reported, like the reporter's own frame of a signal), frame 1 the function that threw.
        const int skipped = lastExceptionMachineryFrame(g_scratch.frames, captured);
        void** frames = g_scratch.frames + skipped;
        const int count = captured - skipped;
        TextWriter reason(g_scratch.reason, sizeof g_scratch.reason);
        if (exception) {
            try {
                std::rethrow_exception(exception);
            } catch (const std::exception& e) {
                const char* what = e.what();
                reason.append(what ? std::string_view(what) : std::string_view());
            } catch (...) {
                reason.append("unknown exception");
            }
        }
        const size_t lines = symbolizeCallStack(frames, count);
        const OptText reasonView{true, std::string_view(g_scratch.reason, reason.size())};

        crash::ReportView report = baseReport(*context);
        report.type = 1;
        report.code = 0;
        report.callStack = g_scratch.lineViews;
        report.callStackCount = lines;
        report.reason = reasonView;
        report.time = currentTimeText(*context);

        crash::RecordView record = baseRecord(*context);
        record.type = 1;
        record.code = 0;
        // The address of the throw site (the first reported frame's return address).
        record.address = count > 1 ? static_cast<uint32_t>(reinterpret_cast<std::uintptr_t>(frames[1])) : 0;
        record.callStackCount = lines;
        record.reason = reasonView;

        writeCrashFiles(*context, report, record);
    }

    std::set_terminate(g_previousTerminate.load());
    for (int sig : {SIGABRT, SIGILL, SIGSEGV, SIGFPE, SIGBUS, SIGPIPE}) std::signal(sig, SIG_DFL);
}

std::vector<std::string> crash::getCallStackStringArray(void* const* addresses, int size) {
    std::vector<std::string> lines;
    if (!addresses || size < 2) return lines;
    char** symbols = backtrace_symbols(addresses, size);
    if (!symbols) return lines;
    for (int k = 1; k < crash::callStackEnd(size); ++k) lines.emplace_back(symbols[k] ? symbols[k] : "");
    std::free(symbols);
    return lines;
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
