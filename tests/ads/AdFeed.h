// A loopback back end for the ad tests: the ad feed (and, for the banner, its creatives and trackers) on one
// server on 127.0.0.1; the full-screen ads' creatives and trackers are routes of the same server
// (addScreenAdRoutes). The feed's base is a setting of the SDK's own bundle, which the SDK reads
// once per process, so the program installs (before any test) a copy of the built bundle whose
// feed base is this server; death-test children are left alone.
#pragma once

#include <gtest/gtest.h>

#include <stdlib.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>

#include "LoopbackServer.h"
#include "NorviaPlatform/Bundle.h"
#include "NorviaPlatform/FileManager.h"
#include "NorviaPlatform/PlistValue.h"
#include "NorviaPlatform/UIImage.h"

namespace norvia::test {

// The feed's path for the publisher id the ad tests give their hosts (NorviaVaaskTrackID "pub-7").
inline constexpr const char* kFeedPath = "/v1/display/pub-7";

class AdFeed {
public:
    AdFeed() {
        std::string tmpl = std::filesystem::temp_directory_path().string() + "/norvia-adfeed-XXXXXX";
        if (!::mkdtemp(tmpl.data())) return;
        root_ = tmpl;
        const std::string sdk = std::string(NORVIA_BINARY_DIR) + "/bin/NorviaVaask.bundle";
        const std::string dir = root_ + "/NorviaVaask.bundle";
        std::error_code ec;
        std::filesystem::copy(sdk, dir, std::filesystem::copy_options::recursive, ec);
        auto built = platform::Bundle::atPath(sdk);
        if (ec || !built) return;
        platform::PlistDictionary info = built->infoDictionary();
        info["NorviaAdFeedBase"] = platform::PlistValue(server.baseURL());
        // The video ad's fixed content: its sample video and store page on this server too.
        info["NorviaVideoSampleURL"] = platform::PlistValue(server.url(kSampleVideoPath));
        info["NorviaStorePageURL"] = platform::PlistValue(server.url(kStorePagePath));
        server.on("GET", kSampleVideoPath, LoopbackReply::text(200, sampleVideo(), "video/mp4"));
        auto xml = platform::PlistValue(info).toXML();
        if (!xml || !platform::FileManager::defaultManager().writeFile(dir + "/Info.plist", *xml, true)) return;
        platform::Bundle::registerBundle(dir);
        installed = true;
    }
    ~AdFeed() {
        if (root_.empty()) return;
        platform::Bundle::unregisterBundle(root_ + "/NorviaVaask.bundle");
        std::error_code ec;
        std::filesystem::remove_all(root_, ec);
    }

    LoopbackServer server;
    bool installed = false;

    static constexpr const char* kSampleVideoPath = "/video/sample.mp4";
    static constexpr const char* kStorePagePath = "/store/app";
    static constexpr double kSampleVideoSeconds = 2.5;
    // A short MP4 file as the media layer reads one: a brand box, then a movie box whose header
    // gives the duration (2500 units at 1000 a second), then a little media data.
    static std::string sampleVideo() {
        auto be32 = [](uint32_t v) {
            std::string out(4, '\0');
            for (int i = 0; i < 4; ++i) out[i] = static_cast<char>((v >> (24 - 8 * i)) & 0xFF);
            return out;
        };
        auto box = [&](const std::string& type, const std::string& payload) {
            return be32(static_cast<uint32_t>(8 + payload.size())) + type + payload;
        };
        const std::string mvhd =
            std::string(4, '\0') + be32(0) + be32(0) + be32(1000) + be32(2500) + std::string(80, '\0');
        return box("ftyp", "isom" + be32(512) + "isomiso2mp41") + box("moov", box("mvhd", mvhd)) +
               box("mdat", std::string(64, '\x55'));
    }

    // The routes of the full-screen ads' creatives and trackers: "/screen/ad.png" (a 4 x 2 red PNG),
    // "/screen/missing.png" (404), "/screen/text.png" (200, not an image) and "/screen/t/..." (204).
    static constexpr const char* kScreenCreative = "/screen/ad.png";
    static constexpr const char* kScreenMissing = "/screen/missing.png";
    static constexpr const char* kScreenNotImage = "/screen/text.png";
    static constexpr const char* kScreenTrackers = "/screen/t/";
    void addScreenAdRoutes() {
        const std::string png =
            platform::ui::Image::solid(4, 2, platform::ui::Color::redColor())->pngData().value_or("");
        server.on("GET", kScreenCreative, LoopbackReply::text(200, png, "image/png"));
        server.on("GET", kScreenMissing, LoopbackReply::text(404, "<html>not here</html>", "text/html"));
        server.on("GET", kScreenNotImage, LoopbackReply::text(200, "no image in here", "image/png"));
        for (const char* t : {"imp", "view", "click"})
            server.on("GET", std::string(kScreenTrackers) + t, LoopbackReply::empty(204));
    }

    // The program's one feed (null in death-test children and before the environment is set up).
    static AdFeed* current() { return current_; }

    class Environment : public ::testing::Environment {
    public:
        void SetUp() override {
            if (!GTEST_FLAG_GET(internal_run_death_test).empty()) return;
            feed_ = std::make_unique<AdFeed>();
            current_ = feed_.get();
        }
        void TearDown() override {
            current_ = nullptr;
            feed_.reset();
        }

    private:
        std::unique_ptr<AdFeed> feed_;
    };

private:
    std::string root_;
    static inline AdFeed* current_ = nullptr;
};

}  // namespace norvia::test
