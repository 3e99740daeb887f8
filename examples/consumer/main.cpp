// A host app built against an installed SDK. It uses only the public headers, as an app outside this
// repository does: the version, a delegate, the builder, start-up without an API key (so nothing reaches the
// network and the SDK prints its missing-key banner), the UTM and tracking calls, and a short turn of
// the main run loop. It checks what a host can see and exits 0 when every check holds, 1 otherwise.
//
// The SDK bundle must be the one installed beside the library (CONSUMER_SDK_BUNDLE_DIR), or the one
// NORVIA_SDK_BUNDLE names when that is set. The app group's store lies under the container root
// (NORVIA_CONTAINER_ROOT, else the platform's default under $HOME).
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include <NorviaPlatform/Bundle.h>
#include <NorviaPlatform/Console.h>
#include <NorviaPlatform/Dispatch.h>
#include <NorviaPlatform/FileManager.h>
#include <NorviaVaask/NorviaVaask.h>

#ifndef CONSUMER_SDK_BUNDLE_ID
#error "CONSUMER_SDK_BUNDLE_ID (the SDK bundle's identifier) must be defined by the build"
#endif
#ifndef CONSUMER_SDK_BUNDLE_DIR
#error "CONSUMER_SDK_BUNDLE_DIR (the installed SDK bundle) must be defined by the build"
#endif
// A host built with its own, newer standard keeps it: the SDK's flags do not take it back to C++20.
#ifdef CONSUMER_EXPECT_CPLUSPLUS
static_assert(__cplusplus >= CONSUMER_EXPECT_CPLUSPLUS, "the SDK's compile flags lowered the host's C++ standard");
#endif

using namespace norvia;
namespace dispatch = platform::dispatch;

namespace {

// What the SDK printed, kept so the checks can look for its banners; every line is also shown.
struct Console {
    std::mutex m;
    std::vector<std::string> lines;

    void show(std::string_view prefix, std::string_view text) {
        std::lock_guard<std::mutex> lk(m);
        std::cout << prefix << text << '\n' << std::flush;
    }
    // How many printed texts hold the needle.
    size_t printed(std::string_view needle) {
        std::lock_guard<std::mutex> lk(m);
        size_t n = 0;
        for (const auto& l : lines)
            if (l.find(needle) != std::string::npos) ++n;
        return n;
    }
};

class ConsumerDelegate : public NorviaVaaskDelegate {
public:
    void norviaInited(bool success) override { inited = success ? 1 : 0; }
    std::atomic<int> inited{-1};
};

}  // namespace

int main() {
    auto console = std::make_shared<Console>();
    platform::console::setSink([console](std::string_view line) {
        {
            std::lock_guard<std::mutex> lk(console->m);
            console->lines.emplace_back(line);
        }
        console->show("sdk| ", line);
    });

    int failures = 0;
    auto check = [&](bool ok, const std::string& what) {
        console->show(ok ? "ok   " : "FAIL ", what);
        if (!ok) ++failures;
    };

    // The library the host runs with is the one its headers describe.
    check(std::string_view(sdkVersion()) == NORVIA_VERSION_STRING && sdkVersionNumber() == NORVIA_VERSION_NUMBER,
          std::string("NorviaVaask ") + sdkVersion() + " (headers " NORVIA_VERSION_STRING ")");

    // The SDK bundle: found by its identifier beside the installed library (or where the environment
    // points), with the settings and resources the build laid out.
    const char* pointed = std::getenv("NORVIA_SDK_BUNDLE");
    const std::string expectedBundle = pointed && *pointed ? pointed : CONSUMER_SDK_BUNDLE_DIR;
    auto sdk = platform::Bundle::withIdentifier(CONSUMER_SDK_BUNDLE_ID);
    std::error_code ec;
    check(sdk && std::filesystem::equivalent(sdk->bundlePath(), expectedBundle, ec),
          "SDK bundle " CONSUMER_SDK_BUNDLE_ID " found at " + (sdk ? sdk->bundlePath() : std::string("(none)")) +
              " (expected " + expectedBundle + ")");
    if (sdk) {
        check(sdk->stringForInfoKey("CFBundleShortVersionString").has_value(),
              "SDK version " + sdk->stringForInfoKey("CFBundleShortVersionString").value_or("(none)"));
        check(sdk->stringForInfoKey("NorviaTrackingHost").value_or("").find("://") != std::string::npos,
              "tracking host " + sdk->stringForInfoKey("NorviaTrackingHost").value_or("(none)"));
        check(sdk->pathForResource("left2", "png").has_value(), "bundle resource left2.png");
    }
    auto host = platform::Bundle::main();
    check(host->bundleIdentifier() == "com.example.consumer",
          "host bundle " + host->bundleIdentifier().value_or("(none)") + " at " + host->bundlePath());

    // The delegate is held weakly: it is there while the host keeps it.
    auto delegate = std::make_shared<ConsumerDelegate>();
    NorviaVaask::setNorviaDelegate(delegate);
    check(NorviaVaask::norviaDelegate() == delegate, "delegate set");

    // A UTM value is stored at once, also before start-up, in the app group's store on disk; reading
    // one back waits for a completed start-up.
    NorviaVaask::setUtm("source", "consumer");
    const std::string group = "group.com.example.consumer.norviaVaask";
    auto container = platform::FileManager::defaultManager().containerPath(group);
    check(container && !platform::FileManager::defaultManager().enumerateDirectory(*container).empty(),
          "store of " + group + " on disk in " + container.value_or("(none)"));
    constexpr const char* kNotInitialized = "Please initialize Norvia";
    size_t banners = console->printed(kNotInitialized);
    check(NorviaVaask::getUtm("source") == "Norvia not initialized" && console->printed(kNotInitialized) == banners + 1,
          "UTM value held back before start-up completes");

    // Start-up without an API key: the configuration is persisted and start-up stops at the banner.
    auto config = NorviaBuilder("").analytics(true).push().build();
    check(config && config->apiKey().empty() && config->analytics() && config->push() && !config->crash(),
          "configuration: no key, analytics and push on, crash off");
    NorviaVaask::initialize(config);
    check(console->printed("Missing ApiKey!") == 1, "missing-key banner printed");
    NorviaVaask::track({{"plan", "gold"}});
    banners = console->printed(kNotInitialized);
    check(NorviaVaask::getTrack().empty() && console->printed(kNotInitialized) == banners + 1,
          "tracking parameters held back before start-up completes");

    // The main run loop services the main queue: work handed over from another queue, and a delayed
    // block, run there.
    std::atomic<bool> handedOver{false}, onMain{false}, delayed{false};
    auto worker = dispatch::Queue::makeSerial("com.example.consumer.worker");
    worker->async([&] {
        dispatch::Queue::main()->async([&] {
            onMain = dispatch::isMainThread();
            handedOver = true;
        });
    });
    dispatch::Queue::main()->asyncAfter(0.05, [&] { delayed = true; });
    const bool ran = dispatch::RunLoop::main().runUntil([&] { return handedOver && delayed; }, 5.0);
    check(ran && onMain, "main run loop ran the handed-over and the delayed block on the main thread");
    check(delegate->inited == -1, "no registration outcome without an API key");

    delegate.reset();
    check(NorviaVaask::norviaDelegate() == nullptr, "delegate released by the host is gone");

    platform::console::setSink(nullptr);
    console->show("consumer: ", failures == 0 ? "all checks passed" : std::to_string(failures) + " failed");
    return failures == 0 ? 0 : 1;
}
