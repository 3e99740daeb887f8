// Reading GIFs with giflib and compositing their frames onto the canvas: a reader that walks the
// records one frame at a time, the scan that checks a whole file against GifImage's limits, and the
// rectangle operations that disposal needs. Internal to the platform layer (the animated image and the
// GIF manager build on it).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "NorviaPlatform/UIGif.h"

struct GifFileType;

// Internal to the platform library: hidden, so it is not exported with the platform's namespace.
#pragma GCC visibility push(hidden)
namespace norvia::platform::ui::gifdecoder {

constexpr std::size_t kBytesPerPixel = 4;

// ---- reading ----------------------------------------------------------------------------------

// A giflib decoder reading the GIF's records in order, one frame at a time. It never holds more than
// one row of a frame's pixels, so memory does not grow with the frame.
class GifReader {
public:
    explicit GifReader(const std::string& bytes);
    ~GifReader();
    GifReader(const GifReader&) = delete;
    GifReader& operator=(const GifReader&) = delete;

    bool ok() const { return gif_ != nullptr; }
    int canvasWidth() const;
    int canvasHeight() const;
    // The frame the next nextImage() reads.
    std::size_t nextFrame() const { return next_; }
    // The colour map of the image just read.
    bool hasColorMap() const;

    enum class Step { image, end, error };

    // Reads the records up to and including the next image descriptor. info gets the frame's
    // rectangle and the graphics control that precedes it; loopCount the application extension's count
    // when one is read.
    Step nextImage(GifFrameInfo* info, int* loopCount);

    // Passes over the pixels of the image just read (no decompression).
    bool skipImage();

    // Draws the image just read onto the canvas (RGBA rows of canvasWidth), clipped to it. False on a
    // defect in the compressed pixels; the rows before it stay drawn and the reader is then spent.
    bool drawImage(const GifFrameInfo& f, std::string& canvas, int cw, int ch);

    // The bytes giflib reads from.
    struct MemorySource {
        const unsigned char* data;
        std::size_t size;
        std::size_t pos;
    };

private:
    bool readExtension(int* centiseconds, int* mode, int* transparent, int* loopCount);

    MemorySource src_;
    GifFileType* gif_ = nullptr;
    std::size_t next_ = 0;
    std::vector<unsigned char> row_;  // giflib's GifPixelType
};

// ---- compositing ----------------------------------------------------------------------------

// A frame's rectangle cut to the canvas.
struct Clip {
    int x0 = 0, y0 = 0, x1 = 0, y1 = 0;
    bool empty() const { return x1 <= x0 || y1 <= y0; }
    std::size_t bytes() const {
        return empty() ? 0 : static_cast<std::size_t>(x1 - x0) * static_cast<std::size_t>(y1 - y0) * kBytesPerPixel;
    }
};

Clip clipOf(const GifFrameInfo& f, int cw, int ch);
void clearRect(std::string& canvas, int cw, const Clip& c);
std::string saveRect(const std::string& canvas, int cw, const Clip& c);
void restoreRect(std::string& canvas, int cw, const Clip& c, const std::string& saved);

// Puts the reader just before file frame `frame`, reopening it when it is spent or already past it.
bool positionReader(std::unique_ptr<GifReader>& reader, const std::string& bytes, std::size_t frame);

// Draws file frame `frame` onto the canvas with the reader (positioned as needed). After a defect the
// reader is dropped, so that the next frame starts from a fresh one.
void drawFileFrame(std::unique_ptr<GifReader>& reader, const std::string& bytes, std::size_t frame,
                   const GifFrameInfo& info, std::string& canvas, int cw, int ch);

// The frames a whole pass over the file finds, checked against the limits.
struct Scan {
    int width = 0, height = 0;
    std::vector<GifFrameInfo> frames;
    int loopCount = -1;  // -1: no loop extension
};

bool scanGif(const std::string& bytes, Scan& out);

// What a frame leaves on the canvas once its time is over. backup: what its rectangle held before it
// was drawn, for a frame that restores the previous picture.
void dispose(const GifFrameInfo& f, std::string& canvas, int cw, int ch, const std::string& backup);

std::size_t canvasBytes(const Image& image);

}  // namespace norvia::platform::ui::gifdecoder
#pragma GCC visibility pop
