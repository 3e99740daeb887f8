// A loopback back end for the ad tests: the ad feed (and, for the banner, its creatives and trackers) on one
// server on 127.0.0.1. The feed's base is a setting of the SDK's own bundle, which the SDK reads
// once per process, so the program installs (before any test) a copy of the built bundle whose
// feed base is this server; death-test children are left alone.
#pragma once

#include <gtest/gtest.h>

#include <stdlib.h>

#include <filesystem>
#include <memory>
#include <string>

#include "LoopbackServer.h"
#include "NorviaPlatform/Bundle.h"
#include "NorviaPlatform/FileManager.h"
#include "NorviaPlatform/PlistValue.h"

namespace norvia::test {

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
