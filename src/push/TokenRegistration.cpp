#include "push/TokenRegistration.h"

#include <cstdio>
#include <functional>
#include <optional>
#include <utility>

#include "NorviaPlatform/Console.h"
#include "NorviaPlatform/URL.h"
#include "NorviaPlatform/UserNotifications.h"
#include "core/Analytics.h"
#include "core/NorviaRequest.h"
#include "core/NorviaState.h"
#include "core/Storage.h"
#include "core/TrackingRecords.h"

namespace norvia {

namespace {

namespace console = platform::console;
namespace notifications = platform::notifications;

constexpr int kPermissionRefusedCode = 501;
constexpr int kRegistered = 201;

// The delegate is fetched for each call and called with no lock held; a delegate that is gone is
// skipped.
void tellDelegate(const std::function<void(NorviaVaaskDelegate&)>& call) {
    if (auto delegate = NorviaState::norviaDelegate()) call(*delegate);
}

void reportInited(bool success) {
    tellDelegate([success](NorviaVaaskDelegate& d) { d.norviaInited(success); });
}

// The answer to the authorization request, on the notification center's callback queue.
void authorizationAnswered(bool granted, const std::string& token) {
    if (!granted) {
        NorviaAnalytics::norviaSendGeneralActivity(kPermissionRefusedCode);
        return;
    }
    const auto stored = NorviaState::storageManager()->getToken();
    if (stored && *stored == token) {
        reportInited(true);
        return;
    }
    tellDelegate([&token](NorviaVaaskDelegate& d) { d.notificationTokenChanged(token); });
    NorviaTokenRegistration::norviaSendUser(token);
}

}  // namespace

std::string NorviaTokenRegistration::serializeDeviceToken(const std::vector<std::uint8_t>& deviceToken) {
    std::string text;
    text.reserve(deviceToken.size() * 2);
    char digits[3];
    for (std::uint8_t byte : deviceToken) {
        // The registration's long-standing format; its '0' flag is redundant next to the precision,
        // which the compiler points out.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat"
        std::snprintf(digits, sizeof digits, "%02.2hhx", byte);
#pragma GCC diagnostic pop
        text += digits;
    }
    return text;
}

void NorviaTokenRegistration::registerToken(const std::vector<std::uint8_t>& deviceToken) {
    std::string token = serializeDeviceToken(deviceToken);
    console::print(token);
    auto storage = NorviaState::storageManager();
    if (!storage->getBool(StorageKey::nv_push)) {
        // Remember that push was switched off after having been on; an absent mark stays absent.
        storage->update<bool>(StorageKey::nv_wd, [](std::optional<bool>& wasDisabled) {
            if (wasDisabled && !*wasDisabled) wasDisabled = true;
        });
        storage->sync();
        return;
    }
    // Asked on every call: the system shows its dialog only while the user has not decided.
    using notifications::AuthorizationOptions;
    notifications::UserNotificationCenter::current().requestAuthorization(
        AuthorizationOptions::alert | AuthorizationOptions::badge | AuthorizationOptions::sound,
        [token = std::move(token)](bool granted, std::optional<notifications::NotificationError>) {
            authorizationAnswered(granted, token);
        });
}

void NorviaTokenRegistration::norviaSendUser(const std::string& token) {
    auto storage = NorviaState::storageManager();
    auto session = tracking::storedSessionInfo(*storage);
    // The network client drops a request without a usable endpoint silently; the host hears of it
    // here instead, as of any registration that could not be made.
    const bool endpoint =
        platform::URL::make(storage->getStringFromStorage(StorageKey::nv_user_url).value_or("")).has_value();
    if (!session || !endpoint) {
        console::print("Device registration skipped: the SDK has not started on this installation");
        reportInited(false);
        return;
    }
    const PushBody body = tracking::makePushBodyForToken(token, NorviaState::utm(), *session);
    NorviaState::norviaRequest()->sendNorviaPushData(body,
                                                     [token](bool, NorviaRequest::Reply reply, NorviaRequest::Error) {
                                                         if (!reply || reply->statusCode() != kRegistered) {
                                                             reportInited(false);
                                                             return;
                                                         }
                                                         reportInited(true);
                                                         auto storage = NorviaState::storageManager();
                                                         storage->set(token, StorageKey::nv_tok);
                                                         storage->sync();
                                                     });
}

}  // namespace norvia
