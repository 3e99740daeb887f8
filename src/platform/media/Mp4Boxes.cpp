#include "platform/media/Mp4Boxes.h"

#include <algorithm>
#include <array>
#include <istream>
#include <optional>

namespace norvia::platform::media::mp4 {

namespace {

// A file of many tiny boxes must not keep the walk busy: real files have a handful at the top.
constexpr int MaxBoxesPerLevel = 1024;

uint64_t readBigEndian(const unsigned char* p, int bytes) {
    uint64_t v = 0;
    for (int i = 0; i < bytes; ++i) v = (v << 8) | p[i];
    return v;
}

struct Box {
    std::array<char, 4> type{};
    uint64_t payload = 0;  // offset of the payload in the file
    uint64_t end = 0;      // offset just past the box
};

// Reads the box header at offset, inside [offset, limit). nullopt when it does not fit.
std::optional<Box> readBox(std::istream& in, uint64_t offset, uint64_t limit) {
    if (limit < offset || limit - offset < 8) return std::nullopt;
    unsigned char head[16];
    in.clear();
    in.seekg(static_cast<std::streamoff>(offset));
    if (!in.read(reinterpret_cast<char*>(head), 8)) return std::nullopt;
    Box box;
    std::copy(head + 4, head + 8, box.type.begin());
    uint64_t size = readBigEndian(head, 4);
    uint64_t headerSize = 8;
    if (size == 1) {  // a 64-bit size follows the type
        if (limit - offset < 16 || !in.read(reinterpret_cast<char*>(head + 8), 8)) return std::nullopt;
        size = readBigEndian(head + 8, 8);
        headerSize = 16;
    } else if (size == 0) {  // the box runs to the end of its container
        size = limit - offset;
    }
    if (size < headerSize || size > limit - offset) return std::nullopt;
    box.payload = offset + headerSize;
    box.end = offset + size;
    return box;
}

bool isType(const Box& box, const char* type) { return std::equal(box.type.begin(), box.type.end(), type); }

double mvhdDuration(std::istream& in, const Box& box) {
    unsigned char p[32];
    uint64_t available = box.end - box.payload;
    if (available < 20) return IndefiniteTime;
    in.clear();
    in.seekg(static_cast<std::streamoff>(box.payload));
    if (!in.read(reinterpret_cast<char*>(p), static_cast<std::streamsize>(std::min<uint64_t>(available, 32))))
        return IndefiniteTime;
    uint64_t timescale = 0, duration = 0;
    bool unknown = false;
    if (p[0] == 0) {
        timescale = readBigEndian(p + 12, 4);
        duration = readBigEndian(p + 16, 4);
        unknown = duration == 0xFFFFFFFFu;
    } else if (p[0] == 1) {
        if (available < 32) return IndefiniteTime;
        timescale = readBigEndian(p + 20, 4);
        duration = readBigEndian(p + 24, 8);
        unknown = duration == UINT64_MAX;
    } else {
        return IndefiniteTime;
    }
    if (unknown || timescale == 0) return IndefiniteTime;
    return static_cast<double>(duration) / static_cast<double>(timescale);
}

}  // namespace

MP4Info inspectStream(std::istream& in, uint64_t fileSize) {
    MP4Info info;
    if (fileSize == 0) return info;

    auto first = readBox(in, 0, fileSize);
    // The brand box holds at least the major brand and its version.
    if (!first || !isType(*first, "ftyp") || first->end - first->payload < 8) return info;
    info.isMP4 = true;

    uint64_t offset = first->end;
    for (int n = 0; n < MaxBoxesPerLevel; ++n) {
        auto box = readBox(in, offset, fileSize);
        if (!box) break;
        if (isType(*box, "moov")) {
            uint64_t inner = box->payload;
            for (int m = 0; m < MaxBoxesPerLevel; ++m) {
                auto child = readBox(in, inner, box->end);
                if (!child) break;
                if (isType(*child, "mvhd")) {
                    info.duration = mvhdDuration(in, *child);
                    return info;
                }
                inner = child->end;
            }
            return info;
        }
        offset = box->end;
    }
    return info;
}

}  // namespace norvia::platform::media::mp4
