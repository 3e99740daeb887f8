/*
 * Builds small GIFs in memory with giflib, then checks how they are decoded, animated and loaded.
 * Fixture specs pass through encode() to bytes, GifImage::fromData() turns those into an image,
 * and px() compares single pixels with palette colours. Manager tests attach images to views and
 * move a manual clock with step(), which first waits for frames being composited on another thread
 * and then drains the main queue. Memory is counted in canvases of width * height * 4 bytes
 * against the manager's limit, and the URL tests serve their bytes from a loopback server.
 */
#include <gif_lib.h>
#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "ConsoleCapture.h"
#include "Eventually.h"
#include "LoopbackServer.h"
#include "ManualClockScope.h"
#include "NetworkQuiet.h"
#include "NorviaPlatform/Dispatch.h"
#include "NorviaPlatform/UIGif.h"

using namespace norvia::platform;
using namespace norvia::platform::ui;
using norvia::test::ConsoleCapture;
using norvia::test::eventually;
using norvia::test::LoopbackReply;
using norvia::test::LoopbackServer;
using norvia::test::ManualClockScope;

namespace {

// ---- fixtures, written with giflib's encoder ---------------------------------------------------

struct Rgb {
    unsigned char r, g, b;
};
using Rgba = std::array<int, 4>;

// Palette indices of the fixtures.
enum : unsigned char { kBlack, kRed, kGreen, kBlue, kWhite, kYellow, kCyan, kMagenta };
// The order must match the enum above, whose values are indices into this table. Eight entries
// also satisfy giflib, which makes colour maps only of sizes that are powers of two.
const std::vector<Rgb> kPalette = {{0, 0, 0},       {255, 0, 0},   {0, 255, 0},   {0, 0, 255},
                                   {255, 255, 255}, {255, 255, 0}, {0, 255, 255}, {255, 0, 255}};

Rgba rgba(unsigned char index) { return {kPalette[index].r, kPalette[index].g, kPalette[index].b, 255}; }
// A cleared pixel has zero colour channels as well as zero alpha, so it can be compared exactly.
const Rgba kClear = {0, 0, 0, 0};

// One image of a fixture and how it is shown. The pixel vector must hold w * h indices, because
// encode() slices it into rows without checking. The delay is in hundredths of a second, so the
// default 10 is 0.1 s.
struct FrameSpec {
    int x = 0, y = 0, w = 1, h = 1;
    std::vector<unsigned char> pixels;  // w * h indices, top row first
    int delayCs = 10;
    int disposal = DISPOSAL_UNSPECIFIED;
    int transparent = NO_TRANSPARENT_COLOR;
    bool interlace = false;
    // Left empty, the frame uses the global map.
    std::vector<Rgb> localMap;
    bool control = true;  // write a graphics control extension
};

// An empty globalMap writes no global table. The loop value is what the file stores, which counts
// repeats and not plays: a stored 3 makes four plays.
struct GifSpec {
    int w = 8, h = 8;
    std::vector<Rgb> globalMap = kPalette;
    int loop = -1;  // -1: no loop extension
    std::vector<FrameSpec> frames;
};

FrameSpec rect(int x, int y, int w, int h, unsigned char index, int disposal = DISPOSAL_UNSPECIFIED) {
    FrameSpec f;
    f.x = x, f.y = y, f.w = w, f.h = h;
    // Filling the whole rectangle up front lets callers overwrite single pixels afterwards to make
    // patterns.
    f.pixels.assign(static_cast<size_t>(w) * h, index);
    f.disposal = disposal;
    return f;
}

// Output callback for giflib. UserData is the string given to EGifOpen, so that string must
// outlive the open file. Returning the full length reports every byte as written; a smaller number
// would count as a write error.
int writeToString(GifFileType* gif, const GifByteType* bytes, int length) {
    static_cast<std::string*>(gif->UserData)->append(reinterpret_cast<const char*>(bytes), length);
    return length;
}

// The map holds its own copy of the colours, so the local vector may go. The caller owns the
// result and must free it with GifMakeMapObject's counterpart, GifFreeMapObject.
ColorMapObject* colorMap(const std::vector<Rgb>& colors) {
    std::vector<GifColorType> c;
    for (const auto& x : colors) c.push_back(GifColorType{x.r, x.g, x.b});
    return GifMakeMapObject(static_cast<int>(c.size()), c.data());
}

std::string encode(const GifSpec& spec) {
    std::string out;
    int error = 0;
    GifFileType* gif = EGifOpen(&out, writeToString, &error);
    EXPECT_NE(gif, nullptr);
    // Selects GIF89a, which the extensions below belong to. It has to come before the screen
    // descriptor, since that call writes the header with the version.
    EGifSetGifVersion(gif, true);
    ColorMapObject* global = spec.globalMap.empty() ? nullptr : colorMap(spec.globalMap);
    EXPECT_EQ(EGifPutScreenDesc(gif, spec.w, spec.h, 8, 0, global), GIF_OK);
    // The encoder made its own copy of the map, so ours is freed at once.
    if (global) GifFreeMapObject(global);
    if (spec.loop >= 0) {
        // The loop block is a 1 followed by the count in two bytes, low byte first: 3 gives {1, 3,
        // 0} and 65535 gives {1, 0xFF, 0xFF}.
        const unsigned char loop[3] = {1, static_cast<unsigned char>(spec.loop & 0xFF),
                                       static_cast<unsigned char>(spec.loop >> 8)};
        EGifPutExtensionLeader(gif, APPLICATION_EXT_FUNC_CODE);
        EGifPutExtensionBlock(gif, 11, "NETSCAPE2.0");
        EGifPutExtensionBlock(gif, 3, loop);
        EGifPutExtensionTrailer(gif);
    }
    for (const auto& f : spec.frames) {
        // A graphics control extension applies to the image that follows it, so it goes out before
        // the descriptor. Without one, the frame has no delay, disposal or transparent index of
        // its own.
        if (f.control) {
            GraphicsControlBlock gcb{f.disposal, false, f.delayCs, f.transparent};
            GifByteType ext[4];
            EGifGCBToExtension(&gcb, ext);
            EGifPutExtension(gif, GRAPHICS_EXT_FUNC_CODE, 4, ext);
        }
        ColorMapObject* local = f.localMap.empty() ? nullptr : colorMap(f.localMap);
        if (!local && gif->Image.ColorMap) {
            // The encoder forgets, without freeing, the previous frame's local map when a frame has none.
            GifFreeMapObject(gif->Image.ColorMap);
            gif->Image.ColorMap = nullptr;
        }
        EXPECT_EQ(EGifPutImageDesc(gif, f.x, f.y, f.w, f.h, f.interlace, local), GIF_OK);
        if (local) GifFreeMapObject(local);
        std::vector<int> rows;
        if (f.interlace) {
            // Interlaced rows are sent in four passes that start at rows 0, 4, 2 and 1 with steps
            // of 8, 8, 4 and 2. Ten rows go out as 0, 8, 4, 2, 6, 1, 3, 5, 7, 9. The spec's pixels
            // stay in top-down order; only the order of writing changes.
            for (int pass : {0, 1, 2, 3})
                for (int y = std::array{0, 4, 2, 1}[pass]; y < f.h; y += std::array{8, 8, 4, 2}[pass])
                    rows.push_back(y);
        } else {
            for (int y = 0; y < f.h; ++y) rows.push_back(y);
        }
        for (int y : rows) {
            std::vector<GifPixelType> line(f.pixels.begin() + static_cast<long>(y) * f.w,
                                           f.pixels.begin() + static_cast<long>(y + 1) * f.w);
            EXPECT_EQ(EGifPutLine(gif, line.data(), f.w), GIF_OK);
        }
    }
    // Closing writes the trailer byte and frees the handle, so the string is complete only after
    // this call.
    EXPECT_EQ(EGifCloseFile(gif, &error), GIF_OK);
    return out;
}

// Reads one pixel from tightly packed rows of four bytes each. In an image 8 wide, pixel (2, 1)
// starts at byte (1 * 8 + 2) * 4 = 40. Coordinates are not checked, so they must lie within the
// image.
Rgba px(const Image& image, int x, int y) {
    const auto* p = reinterpret_cast<const unsigned char*>(image.pixels().data()) +
                    (static_cast<size_t>(y) * image.width() + x) * 4;
    return {p[0], p[1], p[2], p[3]};
}

// Collects the frames in decoding order. The visitor answers true after each one so that decoding
// carries on to the last.
std::vector<std::shared_ptr<Image>> allFrames(const GifImage& gif) {
    std::vector<std::shared_ptr<Image>> frames;
    gif.decodeFrames([&](size_t, std::shared_ptr<Image> frame) {
        frames.push_back(std::move(frame));
        return true;
    });
    return frames;
}

// Full-canvas frames of one colour each, shown 0.1 s, no loop extension.
GifSpec solidFrames(int w, int h, const std::vector<unsigned char>& colors) {
    GifSpec spec;
    spec.w = w, spec.h = h;
    for (auto c : colors) spec.frames.push_back(rect(0, 0, w, h, c));
    return spec;
}

std::shared_ptr<GifImage> solidGif(int w, int h, const std::vector<unsigned char>& colors) {
    return GifImage::fromData(encode(solidFrames(w, h, colors)));
}

// Frames drawn on top of each other with every disposal, transparency, partial and interlaced frames.
GifSpec mixedSpec() {
    GifSpec spec;
    spec.w = 12, spec.h = 10;
    spec.frames.push_back(rect(0, 0, 12, 10, kRed));
    spec.frames.push_back(rect(2, 2, 4, 4, kGreen, DISPOSE_PREVIOUS));
    FrameSpec holes = rect(0, 0, 12, 10, kBlue, DISPOSE_DO_NOT);
    holes.transparent = kMagenta;
    // Two of every three pixels take the transparent index. As the width 12 is a multiple of 3,
    // the blue that remains forms full columns at x = 0, 3, 6 and 9.
    for (size_t i = 0; i < holes.pixels.size(); ++i)
        if (i % 3) holes.pixels[i] = kMagenta;
    spec.frames.push_back(holes);
    spec.frames.push_back(rect(6, 1, 5, 9, kYellow, DISPOSE_BACKGROUND));
    FrameSpec laced = rect(1, 0, 3, 10, kCyan, DISPOSE_PREVIOUS);
    // The first column carries the row number modulo 8, so a row put in the wrong place changes
    // the picture: row 3 has index 3, and row 9 has index 1.
    for (int y = 0; y < 10; ++y) laced.pixels[y * 3] = static_cast<unsigned char>(y % 8);
    laced.interlace = true;
    spec.frames.push_back(laced);
    spec.frames.push_back(rect(8, 6, 8, 8, kWhite, DISPOSE_PREVIOUS));  // reaches past the canvas
    spec.frames.push_back(rect(0, 9, 12, 1, kGreen));
    spec.frames.push_back(rect(3, 3, 2, 2, kBlack, DISPOSE_BACKGROUND));
    return spec;
}

// Where the n-th image descriptor of an encoded fixture starts (fixtures have a global colour table).
size_t descriptorOffset(const std::string& gif, int n) {
    auto byte = [&](size_t i) { return static_cast<unsigned char>(gif.at(i)); };
    // The header takes 6 bytes and the screen descriptor 7. The low three bits of byte 10 give the
    // table size: for eight colours they hold 2, so the table has 2 << 2 = 8 entries of 3 bytes
    // and the first block starts at 13 + 24 = 37.
    size_t at = 13 + 3 * (size_t{2} << (byte(10) & 7));
    // Sub-blocks each begin with their length, and a zero length ends the chain. The final
    // increment steps over that zero.
    auto skipBlocks = [&] {
        while (byte(at)) at += 1 + byte(at);
        ++at;
    };
    for (;;) {
        // An extension is its introducer, a label byte and a chain of sub-blocks, so skipping two
        // bytes leads to the chain.
        if (byte(at) == 0x21) {
            at += 2;
            skipBlocks();
            continue;
        }
        EXPECT_EQ(byte(at), 0x2C);
        if (n-- == 0) return at;
        unsigned char packed = byte(at + 9);
        // Passes a descriptor of 10 bytes, separator included, then the local colour table if the
        // top bit announces one, then the byte with the LZW code size. What remains is the chain
        // of compressed data.
        at += 10 + ((packed & 0x80) ? 3 * (size_t{2} << (packed & 7)) : 0) + 1;
        skipBlocks();
    }
}

// Lets the frames being composited ahead finish, as they do within a frame's time, then moves the clock
// on and runs what falls due on the main queue.
void step(dispatch::ManualClock& clock, double seconds, const GifManager& manager) {
    // Waiting first makes the outcome independent of thread timing, because the frame that falls
    // due is then already composited. A failure here returns from step() alone: the test is marked
    // as failed but its caller goes on.
    ASSERT_TRUE(eventually([&] { return manager.decodesInFlight() == 0; }));
    clock.advance(seconds);
    dispatch::RunLoop::main().drain();
}

}  // namespace

// ---- decoding ----------------------------------------------------------------------------------

TEST(GifDecode, FramesAreCompositedAsTheFileSays) {
    // One pixel to check, in the canvas as it looks when the given frame is shown. Frame numbers
    // start at 0.
    struct Probe {
        size_t frame;
        int x, y;
        Rgba expected;
    };
    struct Case {
        const char* name;
        GifSpec spec;
        std::vector<Probe> probes;
    };
    std::vector<Case> cases;
    {
        GifSpec s;
        s.frames = {rect(0, 0, 8, 8, kRed), rect(2, 2, 2, 2, kGreen, DISPOSE_DO_NOT), rect(6, 6, 1, 1, kBlue)};
        cases.push_back(
            {"kept frames pile up",
             s,
             {{1, 0, 0, rgba(kRed)}, {1, 2, 2, rgba(kGreen)}, {2, 3, 3, rgba(kGreen)}, {2, 6, 6, rgba(kBlue)}}});
    }
    {
        GifSpec s;
        // Disposal happens after a frame has been shown, so the green square is still there in
        // frame 1 and cleared in frame 2. Only the frame's own rectangle is cleared: (4, 4) lies
        // just outside it and stays red.
        s.frames = {rect(0, 0, 8, 8, kRed), rect(2, 2, 2, 2, kGreen, DISPOSE_BACKGROUND), rect(6, 6, 1, 1, kBlue)};
        cases.push_back({"background clears to transparent",
                         s,
                         {{1, 2, 2, rgba(kGreen)}, {2, 2, 2, kClear}, {2, 3, 3, kClear}, {2, 4, 4, rgba(kRed)}}});
    }
    {
        GifSpec s;
        // The fourth frame shows that the restore undoes the green square alone: the blue pixel
        // drawn after it is still there.
        s.frames = {rect(0, 0, 8, 8, kRed), rect(2, 2, 2, 2, kGreen, DISPOSE_PREVIOUS), rect(6, 6, 1, 1, kBlue),
                    rect(0, 0, 1, 1, kYellow)};
        cases.push_back(
            {"previous restores what was under the frame",
             s,
             {{1, 2, 2, rgba(kGreen)}, {2, 2, 2, rgba(kRed)}, {3, 6, 6, rgba(kBlue)}, {3, 0, 0, rgba(kYellow)}}});
    }
    {
        GifSpec s;
        // Both middle frames are undone in turn. Green is gone before blue is drawn, so the
        // picture saved for frame 2 is plain red, and frame 3 finds red at (2, 2) where both had
        // drawn.
        s.frames = {rect(0, 0, 8, 8, kRed), rect(0, 0, 4, 4, kGreen, DISPOSE_PREVIOUS),
                    rect(2, 2, 4, 4, kBlue, DISPOSE_PREVIOUS), rect(7, 7, 1, 1, kYellow)};
        cases.push_back(
            {"previous after previous goes back two steps",
             s,
             {{2, 0, 0, rgba(kRed)}, {2, 2, 2, rgba(kBlue)}, {3, 2, 2, rgba(kRed)}, {3, 0, 0, rgba(kRed)}}});
    }
    {
        GifSpec s;
        // Nothing was drawn before the first frame, so restoring leaves its area transparent and
        // not filled with a background colour.
        s.frames = {rect(0, 0, 4, 4, kGreen, DISPOSE_PREVIOUS), rect(4, 4, 4, 4, kBlue)};
        cases.push_back({"previous on the first frame restores the empty canvas",
                         s,
                         {{0, 0, 0, rgba(kGreen)}, {0, 5, 5, kClear}, {1, 0, 0, kClear}, {1, 4, 4, rgba(kBlue)}}});
    }
    {
        GifSpec s;
        FrameSpec checker = rect(0, 0, 8, 8, kGreen);
        // Pixels whose x + y is odd take the transparent index. (1, 0) is one of them: it is clear
        // in frame 0, where nothing lies below, and red in frame 2, after the solid red frame.
        checker.transparent = kMagenta;
        for (int i = 0; i < 64; ++i)
            if ((i % 8 + i / 8) % 2) checker.pixels[i] = kMagenta;
        FrameSpec first = checker;
        s.frames = {first, rect(0, 0, 8, 8, kRed), checker};
        cases.push_back({"the transparent index shows what is below",
                         s,
                         {{0, 0, 0, rgba(kGreen)}, {0, 1, 0, kClear}, {2, 0, 0, rgba(kGreen)}, {2, 1, 0, rgba(kRed)}}});
    }
    {
        GifSpec s;
        // Thirteen rows are no multiple of eight, so the passes have uneven lengths: rows 0 and 8,
        // then 4 and 12, then 2, 6 and 10, then the six odd ones. Each row's colour is its number
        // modulo 8, and each row is probed.
        s.w = 4, s.h = 13;
        FrameSpec laced = rect(0, 0, 4, 13, kBlack);
        for (int y = 0; y < 13; ++y)
            for (int x = 0; x < 4; ++x) laced.pixels[y * 4 + x] = static_cast<unsigned char>(y % 8);
        laced.interlace = true;
        s.frames = {laced};
        std::vector<Probe> probes;
        for (int y = 0; y < 13; ++y) probes.push_back({0, y % 4, y, rgba(static_cast<unsigned char>(y % 8))});
        cases.push_back({"interlaced rows land on their rows", s, probes});
    }
    {
        GifSpec s;
        FrameSpec local = rect(0, 0, 8, 4, kRed);
        // kRed is index 1, which this map turns into {40, 50, 60}. The following frame has no map
        // of its own, so its kGreen must be looked up in the global one again.
        local.localMap = {{10, 20, 30}, {40, 50, 60}};
        s.frames = {rect(0, 0, 8, 8, kRed), local, rect(0, 0, 8, 1, kGreen)};
        cases.push_back({"a local colour map wins over the global one for its frame only",
                         s,
                         {{0, 0, 0, rgba(kRed)},
                          {1, 0, 0, {40, 50, 60, 255}},
                          {1, 0, 5, rgba(kRed)},
                          {2, 0, 0, rgba(kGreen)},
                          {2, 0, 1, {40, 50, 60, 255}}}});
    }
    {
        GifSpec s;
        // The second frame spans 6 to 9 in both directions on a canvas of 8, which leaves just the
        // pixels at 6 and 7. The third begins at 20 and changes nothing.
        s.frames = {rect(0, 0, 8, 8, kRed), rect(6, 6, 4, 4, kGreen), rect(20, 20, 2, 2, kBlue)};
        cases.push_back({"frames past the canvas are clipped",
                         s,
                         {{1, 7, 7, rgba(kGreen)},
                          {1, 6, 6, rgba(kGreen)},
                          {1, 5, 5, rgba(kRed)},
                          {2, 7, 7, rgba(kGreen)},
                          {2, 0, 0, rgba(kRed)}}});
    }
    {
        GifSpec s;
        // With no global table, each frame's indices mean something only in its own map: index 1
        // is {1, 2, 3} in the first, and index 0 is {7, 8, 9} in the second.
        s.globalMap.clear();
        FrameSpec a = rect(0, 0, 8, 8, 1);
        a.localMap = {{0, 0, 0}, {1, 2, 3}};
        FrameSpec b = rect(0, 0, 4, 4, 0);
        b.localMap = {{7, 8, 9}, {0, 0, 0}};
        s.frames = {a, b};
        cases.push_back({"frames with only local maps",
                         s,
                         {{0, 0, 0, {1, 2, 3, 255}}, {1, 0, 0, {7, 8, 9, 255}}, {1, 5, 5, {1, 2, 3, 255}}}});
    }
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto gif = GifImage::fromData(encode(c.spec));
        ASSERT_TRUE(gif);
        EXPECT_EQ(gif->width(), c.spec.w);
        EXPECT_EQ(gif->height(), c.spec.h);
        auto frames = allFrames(*gif);
        // The probes below index this vector, so a wrong count has to end the test first.
        ASSERT_EQ(frames.size(), c.spec.frames.size());
        EXPECT_EQ(gif->frameCount(), c.spec.frames.size());
        EXPECT_EQ(frames[0]->pixels(), gif->pixels());  // the still is the first frame
        for (const auto& p : c.probes) {
            SCOPED_TRACE("frame " + std::to_string(p.frame) + " at " + std::to_string(p.x) + "," + std::to_string(p.y));
            EXPECT_EQ(px(*frames[p.frame], p.x, p.y), p.expected);
        }
    }
}

TEST(GifDecode, DelaysAndLoopCounts) {
    GifSpec s;
    // Delays of 0 and 1 hundredths are played as 0.1 s, while 2 is kept as 0.02 s. The frame added
    // after the loop has no control extension and gets 0.1 s as well. Together: 0.1 + 0.1 + 0.02 +
    // 0.1 + 0.5 + 1.0 + 0.1 = 1.92.
    for (int cs : {0, 1, 2, 10, 50, 100}) {
        s.frames.push_back(rect(0, 0, 1, 1, kRed));
        s.frames.back().delayCs = cs;
    }
    s.frames.push_back(rect(0, 0, 1, 1, kRed));
    s.frames.back().control = false;
    auto gif = GifImage::fromData(encode(s));
    ASSERT_TRUE(gif);
    const std::vector<double> expected = {0.1, 0.1, 0.02, 0.1, 0.5, 1.0, 0.1};
    ASSERT_EQ(gif->frameCount(), expected.size());
    for (size_t i = 0; i < expected.size(); ++i) EXPECT_DOUBLE_EQ(gif->frameDelay(i), expected[i]) << i;
    EXPECT_NEAR(gif->duration(), 1.92, 1e-9);

    struct Loop {
        int inFile;
        int plays;
    };
    // A file without the extension plays once, and a stored 0 means forever, reported as 0. Any
    // other count is repeats after the first play, so 65535 becomes 65536, one more than 16 bits
    // can hold.
    for (auto [inFile, plays] : {Loop{-1, 1}, Loop{0, 0}, Loop{1, 2}, Loop{3, 4}, Loop{65535, 65536}}) {
        GifSpec l = solidFrames(2, 2, {kRed, kGreen});
        l.loop = inFile;
        auto g = GifImage::fromData(encode(l));
        ASSERT_TRUE(g);
        EXPECT_EQ(g->playCount(), plays) << "loop extension " << inFile;
    }
}

TEST(GifDecode, LevelOfIntegrityDropsFramesEvenlyAndKeepsTheTime) {
    // Frame i adds pixel (i, 0) in its own colour and lasts (10 + i) centiseconds.
    GifSpec s;
    s.w = 10, s.h = 1;
    for (int i = 0; i < 10; ++i) {
        s.frames.push_back(rect(i, 0, 1, 1, static_cast<unsigned char>(1 + i % 7)));
        s.frames.back().delayCs = 10 + i;
    }
    const std::string bytes = encode(s);
    struct Case {
        double level;
        std::vector<size_t> shown;
    };
    // At 0.8, eight of ten frames stay, and the list agrees with i * 10 / 8 in whole numbers: 4
    // gives 5 and 7 gives 8. Levels below 0 act as 0, which still keeps one frame; levels above 1
    // and NaN keep them all. The delays 10 to 19 add up to 145 hundredths, so the duration is 1.45
    // s at every level.
    for (const auto& c :
         {Case{1.0, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9}}, Case{0.8, {0, 1, 2, 3, 5, 6, 7, 8}}, Case{0.5, {0, 2, 4, 6, 8}},
          Case{0.0, {0}}, Case{-3, {0}}, Case{7, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9}},
          Case{std::nan(""), {0, 1, 2, 3, 4, 5, 6, 7, 8, 9}}}) {
        SCOPED_TRACE("level " + std::to_string(c.level));
        auto gif = GifImage::fromData(bytes, c.level);
        ASSERT_TRUE(gif);
        ASSERT_EQ(gif->frameCount(), c.shown.size());
        EXPECT_NEAR(gif->duration(), 1.45, 1e-9);
        auto frames = allFrames(*gif);
        ASSERT_EQ(frames.size(), c.shown.size());
        for (size_t i = 0; i < c.shown.size(); ++i) {
            EXPECT_EQ(gif->fileFrameOf(i), c.shown[i]);
            // Every file frame up to the shown one has drawn its pixel, dropped ones included.
            for (size_t x = 0; x < 10; ++x)
                EXPECT_EQ(px(*frames[i], static_cast<int>(x), 0),
                          x <= c.shown[i] ? rgba(static_cast<unsigned char>(1 + x % 7)) : kClear);
        }
    }
}

TEST(GifDecode, DataToImageGivesAnimatedStillOrNothing) {
    auto gifBytes = encode(solidFrames(3, 2, {kRed, kGreen}));
    auto animated = std::dynamic_pointer_cast<GifImage>(imageFromData(gifBytes, 0.8));
    ASSERT_TRUE(animated);
    EXPECT_EQ(animated->frameCount(), 2u);  // 2 * 0.8 rounds to 2
    EXPECT_EQ(px(*animated, 2, 1), rgba(kRed));
    EXPECT_EQ(animated->size().width, 3);

    auto png = Image::solid(2, 2, Color::blueColor())->pngData();
    ASSERT_TRUE(png);
    // The same entry point takes other image formats, and those come back as a plain image without
    // the GIF type.
    auto still = imageFromData(*png);
    ASSERT_TRUE(still);
    EXPECT_FALSE(std::dynamic_pointer_cast<GifImage>(still));
    EXPECT_FALSE(imageFromData("not an image"));
    EXPECT_FALSE(GifImage::fromData(*png));
}

TEST(GifDecode, HostileInputFailsCleanly) {
    const GifSpec base = solidFrames(8, 8, {kRed, kGreen, kBlue});
    const std::string good = encode(base);
    const size_t firstDescriptor = descriptorOffset(good, 0);
    // Overwrites bytes of a copy from the given offset on, leaving the length and the good
    // original as they were.
    auto patched = [&](size_t at, std::initializer_list<unsigned char> bytes) {
        std::string s = good;
        for (unsigned char b : bytes) s[at++] = static_cast<char>(b);
        return s;
    };
    auto noFrames = [] {
        GifSpec s;
        s.frames.clear();
        return encode(s);
    }();
    // Clearing the top bit of byte 10 says that there is no global table. Its 8 * 3 = 24 bytes
    // must go too, or they would be read as the blocks that follow the screen descriptor.
    std::string noColorMap = patched(10, {static_cast<unsigned char>(good[10] & 0x7F)});
    noColorMap.erase(13, 24);

    struct Case {
        const char* name;
        std::string bytes;
    };
    // Byte 3 starts the version and byte 6 the canvas width and height, each two bytes with the
    // low one first: 0x88, 0x13 is 0x1388 = 5000. Within a frame's descriptor, the size follows
    // the separator and two position fields, hence + 5. The last case keeps the descriptor, the
    // code size and one length byte, 12 in all, and no pixel data.
    for (const auto& c : std::vector<Case>{
             {"empty", ""},
             {"signature only", "GIF89a"},
             {"not a GIF", "hello, this is not an image at all"},
             {"unknown version", patched(3, {'9', '9', 'a'})},
             {"zero canvas", patched(6, {0, 0})},
             {"canvas above the pixel cap", patched(6, {0x88, 0x13, 0x88, 0x13})},  // 5000 x 5000
             {"largest canvas", patched(6, {0xFF, 0xFF, 0xFF, 0xFF})},
             {"canvas over the GIF budget", patched(6, {0x00, 0x10, 0x00, 0x10})},  // 4096 x 4096: 64 MiB
             {"frame above the pixel cap", patched(firstDescriptor + 5, {0xFF, 0xFF, 0xFF, 0xFF})},
             {"no frames", noFrames},
             {"no colour map", noColorMap},
             {"cut inside the first frame", good.substr(0, firstDescriptor + 12)},
         }) {
        SCOPED_TRACE(c.name);
        EXPECT_FALSE(GifImage::fromData(c.bytes));
        EXPECT_FALSE(imageFromData(c.bytes));
    }

    // A frame wholly outside the canvas draws nothing but keeps its place.
    auto outside = GifImage::fromData(patched(descriptorOffset(good, 2) + 1, {0x60, 0xEA}));  // 3rd frame at x 60000
    ASSERT_TRUE(outside);
    EXPECT_EQ(outside->frameCount(), 3u);
    // The green comes from the second frame, which has no disposal that would remove it.
    EXPECT_EQ(px(*allFrames(*outside)[2], 0, 0), rgba(kGreen));
}

TEST(GifDecode, EveryTruncationKeepsTheWholeFramesBeforeIt) {
    const std::string good = encode(solidFrames(8, 8, {kRed, kGreen, kBlue}));
    size_t lastCount = 0;
    for (size_t n = 0; n <= good.size(); ++n) {
        auto gif = GifImage::fromData(good.substr(0, n));
        size_t count = gif ? gif->frameCount() : 0;
        EXPECT_GE(count, lastCount) << n;  // more bytes never give fewer frames
        lastCount = count;
        if (!gif) continue;
        auto frames = allFrames(*gif);
        ASSERT_EQ(frames.size(), count);
        // The frames have different colours, so the last one's centre shows which frame it is:
        // with a count of 2 it must be green. A partly read frame counted as whole would fail
        // here.
        EXPECT_EQ(px(*frames.back(), 4, 4), rgba(std::array{kRed, kGreen, kBlue}[count - 1])) << n;
    }
    EXPECT_EQ(lastCount, 3u);
    // Without its trailer, and with bytes after the last frame, the frames are all there.
    EXPECT_EQ(GifImage::fromData(good.substr(0, good.size() - 1))->frameCount(), 3u);
    EXPECT_EQ(GifImage::fromData(good.substr(0, good.size() - 1) + "garbage")->frameCount(), 3u);
}

TEST(GifDecode, CorruptBytesNeverCrashAndDecodeWithinTheCanvas) {
    const std::string good = encode(mixedSpec());
    // The fixed seed gives the same damaged files on each run, since the standard defines the
    // output of this generator.
    std::mt19937 random(20240611);
    int decoded = 0;
    for (int round = 0; round < 1500; ++round) {
        std::string bytes = good;
        int flips = 1 + static_cast<int>(random() % 4);
        for (int i = 0; i < flips; ++i) bytes[random() % bytes.size()] = static_cast<char>(random());
        auto gif = GifImage::fromData(bytes);
        if (!gif) continue;
        ++decoded;
        // Widened before multiplying, because a damaged header can claim up to 65535 x 65535,
        // which does not fit in 32 signed bits.
        ASSERT_LE(static_cast<std::int64_t>(gif->width()) * gif->height(), GifImage::MaxCanvasPixels);
        for (const auto& f : allFrames(*gif))
            ASSERT_EQ(f->pixels().size(), static_cast<size_t>(gif->width()) * gif->height() * 4);
    }
    EXPECT_GT(decoded, 100);  // most flips land in pixel data, which still decodes
}

TEST(GifDecode, FramesPastTheFrameCapEndTheAnimation) {
    GifSpec s;
    s.w = s.h = 1;
    // One-pixel frames keep a file with more frames than the cap small. The surplus of 50 is
    // dropped and the rest is still accepted.
    for (size_t i = 0; i < GifImage::MaxFrames + 50; ++i) s.frames.push_back(rect(0, 0, 1, 1, kRed));
    auto gif = GifImage::fromData(encode(s));
    ASSERT_TRUE(gif);
    EXPECT_EQ(gif->frameCount(), GifImage::MaxFrames);
}

// ---- the manager -------------------------------------------------------------------------------

TEST(GifManager, ThreeViewsOverBudgetStayWithinItWhileFramesAdvance) {
    ManualClockScope clock;
    const std::vector<std::vector<unsigned char>> colors = {{kRed, kGreen, kBlue, kYellow, kCyan, kMagenta},
                                                            {kWhite, kBlack, kRed, kGreen, kBlue, kYellow},
                                                            {kCyan, kYellow, kMagenta, kWhite, kBlack, kRed}};
    std::vector<std::shared_ptr<GifImage>> gifs;
    for (const auto& c : colors) gifs.push_back(solidGif(16, 16, c));
    // One canvas is 16 * 16 * 4 = 1024 bytes. The sizes in these tests are multiples of it, so the
    // limit below is 9 + 3 = 12 frames, or 12288 bytes.
    const size_t frame = 16 * 16 * 4;
    ASSERT_EQ(GifManager::workingSetBytes(*gifs[0]), 3 * frame);
    // Room for the three working sets and three held frames; all the frames would need eighteen.
    const size_t limit = 3 * 3 * frame + 3 * frame;
    auto manager = GifManager::make(limit);
    std::vector<std::shared_ptr<ImageView>> views;
    for (const auto& g : gifs) {
        views.push_back(std::make_shared<ImageView>());
        manager->setGifImage(views.back(), g);
    }
    EXPECT_TRUE(manager->isTicking());
    EXPECT_EQ(manager->animatingCount(), 3u);
    // Eighteen steps are three runs of six frames. The file has no loop extension, which would
    // mean a single play, so this also relies on the default loop count of setGifImage going on
    // past it.
    for (int s = 1; s <= 18; ++s) {
        step(*clock, 0.1, *manager);
        for (size_t v = 0; v < views.size(); ++v) {
            SCOPED_TRACE("step " + std::to_string(s) + " view " + std::to_string(v));
            EXPECT_EQ(manager->currentFrameIndex(*views[v]), static_cast<size_t>(s % 6));
            EXPECT_EQ(px(*views[v]->image(), 8, 8), rgba(colors[v][s % 6]));
        }
        EXPECT_LE(manager->heldBytes(), limit);
    }
    EXPECT_LE(manager->peakBytes(), limit);
    EXPECT_GT(manager->peakBytes(), 3 * frame);
    // Frames that could not be held were decoded again on each run.
    EXPECT_GT(manager->framesDecoded(), 3u * 5 + 3);

    for (const auto& v : views) manager->stopAnimating(*v);
    EXPECT_EQ(manager->heldBytes(), 0u);
    EXPECT_FALSE(manager->isTicking());
    EXPECT_EQ(px(*views[1]->image(), 0, 0), rgba(colors[1][0]));  // the view keeps its frame
}

TEST(GifManager, WithinBudgetEachFrameIsDecodedOnce) {
    ManualClockScope clock;
    auto gif = solidGif(16, 16, {kRed, kGreen, kBlue, kYellow, kCyan, kMagenta});
    auto manager = GifManager::make();
    auto view = std::make_shared<ImageView>();
    manager->setGifImage(view, gif);
    // Over three runs, the count of decodes must not grow after the first.
    for (int s = 1; s <= 18; ++s) step(*clock, 0.1, *manager);
    EXPECT_EQ(manager->framesDecoded(), 5u);            // the first frame is the still
    EXPECT_EQ(manager->heldBytes(), 6u * 16 * 16 * 4);  // every frame, the still among them
    manager->deleteImageView(*view);
    EXPECT_EQ(manager->heldBytes(), 0u);
    EXPECT_FALSE(manager->containsImageView(*view));
}

TEST(GifManager, OnDemandFramesMatchAFullDecode) {
    ManualClockScope clock;
    const std::string bytes = encode(mixedSpec());
    for (double level : {1.0, 0.8}) {
        auto gif = GifImage::fromData(bytes, level);
        ASSERT_TRUE(gif);
        auto reference = allFrames(*gif);
        const size_t n = reference.size(), frame = 12 * 10 * 4;
        const size_t work = GifManager::workingSetBytes(*gif);
        EXPECT_GT(work, 2 * frame);  // frames that restore the previous picture need their backup
        // The limits run from the bare working set, where little can be kept between runs, up to 1
        // GiB, where everything fits. The pictures have to be the same in each case.
        for (size_t limit : {work, work + frame, work + 3 * frame, size_t{1} << 30}) {
            SCOPED_TRACE("level " + std::to_string(level) + " limit " + std::to_string(limit));
            auto manager = GifManager::make(limit);
            auto view = std::make_shared<ImageView>();
            manager->setGifImage(view, gif);
            for (size_t s = 1; s <= 3 * n; ++s) {
                // By now the first run is over and frame 1 is on screen. Stopping must give all
                // memory back, and starting must go on with frame 2, which the index check below
                // expects without any reset.
                if (s == n + 2) {
                    // Stopped and resumed: the next frame is rebuilt from the GIF's bytes.
                    manager->stopAnimating(*view);
                    // (A frame still being composited ahead stays counted until it is done.)
                    EXPECT_TRUE(eventually([&] { return manager->heldBytes() == 0; }));
                    manager->startAnimating(*view);
                }
                // Frame (s - 1) % n is the one on screen, so moving on by its delay makes exactly
                // the next frame due.
                step(*clock, gif->frameDelay((s - 1) % n), *manager);
                ASSERT_EQ(manager->currentFrameIndex(*view), s % n);
                ASSERT_EQ(view->image()->pixels(), reference[s % n]->pixels()) << "step " << s;
                ASSERT_LE(manager->heldBytes(), limit);
            }
            EXPECT_LE(manager->peakBytes(), limit);
        }
    }
}

TEST(GifManager, AFullyHeldGifGivesUpItsFramesForAnotherToAnimate) {
    ManualClockScope clock;
    auto small = solidGif(16, 16, {kRed, kGreen, kBlue, kYellow, kCyan, kMagenta});
    auto wide = solidGif(32, 16, {kWhite, kBlack, kRed});
    const size_t frame = 16 * 16 * 4;
    // In units of the small frame this is 3 + 6 = 9. The small GIF fully held takes 6, which
    // leaves 3, while the wide one needs 6 because its frames are twice as large. It can start
    // only if the small one falls back to its working set of 3.
    const size_t limit = 3 * frame + 3 * 2 * frame;  // small fully held (6 frames), or both working sets
    auto manager = GifManager::make(limit);
    auto a = std::make_shared<ImageView>(), b = std::make_shared<ImageView>();
    manager->setGifImage(a, small);
    for (int s = 1; s <= 6; ++s) step(*clock, 0.1, *manager);
    EXPECT_EQ(manager->heldBytes(), 6 * frame);  // every frame of a held

    manager->setGifImage(b, wide);
    EXPECT_TRUE(manager->isAnimating(*b));
    EXPECT_TRUE(manager->isAnimating(*a));
    for (int s = 7; s <= 18; ++s) {
        step(*clock, 0.1, *manager);
        EXPECT_EQ(px(*a->image(), 0, 0), rgba(std::array{kRed, kGreen, kBlue, kYellow, kCyan, kMagenta}[s % 6]));
        // The second GIF was set after step 6, so its frames count from there: step 7 shows index
        // 1, black. Column 31 is the last of the wide canvas.
        EXPECT_EQ(px(*b->image(), 31, 0), rgba(std::array{kWhite, kBlack, kRed}[(s - 6) % 3]));
        EXPECT_LE(manager->heldBytes(), limit);
    }
    EXPECT_LE(manager->peakBytes(), limit);
}

TEST(GifManager, AGifWithoutRoomForItsWorkingSetWaitsForMemory) {
    ManualClockScope clock;
    auto first = solidGif(16, 16, {kRed, kGreen, kBlue});
    auto second = solidGif(16, 16, {kWhite, kBlack, kYellow});
    const size_t frame = 16 * 16 * 4;
    // The first GIF takes 3 frames and the second's still the fourth. Playing the second would
    // need two more.
    auto manager = GifManager::make(4 * frame);  // one working set and the other's still
    auto a = std::make_shared<ImageView>(), b = std::make_shared<ImageView>();
    manager->setGifImage(a, first);
    manager->setGifImage(b, second);
    EXPECT_TRUE(manager->isAnimating(*a));
    EXPECT_FALSE(manager->isAnimating(*b));
    EXPECT_TRUE(manager->isWaitingForMemory(*b));
    step(*clock, 0.1, *manager);
    EXPECT_EQ(px(*b->image(), 0, 0), rgba(kWhite));  // its still
    EXPECT_EQ(manager->currentFrameIndex(*b), 0u);

    // Freeing the memory starts the waiting GIF within this call, with no tick in between.
    manager->stopAnimating(*a);
    EXPECT_TRUE(manager->isAnimating(*b));
    step(*clock, 0.1, *manager);
    EXPECT_EQ(px(*b->image(), 0, 0), rgba(kBlack));
    EXPECT_LE(manager->peakBytes(), 4 * frame);

    // A limit below the working set stops what animates (it keeps only its still); raising it again
    // lets it go on.
    ASSERT_TRUE(eventually([&] { return manager->decodesInFlight() == 0; }));
    // The wait just above matters: a frame still being composited would be counted as well, and
    // the held bytes would not come down to the still alone.
    manager->setMemoryLimit(frame);
    EXPECT_TRUE(manager->isWaitingForMemory(*b));
    EXPECT_EQ(manager->heldBytes(), frame);
    EXPECT_FALSE(manager->isTicking());
    manager->setMemoryLimit(GifManager::DefaultMemoryLimit);
    EXPECT_TRUE(manager->isAnimating(*b));
    step(*clock, 0.1, *manager);
    // Playing goes on from black, the frame shown when memory ran out, and not from the start.
    EXPECT_EQ(px(*b->image(), 0, 0), rgba(kYellow));
}

TEST(GifManager, FramesKeepTheirDelaysAndALateTickSkipsNoFrame) {
    ManualClockScope clock;
    GifSpec s = solidFrames(2, 2, {kRed, kGreen, kBlue});
    s.frames[0].delayCs = 10;
    s.frames[1].delayCs = 50;
    s.frames[2].delayCs = 2;
    auto manager = GifManager::make();
    auto view = std::make_shared<ImageView>();
    manager->setGifImage(view, GifImage::fromData(encode(s)));
    // Frames change on the first display tick at or after their time; a late tick shows the next frame
    // only, and the timing starts again from it.
    const double tick = GifManager::TickInterval;
    struct Check {
        double at;
        size_t frame;
    };
    // The extra tick allows for a change falling on the first tick after its time. At 10.0 the red
    // frame is over nine seconds late, yet only the green one appears. Its 0.5 s then count from
    // 10.0, so it is still there at 10.49 and gone by 10.5 plus a tick.
    for (auto [at, frame] : {Check{0.09, 0}, Check{0.1 + tick, 1}, Check{0.59, 1}, Check{0.6 + tick, 2},
                             Check{0.62 + tick, 0}, Check{10.0, 1}, Check{10.49, 1}, Check{10.5 + tick, 2}}) {
        // The times in the table are absolute, so the step is the distance from the clock's
        // present time.
        step(*clock, at - clock->uptime(), *manager);
        EXPECT_EQ(manager->currentFrameIndex(*view), frame) << "at " << at;
    }
}

TEST(GifManager, LoopCountsEndOnTheLastFrame) {
    ManualClockScope clock;
    struct Case {
        int loopInFile;
        int loopCount;
        int runs;  // 0: forever
    };
    for (auto c :
         {Case{-1, GifManager::LoopAsFile, 1}, Case{1, GifManager::LoopAsFile, 2}, Case{0, GifManager::LoopAsFile, 0},
          Case{-1, GifManager::LoopForever, 0}, Case{-1, 3, 3}, Case{0, 2, 2}}) {
        SCOPED_TRACE("file " + std::to_string(c.loopInFile) + " asked " + std::to_string(c.loopCount));
        GifSpec s = solidFrames(2, 2, {kRed, kGreen, kBlue});
        s.loop = c.loopInFile;
        auto manager = GifManager::make();
        auto view = std::make_shared<ImageView>();
        manager->setGifImage(view, GifImage::fromData(encode(s)), c.loopCount);
        // The last frame is shown for its full delay before the end. Two runs of three frames need
        // six steps: after five, the last frame is up and still counts as animating, and the sixth
        // stops it. The endless cases are followed for ten runs.
        int steps = c.runs ? 3 * c.runs : 30;
        for (int i = 1; i < steps; ++i) step(*clock, 0.1, *manager);
        EXPECT_TRUE(manager->isAnimating(*view));
        step(*clock, 0.1, *manager);
        EXPECT_EQ(manager->isAnimating(*view), c.runs == 0);
        if (c.runs) {
            EXPECT_EQ(manager->currentFrameIndex(*view), 2u);
            EXPECT_EQ(px(*view->image(), 0, 0), rgba(kBlue));
            // A finished animation gives back all its memory, though the view goes on showing its
            // last frame.
            EXPECT_EQ(manager->heldBytes(), 0u);
            EXPECT_FALSE(manager->isTicking());
            // Starting again runs from the first frame.
            manager->startAnimating(*view);
            EXPECT_EQ(px(*view->image(), 0, 0), rgba(kRed));
            step(*clock, 0.1, *manager);
            EXPECT_EQ(px(*view->image(), 0, 0), rgba(kGreen));
        }
    }
}

TEST(GifManager, TheTickRunsOnlyWhileSomethingAnimates) {
    ManualClockScope clock;
    auto gif = solidGif(4, 4, {kRed, kGreen});
    struct Case {
        const char* name;
        // The view is passed as a reference to the test's own pointer, so that a case can drop the
        // last owner.
        std::function<void(GifManager&, std::shared_ptr<ImageView>&)> end;
    };
    for (const auto& c : std::vector<Case>{
             {"stopped", [](GifManager&m, std::shared_ptr<ImageView>&v) { m.stopAnimating(*v); }},
             {"released", [](GifManager&m, std::shared_ptr<ImageView>&v) { m.deleteImageView(*v); }},
             {"given a still",
              [](GifManager&m, std::shared_ptr<ImageView>&v) {
                  m.setGifImage(v, Image::solid(4, 4, Color::redColor()));
              }},
             {"given a one-frame GIF",
              [](GifManager&m, std::shared_ptr<ImageView>&v) { m.setGifImage(v, solidGif(4, 4, {kBlue})); }},
             {"view gone",
              [&](GifManager&m, std::shared_ptr<ImageView>&v) {
                  // The manager must not keep the view alive. It notices the loss at a tick, so
                  // this case needs a step where the others take effect at once.
                  v.reset();
                  step(*clock, GifManager::TickInterval, m);
              }},
         }) {
        SCOPED_TRACE(c.name);
        auto manager = GifManager::make();
        auto view = std::make_shared<ImageView>();
        EXPECT_FALSE(manager->isTicking());
        manager->setGifImage(view, gif);
        EXPECT_TRUE(manager->isTicking());
        step(*clock, 0.1, *manager);
        EXPECT_GT(manager->heldBytes(), 0u);
        c.end(*manager, view);
        EXPECT_FALSE(manager->isTicking());
        EXPECT_EQ(manager->animatingCount(), 0u);
        EXPECT_EQ(manager->heldBytes(), 0u);
        // Nothing is left on the clock once the last armed tick has passed.
        step(*clock, 2 * GifManager::TickInterval, *manager);
        EXPECT_EQ(clock->pendingCount(), 0u);
    }
}

TEST(GifManager, GifImageViewPlaysStopsAndResumes) {
    ManualClockScope clock;
    auto manager = GifManager::make();
    auto view = std::make_shared<GifImageView>(Rect(0, 0, 40, 40), manager);
    // There is no frame index before a GIF has been set, which is different from index 0.
    EXPECT_EQ(view->currentFrameIndex(), std::nullopt);
    view->setGifImage(solidGif(4, 4, {kRed, kGreen, kBlue, kYellow}));
    EXPECT_TRUE(view->isAnimating());
    EXPECT_EQ(px(*view->image(), 0, 0), rgba(kRed));
    step(*clock, 0.1, *manager);
    EXPECT_EQ(view->currentFrameIndex(), 1u);
    view->stopAnimating();
    EXPECT_FALSE(view->isAnimating());
    // Ten frame delays pass while stopped. They must not be made up for afterwards: the next step
    // after starting shows frame 2.
    step(*clock, 1.0, *manager);
    EXPECT_EQ(view->currentFrameIndex(), 1u);
    EXPECT_EQ(px(*view->image(), 0, 0), rgba(kGreen));
    view->startAnimating();
    step(*clock, 0.1, *manager);
    EXPECT_EQ(view->currentFrameIndex(), 2u);
    EXPECT_EQ(px(*view->image(), 0, 0), rgba(kBlue));
    EXPECT_EQ(GifImageView().manager(), GifManager::shared());
}

// ---- loading from a URL ---------------------------------------------------------------------------

namespace {

// Looks through the direct subviews only and gives null if there is no indicator. The tests below
// use its disappearance as the sign that a load has ended, whether it succeeded or not.
std::shared_ptr<ActivityIndicator> loaderOf(const ImageView& view) {
    for (const auto& v : view.subviews())
        if (auto a = std::dynamic_pointer_cast<ActivityIndicator>(v)) return a;
    return nullptr;
}

}  // namespace

TEST(GifManager, LoadsFromAURLWithALoaderThenPlays) {
    ManualClockScope clock;
    LoopbackServer server;
    // The reply is held back for a moment, so the load is still pending when the loader is
    // examined.
    server.on("GET", "/ad.gif",
              LoopbackReply::text(200, encode(solidFrames(4, 4, {kRed, kGreen})), "image/gif").after(0.2));
    auto manager = GifManager::make();
    auto view = std::make_shared<ImageView>(Rect(0, 0, 100, 60));
    manager->setGifFromURL(view, *URL::make(server.url("/ad.gif")));
    auto loader = loaderOf(*view);
    ASSERT_TRUE(loader);
    EXPECT_TRUE(loader->isAnimating());
    EXPECT_EQ(loader->center().x, 50);
    EXPECT_TRUE(manager->containsImageView(*view));
    // Pumps the main queue until the reply has been shown. The image is the thing to wait for, as
    // the view had none before.
    ASSERT_TRUE(dispatch::RunLoop::main().runUntil([&] { return view->image() != nullptr; }, 10));
    EXPECT_FALSE(loaderOf(*view));
    EXPECT_TRUE(manager->isAnimating(*view));
    step(*clock, 0.1, *manager);
    EXPECT_EQ(px(*view->image(), 0, 0), rgba(kGreen));
    ASSERT_EQ(server.requestCount(), 1u);
    EXPECT_EQ(server.requests()[0].path, "/ad.gif");
}

TEST(GifManager, AFailedLoadRemovesTheLoaderAndKeepsTheImage) {
    LoopbackServer server;
    const std::string gif = encode(solidFrames(4, 4, {kRed, kGreen}));
    auto png = *Image::solid(3, 3, Color::blueColor())->pngData();
    // The body is a perfectly good GIF, so only the status can make this load fail.
    server.on("GET", "/missing.gif", LoopbackReply::text(404, gif, "image/gif"));
    server.on("GET", "/garbage.gif", LoopbackReply::text(200, "GIF89a but nothing else", "image/gif"));
    // Sends 20 bytes while announcing the full length, so the transfer ends early.
    server.on("GET", "/cut.gif", LoopbackReply::truncated(gif.substr(0, 20), gif.size()));
    server.on("GET", "/closed.gif", LoopbackReply::closeWithoutAnswer());
    server.on("GET", "/still.gif", LoopbackReply::text(200, png, "image/png"));
    struct Case {
        const char* path;
        bool shown;
    };
    for (auto [path, shown] : {Case{"/missing.gif", false}, Case{"/garbage.gif", false}, Case{"/cut.gif", false},
                               Case{"/closed.gif", false}, Case{"/still.gif", true}}) {
        SCOPED_TRACE(path);
        auto manager = GifManager::make();
        auto before = Image::solid(1, 1, Color::redColor());
        auto view = std::make_shared<ImageView>(before);
        manager->setGifFromURL(view, *URL::make(server.url(path)));
        ASSERT_TRUE(loaderOf(*view));
        // The loader goes away on success and on failure alike, which makes it a fit condition for
        // all five paths.
        ASSERT_TRUE(dispatch::RunLoop::main().runUntil([&] { return !loaderOf(*view); }, 10));
        if (shown) {
            EXPECT_EQ(view->image()->width(), 3);
            EXPECT_FALSE(manager->containsImageView(*view));  // a still needs no player
        } else {
            // Compares pointers: the view must still hold the very same image object, not an equal
            // one.
            EXPECT_EQ(view->image(), before);
        }
        EXPECT_FALSE(manager->isTicking());
    }
}

TEST(GifManager, ALaterImageSupersedesAPendingLoad) {
    ManualClockScope clock;
    LoopbackServer server;
    server.on("GET", "/first.gif", LoopbackReply::text(200, encode(solidFrames(4, 4, {kRed, kGreen})), "image/gif"));
    server.on("GET", "/quiet.gif", LoopbackReply::text(200, encode(solidFrames(4, 4, {kYellow, kCyan})), "image/gif"));
    auto manager = GifManager::make();
    auto view = std::make_shared<ImageView>(Rect(0, 0, 10, 10));
    // The reply can only be shown from the main queue, which is not pumped before the new image is set.
    manager->setGifFromURL(view, *URL::make(server.url("/first.gif")));
    manager->setGifImage(view, solidGif(4, 4, {kBlue, kWhite}));
    EXPECT_FALSE(loaderOf(*view));
    // Makes sure that the first request really reached the server, so there is a late reply to be
    // ignored.
    ASSERT_TRUE(server.waitForRequests(1));
    // A load without a loader, on another view, after the first reply has been sent.
    auto other = std::make_shared<ImageView>(Rect(0, 0, 10, 10));
    // The last argument asks for no loader, so the wait below has to watch for the image instead.
    manager->setGifFromURL(other, *URL::make(server.url("/quiet.gif")), GifManager::LoopForever, false);
    EXPECT_FALSE(loaderOf(*other));
    ASSERT_TRUE(dispatch::RunLoop::main().runUntil([&] { return other->image() != nullptr; }, 10));
    // The first reply has been decoded and its showing has run on the main queue.
    ASSERT_TRUE(norvia::test::waitForNetworkQuiet());
    EXPECT_EQ(px(*view->image(), 0, 0), rgba(kBlue));
    EXPECT_TRUE(manager->isAnimating(*view));
    EXPECT_EQ(px(*other->image(), 0, 0), rgba(kYellow));
}

TEST(GifManager, TheStillAndEveryCanvasAreCounted) {
    ManualClockScope clock;
    auto gif = solidGif(16, 16, {kRed, kGreen, kBlue});
    const size_t frame = 16 * 16 * 4;
    // Playing needs the still, the frame on screen and the one composited next.
    EXPECT_EQ(GifManager::workingSetBytes(*gif), 3 * frame);
    auto manager = GifManager::make();
    auto view = std::make_shared<ImageView>();
    manager->setGifImage(view, gif);
    EXPECT_GE(manager->heldBytes(), frame);  // the still, from the start
    for (int s = 1; s <= 6; ++s) {
        step(*clock, 0.1, *manager);
        // This holds from the first step on: showing frame 1 starts the compositing of frame 2,
        // whose bytes count from the moment its work is handed out.
        EXPECT_EQ(manager->heldBytes(), 3 * frame) << s;  // every frame held, the still among them
    }
    manager->stopAnimating(*view);
    EXPECT_EQ(manager->heldBytes(), 0u);
}

TEST(GifManager, ALogicalScreenOverTheLimitIsNeverDecoded) {
    ManualClockScope clock;
    const std::string big = encode(solidFrames(64, 64, {kRed, kGreen}));  // 16 KiB canvases
    // A canvas of 64 x 64 takes 16384 bytes, twice this limit, so not even the still fits.
    const size_t limit = 8 * 1024;
    LoopbackServer server;
    server.on("GET", "/big.gif", LoopbackReply::text(200, big, "image/gif"));
    ConsoleCapture console;
    auto manager = GifManager::make(limit);
    auto before = Image::solid(1, 1, Color::redColor());
    auto view = std::make_shared<ImageView>(before);
    view->setFrame(Rect(0, 0, 40, 40));
    manager->setGifFromURL(view, *URL::make(server.url("/big.gif")));
    ASSERT_TRUE(dispatch::RunLoop::main().runUntil([&] { return !loaderOf(*view); }, 10));
    EXPECT_EQ(view->image(), before);  // as for a creative that can't be read
    EXPECT_FALSE(manager->isTicking());
    // The peak stays at zero because the size is judged before any canvas is counted.
    EXPECT_EQ(manager->peakBytes(), 0u);
    EXPECT_TRUE(console.contains("GIF")) << console.text();

    // One decoded elsewhere is shown as a still image and not played: the manager takes none of it.
    auto gif = GifImage::fromData(big);
    ASSERT_TRUE(gif);
    manager->setGifImage(view, gif);
    // The view gets the GIF object itself, which is an image showing its first frame.
    EXPECT_EQ(view->image(), gif);
    EXPECT_FALSE(manager->isAnimating(*view));
    EXPECT_FALSE(manager->isWaitingForMemory(*view));
    EXPECT_EQ(manager->peakBytes(), 0u);
}

TEST(GifManager, ALoadWhoseStillFindsNoRoomBesideTheOthersIsNotDecoded) {
    ManualClockScope clock;
    const std::string bytes = encode(solidFrames(16, 16, {kRed, kGreen, kBlue}));
    const size_t frame = 16 * 16 * 4;
    LoopbackServer server;
    server.on("GET", "/ad.gif", LoopbackReply::text(200, bytes, "image/gif"));
    auto playing = GifImage::fromData(bytes);
    // One GIF playing and one more still.
    auto manager = GifManager::make(GifManager::workingSetBytes(*playing) + frame);
    auto a = std::make_shared<ImageView>();
    manager->setGifImage(a, playing);
    ConsoleCapture console;
    std::vector<std::shared_ptr<ImageView>> loaded;
    // The loads run one after the other, so it is certain which one gets the last free frame. The
    // limit is 3 + 1 = 4 frames: the first load's still fills it, and the second finds nothing
    // left.
    for (int i = 0; i < 2; ++i) {
        loaded.push_back(std::make_shared<ImageView>(Rect(0, 0, 10, 10)));
        manager->setGifFromURL(loaded.back(), *URL::make(server.url("/ad.gif")));
        ASSERT_TRUE(dispatch::RunLoop::main().runUntil([&] { return !loaderOf(*loaded.back()); }, 10));
    }
    EXPECT_TRUE(manager->isWaitingForMemory(*loaded[0]));  // its still is counted while it waits
    EXPECT_TRUE(loaded[0]->image());
    EXPECT_FALSE(loaded[1]->image());  // no room for a third canvas: never decoded
    EXPECT_FALSE(manager->containsImageView(*loaded[1]));
    EXPECT_TRUE(console.contains("GIF of 16 x 16 not shown")) << console.text();
    EXPECT_LE(manager->peakBytes(), manager->memoryLimit());
}

TEST(GifManager, TheNextFrameIsCompositedAheadOffTheMainQueue) {
    ManualClockScope clock;
    auto manager = GifManager::make();
    auto view = std::make_shared<ImageView>();
    manager->setGifImage(view, solidGif(16, 16, {kRed, kGreen, kBlue}));
    // The main queue is not serviced: another thread composites frame 1 before it is due.
    ASSERT_TRUE(eventually([&] { return manager->framesDecoded() == 1; }));
    // A frame that is ready early must not be shown early: the change still waits for the clock.
    EXPECT_EQ(manager->currentFrameIndex(*view), 0u);
    step(*clock, 0.1, *manager);
    EXPECT_EQ(px(*view->image(), 0, 0), rgba(kGreen));
    ASSERT_TRUE(eventually([&] { return manager->framesDecoded() == 2; }));
    step(*clock, 0.1, *manager);
    EXPECT_EQ(px(*view->image(), 0, 0), rgba(kBlue));
}

TEST(GifManager, AWaitingGifStartsWhenTheViewHoldingTheMemoryGoesAway) {
    ManualClockScope clock;
    auto first = solidGif(16, 16, {kRed, kGreen, kBlue});
    auto second = solidGif(16, 16, {kWhite, kBlack, kYellow});
    const size_t frame = 16 * 16 * 4;
    // One playing, and the other's still.
    auto manager = GifManager::make(GifManager::workingSetBytes(*first) + frame);
    auto a = std::make_shared<ImageView>(), b = std::make_shared<ImageView>();
    manager->setGifImage(a, first);
    manager->setGifImage(b, second);
    ASSERT_TRUE(manager->isWaitingForMemory(*b));
    // Drops the only owner of the view without telling the manager. The tick in the next step
    // finds it gone and hands its memory to the waiting GIF, which then needs one more step to
    // reach its frame 1.
    a.reset();
    step(*clock, 0.1, *manager);
    EXPECT_TRUE(manager->isAnimating(*b));
    EXPECT_TRUE(manager->isTicking());
    step(*clock, 0.1, *manager);
    EXPECT_EQ(manager->currentFrameIndex(*b), 1u);
    EXPECT_EQ(px(*b->image(), 0, 0), rgba(kBlack));
    EXPECT_LE(manager->peakBytes(), manager->memoryLimit());
}

// ---- GIFs the manager decodes -----------------------------------------------------------------------

// A GIF decoded by the manager has its still counted from its decoding for as long as the image lives,
// shown or not, and once when it plays; one that finds no room beside what is counted is not decoded.
TEST(GifManager, ADecodedGifsStillIsCountedForTheImagesLifeAndOnceWhileItPlays) {
    ManualClockScope clock;
    const std::string bytes = encode(solidFrames(16, 16, {kRed, kGreen, kBlue}));
    const size_t frame = 16 * 16 * 4;
    auto manager = GifManager::make(5 * frame);  // the working set, all three frames held, and room
    std::string why;
    // The third argument receives the reason when decoding is refused.
    auto gif = manager->decodeGif(bytes, 1.0, &why);
    ASSERT_TRUE(gif) << why;
    EXPECT_EQ(manager->heldBytes(), frame);  // shown nowhere yet

    auto view = std::make_shared<ImageView>();
    manager->setGifImage(view, gif);
    EXPECT_TRUE(manager->isAnimating(*view));
    ASSERT_TRUE(eventually([&] { return manager->decodesInFlight() == 0; }));
    // The still was already counted when it was decoded, so setting the image adds just one frame,
    // not two.
    EXPECT_EQ(manager->heldBytes(), 2 * frame);  // the still once, and the frame composited ahead
    for (int s = 1; s <= 6; ++s) {
        step(*clock, 0.1, *manager);
        EXPECT_EQ(manager->heldBytes(), 3 * frame) << s;  // every frame held, the still among them once
    }
    manager->stopAnimating(*view);
    EXPECT_EQ(manager->heldBytes(), frame) << "the still, while its image lives";
    manager->deleteImageView(*view);
    view.reset();
    EXPECT_EQ(manager->heldBytes(), frame);
    // This was the last reference, as the view is gone and the manager has let go of the image.
    // The count falls as the image is destroyed.
    gif.reset();
    EXPECT_EQ(manager->heldBytes(), 0u);

    // Five stills fill the limit: a sixth is not decoded, and neither is a canvas above the limit.
    std::vector<std::shared_ptr<GifImage>> stills;
    for (int i = 0; i < 5; ++i) stills.push_back(manager->decodeGif(bytes));
    for (const auto& s : stills) EXPECT_TRUE(s);
    // Five stills of 1024 bytes take up all 5120, so the sixth is refused although its canvas
    // alone would fit.
    EXPECT_EQ(manager->decodeGif(bytes, 1.0, &why), nullptr);
    EXPECT_EQ(why, "no room for its canvas within 5120 bytes of GIF memory");
    // Here the canvas alone, 64 * 64 * 4 = 16384 bytes, exceeds the limit. Letting go of other
    // images could not help, and so the reason given is a different one.
    EXPECT_EQ(manager->decodeGif(encode(solidFrames(64, 64, {kRed, kGreen})), 1.0, &why), nullptr);
    EXPECT_EQ(why, "its canvas of 16384 bytes is over the GIF memory limit of 5120 bytes");
    EXPECT_EQ(manager->decodeGif("GIF89a, and then nothing", 1.0, &why), nullptr);
    EXPECT_EQ(manager->decodeGif(*Image::solid(2, 2, Color::redColor())->pngData(), 1.0, &why), nullptr);
    EXPECT_EQ(why, "not a GIF");
    // The refused attempts have left nothing behind in the count.
    EXPECT_EQ(manager->heldBytes(), 5 * frame);
    EXPECT_LE(manager->peakBytes(), manager->memoryLimit());
}

// A GIF waiting for memory starts once a decoded GIF's still is let go of, wherever that happens.
TEST(GifManager, AWaitingGifStartsWhenADecodedStillIsLetGoOf) {
    ManualClockScope clock;
    const std::string bytes = encode(solidFrames(16, 16, {kRed, kGreen, kBlue}));
    const size_t frame = 16 * 16 * 4;
    // One byte short of four frames: the kept still and a working set of three would need 4096
    // bytes, and 4095 are allowed. Once the still is gone, the three fit.
    auto manager = GifManager::make(4 * frame - 1);
    auto kept = manager->decodeGif(bytes);
    ASSERT_TRUE(kept);
    auto view = std::make_shared<ImageView>();
    manager->setGifImage(view, solidGif(16, 16, {kWhite, kBlack, kYellow}));
    ASSERT_TRUE(manager->isWaitingForMemory(*view));  // its still and the other's: two more do not fit
    // The pointer is moved into the thread, so the last reference is dropped there and not on the
    // main thread. The join makes sure that this has happened before the main queue is pumped,
    // which is where the waiting GIF gets started.
    std::thread([gif = std::move(kept)]() mutable { gif.reset(); }).join();
    ASSERT_TRUE(dispatch::RunLoop::main().runUntil([&] { return manager->isAnimating(*view); }, 10));
    step(*clock, 0.1, *manager);
    EXPECT_EQ(px(*view->image(), 0, 0), rgba(kBlack));
    EXPECT_LE(manager->peakBytes(), manager->memoryLimit());
}

namespace {

// Keeps every thread of the global queue busy until release(): work given to it after this waits.
// (Its blocks start in the order given, so blocks beyond its threads wait in front of later work.)
class GlobalQueueHold {
public:
    GlobalQueueHold() : state_(std::make_shared<State>()) {
        for (int i = 0; i < 16; ++i)
            dispatch::Queue::global()->async([s = state_] {
                std::unique_lock<std::mutex> lk(s->m);
                s->cv.wait(lk, [&] { return s->open; });
            });
    }
    // Releasing here too keeps a test that returns early from leaving the global queue blocked for
    // the tests after it.
    ~GlobalQueueHold() { release(); }
    void release() {
        {
            // The flag changes under the lock, so a block that has just found it false can't miss
            // the notification before it starts to wait.
            std::lock_guard<std::mutex> lk(state_->m);
            state_->open = true;
        }
        state_->cv.notify_all();
    }

private:
    struct State {
        std::mutex m;
        std::condition_variable cv;
        // Goes from false to true once and never back, so a second release() has no further effect
        // and a block that starts late passes straight through.
        bool open = false;
    };
    std::shared_ptr<State> state_;
};

}  // namespace

// The one case heldBytes may read above the limit: the limit lowered below a frame being composited
// ahead. It reads above by that frame's bytes at most, nothing that needs memory starts meanwhile, and
// once the frame is done the count is within the new limit.
TEST(GifManager, ALimitLoweredBelowAFrameBeingCompositedHoldsOnceTheFrameIsDone) {
    ManualClockScope clock;
    const size_t frame = 64 * 64 * 4;
    auto manager = GifManager::make();
    auto view = std::make_shared<ImageView>();
    // Must exist before the GIF is set, because that hands frame 1 to the global queue. Declared
    // after the manager, it is also destroyed first and opens the queue before the manager goes.
    GlobalQueueHold hold;
    manager->setGifImage(view, solidGif(64, 64, {kRed, kGreen, kBlue}));
    ASSERT_EQ(manager->decodesInFlight(), 1u);  // frame 1, waiting for the held queue
    EXPECT_EQ(manager->heldBytes(), 2 * frame);

    // A frame is 16384 bytes, so the new limit is 8192, less than the frame in progress. That work
    // can't be taken back, so up to 8192 + 16384 = 24576 bytes may be counted for now.
    manager->setMemoryLimit(frame / 2);
    EXPECT_FALSE(manager->isAnimating(*view));
    EXPECT_GT(manager->heldBytes(), manager->memoryLimit());
    EXPECT_LE(manager->heldBytes(), manager->memoryLimit() + frame) << "the frame being composited, no more";
    const std::string small = encode(solidFrames(2, 2, {kRed, kGreen}));
    auto other = std::make_shared<ImageView>();
    // This GIF needs just 16 bytes per canvas. It is refused all the same while the count is above
    // the limit, and is not even put among those waiting.
    manager->setGifImage(other, GifImage::fromData(small));
    EXPECT_FALSE(manager->isAnimating(*other));
    EXPECT_FALSE(manager->isWaitingForMemory(*other));
    std::string why;
    EXPECT_EQ(manager->decodeGif(small, 1.0, &why), nullptr);
    EXPECT_EQ(why, "no room for its canvas within " + std::to_string(frame / 2) + " bytes of GIF memory");

    hold.release();
    ASSERT_TRUE(eventually([&] { return manager->decodesInFlight() == 0; }));
    EXPECT_LE(manager->heldBytes(), manager->memoryLimit());
    // Runs whatever the finished frame has left on the main queue, which must not raise the count
    // again.
    dispatch::RunLoop::main().drain();
    EXPECT_LE(manager->heldBytes(), manager->memoryLimit());
}
