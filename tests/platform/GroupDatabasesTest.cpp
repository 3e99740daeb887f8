// The app group's two databases, the user-defaults suite and the notification centre's store, as
// processes of the group see them when another process holds a lock, a file is damaged or set
// aside, the disk or the folder cannot take writes, or a process ends with writes it kept. Both
// stores stand on one engine: the cases that hold for both run against each.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/capability.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "ChildChecks.h"
#include "ChildProcess.h"
#include "ConsoleCapture.h"
#include "Eventually.h"
#include "HeldDatabase.h"
#include "NorviaPlatform/Dispatch.h"
#include "NorviaPlatform/FileManager.h"
#include "NorviaPlatform/UserDefaults.h"
#include "NorviaPlatform/UserNotifications.h"
#include "TempAppGroup.h"

using norvia::platform::FileManager;
using norvia::platform::PlistValue;
using norvia::platform::UserDefaults;
using norvia::platform::notifications::NotificationContent;
using norvia::platform::notifications::NotificationError;
using norvia::platform::notifications::NotificationErrorCode;
using norvia::platform::notifications::NotificationRequest;
using norvia::platform::notifications::TimeIntervalNotificationTrigger;
using norvia::platform::notifications::UserNotificationCenter;
using norvia::test::ChildOptions;
using norvia::test::ChildProcess;
using norvia::test::ConsoleCapture;
using norvia::test::eventually;
using norvia::test::HeldDatabase;
using norvia::test::TempAppGroup;

namespace {

#if defined(NORVIA_SANITIZED)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif

std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Rows of a table as another program reads them (a plain connection of its own).
int countRows(const std::string& database, const std::string& where) {
    sqlite3* db = nullptr;
    int n = -1;
    if (sqlite3_open_v2(database.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
        sqlite3_busy_timeout(db, 5000);
        sqlite3_stmt* st = nullptr;
        if (sqlite3_prepare_v2(db, ("SELECT count(*) FROM " + where).c_str(), -1, &st, nullptr) == SQLITE_OK &&
            sqlite3_step(st) == SQLITE_ROW)
            n = sqlite3_column_int(st, 0);
        sqlite3_finalize(st);
    }
    sqlite3_close_v2(db);
    return n;
}

bool runSql(const std::string& database, const std::string& sql) {
    sqlite3* db = nullptr;
    bool ok = sqlite3_open_v2(database.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) == SQLITE_OK;
    if (ok) {
        sqlite3_busy_timeout(db, 5000);
        ok = sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr) == SQLITE_OK;
    }
    sqlite3_close_v2(db);
    return ok;
}

// CPU time this process has used, in seconds.
double cpuSeconds() {
    rusage u{};
    ::getrusage(RUSAGE_SELF, &u);
    return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
           static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// One of the two stores, as a test drives it: where its database is, a write of a value (in this
// process) and whether a value is held. The centre's values are the identifiers of delivered
// notifications.
struct Store {
    const char* name;
    std::function<std::string(const TempAppGroup&)> database;
    std::function<void(const TempAppGroup&, const std::string& value)> write;
    std::function<bool(const TempAppGroup&, const std::string& value)> holds;
    // The table the values are rows of, for another program's count ("defaults", "delivered").
    const char* table;
};

const Store kSuite{
    "suite",
    [](const TempAppGroup& g) {
        return g.containerRoot() + "/" + g.sdkSuiteName() + "/Library/Preferences/" + g.sdkSuiteName() + ".sqlite";
    },
    [](const TempAppGroup& g, const std::string& value) { UserDefaults::suite(g.sdkSuiteName())->set(value, value); },
    [](const TempAppGroup& g, const std::string& value) {
        return UserDefaults::suite(g.sdkSuiteName())->string(value) == value;
    },
    "defaults",
};

const Store kCentre{
    "centre",
    [](const TempAppGroup& g) {
        return g.containerRoot() + "/group." + g.hostBundleId() + "/Library/UserNotifications/notifications.sqlite";
    },
    [](const TempAppGroup&, const std::string& value) {
        UserNotificationCenter::current().add(NotificationRequest(value, NotificationContent{}));
    },
    [](const TempAppGroup&, const std::string& value) {
        for (const auto& n : UserNotificationCenter::current().deliveredNotifications())
            if (n.request.identifier == value) return true;
        return false;
    },
    "delivered",
};

const Store* const kStores[] = {&kSuite, &kCentre};

std::string storeName(const ::testing::TestParamInfo<const Store*>& info) { return info.param->name; }

// Each case in a child of its own: the store is opened there first, as by a process that starts.
class EachStore : public ::testing::TestWithParam<const Store*> {
protected:
    const Store& store() const { return *GetParam(); }
    TempAppGroup group;
};

// ---- damaged files ---------------------------------------------------------------------------------

// A database file that is garbage, cut short or cut to nothing is set aside with its log files, said
// on the console with both paths, and a new database takes the writes: never a store kept in memory
// launch after launch.
TEST_P(EachStore, ADamagedFileIsSetAsideWithALineAndANewOneStarted) {
    // A real database of the store, cut in half.
    std::string truncated;
    {
        const auto end = norvia::test::runInChild([&] {
            for (int i = 0; i < 40; ++i) store().write(group, "donor-" + std::to_string(i) + std::string(2000, 'x'));
            return runSql(store().database(group), "PRAGMA wal_checkpoint(TRUNCATE)") ? 0 : 1;
        });
        ASSERT_EQ(end.exitCode(), 0) << end;
        truncated = readFile(store().database(group));
        ASSERT_GT(truncated.size(), 40000u);
        truncated.resize(truncated.size() / 2);
    }
    const std::vector<std::pair<const char*, std::string>> cases = {
        {"garbage", "this is not a database at all\n"},
        {"truncated", truncated},
        {"zero-length", ""},
    };
    for (const auto& [name, bytes] : cases) {
        SCOPED_TRACE(name);
        const std::string path = store().database(group);
        const std::string folder = path.substr(0, path.rfind('/'));
        std::filesystem::remove_all(folder);
        ASSERT_TRUE(FileManager::defaultManager().createDirectory(folder, true));
        ASSERT_TRUE(FileManager::defaultManager().writeFile(path, bytes, false));
        const auto end = norvia::test::runInChild(
            [&] {
                store().write(group, "after");
                return store().holds(group, "after") ? 0 : 1;
            },
            ChildOptions{.captureOutput = true});
        EXPECT_EQ(end.exitCode(), 0) << end;
        std::vector<std::string> setAside;
        for (const auto& entry : std::filesystem::directory_iterator(folder)) {
            const std::string file = entry.path().filename().string();
            if (file.find(".damaged-") != std::string::npos && file.find("-wal") == std::string::npos &&
                file.find("-shm") == std::string::npos)
                setAside.push_back(entry.path().string());
        }
        ASSERT_EQ(setAside.size(), 1u);
        EXPECT_EQ(readFile(setAside[0]), bytes);
        EXPECT_NE(end.output.find(path + " could not be read; it was set aside as " + setAside[0]), std::string::npos)
            << end.output;
        EXPECT_EQ(countRows(path, std::string(store().table)), 1);
    }
}

// Another process sets the database aside (it found it damaged) and starts a new one while this
// process has the old one open: this process's next write goes to the new one, where every process
// sees it, not to the file that was set aside.
TEST_P(EachStore, ADatabaseSetAsideByAnotherProcessIsFollowed) {
    store().write(group, "before");
    ASSERT_TRUE(store().holds(group, "before"));
    const std::string path = store().database(group);
    const auto other = norvia::test::runInChild([&] {
        for (const char* suffix : {"", "-wal", "-shm"})
            std::rename((path + suffix).c_str(), (path + ".damaged-test" + suffix).c_str());
        store().write(group, "from-the-other");
        return store().holds(group, "from-the-other") ? 0 : 1;
    });
    ASSERT_EQ(other.exitCode(), 0) << other;
    store().write(group, "after");
    EXPECT_TRUE(store().holds(group, "after"));
    EXPECT_TRUE(store().holds(group, "from-the-other"));
    EXPECT_EQ(countRows(path, std::string(store().table) + " WHERE " +
                                  (store().table == std::string("defaults") ? "key" : "identifier") + " = 'after'"),
              1);
}

// ---- errors other than a busy lock -------------------------------------------------------------------

enum class Cause { databaseIsAFolder, fileSizeLimit, readOnlyFolder };

// Makes permissions hold for this process even when it runs as root: the capabilities that pass over
// them leave its effective set (the owner of a file may still change its mode).
bool obeyPermissions() {
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3] = {};
    if (::syscall(SYS_capget, &header, data) != 0) return false;
    for (int cap : {CAP_DAC_OVERRIDE, CAP_DAC_READ_SEARCH}) data[cap / 32].effective &= ~(1u << (cap % 32));
    return ::syscall(SYS_capset, &header, data) == 0;
}

// In a copy of the test program run afresh (the centre's completions start its queue, which a child
// of a process with threads may not): the cause set up, 20 writes that need more room than the files
// have, then 2 s of waiting. One line names the path and the error, completions hear of it, and the
// waiting costs at most a twentieth of a core.
[[noreturn]] void errorIsSaidOnceAndTriedAgainOnceASecond(const Store& store, Cause cause) {
    norvia::test::ChildChecks check;
    {
        TempAppGroup group;
        ConsoleCapture console;
        const std::string path = store.database(group);
        const std::string folder = path.substr(0, path.rfind('/'));
        auto& fm = FileManager::defaultManager();
        if (cause == Cause::databaseIsAFolder) {
            check(fm.createDirectory(path, true), "a folder where the database should be");
        } else if (cause == Cause::readOnlyFolder) {
            // Made by another process of the group, so that this one opens the store only once it
            // cannot be written (a connection opened before keeps writing through its open files).
            check(norvia::test::runInChild([&] {
                      store.write(group, "first");
                      return store.holds(group, "first") ? 0 : 1;
                  }).exitCode() == 0,
                  "another process made the store");
            check(obeyPermissions(), "permissions hold for this process");
            ::chmod(folder.c_str(), 0500);
            for (const char* suffix : {"", "-wal", "-shm"}) ::chmod((path + suffix).c_str(), 0400);
        } else {
            store.write(group, "first");
            check(store.holds(group, "first"), "the store took a first write");
            ::signal(SIGXFSZ, SIG_IGN);
            {
                struct stat db {
                }, wal{};
                ::stat(path.c_str(), &db);
                ::stat((path + "-wal").c_str(), &wal);
                const auto size = static_cast<rlim_t>(std::max(db.st_size, wal.st_size));
                const rlimit limit{size, size};
                check(::setrlimit(RLIMIT_FSIZE, &limit) == 0, "the file size limit is set");
            }
        }
        std::atomic<int> errors{0};
        const std::string big(256 * 1024, 'v');
        for (int i = 0; i < 20; ++i) {
            const std::string id = "w" + std::to_string(i);
            if (&store == &kCentre) {
                NotificationContent c;
                c.body = big;
                UserNotificationCenter::current().add(
                    NotificationRequest(id, c), [&errors](std::optional<NotificationError> e) {
                        if (e && e->code == NotificationErrorCode::notificationNotStored) ++errors;
                    });
            } else {
                UserDefaults::suite(group.sdkSuiteName())->set(id, id + big);
            }
        }
        if (&store == &kCentre) check(eventually([&] { return errors == 20; }), "every completion heard of the error");
        else check(UserDefaults::suite(group.sdkSuiteName())->pendingWriteCount() == 20, "the writes are kept");
        const double before = cpuSeconds();
        std::this_thread::sleep_for(std::chrono::seconds(2));
        const double used = cpuSeconds() - before;
        check(used < (kSanitized ? 0.4 : 0.1), "the wait cost " + std::to_string(used) + " s of CPU in 2 s");
        // One line names the database and the error; none is said twice (a folder that cannot be
        // written also has a line of its own for the journal that kept writes cannot have).
        size_t lines = 0;
        std::set<std::string> said;
        bool repeated = false;
        for (const auto& line : console.lines()) {
            lines += line.find(path + " cannot be") != std::string::npos;
            repeated = !said.insert(line).second || repeated;
        }
        check(lines == 1 && !repeated, "one line names the database and the error: " + console.text());
        const std::string text = console.text();
        check(text.find("unable to open") != std::string::npos || text.find("disk") != std::string::npos ||
                  text.find("I/O") != std::string::npos || text.find("readonly") != std::string::npos ||
                  text.find("Permission") != std::string::npos,
              "the line names the error: " + text);
        if (cause == Cause::readOnlyFolder) ::chmod(folder.c_str(), 0700);
    }
    check.exit();
}

class StoreErrors : public ::testing::TestWithParam<std::tuple<const Store*, Cause>> {};

// What stands in the way of every write: a folder where the database file should be, a file size
// limit (a full disk, as the file system reports it), or a folder that cannot be written.
TEST_P(StoreErrors, AnErrorOtherThanABusyLockIsSaidOnceAndTriedAgainOnceASecond) {
    const auto [store, cause] = GetParam();
    norvia::test::ReexecutedDeathTests reexecuted;
    EXPECT_EXIT(errorIsSaidOnceAndTriedAgainOnceASecond(*store, cause), ::testing::ExitedWithCode(0), "");
}

using StoreAndCause = std::tuple<const Store*, Cause>;

std::string storeAndCauseName(const ::testing::TestParamInfo<StoreAndCause>& info) {
    static const char* const kCauses[] = {"databaseIsAFolder", "fileSizeLimit", "readOnlyFolder"};
    return std::string(std::get<0>(info.param)->name) + "_" + kCauses[static_cast<int>(std::get<1>(info.param))];
}

INSTANTIATE_TEST_SUITE_P(Both, StoreErrors,
                         ::testing::Combine(::testing::ValuesIn(kStores),
                                            ::testing::Values(Cause::databaseIsAFolder, Cause::fileSizeLimit,
                                                              Cause::readOnlyFolder)),
                         storeAndCauseName);

INSTANTIATE_TEST_SUITE_P(Both, EachStore, ::testing::ValuesIn(kStores), storeName);

// ---- writes kept behind a lock -------------------------------------------------------------------------

class KeptWrites : public ::testing::Test {
protected:
    void SetUp() override { UserNotificationCenter::current().resetForTesting(); }
    void TearDown() override { UserNotificationCenter::current().resetForTesting(); }
    TempAppGroup group;
    std::string suiteName = group.sdkSuiteName();
    std::string suitePath() const { return kSuite.database(group); }
};

// Eight processes add 1 to one counter 200 times each while another process holds the suite: every
// kept update runs again on the value stored when it commits, so all 1,600 count. Two processes
// each add their own entry to one dictionary the same way, and both entries stay.
TEST_F(KeptWrites, AnUpdateRunsAgainOnTheValueStoredWhenItCommits) {
    constexpr int kProcesses = 8, kIncrements = 200;
    ASSERT_TRUE(UserDefaults::suite(suiteName)->set("counter", 0));
    HeldDatabase held(suitePath());
    ASSERT_TRUE(held.held());
    int called[2], go[2];
    ASSERT_EQ(::pipe(called), 0);
    ASSERT_EQ(::pipe(go), 0);
    std::vector<ChildProcess> writers;
    for (int p = 0; p < kProcesses; ++p)
        writers.emplace_back([&, p] {
            auto ud = UserDefaults::suite(suiteName);
            for (int i = 0; i < kIncrements; ++i)
                if (!ud->update("counter", [](std::optional<PlistValue> v) {
                        return std::optional<PlistValue>(PlistValue((v ? v->integerValue().value_or(0) : 0) + 1));
                    }))
                    return 1;
            const std::string entry = "entry-" + std::to_string(p);
            if (!ud->update("table", [entry](std::optional<PlistValue> v) {
                    norvia::platform::PlistDictionary d =
                        v ? v->dictionaryValue().value_or(norvia::platform::PlistDictionary{})
                          : norvia::platform::PlistDictionary{};
                    d[entry] = PlistValue("open");
                    return std::optional<PlistValue>(PlistValue(d));
                }))
                return 2;
            // Every call kept (the suite is held): this process sees its own.
            if (ud->integer("counter") != kIncrements || ud->pendingWriteCount() != kIncrements + 1) return 3;
            char c = 'c';
            if (::write(called[1], &c, 1) != 1 || ::read(go[0], &c, 1) != 1) return 4;
            return ud->waitUntilCommitted(std::chrono::seconds(60)) ? 0 : 5;
        });
    char c;
    for (int p = 0; p < kProcesses; ++p) ASSERT_EQ(::read(called[0], &c, 1), 1);
    held.release();
    const std::string goBytes(kProcesses, 'g');
    ASSERT_EQ(::write(go[1], goBytes.data(), goBytes.size()), static_cast<ssize_t>(goBytes.size()));
    for (auto& w : writers) EXPECT_EQ(w.wait().exitCode(), 0);
    for (int fd : {called[0], called[1], go[0], go[1]}) ::close(fd);
    auto ud = UserDefaults::suite(suiteName);
    EXPECT_EQ(ud->integer("counter"), kProcesses * kIncrements);
    const auto table = ud->dictionary("table");
    ASSERT_TRUE(table);
    EXPECT_EQ(table->size(), static_cast<size_t>(kProcesses));
}

// A write is ordered after the stored write it has seen, whatever the clocks say: another process
// whose clock runs two seconds ahead wrote the key; a later set here wins, committed at once or kept
// behind a lock.
TEST_F(KeptWrites, AWriteIsOrderedAfterWhatItHasSeenWhateverTheClocks) {
    auto ud = UserDefaults::suite(suiteName);
    for (bool kept : {false, true}) {
        SCOPED_TRACE(kept ? "kept" : "at once");
        const std::string key = kept ? "k-kept" : "k-now";
        ASSERT_TRUE(ud->set(key, "mine"));
        const auto ahead = std::chrono::duration_cast<std::chrono::nanoseconds>(
                               std::chrono::system_clock::now().time_since_epoch() + std::chrono::seconds(2))
                               .count();
        ASSERT_TRUE(
            runSql(suitePath(), "UPDATE defaults SET value = (SELECT value FROM defaults WHERE key = 'k-now'), at = " +
                                    std::to_string(ahead) + " WHERE key = '" + key + "'"));
        std::optional<HeldDatabase> held;
        if (kept) {
            held.emplace(suitePath());
            ASSERT_TRUE(held->held());
        }
        ASSERT_TRUE(ud->set(key, "later"));
        EXPECT_EQ(ud->pendingWriteCount(), kept ? 1u : 0u);
        if (held) held->finish();
        ASSERT_TRUE(ud->waitUntilCommitted(std::chrono::seconds(30)));
        EXPECT_EQ(ud->string(key), "later");
    }
}

// While the suite's set-up lock is held by another process, the suite cannot be read: it says so
// instead of reading as empty, and a wait for it ends once the lock frees.
TEST_F(KeptWrites, ASuiteThatCannotBeOpenedYetIsNotReadAsEmpty) {
    const std::string path = suitePath();
    ASSERT_TRUE(FileManager::defaultManager().createDirectory(path.substr(0, path.rfind('/')), true));
    {
        auto ud = UserDefaults::suite(suiteName + ".x");  // an earlier process made the suite
        (void)ud;
    }
    ASSERT_TRUE(norvia::test::runInChild([&] {
                    return UserDefaults::suite(suiteName)->set("stored", 1) ? 0 : 1;
                }).exitCode() == 0);
    HeldDatabase setUp(path, HeldDatabase::Lock::setUp);
    ASSERT_TRUE(setUp.held());
    const auto end = norvia::test::runInChild([&] {
        auto ud = UserDefaults::suite(suiteName);
        if (ud->isReadable() || ud->waitUntilReadable(std::chrono::milliseconds(100))) return 1;
        return 0;
    });
    EXPECT_EQ(end.exitCode(), 0) << end;
    ChildProcess waiter([&] {
        auto ud = UserDefaults::suite(suiteName);
        return ud->waitUntilReadable(std::chrono::seconds(30)) && ud->integer("stored") == 1 ? 0 : 1;
    });
    setUp.release();
    EXPECT_EQ(waiter.wait().exitCode(), 0);
}

// A removal kept behind another process's lock wins over a delivery made after it was asked for:
// the request falls due while the lock is held, and whichever process delivers it when the lock
// frees, the removal takes the delivery back with it.
TEST_F(KeptWrites, ARemovalKeptBehindALockWinsOverALaterDelivery) {
    auto& center = UserNotificationCenter::current();
    center.add(NotificationRequest("soon", NotificationContent{}, TimeIntervalNotificationTrigger(1.0, false)));
    ASSERT_EQ(center.pendingRequests().size(), 1u);
    const std::string path = kCentre.database(group);
    HeldDatabase held(path);
    ASSERT_TRUE(held.held());
    center.removePendingNotificationRequests({"soon"});
    EXPECT_TRUE(center.hasUnstoredChanges());
    // Another process of the group, which will deliver what is due as soon as it can.
    ChildProcess other([&] {
        auto& c = UserNotificationCenter::current();
        return eventually([&] { return c.pendingRequests().empty(); }, 30) ? 0 : 1;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(1200));  // the request falls due meanwhile
    held.release();
    EXPECT_EQ(other.wait().exitCode(), 0);
    EXPECT_TRUE(eventually([&] { return !center.hasUnstoredChanges(); }));
    EXPECT_TRUE(center.pendingRequests().empty());
    EXPECT_TRUE(center.deliveredNotifications().empty());
    EXPECT_EQ(countRows(path, "delivered"), 0);
}

// While another process holds the centre's set-up lock, this process cannot read the store yet: a
// read that reports through a completion waits for it instead of answering "nothing delivered".
// (In a copy of the test program run afresh: the completion starts the centre's queue.)
[[noreturn]] void centreReadWaitsForAStoreItCannotReadYet() {
    norvia::test::ChildChecks check;
    {
        TempAppGroup group;
        const auto made = norvia::test::runInChild([&] {
            kCentre.write(group, "stored");
            return kCentre.holds(group, "stored") ? 0 : 1;
        });
        check(made.exitCode() == 0, "another process stored a notification");
        HeldDatabase setUp(kCentre.database(group), HeldDatabase::Lock::setUp);
        check(setUp.held(), "the set-up lock is held");
        std::atomic<int> answered{-1};
        UserNotificationCenter::current().getDeliveredNotifications(
            [&](std::vector<norvia::platform::notifications::Notification> n) {
                answered = static_cast<int>(n.size());
            });
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        check(answered == -1, "no answer while the store cannot be read: " + std::to_string(answered));
        setUp.release();
        check(eventually([&] { return answered != -1; }), "an answer once it can");
        check(answered == 1, "the stored notification: " + std::to_string(answered));
    }
    check.exit();
}

TEST(CentreReads, AReadWithACompletionWaitsForAStoreThatCannotBeReadYet) {
    norvia::test::ReexecutedDeathTests reexecuted;
    EXPECT_EXIT(centreReadWaitsForAStoreItCannotReadYet(), ::testing::ExitedWithCode(0), "");
}

// ---- writes that outlive their process ---------------------------------------------------------------

// A write that returned is not lost because its process ended while another process held the
// store: killed at once, or leaving through exit() while the lock stays held past the exit's wait,
// or made by an exit handler that runs after the store's own. The next process of the group that
// opens the store takes it in from the journal, once.
TEST_P(EachStore, AWriteThatReturnedOutlivesItsProcess) {
    enum class End { killed, exitWhileHeld, writtenAfterTheStoresExitHandler };
    const std::vector<std::pair<const char*, End>> ends = {
        {"killed", End::killed},
        {"exit while held", End::exitWhileHeld},
        {"written after the store's exit handler", End::writtenAfterTheStoresExitHandler},
    };
    for (const auto& [name, how] : ends) {
        SCOPED_TRACE(name);
        TempAppGroup fresh;
        const std::string value = std::string("kept-") + std::to_string(static_cast<int>(how));
        // The store exists before it is held.
        ASSERT_EQ(norvia::test::runInChild([&] {
                      store().write(fresh, "exists");
                      return store().holds(fresh, "exists") ? 0 : 1;
                  }).exitCode(),
                  0);
        auto held = std::make_unique<HeldDatabase>(store().database(fresh));
        ASSERT_TRUE(held->held());
        int made[2];
        ASSERT_EQ(::pipe(made), 0);
        static int gMade = -1;
        static const Store* gStore = nullptr;
        static const TempAppGroup* gGroup = nullptr;
        static std::string gValue;
        gMade = made[1];
        gStore = &store();
        gGroup = &fresh;
        gValue = value;
        ChildProcess child(
            [&] {
                if (how == End::writtenAfterTheStoresExitHandler) {
                    // Registered before the store's own (which the first kept write installs), so it
                    // runs after it.
                    std::atexit([] {
                        gStore->write(*gGroup, gValue);
                        (void)!::write(gMade, "m", 1);
                    });
                    gStore->write(*gGroup, "first");
                    std::exit(0);
                }
                store().write(fresh, value);
                (void)!::write(made[1], "m", 1);
                if (how == End::killed) {
                    for (;;) ::pause();
                }
                std::exit(0);
                return 0;
            },
            ChildOptions{.captureOutput = true});
        char c;
        ASSERT_EQ(::read(made[0], &c, 1), 1);
        ::close(made[0]);
        ::close(made[1]);
        if (how == End::killed) ::kill(child.pid(), SIGKILL);
        const auto end = child.wait(30);
        if (how != End::killed) {
            EXPECT_EQ(end.exitCode(), 0) << end;
            EXPECT_NE(end.output.find(".journals/"), std::string::npos) << end.output;
        }
        held->finish();
        // The next process to open the store takes the write in.
        const auto next = norvia::test::runInChild(
            [&] { return eventually([&] { return store().holds(fresh, value); }, 30) ? 0 : 1; });
        EXPECT_EQ(next.exitCode(), 0) << next;
        EXPECT_TRUE(eventually([&] {
            return countRows(store().database(fresh),
                             std::string(store().table) + " WHERE " +
                                 (store().table == std::string("defaults") ? "key" : "identifier") + " = '" + value +
                                 "'") == 1;
        }));
    }
}

// ---- forks ----------------------------------------------------------------------------------------

// Children forked while other threads of this process write both stores (and one of them waits for
// a lock another process holds) never hang on what those threads held at the fork, and use the
// stores with connections of their own.
TEST(GroupDatabaseForks, AThousandForksWhileWritingNeverHang) {
    if (kSanitized) GTEST_SKIP() << "the sanitizers' allocators do not survive a fork in the middle of an allocation";
    TempAppGroup group;
    UserNotificationCenter::current().resetForTesting();
    auto ud = UserDefaults::suite(group.sdkSuiteName());
    ASSERT_TRUE(ud->set("k", 0));
    std::atomic<bool> stop{false};
    std::vector<std::thread> writers;
    for (int t = 0; t < 3; ++t)
        writers.emplace_back([&, t] {
            for (int i = 0; !stop; ++i) {
                ud->set("t" + std::to_string(t), i);
                ud->update("k", [](std::optional<PlistValue> v) {
                    return std::optional<PlistValue>(PlistValue((v ? v->integerValue().value_or(0) : 0) + 1));
                });
                if (t == 0 && i % 10 == 0)
                    UserNotificationCenter::current().add(
                        NotificationRequest("n" + std::to_string(i % 50), NotificationContent{}));
            }
        });
    constexpr int kForks = 1000;
    int hung = 0, failed = 0;
    for (int f = 0; f < kForks; ++f) {
        const pid_t pid = ::fork();
        if (pid == 0) {
            auto mine = UserDefaults::suite(group.sdkSuiteName());
            const bool ok = mine->set("child", f) && mine->integer("child") == f && mine->isOpen();
            ::_exit(ok ? 0 : 1);
        }
        ChildProcess child(pid, ChildOptions{.timeoutSeconds = 20});
        const auto end = child.wait();
        if (end.timedOut) ++hung;
        else if (end.exitCode() != 0) ++failed;
    }
    stop = true;
    for (auto& w : writers) w.join();
    EXPECT_EQ(hung, 0);
    EXPECT_EQ(failed, 0);
}

}  // namespace
