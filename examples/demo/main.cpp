// The demo host: starts the SDK the way an app does, against a local back end on 127.0.0.1, and
// walks its main roads, printing what happens:
//   1. the configuration and its persisted switches;
//   2. start-up: session counters, default endpoints, the remote configuration fetch, the install
//      activity (and the open activity that follows it);
//   3. a second launch: the open activity;
//   4. screen views of the host's view controllers;
//   5. UTM values and custom tracking parameters;
//   6. a crash in a child process, and the upload of its report.
//
// Every run uses a fresh app-group container (set NORVIA_CONTAINER_ROOT to keep one across runs).
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <memory>
#include <optional>
#include <string>

#include "AppOpenRoad.h"
#include "Backend.h"
#include "BannerRoad.h"
#include "BeaconRoad.h"
#include "CarouselRoad.h"
#include "HtmlAdRoad.h"
#include "InterstitialRoad.h"
#include "NativeAdRoad.h"
#include "NorviaPlatform/Bundle.h"
#include "NorviaPlatform/Dispatch.h"
#include "NorviaPlatform/FileManager.h"
#include "NorviaPlatform/PlistValue.h"
#include "NorviaPlatform/ProcessInfo.h"
#include "NorviaPlatform/UIApplication.h"
#include "NorviaPlatform/UIDevice.h"
#include "NorviaPlatform/UIViewController.h"
#include "NorviaPlatform/UIWindow.h"
#include "NorviaPlatform/UserDefaults.h"
#include "NorviaVaask/NorviaVaask.h"
#include "PromptRoad.h"
#include "PushRoad.h"
#include "TapRoad.h"
#include "TokenRoad.h"
#include "VideoRoad.h"

using namespace norvia;
using platform::Bundle;
using platform::FileManager;
using platform::PlistValue;
using platform::dispatch::RunLoop;

namespace {

class DemoDelegate : public NorviaVaaskDelegate {
public:
    void norviaInited(bool success) override {
        std::cout << "[delegate] device registration " << (success ? "succeeded" : "failed") << "\n";
    }
    void notificationTokenChanged(const std::string& token) override {
        std::cout << "[delegate] new device token " << token << "\n";
    }
};

class HomeViewController : public platform::ui::ViewController {
public:
    std::string className() const override { return "HomeViewController"; }
};
class OfferViewController : public platform::ui::ViewController {
public:
    std::string className() const override { return "OfferViewController"; }
};

std::string show(const std::optional<bool>& v) { return v ? (*v ? "true" : "false") : "(not stored)"; }
std::string show(const std::optional<int64_t>& v) { return v ? std::to_string(*v) : "(not stored)"; }
std::string show(const std::optional<std::string>& v) { return v ? *v : "(not stored)"; }

void section(const std::string& title) { std::cout << "\n== " << title << "\n" << std::flush; }

// The suite the SDK shares with the app's extensions, read the way any host could: through the
// platform's user defaults, by key.
class SharedSuite {
public:
    static std::string name() { return "group." + Bundle::main()->bundleIdentifier().value_or("") + ".norviaVaask"; }
    SharedSuite() : defaults_(platform::UserDefaults::suite(name())) {}

    std::optional<bool> boolean(const std::string& key) const {
        auto value = defaults_ ? defaults_->object(key) : std::nullopt;
        return value ? value->boolValue() : std::nullopt;
    }
    std::optional<int64_t> integer(const std::string& key) const {
        return defaults_ ? defaults_->integer(key) : std::nullopt;
    }
    std::optional<double> number(const std::string& key) const {
        return defaults_ ? defaults_->doubleValue(key) : std::nullopt;
    }
    std::optional<std::string> text(const std::string& key) const {
        return defaults_ ? defaults_->string(key) : std::nullopt;
    }

private:
    std::shared_ptr<platform::UserDefaults> defaults_;
};

// Pumps the main run loop until the back end has answered `count` requests (or a few seconds pass).
void waitForRequests(const demo::Backend& backend, int count, double seconds = 5.0) {
    RunLoop::main().runUntil([&] { return backend.requestCount() >= count; }, seconds);
    RunLoop::main().runFor(0.2);  // let the completions that follow the replies run
}

void setUpContainer(const std::string& workDir) {
    auto& files = FileManager::defaultManager();
    std::string root = platform::ProcessInfo::processInfo().environment("NORVIA_CONTAINER_ROOT").value_or("");
    if (root.empty()) root = workDir + "/AppGroups";
    files.createDirectory(root, true, nullptr, 0700);
    files.setContainerRoot(root);
    files.createDirectory(workDir + "/Documents", true, nullptr, 0700);
    files.setDocumentsDirectory(workDir + "/Documents");
    std::cout << "App-group container root: " << root << "\n";
}

// The SDK reads the maker's hosts from its own bundle. The demo lays out a copy of that bundle whose
// hosts are the local back end, and points the SDK at it before the SDK first looks.
void pointSdkAt(const demo::Backend& backend, const std::string& workDir) {
    auto original = Bundle::withIdentifier(NORVIA_SDK_BUNDLE_ID);
    platform::PlistDictionary info = original ? original->infoDictionary() : platform::PlistDictionary{};
    for (const char* key :
         {"NorviaTrackingHost", "NorviaConfigHost", "NorviaAdFeedBase", "NorviaCrashReportBase", "NorviaScriptHost"})
        info[key] = backend.baseURL();
    info["NorviaVideoSampleURL"] = backend.baseURL() + demo::kSampleVideoPath;
    const std::string dir = workDir + "/NorviaVaask.bundle";
    FileManager::defaultManager().createDirectory(dir, true);
    FileManager::defaultManager().writeFile(dir + "/Info.plist", PlistValue(info).toXML().value_or(""), true);
    // The bundle's resources (the HTML ad's page, the carousel's arrows) come along as they are.
    if (original) {
        std::error_code ec;
        for (const auto& entry : std::filesystem::directory_iterator(original->bundlePath(), ec)) {
            if (entry.path().filename() == "Info.plist") continue;
            std::filesystem::copy(entry.path(), std::filesystem::path(dir) / entry.path().filename(),
                                  std::filesystem::copy_options::overwrite_existing, ec);
        }
    }
    ::setenv("NORVIA_SDK_BUNDLE", dir.c_str(), 1);
    std::cout << "SDK settings bundle: " << dir << " (hosts: " << backend.baseURL() << ")\n";
}

void printCounters(const SharedSuite& storage) {
    std::cout << "Session counters:\n";
    std::cout << "  nv_session_num = " << show(storage.integer("nv_session_num")) << "\n";
    std::cout << "  nv_session_id = " << show(storage.text("nv_session_id")) << "\n";
    std::cout << "  nv_visitedPCount = " << show(storage.integer("nv_visitedPCount")) << "\n";
    std::cout << "  nv_uniq_session_id = " << show(storage.text("nv_uniq_session_id")) << "\n";
}

}  // namespace

// The crashing app of the crash-reporting road: installs the handlers, then dereferences nothing.
int crashChild() {
    if (auto docs = platform::ProcessInfo::processInfo().environment("NORVIA_DEMO_DOCUMENTS"))
        FileManager::defaultManager().setDocumentsDirectory(*docs);
    ZqCrashLogger::registerLogger();
    ::raise(SIGSEGV);
    return 0;
}

int main(int argc, char** argv) {
    if (argc > 1 && std::string(argv[1]) == "--crash-child") return crashChild();
    const std::string workDir =
        FileManager::defaultManager().temporaryDirectory() + "/norvia-demo-" + std::to_string(::getpid());
    FileManager::defaultManager().createDirectory(workDir, true, nullptr, 0700);
    // The demo's folder goes as the process ends, after the SDK's own exit work (registered later, so
    // run earlier), as an app's container outlives the SDK in it.
    static std::string removedAtExit;
    removedAtExit = workDir;
    std::atexit([] { FileManager::defaultManager().removeItem(removedAtExit); });
    demo::Backend backend;
    std::cout << "Local back end: " << backend.baseURL() << "\n";
    setUpContainer(workDir);
    pointSdkAt(backend, workDir);

    auto mainBundle = Bundle::main();
    std::cout << "Host app: " << mainBundle->bundleIdentifier().value_or("(no identifier)") << " "
              << mainBundle->stringForInfoKey("CFBundleShortVersionString").value_or("?") << "\n";
    std::cout << "Shared suite: " << SharedSuite::name() << "\n";
    std::cout << "Device: " << platform::ui::Device::current().machineIdentifier() << "\n";

    auto delegate = std::make_shared<DemoDelegate>();
    NorviaVaask::setNorviaDelegate(delegate);  // held weakly: the demo keeps it alive

    // 1. The configuration: no key passed, so the builder takes "NorviaVaaskApiKey" from Info.plist.
    section("Building the configuration (push on, analytics on, beacons off, daily reminder)");
    auto config = NorviaBuilder().push().analytics(true).beacon(false).scheduleNotifications(24 * 3600).build();
    std::cout << "API key: " << config->apiKey() << "\n";
    SharedSuite storage;
    std::cout << "Persisted switches:\n";
    for (const char* key :
         {"nv_crash", "nv_analytics", "nv_push", "nv_geofence", "nv_beacon", "nv_custom", "nv_location"}) {
        std::cout << "  " << key << " = " << show(storage.boolean(key)) << "\n";
    }
    auto interval = storage.number("nv_sch_int");
    std::cout << "  nv_sch_int = " << (interval ? std::to_string(*interval) : "(not stored)") << "\n";

    // 2. Start-up: the SDK fetches its configuration, then sends the install activity.
    section("First launch: NorviaVaask::initialize");
    platform::ui::Application::shared().becomeActive();
    NorviaVaask::initialize(config);
    printCounters(storage);
    std::cout << "Default endpoints:\n";
    for (const char* key : {"nv_activity_url", "nv_user_url", "nv_crash_url", "nv_config_url"}) {
        std::cout << "  " << key << " = " << show(storage.text(key)) << "\n";
    }
    // configuration file, install activity, and the open activity that follows an accepted install
    waitForRequests(backend, 3);
    // getUtm answers only once start-up has finished; start-up stores the API key as "utm_ht".
    std::cout << "Start-up finished, getUtm(ht) = " << NorviaVaask::getUtm("ht") << "\n";
    std::cout << "Install accepted (nv_reg): " << show(storage.boolean("nv_reg")) << "\n";
    std::cout << "Cached configuration (nv_autoconf): " << show(storage.text("nv_autoconf")) << "\n";

    // 3. A second launch of the app: the counters advance and an open activity is sent.
    section("Second launch: NorviaVaask::initialize again");
    int before = backend.requestCount();
    NorviaVaask::initialize(config);
    printCounters(storage);
    waitForRequests(backend, before + 2);

    // 4. Screen views: each controller that appears is reported by its type name.
    section("Screen views");
    before = backend.requestCount();
    auto window = std::make_shared<platform::ui::Window>();
    auto home = std::make_shared<HomeViewController>();
    window->setRootViewController(home);
    window->makeKeyAndVisible();
    home->present(std::make_shared<OfferViewController>(), false, nullptr);
    waitForRequests(backend, before + 2);
    std::cout << "Page views this session: " << show(storage.integer("nv_visitedPCount")) << "\n";

    // 5. UTM values and custom tracking parameters.
    section("UTM and custom tracking");
    NorviaVaask::setUtm("campaign", "spring");
    std::cout << "getUtm(campaign) = " << NorviaVaask::getUtm("campaign") << "\n";
    std::cout << "getUtm(medium) = " << NorviaVaask::getUtm("medium") << "\n";
    NorviaVaask::track({{"plan", "gold"}, {"visits", 3}, {"premium", true}});
    for (const auto& [k, v] : NorviaVaask::getTrack()) std::cout << "  tracked " << k << " = " << v << "\n";
    bool sent = false;
    NorviaVaask::sendTrack(
        [&sent](std::optional<int> code, std::optional<std::string> message, std::optional<platform::URLError>) {
            std::cout << "[sendTrack] " << (code ? std::to_string(*code) : "(no reply)") << " " << message.value_or("")
                      << "\n";
            sent = true;
        });
    RunLoop::main().runUntil([&] { return sent; }, 5.0);

    section("Rich notifications in the service extension");
    demo::runPushRoad(backend);
    demo::runTapRoad(backend);
    demo::runTokenRoad(backend);
    demo::runCarouselRoad(backend);

    // 6. Crash reporting: a child process installs the handlers and crashes; the app then uploads
    //    the stored report.
    section("Crash reporting");
    std::cout << std::flush;
    pid_t child = ::fork();
    if (child == 0) {
        // A fresh copy of the demo that installs the handlers and crashes (see crashChild()).
        ::setenv("NORVIA_DEMO_DOCUMENTS", (workDir + "/Documents").c_str(), 1);
        ::execl("/proc/self/exe", "Demo", "--crash-child", static_cast<char*>(nullptr));
        ::_exit(127);
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    std::cout << "Child ended by signal " << (WIFSIGNALED(status) ? WTERMSIG(status) : 0) << "; crash log in "
              << ZqCrashLogger::getLogPath() << "\n";
    before = backend.requestCount();
    ZqCrashReporter::reportLogs();
    waitForRequests(backend, before + 1);

    demo::runBannerRoad(backend);
    demo::runNativeAdRoad(backend);
    demo::runAppOpenRoad(backend);
    demo::runPromptRoad(backend);
    demo::runVideoRoad(backend);
    demo::runBeaconRoad(backend);
    demo::runInterstitialRoad(backend);
    demo::runHtmlAdRoad(backend);

    section("Done");
    std::cout << "The back end answered " << backend.requestCount() << " requests.\n";
    RunLoop::main().drain();
    return 0;
}
