/*
 * Keeps a persistent badge counter and turns the region lists of silent pushes into geofences or
 * beacons for the host. An increment or decrement passes the push switch, changes the stored
 * counter in a storage transaction, then shows the resulting value; setting an absolute value
 * shows it first and stores it afterwards. The administrative push shares only that switch with
 * the badge: it narrows the payload step by step and hands over one kind of region.
 */
#include "push/Badge.h"

#include <algorithm>
#include <climits>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "NorviaPlatform/UIApplication.h"
#include "core/NorviaState.h"
#include "core/Storage.h"

namespace norvia {

namespace {

bool pushOn() { return NorviaState::storageManager()->getBool(StorageKey::nv_push); }

// A stored counter at the end of its range stays there instead of overflowing.
std::int64_t stepped(std::int64_t counter, int step) {
    // Only the limit in the direction of the step holds the counter, so at the maximum a step of
    // -1 still counts down. Testing for the exact limit is enough because callers step by one.
    if (step > 0 && counter == std::numeric_limits<std::int64_t>::max()) return counter;
    if (step < 0 && counter == std::numeric_limits<std::int64_t>::min()) return counter;
    return counter + step;
}

// Steps the stored counter in one transaction; absent when nothing is stored afterwards.
std::optional<std::int64_t> stepCounter(int step, bool startWhenAbsent) {
    auto storage = NorviaState::storageManager();
    // With 4 stored, a step of +1 gives 5. With nothing stored, an increment starts at 1, while a
    // decrement leaves the entry absent, so the callers have nothing to apply.
    auto counter = storage->update<std::int64_t>(StorageKey::nv_badge,
                                                 [step, startWhenAbsent](std::optional<std::int64_t>& stored) {
                                                     if (stored) stored = stepped(*stored, step);
                                                     else if (startWhenAbsent) stored = step;
                                                 });
    if (counter) storage->sync();
    return counter;
}

}  // namespace

void NorviaBadge::apply(std::int64_t counter, const ContentPtr& content) {
    if (content) {
        // Clamped before the cast, which could otherwise change the value: with a 32-bit int,
        // 3000000000 is applied as 2147483647. The stored counter keeps its full value.
        content->setBadge(static_cast<int>(std::clamp<std::int64_t>(counter, INT_MIN, INT_MAX)));
    } else {
        platform::ui::Application::shared().setApplicationIconBadgeNumber(
            static_cast<long>(std::clamp<std::int64_t>(counter, LONG_MIN, LONG_MAX)));
    }
}

void NorviaBadge::addNotificationCount(const ContentPtr& content) {
    if (!pushOn()) return;
    if (auto counter = stepCounter(+1, true)) apply(*counter, content);
}

void NorviaBadge::decreseNotificationCount(const ContentPtr& content) {
    if (!pushOn()) return;
    if (auto counter = stepCounter(-1, false)) apply(*counter, content);
}

void NorviaBadge::setAppBadge(std::int64_t value) {
    if (!pushOn()) return;
    apply(value, nullptr);
    auto storage = NorviaState::storageManager();
    storage->set(value, StorageKey::nv_badge);
    storage->sync();
}

void NorviaBadge::setNotification(const std::string& text) {
    NorviaState::storageManager()->set(text, StorageKey::nv_notification_text);
}

// ---- silent administrative pushes: the region lists of the alert object handed to the host

namespace {

using platform::notifications::UserInfo;

// The member when it is a list whose every element is an object; absent otherwise.
const UserInfo* listOfObjects(const UserInfo& alert, const char* key) {
    // The result points into the alert, so it is usable only while the payload lives. An empty
    // list qualifies; a single non-object element disqualifies the whole list.
    auto it = alert.find(key);
    if (it == alert.end() || !it->is_array()) return nullptr;
    for (const auto& element : *it)
        if (!element.is_object()) return nullptr;
    return &*it;
}

// One region per element that makes one, in order.
template <class Region>
std::vector<Region> regions(const UserInfo& list) {
    std::vector<Region> built;
    for (const auto& element : list)
        if (auto region = Region::fromDictionary(element)) built.push_back(std::move(*region));
    return built;
}

}  // namespace

void NorviaAdministrativePush::didReciveAdministrativeNotificationWith(const UserInfo& userInfo,
                                                                       const Completion& completion) {
    if (!NorviaState::storageManager()->getBool(StorageKey::nv_push)) return;
    if (!userInfo.is_object()) return;
    auto aps = userInfo.find("aps");
    if (aps == userInfo.end() || !aps->is_object()) return;
    auto alert = aps->find("alert");
    if (alert == aps->end() || !alert->is_object()) return;
    // An empty "gl" list still ends here, with the completion receiving empty geofences; a
    // disqualified one falls through to "bl".
    if (const UserInfo* gl = listOfObjects(*alert, "gl")) {
        Geofences geofences{regions<Gl>(*gl)};
        if (completion) completion(std::move(geofences), std::nullopt);
        return;
    }
    if (const UserInfo* bl = listOfObjects(*alert, "bl")) {
        Beacons beacons{regions<B>(*bl)};
        if (completion) completion(std::nullopt, std::move(beacons));
    }
}

void NorviaAdministrativePush::sendiBeaconProximity(const platform::location::Beacon& beacon) { (void)beacon; }

}  // namespace norvia
