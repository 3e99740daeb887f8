// The carousel road: the app hands a campaign push to its service extension, which fetches the
// campaign and delivers one notification in the carousel's category; the content extension then
// shows it, pages right, right and left, and takes the conversion tap. The back end counts what
// the carousel asked of it: images (each once), arrows, impression and conversion trackers.
#include "CarouselRoad.h"

#include <httplib.h>
#include <nlohmann/json.hpp>

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <iostream>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "Backend.h"
#include "NorviaPlatform/Bundle.h"
#include "NorviaPlatform/Dispatch.h"
#include "NorviaPlatform/FileManager.h"
#include "NorviaPlatform/UIImage.h"
#include "NorviaPlatform/UserNotifications.h"

namespace demo {

namespace {

namespace ui = norvia::platform::ui;

// Serves a three-message carousel campaign, drives it through two extension processes and prints
// what the server was asked for. The route handlers add to one table of path counts guarded by
// gHitsMutex; the run empties that table first and prints it last. The routes have to be on a
// running server before the run, because the extensions fetch the campaign, its images and its
// trackers from there. The service extension goes first, since the content extension looks up the
// delivered notification by its identifier.
std::mutex gHitsMutex;
// Hands out the shared table without locking, so a caller must hold gHitsMutex for as long as it
// uses the reference.
std::map<std::string, int>& hits() {
    static std::map<std::string, int> h;
    return h;
}
void hit(const std::string& path) {
    std::lock_guard<std::mutex> lk(gHitsMutex);
    // The index operator inserts 0 for a path not seen before, so the first request leaves 1.
    ++hits()[path];
}

// The executable carries the same name as its folder: NotificationService gives
// PlugIns/NotificationService.appex/NotificationService under the bundle path. With no main bundle
// the path is relative to the current directory.
std::string plugIn(const std::string& name) {
    auto app = norvia::platform::Bundle::main();
    return (app ? app->bundlePath() : std::string(".")) + "/PlugIns/" + name + ".appex/" + name;
}

// Runs one of the app's extensions with the arguments and waits for it.
void runExtension(const std::string& name, std::vector<std::string> args) {
    const std::string program = plugIn(name);
    // argv holds pointers into program and args, not copies, so both must stay alive and unchanged
    // until the spawn returns. The program path is argv[0], which makes the first of args argv[1]
    // in the extension.
    std::vector<char*> argv = {const_cast<char*>(program.c_str())};
    for (auto& a : args) argv.push_back(a.data());
    // posix_spawn finds the end of the list by this null pointer.
    argv.push_back(nullptr);
    // The child writes to the same standard output, so text still buffered here would otherwise
    // appear after the child's lines.
    std::cout << std::flush;
    pid_t pid = 0;
    // posix_spawn returns an error number, or 0 on success. After an error there is no child to
    // wait for, hence the early return. Passing environ lets the child inherit variables set by
    // the caller.
    if (::posix_spawn(&pid, program.c_str(), nullptr, nullptr, argv.data(), environ) != 0) {
        std::cout << "[app] " << name << " could not be started\n";
        return;
    }
    // Blocking here keeps the road in step: the caller goes on only once the extension has ended.
    int status = 0;
    ::waitpid(pid, &status, 0);
}

}  // namespace

// Registers the handlers, which keep their own copies of the callbacks and image bytes because
// they run long after this function returns. base is called per campaign request, so the address
// need not be known at registration.
void addCarouselRoutes(httplib::Server& s, std::function<std::string()> base, std::function<void()> count) {
    const ui::Color colours[] = {ui::Color::redColor(), ui::Color::greenColor(), ui::Color::blueColor()};
    for (int i = 0; i < 3; ++i) {
        // The widths are 300, 320 and 340 for i = 0, 1 and 2, so a printed image size tells which
        // message is on show. Encoding happens once, here, and each request sends the same bytes.
        const std::string png = *ui::Image::solid(300 + 20 * i, 150, colours[i])->pngData();
        s.Get("/carousel/img/" + std::to_string(i) + ".png",
              [png, count](const httplib::Request& req, httplib::Response& res) {
                  count();
                  hit(req.path);
                  res.set_content(png, "image/png");
              });
    }
    // A large left arrow (shrunk to fit 50 x 50) and a small right one (shown as it is).
    const std::string left = *ui::Image::solid(400, 100, ui::Color::whiteColor())->pngData();
    const std::string right = *ui::Image::solid(40, 40, ui::Color::whiteColor())->pngData();
    s.Get("/carousel/arrow/left.png", [left, count](const httplib::Request& req, httplib::Response& res) {
        count();
        hit(req.path);
        res.set_content(left, "image/png");
    });
    s.Get("/carousel/arrow/right.png", [right, count](const httplib::Request& req, httplib::Response& res) {
        count();
        hit(req.path);
        res.set_content(right, "image/png");
    });
    // One pattern takes both tracker kinds, yet hit() records the full path, so /carousel/imp/0
    // and /carousel/conversion/0 are counted apart. The 204 reply has no body.
    s.Get(R"(/carousel/(imp|conversion)/.*)", [count](const httplib::Request& req, httplib::Response& res) {
        count();
        hit(req.path);
        res.status = 204;
    });
    // The query is not part of the matched path, so a request for /carousel/campaign?id=7 lands
    // here and is counted as /carousel/campaign.
    s.Get("/carousel/campaign", [base, count](const httplib::Request& req, httplib::Response& res) {
        count();
        hit(req.path);
        const std::string b = base();
        nlohmann::json messages = nlohmann::json::array();
        const char* titles[] = {"New season", "Weekend offer", "Members only"};
        const char* bodies[] = {"Fresh arrivals in store", "Two for one until Sunday", "Early access starts now"};
        for (int i = 0; i < 3; ++i) {
            // Braces around a single string make a one-element array, so "t" inside "data" is a
            // list of trackers while "url" is a plain string.
            nlohmann::json o = {{"body", bodies[i]},
                                {"image", b + "/carousel/img/" + std::to_string(i) + ".png"},
                                {"tc", "222222"},
                                {"dc", "555555"},
                                {"data",
                                 {{"url", b + "/carousel/landing/" + std::to_string(i)},
                                  {"t", {b + "/carousel/conversion/" + std::to_string(i)}}}}};
            // Only the first message carries the arrow addresses; the other two have neither "ap"
            // nor "an".
            if (i == 0) {
                o["ap"] = b + "/carousel/arrow/left.png";
                o["an"] = b + "/carousel/arrow/right.png";
            }
            messages.push_back({{"t", titles[i]}, {"o", o}, {"i", {b + "/carousel/imp/" + std::to_string(i)}}});
        }
        res.set_content(nlohmann::json{{"p", messages}}.dump(), "application/json");
    });
}

// Runs the two extensions in turn and then waits for the re-post. The container root goes into the
// environment before the first spawn, because a child gets its copy of the environment when it
// starts.
void runCarouselRoad(const Backend& backend) {
    std::cout << "\n== The carousel in the notification content extension\n";
    const std::string b = backend.baseURL();
    ::setenv("NORVIA_CONTAINER_ROOT", norvia::platform::FileManager::defaultManager().containerRoot().c_str(), 1);
    {
        // The inner block frees the mutex before the extensions start; the handlers need it to
        // answer them.
        std::lock_guard<std::mutex> lk(gHitsMutex);
        hits().clear();
    }

    // The push, as the system hands it to the service extension.
    const nlohmann::json payload = {
        {"aps", {{"alert", {{"title", "Campaign"}, {"e", b + "/carousel/campaign?id=7"}}}, {"mutable-content", 1}}}};
    auto& files = norvia::platform::FileManager::defaultManager();
    const std::string path = files.temporaryDirectory() + "/norvia-demo-carousel.json";
    // The service extension receives the payload as a file, named in its first argument. Removing
    // the file afterwards is in order because runExtension returns only when the child is done.
    files.writeFile(path, payload.dump(), true);
    std::cout << "[app] campaign push carousel-1 arrives; starting PlugIns/NotificationService.appex" << std::endl;
    runExtension("NotificationService", {path, "carousel-1"});
    files.removeItem(path);

    // The conversion tap re-posts the campaign as "uniq", due one second later, from the content
    // extension, which exits half a second after the tap: the app's centre delivers it when it is due.
    auto& center = norvia::platform::notifications::UserNotificationCenter::current();
    // Returns a copy, so the result stays valid after the delivered list it came from is gone.
    auto reposted = [&center]() -> std::optional<norvia::platform::notifications::Notification> {
        for (auto& n : center.deliveredNotifications())
            if (n.request.identifier == "uniq") return n;
        return std::nullopt;
    };
    // An earlier run may have left a "uniq" behind, so its state is taken before the extension
    // starts.
    const auto earlier = reposted();
    // With no earlier "uniq" whichever one appears is new; with one, only a different date counts,
    // so the old notification cannot pass for the re-post.
    auto isNew = [&earlier](const auto& n) { return n && (!earlier || n->date != earlier->date); };

    std::cout << "[app] the user expands carousel-1; starting PlugIns/NotificationContent.appex" << std::endl;
    runExtension("NotificationContent", {"carousel-1", "right", "right", "left", "conversion"});
    // Pending is looked at before delivered, as the re-post can move from one list to the other
    // while the road goes on.
    bool pending = false;
    for (const auto& r : center.pendingRequests()) pending = pending || r.identifier == "uniq";
    std::cout << "[app] NotificationContent.appex has exited; its re-post \"uniq\" is "
              << (pending             ? "pending in the shared centre"
                  : isNew(reposted()) ? "delivered already"
                                      : "not there")
              << std::endl;
    // Turns the main loop for at most 5 seconds and stops as soon as the new "uniq" is there.
    norvia::platform::dispatch::RunLoop::main().runUntil([&] { return isNew(reposted()); }, 5.0);
    // Looks once more, since the wait above also ends when its time is up.
    if (const auto n = reposted(); isNew(n))
        std::cout << "[app] the app delivered \"uniq\" (\"" << n->request.content.title
                  << "\") after the content extension had exited" << std::endl;
    else std::cout << "[app] the re-post \"uniq\" was not delivered" << std::endl;

    std::lock_guard<std::mutex> lk(gHitsMutex);
    std::cout << "[app] the back end saw (the service extension fetched the campaign, the first image and the first\n"
                 "      impression; the carousel the rest, each image once):\n     ";
    // The map is sorted by path, so the lines do not show the order of the requests.
    for (const auto& [p, n] : hits()) std::cout << " " << p << " x" << n;
    std::cout << std::endl;
}

}  // namespace demo
