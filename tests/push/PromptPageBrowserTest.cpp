// The prompt page in a real browser engine: the page the SDK builds (and its console relay) is
// served from a loopback server that also stands in for the script host, and loaded in a headless
// Chromium. A small shim, put in front of the page's own head content, plays the app's web view:
// whatever the page posts to window.webkit.messageHandlers.JSBridge or .logging is sent back to the
// server, where the test reads it. The stand-in for "/v2/mobile.js" reports the page's _NVPC,
// writes to the console, raises an uncaught error and dispatches the case's event.
//
// Runs where Chromium is installed (scripts/bootstrap installs it); skipped, saying so, elsewhere.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <memory>
#include <optional>
#include <ostream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "ChildChecks.h"
#include "EnvScope.h"
#include "Eventually.h"
#include "LoopbackServer.h"
#include "NorviaPlatform/Bundle.h"
#include "NorviaPlatform/PlistValue.h"
#include "NorviaVaask/CustomNotificationView.h"
#include "core/Storage.h"
#include "push/prompt/PromptFixture.h"
#include "settings/Settings.h"

extern char** environ;

namespace norvia::test {
namespace {

struct Browser {
    std::string path;
    bool needsHeadlessFlag = false;  // the full browser; the headless shell is headless already
};

std::optional<Browser> findBrowser() {
    const std::vector<std::pair<std::string, bool>> candidates = {
        {"chromium-headless-shell", false}, {"chromium", true}, {"chromium-browser", true}};
    std::vector<std::string> dirs;
    std::stringstream path(std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin");
    for (std::string dir; std::getline(path, dir, ':');)
        if (!dir.empty()) dirs.push_back(dir);
    dirs.push_back("/usr/lib/chromium");
    for (const auto& [name, headlessFlag] : candidates)
        for (const auto& dir : dirs) {
            const std::string file = dir + "/" + name;
            if (::access(file.c_str(), X_OK) == 0) return Browser{file, headlessFlag};
        }
    return std::nullopt;
}

// A Chromium child in a process group of its own, with its own profile folder; killed (with the
// helpers it started) when this goes.
class BrowserProcess {
public:
    BrowserProcess(const Browser& browser, const std::string& workDir, const std::string& url)
        : log_(workDir + "/chromium.log") {
        std::vector<std::string> args = {browser.path};
        if (browser.needsHeadlessFlag) args.push_back("--headless");
        if (::geteuid() == 0) args.push_back("--no-sandbox");  // the sandbox refuses to run as root
        for (const char* a : {"--disable-gpu", "--no-first-run", "--no-default-browser-check", "--disable-extensions",
                              "--disable-background-networking", "--disable-component-update", "--disable-sync",
                              "--mute-audio", "--password-store=basic"})
            args.emplace_back(a);
        args.push_back("--user-data-dir=" + workDir + "/profile");
        args.push_back(url);
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);

        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 1, log_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        posix_spawn_file_actions_adddup2(&actions, 1, 2);
        posix_spawnattr_t attr;
        posix_spawnattr_init(&attr);
        posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
        posix_spawnattr_setpgroup(&attr, 0);
        if (::posix_spawn(&pid_, browser.path.c_str(), &actions, &attr, argv.data(), environ) != 0) pid_ = -1;
        posix_spawnattr_destroy(&attr);
        posix_spawn_file_actions_destroy(&actions);
    }
    ~BrowserProcess() {
        if (pid_ <= 0) return;
        ::kill(-pid_, SIGKILL);
        int status = 0;
        ::waitpid(pid_, &status, 0);
    }
    BrowserProcess(const BrowserProcess&) = delete;
    BrowserProcess& operator=(const BrowserProcess&) = delete;

    bool started() const { return pid_ > 0; }
    std::string logTail() const {
        std::ifstream in(log_);
        std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        return text.size() > 3000 ? text.substr(text.size() - 3000) : text;
    }

private:
    std::string log_;
    pid_t pid_ = -1;
};

// Plays the app's web view for the page: its two message handlers send what they get to the server.
constexpr const char* kShim = R"JS(<script>
window.webkit = {messageHandlers: {}};
["JSBridge", "logging"].forEach(function (name) {
  window.webkit.messageHandlers[name] = {postMessage: function (body) {
    var x = new XMLHttpRequest();
    x.open("POST", "/posted/" + name, false);
    x.send(typeof body === "string" ? body : "(not a string) " + JSON.stringify(body));
  }};
});
</script>
)JS";

// The stand-in for the script host's script; DISPATCH is the case's event.
constexpr const char* kScriptHostScript = R"JS((function () {
  function send(path, text) {
    var x = new XMLHttpRequest();
    x.open("POST", path, false);
    x.send(text);
  }
  function go() {
    send("/nvpc", typeof _NVPC === "undefined" ? "(undefined)" : JSON.stringify(_NVPC));
    console.log("hello", {a: [1, "x"]}, undefined, 42);
    console.warn(new Array(3101).join("w"));
    console.error("bad", null);
    console.debug(true);
    setTimeout(function () { throw new Error("boom"); }, 0);
    setTimeout(function () {
      DISPATCH
      send("/done", "");
    }, 50);
  }
  if (document.readyState === "loading") document.addEventListener("DOMContentLoaded", go);
  else go();
})();
)JS";

struct PageCase {
    const char* name;
    std::optional<std::string> cached;  // "nv_autoconf"
    const char* dispatch;               // the script's event
    const char* posted;                 // what the page posts to JSBridge
    bool hostileScriptHost = false;     // the script host setting holds what the page must escape
};

// Appended to the server's address as the script host, a path the rule of host settings takes (which
// refuses quotes, angle brackets and queries, so no setting can end the script element): an entity,
// which the browser would read as "&" were it pasted into the attribute as it is, and the
// placeholder, which must stay as it is in the head. Escaped, the browser asks for exactly this path.
constexpr const char* kHostileScriptHostTail = "/h/x&amp;AUTOCONF=1";

void PrintTo(const PageCase& c, std::ostream* os) { *os << c.name; }

// A text short enough for a failure message.
std::string clip(const std::string& text) { return text.size() > 160 ? text.substr(0, 160) + "..." : text; }
std::string clip(const std::vector<std::string>& texts) {
    nlohmann::json list = nlohmann::json::array();
    for (const auto& t : texts) list.push_back(clip(t));
    return list.dump();
}

// What the page sent back: the posts under one path, in order.
std::vector<std::string> postedTo(const LoopbackServer& server, const std::string& path) {
    std::vector<std::string> bodies;
    for (const auto& r : server.requests())
        if (r.method == "POST" && r.path == path) bodies.push_back(r.body);
    return bodies;
}

// The whole case in this (fresh) process: the SDK's settings bundle names the server as script host.
void runPageCase(const Browser& browser, const PageCase& c) {
    test::ChildChecks check;
    {
        auto group = std::make_unique<TempAppGroup>();
        auto server = std::make_unique<LoopbackServer>();
        ConsoleCapture console;  // the screen's release line stays out of the test's output
        auto built = platform::Bundle::atPath(std::string(NORVIA_BINARY_DIR) + "/bin/NorviaVaask.bundle");
        if (!built) {
            std::fprintf(stderr, "FAILED: the SDK bundle is built\n");
            std::_Exit(1);
        }
        platform::PlistDictionary info = built->infoDictionary();
        const std::string scriptHost = server->baseURL() + (c.hostileScriptHost ? kHostileScriptHostTail : "");
        info["NorviaScriptHost"] = platform::PlistValue(scriptHost);
        const std::string sdkBundle = group->root() + "/NorviaVaask.bundle";
        TempAppGroup::writeInfoPlist(sdkBundle, info);
        EnvScope sdkBundleVariable("NORVIA_SDK_BUNDLE", sdkBundle);
        check(setting(Setting::ScriptHost) == scriptHost, "the script host is the loopback server");
        if (c.cached) {
            StorageManager storage;
            storage.set(*c.cached, StorageKey::nv_autoconf);
            storage.sync();
        }

        // The page and the relay exactly as the screen gives them to its web view.
        auto window = std::make_shared<platform::ui::Window>();
        auto root = std::make_shared<platform::ui::ViewController>();
        window->setRootViewController(root);
        window->makeKeyAndVisible();
        auto screen = std::make_shared<NorviaVaaskCustomNotificationView>();
        root->present(screen, false);
        const auto* load = screen->webView()->lastLoad();
        const auto& scripts = screen->webView()->configuration().userContentController->userScripts();
        check(load != nullptr && scripts.size() == 1, "the screen loaded its page and has its relay");
        if (!load || scripts.size() != 1) std::_Exit(1);
        const std::string page = load->html;
        const std::string head = "<head>\n";
        const auto at = page.find(head);
        check(at != std::string::npos && page.find(head, at + 1) == std::string::npos, "one head");
        if (at == std::string::npos) std::_Exit(1);
        const std::string served = page.substr(0, at + head.size()) + kShim + "<script>\n" + scripts[0].source +
                                   "</script>\n" + page.substr(at + head.size());

        std::string script = kScriptHostScript;
        script.replace(script.find("DISPATCH"), 8, c.dispatch);
        server->on("GET", "/prompt.html", LoopbackReply::text(200, served, "text/html; charset=utf-8"));
        server->on("GET", "/v2/mobile.js", LoopbackReply::text(200, script, "application/javascript"));
        server->on("GET", std::string(kHostileScriptHostTail) + "/v2/mobile.js",
                   LoopbackReply::text(200, script, "application/javascript"));
        server->on("POST", "*", LoopbackReply::empty(204));

        BrowserProcess chromium(browser, group->root(), server->url("/prompt.html"));
        check(chromium.started(), "Chromium started");
        // Generous: a browser start under full parallel load can take a while.
        const bool done = test::eventually([&] { return !postedTo(*server, "/done").empty(); }, 90.0);
        check(done, "the page ran to its end; Chromium said:\n" + chromium.logTail());

        if (done) {
            // The inline script ran and posted exactly the case's answer.
            const auto bridge = postedTo(*server, "/posted/JSBridge");
            check(bridge == std::vector<std::string>{c.posted},
                  "JSBridge posts: " + clip(bridge) + ", wanted " + c.posted);

            // _NVPC holds the cached configuration's value, or null.
            const auto nvpc = postedTo(*server, "/nvpc");
            check(nvpc.size() == 1, "one _NVPC report");
            if (nvpc.size() == 1) {
                const auto seen = nlohmann::json::parse(nvpc[0], nullptr, false);
                const auto wanted = c.cached ? nlohmann::json::parse(*c.cached, nullptr, false) : nlohmann::json();
                const bool cachedIsJson = c.cached && !wanted.is_discarded();
                check(!seen.is_discarded() && seen == (cachedIsJson ? wanted : nlohmann::json()),
                      "_NVPC: " + clip(nvpc[0]));
            }

            // The console relay: each call's emoji, type word and arguments, cut to 3000 characters.
            const auto logs = postedTo(*server, "/posted/logging");
            const std::vector<std::string> wantedLogs = {
                "\U0001F4D7 JS log: hello, {\"a\":[1,\"x\"]}, undefined, 42",
                "\U0001F4D9 JS warning: " + std::string(3000, 'w'),
                "\U0001F4D5 JS error: bad, null",
                "\U0001F4D8 JS debug: true",
            };
            check(logs.size() == 5, "five console lines, got " + clip(logs));
            for (size_t i = 0; i < wantedLogs.size() && i < logs.size(); ++i)
                check(logs[i] == wantedLogs[i], "console line " + std::to_string(i) + ": " + clip(logs[i]));
            if (logs.size() == 5) {
                const std::string uncaught =
                    "\U0001F4A5 JS Uncaught: Uncaught Error: boom at " +
                    server->url((c.hostileScriptHost ? std::string(kHostileScriptHostTail) : "") + "/v2/mobile.js:");
                check(logs[4].rfind(uncaught, 0) == 0, "uncaught error line: " + logs[4]);
                const size_t scriptAt = logs[4].rfind("/v2/mobile.js:");
                const std::string position = scriptAt == std::string::npos ? "" : logs[4].substr(scriptAt + 14);
                check(position.find_first_not_of("0123456789:") == std::string::npos && position.find(':') != 0 &&
                          std::count(position.begin(), position.end(), ':') == 1,
                      "line and column: " + position);
            }
        }
        root->dismiss(false);
        screen.reset();
        server.reset();
        group.reset();
    }
    check.exit();
}

class PromptPageBrowserTest : public ::testing::TestWithParam<PageCase> {};

TEST_P(PromptPageBrowserTest, PageAnswersInChromium) {
    const auto browser = findBrowser();
    if (!browser)
        GTEST_SKIP() << "No Chromium installed (chromium-headless-shell or chromium; scripts/bootstrap installs it): "
                        "the prompt page is not run in a browser here";
    // The SDK reads its settings bundle once per process: each case runs in a fresh one.
    test::ReexecutedDeathTests reexecuted;
    EXPECT_EXIT(runPageCase(*browser, GetParam()), ::testing::ExitedWithCode(0), "");
}

// A configuration whose strings would end the script element, close a string or a line of script
// if pasted as it is.
const char* const kHostileConfig =
    "{\"push_config\":{\"prompts\":[{\"prompt\":\"bell\",\"options\":{\"description\":"
    "\"</script><script>window.webkit.messageHandlers.JSBridge.postMessage('{\\\"event\\\":\\\"hijack\\\"}')"
    "</script> \\\"quoted\\\" back\\\\slash \\\\\\\" \\u2028 line\xE2\x80\xA8sep\xE2\x80\xA9 <!-- & -->\"}}]},"
    "\"url\":{\"user\":[\"https://tr.example/v2/users?a=1&b=2\"]},\"n\":-1.5e3,\"ok\":true,\"none\":null}";

INSTANTIATE_TEST_SUITE_P(
    Cases, PromptPageBrowserTest,
    ::testing::Values(
        PageCase{"htmlOKWithData", std::string(kHostileConfig),
                 R"(var e = new Event("pns.htmlOK"); e.nvData = {choice: "yes", n: [1, 2]}; window.dispatchEvent(e);)",
                 R"({"event":"pns.ok","data":{"choice":"yes","n":[1,2]}})"},
        PageCase{"htmlOKWithoutData", std::nullopt, R"(window.dispatchEvent(new Event("pns.htmlOK"));)",
                 R"({"event":"pns.ok","data":{}})"},
        PageCase{"htmlOKWithFalseData", std::string("{not json"),
                 R"(var e = new Event("pns.htmlOK"); e.nvData = false; window.dispatchEvent(e);)",
                 R"({"event":"pns.ok","data":{}})"},
        PageCase{"show", std::string(R"({"push_config":{"prompts":[{"prompt":"bell"}]}})"),
                 R"(window.dispatchEvent(new Event("pns.show"));)", R"({"event":"pns.ok"})"},
        PageCase{"hostileScriptHost", std::string(kHostileConfig), R"(window.dispatchEvent(new Event("pns.show"));)",
                 R"({"event":"pns.ok"})", true}),
    [](const ::testing::TestParamInfo<PageCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace norvia::test
