// Start-up against a suite that another process holds locked: initialize() on the host's thread
// does not wait for the lock.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <optional>
#include <thread>

#include "ChildProcess.h"
#include "Eventually.h"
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
