// The app and its notification service extension as two processes: the extension (a program of its
// own, started from an extension bundle of the test's app group) builds a rich push through the SDK
// and delivers it; the app then finds the notification, its category and the stored tables.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "ChildProcess.h"
#include "Eventually.h"
#include "HeldDatabase.h"
#include "NorviaPlatform/FileManager.h"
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

    // The extension's exit code; -1 when it did not exit (killed) or did not start.
    static int waitExit(pid_t pid) { return pid > 0 ? test::ChildProcess(pid).wait().exitCode() : -1; }

    // Starts the extension with the payload as the system would; its process id, or -1.
    pid_t startExtension(const UserInfo& payload, const std::string& id) {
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
        pid_t pid = 0;
        if (::posix_spawn(&pid, program.c_str(), nullptr, nullptr, argv, envp.data()) != 0) return -1;
        return pid;
    }

    std::string suiteDatabase() const {
        const std::string suite = group_.sdkSuiteName();
        return group_.containerRoot() + "/" + suite + "/Library/Preferences/" + suite + ".sqlite";
    }
    std::string centreDatabase() const {
        return group_.containerRoot() + "/group." + group_.hostBundleId() +
               "/Library/UserNotifications/notifications.sqlite";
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

// Two extension processes record their buttons while a third process holds the suite: each keeps
// its read-modify-write of "nv_url", which runs again on what is stored when it commits, so neither
// build's entry overwrites the other's (each notification keeps a working "Open").
TEST_F(ExtensionProcessTest, TwoBuildsKeepTheirButtonsWhileAnotherProcessHoldsTheSuite) {
    StorageManager().defaultStorage()->removeObject(rawValue(StorageKey::nv_url));
    const UserInfo open = {{"action", "open"}, {"title", "Open"}, {"url", server_.url("/landing")}};
    test::HeldDatabase held(suiteDatabase());
    ASSERT_TRUE(held.held());
    const pid_t x = startExtension(payload({{"title", "X"}, {"n", {{"actions", {open}}}}}), "X");
    const pid_t y = startExtension(payload({{"title", "Y"}, {"n", {{"actions", {open}}}}}), "Y");
    // Both deliver (the centre is free) and leave, their suite writes in their journals or still
    // waiting at exit.
    EXPECT_EQ(waitExit(x), 0);
    EXPECT_EQ(waitExit(y), 0);
    held.finish();
    EXPECT_TRUE(test::eventually([] {
        const auto ids = urlIdentifiers();
        return std::find(ids.begin(), ids.end(), "X") != ids.end() &&
               std::find(ids.begin(), ids.end(), "Y") != ids.end();
    }));
    const auto urls = StorageManager().getUrlsFromStorage().value_or(UrlTable{});
    for (const char* id : {"X", "Y"}) {
        ASSERT_EQ(urls.count(id), 1u) << id;
        EXPECT_EQ(urls.at(id).at("Open"), server_.url("/landing")) << id;
    }
}

// The app holds the notification centre's store for a second and a half while the extension
// delivers: the extension waits for its notification to be stored, and it is.
TEST_F(ExtensionProcessTest, TheExtensionDeliversWhileTheAppHoldsTheCentreForAWhile) {
    ASSERT_TRUE(UserNotificationCenter::current().deliveredNotifications().empty());  // the store exists
    test::HeldDatabase held(centreDatabase());
    ASSERT_TRUE(held.held());
    const pid_t extension = startExtension(payload({{"title", "While held"}}), "held-1");
    ASSERT_GT(extension, 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));  // how long the app holds the store
    held.release();
    EXPECT_EQ(waitExit(extension), 0);
    const auto delivered = UserNotificationCenter::current().deliveredNotifications();
    ASSERT_EQ(delivered.size(), 1u);
    EXPECT_EQ(delivered[0].request.identifier, "held-1");
    EXPECT_EQ(delivered[0].request.content.title, "While held");
}

// A build hands its notification over while the app holds the centre's store: the build stays in
// flight until the centre has stored it, so another push's pruning meanwhile keeps its entry.
TEST_F(ExtensionProcessTest, ABuildHandedOverWhileTheCentreIsHeldStaysInFlightUntilStored) {
    StorageManager().defaultStorage()->removeObject(rawValue(StorageKey::nv_url));
    ASSERT_TRUE(UserNotificationCenter::current().deliveredNotifications().empty());  // the store exists
    const UserInfo open = {{"action", "open"}, {"title", "Open"}, {"url", server_.url("/landing")}};
    auto held = std::make_unique<test::HeldDatabase>(centreDatabase());
    ASSERT_TRUE(held->held());
    const pid_t first = startExtension(payload({{"title", "A"}, {"n", {{"actions", {open}}}}}), "A");
    // A build has handed over once its add waits for the lock, kept in its process's journal.
    const std::string journals = centreDatabase() + ".journals";
    auto handedOver = [&](size_t builds) {
        return test::eventually([&] {
            std::error_code ec;
            size_t n = 0;
            for (const auto& e : std::filesystem::directory_iterator(journals, ec)) n += e.file_size(ec) > 0;
            return n >= builds;
        });
    };
    ASSERT_TRUE(handedOver(1));
    // B prunes as it starts, and hands over after.
    const pid_t second = startExtension(payload({{"title", "B"}, {"n", {{"actions", {open}}}}}), "B");
    ASSERT_TRUE(handedOver(2));
    held.reset();
    EXPECT_EQ(waitExit(first), 0);
    EXPECT_EQ(waitExit(second), 0);
    const auto ids = urlIdentifiers();
    EXPECT_NE(std::find(ids.begin(), ids.end(), "A"), ids.end());
    EXPECT_NE(std::find(ids.begin(), ids.end(), "B"), ids.end());
    EXPECT_EQ(UserNotificationCenter::current().deliveredNotifications().size(), 2u);
}

}  // namespace
}  // namespace norvia
