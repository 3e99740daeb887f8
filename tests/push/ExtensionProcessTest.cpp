// The app and its notification service extension as two processes: the extension (a program of its
// own, started from an extension bundle of the test's app group) builds a rich push through the SDK
// and delivers it; the app then finds the notification, its category and the stored tables.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "ChildProcess.h"
#include "ImageFixtures.h"
#include "NorviaPlatform/FileManager.h"
#include "NorviaPlatform/JsonNesting.h"
#include "NorviaPlatform/UIImage.h"
#include "PushFixture.h"

extern char** environ;

namespace norvia {
namespace {

using test::UserInfo;
using test::UserNotificationCenter;

class ExtensionProcessTest : public test::PushFixture {
protected:
    // Starts the extension with the payload as the system would, waits for it and gives its exit code.
    int runExtension(const UserInfo& payload, const std::string& id) { return waitExit(startExtension(payload, id)); }
    // The same, with what it wrote to its standard output in *output.
    int runExtension(const UserInfo& payload, const std::string& id, std::string* output) {
        const std::string file = group_.temporaryDirectory() + "/output-" + id + ".txt";
        const int code = waitExit(startExtension(payload, id, file));
        *output = platform::FileManager::defaultManager().contentsOfFile(file).value_or(std::string());
        return code;
    }

    // The extension's exit code; -1 when it did not exit (killed) or did not start.
    static int waitExit(pid_t pid) { return pid > 0 ? test::ChildProcess(pid).wait().exitCode() : -1; }

    // Starts the extension with the payload as the system would; its process id, or -1. Its standard
    // output goes to outputFile when one is named.
    pid_t startExtension(const UserInfo& payload, const std::string& id, const std::string& outputFile = "") {
        const std::string bundle = group_.makeExtension("NotificationService");
        const std::string program = bundle + "/NotificationService";
        std::filesystem::copy_file(NORVIA_PUSH_TEST_EXTENSION, program,
                                   std::filesystem::copy_options::skip_existing);  // may be running already
        const std::string payloadFile = group_.temporaryDirectory() + "/payload-" + id + ".json";
        platform::FileManager::defaultManager().writeFile(payloadFile, payload.dump(), true);

        std::vector<std::string> env = {
            "NORVIA_CONTAINER_ROOT=" + group_.containerRoot(),
            "NORVIA_SDK_BUNDLE=" + std::string(NORVIA_BINARY_DIR) + "/bin/NorviaVaask.bundle"};
        for (char** e = environ; *e; ++e) {
            const std::string entry = *e;
            if (entry.rfind("NORVIA_CONTAINER_ROOT=", 0) != 0 && entry.rfind("NORVIA_SDK_BUNDLE=", 0) != 0)
                env.push_back(entry);
        }
        std::vector<char*> envp;
        for (auto& e : env) envp.push_back(e.data());
        envp.push_back(nullptr);
        std::string arg0 = program, arg1 = payloadFile, arg2 = id, arg3 = "20";
        char* argv[] = {arg0.data(), arg1.data(), arg2.data(), arg3.data(), nullptr};
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        if (!outputFile.empty())
            posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, outputFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                             0600);
        pid_t pid = 0;
        const int rc = ::posix_spawn(&pid, program.c_str(), &actions, nullptr, argv, envp.data());
        posix_spawn_file_actions_destroy(&actions);
        return rc == 0 ? pid : -1;
    }

    static std::vector<std::string> urlIdentifiers() {
        std::vector<std::string> ids;
        for (const auto& [id, _] : StorageManager().getUrlsFromStorage().value_or(UrlTable{})) ids.push_back(id);
        return ids;
    }
};

// With one extension process per push, X records its button and waits for its image while C is
// built in a second process: C's pruning keeps X's entry, since X is still being built. An
// extension killed in the middle no longer counts: its entry goes at the next push.
TEST_F(ExtensionProcessTest, PruningKeepsTheEntriesOfBuildsInOtherProcesses) {
    for (const bool killed : {false, true}) {
        SCOPED_TRACE(killed ? "X is killed" : "X finishes");
        UserNotificationCenter::current().resetForTesting();
        StorageManager().defaultStorage()->removeObject(rawValue(StorageKey::nv_url));
        server_.clearRequests();
        test::HeldReply held;
        server_.on("GET", "/x.png", held.handler(test::LoopbackReply::text(200, png_, "image/png")));
        const UserInfo open = {{"action", "open"}, {"title", "Open"}, {"url", server_.url("/landing")}};
        const std::string x = killed ? "X-killed" : "X";
        const std::string c = killed ? "C-after-kill" : "C";

        const pid_t first = startExtension(
            payload({{"title", "X"}, {"n", {{"actions", {open}}, {"image", server_.url("/x.png")}}}}), x);
        ASSERT_GT(first, 0);
        ASSERT_TRUE(server_.waitForRequests(1));  // X stored its button and asked for its image
        if (killed) {
            ::kill(first, SIGKILL);
            EXPECT_EQ(waitExit(first), -1);
        }
        ASSERT_EQ(runExtension(payload({{"title", "C"}, {"n", {{"actions", {open}}}}}), c), 0);
        held.release();
        if (!killed) {
            ASSERT_EQ(waitExit(first), 0);
        }

        auto ids = urlIdentifiers();
        EXPECT_EQ(std::find(ids.begin(), ids.end(), x) != ids.end(), !killed);
        EXPECT_NE(std::find(ids.begin(), ids.end(), c), ids.end());
        if (!killed) {
            // X's "Open" is there for the tap.
            EXPECT_EQ(StorageManager().getUrlsFromStorage()->at(x).at("Open"), server_.url("/landing"));
        }
    }
}

TEST_F(ExtensionProcessTest, TheAppFindsWhatTheExtensionProcessBuilt) {
    server_.on("GET", "/img.png", test::LoopbackReply::text(200, png_, "image/png"));
    server_.on("GET", "/view", test::LoopbackReply::empty(204));
    const UserInfo open = {{"action", "open"}, {"title", "Open"}, {"url", server_.url("/landing")}};
    const UserInfo no = {{"action", "no"}, {"title", "No"}};
    const UserInfo alert = {{"title", "Hello"},
                            {"v", server_.url("/view")},
                            {"n",
                             {{"body", "Two buttons and an image"},
                              {"actions", {open, no}},
                              {"image", server_.url("/img.png")},
                              {"data", {{"url", server_.url("/tap")}, {"t", {server_.url("/conversion")}}}}}}};

    ASSERT_EQ(runExtension(payload(alert), "ext-1"), 0);

    // The notification, as the app's centre shows it.
    const auto delivered = UserNotificationCenter::current().deliveredNotifications();
    ASSERT_EQ(delivered.size(), 1u);
    const auto& content = delivered[0].request.content;
    EXPECT_EQ(delivered[0].request.identifier, "ext-1");
    EXPECT_EQ(content.title, "Hello");
    EXPECT_EQ(content.body, "Two buttons and an image");
    EXPECT_EQ(content.categoryIdentifier, "Norvia_categ_ext-1");
    ASSERT_EQ(content.attachments.size(), 1u);
    EXPECT_TRUE(std::filesystem::exists(content.attachments[0]->url().substr(std::string("file://").size())));

    // Its category, registered by the extension.
    bool found = false;
    for (const auto& c : UserNotificationCenter::current().notificationCategories()) {
        if (c.identifier != "Norvia_categ_ext-1") continue;
        found = true;
        ASSERT_EQ(c.actions.size(), 2u);
        EXPECT_EQ(c.actions[0].identifier, "Open");
        EXPECT_EQ(c.actions[1].identifier, "No");
    }
    EXPECT_TRUE(found);

    // The tables the extension wrote into the suite they share.
    StorageManager storage;
    const auto urls = storage.getUrlsFromStorage().value_or(UrlTable{});
    ASSERT_EQ(urls.count("ext-1"), 1u);
    EXPECT_EQ(urls.at("ext-1").count("Open"), 1u);
    EXPECT_EQ(urls.at("ext-1").count("No"), 0u);
    const auto conversions = storage.getCoversionsFromStorage().value_or(StringListMap{});
    ASSERT_EQ(conversions.count("ext-1"), 1u);
    EXPECT_EQ(conversions.at("ext-1"), std::vector<std::string>{server_.url("/conversion")});
    const auto own = storage.getArrayOfStringsFromStorage(StorageKey::nv_category).value_or(std::vector<std::string>{});
    EXPECT_NE(std::find(own.begin(), own.end(), "Norvia_categ_ext-1"), own.end());
}

// The extension attaches an image as the PNG form of its pixels, written as they are decoded,
// whatever its kind (a progressive JPEG's coefficients for the whole image, 1.8 MB at 640x480 4:4:4,
// go through a scratch file); a truncated image and a JPEG of more scans than any decode allows are
// no images: those notifications go out without attachment. (That no kind needs a buffer of the
// whole image is shown with an image at the extension's budget in ImageSourceTest.)
TEST_F(ExtensionProcessTest, TheExtensionAttachesImagesAsThePngFormOfTheirPixels) {
    using test::makeJpeg;
    using test::makePng;
    const std::string jpeg = makeJpeg(300, 200);
    const struct {
        const char* name;
        const char* file;
        std::string bytes;
        bool attached;
    } cases[] = {
        {"progressive JPEG", "progressive.jpg", makeJpeg(640, 480, {.progressive = true}), true},
        {"PNG", "stored.png", makePng(640, 480, {.compressionLevel = 0}), true},
        {"progressive 4:4:4 JPEG", "444.jpg", makeJpeg(640, 480, {.progressive = true, .fullChroma = true}), true},
        {"truncated JPEG", "truncated.jpg", jpeg.substr(0, jpeg.size() / 2), false},
        {"JPEG of too many scans", "scans.jpg", makeJpeg(64, 64, {.scans = platform::ui::Image::maxJpegScans + 1}),
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        server_.on("GET", std::string("/") + c.file, test::LoopbackReply::text(200, c.bytes, "image/jpeg"));
        const std::string id = std::string("image-") + c.file;
        ASSERT_EQ(
            runExtension(payload({{"title", "T"}, {"n", {{"image", server_.url(std::string("/") + c.file)}}}}), id), 0);
        std::vector<std::shared_ptr<platform::notifications::NotificationAttachment>> attachments;
        bool delivered = false;
        for (const auto& n : UserNotificationCenter::current().deliveredNotifications())
            if (n.request.identifier == id) {
                delivered = true;
                attachments = n.request.content.attachments;
            }
        ASSERT_TRUE(delivered);
        ASSERT_EQ(attachments.size(), c.attached ? 1u : 0u);
        if (!c.attached) continue;
        const auto file = platform::FileManager::defaultManager().contentsOfFile(
            attachments[0]->url().substr(std::string("file://").size()));
        ASSERT_TRUE(file);
        EXPECT_TRUE(*file == platform::ui::Image::fromData(c.bytes)->pngData());
    }
}

// A payload nested deeper than a user info may be, though small, is refused by the extension
// process when it arrives, with a line, and the process says it failed; one at the bound is built,
// stored and found by the app.
TEST_F(ExtensionProcessTest, APayloadNestedTooDeepIsRefusedOnArrivalAndOneAtTheBoundIsDelivered) {
    const auto nested = [&](const std::string& title, std::size_t depth) {
        UserInfo p = payload({{"title", title}, {"n", {{"cl", 1}}}});
        UserInfo* at = &p["deep"];  // level 2 of the payload
        for (std::size_t level = 2; level < depth; ++level) {
            *at = UserInfo::array({nullptr});
            at = &(*at)[0];
        }
        *at = UserInfo::array();
        return p;
    };
    const UserInfo deep = nested("deep", 200);
    ASSERT_LT(deep.dump().size(), 1000u);
    std::string output;
    EXPECT_NE(runExtension(deep, "deep", &output), 0);
    EXPECT_NE(output.find("The payload is nested deeper than " + std::to_string(platform::kMaxUserInfoDepth)),
              std::string::npos)
        << output;

    const UserInfo atBound = nested("at the bound", platform::kMaxUserInfoDepth);
    ASSERT_EQ(runExtension(atBound, "at-bound"), 0);
    const auto delivered = UserNotificationCenter::current().deliveredNotifications();
    ASSERT_EQ(delivered.size(), 1u);
    EXPECT_EQ(delivered[0].request.identifier, "at-bound");
    EXPECT_EQ(delivered[0].request.content.title, "at the bound");
    EXPECT_EQ(delivered[0].request.content.userInfo, atBound);
}

// Whatever else lies in the folder of builds under a flight's name (a FIFO, a folder, a link) is
// passed over: the next push's pruning, inside the suite's transaction, neither waits on it nor
// counts it, and the extension process delivers.
TEST_F(ExtensionProcessTest, PruningPassesOverWhatIsNoFlightFileInTheFolderOfBuilds) {
    const auto container = platform::FileManager::defaultManager().containerPath(StorageManager::suiteName());
    ASSERT_TRUE(container);
    const std::string builds = *container + "/Library/NorviaVaask/Builds";
    std::filesystem::create_directories(builds + "/folder.build");
    ASSERT_EQ(::mkfifo((builds + "/fifo.build").c_str(), 0600), 0);
    // A link to what would be a live flight of "gone" (begun now on the extension's clock).
    const double now = std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
    const std::string elsewhere = group_.temporaryDirectory() + "/elsewhere.txt";
    platform::FileManager::defaultManager().writeFile(elsewhere, std::to_string(now) + "\ngone", true);
    const int held = ::open(elsewhere.c_str(), O_RDONLY | O_CLOEXEC);  // locked, as a building process does
    ASSERT_GE(held, 0);
    ASSERT_EQ(::flock(held, LOCK_SH), 0);
    ASSERT_EQ(::symlink(elsewhere.c_str(), (builds + "/link.build").c_str()), 0);
    StorageManager().set(UrlTable{{"gone", {{"Open", "a"}}}}, StorageKey::nv_url);

    const UserInfo open = {{"action", "open"}, {"title", "Open"}, {"url", server_.url("/landing")}};
    ASSERT_EQ(runExtension(payload({{"title", "C"}, {"n", {{"actions", {open}}}}}), "C"), 0);
    EXPECT_EQ(urlIdentifiers(), std::vector<std::string>{"C"});
    EXPECT_EQ(UserNotificationCenter::current().deliveredNotifications().size(), 1u);
    ::close(held);
}

}  // namespace
}  // namespace norvia
