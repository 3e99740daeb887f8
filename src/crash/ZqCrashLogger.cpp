// The crash handlers.
//
// A signal handler may run while the crashing thread holds any lock of the process, the heap's
// included (glibc aborts from inside malloc when it detects heap corruption). So everything that
// needs allocation, locale, the time zone, bundles or paths is prepared in registerLogger(), and the
// handler only formats with its own code into static buffers and uses async-signal-safe calls:
// backtrace (its unwinder is loaded at registration), backtrace_symbols_fd into a pipe, open, write,
// rename, close, sigaction, raise.
//
// Each crash leaves two files in <Documents>/crashlog: the readable report "crash.txt" (replaced by
// every crash) and a record archive "crash-<time>-<pid>.zqcrash" that ZqCrashReporter uploads.
#include <execinfo.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string_view>
#include <vector>

#include "NorviaPlatform/Bundle.h"
#include "NorviaPlatform/Console.h"
#include "NorviaPlatform/Dispatch.h"
#include "NorviaPlatform/FileManager.h"
#include "NorviaPlatform/UIDevice.h"
#include "NorviaVaask/ZqCrash.h"
#include "crash/CrashFormat.h"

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
std::mutex g_registrationMutex;  // registration only, never taken by a handler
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
};
Scratch g_scratch;

// 0: no crash yet; 1: a crash is being reported; 2: reported.
std::atomic<int> g_crashState{0};
static_assert(std::atomic<int>::is_always_lock_free);
static_assert(std::atomic<CrashContext*>::is_always_lock_free);

bool claimCrash() {
    int expected = 0;
    return g_crashState.compare_exchange_strong(expected, 1);
}

// A second thread that crashes while the first one reports waits for the first to end the process.
void waitForReportingThread() {
    for (int k = 0; k < 500 && g_crashState.load() == 1; ++k) {
        struct timespec ts{0, 10 * 1000 * 1000};
        nanosleep(&ts, nullptr);
    }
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
size_t symbolizeCallStack(int count) {
    size_t lines = 0;
    for (int k = 1; k < crash::callStackEnd(count); ++k, ++lines)
        g_scratch.lineViews[lines] = symbolize(g_scratch.frames[k], g_scratch.lines[lines], kLineCapacity);
    return lines;
}

std::string_view currentTimeText(const CrashContext& context) {
    struct timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    TextWriter w(g_scratch.time, sizeof g_scratch.time);
    crash::writeCivilTime(w, now.tv_sec, context.utcOffset);
    return std::string_view(g_scratch.time, w.size());
}

// Writes both files of a crash and logs the folder.
void writeCrashFiles(const CrashContext& context, const crash::ReportView& report, const crash::RecordView& record) {
    if (!context.pathsUsable) return;
    ::mkdir(context.logPath.data, 0755);  // in case the folder was removed since registration

    TextWriter text(g_scratch.report, sizeof g_scratch.report);
    if (report.type == 2)
        crash::writeSignalReport(text, report);
    else
        crash::writeExceptionReport(text, report);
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
        struct timespec now{};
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
    resetHandledSignals();
    if (claimCrash()) {
        ZqCrashLogger::signalCallback(sig, info, uap);
        g_crashState.store(2);
    } else {
        waitForReportingThread();
    }
    raise(sig);
    errno = savedErrno;
}

[[noreturn]] void norviaTerminateHandler() {
    // Read before exceptionCallback restores it.
    const std::terminate_handler previous = g_previousTerminate.load();
    if (claimCrash()) {
        ZqCrashLogger::exceptionCallback(std::current_exception());
        g_crashState.store(2);
    } else {
        std::set_terminate(previous);
    }
    if (previous && previous != &norviaTerminateHandler) previous();
    std::abort();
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
    struct tm local{};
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
        platform::console::print(std::string("Signal registration for ") + (name ? name : "?") + " failed: " +
                                 std::strerror(error));
        return false;
    }
    return true;
}

void ZqCrashLogger::signalCallback(int signal, siginfo_t* info, void* /*uap*/) {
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

    const size_t lines = symbolizeCallStack(count);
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

void ZqCrashLogger::exceptionCallback(std::exception_ptr exception) {
    const CrashContext* context = g_context.load();
    if (context) {
        const int count = backtrace(g_scratch.frames, crash::kMaxFrames);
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
        const size_t lines = symbolizeCallStack(count);

        crash::ReportView report = baseReport(*context);
        report.type = 1;
        report.code = 0;
        report.callStack = g_scratch.lineViews;
        report.callStackCount = lines;
        report.reason = OptText{true, std::string_view(g_scratch.reason, reason.size())};
        report.time = currentTimeText(*context);

        crash::RecordView record = baseRecord(*context);
        record.type = 1;
        record.code = 0;
        record.address = count > 0 ? static_cast<uint32_t>(reinterpret_cast<std::uintptr_t>(g_scratch.frames[0])) : 0;
        record.callStackCount = lines;

        writeCrashFiles(*context, report, record);
    }

    std::set_terminate(g_previousTerminate.load());
    for (int sig : {SIGABRT, SIGILL, SIGSEGV, SIGFPE, SIGBUS, SIGPIPE}) std::signal(sig, SIG_DFL);
}

std::vector<std::string> ZqCrashLogger::getCallStackStringArray(void* const* addresses, int size) {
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
    struct tm local{};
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
