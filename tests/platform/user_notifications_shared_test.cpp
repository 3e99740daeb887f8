// The notification center shared by the app and its extension processes: state kept in the app
// group's SQLite store, read and changed by forked children that open their own center.
#include <gtest/gtest.h>

#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <string>
#include <vector>

#include "ManualClockScope.h"
#include "NorviaPlatform/FileManager.h"
#include "NorviaPlatform/NotificationServiceExtension.h"
#include "NorviaPlatform/UserNotifications.h"
#include "QuietFork.h"
#include "TempAppGroup.h"

using namespace norvia::platform::notifications;
using norvia::platform::FileManager;
using norvia::test::TempAppGroup;

namespace {

int waitExitCode(pid_t pid) {
    int status = 0;
    if (::waitpid(pid, &status, 0) != pid) return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Runs fn in a forked child (as an extension process would) and gives its exit code: 0 when fn
// returned 0. The child leaves with _exit, so it runs none of the parent's destructors. A child
// opens its own center and starts no thread unless it asks for a completion.
template <class Fn>
int inChild(Fn&& fn) {
    pid_t pid = norvia::test::quietFork();
    if (pid == 0) ::_exit(fn());
    return pid < 0 ? -1 : waitExitCode(pid);
}

std::vector<std::string> ids(const std::vector<Notification>& ns) {
    std::vector<std::string> out;
    for (const auto& n : ns) out.push_back(n.request.identifier);
    return out;
}

std::vector<std::string> ids(const std::vector<NotificationRequest>& rs) {
    std::vector<std::string> out;
    for (const auto& r : rs) out.push_back(r.identifier);
    return out;
}

// Delivered notifications read through the center's completion, which the child's own queue runs.
[[maybe_unused]] std::vector<Notification> deliveredThroughCompletion(UserNotificationCenter& center) {
    auto p = std::make_shared<std::promise<std::vector<Notification>>>();
    auto f = p->get_future();
    center.getDeliveredNotifications([p](std::vector<Notification> n) { p->set_value(std::move(n)); });
    // Generous: a sanitized child on a loaded machine can take seconds to start its queue's thread.
    if (f.wait_for(std::chrono::seconds(60)) != std::future_status::ready) return {};
    return f.get();
}

class SharedCenterTest : public ::testing::Test {
protected:
    void SetUp() override { center().reset(); }
    void TearDown() override { center().reset(); }
    static UserNotificationCenter& center() { return UserNotificationCenter::current(); }

    std::string storeFolder() const {
        return group.containerRoot() + "/group." + group.hostBundleId() + "/Library/UserNotifications";
    }
    std::string writeFile(const std::string& name, const std::string& bytes) const {
        const std::string path = group.temporaryDirectory() + "/" + name;
        EXPECT_TRUE(FileManager::defaultManager().writeFile(path, bytes, false));
        return path;
    }

    TempAppGroup group;
    norvia::test::ManualClockScope clock;  // pending requests schedule without a timer thread to fork beside
};

// Runs SQL on the store's database through a connection of its own, as another program would.
void runSql(const std::string& databasePath, const std::string& sql,
            const std::vector<std::pair<int, std::string>>& blobs = {}) {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open_v2(databasePath.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr), SQLITE_OK);
    sqlite3_busy_timeout(db, 5000);
    sqlite3_stmt* st = nullptr;
    ASSERT_EQ(sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr), SQLITE_OK) << sql;
    for (const auto& [index, bytes] : blobs)
        sqlite3_bind_blob(st, index, bytes.data(), static_cast<int>(bytes.size()), SQLITE_TRANSIENT);
    EXPECT_EQ(sqlite3_step(st), SQLITE_DONE) << sqlite3_errmsg(db);
    sqlite3_finalize(st);
    sqlite3_close_v2(db);
}

// An extension that hands back the content it was given.
class EchoExtension : public NotificationServiceExtension {
public:
    void didReceive(const NotificationRequest& r, ContentHandler h) override { h(r.content); }
};

const std::string kPng("\x89PNG\r\n\x1a\n\0\0\0\x0dIHDR\0\0\0\x01\0\0\0\x01\x08\x06\0\0\0", 29);
const std::string kJpeg("\xFF\xD8\xFF\xE0\0\x10JFIF", 10);

TEST_F(SharedCenterTest, ExtensionCategoryAndDeliveryAreSeenByTheAppAndRemovalsBothWays) {
    const NotificationCategory extensionCategory{
        "Norvia_categ_ext",
        {{"Open", "Open", NotificationActionOptions::foreground}, {"No", "No", NotificationActionOptions::destructive}},
        {},
        NotificationCategoryOptions::customDismissAction};
    const NotificationCategory hostCategory{"host", {}, {"intent"}, NotificationCategoryOptions::none};
    center().setNotificationCategories({hostCategory});
    center().add(
        NotificationRequest("pending-in-app", NotificationContent{}, TimeIntervalNotificationTrigger(600, false)));
    const std::string extension = group.makeExtension();
    UserNotificationCenter* appCenter = &center();

    // The extension process: its own main bundle inside the app's PlugIns, its own center.
    ASSERT_EQ(inChild([&] {
                  group.useMainBundle(extension);
                  auto& ext = UserNotificationCenter::current();
                  if (&ext == appCenter) return 10;  // must not be the inherited center
                  if (ext.notificationCategories() != NotificationCategorySet{hostCategory}) return 11;
                  auto categories = ext.notificationCategories();
                  categories.insert(extensionCategory);
                  ext.setNotificationCategories(categories);
                  NotificationContent c;
                  c.title = "from the extension";
                  ext.add(NotificationRequest("remote-1", c));
                  ext.add(NotificationRequest("remote-2", c));
                  const std::vector<std::string> both{"remote-1", "remote-2"};
                  if (ids(ext.deliveredNotifications()) != both) return 12;
#if !defined(__SANITIZE_THREAD__)
                  // The child's center answers on a queue of its own (the parent's thread is not
                  // here). ThreadSanitizer cannot follow threads started after a fork, so its build
                  // keeps to the center's synchronous calls in children.
                  if (ids(deliveredThroughCompletion(ext)) != both) return 13;
#endif
                  return 0;
              }),
              0);

    EXPECT_EQ(center().notificationCategories(), (NotificationCategorySet{hostCategory, extensionCategory}));
    ASSERT_EQ(ids(center().deliveredNotifications()), (std::vector<std::string>{"remote-1", "remote-2"}));
    EXPECT_EQ(center().deliveredNotifications()[0].request.content.title, "from the extension");

    // Removal in the app is seen by the next extension process, and the other way round.
    center().removeDeliveredNotifications({"remote-1"});
    ASSERT_EQ(inChild([&] {
                  group.useMainBundle(extension);
                  auto& ext = UserNotificationCenter::current();
                  if (ids(ext.deliveredNotifications()) != std::vector<std::string>{"remote-2"}) return 20;
                  if (ids(ext.pendingRequests()) != std::vector<std::string>{"pending-in-app"}) return 21;
                  ext.removePendingNotificationRequests({"pending-in-app"});
                  ext.removeDeliveredNotifications({"remote-2"});
                  return 0;
              }),
              0);
    EXPECT_TRUE(center().deliveredNotifications().empty());
    EXPECT_TRUE(center().pendingRequests().empty());
}

TEST_F(SharedCenterTest, ContentRoundTripsThroughTheStoreExactly) {
    const std::string pngPath = writeFile("picture.png", kPng);
    const std::string jpegPath = writeFile("photo", kJpeg);  // the signature decides, not the name
    std::string error;
    auto png = NotificationAttachment::make("id", pngPath, AttachmentOptions{"image/png", true, 1.5}, &error);
    auto jpeg = NotificationAttachment::make("second", jpegPath, std::nullopt, &error);
    ASSERT_TRUE(png && jpeg) << error;

    NotificationContent full;
    full.title = "Caf\u00e9 \U0001F600";
    full.subtitle = "sub";
    full.body = "bytes \xff\xfe that are not UTF-8";
    full.badge = -3;
    full.sound = NotificationSound::named("chime.wav");
    // Key order, integer kinds, doubles, nulls and nesting all come back as they were.
    full.userInfo = UserInfo::parse(R"({"z":1,"a":{"aps":{"mutable-content":1,"alert":{"title":"t"}}},
        "big":18446744073709551615,"neg":-9007199254740993,"pi":3.141592653589793,"tiny":5e-324,
        "list":[true,null,"x",[]],"empty":{}})");
    full.categoryIdentifier = "Norvia_categ_1";
    full.threadIdentifier = "thread";
    full.launchImageName = "launch";
    full.attachments = {png, jpeg};

    NotificationContent silent;  // no sound, no badge, empty everything
    NotificationContent defaultSound;
    defaultSound.sound = NotificationSound::defaultSound();
    defaultSound.badge = 0;

    const struct {
        const char* id;
        NotificationContent content;
    } cases[] = {{"full", full}, {"silent", silent}, {"default-sound", defaultSound}};
    for (const auto& c : cases) center().add(NotificationRequest(c.id, c.content));
    center().add(NotificationRequest("later", full, TimeIntervalNotificationTrigger(3600, true)));

    // The temporary files go; the delivered copies stay.
    FileManager::defaultManager().removeItem(pngPath);
    FileManager::defaultManager().removeItem(jpegPath);

    // Read back in another process, so nothing can come from this one's memory.
    ASSERT_EQ(inChild([&] {
                  auto& other = UserNotificationCenter::current();
                  const auto delivered = other.deliveredNotifications();
                  if (delivered.size() != 3) return 30;
                  for (size_t i = 0; i < 3; ++i) {
                      NotificationContent got = delivered[i].request.content;
                      const NotificationContent& want = cases[i].content;
                      if (delivered[i].request.identifier != cases[i].id) return 31;
                      if (got.userInfo.dump(-1, ' ', false, UserInfo::error_handler_t::replace) !=
                          want.userInfo.dump(-1, ' ', false, UserInfo::error_handler_t::replace))
                          return 32;  // the same keys in the same order
                      if (got.attachments.size() != want.attachments.size()) return 33;
                      for (size_t k = 0; k < got.attachments.size(); ++k) {
                          const auto& a = *got.attachments[k];
                          const auto& b = *want.attachments[k];
                          if (a.identifier() != b.identifier() || a.type() != b.type() || a.options() != b.options())
                              return 34;
                          if (a.path().rfind(storeFolder() + "/Attachments/", 0) != 0) return 35;
                          if (FileManager::defaultManager().contentsOfFile(a.path()) != (k == 0 ? kPng : kJpeg))
                              return 36;
                      }
                      got.attachments = want.attachments;
                      if (!(got == want)) return 37;
                  }
                  const auto pending = other.pendingRequests();
                  if (pending.size() != 1 || pending[0].trigger != TimeIntervalNotificationTrigger(3600, true) ||
                      !(pending[0].content.userInfo == full.userInfo))
                      return 38;
                  // A pending request still refers to its own files: it is copied when it is delivered.
                  return pending[0].content.attachments.size() == 2 &&
                                 pending[0].content.attachments[0]->path() == pngPath
                             ? 0
                             : 39;
              }),
              0);
}

TEST_F(SharedCenterTest, AttachmentCopiesGoWithTheirNotificationAndResetClearsTheStore) {
    std::string error;
    auto attach = [&](const std::string& name) {
        auto a = NotificationAttachment::make("id", writeFile(name, kPng), std::nullopt, &error);
        EXPECT_TRUE(a) << error;
        NotificationContent c;
        c.attachments = {a};
        return c;
    };
    center().add(NotificationRequest("a", attach("a.png")));
    center().add(NotificationRequest("b", attach("b.png")));
    const auto first = center().deliveredNotifications();
    ASSERT_EQ(first.size(), 2u);
    const std::string copyA = first[0].request.content.attachments.at(0)->path();
    const std::string copyB = first[1].request.content.attachments.at(0)->path();
    EXPECT_NE(copyA, copyB);
    auto& fm = FileManager::defaultManager();

    // Delivered again under the same identifier: the new copy replaces the old one.
    center().add(NotificationRequest("a", attach("a2.png")));
    EXPECT_FALSE(fm.fileExists(copyA));
    center().removeDeliveredNotifications({"b"});
    EXPECT_FALSE(fm.fileExists(copyB));

    // An attachment whose file is gone by delivery time is not shown.
    NotificationContent vanishing = attach("gone.png");
    fm.removeItem(vanishing.attachments[0]->path());
    center().add(NotificationRequest("c", vanishing));
    EXPECT_TRUE(center().deliveredNotifications().back().request.content.attachments.empty());

    center().setNotificationCategories({NotificationCategory{"x", {}, {}, NotificationCategoryOptions::none}});
    center().add(NotificationRequest("p", NotificationContent{}, TimeIntervalNotificationTrigger(60, false)));
    center().reset();
    EXPECT_TRUE(fm.contentsOfDirectory(storeFolder() + "/Attachments").empty());
    EXPECT_EQ(inChild([] {
                  auto& other = UserNotificationCenter::current();
                  return other.deliveredNotifications().empty() && other.pendingRequests().empty() &&
                                 other.notificationCategories().empty()
                             ? 0
                             : 1;
              }),
              0);
}

TEST_F(SharedCenterTest, TriggersDeliverInTheAddingProcessUnlessRemovedElsewhere) {
    center().add(NotificationRequest("kept", NotificationContent{}, TimeIntervalNotificationTrigger(10, false)));
    center().add(NotificationRequest("removed", NotificationContent{}, TimeIntervalNotificationTrigger(10, false)));

    // The child inherits this process's clock with its schedules; moving it there delivers nothing,
    // and its removal is seen here.
    ASSERT_EQ(inChild([&] {
                  auto& other = UserNotificationCenter::current();
                  clock->advance(60);
                  if (!other.deliveredNotifications().empty()) return 40;
                  other.removePendingNotificationRequests({"removed"});
                  return ids(other.pendingRequests()) == std::vector<std::string>{"kept"} ? 0 : 41;
              }),
              0);
    clock->advance(10);
    EXPECT_EQ(ids(center().deliveredNotifications()), std::vector<std::string>{"kept"});
    EXPECT_TRUE(center().pendingRequests().empty());
}

TEST_F(SharedCenterTest, AppAndExtensionDeliveringAtOnceLoseNothing) {
    constexpr int kEach = 40;
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    pid_t pid = norvia::test::quietFork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        char c;
        ::close(fds[1]);
        if (::read(fds[0], &c, 1) != 1) ::_exit(2);
        auto& ext = UserNotificationCenter::current();
        for (int i = 0; i < kEach; ++i)
            ext.add(NotificationRequest("child-" + std::to_string(i), NotificationContent{}));
        ::_exit(0);
    }
    ::close(fds[0]);
    ASSERT_EQ(::write(fds[1], "g", 1), 1);
    ::close(fds[1]);
    for (int i = 0; i < kEach; ++i)
        center().add(NotificationRequest("app-" + std::to_string(i), NotificationContent{}));
    ASSERT_EQ(waitExitCode(pid), 0);
    EXPECT_EQ(center().deliveredNotifications().size(), 2u * kEach);
}

TEST_F(SharedCenterTest, DamagedRowsReadAsAbsentInEveryTableAndInEveryProcess) {
    NotificationContent kept;
    kept.title = "kept";
    center().add(NotificationRequest("good", kept));
    center().add(NotificationRequest("waiting", kept, TimeIntervalNotificationTrigger(600, false)));
    const NotificationCategory good{"good", {}, {}, NotificationCategoryOptions::none};
    center().setNotificationCategories({good});

    auto repeat = [](const std::string& unit, int times) {
        std::string out;
        for (int i = 0; i < times; ++i) out += unit;
        return out;
    };
    const std::string huge("\x80\0\0\0\0\0\0\0", 8);  // 2^63
    const std::vector<std::pair<const char*, std::string>> damaged = {
        {"array of 2^63 items", "\x9b" + huge},
        {"map of 2^63 pairs", "\xbb" + huge},
        {"text of 2^63 bytes", "\x7b" + huge},
        {"bytes longer than the row", "\x5a\xff\xff\xff\xff"},
        {"arrays 150000 deep", std::string(150000, '\x81') + '\xf6'},
        {"maps 100000 deep", repeat("\xa1\x61k", 100000) + '\xf6'},
        {"open arrays 150000 deep", std::string(150000, '\x9f')},
        {"open text never ended", "\x7f\x61x"},
        {"a tag", "\xc1\x00"},
        {"trailing bytes", std::string("\xa0\x00", 2)},
        {"cut short", "\xa2\x61k"},
        {"a list, not a record", "\x82\x01\x02"},
        {"empty", ""},
    };
    const std::string database = storeFolder() + "/notifications.sqlite";
    const double due = clock->now() - 1;  // a damaged request that is due is not delivered either
    for (size_t i = 0; i < damaged.size(); ++i) {
        SCOPED_TRACE(damaged[i].first);
        const std::string id = "'bad-" + std::to_string(i) + "'", seq = std::to_string(100 + i);
        runSql(database, "INSERT INTO delivered VALUES (" + id + ", " + seq + ", ?1, 1.0, '')",
               {{1, damaged[i].second}});
        runSql(database, "INSERT INTO pending VALUES (" + id + ", " + seq + ", ?1, " + std::to_string(due) + ", 't')",
               {{1, damaged[i].second}});
        runSql(database, "INSERT INTO categories VALUES (" + seq + ", ?1)", {{1, damaged[i].second}});
    }

    const std::string extension = group.makeExtension();
    auto readsOnlyTheGoodRows = [&](UserNotificationCenter& c) {
        if (ids(c.deliveredNotifications()) != std::vector<std::string>{"good"}) return 1;
        if (ids(c.pendingRequests()) != std::vector<std::string>{"waiting"}) return 2;
        if (c.notificationCategories() != NotificationCategorySet{good}) return 3;
        return 0;
    };
    EXPECT_EQ(readsOnlyTheGoodRows(center()), 0);
    // An extension process reads them too, and its runner delivers and returns.
    EXPECT_EQ(inChild([&] {
                  group.useMainBundle(extension);
                  auto& ext = UserNotificationCenter::current();
                  if (int failed = readsOnlyTheGoodRows(ext)) return failed;
#if !defined(__SANITIZE_THREAD__)  // the runner's queue is a thread, which TSan cannot follow into a child
                  NotificationServiceExtensionRunner runner(std::make_shared<EchoExtension>());
                  const UserInfo payload = {{"aps", {{"mutable-content", 1}, {"alert", {{"title", "pushed"}}}}}};
                  if (runner.run(payload, "pushed") != ServiceExtensionDelivery::fromExtension) return 4;
                  if (ids(ext.deliveredNotifications()) != std::vector<std::string>{"good", "pushed"}) return 5;
#endif
                  return 0;
              }),
              0);
}

TEST_F(SharedCenterTest, DamagedRowsAreSkippedAndTheRestStillReads) {
    center().add(NotificationRequest("good", NotificationContent{}));
    center().setNotificationCategories({NotificationCategory{"good", {}, {}, NotificationCategoryOptions::none}});
    // Another program writes rows this center cannot read.
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open_v2((storeFolder() + "/notifications.sqlite").c_str(), &db, SQLITE_OPEN_READWRITE, nullptr),
              SQLITE_OK);
    sqlite3_busy_timeout(db, 5000);
    EXPECT_EQ(sqlite3_exec(db,
                           "INSERT INTO delivered VALUES ('junk', 100, x'ff00', 1.0, '');"
                           "INSERT INTO delivered VALUES ('text', 101, x'a1', 1.0, '');"
                           "INSERT INTO categories VALUES (50, x'');",
                           nullptr, nullptr, nullptr),
              SQLITE_OK);
    sqlite3_close_v2(db);
    EXPECT_EQ(ids(center().deliveredNotifications()), std::vector<std::string>{"good"});
    EXPECT_EQ(center().notificationCategories().size(), 1u);
    center().removeDeliveredNotifications({"junk"});
    center().add(NotificationRequest("after", NotificationContent{}));
    EXPECT_EQ(ids(center().deliveredNotifications()), (std::vector<std::string>{"good", "after"}));
}

}  // namespace
