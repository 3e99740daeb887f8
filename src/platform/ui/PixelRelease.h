// Letting go of pixel buffers without costing the main queue: freeing tens of megabytes gives their
// pages back to the system, which takes milliseconds. A large buffer that the main thread lets go of
// is freed on a thread of its own instead; any other is freed at once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

// Internal to the platform library: hidden, so it is not exported with the platform's namespace.
#pragma GCC visibility push(hidden)
namespace norvia::platform::ui {

// Buffers of at least this many bytes are not freed on the main thread.
inline constexpr std::size_t kLargePixelBufferBytes = std::size_t{1} << 20;

// Frees the buffer: at once, unless it is large and this is the main thread; then a moment later on
// the releasing thread. Leaves `pixels` empty. Any thread.
void releasePixels(std::string& pixels);

// Large buffers the releasing thread has freed so far.
std::uint64_t pixelBuffersFreedApart();

}  // namespace norvia::platform::ui
#pragma GCC visibility pop
