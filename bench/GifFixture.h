// An animated GIF for the benchmarks, written with giflib as an ad server's encoder would: full-canvas
// frames of 256-colour diagonal bands that move by frame, 10 cs each, looping forever.
#pragma once

#include <gif_lib.h>

#include <string>
#include <vector>

namespace norvia::bench {

// giflib calls this for each piece of output; UserData is the string given to EGifOpen, and
// returning the full length reports the write as complete.
inline int writeToString(GifFileType* gif, const GifByteType* bytes, int length) {
    static_cast<std::string*>(gif->UserData)->append(reinterpret_cast<const char*>(bytes), length);
    return length;
}

inline std::string makeGif(int width, int height, int frames) {
    std::string out;
    int error = 0;
    GifFileType* gif = EGifOpen(&out, writeToString, &error);
    EGifSetGifVersion(gif, true);
    std::vector<GifColorType> colors(256);
    for (int i = 0; i < 256; ++i)
        colors[i] = GifColorType{static_cast<GifByteType>(i), static_cast<GifByteType>(255 - i),
                                 static_cast<GifByteType>((i * 7) & 255)};
    // EGifPutScreenDesc keeps its own copy of the map, so this one is freed right after; frames
    // pass no map and use this global one.
    ColorMapObject* map = GifMakeMapObject(256, colors.data());
    EGifPutScreenDesc(gif, width, height, 8, 0, map);
    GifFreeMapObject(map);
    // Sub-block id 1, then a 16-bit little-endian repeat count, where 0 means endless.
    const unsigned char loop[3] = {1, 0, 0};
    EGifPutExtensionLeader(gif, APPLICATION_EXT_FUNC_CODE);
    EGifPutExtensionBlock(gif, 11, "NETSCAPE2.0");
    EGifPutExtensionBlock(gif, 3, loop);
    EGifPutExtensionTrailer(gif);
    std::vector<GifPixelType> row(static_cast<size_t>(width));
    for (int f = 0; f < frames; ++f) {
        // The delay of 10 is 0.1 s, the step by which BM_GifPlayBoth advances its clock; change
        // both together.
        GraphicsControlBlock gcb{DISPOSAL_UNSPECIFIED, false, 10, NO_TRANSPARENT_COLOR};
        GifByteType ext[4];
        EGifGCBToExtension(&gcb, ext);
        EGifPutExtension(gif, GRAPHICS_EXT_FUNC_CODE, 4, ext);
        EGifPutImageDesc(gif, 0, 0, width, height, false, nullptr);
        for (int y = 0; y < height; ++y) {
            // Bands are 6 pixels wide and shift 54 pixels per frame: x + y = 12 gives index 2 in
            // frame 0 and 11 in frame 1. The mask wraps the index within the 256 colours.
            for (int x = 0; x < width; ++x) row[x] = static_cast<GifPixelType>(((x + y) / 6 + f * 9) & 255);
            EGifPutLine(gif, row.data(), width);
        }
    }
    // Closing writes the GIF's trailer byte into out and frees gif, so it must come before the
    // return.
    EGifCloseFile(gif, &error);
    return out;
}

}  // namespace norvia::bench
