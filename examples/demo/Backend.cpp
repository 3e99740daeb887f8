/*
 * Runs an HTTP server on a free loopback port, in a thread of its own, and answers the demo's
 * requests with fixed replies. The constructor adds the routes, its own and those of the other
 * roads, then binds the port, starts the thread and returns once the server is running. Replies
 * that name further addresses build them from baseURL(), so a client that follows them comes back
 * here. Handlers run on server threads and share an atomic request counter and a print lock with
 * the rest of the demo.
 */
#include "Backend.h"
#include "AppOpenRoad.h"
#include "BannerBackend.h"
#include "CarouselRoad.h"
#include "InterstitialRoad.h"
#include "NativeAdRoad.h"
#include "PromptRoad.h"
#include "PushRoad.h"
#include "VideoRoad.h"

#include <httplib.h>

#include <atomic>
#include <chrono>
#include <iostream>
#include <mutex>
#include <thread>

namespace demo {

namespace {
// The innermost print lock: other files may hold their own when they call printRequestLines().
// show() below must not take it, since printRequestLines() does and a std::mutex cannot be locked
// twice by one thread.
std::mutex gPrintMutex;

void show(const httplib::Request& req, int status) {
    std::string lines = "  [back end] " + req.method + " " + req.target + " -> " + std::to_string(status) + "\n";
    if (req.has_header("If-Modified-Since"))
        lines += "             If-Modified-Since: " + req.get_header_value("If-Modified-Since") + "\n";
    if (!req.body.empty()) {
        // Only bodies over 600 bytes are cut: one of 700 prints its first 600 and "...", one of
        // exactly 600 prints whole.
        std::string body = req.body.size() > 600 ? req.body.substr(0, 600) + "..." : req.body;
        lines += "             body: " + body + "\n";
    }
    printRequestLines(lines);
}
}  // namespace

void printRequestLines(const std::string& lines) {
    std::lock_guard<std::mutex> lk(gPrintMutex);
    std::cout << lines << std::flush;
}

// Lives on the heap at a fixed address, so the raw pointer held by the route handlers and the
// thread stays good until the destructor has joined the thread.
struct Backend::Impl {
    httplib::Server server;
    std::thread thread;
    int port = 0;
    std::atomic<int> requests{0};
};

Backend::Backend() : impl_(std::make_unique<Impl>()) {
    auto& s = impl_->server;
    auto* impl = impl_.get();
    // Captures the pointer by value, because the routes keep copies of this lambda after the
    // constructor has returned.
    auto count = [impl] { ++impl->requests; };
    // The address is handed over as a function because the port is not bound yet: a string built
    // here would end in ":0". Routes registered without count do not raise requestCount().
    registerNativeAdRoutes(s, [this] { return baseURL(); });
    registerAppOpenRoutes(s);
    registerPromptRoutes(s, count);  // before the configuration route: it takes one key's file
    registerVideoRoutes(s);
    registerInterstitialRoutes(s);

    // Configuration CDN: one file per API key. The endpoints it names are this server's.
    s.Get(R"(/tag/([^/]+)\.json)", [this, count](const httplib::Request& req, httplib::Response& res) {
        count();
        const std::string base = baseURL();
        std::string body =
            std::string("{\"analytics\":{\"enabled\":true,\"override\":true},") +
            "\"push_config\":{\"enabled\":true,\"override\":true,\"prompts\":[{\"prompt\":\"native\"}]}," +
            "\"url\":{\"activity\":[\"" + base + "/v2/activity?type=mobile\"]," + "\"user\":[\"" + base +
            "/v2/users?type=mobile\"]," + "\"crash\":[\"" + base + "/v2/activity?type=mobile\"]}}";
        res.set_content(body, "application/json");
        res.status = 200;
        show(req, res.status);
    });
    // Tracking server: activities and device registrations are accepted with 201.
    s.Post("/v2/activity", [count](const httplib::Request& req, httplib::Response& res) {
        count();
        res.status = 201;
        res.set_content("{}", "application/json");
        show(req, res.status);
    });
    s.Post("/v2/users", [count](const httplib::Request& req, httplib::Response& res) {
        count();
        res.status = 201;
        res.set_content("{}", "application/json");
        show(req, res.status);
    });
    // Campaigns named by push payloads.
    s.Get("/campaign", [this, count](const httplib::Request& req, httplib::Response& res) {
        count();
        const std::string base = baseURL();
        std::string body = "{\"p\":[{\"title\":\"Spring sale\",\"body\":\"Everything 20% off\",\"url\":\"" + base +
                           "/landing\",\"img\":\"\"}]}";
        res.set_content(body, "application/json");
        res.status = 200;
        show(req, res.status);
    });
    registerBannerRoutes(
        s, [this] { return baseURL(); }, count);
    addCarouselRoutes(
        s, [this] { return baseURL(); }, count);
    // Ad feed and trackers.
    s.Get(R"(/v1/display/([^/]+))", [this, count](const httplib::Request& req, httplib::Response& res) {
        count();
        const std::string base = baseURL();
        std::string body = "{\"items\":[{\"md\":{\"img\":\"" + base + "/creative.png\",\"url\":\"" + base +
                           "/landing\",\"l2\":\"demo-suffix\",\"imp\":[\"" + base +
                           "/track/imp?s=${l2}\"],\"view\":[\"" + base + "/track/view?s=${l2}\"],\"click\":[\"" + base +
                           "/track/click?s=${l2}\"]}}]}";
        res.set_content(body, "application/json");
        res.status = 200;
        show(req, res.status);
    });
    // The pattern must match the whole path, so /banner/track/... and /appopen/track/... do not
    // end up here.
    s.Get(R"(/track/.*)", [count](const httplib::Request& req, httplib::Response& res) {
        count();
        res.status = 204;
        show(req, res.status);
    });
    // Crash report server.
    s.Post("/post.php", [count](const httplib::Request& req, httplib::Response& res) {
        count();
        res.status = 200;
        res.set_content("OK", "text/plain");
        show(req, res.status);
    });
    addPushRoutes(
        s, [this] { return baseURL(); }, count);
    // Also prints requests that end in an error status, such as a 404 for a path without a route,
    // which no handler above would show.
    s.set_error_handler([](const httplib::Request& req, httplib::Response& res) { show(req, res.status); });

    // Bound before the thread starts, so the port is set before any handler can read it through
    // baseURL().
    impl_->port = s.bind_to_any_port("127.0.0.1");
    // The loop that follows holds the constructor until the server runs, so callers can send
    // requests at once and the destructor's stop() finds a running server.
    impl_->thread = std::thread([impl] { impl->server.listen_after_bind(); });
    while (!impl_->server.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

Backend::~Backend() {
    // Makes listen_after_bind() return so that the join can finish. Both must come before Impl
    // goes, since destroying a thread that is still joinable ends the program.
    impl_->server.stop();
    if (impl_->thread.joinable()) impl_->thread.join();
}

std::string Backend::baseURL() const { return "http://127.0.0.1:" + std::to_string(impl_->port); }

int Backend::requestCount() const { return impl_->requests; }

}  // namespace demo
