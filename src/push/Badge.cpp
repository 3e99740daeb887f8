#include "push/Badge.h"

#include <algorithm>
#include <climits>
#include <limits>
#include <optional>
#include <string>

#include "NorviaPlatform/UIApplication.h"
#include "core/NorviaState.h"
#include "core/Storage.h"

namespace norvia {

namespace {

bool pushOn() { return NorviaState::storageManager()->getBool(StorageKey::nv_push); }

// A stored counter at the end of its range stays there instead of overflowing.
std::int64_t stepped(std::int64_t counter, int step) {
    if (step > 0 && counter == std::numeric_limits<std::int64_t>::max()) return counter;
    if (step < 0 && counter == std::numeric_limits<std::int64_t>::min()) return counter;
    return counter + step;
}

// Steps the stored counter in one transaction; absent when nothing is stored afterwards.
std::optional<std::int64_t> stepCounter(int step, bool startWhenAbsent) {
    auto storage = NorviaState::storageManager();
    auto counter = storage->update<std::int64_t>(StorageKey::nv_badge, [&](std::optional<std::int64_t>& stored) {
        if (stored) stored = stepped(*stored, step);
        else if (startWhenAbsent) stored = step;
    });
    if (counter) storage->sync();
    return counter;
}

}  // namespace

void NorviaBadge::apply(std::int64_t counter, const ContentPtr& content) {
    if (content) {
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

}  // namespace norvia
