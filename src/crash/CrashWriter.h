// The crash handlers' writer: what the handlers that ZqCrashLogger::registerLogger() installs run
// once a crash is claimed. It builds the readable report and the record archive of a crash into
// static buffers and writes them with async-signal-safe calls only (open, write, rename, mkdir),
// and symbolises the call stack through a pipe, so that nothing allocates or locks while the process
// is crashing. Registration hands it a context with every text and path prepared beforehand.
// Internal to the crash reporter (the tests call the callbacks directly).
#pragma once

#include <signal.h>

#include <cstddef>
#include <cstring>
#include <exception>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "crash/CrashFormat.h"

namespace norvia::crash {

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
// (publishContext) and never freed (a handler may still be reading an earlier one); `previous` keeps
// them reachable.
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

// Makes context the one the handlers read, keeping the one before reachable from it. Registration
// only (under its lock).
void publishContext(CrashContext* context);

// The terminate handler that was installed before the SDK's: exceptionCallback puts it back.
void rememberPreviousTerminate(std::terminate_handler previous);
std::terminate_handler previousTerminate();

// Loads everything the unwinder and symbolizer need (libgcc_s, lazy bindings) before a crash.
void preloadBacktrace();

// Builds and writes the report of a signal (called by the signal handler; async-signal-safe).
void signalCallback(int signal, siginfo_t* info, void* uap);
// Builds and writes the report of an uncaught exception (called by the terminate handler, while the
// frames of the throw are still on the stack: the reported stack starts at the throw). Then puts back
// the terminate handler that was there before and the default actions of the signals.
void exceptionCallback(std::exception_ptr exception);
// Symbol lines of the frames 1 up to min(size - 1, 19) of the addresses.
std::vector<std::string> getCallStackStringArray(void* const* addresses, int size);

}  // namespace norvia::crash
