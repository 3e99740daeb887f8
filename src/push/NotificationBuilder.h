// The push subsystem's side of the notification service extension: building each incoming
// notification (payload decoding, pruning of stored button URLs, sound, action category, image
// attachment, trackers, conversions), campaign pushes, and the per-notification action categories.
//
// Threads: the receive call runs on the extension's calling thread up to the image download or the
// campaign fetch; the pruning continues on the notification center's queue; the download and the
// campaign continuation run on the shared URL session's queue; the image is made, attached and the
// content finished on the main queue.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "NorviaPlatform/UIImage.h"
#include "NorviaPlatform/URL.h"
#include "NorviaPlatform/UserNotifications.h"
#include "model/CampaignRecords.h"
#include "model/PushRecords.h"
#include "push/ContentBuild.h"

namespace norvia {

// What a payload decodes to: a push, else a campaign record.
using ParsedPush = std::variant<PushObj, PCampaignObject>;

class NorviaPush {
public:
    NorviaPush() = delete;

    // The service extension's receive call. Always returns absent; the handler is called once the
    // content is finished, or not at all when building stops early (the expiry call then delivers).
    static std::optional<std::string> didReceiveNotification(
        const platform::notifications::NotificationRequest& request, MutableContentPtr best, ContentHandler completion);
    // The extension's expiry call: with "nv_push" on, hands over the best attempt unless the build
    // already did, and the build is over (a later finish changes nothing). With it off, does
    // nothing: the build goes on.
    static void notificationBuilderWillTerminate(const nlohmann::json& userInfo, MutableContentPtr best,
                                                 ContentHandler completion);

    // The payload as a push record, else as a campaign record; absent when it is neither (the
    // failures are printed).
    static std::optional<ParsedPush> parsePushObj(const platform::notifications::UserInfo& userInfo);

    // The user info as the JSON bytes the records are decoded from; absent when it has no JSON form
    // (not an object, a number that is not finite, or text that is not UTF-8, which is printed as
    // "JSON serialization failed ...").
    static std::optional<std::string> userInfoBytes(const platform::notifications::UserInfo& userInfo);

    // Prunes "nv_url" to the delivered and pending notifications, the new request and the builds in
    // flight in any process of the app group, all read inside the table's transaction. Returns at
    // once; the pruning runs on the notification center's queue.
    static void cleanOldData(const platform::notifications::NotificationRequest& request);

    static void setSoundFor(platform::notifications::MutableNotificationContent& content, const N& message);

    // Exactly one of the callbacks is called, once: success on the main queue with the image, kept
    // encoded (null when the bytes are not an image or its header is over the decoding budget; pixels
    // that do not decode show when its attachment is made), failure on the session's queue. A body
    // larger than any image within the decoding budget is refused as it arrives (a failure).
    static void downloadImage(const std::optional<platform::URL>& url,
                              std::function<void(std::shared_ptr<platform::ui::ImageSource>)> success,
                              std::function<void(std::string)> failure);

    // The image road of a build: downloads the image and, on the main queue, runs `finish` with its
    // attachment (null when the bytes are not an image or no attachment could be made). Prints the
    // download lines; stops without finishing when the text is no URL or the download fails.
    using ImageFinish = std::function<void(const std::shared_ptr<ContentBuild>&,
                                           std::shared_ptr<platform::notifications::NotificationAttachment>)>;
    static void setupNotificationsWithImage(const std::shared_ptr<ContentBuild>& build, const std::string& image,
                                            ImageFinish finish);

    // The continuation of a campaign push's fetch (on the URL session's queue). A reply that comes
    // after the build was delivered (by the expiry) changes nothing.
    static void continueCampaign(const std::shared_ptr<ContentBuild>& build, std::optional<PCampaignObject> campaign);

    // Removes the delivered notifications recorded under the tag and records the new one instead.
    static void checkTagAnddeletePreviousMessagesWith(const std::optional<std::string>& tag,
                                                      const std::string& norificationId);

    // The notification's own category of action buttons: built, registered, set on the content,
    // with every button's URL recorded.
    static void addCategory(ContentBuild& build, const std::optional<std::vector<Action>>& actionArray,
                            const std::string& id);
    static void saveUrl(const std::optional<Action>& action, const std::string& notificationId);
    static void saveConversions(const std::optional<Conversion>& conversion, const std::string& notificationId);

    // "Norvia_categ_" + the notification identifier.
    static std::string categoryIdentifier(const std::string& notificationId);

    // Image texts that are downloaded: "http..." ending in ".jpeg", ".jpg" or ".png".
    static bool passesImageRule(const std::optional<std::string>& image);
};

// The registered categories and the SDK's own list of them ("nv_category", at most 128, oldest first).
class CategoryHelper {
public:
    // The category of multi-message notifications (the content extension's carousel).
    static constexpr const char* kMultiMessageCategory = "nv_contentExt";
    static constexpr std::size_t kCategoryLimit = 128;
    static constexpr double kCategoryReadWait = 5.0;  // on the dispatch clock

    // Adds the category (replacing one of the same identifier) and lists its identifier as the
    // newest, dropping the oldest SDK categories beyond the limit. Blocks while the registered set is
    // read; when the center does not answer in time nothing is written. Registrations of this
    // process run one at a time.
    static void registerCategory(const platform::notifications::NotificationCategory& category);

    // The registered set, or absent when the center did not answer within the wait.
    static std::optional<platform::notifications::NotificationCategorySet> getExistingCategories();
};

}  // namespace norvia
