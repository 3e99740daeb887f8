/*
 * Walks GIF data in memory with giflib and paints single frames onto an RGBA canvas. scanGif
 * passes over the file once without decompressing pixels and collects each frame's rectangle,
 * delay and disposal; drawFileFrame later uses that information to draw a frame by its number.
 * giflib only reads forward, so positionReader skips ahead or starts again from the first byte. On
 * a reader, each nextImage that returns an image must be followed by one skipImage or drawImage
 * before the next call. The rectangle functions save, clear and restore what disposal needs, all
 * with the same clipping.
 */
#include "platform/ui/GifDecoder.h"

#include <gif_lib.h>

#include <algorithm>
#include <cstring>

namespace norvia::platform::ui::gifdecoder {

namespace {

using MemorySource = GifReader::MemorySource;

// giflib's read callback. With 10 bytes left and 255 asked for, it copies 10 and returns 10; at
// the end it returns 0. giflib treats a short count as a read error, which is how a truncated file
// shows up.
int readFromMemory(GifFileType* gif, GifByteType* buffer, int length) {
    auto* src = static_cast<MemorySource*>(gif->UserData);
    if (length <= 0 || src->pos >= src->size) return 0;
    std::size_t n = std::min(static_cast<std::size_t>(length), src->size - src->pos);
    std::memcpy(buffer, src->data + src->pos, n);
    src->pos += n;
    return static_cast<int>(n);
}

// Delays of 0 and 1 get the default; 2 gives 0.02 seconds and 10 gives 0.1.
double delayFromCentiseconds(int centiseconds) {
    return centiseconds <= 1 ? GifImage::DefaultDelay : centiseconds / 100.0;
}

GifDisposal disposalFromMode(int mode) {
    switch (mode) {
        case DISPOSE_BACKGROUND: return GifDisposal::background;
        case DISPOSE_PREVIOUS: return GifDisposal::previous;
        default:  // unspecified, do not dispose, and the undefined values 4-7
            return GifDisposal::keep;
    }
}

}  // namespace

// ---- GifReader --------------------------------------------------------------------------------

GifReader::GifReader(const std::string& bytes)
    : src_{reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), 0} {
    // src_ points into the caller's string without copying it, so that string must outlive the
    // reader and stay unchanged. When the open fails gif_ stays null, and ok() must be checked
    // before any other call that reads the GIF.
    int error = 0;
    gif_ = DGifOpen(&src_, readFromMemory, &error);
}

GifReader::~GifReader() {
    if (gif_) {
        int error = 0;
        DGifCloseFile(gif_, &error);
    }
}

int GifReader::canvasWidth() const { return gif_->SWidth; }
int GifReader::canvasHeight() const { return gif_->SHeight; }
// An image's own map comes before the one shared by the whole file.
bool GifReader::hasColorMap() const { return gif_->Image.ColorMap || gif_->SColorMap; }

GifReader::Step GifReader::nextImage(GifFrameInfo* info, int* loopCount) {
    // Reset on each call, so a graphics control counts only for the image that follows it. If
    // several precede one image, the last valid one wins.
    int centiseconds = 0, mode = DISPOSAL_UNSPECIFIED, transparent = NO_TRANSPARENT_COLOR;
    for (;;) {
        GifRecordType type = UNDEFINED_RECORD_TYPE;
        if (DGifGetRecordType(gif_, &type) == GIF_ERROR) return Step::error;
        if (type == TERMINATE_RECORD_TYPE) return Step::end;
        if (type == EXTENSION_RECORD_TYPE) {
            if (!readExtension(&centiseconds, &mode, &transparent, loopCount)) return Step::error;
            continue;
        }
        if (type != IMAGE_DESC_RECORD_TYPE || DGifGetImageDesc(gif_) == GIF_ERROR) return Step::error;
        // Null when the caller is only positioning and already has the frame's data from the scan.
        if (info) {
            info->x = gif_->Image.Left;
            info->y = gif_->Image.Top;
            info->width = gif_->Image.Width;
            info->height = gif_->Image.Height;
            info->interlaced = gif_->Image.Interlace;
            info->delay = delayFromCentiseconds(centiseconds);
            info->disposal = disposalFromMode(mode);
            info->transparentIndex = transparent;
        }
        return Step::image;
    }
}

bool GifReader::skipImage() {
    // Counted before reading, so a reader that fails in this frame already stands past it and is
    // not reused for it.
    ++next_;
    int codeSize = 0;
    GifByteType* block = nullptr;
    if (DGifGetCode(gif_, &codeSize, &block) == GIF_ERROR) return false;
    // giflib hands out the compressed data block by block and signals the end of the image with a
    // null block.
    while (block)
        if (DGifGetCodeNext(gif_, &block) == GIF_ERROR) return false;
    return true;
}

// f must describe the image just read, since its width sets how many pixels are taken per row. The
// canvas must already hold cw * ch * kBytesPerPixel bytes.
bool GifReader::drawImage(const GifFrameInfo& f, std::string& canvas, int cw, int ch) {
    if (f.width <= 0 || f.height <= 0) return skipImage();
    ++next_;
    const ColorMapObject* map = gif_->Image.ColorMap ? gif_->Image.ColorMap : gif_->SColorMap;
    // Indices without a colour (transparent, or beyond the map) get alpha 0 and are not drawn.
    unsigned char lut[256][4] = {};
    // Without any map the table stays all zero, and the frame is decoded but paints nothing.
    for (int i = 0; map && i < std::min(map->ColorCount, 256); ++i) {
        if (i == f.transparentIndex) continue;
        lut[i][0] = map->Colors[i].Red;
        lut[i][1] = map->Colors[i].Green;
        lut[i][2] = map->Colors[i].Blue;
        lut[i][3] = 255;
    }
    row_.resize(static_cast<std::size_t>(f.width));
    // The canvas columns that the frame covers. The right edge is summed in 64 bits so that it
    // cannot overflow before it is clamped.
    const int x0 = std::clamp(f.x, 0, cw),
              x1 = static_cast<int>(std::clamp<std::int64_t>(static_cast<std::int64_t>(f.x) + f.width, 0, cw));
    auto* pixels = reinterpret_cast<unsigned char*>(canvas.data());
    auto readRow = [&](int y) {
        // Each row is decoded even when it lies outside the canvas, because the compressed pixels
        // are one continuous stream and later rows depend on the earlier ones.
        if (DGifGetLine(gif_, row_.data(), f.width) == GIF_ERROR) return false;
        std::int64_t cy = static_cast<std::int64_t>(f.y) + y;
        if (cy >= ch || x0 >= x1) return true;
        unsigned char* dst = pixels + (static_cast<std::size_t>(cy) * cw + x0) * kBytesPerPixel;
        const GifPixelType* src = row_.data() + (x0 - f.x);
        for (int x = x0; x < x1; ++x, ++src, dst += kBytesPerPixel) {
            const unsigned char* c = lut[*src];
            // Pixels without a colour are skipped, so what earlier frames left there shows
            // through.
            if (c[3]) std::memcpy(dst, c, kBytesPerPixel);
        }
        return true;
    };
    // Rows arrive in file order and y says where each belongs: a frame of 10 rows comes as 0, 8,
    // then 4, then 2, 6, then 1, 3, 5, 7, 9.
    if (f.interlaced) {
        // Rows come in four passes: every 8th from 0, every 8th from 4, every 4th from 2, every 2nd from 1.
        static constexpr int start[4] = {0, 4, 2, 1}, step[4] = {8, 8, 4, 2};
        for (int pass = 0; pass < 4; ++pass)
            for (int y = start[pass]; y < f.height; y += step[pass])
                if (!readRow(y)) return false;
    } else {
        for (int y = 0; y < f.height; ++y)
            if (!readRow(y)) return false;
    }
    return true;
}

// Reads one extension to its last sub-block, whether or not it is understood; otherwise the next
// record would be looked for in the middle of this one. In each block, byte 0 is the length of the
// data after it.
bool GifReader::readExtension(int* centiseconds, int* mode, int* transparent, int* loopCount) {
    int code = 0;
    GifByteType* block = nullptr;
    if (DGifGetExtension(gif_, &code, &block) == GIF_ERROR) return false;
    bool loopBlockNext = false;
    if (code == GRAPHICS_EXT_FUNC_CODE && block && block[0] == 4) {
        GraphicsControlBlock gcb;
        if (DGifExtensionToGCB(4, block + 1, &gcb) == GIF_OK) {
            *centiseconds = gcb.DelayTime;
            *mode = gcb.DisposalMode;
            *transparent = gcb.TransparentColor;
        }
    } else if (code == APPLICATION_EXT_FUNC_CODE && block && block[0] == 11 &&
               (std::memcmp(block + 1, "NETSCAPE2.0", 11) == 0 || std::memcmp(block + 1, "ANIMEXTS1.0", 11) == 0)) {
        // The count is not in this block but in a sub-block after it, so the loop below has to
        // look for it.
        loopBlockNext = true;
    }
    while (block) {
        if (DGifGetExtensionNext(gif_, &block) == GIF_ERROR) return false;
        if (loopBlockNext && block && block[0] >= 3 && block[1] == 1) {
            // Low byte first: the bytes 5 and 1 give 5 + 256 = 261.
            if (loopCount) *loopCount = block[2] | (block[3] << 8);
            loopBlockNext = false;
        }
    }
    return true;
}

// ---- compositing ----------------------------------------------------------------------------

Clip clipOf(const GifFrameInfo& f, int cw, int ch) {
    // On a canvas 100 wide, a frame at x 90 with width 20 gives columns 90 to 100, the end not
    // included. One at x 120 gives 100 to 100, which is empty.
    Clip c;
    c.x0 = std::clamp(f.x, 0, cw);
    c.y0 = std::clamp(f.y, 0, ch);
    c.x1 = static_cast<int>(std::clamp<std::int64_t>(static_cast<std::int64_t>(f.x) + f.width, 0, cw));
    c.y1 = static_cast<int>(std::clamp<std::int64_t>(static_cast<std::int64_t>(f.y) + f.height, 0, ch));
    return c;
}

// Sets the rectangle to transparent black, not to the GIF's background colour. It works row by
// row, as the rectangle's rows are not adjacent in the canvas.
void clearRect(std::string& canvas, int cw, const Clip& c) {
    if (c.empty()) return;
    for (int y = c.y0; y < c.y1; ++y)
        std::memset(&canvas[(static_cast<std::size_t>(y) * cw + c.x0) * kBytesPerPixel], 0,
                    static_cast<std::size_t>(c.x1 - c.x0) * kBytesPerPixel);
}

// Packs the rows without gaps: a clip of 10 by 3 pixels gives three runs of 40 bytes, 120 in all.
// restoreRect relies on this layout and needs the same clip.
std::string saveRect(const std::string& canvas, int cw, const Clip& c) {
    std::string out;
    if (c.empty()) return out;
    const std::size_t rowBytes = static_cast<std::size_t>(c.x1 - c.x0) * kBytesPerPixel;
    out.reserve(c.bytes());
    for (int y = c.y0; y < c.y1; ++y)
        out.append(canvas, (static_cast<std::size_t>(y) * cw + c.x0) * kBytesPerPixel, rowBytes);
    return out;
}

void restoreRect(std::string& canvas, int cw, const Clip& c, const std::string& saved) {
    // A backup of another size, such as an empty one, leaves the canvas as it is instead of being
    // read past its end.
    if (c.empty() || saved.size() != c.bytes()) return;
    const std::size_t rowBytes = static_cast<std::size_t>(c.x1 - c.x0) * kBytesPerPixel;
    for (int y = c.y0; y < c.y1; ++y)
        std::memcpy(&canvas[(static_cast<std::size_t>(y) * cw + c.x0) * kBytesPerPixel],
                    saved.data() + static_cast<std::size_t>(y - c.y0) * rowBytes, rowBytes);
}

bool positionReader(std::unique_ptr<GifReader>& reader, const std::string& bytes, std::size_t frame) {
    // With the reader at frame 5, asking for 3 reopens it and skips 0 to 2, while asking for 7
    // skips just 5 and 6. Drawing frames in order therefore needs no skipping. bytes must be the
    // data the reader was opened on.
    if (!reader || reader->nextFrame() > frame) {
        reader = std::make_unique<GifReader>(bytes);
        if (!reader->ok()) {
            reader.reset();
            return false;
        }
    }
    while (reader->nextFrame() < frame) {
        if (reader->nextImage(nullptr, nullptr) != GifReader::Step::image || !reader->skipImage()) {
            reader.reset();
            return false;
        }
    }
    return true;
}

void drawFileFrame(std::unique_ptr<GifReader>& reader, const std::string& bytes, std::size_t frame,
                   const GifFrameInfo& info, std::string& canvas, int cw, int ch) {
    // If the frame cannot be reached, the canvas keeps its picture.
    if (!positionReader(reader, bytes, frame)) return;
    if (reader->nextImage(nullptr, nullptr) != GifReader::Step::image || !reader->drawImage(info, canvas, cw, ch))
        reader.reset();
}

// Expects a fresh Scan, since frames are appended to it. False when the file cannot be opened, the
// canvas or a frame is outside the limits, or no whole frame is found.
bool scanGif(const std::string& bytes, Scan& out) {
    GifReader reader(bytes);
    if (!reader.ok()) return false;
    out.width = reader.canvasWidth();
    out.height = reader.canvasHeight();
    if (out.width <= 0 || out.height <= 0 ||
        static_cast<std::int64_t>(out.width) * out.height > GifImage::MaxCanvasPixels)
        return false;
    std::int64_t totalArea = 0;
    for (;;) {
        GifFrameInfo info;
        // The proper end and a defect both stop the walk, and the whole frames found before stay
        // usable.
        if (reader.nextImage(&info, &out.loopCount) != GifReader::Step::image) break;
        std::int64_t area = static_cast<std::int64_t>(info.width) * info.height;
        // One oversized frame rejects the file, whereas the limits below only end the list at the
        // frames already accepted.
        if (area > GifImage::MaxCanvasPixels) return false;
        if (!reader.hasColorMap() || out.frames.size() >= GifImage::MaxFrames ||
            totalArea + area > GifImage::MaxTotalFramePixels)
            break;
        if (!reader.skipImage()) break;  // cut short inside this frame: it is not whole
        totalArea += area;
        out.frames.push_back(info);
    }
    return !out.frames.empty();
}

// Runs after the frame's time and before the next frame is drawn. A frame with disposal keep
// changes nothing, and backup is read only for previous.
void dispose(const GifFrameInfo& f, std::string& canvas, int cw, int ch, const std::string& backup) {
    if (f.disposal == GifDisposal::background) clearRect(canvas, cw, clipOf(f, cw, ch));
    if (f.disposal == GifDisposal::previous) restoreRect(canvas, cw, clipOf(f, cw, ch), backup);
}

// Each side is widened before multiplying, so the product is not computed in int.
std::size_t canvasBytes(const Image& image) {
    return static_cast<std::size_t>(image.width()) * static_cast<std::size_t>(image.height()) * kBytesPerPixel;
}

}  // namespace norvia::platform::ui::gifdecoder
