// The shared notification center's store on disk, and the image decoding budget.
//
//   build/normal/bin/notification_center_bench
#include <benchmark/benchmark.h>

#include <stdlib.h>

#include <filesystem>
#include <string>

#include "NorviaPlatform/Bundle.h"
#include "NorviaPlatform/FileManager.h"
#include "NorviaPlatform/PlistValue.h"
#include "NorviaPlatform/UIImage.h"
#include "NorviaPlatform/UserNotifications.h"

using namespace norvia::platform;
using namespace norvia::platform::notifications;

namespace {

// A private app group with a host bundle, so the center keeps its state on disk.
struct AppGroup {
    std::string root;
    // The order matters: the container root and the bundle's Info.plist are in place before the
    // main bundle path names the app, and the center is reset last, once both settings point at
    // this group.
    AppGroup() {
        // mkdtemp overwrites the six X characters in place, so it needs a writable string rather
        // than a constant.
        std::string tmpl = (std::filesystem::temp_directory_path() / "norvia-center-bench-XXXXXX").string();
        root = ::mkdtemp(tmpl.data());
        FileManager::defaultManager().setContainerRoot(root + "/AppGroups");
        const std::string app = root + "/Bench.app";
        FileManager::defaultManager().createDirectory(app, true);
        auto plist = PlistValue(PlistDictionary{{"CFBundleIdentifier", std::string("com.example.bench")}}).toBinary();
        FileManager::defaultManager().writeFile(app + "/Info.plist", plist.value_or(""), true);
        Bundle::setMainBundlePath(app);
        UserNotificationCenter::current().resetForTesting();
    }
    // Resets the center while the paths still lead to this group, then clears both settings, and
    // deletes the directory only when neither refers to it.
    ~AppGroup() {
        UserNotificationCenter::current().resetForTesting();
        Bundle::setMainBundlePath("");
        FileManager::defaultManager().setContainerRoot("");
        std::filesystem::remove_all(root);
    }
};

NotificationRequest sampleRequest(const std::string& id) {
    NotificationContent c;
    c.title = "Title";
    c.body = "A body of a typical length for a marketing notification.";
    c.sound = NotificationSound::defaultSound();
    // The line break inside the raw string falls between two JSON members, where whitespace is
    // allowed.
    c.userInfo = UserInfo::parse(R"({"aps":{"mutable-content":1,"alert":{"title":"Title","n":{"body":"b",
        "actions":[{"title":"Open","url":"https://example.com/a"},{"title":"No"}],"data":{"url":"u","t":["x"]}}}}})");
    c.categoryIdentifier = "Norvia_categ_" + id;
    return NotificationRequest(id, c);
}

void BM_DeliverOne(benchmark::State& state) {
    AppGroup group;
    auto& center = UserNotificationCenter::current();
    long i = 0;
    // Ids repeat after 64 adds (i = 64 gives "n0" again), so later iterations reuse an id already
    // added. Building the request is part of the measured time.
    for (auto _ : state) center.add(sampleRequest("n" + std::to_string(i++ % 64)));
}
BENCHMARK(BM_DeliverOne);

void BM_ReadDelivered(benchmark::State& state) {
    AppGroup group;
    auto& center = UserNotificationCenter::current();
    // Filling happens before the timed loop, with distinct ids, so only the reading is measured.
    for (long i = 0; i < state.range(0); ++i) center.add(sampleRequest("n" + std::to_string(i)));
    for (auto _ : state) benchmark::DoNotOptimize(center.deliveredNotifications());
}
BENCHMARK(BM_ReadDelivered)->Arg(8)->Arg(64);

void BM_RefuseOversizedJpeg(benchmark::State& state) {
    // Static because the library may call this function several times while settling the iteration
    // count; the 24-million-pixel image is encoded once, outside the timing.
    static const std::string photo = *ui::Image::solid(6000, 4000, ui::Color(1, 1, 1, 1))->jpegData(0.5);
    // The limit is shared by the whole process, so it is put back afterwards for the benchmarks
    // that follow.
    const auto saved = ui::Image::decodePixelLimit();
    ui::Image::setDecodePixelLimit(ui::Image::serviceExtensionDecodePixelLimit);
    for (auto _ : state) benchmark::DoNotOptimize(ui::Image::fromData(photo));
    ui::Image::setDecodePixelLimit(saved);
}
BENCHMARK(BM_RefuseOversizedJpeg);

void BM_DecodeSmallJpeg(benchmark::State& state) {
    // 240,000 pixels, a hundredth of the oversized photo, decoded under the limit already in
    // force.
    static const std::string photo = *ui::Image::solid(600, 400, ui::Color(1, 1, 1, 1))->jpegData(0.5);
    for (auto _ : state) benchmark::DoNotOptimize(ui::Image::fromData(photo));
}
BENCHMARK(BM_DecodeSmallJpeg);

}  // namespace

BENCHMARK_MAIN();
