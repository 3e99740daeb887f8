// The walk over an MP4 file's boxes: the top-level boxes after a well-formed "ftyp", and in "moov"
// the movie header's duration. Bounded by the boxes each level may hold, and by the sizes the boxes
// declare against the bytes present. Internal to the platform layer (inspectMP4File and
// inspectMP4Bytes of NorviaPlatform/Media.h run it).
#pragma once

#include <cstdint>
#include <iosfwd>

#include "NorviaPlatform/Media.h"

// Internal to the platform library: hidden, so it is not exported with the platform's namespace.
#pragma GCC visibility push(hidden)
namespace norvia::platform::media::mp4 {

// The walk over the top-level boxes of a stream of fileSize bytes.
MP4Info inspectStream(std::istream& in, uint64_t fileSize);

}  // namespace norvia::platform::media::mp4
#pragma GCC visibility pop
