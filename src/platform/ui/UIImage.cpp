#include <errno.h>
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

// ---- rows: where a decoder puts its pixels ----------------------------------------------------
//
// Each decoder hands its RGBA rows, top to bottom, to a RowSink: the whole image (an Image's own
// buffer, filled in place) or one row at a time, handed on to the PNG encoder as it is complete.
// Sinks never throw: the decoders run between libpng's and libjpeg's error jumps.

class RowSink {
public:
    virtual ~RowSink() = default;
    // The decoded size, once known; false refuses the image.
    virtual bool begin(int width, int height) = 0;
    // Where row y goes (width * 4 bytes), until rowDone(y).
    virtual unsigned char* row(int y) = 0;
    // Row y holds its pixels; false ends the decode as a failure.
    virtual bool rowDone(int y) = 0;
    // Whether every row stays where row(y) put it until the decode ends, so that a decoder that
    // delivers rows out of order (an interlaced PNG) can write into them without a buffer of its own.
    virtual bool holdsWholeImage() const = 0;
};

// The whole image, as an Image keeps it: the decode's one pixel buffer.
class WholeImageSink final : public RowSink {
public:
    bool begin(int width, int height) override {
        width_ = width;
        height_ = height;
        stride_ = static_cast<std::size_t>(width) * 4;
        try {
            pixels_.resize(stride_ * static_cast<std::size_t>(height));
        } catch (...) {
            return false;
        }
        return true;
    }
    unsigned char* row(int y) override {
        return reinterpret_cast<unsigned char*>(pixels_.data()) + stride_ * static_cast<std::size_t>(y);
    }
    bool rowDone(int) override { return true; }
    bool holdsWholeImage() const override { return true; }

    std::shared_ptr<Image> image(double scale) { return Image::fromPixels(width_, height_, std::move(pixels_), scale); }

private:
    std::string pixels_;
    std::size_t stride_ = 0;
    int width_ = 0, height_ = 0;
};

// ---- scratch files: what a decode keeps for the whole image --------------------------------------
//
// Two kinds of file cannot be decoded a row at a time: a JPEG of several scans (progressive) refines
// the DCT coefficients of the whole image scan by scan, and an interlaced PNG delivers its pixels in
// seven passes over the whole image. When the rows go on one at a time (a PNG written as it is
// decoded), what such a decode keeps for the whole image goes to an unnamed scratch file beside the
// output once it is over kScratchMemoryBytes, and only a strip of it is in memory. An Image's own
// decode keeps it in memory: the image's pixels are there anyway.

constexpr std::size_t kScratchMemoryBytes = 512 * 1024;

// Where a decode puts its scratch files, and whether one failed (no room, I/O error).
struct Scratch {
    std::string folder;
    bool failed = false;
};

// An unnamed file in the folder, gone when it is closed; -1 when none can be made.
int openScratchFile(const std::string& folder) {
    int fd = ::open(folder.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
    if (fd >= 0 || (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL)) return fd;
    std::string name = folder + "/.image-scratch-XXXXXX";  // a file system without unnamed files
    fd = ::mkostemp(name.data(), O_CLOEXEC);
    if (fd >= 0) ::unlink(name.c_str());
    return fd;
}

// The bytes at `at`, zeros past the end of what was written.
bool readScratch(int fd, void* to, std::size_t bytes, off_t at) {
    auto* p = static_cast<unsigned char*>(to);
    while (bytes > 0) {
        const ssize_t n = ::pread(fd, p, bytes, at);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return false;
        if (n == 0) {
            std::memset(p, 0, bytes);
            return true;
        }
        p += n;
        at += n;
        bytes -= static_cast<std::size_t>(n);
    }
    return true;
}

bool writeScratch(int fd, const void* from, std::size_t bytes, off_t at) {
    const auto* p = static_cast<const unsigned char*>(from);
    while (bytes > 0) {
        const ssize_t n = ::pwrite(fd, p, bytes, at);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        p += n;
        at += n;
        bytes -= static_cast<std::size_t>(n);
    }
    return true;
}

// Closes the file when it goes.
struct ScratchFile {
    int fd = -1;
    ~ScratchFile() {
        if (fd >= 0) ::close(fd);
    }
};

// ---- PNG decoding (libpng's own interface, so that rows can be taken one at a time) -----------

struct PngInput {
    const unsigned char* data;
    std::size_t size;
    std::size_t at;
};

void pngReadFromMemory(png_structp png, png_bytep out, png_size_t length) {
    auto* in = static_cast<PngInput*>(png_get_io_ptr(png));
    if (length > in->size - in->at) png_error(png, "read beyond end of data");
    std::memcpy(out, in->data + in->at, length);
    in->at += length;
}

void pngError(png_structp png, png_const_charp) { png_longjmp(png, 1); }
void pngWarning(png_structp, png_const_charp) {}

// A read struct and what the header told. libpng reports errors by longjmp into the step that
// called it; the steps below hold only plain data across their setjmp, and this owner, outside
// them, frees everything on every road out.
struct PngReader {
    png_structp png = nullptr;
    png_infop info = nullptr;
    PngInput input{};
    png_uint_32 width = 0, height = 0;
    bool interlaced = false;
    std::size_t rowBytes = 0;

    PngReader(const std::string& bytes) : input{reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), 0} {
        png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, pngError, pngWarning);
        if (png) info = png_create_info_struct(png);
    }
    ~PngReader() { png_destroy_read_struct(&png, &info, nullptr); }
    PngReader(const PngReader&) = delete;
    PngReader& operator=(const PngReader&) = delete;
};

// Reads the header and asks for 8-bit RGBA rows, not premultiplied, in sRGB: the transformations
// libpng's simplified reader makes for its RGBA format, so the pixels are those it gives (palettes
// and transparency expanded, grey turned to colour, 16-bit data taken as linear unless its gAMA
// says otherwise and scaled to 8 bits, an opaque alpha added), with the chunks it ignores ignored.
bool pngReadHeader(PngReader* r) {
    if (setjmp(png_jmpbuf(r->png))) return false;
    png_set_read_fn(r->png, &r->input, pngReadFromMemory);
    png_set_benign_errors(r->png, 1);
    png_read_info(r->png, r->info);
    const int colorType = png_get_color_type(r->png, r->info);
    const int bitDepth = png_get_bit_depth(r->png, r->info);
    const bool hasAlpha = (colorType & PNG_COLOR_MASK_ALPHA) != 0 || png_get_valid(r->png, r->info, PNG_INFO_tRNS);
    png_set_expand(r->png);
    if ((colorType & PNG_COLOR_MASK_COLOR) == 0) png_set_gray_to_rgb(r->png);
    png_set_alpha_mode_fixed(r->png, PNG_ALPHA_PNG, bitDepth == 16 ? PNG_GAMMA_LINEAR : PNG_DEFAULT_sRGB);
    if (bitDepth == 16) png_set_scale_16(r->png);
    if (!hasAlpha) png_set_add_alpha(r->png, 0xFF, PNG_FILLER_AFTER);
    png_set_alpha_mode_fixed(r->png, PNG_ALPHA_PNG, PNG_DEFAULT_sRGB);
    static const png_byte kChunksRead[] = {'b', 'K', 'G', 'D', '\0', 'c', 'H', 'R', 'M', '\0',
                                           'g', 'A', 'M', 'A', '\0', 'i', 'C', 'C', 'P', '\0',
                                           's', 'B', 'I', 'T', '\0', 's', 'R', 'G', 'B', '\0'};
    png_set_keep_unknown_chunks(r->png, PNG_HANDLE_CHUNK_NEVER, nullptr, -1);
    png_set_keep_unknown_chunks(r->png, PNG_HANDLE_CHUNK_AS_DEFAULT, kChunksRead, sizeof kChunksRead / 5);
    // Interlaced rows come pass by pass, each pass's pixels side by side (see decodePngInterlaced).
    png_read_update_info(r->png, r->info);
    r->width = png_get_image_width(r->png, r->info);
    r->height = png_get_image_height(r->png, r->info);
    r->interlaced = png_get_interlace_type(r->png, r->info) != PNG_INTERLACE_NONE;
    r->rowBytes = png_get_rowbytes(r->png, r->info);
    return true;
}

bool pngReadRow(PngReader* r, unsigned char* row) {
    if (setjmp(png_jmpbuf(r->png))) return false;
    png_read_row(r->png, row, nullptr);
    return true;
}

// Adam7: pass p holds the pixels (x, y) with x = PNG_COL_FROM_PASS_COL(i, p) and
// y = PNG_ROW_FROM_PASS_ROW(j, p), its rows side by side. Each pass's pixels are put into their
// rows of the whole image, which is then handed on row by row: the sink's own rows when it holds
// the whole image, else an image of this decode's own, in memory or, past kScratchMemoryBytes, in a
// scratch file (a row is read, given the pass's pixels and written back).
bool decodePngInterlaced(PngReader* r, Scratch* scratch, RowSink& sink) {
    const std::size_t w = r->width, h = r->height, rowBytes = w * 4;
    const bool inSink = sink.holdsWholeImage();
    const bool onFile = !inSink && scratch && rowBytes * h > kScratchMemoryBytes;
    const auto scratchFailed = [scratch] {
        scratch->failed = true;
        return false;
    };
    ScratchFile file;
    std::vector<unsigned char> passRow, image, row;
    try {
        passRow.resize(r->rowBytes);
        if (onFile) row.resize(rowBytes);
        else if (!inSink) image.resize(rowBytes * h);
    } catch (...) {
        return false;
    }
    if (onFile && (file.fd = openScratchFile(scratch->folder)) < 0) return scratchFailed();
    if (inSink && !sink.begin(static_cast<int>(w), static_cast<int>(h))) return false;
    const auto imageRow = [&](std::size_t y) {
        return inSink ? sink.row(static_cast<int>(y)) : onFile ? row.data() : &image[y * rowBytes];
    };
    for (int pass = 0; pass < 7; ++pass) {
        const std::size_t cols = PNG_PASS_COLS(w, pass), rows = PNG_PASS_ROWS(h, pass);
        if (cols == 0 || rows == 0) continue;  // libpng passes over an empty pass
        for (std::size_t j = 0; j < rows; ++j) {
            if (!pngReadRow(r, passRow.data())) return false;
            const std::size_t y = PNG_ROW_FROM_PASS_ROW(j, pass);
            unsigned char* out = imageRow(y);
            const auto at = static_cast<off_t>(y * rowBytes);
            if (onFile && !readScratch(file.fd, out, rowBytes, at)) return scratchFailed();
            for (std::size_t i = 0; i < cols; ++i)
                std::memcpy(out + PNG_COL_FROM_PASS_COL(i, pass) * 4, &passRow[i * 4], 4);
            if (onFile && !writeScratch(file.fd, out, rowBytes, at)) return scratchFailed();
        }
    }
    if (!inSink && !sink.begin(static_cast<int>(w), static_cast<int>(h))) return false;
    for (std::size_t y = 0; y < h; ++y) {
        if (onFile && !readScratch(file.fd, sink.row(static_cast<int>(y)), rowBytes, static_cast<off_t>(y * rowBytes)))
            return scratchFailed();
        if (!inSink && !onFile) std::memcpy(sink.row(static_cast<int>(y)), &image[y * rowBytes], rowBytes);
        if (!sink.rowDone(static_cast<int>(y))) return false;
    }
    return true;
}

bool decodePngRows(const std::string& bytes, Scratch* scratch, RowSink& sink) {
    PngReader r(bytes);
    if (!r.info || !pngReadHeader(&r)) return false;
    if (!decodeAllowed(r.width, r.height) || r.rowBytes != static_cast<std::size_t>(r.width) * 4) return false;
    if (r.interlaced) return decodePngInterlaced(&r, scratch, sink);
    if (!sink.begin(static_cast<int>(r.width), static_cast<int>(r.height))) return false;
    for (int y = 0; y < static_cast<int>(r.height); ++y)
        if (!pngReadRow(&r, sink.row(y)) || !sink.rowDone(y)) return false;
    return true;
}

// ---- PNG encoding -----------------------------------------------------------------------------
//
// PNG writing goes through libpng's own interface rather than its simplified one: that one runs the
// whole compression once only to learn the size, offers no compression level, and wants the whole
// image at once. Images are written stored without deflate and without row filters: these files are
// attachments written by a notification service extension within its time and read back on the same
// device, so the time to write them matters more than their size (deflating a 600x400 image cost
// about 17 ms, storing it 1).

constexpr std::size_t kIdatBytes = 64 * 1024;

// Where the encoded bytes go: a file as they are made (nothing but a row is held), or a string.
struct PngOutput {
    std::string* text = nullptr;
    std::FILE* file = nullptr;
};

void pngAppend(png_structp png, png_bytep data, png_size_t length) {
    auto* out = static_cast<PngOutput*>(png_get_io_ptr(png));
    if (out->file) {
        if (std::fwrite(data, 1, length, out->file) != length) png_error(png, "write failed");
        return;
    }
    bool appended = true;
    try {
        out->text->append(reinterpret_cast<const char*>(data), length);
    } catch (...) {
        appended = false;  // libpng's error jump must not leave from inside the handler
    }
    if (!appended) png_error(png, "out of memory");
}
void pngFlush(png_structp) {}

// An RGBA PNG written a row at a time: begin, every row top to bottom, end. Each step is false on a
// libpng error (and every later one then fails too); like the reader, it holds only plain data
// across its setjmp.
class PngWriter {
public:
    explicit PngWriter(PngOutput out) : out_(out) {}
    ~PngWriter() { png_destroy_write_struct(&png_, &info_); }
    PngWriter(const PngWriter&) = delete;
    PngWriter& operator=(const PngWriter&) = delete;

    bool begin(int width, int height) {
        png_ = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, pngError, pngWarning);
        if (!png_) return false;
        info_ = png_create_info_struct(png_);
        if (!info_) return failed();
        if (setjmp(png_jmpbuf(png_))) return failed();
        png_set_write_fn(png_, &out_, pngAppend, pngFlush);
        // IDAT chunks of 64 KB rather than 8: an eighth of the chunks, writes and copies.
        png_set_compression_buffer_size(png_, kIdatBytes);
        png_set_compression_level(png_, 0);
        png_set_filter(png_, PNG_FILTER_TYPE_BASE, PNG_FILTER_NONE);
        png_set_IHDR(png_, info_, static_cast<png_uint_32>(width), static_cast<png_uint_32>(height), 8,
                     PNG_COLOR_TYPE_RGB_ALPHA, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_BASE, PNG_FILTER_TYPE_BASE);
        png_write_info(png_, info_);
        return true;
    }
    bool row(const unsigned char* rgba) {
        if (failed_) return false;
        if (setjmp(png_jmpbuf(png_))) return failed();
        png_write_row(png_, const_cast<png_bytep>(rgba));
        return true;
    }
    bool end() {
        if (failed_) return false;
        if (setjmp(png_jmpbuf(png_))) return failed();
        png_write_end(png_, info_);
        return true;
    }

private:
    bool failed() {
        failed_ = true;
        return false;
    }

    PngOutput out_;
    png_structp png_ = nullptr;
    png_infop info_ = nullptr;
    bool failed_ = false;
};

// Stored without deflate, the file is the pixels with one filter byte per row, the stored blocks'
// headers and the chunks around them: known before the first byte is written.
std::size_t storedPngSize(int width, int height) {
    const std::size_t raw = (static_cast<std::size_t>(width) * 4 + 1) * static_cast<std::size_t>(height);
    const std::size_t zlib = 2 + raw + 5 * (raw / 16384 + 1) + 4;  // stored blocks of 16 KB or more
    return 8 + 25 + zlib + 12 * (zlib / kIdatBytes + 1) + 12;
}

bool pngSizesValid(int width, int height, const std::string& rgba) {
    return width > 0 && height > 0 && rgba.size() >= static_cast<std::size_t>(width) * height * 4;
}

bool writePngRows(PngWriter& writer, int width, int height, const std::string& rgba) {
    if (!writer.begin(width, height)) return false;
    const auto* pixels = reinterpret_cast<const unsigned char*>(rgba.data());
    const std::size_t stride = static_cast<std::size_t>(width) * 4;
    for (int y = 0; y < height; ++y)
        if (!writer.row(pixels + stride * static_cast<std::size_t>(y))) return false;
    return writer.end();
}

std::optional<std::string> encodePng(int width, int height, const std::string& rgba) {
    if (!pngSizesValid(width, height, rgba)) return std::nullopt;
    std::string out;
    // One allocation of the final size (growing by doubling would hold two large buffers at once).
    out.reserve(storedPngSize(width, height));
    PngWriter writer(PngOutput{&out, nullptr});
    if (!writePngRows(writer, width, height, rgba)) return std::nullopt;
    return out;
}

// A new file at path for writing (replacing one that is there), or null.
std::FILE* createFile(const std::string& path) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) return nullptr;
    std::FILE* file = ::fdopen(fd, "wb");
    if (!file) {
        ::close(fd);
        ::unlink(path.c_str());
    }
    return file;
}

// Closes the file; removes it unless it was written whole. True when it was.
bool closeFile(std::FILE* file, bool written, const std::string& path) {
    written = std::fclose(file) == 0 && written;
    if (!written) ::unlink(path.c_str());
    return written;
}

bool encodePngFile(int width, int height, const std::string& rgba, const std::string& path) {
    if (!pngSizesValid(width, height, rgba)) return false;
    std::FILE* file = createFile(path);
    if (!file) return false;
    bool ok = false;
    {
        PngWriter writer(PngOutput{nullptr, file});
        ok = writePngRows(writer, width, height, rgba);
    }
    return closeFile(file, ok, path);
}

// Decoded rows handed to a PNG writer as each is complete: one row is held.
class PngWriterSink final : public RowSink {
public:
    explicit PngWriterSink(PngWriter& writer) : writer_(writer) {}

    bool begin(int width, int height) override {
        try {
            row_.assign(static_cast<std::size_t>(width) * 4, 0);
        } catch (...) {
            return false;
        }
        return written(writer_.begin(width, height));
    }
    unsigned char* row(int) override { return row_.data(); }
    bool rowDone(int) override { return written(writer_.row(row_.data())); }
    bool holdsWholeImage() const override { return false; }

    // Whether the decode stopped because the PNG could not be written.
    bool writeFailed() const { return writeFailed_; }

private:
    bool written(bool ok) {
        writeFailed_ = writeFailed_ || !ok;
        return ok;
    }

    PngWriter& writer_;
    std::vector<unsigned char> row_;
    bool writeFailed_ = false;
};

// ---- JPEG decoding (libjpeg reports errors by longjmp: the steps below hold only plain data
// across their setjmp, and the reader that owns the decompressor, outside them, always ends it) --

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

// Called by libjpeg as it reads, before each row of blocks of every scan: a file past the scan
// limit ends here, after at most that many scans' work.
void jpegProgress(j_common_ptr cinfo) {
    const auto* decompress = reinterpret_cast<j_decompress_ptr>(cinfo);
    if (decompress->input_scan_number > Image::maxJpegScans) {
        cinfo->err->msg_code = JERR_BAD_PROGRESSION;
        (*cinfo->err->error_exit)(cinfo);
    }
}

// The DCT coefficients of a JPEG of several scans in scratch files: libjpeg keeps them in "virtual
// arrays" of its memory manager, which it reaches only through the manager's methods, and this
// build of libjpeg has no temporary files of its own. The methods for block arrays are taken over:
// each array keeps a strip of its rows in memory and the rest in its file, and a strip moves as
// libjpeg's accesses do (one row of blocks after another, once per scan). Arrays that together fit
// in kScratchMemoryBytes stay whole in memory. Everything lives in libjpeg's image pool and goes
// with it; the files are closed when the pool is freed or the decompressor destroyed.
struct ScratchBlocks {
    ScratchBlocks* next;
    JDIMENSION rows, blocksPerRow, maxAccess;
    boolean preZero;
    JBLOCKARRAY strip;  // rowsInMem rows of blocks from stripStart, one allocation
    JDIMENSION rowsInMem, stripStart, firstUndefined;
    boolean dirty;
    int fd;  // -1: the whole array is in memory
};

struct ScratchMemory {
    jvirt_barray_ptr (*request)(j_common_ptr, int, boolean, JDIMENSION, JDIMENSION, JDIMENSION);
    void (*realize)(j_common_ptr);
    JBLOCKARRAY (*access)(j_common_ptr, jvirt_barray_ptr, JDIMENSION, JDIMENSION, boolean);
    void (*freePool)(j_common_ptr, int);
    void (*selfDestruct)(j_common_ptr);
    ScratchBlocks* arrays;
    Scratch* scratch;
};

ScratchMemory* scratchMemory(j_common_ptr cinfo) { return static_cast<ScratchMemory*>(cinfo->client_data); }

[[noreturn]] void scratchError(j_common_ptr cinfo, int code) {
    scratchMemory(cinfo)->scratch->failed = true;
    cinfo->err->msg_code = code;
    (*cinfo->err->error_exit)(cinfo);
    std::abort();  // error_exit never returns
}

std::size_t blockRowBytes(const ScratchBlocks* a) { return static_cast<std::size_t>(a->blocksPerRow) * sizeof(JBLOCK); }

jvirt_barray_ptr requestScratchBlocks(j_common_ptr cinfo, int pool, boolean preZero, JDIMENSION blocksPerRow,
                                      JDIMENSION rows, JDIMENSION maxAccess) {
    if (pool != JPOOL_IMAGE) {
        cinfo->err->msg_code = JERR_BAD_POOL_ID;
        (*cinfo->err->error_exit)(cinfo);
    }
    ScratchMemory* memory = scratchMemory(cinfo);
    auto* a = static_cast<ScratchBlocks*>((*cinfo->mem->alloc_small)(cinfo, JPOOL_IMAGE, sizeof(ScratchBlocks)));
    std::memset(a, 0, sizeof *a);
    a->rows = rows;
    a->blocksPerRow = blocksPerRow;
    a->maxAccess = std::min(maxAccess, rows);
    a->preZero = preZero;
    a->fd = -1;
    a->next = memory->arrays;
    memory->arrays = a;
    return reinterpret_cast<jvirt_barray_ptr>(a);
}

void realizeScratchBlocks(j_common_ptr cinfo) {
    ScratchMemory* memory = scratchMemory(cinfo);
    memory->realize(cinfo);  // arrays of samples, if any, stay libjpeg's own
    std::size_t total = 0;
    for (ScratchBlocks* a = memory->arrays; a; a = a->next) total += blockRowBytes(a) * a->rows;
    for (ScratchBlocks* a = memory->arrays; a; a = a->next) {
        if (a->strip) continue;
        const std::size_t rowBytes = blockRowBytes(a);
        a->rowsInMem = a->rows;
        if (total > kScratchMemoryBytes) {
            const std::size_t share = kScratchMemoryBytes * (rowBytes * a->rows) / total;
            a->rowsInMem = static_cast<JDIMENSION>(std::clamp<std::size_t>(share / rowBytes, a->maxAccess, a->rows));
            if (a->rowsInMem < a->rows && (a->fd = openScratchFile(memory->scratch->folder)) < 0)
                scratchError(cinfo, JERR_TFILE_CREATE);
        }
        auto* blocks = static_cast<JBLOCKROW>((*cinfo->mem->alloc_large)(cinfo, JPOOL_IMAGE, rowBytes * a->rowsInMem));
        a->strip =
            static_cast<JBLOCKARRAY>((*cinfo->mem->alloc_small)(cinfo, JPOOL_IMAGE, sizeof(JBLOCKROW) * a->rowsInMem));
        for (JDIMENSION r = 0; r < a->rowsInMem; ++r)
            a->strip[r] = blocks + static_cast<std::size_t>(r) * a->blocksPerRow;
    }
}

// Writes the strip's defined rows to the file, or reads them from it.
void moveStrip(j_common_ptr cinfo, ScratchBlocks* a, bool writing) {
    const JDIMENSION end = std::min({a->stripStart + a->rowsInMem, a->firstUndefined, a->rows});
    if (end <= a->stripStart) return;
    const std::size_t bytes = blockRowBytes(a) * (end - a->stripStart);
    const auto at = static_cast<off_t>(blockRowBytes(a) * a->stripStart);
    if (writing ? !writeScratch(a->fd, a->strip[0], bytes, at) : !readScratch(a->fd, a->strip[0], bytes, at))
        scratchError(cinfo, writing ? JERR_TFILE_WRITE : JERR_TFILE_READ);
}

// Rows [start, start + count) of the array, as libjpeg's own arrays give them: rows never written
// read as zeros (the arrays it asks for are pre-zeroed), a strip that is written goes back to the
// file before another is read.
JBLOCKARRAY accessScratchBlocks(j_common_ptr cinfo, jvirt_barray_ptr array, JDIMENSION start, JDIMENSION count,
                                boolean writable) {
    ScratchMemory* memory = scratchMemory(cinfo);
    ScratchBlocks* a = memory->arrays;
    while (a && reinterpret_cast<jvirt_barray_ptr>(a) != array) a = a->next;
    if (!a) return memory->access(cinfo, array, start, count, writable);
    const JDIMENSION end = start + count;
    if (end > a->rows || count > a->maxAccess || !a->strip) {
        cinfo->err->msg_code = JERR_BAD_VIRTUAL_ACCESS;
        (*cinfo->err->error_exit)(cinfo);
    }
    if (start < a->stripStart || end > a->stripStart + a->rowsInMem) {
        if (a->dirty) moveStrip(cinfo, a, true);
        a->dirty = FALSE;
        a->stripStart = start > a->stripStart ? start : (end > a->rowsInMem ? end - a->rowsInMem : 0);
        moveStrip(cinfo, a, false);
    }
    if (a->firstUndefined < end) {
        if (!a->preZero && !writable) {
            cinfo->err->msg_code = JERR_BAD_VIRTUAL_ACCESS;
            (*cinfo->err->error_exit)(cinfo);
        }
        if (a->preZero)
            for (JDIMENSION r = std::max(a->firstUndefined, start); r < end; ++r)
                std::memset(a->strip[r - a->stripStart], 0, blockRowBytes(a));
        if (writable) a->firstUndefined = end;
    }
    if (writable) a->dirty = TRUE;
    return a->strip + (start - a->stripStart);
}

void closeScratchBlocks(ScratchMemory* memory) {
    for (ScratchBlocks* a = memory->arrays; a; a = a->next)
        if (a->fd >= 0) ::close(a->fd);
    memory->arrays = nullptr;
}

void freeScratchPool(j_common_ptr cinfo, int pool) {
    ScratchMemory* memory = scratchMemory(cinfo);
    if (pool == JPOOL_IMAGE) closeScratchBlocks(memory);
    memory->freePool(cinfo, pool);
}

void destroyScratchMemory(j_common_ptr cinfo) {
    ScratchMemory* memory = scratchMemory(cinfo);
    closeScratchBlocks(memory);
    memory->selfDestruct(cinfo);
}

void useScratchMemory(j_decompress_ptr cinfo, ScratchMemory* memory, Scratch* scratch) {
    jpeg_memory_mgr* mem = cinfo->mem;
    *memory = ScratchMemory{mem->request_virt_barray,
                            mem->realize_virt_arrays,
                            mem->access_virt_barray,
                            mem->free_pool,
                            mem->self_destruct,
                            nullptr,
                            scratch};
    cinfo->client_data = memory;
    mem->request_virt_barray = requestScratchBlocks;
    mem->realize_virt_arrays = realizeScratchBlocks;
    mem->access_virt_barray = accessScratchBlocks;
    mem->free_pool = freeScratchPool;
    mem->self_destruct = destroyScratchMemory;
}

struct JpegReader {
    jpeg_decompress_struct cinfo;
    JpegErrorManager err;
    jpeg_progress_mgr progress;
    ScratchMemory scratchMemory;

    JpegReader() {
        std::memset(&cinfo, 0, sizeof cinfo);
        std::memset(&err, 0, sizeof err);
        std::memset(&progress, 0, sizeof progress);
        std::memset(&scratchMemory, 0, sizeof scratchMemory);
        cinfo.err = jpeg_std_error(&err.pub);
        err.pub.error_exit = jpegErrorExit;
        err.pub.emit_message = jpegEmitMessage;
        err.pub.output_message = jpegOutputMessage;
        progress.progress_monitor = jpegProgress;
    }
    ~JpegReader() { jpeg_destroy_decompress(&cinfo); }  // also on a struct never (or half) created
    JpegReader(const JpegReader&) = delete;
    JpegReader& operator=(const JpegReader&) = delete;
};

bool jpegReadHeader(JpegReader* r, const std::string& bytes, Scratch* scratch) {
    if (setjmp(r->err.jump)) return false;
    jpeg_create_decompress(&r->cinfo);
    r->cinfo.progress = &r->progress;
    if (scratch) useScratchMemory(&r->cinfo, &r->scratchMemory, scratch);
    jpeg_mem_src(&r->cinfo, reinterpret_cast<const unsigned char*>(bytes.data()),
                 static_cast<unsigned long>(bytes.size()));
    return jpeg_read_header(&r->cinfo, TRUE) == JPEG_HEADER_OK;
}

// Starts the output; a file of several scans is read whole here (every scan, under the limit).
bool jpegStart(JpegReader* r) {
    if (setjmp(r->err.jump)) return false;
    return jpeg_start_decompress(&r->cinfo) && !r->err.truncated;
}

bool jpegReadRow(JpegReader* r, unsigned char* row) {
    if (setjmp(r->err.jump)) return false;
    JSAMPROW rows[1] = {row};
    return jpeg_read_scanlines(&r->cinfo, rows, 1) == 1 && !r->err.truncated;
}

bool jpegFinish(JpegReader* r) {
    if (setjmp(r->err.jump)) return false;
    return jpeg_finish_decompress(&r->cinfo) && !r->err.truncated;
}

// A truncated file (libjpeg would fill the rest in grey) is no image.
bool decodeJpegRows(const std::string& bytes, Scratch* scratch, RowSink& sink) {
    JpegReader r;
    if (!jpegReadHeader(&r, bytes, scratch) || !decodeAllowed(r.cinfo.image_width, r.cinfo.image_height)) return false;
    r.cinfo.out_color_space = JCS_EXT_RGBA;
    r.cinfo.mem->max_memory_to_use = 512L * 1024 * 1024;
    if (!jpegStart(&r) || r.cinfo.output_components != 4 || !decodeAllowed(r.cinfo.output_width, r.cinfo.output_height))
        return false;
    if (!sink.begin(static_cast<int>(r.cinfo.output_width), static_cast<int>(r.cinfo.output_height))) return false;
    for (int y = 0; y < static_cast<int>(r.cinfo.output_height); ++y)
        if (!jpegReadRow(&r, sink.row(y)) || !sink.rowDone(y)) return false;
    return jpegFinish(&r);
}

// ---- JPEG encoding ----------------------------------------------------------------------------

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

// ---- either format --------------------------------------------------------------------------

// With `scratch`, what the decode keeps for the whole image goes to scratch files in its folder;
// without, it stays in memory.
bool decodeRows(const std::string& bytes, Scratch* scratch, RowSink& sink) {
    if (isPng(bytes)) return decodePngRows(bytes, scratch, sink);
    if (isJpeg(bytes)) return decodeJpegRows(bytes, scratch, sink);
    return false;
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
    // The rows go straight into the image's own buffer: one full-size buffer per decode.
    WholeImageSink sink;
    if (!decodeRows(bytes, nullptr, sink)) return nullptr;
    return sink.image(scale);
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

// ---- ImageSource ----------------------------------------------------------------------------

ImageSource::ImageSource(std::string bytes, int width, int height)
    : bytes_(std::move(bytes)), width_(width), height_(height) {}

std::shared_ptr<ImageSource> ImageSource::fromData(std::string bytes) {
    if (!isPng(bytes) && !isJpeg(bytes)) return nullptr;
    const auto size = imagePixelSize(bytes);
    if (!size || !decodeAllowed(size->width, size->height)) return nullptr;
    const auto width = static_cast<int>(size->width), height = static_cast<int>(size->height);
    return std::make_shared<ImageSource>(std::move(bytes), width, height);
}

ImageSource::WriteResult ImageSource::writePng(const std::string& path) const {
    const std::size_t slash = path.find_last_of('/');
    Scratch scratch{slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash)};
    std::FILE* file = createFile(path);
    if (!file) return WriteResult::cannotWrite;
    bool decoded = false, written = false, writeFailed = false;
    {
        PngWriter writer(PngOutput{nullptr, file});
        PngWriterSink sink(writer);
        decoded = decodeRows(bytes_, &scratch, sink);
        written = decoded && writer.end();
        writeFailed = sink.writeFailed() || scratch.failed || (decoded && !written);
    }
    if (closeFile(file, written, path)) return WriteResult::written;
    return decoded || writeFailed ? WriteResult::cannotWrite : WriteResult::notAnImage;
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
