// NORVIA_PLATFORM_API marks what libNorviaPlatform.so exports: the classes and functions of the
// platform's public headers. The platform is compiled with hidden visibility, so its internals stay
// inside the library. Every public header of the SDK and the platform includes this one, which also
// checks the language standard: the headers need C++20, and a host's newer standard is its own.
#pragma once

#if !defined(__cplusplus) || __cplusplus < 202002L
#error "NorviaVaask's headers need C++20 or later: compile with -std=c++20 (or a newer standard, such as -std=c++23)"
#endif

#if defined(__GNUC__) || defined(__clang__)
#define NORVIA_PLATFORM_API __attribute__((visibility("default")))
// A type of the platform's own, declared in a public header only by name (the state behind a class).
#define NORVIA_PLATFORM_LOCAL __attribute__((visibility("hidden")))
#else
#define NORVIA_PLATFORM_API
#define NORVIA_PLATFORM_LOCAL
#endif
