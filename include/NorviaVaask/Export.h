// NORVIA_API marks what libNorviaVaask.so exports: the classes and functions a host calls, and the
// records it receives that have functions of their own. The SDK is compiled with hidden visibility,
// so everything else stays inside the library.
#pragma once

#include "NorviaPlatform/Export.h"  // also the check of the language standard (C++20 or later)

#if defined(__GNUC__) || defined(__clang__)
#define NORVIA_API __attribute__((visibility("default")))
#else
#define NORVIA_API
#endif
