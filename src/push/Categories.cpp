// Per-notification action categories, the recorded button URLs and conversion trackers.
//
// Every stored table is changed in one read-modify-write transaction of the suite, so the pruning
// of "nv_url" on the notification center's queue, a build recording its buttons, and builds in the
// app or another extension process never lose each other's entries.
#include <algorithm>
#include <cctype>
#include <mutex>
#include <utility>

#include "NorviaPlatform/Dispatch.h"
#include "core/NorviaState.h"
#include "core/Storage.h"
#include "push/NotificationBuilder.h"

namespace norvia {

namespace {

using platform::notifications::MutableNotificationContent;
using platform::notifications::NotificationAction;
using platform::notifications::NotificationActionOptions;
using platform::notifications::NotificationCategory;
using platform::notifications::NotificationCategoryOptions;
using platform::notifications::NotificationCategorySet;
using platform::notifications::UserNotificationCenter;

constexpr const char* kCategoryPrefix = "Norvia_categ_";

std::string lowercased(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

}  // namespace

std::string NorviaPush::categoryIdentifier(const std::string& notificationId) {
    return kCategoryPrefix + notificationId;
}

void NorviaPush::addCategory(ContentBuild& build, const std::optional<std::vector<Action>>& actionArray,
                             const std::string& id) {
    const std::string identifier = categoryIdentifier(id);
    std::vector<NotificationAction> actions;
    if (actionArray) {
        for (const auto& action : *actionArray) {
            if (lowercased(action.title) == "no") {
                actions.push_back({action.title, action.title, NotificationActionOptions::destructive});
            } else {
                actions.push_back({action.title, action.title, NotificationActionOptions::foreground});
                saveUrl(action, id);
            }
        }
    }
    CategoryHelper::registerCategory(
        NotificationCategory{identifier, std::move(actions), {}, NotificationCategoryOptions::customDismissAction});
    build.mutate([&](MutableNotificationContent& content) { content.setCategoryIdentifier(identifier); });
}

void NorviaPush::saveUrl(const std::optional<Action>& action, const std::string& notificationId) {
    if (!action) return;
    auto storage = NorviaState::storageManager();
    storage->update<UrlTable>(StorageKey::nv_url, [&](std::optional<UrlTable>& table) {
        if (!table) table.emplace();
        (*table)[notificationId][action->title] = action->url.value_or(std::string());
    });
    storage->sync();
}

void NorviaPush::saveConversions(const std::optional<Conversion>& conversion, const std::string& notificationId) {
    if (!conversion) return;
    const std::vector<std::string> trackers = conversion->t.value_or(std::vector<std::string>{std::string()});
    auto storage = NorviaState::storageManager();
    storage->update<StringListMap>(StorageKey::nv_t, [&](std::optional<StringListMap>& table) {
        if (!table) table.emplace();
        (*table)[notificationId] = trackers;
    });
    storage->sync();
    saveUrl(Action{platform::notifications::DefaultActionIdentifier, platform::notifications::DefaultActionIdentifier,
                   conversion->url},
            notificationId);
}

std::optional<NotificationCategorySet> CategoryHelper::getExistingCategories() {
    // Each read has an answer of its own: a late answer to a read that gave up lands in that read's
    // record, which only its completion still holds.
    struct Answer {
        std::mutex m;
        std::optional<NotificationCategorySet> categories;
        platform::dispatch::Semaphore answered{0};
    };
    auto& center = UserNotificationCenter::current();
    // On the center's own queue an asynchronous answer could only come after this wait: read the
    // registered set directly instead.
    if (platform::dispatch::currentQueueLabel() == UserNotificationCenter::callbackQueueLabel)
        return center.notificationCategories();
    auto answer = std::make_shared<Answer>();
    center.getNotificationCategories([answer](NotificationCategorySet categories) {
        {
            std::lock_guard<std::mutex> lk(answer->m);
            answer->categories = std::move(categories);
        }
        answer->answered.signal();
    });
    if (!answer->answered.wait(kCategoryReadWait)) return std::nullopt;
    std::lock_guard<std::mutex> lk(answer->m);
    return answer->categories;
}

void CategoryHelper::registerCategory(const NotificationCategory& category) {
    // One registration at a time in this process: each reads the whole set and writes it back.
    static std::mutex registration;
    std::lock_guard<std::mutex> lk(registration);

    auto categories = getExistingCategories();
    // Without an answer the registered set is unknown: writing would replace every category, the
    // host's own included, so nothing is written.
    if (!categories) return;

    std::vector<std::string> surplus;
    NorviaState::storageManager()->update<std::vector<std::string>>(
        StorageKey::nv_category, [&](std::optional<std::vector<std::string>>& stored) {
            std::vector<std::string> list = stored.value_or(std::vector<std::string>{});
            // Registered again: the identifier moves to the newest place, so the limit never drops
            // the category just registered.
            std::erase(list, category.identifier);
            list.push_back(category.identifier);
            if (list.size() > kCategoryLimit) {
                surplus.assign(list.begin(), list.begin() + static_cast<std::ptrdiff_t>(list.size() - kCategoryLimit));
                std::erase_if(list, [&](const std::string& id) {
                    return std::find(surplus.begin(), surplus.end(), id) != surplus.end();
                });
            }
            stored = std::move(list);
        });

    std::erase_if(*categories, [&](const NotificationCategory& c) {
        return c.identifier == category.identifier ||
               std::find(surplus.begin(), surplus.end(), c.identifier) != surplus.end();
    });
    categories->insert(category);
    UserNotificationCenter::current().setNotificationCategories(std::move(*categories));
    // Read once more before returning, so the new set is in place when the caller goes on.
    (void)getExistingCategories();
}

}  // namespace norvia
