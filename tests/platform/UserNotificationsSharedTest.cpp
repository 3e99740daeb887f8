// The notification center shared by the app and its extension processes: state kept in the app
// group's SQLite store, read and changed by forked children that open their own center.
#include <gtest/gtest.h>

#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <limits>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "AddressSpaceCap.h"
#include "ChildProcess.h"
#include "ConsoleCapture.h"
#include "Eventually.h"
#include "ManualClockScope.h"
#include "NorviaPlatform/FileManager.h"
#include "NorviaPlatform/JsonNesting.h"
#include "NorviaPlatform/NotificationServiceExtension.h"
#include "NorviaPlatform/UserDefaults.h"
#include "NorviaPlatform/UserNotifications.h"
#include "TempAppGroup.h"
#include "platform/notifications/UserNotificationsRecords.h"
#include "platform/notifications/UserNotificationsStore.h"

using namespace norvia::platform::notifications;
using norvia::platform::FileManager;
using norvia::platform::UserDefaults;
using norvia::test::eventually;
using norvia::test::TempAppGroup;

namespace {

// Runs fn in a forked child (as an extension process would) and gives its exit code: 0 when fn
// returned 0. The child leaves with _exit, so it runs none of the parent's destructors. A child
// opens its own center and starts no thread unless it asks for a completion.
int inChild(const std::function<int()>& fn) { return norvia::test::runInChild(fn).exitCode(); }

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
    void SetUp() override { center().resetForTesting(); }
    void TearDown() override { center().resetForTesting(); }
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
    const int rc = sqlite3_step(st);
    EXPECT_TRUE(rc == SQLITE_DONE || rc == SQLITE_ROW) << sqlite3_errmsg(db);
    sqlite3_finalize(st);
    sqlite3_close_v2(db);
}

// A row of the store as another program reads it: identifier, seq and the date column.
struct Row {
    std::string identifier;
    int64_t seq;
    double date;
    bool operator==(const Row&) const = default;
};

// The rows of a table ("delivered" with its date, "pending" with its fire date), read through a
// connection of its own, so that reading starts nothing in the center.
std::vector<Row> rawRows(const std::string& databasePath, const std::string& table) {
    std::vector<Row> out;
    sqlite3* db = nullptr;
    if (sqlite3_open_v2(databasePath.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
        sqlite3_busy_timeout(db, 5000);
        const std::string sql = "SELECT identifier, seq, " + std::string(table == "pending" ? "fire_date" : "date") +
                                " FROM " + table + " ORDER BY seq";
        sqlite3_stmt* st = nullptr;
        if (sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr) == SQLITE_OK)
            while (sqlite3_step(st) == SQLITE_ROW)
                out.push_back(Row{reinterpret_cast<const char*>(sqlite3_column_text(st, 0)),
                                  sqlite3_column_int64(st, 1), sqlite3_column_double(st, 2)});
        sqlite3_finalize(st);
    }
    sqlite3_close_v2(db);
    return out;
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
    center().resetForTesting();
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

TEST_F(SharedCenterTest, AppAndExtensionDeliveringAtOnceLoseNothing) {
    constexpr int kEach = 40;
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    norvia::test::ChildProcess child([&] {
        char c;
        ::close(fds[1]);
        if (::read(fds[0], &c, 1) != 1) return 2;
        auto& ext = UserNotificationCenter::current();
        for (int i = 0; i < kEach; ++i)
            ext.add(NotificationRequest("child-" + std::to_string(i), NotificationContent{}));
        return 0;
    });
    ASSERT_TRUE(child.started());
    ::close(fds[0]);
    ASSERT_EQ(::write(fds[1], "g", 1), 1);
    ::close(fds[1]);
    for (int i = 0; i < kEach; ++i)
        center().add(NotificationRequest("app-" + std::to_string(i), NotificationContent{}));
    ASSERT_EQ(child.wait().exitCode(), 0);
    // What either kept behind the other's lock lands too: the child's (it left with _exit) from its
    // journal.
    EXPECT_TRUE(eventually([&] { return center().deliveredNotifications().size() == 2u * kEach; }))
        << center().deliveredNotifications().size();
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
        runSql(database,
               "INSERT INTO delivered (identifier, seq, request, date, folder) VALUES (" + id + ", " + seq +
                   ", ?1, 1.0, '')",
               {{1, damaged[i].second}});
        runSql(database,
               "INSERT INTO pending (identifier, seq, request, fire_date, token) VALUES (" + id + ", " + seq +
                   ", ?1, " + std::to_string(due) + ", 't')",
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

// A fire date that no clock gives (planted by another program, or left by a damaged disk) neither
// holds the store's lock for good nor stops the deliveries: its row reads as absent in every
// process, the other requests that are due are delivered, and the app still writes.
TEST_F(SharedCenterTest, ADamagedFireDateReadsAsAbsentAndTheOtherDueRequestsAreDelivered) {
    const std::string database = storeFolder() + "/notifications.sqlite";
    // The last is no damage: a cadence of 60 s since 1970 is worked out at once.
    const struct {
        const char* name;
        const char* date;  // as SQL writes it
    } damaged[] = {
        {"far in the past", "-1e34"}, {"minus infinity", "-9e999"}, {"infinity", "9e999"},
        {"before 1970", "-1"},        {"not a number", "'soon'"},   {"in range, from 1970", "1e-3"},
    };
    for (const auto& d : damaged) {
        SCOPED_TRACE(d.name);
        center().resetForTesting();
        const bool inRange = std::string(d.date) == "1e-3";
        center().add(NotificationRequest("reminder", NotificationContent{}, TimeIntervalNotificationTrigger(60, true)));
        center().add(NotificationRequest("once", NotificationContent{}, TimeIntervalNotificationTrigger(60, false)));
        center().add(NotificationRequest("repeats", NotificationContent{}, TimeIntervalNotificationTrigger(60, true)));
        runSql(database, std::string("UPDATE pending SET fire_date = ") + d.date + " WHERE identifier = 'reminder'");

        // Another process of the group, alive when the others fall due, delivers them.
        const auto end = norvia::test::runInChild([&] {
            clock->advance(60);
            auto& other = UserNotificationCenter::current();
            const std::vector<std::string> delivered = inRange ? std::vector<std::string>{"reminder", "once", "repeats"}
                                                               : std::vector<std::string>{"once", "repeats"};
            if (ids(other.deliveredNotifications()) != delivered) return 1;
            const std::vector<std::string> pending =
                inRange ? std::vector<std::string>{"reminder", "repeats"} : std::vector<std::string>{"repeats"};
            if (ids(other.pendingRequests()) != pending) return 2;
            return 0;
        });
        EXPECT_EQ(end.exitCode(), 0) << end;
        center().add(NotificationRequest("after", NotificationContent{}));
        EXPECT_EQ(ids(center().deliveredNotifications()).back(), "after");
        if (inRange) {
            // Next on its cadence from its (damaged but possible) date, just after now.
            const double next = rawRows(database, "pending").at(0).date;
            EXPECT_GT(next, clock->now() + 60);
            EXPECT_LE(next, clock->now() + 120);
        } else {
            EXPECT_EQ(rawRows(database, "pending").size(), 2u);  // the damaged row is left as it is
        }
    }
}

TEST(NextRepeatDate, FollowsTheCadenceAtOnceAndRefusesWhatNoStoredDateIs) {
    using norvia::platform::notifications::detail::kLatestFireDate;
    using norvia::platform::notifications::detail::nextRepeatDate;
    const double inf = std::numeric_limits<double>::infinity(), nan = std::numeric_limits<double>::quiet_NaN();
    const double day = 1700000000;
    const struct {
        double fireDate, interval, now;
        std::optional<double> next;
    } cases[] = {
        {day, 60, day, day + 60},                                           // due just now
        {day, 60, day + 59, day + 60},                                      // not yet passed
        {day, 60, day + 60, day + 120},                                     // the next one due now too
        {day, 3600, day + 86400.0 * 365 + 5, day + 3600.0 * 8761},          // a year of missed hours
        {0, 60, day, 1700000040},                                           // from 1970: whole minutes
        {day, 1e300, day + 5, day + 1e300},                                 // far ahead: never due
        {kLatestFireDate, kLatestFireDate, kLatestFireDate, std::nullopt},  // past every finite date
        {-1e34, 60, day, std::nullopt},
        {-inf, 60, day, std::nullopt},
        {nan, 60, day, std::nullopt},
        {day, 30, day, std::nullopt},  // shorter than a repeating trigger may be
        {day, nan, day, std::nullopt},
        {day, inf, day, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.fireDate << " every " << c.interval << " at " << c.now);
        EXPECT_EQ(nextRepeatDate(c.fireDate, c.interval, c.now), c.next);
    }
}

// One depth rule from payload to store: a user info nested as deep as a payload may be is stored
// and reads back in another process; one level more is refused when it is added (its completion
// says so), and a record planted one level deeper reads as absent.
TEST_F(SharedCenterTest, UserInfoIsStoredWithinTheOneNestingBound) {
    const auto nested = [](std::size_t depth) {
        UserInfo info = UserInfo::object();
        UserInfo* at = &info;
        for (std::size_t level = 1; level < depth; ++level) {
            (*at)["k"] = UserInfo::object();
            at = &(*at)["k"];
        }
        return info;
    };
    NotificationContent atBound, beyond;
    atBound.userInfo = nested(norvia::platform::kMaxUserInfoDepth);
    beyond.userInfo = nested(norvia::platform::kMaxUserInfoDepth + 1);
    auto refused = std::make_shared<std::promise<std::optional<NotificationError>>>();
    center().add(NotificationRequest("at-bound", atBound));
    center().add(NotificationRequest("beyond", beyond), [refused](auto error) { refused->set_value(error); });
    auto f = refused->get_future();
    ASSERT_EQ(f.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    const auto error = f.get();
    ASSERT_TRUE(error);
    EXPECT_EQ(error->code, NotificationErrorCode::notificationNotStored);

    // The same record as the center writes it, one level deeper, planted by another program.
    std::vector<std::uint8_t> planted;
    UserInfo::to_cbor(UserInfo{{"identifier", "planted"}, {"content", {{"userInfo", beyond.userInfo}}}}, planted);
    runSql(storeFolder() + "/notifications.sqlite",
           "INSERT INTO delivered (identifier, seq, request, date, folder) VALUES ('planted', 100, ?1, 1.0, '')",
           {{1, std::string(planted.begin(), planted.end())}});
    EXPECT_EQ(inChild([&] {
                  const auto delivered = UserNotificationCenter::current().deliveredNotifications();
                  if (ids(delivered) != std::vector<std::string>{"at-bound"}) return 1;
                  return delivered[0].request.content.userInfo == atBound.userInfo ? 0 : 2;
              }),
              0);
}

// CBOR of the given major type (4: array, 5: map, 3: text) with a 32-bit count or length.
std::string cborHead(unsigned major, std::uint32_t count) {
    std::string out(1, static_cast<char>((major << 5) | 26));
    for (int shift = 24; shift >= 0; shift -= 8) out += static_cast<char>((count >> shift) & 0xff);
    return out;
}
std::string cborText(const std::string& text) { return cborHead(3, static_cast<std::uint32_t>(text.size())) + text; }

// A stored row's size bounds what reading it takes: rows of a million empty items, each well inside
// the row size cap, read as absent in a process whose address space is capped far below what
// building them would take, while a row at the item bound and the ordinary rows read as they were.
TEST_F(SharedCenterTest, RowsOfAMillionItemsReadAsAbsentWithinASmallMemoryCap) {
    center().add(NotificationRequest("good", NotificationContent{}));
    center().add(NotificationRequest("waiting", NotificationContent{}, TimeIntervalNotificationTrigger(600, false)));
    const NotificationCategory good{
        "good", {{"Open", "Open", NotificationActionOptions::foreground}}, {}, NotificationCategoryOptions::none};
    center().setNotificationCategories({good});
    // A user info at the item bound (less the fields a request record holds itself) is kept.
    NotificationContent large;
    large.userInfo = UserInfo{{"list", UserInfo::array()}};
    for (int i = 0; i < 7000; ++i) large.userInfo["list"].push_back(i);
    center().add(NotificationRequest("large", large));

    constexpr std::uint32_t kMillion = 1000000;
    const std::string emptyMaps(kMillion, '\xa0'), emptyLists(kMillion, '\x80');
    const std::string request =
        std::string(1, '\xa2') + cborText("identifier") + cborText("huge") + cborText("content") + '\xa1';
    const std::vector<std::pair<const char*, std::string>> rows = {
        {"a million attachments", request + cborText("attachments") + cborHead(4, kMillion) + emptyMaps},
        {"a million user-info members",
         request + cborText("userInfo") + '\xa1' + cborText("k") + cborHead(4, kMillion) + emptyLists},
        {"a million unknown items", request + cborText("junk") + cborHead(4, kMillion) + emptyMaps},
    };
    const std::string category = std::string(1, '\xa2') + cborText("identifier") + cborText("huge");
    const std::vector<std::pair<const char*, std::string>> categoryRows = {
        {"a million actions", category + cborText("actions") + cborHead(4, kMillion) + emptyMaps},
        {"a million intent identifiers",
         category + cborText("intentIdentifiers") + cborHead(4, kMillion) + std::string(kMillion, '\x60')},
    };
    const std::string database = storeFolder() + "/notifications.sqlite";
    int seq = 100;
    for (const auto& [name, bytes] : rows) {
        ASSERT_LE(bytes.size(), norvia::platform::notifications::detail::kMaxRecordBytes) << name;
        const std::string id = "'huge-" + std::to_string(seq) + "', " + std::to_string(seq);
        runSql(database,
               "INSERT INTO delivered (identifier, seq, request, date, folder) VALUES (" + id + ", ?1, 1.0, '')",
               {{1, bytes}});
        runSql(database,
               "INSERT INTO pending (identifier, seq, request, fire_date, token) VALUES (" + id + ", ?1, " +
                   std::to_string(clock->now() + 600) + ", 't')",
               {{1, bytes}});
        ++seq;
    }
    for (const auto& [name, bytes] : categoryRows) {
        ASSERT_LE(bytes.size(), norvia::platform::notifications::detail::kMaxRecordBytes) << name;
        runSql(database, "INSERT INTO categories VALUES (" + std::to_string(seq++) + ", ?1)", {{1, bytes}});
    }

    // Building any one of them took 145 MB or more.
    const auto end = norvia::test::runInChild([&] {
        if (!norvia::test::capAddressSpace(64u << 20)) return 1;
        auto& other = UserNotificationCenter::current();
        const auto delivered = other.deliveredNotifications();
        if (ids(delivered) != std::vector<std::string>{"good", "large"}) return 2;
        if (delivered[1].request.content.userInfo != large.userInfo) return 3;
        if (ids(other.pendingRequests()) != std::vector<std::string>{"waiting"}) return 4;
        if (other.notificationCategories() != NotificationCategorySet{good}) return 5;
        return 0;
    });
    EXPECT_EQ(end.exitCode(), 0) << end;
}

// What reads is what can be written again: a request or category beyond the item bound is not
// stored (its add says so), so a record that is read is always one the center can store again.
TEST_F(SharedCenterTest, ARecordBeyondTheItemBoundIsNotStored) {
    NotificationContent tooMany;
    tooMany.userInfo = UserInfo{{"list", UserInfo::array()}};
    for (std::size_t i = 0; i < norvia::platform::notifications::detail::kMaxRecordItems; ++i)
        tooMany.userInfo["list"].push_back(0);
    auto refused = std::make_shared<std::promise<std::optional<NotificationError>>>();
    center().add(NotificationRequest("too-many", tooMany), [refused](auto error) { refused->set_value(error); });
    auto f = refused->get_future();
    ASSERT_EQ(f.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    const auto error = f.get();
    ASSERT_TRUE(error);
    EXPECT_EQ(error->code, NotificationErrorCode::notificationNotStored);
    EXPECT_TRUE(center().deliveredNotifications().empty());
}

TEST_F(SharedCenterTest, DamagedRowsAreSkippedAndTheRestStillReads) {
    center().add(NotificationRequest("good", NotificationContent{}));
    center().setNotificationCategories({NotificationCategory{"good", {}, {}, NotificationCategoryOptions::none}});
    // Another program writes rows this center cannot read.
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open_v2((storeFolder() + "/notifications.sqlite").c_str(), &db, SQLITE_OPEN_READWRITE, nullptr),
              SQLITE_OK);
    sqlite3_busy_timeout(db, 5000);
    EXPECT_EQ(
        sqlite3_exec(
            db,
            "INSERT INTO delivered (identifier, seq, request, date, folder) VALUES ('junk', 100, x'ff00', 1.0, '');"
            "INSERT INTO delivered (identifier, seq, request, date, folder) VALUES ('text', 101, x'a1', 1.0, '');"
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

TEST_F(SharedCenterTest, ARequestRemovedInAnotherProcessDoesNotFire) {
    center().add(NotificationRequest("kept", NotificationContent{}, TimeIntervalNotificationTrigger(10, false)));
    center().add(NotificationRequest("removed", NotificationContent{}, TimeIntervalNotificationTrigger(10, false)));
    ASSERT_EQ(inChild([&] {
                  auto& other = UserNotificationCenter::current();
                  other.removePendingNotificationRequests({"removed"});
                  return ids(other.pendingRequests()) == std::vector<std::string>{"kept"} ? 0 : 41;
              }),
              0);
    clock->advance(10);
    EXPECT_EQ(ids(center().deliveredNotifications()), std::vector<std::string>{"kept"});
    EXPECT_TRUE(center().pendingRequests().empty());
}

TEST_F(SharedCenterTest, TwoLiveProcessesDeliverEachDueRequestOnce) {
    constexpr int kRequests = 20;
    for (int i = 0; i < kRequests; ++i)
        center().add(NotificationRequest("due-" + std::to_string(i), NotificationContent{},
                                         TimeIntervalNotificationTrigger(10, false)));
    int ready[2], go[2];
    ASSERT_EQ(::pipe(ready), 0);
    ASSERT_EQ(::pipe(go), 0);
    norvia::test::ChildProcess child([&] {
        // Alive with the requests in view, then the clock reaches them here as in the app.
        auto& other = UserNotificationCenter::current();
        if (other.pendingRequests().size() != kRequests) return 1;
        char c = 'r';
        if (::write(ready[1], &c, 1) != 1 || ::read(go[0], &c, 1) != 1) return 2;
        clock->advance(10);
        return 0;
    });
    ASSERT_TRUE(child.started());
    char c = 0;
    ASSERT_EQ(::read(ready[0], &c, 1), 1);
    ASSERT_EQ(::write(go[1], "g", 1), 1);
    clock->advance(10);
    ASSERT_EQ(child.wait().exitCode(), 0);
    for (int fd : {ready[0], ready[1], go[0], go[1]}) ::close(fd);

    // Each was delivered once: a second delivery would have replaced its row with a later seq.
    const auto delivered = rawRows(storeFolder() + "/notifications.sqlite", "delivered");
    ASSERT_EQ(delivered.size(), size_t{kRequests});
    for (int i = 0; i < kRequests; ++i) EXPECT_EQ(delivered[i].seq, i + 1) << delivered[i].identifier;
    EXPECT_TRUE(center().pendingRequests().empty());
}

TEST_F(SharedCenterTest, AnOverdueRequestIsDeliveredByTheNextProcessThatOpensTheCentre) {
    const double start = clock->now();
    // The adding process leaves before its request falls due.
    ASSERT_EQ(inChild([&] {
                  UserNotificationCenter::current().add(NotificationRequest(
                      "overdue", NotificationContent{}, TimeIntervalNotificationTrigger(10, false)));
                  return 0;
              }),
              0);
    ASSERT_EQ(inChild([&] {
                  clock->advance(25);  // the next process starts later
                  auto& next = UserNotificationCenter::current();
                  if (!next.pendingRequests().empty()) return 1;
                  const auto delivered = next.deliveredNotifications();
                  if (ids(delivered) != std::vector<std::string>{"overdue"}) return 2;
                  return delivered[0].date == start + 25 ? 0 : 3;
              }),
              0);
}

TEST_F(SharedCenterTest, TheRepeatingReminderKeepsItsCadenceAcrossAnAppRestart) {
    const double start = clock->now();
    const std::string database = storeFolder() + "/notifications.sqlite";
    ASSERT_EQ(inChild([&] {
                  UserNotificationCenter::current().add(NotificationRequest("reminder", NotificationContent{},
                                                                            TimeIntervalNotificationTrigger(60, true)));
                  return 0;
              }),
              0);
    // The app runs again 150 s later: the missed reminder is shown once, and the next one comes on
    // the request's own cadence while this run lives.
    ASSERT_EQ(inChild([&] {
                  clock->advance(150);
                  auto& app = UserNotificationCenter::current();
                  auto delivered = app.deliveredNotifications();
                  if (delivered.size() != 1 || delivered[0].date != start + 150) return 1;
                  if (rawRows(database, "pending") != std::vector<Row>{{"reminder", 1, start + 180}}) return 2;
                  clock->advance(30);
                  if (rawRows(database, "delivered").at(0).date != start + 180) return 3;
                  return rawRows(database, "pending").at(0).date == start + 240 ? 0 : 4;
              }),
              0);
}

TEST_F(SharedCenterTest, RemovalRemovesOnlyFoldersInsideTheStoresAttachments) {
    auto& fm = FileManager::defaultManager();
    std::string error;
    auto withImage = [&](const std::string& name) {
        NotificationContent c;
        c.attachments = {NotificationAttachment::make("id", writeFile(name, kPng), std::nullopt, &error)};
        return c;
    };
    center().add(NotificationRequest("own", withImage("own.png")));
    center().add(NotificationRequest("other", withImage("other.png")));
    const std::string ownCopy = center().deliveredNotifications().at(0).request.content.attachments.at(0)->path();
    const std::string otherCopy = center().deliveredNotifications().at(1).request.content.attachments.at(0)->path();

    const std::string outside = group.root() + "/outside";
    ASSERT_TRUE(fm.createDirectory(outside, true));
    ASSERT_TRUE(fm.writeFile(outside + "/precious.txt", "keep me", false));
    const std::string attachments = storeFolder() + "/Attachments";
    const std::vector<std::string> folders = {
        outside,
        attachments + "/../../../../outside",
        attachments,  // the folder of every copy
        storeFolder(),
        "outside",
        // The group's whole container (the store included): never a real system folder here, so
        // that a regression can only ever remove the test's own files.
        group.root(),
    };
    const std::string database = storeFolder() + "/notifications.sqlite";
    for (size_t i = 0; i < folders.size(); ++i)
        runSql(database,
               "INSERT INTO delivered (identifier, seq, request, date, folder) SELECT 'planted-" + std::to_string(i) +
                   "', " + std::to_string(100 + i) + ", request, 1.0, ?1 FROM delivered WHERE identifier = 'other'",
               {{1, folders[i]}});
    // Every road that removes a delivered notification's folder: by identifier, by a new delivery
    // under the same identifier, and all at once.
    center().removeDeliveredNotifications({"planted-0", "planted-1"});
    center().add(NotificationRequest("planted-2", NotificationContent{}));
    EXPECT_TRUE(fm.fileExists(otherCopy));
    center().respond("planted-3");
    EXPECT_TRUE(fm.fileExists(otherCopy));
    center().removeDeliveredNotifications({"own"});
    EXPECT_FALSE(fm.fileExists(ownCopy));
    EXPECT_TRUE(fm.fileExists(otherCopy));
    center().removeAllDeliveredNotifications();
    EXPECT_FALSE(fm.fileExists(otherCopy));
    EXPECT_EQ(fm.contentsOfFile(outside + "/precious.txt"), "keep me");
    EXPECT_TRUE(fm.fileExists(database));
}

// Whether anything (a dangling link too) is at the path, and whether it is a regular file.
bool anythingAt(const std::string& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0;
}
bool regularFileAt(const std::string& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

TEST_F(SharedCenterTest, DeliveryMovesAttachmentFilesIntoTheStore) {
    auto& fm = FileManager::defaultManager();
    ASSERT_TRUE(fm.createDirectory(group.temporaryDirectory() + "/own", true));
    ASSERT_TRUE(fm.createDirectory(group.temporaryDirectory() + "/links", true));
    const std::string inBundle = group.appBundlePath() + "/picture.png";
    ASSERT_TRUE(fm.writeFile(inBundle, kPng, false));
    // A file given through a link: the link's own path, the file it leads to.
    const auto linked = [&](const std::string& name, const std::string& target) {
        const std::string path = group.temporaryDirectory() + "/links/" + name;
        EXPECT_EQ(::symlink(target.c_str(), path.c_str()), 0);
        return path;
    };
    const std::string relativeTarget = writeFile("relative-target.png", kPng);
    const std::string absoluteTarget = writeFile("absolute-target.png", kPng);
    const struct {
        const char* id;
        std::string path;
        std::optional<TimeIntervalNotificationTrigger> trigger;
        bool sourceStays;
        std::string target;  // the file a link leads to
    } cases[] = {
        {"temporary", writeFile("pushed.png", kPng), std::nullopt, false, ""},
        {"in a folder of its own", writeFile("own/pushed.png", kPng), std::nullopt, false, ""},
        {"later", writeFile("later.png", kPng), TimeIntervalNotificationTrigger(10, false), false, ""},
        {"bundled", inBundle, std::nullopt, true, ""},  // the app's own resource is copied
        {"repeating", writeFile("again.png", kPng), TimeIntervalNotificationTrigger(60, true), true, ""},
        {"through a relative link", linked("relative.png", "../relative-target.png"), std::nullopt, false,
         relativeTarget},
        {"through an absolute link", linked("absolute.png", absoluteTarget), std::nullopt, false, absoluteTarget},
        {"through a link to the bundle", linked("bundled.png", inBundle), std::nullopt, true, inBundle},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.id);
        std::string error;
        NotificationContent content;
        content.attachments = {NotificationAttachment::make("id", c.path, std::nullopt, &error)};
        ASSERT_TRUE(content.attachments[0]) << error;
        center().add(NotificationRequest(c.id, content, c.trigger));
    }
    clock->advance(60);
    const auto delivered = center().deliveredNotifications();
    ASSERT_EQ(delivered.size(), std::size(cases));
    for (size_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE(cases[i].id);
        const auto& copy = delivered[i].request.content.attachments.at(0)->path();
        // The file's bytes, never a link.
        EXPECT_TRUE(regularFileAt(copy));
        EXPECT_EQ(fm.contentsOfFile(copy), kPng);
        EXPECT_EQ(anythingAt(cases[i].path), cases[i].sourceStays);
        if (!cases[i].target.empty()) {
            EXPECT_EQ(anythingAt(cases[i].target), cases[i].sourceStays);
        }
    }
    // Read back in another process from the copies alone.
    EXPECT_EQ(
        inChild([&] {
            for (const auto& n : UserNotificationCenter::current().deliveredNotifications())
                if (FileManager::defaultManager().contentsOfFile(n.request.content.attachments.at(0)->path()) != kPng)
                    return 1;
            return 0;
        }),
        0);
    EXPECT_FALSE(fm.fileExists(group.temporaryDirectory() + "/own"));  // the folder held only the file
    EXPECT_TRUE(fm.fileExists(group.temporaryDirectory()));
    clock->advance(60);  // the repeating request still has its file for the next delivery
    EXPECT_EQ(center().deliveredNotifications().back().request.content.attachments.size(), 1u);
}

// The same center with the real clock, for what happens while time passes in several processes.
class LiveCenterTest : public ::testing::Test {
protected:
    void SetUp() override { center().resetForTesting(); }
    void TearDown() override { center().resetForTesting(); }
    static UserNotificationCenter& center() { return UserNotificationCenter::current(); }
    std::string database() const {
        return group.containerRoot() + "/group." + group.hostBundleId() +
               "/Library/UserNotifications/notifications.sqlite";
    }
    // Polls the store through a connection of its own until pred holds (false after 30 s).
    bool waitForRows(const std::string& table, const std::function<bool(const std::vector<Row>&)>& pred) const {
        return eventually([&] { return pred(rawRows(database(), table)); });
    }

    TempAppGroup group;
};

TEST_F(LiveCenterTest, ARequestOfAProcessThatExitedIsDeliveredByTheAppWhenItFallsDue) {
    ASSERT_TRUE(center().pendingRequests().empty());  // the app has its centre open
    ASSERT_EQ(inChild([] {
                  // The child's own clock keeps it free of timer threads; it reads the real time.
                  norvia::platform::dispatch::setClock(std::make_shared<norvia::platform::dispatch::ManualClock>(
                      norvia::platform::dispatch::SystemClock().now()));
                  NotificationContent c;
                  c.title = "uniq";
                  UserNotificationCenter::current().add(
                      NotificationRequest("uniq", c, TimeIntervalNotificationTrigger(1, false)));
                  std::this_thread::sleep_for(std::chrono::milliseconds(300));
                  return 0;
              }),
              0);
    ASSERT_TRUE(waitForRows("delivered", [](const std::vector<Row>& rows) { return !rows.empty(); }));
    EXPECT_EQ(rawRows(database(), "delivered").size(), 1u);
    EXPECT_TRUE(rawRows(database(), "pending").empty());
    EXPECT_EQ(center().deliveredNotifications().at(0).request.content.title, "uniq");
}

TEST_F(LiveCenterTest, AWriteThatMeetsALockedStoreIsCommittedOnceTheLockFrees) {
    ASSERT_TRUE(center().pendingRequests().empty());  // the store exists
    int locked[2], release[2];
    ASSERT_EQ(::pipe(locked), 0);
    ASSERT_EQ(::pipe(release), 0);
    const std::string path = database();
    norvia::test::ChildProcess holder([&] {  // another process holds the write lock until told to let go
        sqlite3* db = nullptr;
        if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) return 1;
        if (sqlite3_exec(db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr) != SQLITE_OK) return 2;
        char c = 'l';
        if (::write(locked[1], &c, 1) != 1 || ::read(release[0], &c, 1) != 1) return 3;
        sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
        return 0;
    });
    ASSERT_TRUE(holder.started());
    char c = 0;
    ASSERT_EQ(::read(locked[0], &c, 1), 1);

    struct Outcome {
        std::optional<NotificationError> error;
        bool stored;
    };
    auto outcome = std::make_shared<std::promise<Outcome>>();
    center().add(NotificationRequest("while-locked", NotificationContent{}), [outcome, path](auto error) {
        outcome->set_value({error, !rawRows(path, "delivered").empty()});
    });
    const NotificationCategory category{"while-locked", {}, {}, NotificationCategoryOptions::none};
    center().setNotificationCategories({category});

    ASSERT_EQ(::write(release[1], "r", 1), 1);
    ASSERT_EQ(holder.wait().exitCode(), 0);
    for (int fd : {locked[0], locked[1], release[0], release[1]}) ::close(fd);
    auto f = outcome->get_future();
    ASSERT_EQ(f.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    const Outcome got = f.get();
    EXPECT_FALSE(got.error);
    EXPECT_TRUE(got.stored) << "the completion said it was stored before it was";
    EXPECT_EQ(ids(center().deliveredNotifications()), std::vector<std::string>{"while-locked"});
    EXPECT_EQ(center().notificationCategories(), NotificationCategorySet{category});
}

// Written to by the child's own exit handler, which runs before the center's (they run in reverse).
int gExitingFd = -1;

TEST_F(LiveCenterTest, AWriteStillKeptWhenTheProcessExitsIsCommittedBeforeItEnds) {
    ASSERT_TRUE(center().pendingRequests().empty());
    int locked[2], exiting[2];
    ASSERT_EQ(::pipe(locked), 0);
    ASSERT_EQ(::pipe(exiting), 0);
    norvia::test::ChildProcess child([&] {
        char c;
        if (::read(locked[0], &c, 1) != 1) return 1;
        UserNotificationCenter::current().add(NotificationRequest("at-exit", NotificationContent{}));
        gExitingFd = exiting[1];
        std::atexit([] { (void)!::write(gExitingFd, "x", 1); });
        std::exit(0);  // through the exit handlers, unlike a body's return
    });
    ASSERT_TRUE(child.started());
    // The lock is taken after the fork: a connection must not be carried into a child.
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open_v2(database().c_str(), &db, SQLITE_OPEN_READWRITE, nullptr), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK);
    ASSERT_EQ(::write(locked[1], "l", 1), 1);
    char c = 0;
    ASSERT_EQ(::read(exiting[0], &c, 1), 1);  // the child is leaving with the write kept
    sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
    sqlite3_close_v2(db);
    child.wait();
    for (int fd : {locked[0], locked[1], exiting[0], exiting[1]}) ::close(fd);
    EXPECT_EQ(ids(center().deliveredNotifications()), std::vector<std::string>{"at-exit"});
}

TEST_F(LiveCenterTest, ADamagedDatabaseIsSetAsideAndANewOneStarted) {
    // A real store file, cut short.
    std::string truncated;
    {
        TempAppGroup donor;
        NotificationContent c;
        c.body = std::string(3000, 'b');
        for (int i = 0; i < 30; ++i) center().add(NotificationRequest("n" + std::to_string(i), c));
        runSql(donor.containerRoot() + "/group." + donor.hostBundleId() +
                   "/Library/UserNotifications/notifications.sqlite",
               "PRAGMA wal_checkpoint(TRUNCATE)");
        std::ifstream in(donor.containerRoot() + "/group." + donor.hostBundleId() +
                             "/Library/UserNotifications/notifications.sqlite",
                         std::ios::binary);
        truncated.assign(std::istreambuf_iterator<char>(in), {});
        ASSERT_GT(truncated.size(), 40000u);
        truncated.resize(truncated.size() / 2);
    }
    std::mt19937 random(17);
    std::string noise(8192, '\0');
    for (auto& b : noise) b = static_cast<char>(random());
    const std::vector<std::pair<const char*, std::string>> cases = {
        {"garbage", "this is not a database at all\n"},
        {"random bytes", noise},
        {"truncated", truncated},
    };
    for (const auto& [name, bytes] : cases) {
        SCOPED_TRACE(name);
        TempAppGroup fresh;
        const std::string folder =
            fresh.containerRoot() + "/group." + fresh.hostBundleId() + "/Library/UserNotifications";
        auto& fm = FileManager::defaultManager();
        ASSERT_TRUE(fm.createDirectory(folder, true));
        ASSERT_TRUE(fm.writeFile(folder + "/notifications.sqlite", bytes, false));
        norvia::test::ConsoleCapture console;

        auto done = std::make_shared<std::promise<std::optional<NotificationError>>>();
        center().add(NotificationRequest("after", NotificationContent{}),
                     [done](auto error) { done->set_value(error); });
        auto f = done->get_future();
        ASSERT_EQ(f.wait_for(std::chrono::seconds(30)), std::future_status::ready);
        EXPECT_FALSE(f.get());
        EXPECT_EQ(ids(center().deliveredNotifications()), std::vector<std::string>{"after"});
        EXPECT_EQ(rawRows(folder + "/notifications.sqlite", "delivered").size(), 1u);

        std::vector<std::string> setAside;
        for (const auto& entry : std::filesystem::directory_iterator(folder))
            if (entry.path().filename().string().rfind("notifications.sqlite.damaged", 0) == 0 &&
                entry.path().string().find("-wal") == std::string::npos &&
                entry.path().string().find("-shm") == std::string::npos)
                setAside.push_back(entry.path().string());
        ASSERT_EQ(setAside.size(), 1u);
        EXPECT_EQ(fm.contentsOfFile(setAside[0]), bytes);
        EXPECT_TRUE(console.contains(setAside[0])) << console.text();
    }
}

TEST_F(LiveCenterTest, AWriteThatCannotBeStoredReportsAnError) {
    // Where the store's folder should be there is a file: nothing can be kept.
    TempAppGroup blocked;
    const std::string library = blocked.containerRoot() + "/group." + blocked.hostBundleId() + "/Library";
    ASSERT_TRUE(FileManager::defaultManager().createDirectory(library, true));
    ASSERT_TRUE(FileManager::defaultManager().writeFile(library + "/UserNotifications", "in the way", false));
    auto done = std::make_shared<std::promise<std::optional<NotificationError>>>();
    center().add(NotificationRequest("lost", NotificationContent{}), [done](auto error) { done->set_value(error); });
    auto f = done->get_future();
    ASSERT_EQ(f.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    const auto error = f.get();
    ASSERT_TRUE(error);
    EXPECT_EQ(error->code, NotificationErrorCode::notificationNotStored);
    EXPECT_TRUE(center().deliveredNotifications().empty());
}

}  // namespace
