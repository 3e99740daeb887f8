// Building an incoming notification in the service extension: the receive and expiry calls, the
// payload parser, the pruning of stored button URLs, the sound rule, the image download, the
// continuation of campaign pushes, and the per-notification action categories.
#include "push/NotificationBuilder.h"

#include <algorithm>
#include <cctype>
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
#include "push/CampaignNotification.h"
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

// ---- action categories

using platform::notifications::NotificationAction;
using platform::notifications::NotificationActionOptions;
using platform::notifications::NotificationCategory;
using platform::notifications::NotificationCategoryOptions;
using platform::notifications::NotificationCategorySet;

constexpr const char* kCategoryPrefix = "Norvia_categ_";

std::string lowercased(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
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
                               std::function<void(std::shared_ptr<platform::ui::ImageSource>)> success,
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
                               // Kept encoded: its pixels are decoded only as its attachment is
                               // written, a row at a time. An image over the platform's pixel budget
                               // is no image.
                               auto image = platform::ui::ImageSource::fromData(std::move(bytes));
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
        [build, finish = std::move(finish)](std::shared_ptr<platform::ui::ImageSource> image) {
            if (build->isClosed()) return;  // the expiry delivered already: nothing more to make
            std::shared_ptr<NotificationAttachment> attachment;
            if (image) attachment = createAttachment(kAttachmentIdentifier, *image, std::nullopt);
            finish(build, std::move(attachment));
        },
        [](std::string text) { console::print(text); });
}

bool NorviaPush::passesImageRule(const std::optional<std::string>& image) {
    if (!image || !image->starts_with("http")) return false;
    return image->ends_with(".jpeg") || image->ends_with(".jpg") || image->ends_with(".png");
}

// ---- campaign pushes: the continuation of the campaign fetch and the replacement of earlier
// notifications of the same tag (the notification itself is made by push/CampaignNotification.cpp)

void NorviaPush::continueCampaign(const std::shared_ptr<ContentBuild>& build, std::optional<PCampaignObject> campaign) {
    // Once delivered, the notification is what the user sees: no tag replacement, category, stored
    // URL or download is made for content that will never show them.
    if (!campaign || build->isClosed()) return;
    const std::string& id = build->requestId();

    if (campaign->p.empty()) return;

    auto shared = std::make_shared<const PCampaignObject>(std::move(*campaign));
    if (shared->p.size() == 1) checkTagAnddeletePreviousMessagesWith(shared->p.front().o.tag, id);
    buildCampaignNotification(build, shared);
}

void NorviaPush::checkTagAnddeletePreviousMessagesWith(const std::optional<std::string>& tag,
                                                       const std::string& norificationId) {
    if (!tag) return;
    std::vector<std::string> previous;
    auto storage = NorviaState::storageManager();
    storage->update<StringListMap>(StorageKey::nv_tags, [&](std::optional<StringListMap>& table) {
        if (!table) table.emplace();
        auto& entry = (*table)[*tag];
        previous = std::move(entry);
        entry = {norificationId};
    });
    // Outside the transaction: the center is not called with the suite's lock held.
    if (!previous.empty())
        platform::notifications::UserNotificationCenter::current().removeDeliveredNotifications(previous);
    storage->sync();
}

// ---- per-notification action categories, the recorded button URLs and conversion trackers.
//
// Every stored table is changed in one read-modify-write transaction of the suite, so the pruning
// of "nv_url" on the notification center's queue, a build recording its buttons, and builds in the
// app or another extension process never lose each other's entries.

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
