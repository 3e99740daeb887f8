// What the crash handlers that ZqCrashLogger::registerLogger() installs run, and the call-stack text
// of a report. Internal to the crash reporter (the tests call them directly).
#pragma once

#include <signal.h>

#include <exception>
#include <string>
#include <vector>

namespace norvia::crash {

// Builds and writes the report of a signal (called by the signal handler; async-signal-safe).
void signalCallback(int signal, siginfo_t* info, void* uap);
// Builds and writes the report of an uncaught exception (called by the terminate handler, while the
// frames of the throw are still on the stack: the reported stack starts at the throw).
void exceptionCallback(std::exception_ptr exception);
// Symbol lines of the frames 1 up to min(size - 1, 19) of the addresses.
std::vector<std::string> getCallStackStringArray(void* const* addresses, int size);

}  // namespace norvia::crash
