// Per-notification action categories: the buttons and their stored URLs, the cap of 128 SDK
// categories, the host's own categories, a category read that gets no answer, and registrations
// from several threads at once.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "ClockReadsScope.h"
#include "Eventually.h"
#include "PushFixture.h"
#include "push/NotificationBuilder.h"

namespace norvia {
namespace {

using platform::notifications::NotificationAction;
using platform::notifications::NotificationActionOptions;
using platform::notifications::NotificationCategory;
using platform::notifications::NotificationCategoryOptions;
using test::UserNotificationCenter;

class CategoriesTest : public test::PushFixture {
protected:
    static NotificationCategory sdkCategory(const std::string& id, const std::string& actionTitle = "Open") {
        return {NorviaPush::categoryIdentifier(id),
                {{actionTitle, actionTitle, NotificationActionOptions::foreground}},
                {},
                NotificationCategoryOptions::customDismissAction};
    }
    static std::vector<std::string> storedList() {
        auto list = StorageManager().getArrayOfStringsFromStorage(StorageKey::nv_category);
        return list.value_or(std::vector<std::string>{});
    }
    static std::set<std::string> registeredIds() {
        std::set<std::string> ids;
        for (const auto& c : UserNotificationCenter::current().notificationCategories()) ids.insert(c.identifier);
        return ids;
    }
    static const NotificationCategory hostCategory;
};

const NotificationCategory CategoriesTest::hostCategory{"host.reply", {{"reply", "Reply"}}, {}, {}};

TEST_F(CategoriesTest, ButtonsOfAMessage) {
    auto best = std::make_shared<test::MutableNotificationContent>();
    ContentBuild build("n-1", best, nullptr);
    const std::vector<Action> actions = {
        {"a1", "Open", std::string("https://one.example/")},
        {"a2", "No", std::string("https://never.example/")},
        {"a3", "Later", std::nullopt},
        {"a4", "Open", std::string("https://two.example/")},  // same title: the later URL wins
        {"a5", "nO", std::nullopt},
    };
    NorviaPush::addCategory(build, actions, "n-1");

    EXPECT_EQ(best->categoryIdentifier(), "Norvia_categ_n-1");
    const auto categories = UserNotificationCenter::current().notificationCategories();
    ASSERT_EQ(categories.size(), 1u);
    const auto& category = *categories.begin();
    EXPECT_EQ(category.identifier, "Norvia_categ_n-1");
    EXPECT_EQ(category.options, NotificationCategoryOptions::customDismissAction);
    EXPECT_TRUE(category.intentIdentifiers.empty());
    const std::vector<NotificationAction> expected = {
        {"Open", "Open", NotificationActionOptions::foreground},
        {"No", "No", NotificationActionOptions::destructive},
        {"Later", "Later", NotificationActionOptions::foreground},
        {"Open", "Open", NotificationActionOptions::foreground},
        {"nO", "nO", NotificationActionOptions::destructive},
    };
    EXPECT_EQ(category.actions, expected);
    const auto urls = StorageManager().getUrlsFromStorage();
    ASSERT_TRUE(urls);
    EXPECT_EQ(urls->at("n-1"), (StringMap{{"Open", "https://two.example/"}, {"Later", ""}}));
    EXPECT_EQ(storedList(), std::vector<std::string>{"Norvia_categ_n-1"});

    // No actions: still a category of its own.
    NorviaPush::addCategory(build, std::nullopt, "n-2");
    EXPECT_EQ(best->categoryIdentifier(), "Norvia_categ_n-2");
    EXPECT_TRUE(registeredIds().contains("Norvia_categ_n-2"));
}

TEST_F(CategoriesTest, ConversionsAndTheDefaultTap) {
    struct Case {
        const char* name;
        Conversion conversion;
        std::vector<std::string> stored;
    };
    const std::vector<Case> cases = {
        {"with t",
         {"https://click.example/", std::vector<std::string>{"https://c1", "https://c2"}},
         {"https://c1", "https://c2"}},
        {"without t", {"https://click.example/", std::nullopt}, {""}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        NorviaPush::saveConversions(c.conversion, c.name);
        StorageManager storage;
        EXPECT_EQ(storage.getCoversionsFromStorage()->at(c.name), c.stored);
        EXPECT_EQ(storage.getUrlsFromStorage()->at(c.name),
                  (StringMap{{platform::notifications::DefaultActionIdentifier, "https://click.example/"}}));
    }
    NorviaPush::saveConversions(std::nullopt, "none");
    NorviaPush::saveUrl(std::nullopt, "none");
    EXPECT_FALSE(StorageManager().getUrlsFromStorage()->contains("none"));
}

// 128 SDK categories at most, the oldest dropped first; the host's category survives every
// registration; a category registered again replaces the earlier one and counts as the newest.
TEST_F(CategoriesTest, TheCapDropsTheOldestAndKeepsTheHostsCategory) {
    UserNotificationCenter::current().setNotificationCategories({hostCategory});
    for (int i = 0; i < 128; ++i) CategoryHelper::registerCategory(sdkCategory(std::to_string(i)));
    ASSERT_EQ(storedList().size(), 128u);
    EXPECT_EQ(storedList().front(), "Norvia_categ_0");

    // Registered again with other buttons: one category of that identifier, moved to the end.
    CategoryHelper::registerCategory(sdkCategory("0", "Buy"));
    EXPECT_EQ(storedList().size(), 128u);
    EXPECT_EQ(storedList().back(), "Norvia_categ_0");
    size_t zeros = 0;
    for (const auto& c : UserNotificationCenter::current().notificationCategories()) {
        if (c.identifier == "Norvia_categ_0") {
            ++zeros;
            EXPECT_EQ(c.actions.at(0).title, "Buy");
        }
    }
    EXPECT_EQ(zeros, 1u);

    // The 129th distinct category drops the oldest one, now "1".
    CategoryHelper::registerCategory(sdkCategory("128"));
    const auto list = storedList();
    EXPECT_EQ(list.size(), 128u);
    EXPECT_EQ(list.front(), "Norvia_categ_2");
    EXPECT_EQ(list.back(), "Norvia_categ_128");
    const auto ids = registeredIds();
    EXPECT_FALSE(ids.contains("Norvia_categ_1"));
    EXPECT_TRUE(ids.contains("Norvia_categ_0"));
    EXPECT_TRUE(ids.contains("Norvia_categ_128"));
    EXPECT_TRUE(ids.contains(hostCategory.identifier));
    EXPECT_EQ(ids.size(), 129u);  // 128 of the SDK's and the host's
}

// A read the center does not answer gives up after 5 s on the dispatch clock and writes nothing;
// its late answer satisfies no later read.
TEST_F(CategoriesTest, AnUnansweredReadWritesNothing) {
    auto& center = UserNotificationCenter::current();
    center.setNotificationCategories({hostCategory});
    CategoryHelper::registerCategory(sdkCategory("before"));
    const int writes = center.categoryWriteCount();
    const int reads = center.categoryReadCount();

    center.setAnswersCategories(false);
    test::ClockReadsScope clock;  // the read's wait looks at the clock over and over
    std::atomic<bool> returned{false};
    std::thread registering([&] {
        CategoryHelper::registerCategory(sdkCategory("unanswered"));
        returned = true;
    });
    ASSERT_TRUE(test::eventually([&] { return center.categoryReadCount() == reads + 1; }));
    const size_t seen = clock.readsBy(registering.get_id());
    clock.advance(4.9);
    // The first read after `seen` may come before the move; after a third it has looked at the moved
    // clock and gone on waiting.
    EXPECT_TRUE(clock.waitForReads(registering.get_id(), seen, 3));
    EXPECT_FALSE(returned);
    clock.advance(0.1);
    ASSERT_TRUE(test::eventually([&] { return returned.load(); }));
    registering.join();

    EXPECT_EQ(center.categoryReadCount(), reads + 1);  // gave up at the first read
    EXPECT_EQ(center.categoryWriteCount(), writes);
    EXPECT_EQ(storedList(), std::vector<std::string>{"Norvia_categ_before"});
    EXPECT_EQ(registeredIds(), (std::set<std::string>{hostCategory.identifier, "Norvia_categ_before"}));

    // The held read is answered late; the next registration reads its own answer.
    center.setAnswersCategories(true);
    CategoryHelper::registerCategory(sdkCategory("after"));
    EXPECT_EQ(storedList(), (std::vector<std::string>{"Norvia_categ_before", "Norvia_categ_after"}));
    EXPECT_EQ(registeredIds(),
              (std::set<std::string>{hostCategory.identifier, "Norvia_categ_before", "Norvia_categ_after"}));
}

// On the center's own queue a registration cannot wait for the center's answer (it would come only
// after the wait): it completes at once there.
TEST_F(CategoriesTest, RegisteringOnTheCentersQueue) {
    auto& center = UserNotificationCenter::current();
    center.setNotificationCategories({hostCategory});
    test::CompletionWaiter<int> done;
    center.callbackQueue()->async([h = done.handle()] {
        CategoryHelper::registerCategory(sdkCategory("on-queue"));
        h.record(0);
    });
    ASSERT_TRUE(done.wait());
    EXPECT_EQ(registeredIds(), (std::set<std::string>{hostCategory.identifier, "Norvia_categ_on-queue"}));
    EXPECT_EQ(storedList(), std::vector<std::string>{"Norvia_categ_on-queue"});
}

TEST_F(CategoriesTest, RegistrationsFromSeveralThreadsLoseNothing) {
    UserNotificationCenter::current().setNotificationCategories({hostCategory});
    constexpr int kThreads = 6, kEach = 5;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([t] {
            for (int i = 0; i < kEach; ++i) {
                const std::string id = std::to_string(t) + "-" + std::to_string(i);
                auto best = std::make_shared<test::MutableNotificationContent>();
                ContentBuild build(id, best, nullptr);
                NorviaPush::addCategory(build, std::vector<Action>{{"a", "Open", "https://" + id}}, id);
            }
        });
    }
    for (auto& t : threads) t.join();

    const auto list = storedList();
    EXPECT_EQ(list.size(), size_t{kThreads * kEach});
    EXPECT_EQ(std::set<std::string>(list.begin(), list.end()).size(), list.size());
    const auto ids = registeredIds();
    EXPECT_EQ(ids.size(), size_t{kThreads * kEach + 1});
    for (const auto& id : list) EXPECT_TRUE(ids.contains(id)) << id;
    EXPECT_EQ(StorageManager().getUrlsFromStorage()->size(), size_t{kThreads * kEach});
}

}  // namespace
}  // namespace norvia
