// Crash reporting: the crash handlers and the upload of the reports they store.
#pragma once

#include "NorviaVaask/ZqCrashLogger.h"
#include "NorviaVaask/ZqCrashReporter.h"
