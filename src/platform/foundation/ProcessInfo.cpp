/*
 * Answers questions about the running process from getenv, getpid and /proc/self/exe, and makes
 * unique strings and version 4 UUIDs. Both kinds of identifier draw on randomBits, a per-thread
 * generator that reseeds itself when gForks shows a fork since its last seeding. The process id
 * and path are read afresh at each call, so a forked child gets its own id.
 */
#include "NorviaPlatform/ProcessInfo.h"

#include <unistd.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>

#include "platform/foundation/ForkRule.h"

namespace norvia::platform {

namespace {

// Bumped in every forked child: a child's thread has its parent's generator state, and two children
// of one parent would otherwise draw the same numbers (and make the same UUIDs).
std::atomic<uint64_t> gForks{0};
// Registered during static initialization. The hook does no more than an atomic add; reseeding
// waits until a thread next draws.
[[maybe_unused]] const bool kReseedInChildren = (forking::inChild([] { gForks.fetch_add(1); }), true);

uint64_t randomBits() {
    struct Generator {
        std::mt19937_64 rng{std::random_device{}()};
        uint64_t forks = gForks.load();
    };
    static thread_local Generator g;
    // Each thread compares its own copy of the count, so every generator inherited by a child is
    // reseeded once, at its first use there.
    if (const uint64_t forks = gForks.load(); forks != g.forks) {
        g.rng.seed(std::random_device{}());
        g.forks = forks;
    }
    return g.rng();
}

}  // namespace

ProcessInfo& ProcessInfo::processInfo() {
    // Never deleted, so it stays usable while static objects are being destroyed.
    static ProcessInfo* p = new ProcessInfo();
    return *p;
}

std::optional<std::string> ProcessInfo::environment(const std::string& name) const {
    const char* v = std::getenv(name.c_str());
    if (!v) return std::nullopt;
    return std::string(v);
}

std::string ProcessInfo::globallyUniqueString() const {
    static std::atomic<uint64_t> counter{0};
    auto now = std::chrono::system_clock::now().time_since_epoch();
    auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(now).count();
    char buf[96];
    // Time, process id, a per-process counter and random bits. The counter separates calls that
    // fall in the same clock tick. The longest result is 62 characters, well within the buffer.
    std::snprintf(buf, sizeof buf, "%016llX-%d-%llX-%016llX", static_cast<unsigned long long>(ns), ::getpid(),
                  static_cast<unsigned long long>(counter.fetch_add(1)), static_cast<unsigned long long>(randomBits()));
    return buf;
}

int ProcessInfo::processIdentifier() const { return ::getpid(); }

std::string ProcessInfo::executablePath() const {
    std::array<char, 4096> buf{};
    ssize_t n = ::readlink("/proc/self/exe", buf.data(), buf.size() - 1);
    if (n <= 0) return {};
    // readlink writes no terminator, so the length comes from its result.
    return std::string(buf.data(), static_cast<size_t>(n));
}

std::string ProcessInfo::processName() const {
    std::string p = executablePath();
    auto slash = p.rfind('/');
    return slash == std::string::npos ? p : p.substr(slash + 1);
}

std::string makeUUIDString() {
    uint64_t hi = randomBits(), lo = randomBits();
    // These four bits are the first digit of the third group: a low half of ABCD becomes 4BCD. In
    // lo, a top byte of FF becomes BF, so the fourth group starts with 8, 9, A or B.
    hi = (hi & ~0xF000ULL) | 0x4000ULL;              // version 4
    lo = (lo & ~(0xC0ULL << 56)) | (0x80ULL << 56);  // RFC 4122 variant
    char buf[40];
    std::snprintf(buf, sizeof buf, "%08llX-%04llX-%04llX-%04llX-%012llX", static_cast<unsigned long long>(hi >> 32),
                  static_cast<unsigned long long>((hi >> 16) & 0xFFFF), static_cast<unsigned long long>(hi & 0xFFFF),
                  static_cast<unsigned long long>(lo >> 48), static_cast<unsigned long long>(lo & 0xFFFFFFFFFFFFULL));
    return buf;
}

}  // namespace norvia::platform
