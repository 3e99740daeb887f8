#include <fcntl.h>
#include <png.h>
#include <unistd.h>
// jpeglib.h needs size_t and FILE declared first.
#include <jerror.h>
#include <jpeglib.h>
#include <cstddef>
#include <cstdio>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <csetjmp>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <vector>

#include "NorviaPlatform/UIDevice.h"
#include "NorviaPlatform/UIImage.h"
#include "platform/ui/PixelRelease.h"

namespace norvia::platform::ui {

namespace {

constexpr std::int64_t kMaxFileBytes = 256LL * 1024 * 1024;

bool isPng(const std::string& b) {
    static const unsigned char sig[8] = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A};
    return b.size() >= 8 && std::memcmp(b.data(), sig, 8) == 0;
}

bool isJpeg(const std::string& b) {
    return b.size() >= 3 && static_cast<unsigned char>(b[0]) == 0xFF && static_cast<unsigned char>(b[1]) == 0xD8 &&
           static_cast<unsigned char>(b[2]) == 0xFF;
}

bool sizeAllowed(std::int64_t w, std::int64_t h) { return w > 0 && h > 0 && w * h <= Image::MaxPixels; }

// The process's decoding budget. Read from the header before any pixel memory is asked for, so an
// image that would not fit is "not an image" rather than an allocation the process cannot afford
// (a notification service extension runs under a tight memory limit).
std::atomic<std::int64_t> gDecodePixelLimit{Image::defaultDecodePixelLimit};

bool decodeAllowed(std::int64_t w, std::int64_t h) {
    return sizeAllowed(w, h) && w * h <= gDecodePixelLimit.load(std::memory_order_relaxed);
}

// ---- PNG (libpng's simplified API keeps its error handling inside libpng) ---------------------

std::shared_ptr<Image> decodePng(const std::string& bytes, double scale) {
    png_image img;
    std::memset(&img, 0, sizeof img);
    img.version = PNG_IMAGE_VERSION;
    if (!png_image_begin_read_from_memory(&img, bytes.data(), bytes.size())) {
        png_image_free(&img);
        return nullptr;
    }
    if (!decodeAllowed(img.width, img.height)) {
        png_image_free(&img);
        return nullptr;
    }
    img.format = PNG_FORMAT_RGBA;
    std::string pixels(PNG_IMAGE_SIZE(img), '\0');
    if (!png_image_finish_read(&img, nullptr, pixels.data(), 0, nullptr)) {
        png_image_free(&img);
        return nullptr;
    }
    int w = static_cast<int>(img.width), h = static_cast<int>(img.height);
    png_image_free(&img);
    return Image::fromPixels(w, h, std::move(pixels), scale);
}

// PNG writing goes through libpng's own interface rather than its simplified one: that one runs the
// whole compression once only to learn the size, and offers no compression level. Images are written
// once, stored without deflate and without row filters: these files are attachments written by a
// notification service extension within its time and read back on the same device, so the time to
// write them matters more than their size (deflating a 600x400 image cost about 17 ms, storing it 1).
// Where the encoded bytes go: a file as they are made (nothing but a row is held), or a string.
struct PngSink {
    std::string* text = nullptr;
    std::FILE* file = nullptr;
};

void pngAppend(png_structp png, png_bytep data, png_size_t length) {
    auto* sink = static_cast<PngSink*>(png_get_io_ptr(png));
    if (sink->file) {
        if (std::fwrite(data, 1, length, sink->file) != length) png_error(png, "write failed");
        return;
    }
    sink->text->append(reinterpret_cast<const char*>(data), length);
}
void pngFlush(png_structp) {}
void pngError(png_structp png, png_const_charp) { png_longjmp(png, 1); }
void pngWarning(png_structp, png_const_charp) {}

// Writes the rows into the sink; false on a libpng error. Holds only plain data across the setjmp.
bool writePngRows(PngSink* out, int width, int height, const unsigned char* pixels) {
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, pngError, pngWarning);
    if (!png) return false;
    png_infop info = png_create_info_struct(png);
    if (!info) {
        png_destroy_write_struct(&png, nullptr);
        return false;
    }
    if (setjmp(png_jmpbuf(png))) {
        png_destroy_write_struct(&png, &info);
        return false;
    }
    png_set_write_fn(png, out, pngAppend, pngFlush);
    png_set_compression_level(png, 0);
    png_set_filter(png, PNG_FILTER_TYPE_BASE, PNG_FILTER_NONE);
    png_set_IHDR(png, info, static_cast<png_uint_32>(width), static_cast<png_uint_32>(height), 8,
                 PNG_COLOR_TYPE_RGB_ALPHA, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_BASE, PNG_FILTER_TYPE_BASE);
    png_write_info(png, info);
    const std::size_t stride = static_cast<std::size_t>(width) * 4;
    for (int y = 0; y < height; ++y) png_write_row(png, const_cast<png_bytep>(pixels + stride * y));
    png_write_end(png, info);
    png_destroy_write_struct(&png, &info);
    return true;
}

// Stored without deflate, the file is the pixels with one filter byte per row, the stored blocks'
// headers and the chunks around them: known before the first byte is written.
std::size_t storedPngSize(int width, int height) {
    const std::size_t raw = (static_cast<std::size_t>(width) * 4 + 1) * static_cast<std::size_t>(height);
    const std::size_t zlib = 2 + raw + 5 * (raw / 16384 + 1) + 4;  // stored blocks of 16 KB or more
    return 8 + 25 + zlib + 12 * (zlib / 8192 + 1) + 12;
}

bool pngSizesValid(int width, int height, const std::string& rgba) {
    return width > 0 && height > 0 && rgba.size() >= static_cast<std::size_t>(width) * height * 4;
}

std::optional<std::string> encodePng(int width, int height, const std::string& rgba) {
    if (!pngSizesValid(width, height, rgba)) return std::nullopt;
    std::string out;
    // One allocation of the final size (growing by doubling would hold two large buffers at once).
    out.reserve(storedPngSize(width, height));
    PngSink sink{&out, nullptr};
    if (!writePngRows(&sink, width, height, reinterpret_cast<const unsigned char*>(rgba.data()))) return std::nullopt;
    return out;
}

bool encodePngFile(int width, int height, const std::string& rgba, const std::string& path) {
    if (!pngSizesValid(width, height, rgba)) return false;
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    std::FILE* file = ::fdopen(fd, "wb");
    if (!file) {
        ::close(fd);
        ::unlink(path.c_str());
        return false;
    }
    PngSink sink{nullptr, file};
    bool ok = writePngRows(&sink, width, height, reinterpret_cast<const unsigned char*>(rgba.data()));
    ok = std::fclose(file) == 0 && ok;
    if (!ok) std::remove(path.c_str());
    return ok;
}

// ---- JPEG (libjpeg reports errors by longjmp: the functions below that call setjmp hold only
// plain C data, so the jump skips no destructor) --------------------------------------------

struct JpegErrorManager {
    jpeg_error_mgr pub;
    std::jmp_buf jump;
    int truncated;
};

void jpegErrorExit(j_common_ptr cinfo) {
    auto* err = reinterpret_cast<JpegErrorManager*>(cinfo->err);
    std::longjmp(err->jump, 1);
}

void jpegEmitMessage(j_common_ptr cinfo, int level) {
    auto* err = reinterpret_cast<JpegErrorManager*>(cinfo->err);
    if (level < 0) {
        ++err->pub.num_warnings;
        if (err->pub.msg_code == JWRN_JPEG_EOF) err->truncated = 1;
    }
}

void jpegOutputMessage(j_common_ptr) {}

// The one pixel buffer of a decode: asked for once the output size is known, owned by the caller
// (outside the frames that setjmp guards), and filled in place.
using PixelAllocator = unsigned char* (*)(void* owner, size_t bytes);

struct RawPixels {
    unsigned char* data;  // RGBA rows in the owner's buffer
    int width;
    int height;
};

// Returns 1 with out->data filled, 0 on any failure (the owner's buffer then holds nothing useful).
int decodeJpegRaw(const unsigned char* bytes, unsigned long size, PixelAllocator allocate, void* owner,
                  RawPixels* out) {
    jpeg_decompress_struct cinfo;
    JpegErrorManager err;
    std::memset(&cinfo, 0, sizeof cinfo);
    std::memset(&err, 0, sizeof err);
    out->data = nullptr;
    out->width = out->height = 0;
    cinfo.err = jpeg_std_error(&err.pub);
    err.pub.error_exit = jpegErrorExit;
    err.pub.emit_message = jpegEmitMessage;
    err.pub.output_message = jpegOutputMessage;
    if (setjmp(err.jump)) {
        jpeg_destroy_decompress(&cinfo);
        out->data = nullptr;
        return 0;
    }
    jpeg_create_decompress(&cinfo);
    jpeg_mem_src(&cinfo, bytes, size);
    if (jpeg_read_header(&cinfo, TRUE) != JPEG_HEADER_OK || !decodeAllowed(cinfo.image_width, cinfo.image_height)) {
        jpeg_destroy_decompress(&cinfo);
        return 0;
    }
    cinfo.out_color_space = JCS_EXT_RGBA;
    cinfo.mem->max_memory_to_use = 512L * 1024 * 1024;
    jpeg_start_decompress(&cinfo);
    if (cinfo.output_components != 4 || !decodeAllowed(cinfo.output_width, cinfo.output_height)) {
        jpeg_destroy_decompress(&cinfo);
        return 0;
    }
    size_t stride = static_cast<size_t>(cinfo.output_width) * 4;
    out->data = allocate(owner, stride * cinfo.output_height);
    if (!out->data) {
        jpeg_destroy_decompress(&cinfo);
        return 0;
    }
    while (cinfo.output_scanline < cinfo.output_height) {
        JSAMPROW row = out->data + stride * cinfo.output_scanline;
        if (jpeg_read_scanlines(&cinfo, &row, 1) != 1) break;
    }
    int complete = cinfo.output_scanline == cinfo.output_height && !err.truncated;
    out->width = static_cast<int>(cinfo.output_width);
    out->height = static_cast<int>(cinfo.output_height);
    if (complete) jpeg_finish_decompress(&cinfo);
    jpeg_destroy_decompress(&cinfo);
    if (!complete || err.truncated) {
        out->data = nullptr;
        return 0;
    }
    return 1;
}

// Returns 1 with *outData (malloc'd by libjpeg; caller frees) and *outSize, 0 on failure.
int encodeJpegRaw(const unsigned char* rgb, int width, int height, int quality, unsigned char** outData,
                  unsigned long* outSize) {
    jpeg_compress_struct cinfo;
    JpegErrorManager err;
    std::memset(&cinfo, 0, sizeof cinfo);
    std::memset(&err, 0, sizeof err);
    *outData = nullptr;
    *outSize = 0;
    cinfo.err = jpeg_std_error(&err.pub);
    err.pub.error_exit = jpegErrorExit;
    err.pub.output_message = jpegOutputMessage;
    if (setjmp(err.jump)) {
        jpeg_destroy_compress(&cinfo);
        std::free(*outData);
        *outData = nullptr;
        return 0;
    }
    jpeg_create_compress(&cinfo);
    jpeg_mem_dest(&cinfo, outData, outSize);
    cinfo.image_width = static_cast<JDIMENSION>(width);
    cinfo.image_height = static_cast<JDIMENSION>(height);
    cinfo.input_components = 3;
    cinfo.in_color_space = JCS_RGB;
    jpeg_set_defaults(&cinfo);
    jpeg_set_quality(&cinfo, quality, TRUE);
    jpeg_start_compress(&cinfo, TRUE);
    size_t stride = static_cast<size_t>(width) * 3;
    while (cinfo.next_scanline < cinfo.image_height) {
        JSAMPROW row = const_cast<unsigned char*>(rgb + stride * cinfo.next_scanline);
        jpeg_write_scanlines(&cinfo, &row, 1);
    }
    jpeg_finish_compress(&cinfo);
    jpeg_destroy_compress(&cinfo);
    return 1;
}

unsigned char* allocateInString(void* owner, size_t bytes) {
    auto* pixels = static_cast<std::string*>(owner);
    try {
        pixels->resize(bytes);
    } catch (...) {
        return nullptr;
    }
    return reinterpret_cast<unsigned char*>(pixels->data());
}

std::shared_ptr<Image> decodeJpeg(const std::string& bytes, double scale) {
    // The scanlines go straight into the image's own buffer: one full-size buffer per decode.
    std::string pixels;
    RawPixels raw;
    if (!decodeJpegRaw(reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<unsigned long>(bytes.size()),
                       allocateInString, &pixels, &raw))
        return nullptr;
    return Image::fromPixels(raw.width, raw.height, std::move(pixels), scale);
}

double scaleFromFileName(const std::string& path) {
    size_t slash = path.find_last_of('/');
    std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    size_t dot = name.find_last_of('.');
    std::string stem = dot == std::string::npos ? name : name.substr(0, dot);
    if (stem.size() > 3 && stem.compare(stem.size() - 3, 3, "@3x") == 0) return 3.0;
    if (stem.size() > 3 && stem.compare(stem.size() - 3, 3, "@2x") == 0) return 2.0;
    return 1.0;
}

std::optional<std::string> readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    in.seekg(0, std::ios::end);
    std::streamoff len = in.tellg();
    if (len < 0 || len > kMaxFileBytes) return std::nullopt;
    in.seekg(0, std::ios::beg);
    std::string data(static_cast<size_t>(len), '\0');
    if (len > 0 && !in.read(data.data(), len)) return std::nullopt;
    return data;
}

}  // namespace

// ---- Image ----------------------------------------------------------------------------------

Image::Image(int width, int height, std::string rgba, double scale, Size pointSize)
    : width_(width), height_(height), rgba_(std::move(rgba)), scale_(scale), size_(pointSize) {}

Image::~Image() { releasePixels(rgba_); }

std::uint64_t Image::pixelBuffersFreedApartForTesting() { return pixelBuffersFreedApart(); }

void Image::setDecodePixelLimit(std::int64_t pixels) {
    gDecodePixelLimit.store(std::clamp<std::int64_t>(pixels, 0, MaxPixels), std::memory_order_relaxed);
}

std::int64_t Image::decodePixelLimit() { return gDecodePixelLimit.load(std::memory_order_relaxed); }

std::shared_ptr<Image> Image::fromData(const std::string& bytes, double scale) {
    if (!(scale > 0)) scale = 1.0;
    if (isPng(bytes)) return decodePng(bytes, scale);
    if (isJpeg(bytes)) return decodeJpeg(bytes, scale);
    return nullptr;
}

std::shared_ptr<Image> Image::fromFile(const std::string& path) {
    auto data = readFile(path);
    if (!data) return nullptr;
    return fromData(*data, scaleFromFileName(path));
}

std::shared_ptr<Image> Image::named(const std::string& name, const std::string& bundleDirectory) {
    if (name.empty() || bundleDirectory.empty() || name.front() == '/') return nullptr;
    // A name stays inside its bundle.
    std::stringstream parts(name);
    for (std::string part; std::getline(parts, part, '/');)
        if (part == "..") return nullptr;
    std::string base = bundleDirectory.back() == '/' ? bundleDirectory : bundleDirectory + "/";
    int screenScale = static_cast<int>(std::lround(Screen::main().scale()));
    std::vector<std::string> candidates{name};
    size_t slash = name.find_last_of('/');
    size_t dot = name.find_last_of('.');
    bool hasExtension = dot != std::string::npos && (slash == std::string::npos || dot > slash);
    if (!hasExtension) {
        for (const char* ext : {".png", ".jpg", ".jpeg"}) {
            if (screenScale > 1) candidates.push_back(name + "@" + std::to_string(screenScale) + "x" + ext);
            candidates.push_back(name + ext);
            candidates.push_back(name + "@3x" + ext);
            candidates.push_back(name + "@2x" + ext);
        }
    }
    for (const auto& c : candidates)
        if (auto img = fromFile(base + c)) return img;
    return nullptr;
}

std::shared_ptr<Image> Image::solid(int width, int height, Color color) {
    if (!sizeAllowed(width, height)) return nullptr;
    const char px[4] = {static_cast<char>(color.red8()), static_cast<char>(color.green8()),
                        static_cast<char>(color.blue8()), static_cast<char>(color.alpha8())};
    std::string rgba(static_cast<size_t>(width) * height * 4, '\0');
    for (size_t i = 0; i < rgba.size(); i += 4) std::memcpy(&rgba[i], px, 4);
    return fromPixels(width, height, std::move(rgba));
}

std::shared_ptr<Image> Image::fromPixels(int width, int height, std::string rgba, double scale) {
    if (!sizeAllowed(width, height) || !(scale > 0)) return nullptr;
    if (rgba.size() != static_cast<size_t>(width) * static_cast<size_t>(height) * 4) return nullptr;
    return std::make_shared<Image>(width, height, std::move(rgba), scale, Size{width / scale, height / scale});
}

Color Image::pixelColor(int x, int y) const {
    if (x < 0 || y < 0 || x >= width_ || y >= height_) return Color::blackColor();
    const auto* p = reinterpret_cast<const unsigned char*>(rgba_.data()) + (static_cast<size_t>(y) * width_ + x) * 4;
    return Color(p[0] / 255.0, p[1] / 255.0, p[2] / 255.0, p[3] / 255.0);
}

bool Image::hasAlpha() const {
    for (size_t i = 3; i < rgba_.size(); i += 4)
        if (static_cast<unsigned char>(rgba_[i]) != 255) return true;
    return false;
}

std::optional<std::string> Image::pngData() const { return encodePng(width_, height_, rgba_); }

bool Image::writePng(const std::string& path) const { return encodePngFile(width_, height_, rgba_, path); }

std::optional<std::string> Image::jpegData(double quality) const {
    if (std::isnan(quality)) quality = 0;
    int q = static_cast<int>(std::lround(std::clamp(quality, 0.0, 1.0) * 100.0));
    // JPEG has no alpha: composite over black, as a premultiplied bitmap would show.
    std::string rgb(static_cast<size_t>(width_) * height_ * 3, '\0');
    const auto* src = reinterpret_cast<const unsigned char*>(rgba_.data());
    auto* dst = reinterpret_cast<unsigned char*>(rgb.data());
    for (size_t i = 0, n = static_cast<size_t>(width_) * height_; i < n; ++i) {
        unsigned a = src[i * 4 + 3];
        for (int c = 0; c < 3; ++c) dst[i * 3 + c] = static_cast<unsigned char>((src[i * 4 + c] * a + 127) / 255);
    }
    unsigned char* data = nullptr;
    unsigned long size = 0;
    if (!encodeJpegRaw(dst, width_, height_, std::max(q, 1), &data, &size)) return std::nullopt;
    std::string out(reinterpret_cast<const char*>(data), size);
    std::free(data);
    return out;
}

// ---- ImageContext ---------------------------------------------------------------------------

ImageContext::ImageContext(Size size, bool opaque, double scale) : size_(size) {
    scale_ = scale > 0 ? scale : Screen::main().scale();
    double w = std::ceil(size.width * scale_ - 1e-9);
    double h = std::ceil(size.height * scale_ - 1e-9);
    if (!(w > 0) || !(h > 0) || w * h > static_cast<double>(Image::MaxPixels)) return;
    width_ = static_cast<int>(w);
    height_ = static_cast<int>(h);
    rgba_.assign(static_cast<size_t>(width_) * height_ * 4, '\0');
    if (opaque)
        for (size_t i = 3; i < rgba_.size(); i += 4) rgba_[i] = static_cast<char>(255);
}

namespace {

// Source-over of one non-premultiplied pixel (components 0..1) onto dst.
void blend(unsigned char* dst, double r, double g, double b, double a) {
    double da = dst[3] / 255.0;
    double outA = a + da * (1 - a);
    double comps[3] = {r, g, b};
    for (int c = 0; c < 3; ++c) {
        double v = outA > 0 ? (comps[c] * a + (dst[c] / 255.0) * da * (1 - a)) / outA : 0;
        dst[c] = static_cast<unsigned char>(std::lround(std::clamp(v, 0.0, 1.0) * 255));
    }
    dst[3] = static_cast<unsigned char>(std::lround(std::clamp(outA, 0.0, 1.0) * 255));
}

}  // namespace

void ImageContext::draw(const Image& image, const Rect& rect) {
    if (rgba_.empty() || image.width() <= 0 || image.height() <= 0) return;
    double dx0 = rect.minX() * scale_, dy0 = rect.minY() * scale_;
    double dw = (rect.maxX() - rect.minX()) * scale_, dh = (rect.maxY() - rect.minY()) * scale_;
    if (!(dw > 0) || !(dh > 0)) return;
    int x0 = std::max(0, static_cast<int>(std::floor(dx0)));
    int y0 = std::max(0, static_cast<int>(std::floor(dy0)));
    int x1 = std::min(width_, static_cast<int>(std::ceil(dx0 + dw)));
    int y1 = std::min(height_, static_cast<int>(std::ceil(dy0 + dh)));
    const auto* src = reinterpret_cast<const unsigned char*>(image.pixels().data());
    auto* dst = reinterpret_cast<unsigned char*>(rgba_.data());
    const int sw = image.width(), sh = image.height();
    const double sx = sw / dw, sy = sh / dh;
    for (int y = y0; y < y1; ++y) {
        // The source rows under this destination row (box filter; at least one row).
        int sy0 = std::clamp(static_cast<int>(std::floor((y - dy0) * sy)), 0, sh - 1);
        int sy1 = std::clamp(static_cast<int>(std::ceil((y + 1 - dy0) * sy)), sy0 + 1, sh);
        for (int x = x0; x < x1; ++x) {
            int sx0 = std::clamp(static_cast<int>(std::floor((x - dx0) * sx)), 0, sw - 1);
            int sx1 = std::clamp(static_cast<int>(std::ceil((x + 1 - dx0) * sx)), sx0 + 1, sw);
            double r = 0, g = 0, b = 0, a = 0;
            for (int yy = sy0; yy < sy1; ++yy) {
                const unsigned char* p = src + (static_cast<size_t>(yy) * sw + sx0) * 4;
                for (int xx = sx0; xx < sx1; ++xx, p += 4) {
                    double pa = p[3] / 255.0;
                    r += p[0] * pa;
                    g += p[1] * pa;
                    b += p[2] * pa;
                    a += pa;
                }
            }
            double n = static_cast<double>(sy1 - sy0) * (sx1 - sx0);
            if (a <= 0) continue;
            blend(dst + (static_cast<size_t>(y) * width_ + x) * 4, r / a / 255.0, g / a / 255.0, b / a / 255.0, a / n);
        }
    }
}

void ImageContext::fill(const Rect& rect, Color color) {
    if (rgba_.empty()) return;
    int x0 = std::max(0, static_cast<int>(std::floor(rect.minX() * scale_)));
    int y0 = std::max(0, static_cast<int>(std::floor(rect.minY() * scale_)));
    int x1 = std::min(width_, static_cast<int>(std::ceil(rect.maxX() * scale_)));
    int y1 = std::min(height_, static_cast<int>(std::ceil(rect.maxY() * scale_)));
    auto* dst = reinterpret_cast<unsigned char*>(rgba_.data());
    double a = std::clamp(color.alpha, 0.0, 1.0);
    for (int y = y0; y < y1; ++y)
        for (int x = x0; x < x1; ++x)
            blend(dst + (static_cast<size_t>(y) * width_ + x) * 4, std::clamp(color.red, 0.0, 1.0),
                  std::clamp(color.green, 0.0, 1.0), std::clamp(color.blue, 0.0, 1.0), a);
}

std::shared_ptr<Image> ImageContext::makeImage() const {
    if (rgba_.empty()) return nullptr;
    return std::make_shared<Image>(width_, height_, rgba_, scale_, size_);
}

// ---- header probe ---------------------------------------------------------------------------

namespace {

std::uint32_t bigEndian(const std::string& b, std::size_t at, int bytes) {
    std::uint32_t v = 0;
    for (int i = 0; i < bytes; ++i) v = (v << 8) | static_cast<unsigned char>(b[at + i]);
    return v;
}

std::optional<ImagePixelSize> sizeIfWhole(std::int64_t width, std::int64_t height) {
    if (width <= 0 || height <= 0) return std::nullopt;
    return ImagePixelSize{width, height};
}

// The IHDR chunk, which must come first after the signature (libpng refuses anything else).
std::optional<ImagePixelSize> pngHeaderSize(const std::string& b) {
    if (b.size() < 24 || bigEndian(b, 8, 4) != 13 || b.compare(12, 4, "IHDR") != 0) return std::nullopt;
    // PNG's sides are at most 2^31 - 1 (libpng refuses more), which also keeps their product in range.
    constexpr std::int64_t kMaxPngSide = 0x7FFFFFFF;
    const std::int64_t width = bigEndian(b, 16, 4), height = bigEndian(b, 20, 4);
    if (width > kMaxPngSide || height > kMaxPngSide) return std::nullopt;
    return sizeIfWhole(width, height);
}

// Walks the markers after SOI as libjpeg reads them up to its first scan: bytes between segments
// are skipped up to the next 0xFF, fill bytes (0xFF runs) and stuffed zeros are passed over, and
// the first frame header (any SOFn) gives the size. A scan, an image end or a second SOI before it,
// or a segment running past the data, gives nothing.
std::optional<ImagePixelSize> jpegHeaderSize(const std::string& b) {
    std::size_t at = 2;
    for (;;) {
        while (at < b.size() && static_cast<unsigned char>(b[at]) != 0xFF) ++at;
        while (at < b.size() && static_cast<unsigned char>(b[at]) == 0xFF) ++at;
        if (at >= b.size()) return std::nullopt;
        const unsigned marker = static_cast<unsigned char>(b[at++]);
        if (marker == 0x00 || marker == 0x01 || (marker >= 0xD0 && marker <= 0xD7)) continue;  // no length
        if (marker == 0xD8 || marker == 0xD9 || marker == 0xDA) return std::nullopt;
        if (at + 2 > b.size()) return std::nullopt;
        const std::size_t length = bigEndian(b, at, 2);
        if (length < 2 || at + length > b.size()) return std::nullopt;
        const bool frameHeader = marker >= 0xC0 && marker <= 0xCF && marker != 0xC4 && marker != 0xC8 && marker != 0xCC;
        if (frameHeader) {
            // length, precision, height, width
            if (length < 7) return std::nullopt;
            return sizeIfWhole(bigEndian(b, at + 5, 2), bigEndian(b, at + 3, 2));
        }
        at += length;
    }
}

// The logical screen descriptor right after the signature: width and height, little-endian.
std::optional<ImagePixelSize> gifHeaderSize(const std::string& b) {
    if (b.size() < 13) return std::nullopt;
    auto le16 = [&b](std::size_t at) {
        return static_cast<std::int64_t>(static_cast<unsigned char>(b[at]) |
                                         (static_cast<unsigned char>(b[at + 1]) << 8));
    };
    return sizeIfWhole(le16(6), le16(8));
}

}  // namespace

std::optional<ImagePixelSize> imagePixelSize(const std::string& bytes) {
    if (isPng(bytes)) return pngHeaderSize(bytes);
    if (isJpeg(bytes)) return jpegHeaderSize(bytes);
    if (bytes.size() >= 6 && (bytes.compare(0, 6, "GIF87a") == 0 || bytes.compare(0, 6, "GIF89a") == 0))
        return gifHeaderSize(bytes);
    return std::nullopt;
}

}  // namespace norvia::platform::ui
