#include "crash/CrashWriter.h"

#include <dlfcn.h>
#include <execinfo.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <span>

namespace norvia::crash {
namespace {

// The reason of an exception that is not a std::exception.
constexpr std::string_view kUnknownReason = "unknown exception";
// The reason a report keeps when reading the exception's own reason faults.
constexpr std::string_view kUnreadReason = "unknown exception (its reason could not be read)";

std::atomic<CrashContext*> g_context{nullptr};
std::atomic<std::terminate_handler> g_previousTerminate{nullptr};
static_assert(std::atomic<CrashContext*>::is_always_lock_free);

// Scratch space of the one crash being reported; only the thread that claimed the crash uses it.
struct Scratch {
    void* frames[kMaxFrames];
    char lines[kMaxCallStackLines][kLineCapacity];
    std::string_view lineViews[kMaxCallStackLines];
    char symbol[kLineCapacity];
    char info[kLineCapacity + 64];
    char reason[4096];
    char time[40];
    char report[65536];
    char record[65536];
    char tmpPath[kPathCapacity + 64];
    char recordPath[kPathCapacity + 64];
    char recordTmpPath[kPathCapacity + 64];
    bool recordNamed = false;
    char folderPath[kPathCapacity];
};
Scratch g_scratch;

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
    for (int k = 1; k < callStackEnd(count); ++k, ++lines)
        g_scratch.lineViews[lines] = symbolize(frames[k], g_scratch.lines[lines], kLineCapacity);
    return lines;
}

std::string_view currentTimeText(const CrashContext& context) {
    struct timespec now {};
    clock_gettime(CLOCK_REALTIME, &now);
    TextWriter w(g_scratch.time, sizeof g_scratch.time);
    writeCivilTime(w, now.tv_sec, context.utcOffset);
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

// Names the record of this crash ("crash-<time>-<pid>.zqcrash" in the log folder) and the file it is
// written to first, once per crash (each callback starts a new one): a report written again replaces
// the same record.
bool nameRecord(const CrashContext& context) {
    if (g_scratch.recordNamed) return true;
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
    g_scratch.recordNamed =
        joinPath(g_scratch.recordPath, sizeof g_scratch.recordPath, context.logPath.view().text, finalName) &&
        joinPath(g_scratch.recordTmpPath, sizeof g_scratch.recordTmpPath, context.logPath.view().text,
                 std::string_view(tmpName, t.size()));
    return g_scratch.recordNamed;
}

// Writes both files of a crash (each replacing what an earlier write of this crash left).
void writeCrashFiles(const CrashContext& context, const ReportView& report, const RecordView& record) {
    if (!context.pathsUsable) return;
    makeFolders(context.logPath.view().text);

    TextWriter text(g_scratch.report, sizeof g_scratch.report);
    if (report.type == 2) writeSignalReport(text, report);
    else writeExceptionReport(text, report);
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
    writeRecordArchive(archive, record);
    if (!archive.overflowed() && nameRecord(context))
        writeFileAtomically(g_scratch.recordPath, g_scratch.recordTmpPath, archive.data(), archive.size());
}

// Says where the report is: straight to standard output, as the console's sink may allocate or lock.
void logFolder(const CrashContext& context) {
    if (!context.pathsUsable) return;
    writeAll(STDOUT_FILENO, context.logLine.data, context.logLine.length);
}

// The reason of an exception (what() of a std::exception) into the scratch buffer; false for an
// exception of another kind. At most the buffer's size is read of the text, which need not end
// where it should.
bool readReason(const std::exception_ptr& exception, TextWriter& reason) {
    if (!exception) return false;
    try {
        std::rethrow_exception(exception);
    } catch (const std::exception& e) {
        const char* what = e.what();
        if (what) reason.append(what, ::strnlen(what, sizeof g_scratch.reason));
        return true;
    } catch (...) {
        return false;
    }
}

ReportView baseReport(const CrashContext& context) {
    ReportView r;
    r.bundleName = context.bundleName.view();
    r.appVersion = context.appVersion.view();
    r.buildVersion = context.buildVersion.view();
    r.osVersion = context.osVersion.view();
    r.deviceModel = context.deviceModel.view();
    return r;
}

RecordView baseRecord(const CrashContext& context) {
    RecordView r;
    r.appVersion = context.appVersion.view();
    r.buildVersion = context.buildVersion.view();
    r.hasCallStack = true;
    r.callStack = g_scratch.lineViews;
    return r;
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

}  // namespace

void publishContext(CrashContext* context) {
    context->previous = g_context.load();
    g_context.store(context);
}

void rememberPreviousTerminate(std::terminate_handler previous) { g_previousTerminate.store(previous); }

std::terminate_handler previousTerminate() { return g_previousTerminate.load(); }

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

void signalCallback(int signal, siginfo_t* info, void* /*uap*/) {
    const CrashContext* context = g_context.load();
    if (!context) return;
    g_scratch.recordNamed = false;
    const int count = backtrace(g_scratch.frames, kMaxFrames);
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

    ReportView report = baseReport(*context);
    report.type = 2;
    report.code = code;
    report.callStack = g_scratch.lineViews;
    report.callStackCount = lines;
    report.info = infoView;
    report.time = currentTimeText(*context);

    RecordView record = baseRecord(*context);
    record.type = 2;
    record.address = static_cast<uint32_t>(reinterpret_cast<std::uintptr_t>(faultAddress));
    record.code = static_cast<int32_t>(code);
    record.callStackCount = lines;
    record.info = infoView;

    writeCrashFiles(*context, report, record);
    logFolder(*context);
}

void exceptionCallback(std::exception_ptr exception) {
    const CrashContext* context = g_context.load();
    if (context) {
        g_scratch.recordNamed = false;
        const int captured = backtrace(g_scratch.frames, kMaxFrames);
        // The stack from the throw on: its frame 0 is the last frame of the exception machinery (not
        // reported, like the reporter's own frame of a signal), frame 1 the function that threw.
        const int skipped = lastExceptionMachineryFrame(g_scratch.frames, captured);
        void** frames = g_scratch.frames + skipped;
        const int count = captured - skipped;
        const size_t lines = symbolizeCallStack(frames, count);

        ReportView report = baseReport(*context);
        report.type = 1;
        report.code = 0;
        report.callStack = g_scratch.lineViews;
        report.callStackCount = lines;
        report.time = currentTimeText(*context);

        RecordView record = baseRecord(*context);
        record.type = 1;
        record.code = 0;
        // The address of the throw site (the first reported frame's return address).
        record.address = count > 1 ? static_cast<uint32_t>(reinterpret_cast<std::uintptr_t>(frames[1])) : 0;
        record.callStackCount = lines;

        // The reason is the exception's own code (what()), which may fault. So the report is
        // written whole with a fixed reason first, and again once the reason has been read: a fault
        // while reading it ends the process (the signal handler sees this thread's crash already
        // claimed) and leaves the first report.
        report.reason = record.reason = OptText{true, kUnreadReason};
        writeCrashFiles(*context, report, record);
        TextWriter reason(g_scratch.reason, sizeof g_scratch.reason);
        const OptText reasonView{
            true, readReason(exception, reason) ? std::string_view(g_scratch.reason, reason.size()) : kUnknownReason};
        report.reason = record.reason = reasonView;
        writeCrashFiles(*context, report, record);
        logFolder(*context);
    }

    std::set_terminate(g_previousTerminate.load());
    for (int sig : {SIGABRT, SIGILL, SIGSEGV, SIGFPE, SIGBUS, SIGPIPE}) std::signal(sig, SIG_DFL);
}

std::vector<std::string> getCallStackStringArray(void* const* addresses, int size) {
    std::vector<std::string> lines;
    if (!addresses || size < 2) return lines;
    char** symbols = backtrace_symbols(addresses, size);
    if (!symbols) return lines;
    for (int k = 1; k < callStackEnd(size); ++k) lines.emplace_back(symbols[k] ? symbols[k] : "");
    std::free(symbols);
    return lines;
}

}  // namespace norvia::crash
