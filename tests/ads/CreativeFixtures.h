// Hostile creatives for the ad tests, and a child process with a bounded address space to load
// them in.
//
// zeroPng(w, h): a valid, fully decodable one-bit grey PNG of w x h black pixels. Its rows are all
// zero, so its deflate stream is a run of back-references: 8000 x 8000 takes about 50 KB and
// decodes to 256 MB of RGBA. gifWithScreen(w, h): an animated GIF of 85 bytes whose canvases are
// w x h.
#pragma once

#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <fstream>
#include <functional>
#include <string>

#include "ChildProcess.h"

namespace norvia::test {

namespace creative_detail {

inline std::uint32_t crc32(const std::string& bytes) {
    std::uint32_t crc = 0xFFFFFFFFu;
    for (unsigned char c : bytes) {
        crc ^= c;
        for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
    }
    return ~crc;
}

inline std::string be32(std::uint32_t v) {
    std::string out(4, '\0');
    for (int i = 0; i < 4; ++i) out[i] = static_cast<char>((v >> (24 - 8 * i)) & 0xFF);
    return out;
}

inline std::string chunk(const std::string& type, const std::string& data) {
    return be32(static_cast<std::uint32_t>(data.size())) + type + data + be32(crc32(type + data));
}

// Deflate bits, least significant first; Huffman codes go most significant bit first.
struct BitWriter {
    std::string out;
    unsigned bit = 0;
    void put(unsigned value, int count) {  // a field, low bit first
        for (int i = 0; i < count; ++i) one((value >> i) & 1u);
    }
    void code(unsigned value, int length) {  // a Huffman code
        for (int i = length - 1; i >= 0; --i) one((value >> i) & 1u);
    }
    void one(unsigned b) {
        if (bit == 0) out.push_back('\0');
        if (b) out.back() = static_cast<char>(out.back() | (1u << bit));
        bit = (bit + 1) % 8;
    }
};

// A zlib stream of n zero bytes: one fixed-Huffman block of a literal 0, then copies of 258 bytes
// at distance 1, then literals for the rest.
inline std::string zlibZeros(std::uint64_t n) {
    BitWriter w;
    w.put(1, 1);  // final block
    w.put(1, 2);  // fixed Huffman codes
    std::uint64_t left = n;
    if (left > 0) {
        w.code(0x30, 8);  // literal 0
        --left;
    }
    for (; left >= 258; left -= 258) {
        w.code(0xC5, 8);  // length 258 (code 285)
        w.code(0, 5);     // distance 1
    }
    for (; left > 0; --left) w.code(0x30, 8);
    w.code(0, 7);  // end of block
    const std::uint32_t adler = (static_cast<std::uint32_t>(n % 65521) << 16) | 1u;
    return std::string("\x78\x01", 2) + w.out + be32(adler);
}

}  // namespace creative_detail

inline std::string zeroPng(std::uint32_t width, std::uint32_t height) {
    using namespace creative_detail;
    const std::string ihdr = be32(width) + be32(height) + std::string("\x01\x00\x00\x00\x00", 5);
    const std::uint64_t raw = static_cast<std::uint64_t>(height) * (1 + (width + 7) / 8);
    return std::string("\x89PNG\r\n\x1A\n", 8) + chunk("IHDR", ihdr) + chunk("IDAT", zlibZeros(raw)) +
           chunk("IEND", "");
}

// A GIF with a logical screen of width x height and two one-pixel frames of 0.1 s: its canvases are
// as large as its screen, its bytes a few dozen (85 for any screen).
inline std::string gifWithScreen(int width, int height) {
    using namespace std::string_literals;
    std::string gif = "GIF89a";
    for (int v : {width, height}) {
        gif += static_cast<char>(v & 0xFF);
        gif += static_cast<char>(v >> 8);
    }
    gif += "\x80\x00\x00\x00\x00\x00\xff\xff\xff"s;  // two global colours
    for (int frame = 0; frame < 2; ++frame) {
        gif += "\x21\xf9\x04\x00\x0a\x00\x00\x00"s;                              // 10 cs
        gif += "\x2c\x00\x00\x00\x00\x01\x00\x01\x00\x00\x02\x02\x44\x01\x00"s;  // 1 x 1 at the corner
    }
    return gif + ";";
}

// Runs body in a child (a ChildProcess) whose address space may grow by at most
// headroomBytes beyond what it has at the fork; returns the child's exit code, or 128 + the signal
// that ended it. body returns the exit code; an exception escaping it ends the child with kEscapedException. Sanitizer
// builds reserve terabytes of shadow memory and cannot run under such a limit: there the test is skipped.
inline int inChildWithAddressSpaceHeadroom(std::uint64_t headroomBytes, const std::function<int()>& body) {
    return runInChild([&] {
               std::uint64_t pages = 0;
               std::ifstream statm("/proc/self/statm");
               statm >> pages;
               const std::uint64_t now = pages * static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE));
               struct rlimit limit {};
               limit.rlim_cur = limit.rlim_max = now + headroomBytes;
               if (pages == 0 || ::setrlimit(RLIMIT_AS, &limit) != 0) return 90;
               return body();  // an escaping bad_alloc, most likely: the child asked for more than its limit
           })
        .code();
}

}  // namespace norvia::test
