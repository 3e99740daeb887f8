// Building an incoming notification in the service extension: the receive and expiry calls, the
// payload parser, the pruning of stored button URLs, the sound rule and the image download.
#include "push/NotificationBuilder.h"

#include <algorithm>
#include <cstdint>
#include <exception>
#include <map>
#include <mutex>
#include <set>
#include <utility>
#include <vector>

#include "NorviaPlatform/Console.h"
#include "NorviaPlatform/Dispatch.h"
#include "NorviaPlatform/URLSession.h"
#include "core/Attachments.h"
#include "core/NorviaRequest.h"
#include "core/NorviaState.h"
#include "core/Storage.h"
#include "model/Codec.h"
#include "model/MultiMessage.h"
#include "util/EscapedText.h"

namespace norvia {

namespace {

namespace console = platform::console;
using platform::notifications::MutableNotificationContent;
using platform::notifications::NotificationAttachment;
using platform::notifications::NotificationRequest;
using platform::notifications::NotificationSound;
using platform::notifications::UserInfo;
using platform::notifications::UserNotificationCenter;

constexpr const char* kSoundSuffix = ".wav";
constexpr const char* kAttachmentIdentifier = "id";
constexpr const char* kImageFailure = "Image can't be downloaded";

// The finishing steps of a standard message: title (emoji-decoded), body (verbatim), the image's
// attachment when one was made, then the impression trackers, the conversions and the handler.
void finishStandard(const std::shared_ptr<ContentBuild>& build, const NotificationBody& alert, const N& message,
                    const std::shared_ptr<NotificationAttachment>& attachment) {
    const std::string title = decodeEmoji(alert.title);
    const bool finished = build->close([&](MutableNotificationContent& content) {
        if (attachment) content.setAttachments({attachment});
        content.setTitle(title);
        if (message.body) content.setBody(*message.body);
    });
    if (!finished) return;
    if (alert.t)
        for (const auto& tracker : *alert.t) NorviaState::norviaRequest()->viewTrack(tracker);
    if (message.data && message.data->t) NorviaPush::saveConversions(message.data, build->requestId());
    build->handOver();
}

// The largest body that an image within the process's decoding budget can have: its pixels as
// RGBA stored without compression, with room for the format's framing (never more than the shared
// session takes). A larger body is no image this process would decode, so it is refused as it
// arrives rather than downloaded whole.
std::size_t imageBodyLimit() {
    const auto pixels = static_cast<std::size_t>(std::max<std::int64_t>(platform::ui::Image::decodePixelLimit(), 0));
    const std::size_t shared = platform::URLSessionConfiguration::defaultConfiguration().maximumResponseBytes;
    return std::min(shared, pixels * 4 + pixels / 8 + 64 * 1024);
}

// The session that downloads images: the shared session's settings with the body capped as above
// (one session per cap, kept for the process).
std::shared_ptr<platform::URLSession> imageSession() {
    static std::mutex m;
    static auto* sessions = new std::map<std::size_t, std::shared_ptr<platform::URLSession>>();  // never destroyed
    const std::size_t limit = imageBodyLimit();
    std::lock_guard<std::mutex> lk(m);
    auto& session = (*sessions)[limit];
    if (!session) {
        auto configuration = platform::URLSessionConfiguration::defaultConfiguration();
        configuration.maximumResponseBytes = limit;
        session = platform::URLSession::make(configuration);
    }
    return session;
}

}  // namespace

std::optional<std::string> NorviaPush::didReceiveNotification(const NotificationRequest& request,
                                                              MutableContentPtr best, ContentHandler completion) {
    if (!best) return std::nullopt;
    auto build = ContentBuild::begin(request.identifier, best, std::move(completion));
    cleanOldData(request);

    auto parsed = parsePushObj(request.content.userInfo);
    if (!parsed || !std::holds_alternative<PushObj>(*parsed)) return std::nullopt;
    const PushObj& push = std::get<PushObj>(*parsed);

    console::print(model::encode(push));

    const NotificationBody& alert = push.aps.notificationBody;
    if (alert.v) NorviaState::norviaRequest()->viewTrack(*alert.v);

    if (!alert.n) {
        // A campaign push: its message comes from the endpoint.
        auto storage = NorviaState::storageManager();
        if (alert.tavo) {
            storage->set(*alert.tavo, StorageKey::nv_tavo);
            storage->sync();
        }
        if (!alert.e) return std::nullopt;
        storage->set(*alert.e, StorageKey::nv_eEndpoint);
        NorviaState::norviaRequest()->campaignGet(*alert.e, [build](std::optional<PCampaignObject> campaign) {
            continueCampaign(build, std::move(campaign));
        });
        return std::nullopt;
    }

    const N& message = *alert.n;
    build->mutate([&](MutableNotificationContent& content) { setSoundFor(content, message); });
    if (!message.cl || *message.cl == 0) {
        addCategory(*build, message.actions, request.identifier);
        if (passesImageRule(message.image)) {
            setupNotificationsWithImage(build, *message.image,
                                        [alert, message](const std::shared_ptr<ContentBuild>& b,
                                                         std::shared_ptr<NotificationAttachment> attachment) {
                                            finishStandard(b, alert, message, attachment);
                                        });
            return std::nullopt;
        }
    }
    finishStandard(build, alert, message, nullptr);
    return std::nullopt;
}

void NorviaPush::notificationBuilderWillTerminate(const nlohmann::json& userInfo, MutableContentPtr best,
                                                  ContentHandler completion) {
    (void)userInfo;
    // With the push switch off the expiry does nothing at all: the build goes on, and what it
    // finishes before the runtime gives up is still what is shown.
    if (!NorviaState::storageManager()->getBool(StorageKey::nv_push)) return;
    ContentBuild::expire(best, [&] {
        if (completion) completion(best);
    });
}

std::optional<std::string> NorviaPush::userInfoBytes(const UserInfo& userInfo) {
    if (!model::isValidJSONObject(userInfo)) return std::nullopt;
    // Writing recurses once per level: a value nested deeper than any record is refused first.
    if (!model::withinDepth(userInfo)) {
        console::print("JSON serialization failed The user info is nested too deeply.");
        return std::nullopt;
    }
    try {
        return userInfo.dump();
    } catch (const std::exception& e) {
        console::print(std::string("JSON serialization failed ") + e.what());
        return std::nullopt;
    }
}

std::optional<ParsedPush> NorviaPush::parsePushObj(const UserInfo& userInfo) {
    // Decoded from the value itself (checked without recursion, read within the codec's depth cap),
    // never from a written copy of it.
    return model::parsePushObj(userInfo);
}

void NorviaPush::cleanOldData(const NotificationRequest& request) {
    // On the center's queue, as the read of the delivered notifications it replaces would run.
    UserNotificationCenter::current().callbackQueue()->async([newId = request.identifier] {
        auto& center = UserNotificationCenter::current();
        NorviaState::storageManager()->update<UrlTable>(StorageKey::nv_url, [&](std::optional<UrlTable>& table) {
            if (!table) return;
            // Everything that keeps an entry is read here, inside the transaction, in the order a
            // notification moves: building (in any process), pending, delivered. An entry seen in
            // the table was recorded before this transaction began, while its build was in flight;
            // a build leaves its flight only once it was added to the center, and a pending request
            // is delivered in one step of the center, so every stage is found by a later read.
            std::set<std::string> keep = ContentBuild::identifiersInFlight();
            keep.insert(newId);
            for (const auto& r : center.pendingRequests()) keep.insert(r.identifier);
            for (const auto& n : center.deliveredNotifications()) keep.insert(n.request.identifier);
            std::erase_if(*table, [&](const auto& entry) { return !keep.contains(entry.first); });
        });
    });
}

void NorviaPush::setSoundFor(MutableNotificationContent& content, const N& message) {
    if (message.silent.value_or(false)) {
        content.setSound(std::nullopt);
    } else if (!message.sound) {
        content.setSound(NotificationSound::defaultSound());
    } else {
        content.setSound(NotificationSound::named(*message.sound + kSoundSuffix));
    }
}

void NorviaPush::downloadImage(const std::optional<platform::URL>& url,
                               std::function<void(std::shared_ptr<platform::ui::Image>)> success,
                               std::function<void(std::string)> failure) {
    // Payload URLs are fetched over http and https only.
    if (!url || !url->isHTTP()) {
        if (failure) failure(kImageFailure);
        return;
    }
    imageSession()
        ->dataTask(*url,
                   [url = *url, success = std::move(success), failure = std::move(failure)](
                       std::optional<std::string> data, std::shared_ptr<platform::HTTPURLResponse> reply,
                       std::optional<platform::URLError> error) mutable {
                       if (error || !data) {
                           if (failure) failure(kImageFailure);
                           return;
                       }
                       std::string name = reply ? reply->suggestedFilename() : std::string();
                       console::print(name.empty() ? url.lastPathComponent() : name);
                       console::print("Download Finished");
                       platform::dispatch::Queue::main()->async(
                           [bytes = std::move(*data), success = std::move(success)]() mutable {
                               // An image over the platform's pixel budget decodes as no image.
                               auto image = platform::ui::Image::fromData(bytes);
                               std::string().swap(bytes);  // the body goes before the attachment is made
                               if (success) success(std::move(image));
                           });
                   })
        ->resume();
}

void NorviaPush::setupNotificationsWithImage(const std::shared_ptr<ContentBuild>& build, const std::string& image,
                                             ImageFinish finish) {
    if (build->isClosed()) return;  // delivered already: nothing is fetched for it any more
    auto url = platform::URL::make(image);
    console::print("Download Started");
    if (!url) {
        console::print("URL is not valid");
        return;
    }
    downloadImage(
        url,
        [build, finish = std::move(finish)](std::shared_ptr<platform::ui::Image> decoded) {
            if (build->isClosed()) return;  // the expiry delivered already: nothing more to make
            std::shared_ptr<NotificationAttachment> attachment;
            if (decoded) attachment = createAttachment(kAttachmentIdentifier, *decoded, std::nullopt);
            finish(build, std::move(attachment));
        },
        [](std::string text) { console::print(text); });
}

bool NorviaPush::passesImageRule(const std::optional<std::string>& image) {
    if (!image || !image->starts_with("http")) return false;
    return image->ends_with(".jpeg") || image->ends_with(".jpg") || image->ends_with(".png");
}

}  // namespace norvia
