// The service-extension runtime. One run: the extension's calls go to a serial queue of the runner
// (didReceive first, the expiry call after it), the deadlines are delayed work on the dispatch
// clock, and whichever of the content handler, the end of the grace period or a plain payload comes
// first delivers; a flag taken under the state's mutex makes that the only delivery.
#include "NorviaPlatform/NotificationServiceExtension.h"

#include <climits>
#include <mutex>
#include <string>
#include <vector>

#include "NorviaPlatform/Console.h"
#include "NorviaPlatform/Dispatch.h"
#include "NorviaPlatform/JsonNesting.h"
#include "NorviaPlatform/ProcessInfo.h"
#include "NorviaPlatform/UIImage.h"

namespace norvia::platform::notifications {

namespace {

std::optional<std::string> stringMember(const UserInfo& j, const char* key) {
    if (!j.is_object()) return std::nullopt;
    auto it = j.find(key);
    if (it == j.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
}

const UserInfo* objectMember(const UserInfo& j, const char* key) {
    if (!j.is_object()) return nullptr;
    auto it = j.find(key);
    return it != j.end() && it->is_object() ? &*it : nullptr;
}

// Bytes of a string as compact JSON writes it, quotes included: two for the short escapes, six
// for other control characters. Stops counting past `limit`.
std::size_t quotedSize(const std::string& text, std::size_t limit) {
    std::size_t n = 2;
    for (const unsigned char c : text) {
        if (n > limit) break;
        if (c == '"' || c == '\\' || c == '\b' || c == '\f' || c == '\n' || c == '\r' || c == '\t') n += 2;
        else if (c < 0x20) n += 6;
        else n += 1;
    }
    return n;
}

// The length of the value's compact JSON text, counted with an explicit stack; stops once it is
// past `limit` (any result above the limit only says "too large").
std::size_t jsonSize(const UserInfo& root, std::size_t limit) {
    std::size_t total = 0;
    std::vector<const UserInfo*> pending{&root};
    while (!pending.empty() && total <= limit) {
        const UserInfo* j = pending.back();
        pending.pop_back();
        switch (j->type()) {
            case UserInfo::value_t::object:
                total += 2 + (j->empty() ? 0 : j->size() - 1);  // braces and commas
                for (auto it = j->begin(); it != j->end() && total <= limit; ++it) {
                    total += quotedSize(it.key(), limit) + 1;  // the key and its colon
                    pending.push_back(&it.value());
                }
                break;
            case UserInfo::value_t::array:
                total += 2 + (j->empty() ? 0 : j->size() - 1);
                for (auto it = j->begin(); it != j->end() && total <= limit; ++it) pending.push_back(&*it);
                break;
            case UserInfo::value_t::string: total += quotedSize(j->get_ref<const std::string&>(), limit); break;
            case UserInfo::value_t::null: total += 4; break;
            case UserInfo::value_t::boolean: total += j->get<bool>() ? 4 : 5; break;
            default:
                // A number: its own text, short whatever its value.
                total += j->dump(-1, ' ', false, UserInfo::error_handler_t::replace).size();
                break;
        }
    }
    return total;
}

std::optional<NotificationSound> soundNamed(const std::string& name) {
    if (name.empty()) return std::nullopt;
    return name == "default" ? NotificationSound::defaultSound() : NotificationSound::named(name);
}

}  // namespace

struct NotificationServiceExtensionRunner::State {
    std::mutex m;
    ServiceExtensionOptions options;
    std::shared_ptr<NotificationServiceExtension> extension;  // released once delivered
    std::shared_ptr<dispatch::Queue> queue;
    bool started = false;
    bool delivering = false;  // taken by the one delivery
    bool done = false;
    bool expiryCalled = false;
    ServiceExtensionDelivery how = ServiceExtensionDelivery::pending;
    std::optional<NotificationRequest> request;
    std::optional<NotificationRequest> delivered;
};

namespace {

using State = NotificationServiceExtensionRunner::State;

// Delivers once; false when a delivery was made already. Never called under the state's lock.
bool finish(const std::shared_ptr<State>& s, ServiceExtensionDelivery how, NotificationRequest request) {
    {
        std::lock_guard<std::mutex> lk(s->m);
        if (s->delivering) return false;
        s->delivering = true;
    }
    auto& center = UserNotificationCenter::current();
    const std::string identifier = request.identifier;
    center.add(request);
    // The center's own record: its attachments refer to the copies in the center's store.
    std::optional<NotificationRequest> stored;
    for (auto& n : center.deliveredNotifications())
        if (n.request.identifier == identifier) stored = std::move(n.request);
    std::shared_ptr<NotificationServiceExtension> released;  // let go of outside the lock
    {
        std::lock_guard<std::mutex> lk(s->m);
        s->delivered = stored ? std::move(stored) : std::optional<NotificationRequest>(std::move(request));
        s->how = how;
        s->done = true;
        released = std::move(s->extension);
    }
    // Wakes a run loop that waits for the delivery.
    dispatch::Queue::main()->async([] {});
    return true;
}

}  // namespace

NotificationServiceExtensionRunner::NotificationServiceExtensionRunner(
    std::shared_ptr<NotificationServiceExtension> extension, ServiceExtensionOptions options)
    : state_(std::make_shared<State>()) {
    state_->extension = std::move(extension);
    state_->options = options;
    state_->queue = dispatch::Queue::makeSerial(extensionQueueLabel);
}

NotificationServiceExtensionRunner::~NotificationServiceExtensionRunner() = default;

std::optional<NotificationContent> NotificationServiceExtensionRunner::contentFromPayload(const UserInfo& payload) {
    if (!payload.is_object()) return std::nullopt;
    NotificationContent c;
    c.userInfo = payload;
    const UserInfo* aps = objectMember(payload, "aps");
    if (!aps) return c;
    if (auto it = aps->find("alert"); it != aps->end()) {
        if (it->is_string()) {
            c.body = it->get<std::string>();
        } else if (it->is_object()) {
            c.title = stringMember(*it, "title").value_or("");
            c.subtitle = stringMember(*it, "subtitle").value_or("");
            c.body = stringMember(*it, "body").value_or("");
        }
    }
    if (auto it = aps->find("sound"); it != aps->end()) {
        if (it->is_string()) c.sound = soundNamed(it->get<std::string>());
        else if (auto name = stringMember(*it, "name")) c.sound = soundNamed(*name);
    }
    if (auto it = aps->find("badge"); it != aps->end() && it->is_number_integer()) {
        // Unsigned values come here too (is_number_integer holds for both); out of range is no badge.
        if (it->is_number_unsigned() ? it->get<unsigned long long>() <= static_cast<unsigned long long>(INT_MAX)
                                     : (it->get<long long>() >= INT_MIN && it->get<long long>() <= INT_MAX))
            c.badge = static_cast<int>(it->get<long long>());
    }
    c.categoryIdentifier = stringMember(*aps, "category").value_or("");
    c.threadIdentifier = stringMember(*aps, "thread-id").value_or("");
    return c;
}

bool NotificationServiceExtensionRunner::asksForExtension(const UserInfo& payload) {
    const UserInfo* aps = objectMember(payload, "aps");
    if (!aps) return false;
    auto it = aps->find("mutable-content");
    return it != aps->end() && it->is_number() && it->get<double>() == 1.0;
}

bool NotificationServiceExtensionRunner::withinPayloadLimit(const UserInfo& payload) {
    return jsonSize(payload, maximumPayloadBytes) <= maximumPayloadBytes;
}

namespace {

// Within the size limit, a payload has at most a few thousand values: its depth is checked at once.
bool withinNestingLimit(const UserInfo& payload) { return jsonDepthWithin(payload, kMaxUserInfoDepth); }

}  // namespace

std::optional<NotificationRequest> NotificationServiceExtensionRunner::requestFromPayload(
    const UserInfo& payload, const std::optional<std::string>& identifier) {
    if (!withinPayloadLimit(payload) || !withinNestingLimit(payload) || !asksForExtension(payload)) return std::nullopt;
    auto content = contentFromPayload(payload);
    if (!content) return std::nullopt;
    return NotificationRequest(identifier && !identifier->empty() ? *identifier : makeUUIDString(),
                               std::move(*content));
}

void NotificationServiceExtensionRunner::start(const UserInfo& payload, const std::optional<std::string>& identifier) {
    auto s = state_;
    ServiceExtensionOptions options;
    {
        std::lock_guard<std::mutex> lk(s->m);
        if (s->started) return;
        s->started = true;
        options = s->options;
    }
    if (options.decodePixelLimit) ui::Image::setDecodePixelLimit(*options.decodePixelLimit);

    // Measured before anything copies it: a payload over the limit never reaches the device.
    const bool tooLarge = payload.is_object() && !withinPayloadLimit(payload);
    if (tooLarge)
        console::print("The payload is larger than " + std::to_string(maximumPayloadBytes) +
                       " bytes: nothing is delivered");
    // Refused here rather than stored nowhere: the center keeps user info only within this bound.
    const bool tooDeep = payload.is_object() && !tooLarge && !withinNestingLimit(payload);
    if (tooDeep)
        console::print("The payload is nested deeper than " + std::to_string(kMaxUserInfoDepth) +
                       " levels: nothing is delivered");
    auto content = tooLarge || tooDeep ? std::nullopt : contentFromPayload(payload);
    if (!content) {
        std::shared_ptr<NotificationServiceExtension> released;
        {
            std::lock_guard<std::mutex> lk(s->m);
            s->delivering = s->done = true;
            s->how = tooLarge  ? ServiceExtensionDelivery::payloadTooLarge
                     : tooDeep ? ServiceExtensionDelivery::payloadTooDeep
                               : ServiceExtensionDelivery::notAPayload;
            released = std::move(s->extension);
        }
        dispatch::Queue::main()->async([] {});
        return;
    }
    const std::string id = identifier && !identifier->empty() ? *identifier : makeUUIDString();
    NotificationRequest request(id, std::move(*content));
    std::shared_ptr<NotificationServiceExtension> extension;
    {
        std::lock_guard<std::mutex> lk(s->m);
        extension = s->extension;
    }
    if (!asksForExtension(payload) || !extension) {
        finish(s, ServiceExtensionDelivery::withoutExtension, std::move(request));
        return;
    }
    {
        std::lock_guard<std::mutex> lk(s->m);
        s->request = request;
    }

    // The handler keeps the run's state alive for as long as the extension keeps the handler.
    NotificationServiceExtension::ContentHandler handler = [s, id](const NotificationContent& built) {
        finish(s, ServiceExtensionDelivery::fromExtension, NotificationRequest(id, built));
    };
    s->queue->async([extension, request, handler] { extension->didReceive(request, handler); });
    // The deadlines run from the start, on the clock in force now. The expiry call waits on the
    // extension's queue behind didReceive; the grace period's end does not wait for the expiry call.
    // Blocks waiting on the clock hold the run only weakly: a clock that outlives the run (a test's
    // manual clock, one inherited by a forked child) must not keep its queue alive.
    std::weak_ptr<State> weak = s;
    const auto clock = dispatch::currentClock();
    clock->schedule(options.timeLimit, [weak] {
        auto s = weak.lock();
        if (!s) return;
        s->queue->async([weak] {
            auto s = weak.lock();
            std::shared_ptr<NotificationServiceExtension> ext;
            {
                if (!s) return;
                std::lock_guard<std::mutex> lk(s->m);
                if (s->delivering || !s->extension) return;
                s->expiryCalled = true;
                ext = s->extension;
            }
            ext->serviceExtensionTimeWillExpire();
        });
    });
    clock->schedule(options.timeLimit + options.gracePeriod, [weak, request] {
        if (!weak.lock()) return;
        dispatch::Queue::global()->async([weak, request] {
            if (auto s = weak.lock()) finish(s, ServiceExtensionDelivery::originalAfterExpiry, request);
        });
    });
}

ServiceExtensionDelivery NotificationServiceExtensionRunner::run(const UserInfo& payload,
                                                                 const std::optional<std::string>& identifier) {
    start(payload, identifier);
    while (!isDone()) dispatch::RunLoop::main().runUntil([this] { return isDone(); }, 1.0);
    // Blocks the extension queued on the main queue before the delivery still run.
    dispatch::RunLoop::main().drain();
    return delivery();
}

bool NotificationServiceExtensionRunner::isDone() const {
    std::lock_guard<std::mutex> lk(state_->m);
    return state_->done;
}

ServiceExtensionDelivery NotificationServiceExtensionRunner::delivery() const {
    std::lock_guard<std::mutex> lk(state_->m);
    return state_->how;
}

std::optional<NotificationRequest> NotificationServiceExtensionRunner::deliveredRequest() const {
    std::lock_guard<std::mutex> lk(state_->m);
    return state_->delivered;
}

std::optional<NotificationRequest> NotificationServiceExtensionRunner::request() const {
    std::lock_guard<std::mutex> lk(state_->m);
    return state_->request;
}

bool NotificationServiceExtensionRunner::expiryWasCalled() const {
    std::lock_guard<std::mutex> lk(state_->m);
    return state_->expiryCalled;
}

}  // namespace norvia::platform::notifications
