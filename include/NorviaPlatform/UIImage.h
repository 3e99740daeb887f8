// Images: decoded RGBA8 pixels (not premultiplied) with a scale; PNG and JPEG decoding and encoding,
// an encoded image written out as PNG without decoding it whole, and an image context to draw images
// into a new one. Safe on corrupt or truncated data; images above MaxPixels are refused, and so is a
// JPEG of more than maxJpegScans scans.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "NorviaPlatform/Export.h"
#include "NorviaPlatform/UIColor.h"
#include "NorviaPlatform/UIGeometry.h"

namespace norvia::platform::ui {

class NORVIA_PLATFORM_API Image {
public:
    // Polymorphic, so that an image can be asked whether it is animated (GifImage). Large pixels let go
    // of on the main thread are freed a moment later on a thread of their own, so that letting go of an
    // image costs the main queue next to nothing.
    virtual ~Image();
#ifdef NORVIA_TEST_DRIVERS
    // Large pixel buffers freed apart from the main thread so far. For tests.
    static std::uint64_t pixelBuffersFreedApartForTesting();
#endif  // NORVIA_TEST_DRIVERS

    // Decoding refuses images with more pixels than this (decompression bombs).
    static constexpr std::int64_t MaxPixels = 64LL * 1024 * 1024;
    // The decoding budget of a process: fromData, fromFile and named refuse (nullptr) an image whose
    // header gives more pixels than this, before any pixel memory is allocated. Process-wide,
    // thread-safe; clamped to 0...MaxPixels. The notification service extension runtime lowers it
    // to serviceExtensionDecodePixelLimit (2,560,000 px, about 10 MB of RGBA) for its process.
    static constexpr std::int64_t defaultDecodePixelLimit = MaxPixels;
    static constexpr std::int64_t serviceExtensionDecodePixelLimit = 2'560'000;
    static void setDecodePixelLimit(std::int64_t pixels);
    static std::int64_t decodePixelLimit();
    // A progressive JPEG is decoded once per scan over the whole image, and nothing in the format
    // bounds the number of scans: a file of a few kilobytes can ask for thousands. Every JPEG decode
    // of the process refuses (nullptr, "no image") a file of more scans than this. Encoders write
    // about ten (libjpeg's progression for colour, six for grey); scan scripts of a few dozen are
    // the most seen in practice.
    static constexpr int maxJpegScans = 64;

    // PNG or JPEG, told apart by their signature; nullptr for anything else, corrupt or too large.
    static std::shared_ptr<Image> fromData(const std::string& bytes, double scale = 1.0);
    // The file's contents as fromData; a name ending in "@2x" or "@3x" before the extension gives
    // that scale. nullptr when the file cannot be read.
    static std::shared_ptr<Image> fromFile(const std::string& path);
    // An image by name inside a bundle directory: tries the name as given, then with ".png",
    // "@3x.png", "@2x.png", ".jpg", ".jpeg". nullptr when none decodes.
    static std::shared_ptr<Image> named(const std::string& name, const std::string& bundleDirectory);
    // Every pixel the colour.
    static std::shared_ptr<Image> solid(int width, int height, Color color);
    // From RGBA8 rows (width * 4 bytes each); nullptr when the sizes do not match.
    static std::shared_ptr<Image> fromPixels(int width, int height, std::string rgba, double scale = 1.0);

    // Pixel dimensions.
    int width() const { return width_; }
    int height() const { return height_; }
    double scale() const { return scale_; }
    // Size in points.
    Size size() const { return size_; }
    const std::string& pixels() const { return rgba_; }
    // The colour of one pixel (components 0..1); opaque black outside the image.
    Color pixelColor(int x, int y) const;
    bool hasAlpha() const;

    std::optional<std::string> pngData() const;
    // Writes the PNG form to a new file at path (replacing one that is there) as it is encoded, so
    // no copy of the encoded image is held in memory. False, with no file left, when it cannot be written.
    bool writePng(const std::string& path) const;
    // quality 0 (smallest) ... 1 (best), clamped.
    std::optional<std::string> jpegData(double quality) const;

    Image(int width, int height, std::string rgba, double scale, Size pointSize);

private:
    int width_, height_;
    std::string rgba_;
    double scale_;
    Size size_;
};

// An encoded still image, PNG or JPEG, kept as its bytes and decoded only as its PNG form is
// written: a row at a time, straight into the PNG encoder, so no buffer of the whole image's pixels
// is made and a write holds little beyond the encoded bytes (for a notification service extension,
// whose memory is capped). Two kinds of file cannot be read row by row: a JPEG of several scans
// (progressive) refines the DCT coefficients of the whole image scan by scan (2 bytes a sample: 3
// bytes a pixel at the usual 4:2:0 sampling, 6 at 4:4:4), and an interlaced PNG delivers its pixels
// in seven passes over the whole image. What they keep for the whole image goes, past half a
// megabyte, to an unnamed scratch file beside the file written, with only a strip of it in memory.
// Immutable, so usable from any thread.
class NORVIA_PLATFORM_API ImageSource {
public:
    // Absent for data that is not PNG or JPEG, whose header is cut short or malformed, or whose
    // header gives more pixels than the decoding budget; nothing is decoded here.
    static std::shared_ptr<ImageSource> fromData(std::string bytes);

    // The size the header gives, in pixels.
    int width() const { return width_; }
    int height() const { return height_; }
    const std::string& data() const { return bytes_; }

    enum class WriteResult {
        written,      // the file holds the PNG form
        notAnImage,   // the pixels could not be decoded (corrupt, truncated, too many scans): no file
        cannotWrite,  // the file, or a scratch file beside it, could not be made or written: no file
    };
    // Writes the PNG form to a new file at path, replacing one that is there: the file
    // Image::fromData(data())->writePng(path) writes, byte for byte. Nothing is left at path (nor
    // beside it) unless it returns written.
    WriteResult writePng(const std::string& path) const;

    ImageSource(std::string bytes, int width, int height);

private:
    std::string bytes_;
    int width_, height_;
};

// A bitmap to draw into, then turn into an image (the platform's image context). Pixel dimensions
// are the point size times the scale, rounded up.
class NORVIA_PLATFORM_API ImageContext {
public:
    // scale 0: the main screen's scale. An opaque context starts black, otherwise transparent.
    ImageContext(Size size, bool opaque, double scale);

    // Draws the image scaled to fill rect (points), blending over what is there.
    void draw(const Image& image, const Rect& rect);
    // Fills rect with the colour (source-over).
    void fill(const Rect& rect, Color color);
    // The current contents; nullptr when the context has no pixels (zero or too large a size).
    std::shared_ptr<Image> makeImage() const;

    int pixelWidth() const { return width_; }
    int pixelHeight() const { return height_; }

private:
    Size size_;
    double scale_;
    int width_ = 0, height_ = 0;
    std::string rgba_;
};

// An image's size in pixels as its header gives it, read without decoding: the IHDR of a PNG, the
// first frame header of a JPEG (before its first scan), the logical screen of a GIF. What decoding
// it would allocate follows from it, so a caller can refuse an image before any pixel memory is
// spent. nullopt for data of none of these formats, a header cut short or malformed, or a zero side.
struct ImagePixelSize {
    std::int64_t width = 0;
    std::int64_t height = 0;
    std::int64_t pixels() const { return width * height; }
};
NORVIA_PLATFORM_API std::optional<ImagePixelSize> imagePixelSize(const std::string& bytes);

}  // namespace norvia::platform::ui
