// The service-extension road of the demo: three pushes go through the app's notification service
// extension, a process of its own, and the app then reads what the extension left in the notification
// centre and the suite they share.
#include "PushRoad.h"

#include <httplib.h>

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Backend.h"
#include "NorviaPlatform/Bundle.h"
#include "NorviaPlatform/Dispatch.h"
#include "NorviaPlatform/FileManager.h"
#include "NorviaPlatform/UIImage.h"
#include "NorviaPlatform/UserDefaults.h"
#include "NorviaPlatform/UserNotifications.h"
#include "NorviaVaask/NorviaVaask.h"

namespace demo {

namespace {

namespace notifications = norvia::platform::notifications;
using norvia::NorviaVaask;
using norvia::platform::dispatch::RunLoop;

// Where the app's notification service extension lives in its bundle.
std::string extensionExecutable() {
    auto app = norvia::platform::Bundle::main();
    return (app ? app->bundlePath() : std::string(".")) + "/PlugIns/NotificationService.appex/NotificationService";
}

// One push as the system hands it over: the extension process is started with the payload, builds the
// notification through the SDK, delivers it to the notification centre it shares with the app, and
// prints what it delivered. Its time limit is short for the push whose building cannot finish.
void buildPush(const std::string& id, const notifications::UserInfo& alert, double timeLimit = 30) {
    const notifications::UserInfo payload = {{"aps", {{"alert", alert}, {"mutable-content", 1}}}};
    auto& files = norvia::platform::FileManager::defaultManager();
    const std::string path = files.temporaryDirectory() + "/norvia-demo-push-" + id + ".json";
    files.writeFile(path, payload.dump(), true);
    const std::string program = extensionExecutable();
    const std::string limit = std::to_string(timeLimit);
    std::vector<char*> argv = {const_cast<char*>(program.c_str()), const_cast<char*>(path.c_str()),
                               const_cast<char*>(id.c_str()), const_cast<char*>(limit.c_str()), nullptr};
    std::cout << "[app] push " << id << " arrives; starting "
              << "PlugIns/NotificationService.appex" << std::endl;
    pid_t pid = 0;
    if (::posix_spawn(&pid, program.c_str(), nullptr, nullptr, argv.data(), environ) != 0) {
        std::cout << "[app] the extension could not be started\n";
        return;
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    files.removeItem(path);
}

// A stored table of the shared suite, as the app reads it: its keys and how many entries each holds.
void printTable(const std::shared_ptr<norvia::platform::UserDefaults>& suite, const std::string& key) {
    std::cout << "  " << key << ":";
    const auto table = suite ? suite->dictionary(key) : std::nullopt;
    if (!table || table->empty()) std::cout << " (empty)";
    if (table)
        for (const auto& [id, value] : *table) {
            const auto entries = value.dictionaryValue();
            const auto list = value.as<std::vector<std::string>>();
            std::cout << " " << id << "(" << (entries ? entries->size() : list ? list->size() : 0) << ")";
        }
    std::cout << "\n";
}

}  // namespace

void addPushRoutes(httplib::Server& s, std::function<std::string()> base, std::function<void()> count) {
    const std::string png =
        *norvia::platform::ui::Image::solid(8, 8, norvia::platform::ui::Color::blueColor())->pngData();
    s.Get("/push/image.png", [png, count](const httplib::Request&, httplib::Response& res) {
        count();
        res.set_content(png, "image/png");
    });
    s.Get("/push/carousel", [base, count](const httplib::Request&, httplib::Response& res) {
        count();
        const std::string b = base();
        res.set_content(R"({"p":[{"t":"Spring sale","i":[")" + b +
                            R"(/track/imp1"],"o":{"body":"Everything 20% off",)" + R"("image":")" + b +
                            R"(/push/image.png"}},{"t":"Last day","o":{"body":"Ends tonight"}}]})",
                        "application/json");
    });
}

void runPushRoad(const Backend& backend) {
    const std::string b = backend.baseURL();
    // The extension process finds the app group and the SDK's settings as this process does.
    ::setenv("NORVIA_CONTAINER_ROOT", norvia::platform::FileManager::defaultManager().containerRoot().c_str(), 1);
    const notifications::UserInfo open = {{"action", "open"}, {"title", "Open"}, {"url", b + "/landing"}};
    const notifications::UserInfo no = {{"action", "no"}, {"title", "No"}};
    buildPush("push-1", {{"title", "Hello \\ud83d\\udc4b"},
                         {"v", b + "/track/view"},
                         {"n",
                          {{"body", "A message with buttons and an image"},
                           {"sound", "chime"},
                           {"actions", {open, no}},
                           {"image", b + "/push/image.png"},
                           {"data", {{"url", b + "/landing"}, {"t", {b + "/track/conversion"}}}}}}});
    buildPush("push-2", {{"title", "Campaign"}, {"e", b + "/push/carousel?id=1"}});
    // The image cannot be had (nothing listens on port 1): the download fails, building stops, and the
    // expiry call at the end of the extension's short time hands over the best attempt.
    buildPush("push-3",
              {{"title", "Missing image"},
               {"n", {{"body", "Its image cannot be fetched"}, {"image", "http://127.0.0.1:1/missing.png"}}}},
              1.0);

    // What the app sees afterwards, in the centre and the suite it shares with the extension.
    auto& center = notifications::UserNotificationCenter::current();
    std::cout << "[app] delivered notifications:";
    for (const auto& n : center.deliveredNotifications())
        std::cout << " " << n.request.identifier << "("
                  << (n.request.content.categoryIdentifier.empty() ? "no category"
                                                                   : n.request.content.categoryIdentifier)
                  << ")";
    std::cout << "\n[app] registered categories:";
    for (const auto& c : center.notificationCategories())
        std::cout << " " << c.identifier << "(" << c.actions.size() << " actions)";
    std::cout << "\n[app] stored tables:\n";
    auto app = norvia::platform::Bundle::main();
    auto suite =
        norvia::platform::UserDefaults::suite("group." + app->bundleIdentifier().value_or("") + ".norviaVaask");
    printTable(suite, "nv_url");
    printTable(suite, "nv_t");
    const auto own = suite ? suite->stringArray("nv_category") : std::nullopt;
    std::cout << "  nv_category:";
    for (const auto& id : own.value_or(std::vector<std::string>{})) std::cout << " " << id;
    std::cout << std::endl;
}

}  // namespace demo
