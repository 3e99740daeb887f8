// Start-up against a suite that another process holds locked: initialize() on the host's thread
// does not wait for the lock, and what start-up decides on what is stored waits until it can be read.
#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "ChildChecks.h"
#include "ChildProcess.h"
#include "Eventually.h"
#include "HeldDatabase.h"
#include "ManualClockScope.h"
#include "NorviaPlatform/UIApplication.h"
#include "NorviaPlatform/UserNotifications.h"
#include "NorviaVaask/NorviaVaask.h"
#include "TempAppGroup.h"
#include "core/Storage.h"

using norvia::StorageKey;
using norvia::StorageManager;
using norvia::platform::PlistValue;
using norvia::test::eventually;
using norvia::test::ManualClockScope;
using norvia::test::TempAppGroup;

namespace {

// What a process started now reads from the suite's database: runs check in a forked child, which
// opens connections of its own and sees none of this process's pending writes.
bool freshProcessSees(const std::function<bool()>& check) {
    return norvia::test::runInChild([&] { return check() ? 0 : 1; }).exitCode() == 0;
}

class StartupSuiteLockTest : public ::testing::Test {
protected:
    TempAppGroup group{"com.example.host"};
};

}  // namespace

// Another process holds the suite's write lock (inside a read-modify-write of its own) for as long
// as the test likes: start-up on the host's thread returns at once (well within the bound here),
// and every value it stored lands once the lock frees.
TEST_F(StartupSuiteLockTest, InitializeReturnsAtOnceWhileAnotherProcessHoldsTheSuite) {
    norvia::platform::notifications::UserNotificationCenter::current().resetForTesting();
    norvia::platform::ui::Application::shared().resetForTesting();
    ManualClockScope clock(1700000000.75);
    int held[2], release[2];
    ASSERT_EQ(::pipe(held), 0);
    ASSERT_EQ(::pipe(release), 0);
    norvia::test::ChildProcess holder([&] {  // before this process opens the suite
        ::close(held[0]);
        ::close(release[1]);
        const bool ok = StorageManager().defaultStorage()->update("holder", [&](std::optional<PlistValue>) {
            char c = 'h';
            if (::write(held[1], &c, 1) != 1 || ::read(release[0], &c, 1) != 1) ::_exit(2);
            return std::optional<PlistValue>(PlistValue(true));
        });
        return ok ? 0 : 1;
    });
    ASSERT_TRUE(holder.started());
    ::close(held[1]);
    ::close(release[0]);
    char c;
    ASSERT_EQ(::read(held[0], &c, 1), 1);

    const auto started = std::chrono::steady_clock::now();
    norvia::NorviaVaask::initialize(norvia::NorviaBuilder("").build());
    const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    EXPECT_LT(took, 2.0);
    StorageManager s;
    EXPECT_GT(s.defaultStorage()->pendingWriteCount(), 0u);
    EXPECT_EQ(s.getIntFromStorage(StorageKey::nv_session_num), 1);  // seen here at once

    ASSERT_EQ(::write(release[1], "r", 1), 1);
    EXPECT_EQ(holder.wait().exitCode(), 0);
    // The rest of start-up (the default endpoints) follows once the session's writes are stored.
    EXPECT_TRUE(eventually([&] {
        return s.defaultStorage()->pendingWriteCount() == 0 && s.getStringFromStorage(StorageKey::nv_config_url);
    }));
    EXPECT_TRUE(eventually([&] { return s.defaultStorage()->pendingWriteCount() == 0; }));
    EXPECT_TRUE(freshProcessSees([] {
        StorageManager t;
        return t.getIntFromStorage(StorageKey::nv_session_num) == 1 &&
               t.getIntFromStorage(StorageKey::nv_visitedPCount) == 0 &&
               t.getStringFromStorage(StorageKey::nv_uniq_session_id) &&
               t.getStringFromStorage(StorageKey::nv_uniq_session_first_time) &&
               t.getStringFromStorage(StorageKey::nv_activity_url) &&
               t.getStringFromStorage(StorageKey::nv_config_url) && t.defaultStorage()->boolValue("holder");
    }));
    for (int fd : {held[0], release[1]}) ::close(fd);
}

namespace {

std::string suiteDatabase(const TempAppGroup& group) {
    const std::string suite = group.sdkSuiteName();
    return group.containerRoot() + "/" + suite + "/Library/Preferences/" + suite + ".sqlite";
}

// Two processes of the app start at once while another process holds the suite. Each makes the
// installation's id in a kept update; the one that commits first makes it and the other finds it, so
// there is one id, and neither process ever sees its id change (it is not seen before it is stored).
// (In a copy of the test program run afresh: the apps start threads of their own, which a child of a
// process with threads may not.)
[[noreturn]] void twoStartsUnderAHeldSuite() {
    norvia::test::ChildChecks check;
    {
        TempAppGroup group{"com.example.host"};
        check(StorageManager().defaultStorage()->set("exists", true), "the suite exists");
        norvia::test::HeldDatabase held(suiteDatabase(group));
        check(held.held(), "the suite is held");
        int started[2], go[2];
        if (::pipe(started) != 0 || ::pipe(go) != 0) std::_Exit(1);
        std::vector<norvia::test::ChildProcess> apps;
        for (int a = 0; a < 2; ++a)
            apps.emplace_back(
                [&] {
                    norvia::NorviaVaask::initialize(norvia::NorviaBuilder("").build());
                    char c = 's';
                    if (::write(started[1], &c, 1) != 1) return 2;
                    // Every id this process sees, from the start until its writes are stored.
                    std::vector<std::string> seen;
                    auto note = [&] {
                        if (auto id = StorageManager().getStringFromStorage(StorageKey::nv_uniq_session_id))
                            if (seen.empty() || seen.back() != *id) seen.push_back(*id);
                    };
                    note();
                    pollfd p{go[0], POLLIN, 0};
                    while (::poll(&p, 1, 1) == 0) note();
                    auto suite = StorageManager().defaultStorage();
                    while (!suite->waitUntilCommitted(std::chrono::milliseconds(5))) note();
                    note();
                    if (seen.size() != 1) return 3;
                    std::printf("id %s\n", seen[0].c_str());
                    std::fflush(stdout);
                    return 0;
                },
                norvia::test::ChildOptions{.captureOutput = true});
        char c;
        for (int a = 0; a < 2; ++a) check(::read(started[0], &c, 1) == 1, "an app started");
        held.release();
        check(::write(go[1], "gg", 2) == 2, "go");
        std::vector<std::string> ids;
        for (auto& app : apps) {
            const auto end = app.wait();
            check(end.exitCode() == 0, "an app saw one id: " + std::to_string(end.code()) + " " + end.output);
            const auto at = end.output.find("id ");
            ids.push_back(at == std::string::npos ? "" : end.output.substr(at, end.output.find('\n', at) - at));
        }
        check(ids[0] == ids[1], "both saw the same id: " + ids[0] + " / " + ids[1]);
        StorageManager s;
        check(eventually([&] { return s.getIntFromStorage(StorageKey::nv_session_num) == 2; }), "both starts counted");
        check("id " + s.getStringFromStorage(StorageKey::nv_uniq_session_id).value_or("?") == ids[0],
              "the stored id is the one they saw");
    }
    check.exit();
}

// Start-up while another process holds the suite's set-up lock (the suite cannot be read yet):
// initialize() returns at once, and the steps that read and decide wait for the suite, so the
// stored endpoints of a registered installation stay and the session is counted.
[[noreturn]] void aStartUnderAHeldSetUpLock() {
    norvia::test::ChildChecks check;
    {
        TempAppGroup group{"com.example.host"};
        {
            StorageManager s;
            s.set(true, StorageKey::nv_reg);
            s.set(int64_t{4}, StorageKey::nv_session_num);
            s.set(std::string("https://remote.example/activity"), StorageKey::nv_activity_url);
            s.set(std::string("https://remote.example/conf"), StorageKey::nv_config_url);
        }
        norvia::test::HeldDatabase setUp(suiteDatabase(group), norvia::test::HeldDatabase::Lock::setUp);
        check(setUp.held(), "the set-up lock is held");
        int started[2];
        if (::pipe(started) != 0) std::_Exit(1);
        norvia::test::ChildProcess app([&] {  // a new process: the suite is not open in it yet
            const auto begin = std::chrono::steady_clock::now();
            norvia::NorviaVaask::initialize(norvia::NorviaBuilder("").build());
            if (std::chrono::steady_clock::now() - begin > std::chrono::seconds(2)) return 2;
            char c = 's';
            if (::write(started[1], &c, 1) != 1) return 3;
            StorageManager s;
            if (!eventually([&] { return s.getIntFromStorage(StorageKey::nv_session_num) == 5; })) return 4;
            return s.defaultStorage()->waitUntilCommitted(std::chrono::seconds(30)) ? 0 : 5;
        });
        char c;
        check(::read(started[0], &c, 1) == 1, "initialize returned");
        setUp.release();
        const auto end = app.wait();
        check(end.exitCode() == 0, "the app counted its session: " + std::to_string(end.code()));
        StorageManager s;
        check(eventually([&] { return s.getIntFromStorage(StorageKey::nv_session_num) == 5; }), "five sessions");
        check(s.getStringFromStorage(StorageKey::nv_activity_url) == "https://remote.example/activity",
              "the stored activity endpoint stays");
        check(s.getStringFromStorage(StorageKey::nv_config_url) == "https://remote.example/conf",
              "the stored configuration endpoint stays");
    }
    check.exit();
}

}  // namespace

TEST(StartupUnderHeldLocks, TwoStartsUnderAHeldSuiteMakeOneInstallationIdThatNeverChanges) {
    norvia::test::ReexecutedDeathTests reexecuted;
    EXPECT_EXIT(twoStartsUnderAHeldSuite(), ::testing::ExitedWithCode(0), "");
}

TEST(StartupUnderHeldLocks, AStartUnderAHeldSetUpLockKeepsTheStoredEndpointsAndCountsTheSession) {
    norvia::test::ReexecutedDeathTests reexecuted;
    EXPECT_EXIT(aStartUnderAHeldSetUpLock(), ::testing::ExitedWithCode(0), "");
}
