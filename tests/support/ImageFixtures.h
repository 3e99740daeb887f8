// Encoded test images, made with libjpeg and libpng a row at a time: no buffer of a picture's pixels
// is ever made, so a test can show that decoding one makes none either. Every picture is a pure
// function of its options and size.
#pragma once

#include <string>

namespace norvia::test {

// One pixel (RGB) of a photo-like picture: smooth gradients with a checker pattern and some texture,
// so that its encoded size is near that of a real picture of those dimensions rather than of a flat
// colour.
void photoPixel(int x, int y, int width, int height, unsigned char* rgb);

struct JpegOptions {
    int quality = 85;
    bool progressive = false;  // libjpeg's own progression: 10 scans
    bool fullChroma = false;   // 4:4:4 sampling (libjpeg's default is 4:2:0)
    bool grey = false;         // one component
    // A progressive file of exactly this many scans: the DC of every component, then AC scans of one
    // coefficient of one component each, with as many successive-approximation steps as it takes.
    int scans = 0;
};
std::string makeJpeg(int width, int height, const JpegOptions& options = {});

enum class PngColor { grey, greyAlpha, rgb, rgba, palette };

struct PngOptions {
    PngColor color = PngColor::rgba;
    int bitDepth = 8;           // 1, 2, 4 for grey and palette; 16 for all but palette
    bool interlaced = false;    // Adam7
    bool transparency = false;  // a tRNS chunk (grey, rgb: one colour; palette: some entries)
    double gamma = 0;           // a gAMA chunk with this file gamma when above 0
    bool noise = false;         // random colour (alpha stays opaque): as large as such a PNG gets
    int compressionLevel = 1;   // zlib's level, 0 (stored) ... 9
    bool filtered = false;      // libpng's adaptive row filters (smaller, slower to make), else none
};
std::string makePng(int width, int height, const PngOptions& options = {});

}  // namespace norvia::test
