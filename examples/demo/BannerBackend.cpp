/*
 * Serves the demo publisher's ad feed, two creatives and the trackers. Both images are built in
 * memory once, at registration, and the handlers keep their own copies because they outlive that
 * call. The feed route is shared with other roads: the "as" parameter decides whether another
 * road's function builds the reply or the banner JSON is made here. That JSON names the creative,
 * landing and tracker addresses under the same base, so a client's next requests reach the server
 * again.
 */
#include "BannerBackend.h"
#include "Backend.h"

#include "AppOpenRoad.h"
#include "InterstitialRoad.h"
#include "NativeAdRoad.h"

#include <httplib.h>

#include <iostream>
#include <mutex>
#include <nlohmann/json.hpp>

#include "NorviaPlatform/UIImage.h"

namespace demo {

namespace {

// Held while printRequestLines() takes its own lock, so it always comes first of the two.
std::mutex gBannerPrintMutex;

void show(const httplib::Request& req, int status) {
    std::lock_guard<std::mutex> lk(gBannerPrintMutex);
    printRequestLines("  [back end] " + req.method + " " + req.target + " -> " + std::to_string(status) + "\n");
}

// A 640 x 100 creative (a 320 x 50 banner at scale 2) in one colour.
std::string pngCreative() {
    auto image = norvia::platform::ui::Image::solid(640, 100, norvia::platform::ui::Color::orangeColor());
    // If encoding fails the string is empty, and the PNG route then serves an empty body.
    return image->pngData().value_or("");
}

// A 2 x 2 GIF of three frames (red, green, blue), 0.1 s each, looping forever. Each frame's pixels
// are coded with a clear code before each one, so every code stays 3 bits wide: small and valid.
std::string gifCreative() {
    // The length is given because the data holds zero bytes: without it the string would end at
    // the first one, after 7 of the 13 bytes. The appends below pass their lengths for the same
    // reason.
    std::string out("GIF89a\x02\x00\x02\x00\x81\x00\x00", 13);
    const unsigned char table[12] = {255, 0, 0, 0, 255, 0, 0, 0, 255, 0, 0, 0};
    out.append(reinterpret_cast<const char*>(table), sizeof table);
    out.append("\x21\xFF\x0BNETSCAPE2.0\x03\x01\x00\x00\x00", 19);
    for (unsigned index = 0; index < 3; ++index) {
        out.append("\x21\xF9\x04\x00\x0A\x00\x00\x00", 8);
        out.append("\x2C\x00\x00\x00\x00\x02\x00\x02\x00\x00", 10);
        std::string data;
        unsigned bits = 0, count = 0;
        // Packs 3-bit codes into bytes, lowest bits first. For frame 1 the codes 4, 1, 4 give 4 +
        // (1 << 3) + (4 << 6) = 268 in 9 bits: byte 0x0C goes out and one bit, 1, stays for the
        // next code.
        auto put = [&](unsigned code) {
            bits |= code << count;
            count += 3;
            while (count >= 8) {
                data.push_back(static_cast<char>(bits & 0xFF));
                bits >>= 8;
                count -= 8;
            }
        };
        for (int pixel = 0; pixel < 4; ++pixel) {
            put(4);  // clear
            put(index);
        }
        // Four pixels of two codes plus this one make 9 codes, or 27 bits: three full bytes and 3
        // bits left over. The next line writes that rest as a fourth byte; without it the end code
        // would be lost.
        put(5);  // end
        if (count) data.push_back(static_cast<char>(bits & 0xFF));
        out.push_back('\x02');  // minimum code size
        // The block's length has to fit in this one byte, so a block can hold at most 255; here it
        // is 4. The zero pushed after the data is an empty block, which ends the frame's image
        // data.
        out.push_back(static_cast<char>(data.size()));
        out += data;
        out.push_back('\0');
    }
    out.push_back('\x3B');
    return out;
}

}  // namespace

void registerBannerRoutes(httplib::Server& s, std::function<std::string()> baseURL, std::function<void()> counted) {
    const std::string png = pngCreative();
    const std::string gif = gifCreative();

    s.Get(std::string("/v1/display/") + kBannerPublisher,
          [baseURL, counted](const httplib::Request& req, httplib::Response& res) {
              counted();
              const std::string base = baseURL();
              // A missing parameter reads as an empty string, matches none of the placements and
              // so gets the PNG banner. Each special case returns at once, so only one reply is
              // written.
              if (req.get_param_value("as") == "Mobile_Banner") {  // the native ad's placement
                  res.set_content(nativeAdFeedReply(base), "application/json");
                  res.status = 200;
                  show(req, res.status);
                  return;
              }
              if (req.get_param_value("as") == kAppOpenPlacement) {
                  res.set_content(appOpenFeedReply(base), "application/json");
                  res.status = 200;
                  show(req, res.status);
                  return;
              }
              if (req.get_param_value("as") == kInterstitialPlacement) {
                  res.set_content(interstitialFeedReply(base), "application/json");
                  res.status = 200;
                  show(req, res.status);
                  return;
              }
              const bool wantsGif = req.get_param_value("as") == kGifPlacement;
              // The ordered type keeps the keys as written here, where the plain json type would
              // sort them. ${l2} is sent literally, next to the l2 value, gif-7 or png-3.
              nlohmann::ordered_json md{
                  {"l2", wantsGif ? "gif-7" : "png-3"},
                  {"img", base + (wantsGif ? "/banner/creative.gif" : "/banner/creative.png")},
                  {"url", base + "/banner/landing/${l2}"},
                  {"title", "Spring sale"},
                  {"cpm_t", {base + "/banner/track/impression?s=${l2}"}},
                  {"cpv_t", {base + "/banner/track/view?s=${l2}"}},
                  {"cpc_t", {base + "/banner/track/click?s=${l2}"}},
              };
              nlohmann::ordered_json reply{{"ts", "1700000000"}, {"items", {{{"w", 320}, {"h", 50}, {"md", md}}}}};
              res.set_content(reply.dump(), "application/json");
              res.status = 200;
              show(req, res.status);
          });
    // The image is copied into the handler and only read there, so requests on several server
    // threads can share it without a lock.
    s.Get("/banner/creative.png", [png, counted](const httplib::Request& req, httplib::Response& res) {
        counted();
        res.set_content(png, "image/png");
        res.status = 200;
        show(req, res.status);
    });
    s.Get("/banner/creative.gif", [gif, counted](const httplib::Request& req, httplib::Response& res) {
        counted();
        res.set_content(gif, "image/gif");
        res.status = 200;
        show(req, res.status);
    });
    s.Get(R"(/banner/track/.*)", [counted](const httplib::Request& req, httplib::Response& res) {
        counted();
        res.status = 204;
        show(req, res.status);
    });
}

}  // namespace demo
