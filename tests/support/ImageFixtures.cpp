/*
 * Draws a synthetic picture from coordinates and size alone and feeds it row by row to libjpeg or
 * libpng, which write into memory. photoPixel() supplies the colours for both: makeJpeg() passes
 * them on almost as they are, while makePng() has pngRow() convert them to the wanted colour type
 * and bit depth. The transparent pixels pngRow() writes and the colour key makePng() declares must
 * agree. Library errors end the program instead of being returned.
 */
#include "ImageFixtures.h"

#include <png.h>

#include <cstdio>  // before jpeglib.h, which uses FILE

#include <jpeglib.h>

#include <algorithm>
#include <cstdlib>
#include <vector>

namespace norvia::test {

namespace {

// Scrambles the coordinates so that neighbouring pixels get unrelated values. The arithmetic is
// unsigned, so overflow wraps and the same pixel gives the same value in each run.
unsigned hashOf(int x, int y) {
    unsigned h = static_cast<unsigned>(x) * 73856093u ^ static_cast<unsigned>(y) * 19349663u;
    h ^= h >> 13;
    h *= 0x5bd1e995u;
    return h ^ (h >> 15);
}

unsigned char clamp8(int v) { return static_cast<unsigned char>(std::clamp(v, 0, 255)); }

// The scan script of JpegOptions::scans.
std::vector<jpeg_scan_info> scanScript(int components, int scans) {
    std::vector<jpeg_scan_info> script;
    // Left at zero, the spectral and approximation fields describe a DC scan at full precision,
    // interleaved over the components.
    jpeg_scan_info dc{};
    dc.comps_in_scan = components;
    for (int c = 0; c < components; ++c) dc.component_index[c] = c;
    script.push_back(dc);
    const auto wanted = static_cast<std::size_t>(scans);
    const int pairs = components * 63;
    // Rounds up the approximation steps needed per coefficient and component. With 3 components
    // there are 189 pairs: 10 scans need 1 step, 400 scans need (399 + 188) / 189 = 3. At 14 steps
    // the script ends at 1 + 189 * 14 = 2647 scans, however many are asked for.
    const int steps = std::clamp((scans - 1 + pairs - 1) / pairs, 1, 14);  // Al goes up to 13
    for (int k = 1; k <= 63 && script.size() < wanted; ++k)
        for (int c = 0; c < components && script.size() < wanted; ++c)
            for (int s = 0; s < steps && script.size() < wanted; ++s) {
                jpeg_scan_info scan{};
                scan.comps_in_scan = 1;
                scan.component_index[0] = c;
                scan.Ss = scan.Se = k;
                // The first step sends the high bits and each later one adds a single bit, so Ah
                // must equal the Al of the step before. With 3 steps the (Ah, Al) pairs are (0,
                // 2), (2, 1), (1, 0).
                scan.Ah = s == 0 ? 0 : steps - s;
                scan.Al = steps - 1 - s;
                script.push_back(scan);
            }
    return script;
}

void appendPng(png_structp png, png_bytep data, png_size_t length) {
    static_cast<std::string*>(png_get_io_ptr(png))->append(reinterpret_cast<const char*>(data), length);
}

int pngColorType(PngColor color) {
    switch (color) {
        case PngColor::grey: return PNG_COLOR_TYPE_GRAY;
        case PngColor::greyAlpha: return PNG_COLOR_TYPE_GRAY_ALPHA;
        case PngColor::rgb: return PNG_COLOR_TYPE_RGB;
        case PngColor::rgba: return PNG_COLOR_TYPE_RGB_ALPHA;
        case PngColor::palette: return PNG_COLOR_TYPE_PALETTE;
    }
    return PNG_COLOR_TYPE_RGB_ALPHA;
}

// Row y of the PNG, packed as the format wants it (samples of fewer than 8 bits first in the byte's
// high bits, 16-bit samples big-endian).
void pngRow(int y, int width, int height, const PngOptions& o, std::vector<unsigned char>& row) {
    // Samples under 16 bits are ORed into place below, so bits left from the previous row would
    // mix with the new ones.
    std::fill(row.begin(), row.end(), 0);
    const int channels = o.color == PngColor::grey || o.color == PngColor::palette ? 1
                         : o.color == PngColor::greyAlpha                          ? 2
                         : o.color == PngColor::rgb                                ? 3
                                                                                   : 4;
    std::size_t bit = 0;
    const auto put = [&](unsigned sample) {
        if (o.bitDepth == 16) {
            row[bit / 8] = static_cast<unsigned char>(sample >> 8);
            row[bit / 8 + 1] = static_cast<unsigned char>(sample);
        } else {
            // At depth 4 the first sample is shifted by 4 and the second by 0, sharing one byte;
            // at depth 8 the shift is 0. The sample must already fit the depth.
            row[bit / 8] |= static_cast<unsigned char>(sample << (8 - o.bitDepth - bit % 8));
        }
        bit += static_cast<std::size_t>(o.bitDepth);
    };
    const unsigned maxSample = (1u << o.bitDepth) - 1;
    for (int x = 0; x < width; ++x) {
        unsigned char rgb[3];
        photoPixel(x, y, width, height, rgb);
        const unsigned h = hashOf(x, y);
        // Marks diagonal stripes, such as (0, 0), (5, 0) and (4, 1).
        const bool transparent = o.transparency && (x + y) % 5 == 0;
        // The fourth sample is an alpha ramp from 0 at the left edge to 255 at the right; the
        // max() keeps a one-pixel-wide picture from dividing by zero.
        unsigned samples[4] = {rgb[0], rgb[1], rgb[2], clamp8(255 * x / std::max(width - 1, 1))};
        if (o.color == PngColor::grey || o.color == PngColor::greyAlpha) samples[0] = (rgb[0] + rgb[1] + rgb[2]) / 3;
        if (o.color == PngColor::greyAlpha) samples[1] = samples[3];
        const bool hasAlpha = o.color == PngColor::greyAlpha || o.color == PngColor::rgba;
        for (int c = 0; c < channels; ++c) {
            const bool alpha = hasAlpha && c == channels - 1;
            // Noise takes a different byte of the hash for each colour channel, so the channels
            // are not copies of one another.
            unsigned s = !o.noise ? samples[c] : alpha ? 255 : (h >> (8 * c)) & 0xFF;
            if (o.color == PngColor::palette) {
                // Palette samples are indices, so they wrap around the palette size instead of
                // being scaled: at depth 2, 201 becomes 1.
                s = (s + h % 3) % (maxSample + 1);
            } else if (o.bitDepth == 16) {
                // Multiplying by 257 repeats the byte, 0xAB becoming 0xABAB, which spans the full
                // 16-bit range; the XOR then varies the low byte so that it isn't a plain copy of
                // the high one.
                s = s * 257 ^ (h & 0xFF);
            } else {
                s >>= 8 - o.bitDepth;
            }
            // Zero in all channels matches the tRNS key set by makePng(). Palette pictures get
            // their transparency from the alpha table instead.
            put(transparent && o.color != PngColor::palette ? 0 : s);
        }
    }
}

}  // namespace

void photoPixel(int x, int y, int width, int height, unsigned char* rgb) {
    // Ranges from -8 to 7 and is the same for all three channels, so the texture changes
    // brightness more than hue.
    const int noise = static_cast<int>(hashOf(x, y) & 15) - 8;
    rgb[0] = clamp8(255 * x / width + noise);
    rgb[1] = clamp8(255 * y / height + noise);
    // Alternates between 128 and 192 in squares of 16 pixels.
    rgb[2] = clamp8(128 + ((x / 16 + y / 16) % 2) * 64 + noise);
}

std::string makeJpeg(int width, int height, const JpegOptions& o) {
    jpeg_compress_struct cinfo{};
    jpeg_error_mgr jerr{};
    cinfo.err = jpeg_std_error(&jerr);  // a fixture's options are known good: an error ends the program
    jpeg_create_compress(&cinfo);
    unsigned char* out = nullptr;
    unsigned long size = 0;
    jpeg_mem_dest(&cinfo, &out, &size);
    cinfo.image_width = static_cast<JDIMENSION>(width);
    cinfo.image_height = static_cast<JDIMENSION>(height);
    cinfo.input_components = o.grey ? 1 : 3;
    cinfo.in_color_space = o.grey ? JCS_GRAYSCALE : JCS_RGB;
    jpeg_set_defaults(&cinfo);
    jpeg_set_quality(&cinfo, o.quality, TRUE);
    // Has to follow jpeg_set_defaults(), which writes the sampling factors itself.
    if (o.fullChroma)
        for (int c = 0; c < cinfo.num_components; ++c)
            cinfo.comp_info[c].h_samp_factor = cinfo.comp_info[c].v_samp_factor = 1;
    // Declared out here because cinfo keeps only a pointer to the script, which must stay valid
    // until compression finishes.
    std::vector<jpeg_scan_info> script;
    if (o.scans > 0) {
        script = scanScript(cinfo.num_components, o.scans);
        cinfo.scan_info = script.data();
        cinfo.num_scans = static_cast<int>(script.size());
    } else if (o.progressive) {
        jpeg_simple_progression(&cinfo);
    }
    jpeg_start_compress(&cinfo, TRUE);
    std::vector<unsigned char> row(static_cast<std::size_t>(width) * 3);
    while (cinfo.next_scanline < cinfo.image_height) {
        const int y = static_cast<int>(cinfo.next_scanline);
        for (int x = 0; x < width; ++x) {
            photoPixel(x, y, width, height, &row[static_cast<std::size_t>(x) * 3]);
            // Packs grey in place from the green sample. Pixel x was drawn at bytes 3x to 3x + 2
            // and is stored at byte x, which is never ahead of the pixels still to be drawn.
            if (o.grey) row[static_cast<std::size_t>(x)] = row[static_cast<std::size_t>(x) * 3 + 1];
        }
        JSAMPROW rows[1] = {row.data()};
        jpeg_write_scanlines(&cinfo, rows, 1);
    }
    jpeg_finish_compress(&cinfo);
    jpeg_destroy_compress(&cinfo);
    // The memory destination sets the final pointer and size in jpeg_finish_compress(), so the
    // copy can't be made earlier. The buffer came from malloc and is ours to free.
    std::string bytes(reinterpret_cast<const char*>(out), size);
    std::free(out);
    return bytes;
}

std::string makePng(int width, int height, const PngOptions& o) {
    std::string out;
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png_create_info_struct(png);
    if (!png || !info) std::abort();
    // libpng reports errors by jumping back here.
    if (setjmp(png_jmpbuf(png))) std::abort();  // a fixture's options are known good
    png_set_write_fn(png, &out, appendPng, nullptr);
    png_set_compression_level(png, o.compressionLevel);
    if (!o.filtered) png_set_filter(png, PNG_FILTER_TYPE_BASE, PNG_FILTER_NONE);
    const int type = pngColorType(o.color);
    png_set_IHDR(png, info, static_cast<png_uint_32>(width), static_cast<png_uint_32>(height), o.bitDepth, type,
                 o.interlaced ? PNG_INTERLACE_ADAM7 : PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_BASE,
                 PNG_FILTER_TYPE_BASE);
    if (o.color == PngColor::palette) {
        const int entries = std::min(256, 1 << o.bitDepth);
        std::vector<png_color> palette(static_cast<std::size_t>(entries));
        std::vector<png_byte> alpha(static_cast<std::size_t>(entries));
        for (int i = 0; i < entries; ++i) {
            // The products wrap modulo 256 to spread the colours: entry 3 is (111, 17, 216).
            palette[i] = {static_cast<png_byte>(i * 37), static_cast<png_byte>(i * 91),
                          static_cast<png_byte>(255 - i * 13)};
            // Runs from clear at entry 0 to opaque at the last: 0, 85, 170, 255 for four entries.
            alpha[i] = static_cast<png_byte>(i * 255 / std::max(entries - 1, 1));
        }
        png_set_PLTE(png, info, palette.data(), entries);
        if (o.transparency) png_set_tRNS(png, info, alpha.data(), entries, nullptr);
    } else if (o.transparency) {
        png_color_16 key{};  // 0 in every channel: the colour the transparent pixels get
        png_set_tRNS(png, info, nullptr, 0, &key);
    }
    if (o.gamma > 0) png_set_gAMA(png, info, o.gamma);
    png_write_info(png, info);
    // Gives 7 passes for Adam7, else 1. libpng wants the complete rows again in each pass and
    // picks out the pixels it needs, so pngRow() must produce identical rows each time.
    const int passes = png_set_interlace_handling(png);
    std::vector<unsigned char> row(png_get_rowbytes(png, info));
    for (int pass = 0; pass < passes; ++pass)
        for (int y = 0; y < height; ++y) {
            pngRow(y, width, height, o, row);
            png_write_row(png, row.data());
        }
    png_write_end(png, info);
    png_destroy_write_struct(&png, &info);
    return out;
}

}  // namespace norvia::test
