/*
 * Delivers named notifications to registered blocks, on the posting thread or on a queue. Each
 * registration is a State shared by the center's list, the token and pending deliveries, so
 * clearing its active flag also stops queued deliveries that have not begun. The list is touched
 * only under the mutex, while blocks run after it is released, so an observer may itself post, add
 * or remove. A registration whose owner has died stays listed until a later call sweeps it out.
 */
#include "NorviaPlatform/NotificationCenter.h"

#include <algorithm>
#include <atomic>
#include <iterator>
#include <mutex>
#include <vector>

namespace norvia::platform {

struct ObserverToken::State {
    std::string name;
    const void* object = nullptr;
    // Tells "no owner was given" from "the owner is gone", since an empty weak_ptr reports expired
    // in both cases.
    bool hasOwner = false;
    std::weak_ptr<const void> owner;
    // Only compared by removeObserver, never dereferenced.
    const void* ownerAddress = nullptr;
    std::shared_ptr<dispatch::Queue> queue;
    NotificationCenter::Block block;
    // Atomic because invoke reads it without holding the mutex.
    std::atomic<bool> active{true};
};

// Dropping a token does not end its registration, as the center's list holds the State too.
ObserverToken::~ObserverToken() = default;
const std::string& ObserverToken::name() const { return state_->name; }

struct NotificationCenter::Impl {
    mutable std::mutex m;
    std::vector<std::shared_ptr<ObserverToken::State>> entries;

    using Entries = std::vector<std::shared_ptr<ObserverToken::State>>;

    // Moves removed registrations and those whose owner is gone into `dropped`, which the caller
    // destroys after unlocking (a block's captures may call back into the center when destroyed).
    void pruneLocked(Entries& dropped) {
        // The stable form keeps registration order, which is also the order in which post
        // delivers.
        auto keep = std::stable_partition(entries.begin(), entries.end(), [](const auto& e) {
            return e->active.load() && !(e->hasOwner && e->owner.expired());
        });
        std::move(keep, entries.end(), std::back_inserter(dropped));
        entries.erase(keep, entries.end());
    }
};

namespace {

// An exception that escapes an observer's block ends the process, as one that escapes a queue's
// block does: it leaves this noexcept call, so std::terminate runs (and with it the crash handler)
// while the stack of the throw is still there, whether the block runs in post() or on its queue.
void invoke(const std::shared_ptr<ObserverToken::State>& entry, const Notification& note) noexcept {
    // Tested at delivery, so a removal made after post still stops a queued block. One that is
    // already past this test runs on; removal does not wait for it.
    if (!entry->active.load()) return;
    std::shared_ptr<const void> keepOwner;
    if (entry->hasOwner) {
        // Holding a strong reference keeps the owner alive until the block returns.
        keepOwner = entry->owner.lock();
        if (!keepOwner) return;
    }
    entry->block(note);
}

}  // namespace

NotificationCenter& NotificationCenter::defaultCenter() {
    static NotificationCenter* center = new NotificationCenter();  // lives for the process
    return *center;
}

NotificationCenter::NotificationCenter() : impl_(std::make_shared<Impl>()) {}

NotificationCenter::~NotificationCenter() {
    // Declared before the lock guard so that it is destroyed after it: locals go in reverse order,
    // so the mutex is free when the blocks' captures are destroyed. The methods below rely on the
    // same order.
    Impl::Entries dropped;
    std::lock_guard<std::mutex> lk(impl_->m);
    // Pending deliveries hold their own reference to the State, so emptying the list alone would
    // not stop them.
    for (auto& e : impl_->entries) e->active = false;
    dropped.swap(impl_->entries);
}

std::shared_ptr<ObserverToken> NotificationCenter::addObserver(const std::string& name,
                                                               std::shared_ptr<dispatch::Queue> queue, Block block) {
    return addObserver(name, nullptr, std::move(queue), std::move(block));
}

std::shared_ptr<ObserverToken> NotificationCenter::addObserver(const std::string& name, const void* object,
                                                               std::shared_ptr<dispatch::Queue> queue, Block block) {
    Impl::Entries dropped;
    auto s = std::make_shared<ObserverToken::State>();
    s->name = name;
    s->object = object;
    s->queue = std::move(queue);
    s->block = std::move(block);
    // With no block there is nothing to call: the caller still gets a token, but the registration
    // is never listed.
    if (!s->block) s->active = false;
    {
        std::lock_guard<std::mutex> lk(impl_->m);
        impl_->pruneLocked(dropped);
        if (s->active) impl_->entries.push_back(s);
    }
    return std::make_shared<ObserverToken>(s);
}

std::shared_ptr<ObserverToken> NotificationCenter::addObserver(std::weak_ptr<const void> owner, const std::string& name,
                                                               const void* object,
                                                               std::shared_ptr<dispatch::Queue> queue, Block block) {
    Impl::Entries dropped;
    auto s = std::make_shared<ObserverToken::State>();
    s->name = name;
    s->object = object;
    s->hasOwner = true;
    // Read before owner is moved from below. An expired owner gives null here, and the
    // registration then starts inactive and is not listed.
    s->ownerAddress = owner.lock().get();
    s->owner = std::move(owner);
    s->queue = std::move(queue);
    s->block = std::move(block);
    if (!s->block || !s->ownerAddress) s->active = false;
    {
        std::lock_guard<std::mutex> lk(impl_->m);
        impl_->pruneLocked(dropped);
        if (s->active) impl_->entries.push_back(s);
    }
    return std::make_shared<ObserverToken>(s);
}

void NotificationCenter::removeObserver(const std::shared_ptr<ObserverToken>& token) {
    if (!token) return;
    // Set before waiting for the lock, so deliveries stop at once. A token from another center is
    // stopped too, and that center drops it in its next sweep.
    token->state()->active = false;
    Impl::Entries dropped;
    std::lock_guard<std::mutex> lk(impl_->m);
    impl_->pruneLocked(dropped);
}

void NotificationCenter::removeObserver(const void* owner) {
    if (!owner) return;
    Impl::Entries dropped;
    std::lock_guard<std::mutex> lk(impl_->m);
    // Registrations made without an owner never match here; they are removed by token.
    for (auto& e : impl_->entries)
        if (e->hasOwner && e->ownerAddress == owner) e->active = false;
    impl_->pruneLocked(dropped);
}

// The name must match exactly, so an empty one removes only registrations made with an empty name.
// A null object matches every object.
void NotificationCenter::removeObserver(const void* owner, const std::string& name, const void* object) {
    if (!owner) return;
    Impl::Entries dropped;
    std::lock_guard<std::mutex> lk(impl_->m);
    for (auto& e : impl_->entries)
        if (e->hasOwner && e->ownerAddress == owner && e->name == name && (object == nullptr || e->object == object))
            e->active = false;
    impl_->pruneLocked(dropped);
}

void NotificationCenter::post(const std::string& name, const void* object) {
    post(Notification{name, object, std::nullopt});
}

void NotificationCenter::post(const std::string& name, const void* object, nlohmann::json userInfo) {
    post(Notification{name, object, std::move(userInfo)});
}

void NotificationCenter::post(const Notification& notification) {
    Impl::Entries matching, dropped;
    {
        std::lock_guard<std::mutex> lk(impl_->m);
        impl_->pruneLocked(dropped);
        for (const auto& e : impl_->entries) {
            // An empty name or a null object in the registration acts as a wildcard. The matches
            // are a snapshot: an observer added by a block during delivery does not get this
            // notification.
            if (!e->name.empty() && e->name != notification.name) continue;
            if (e->object != nullptr && e->object != notification.object) continue;
            matching.push_back(e);
        }
    }
    std::shared_ptr<const Notification> shared;  // one copy for all queued deliveries
    for (const auto& e : matching) {
        if (!e->queue) {
            invoke(e, notification);
            continue;
        }
        // Queued blocks may run after the caller's notification is gone, so they share a copy. Its
        // object is a raw pointer, which the copy does not keep alive.
        if (!shared) shared = std::make_shared<const Notification>(notification);
        e->queue->async([e, shared] { invoke(e, *shared); });
    }
}

size_t NotificationCenter::observerCount() const {
    Impl::Entries dropped;
    std::lock_guard<std::mutex> lk(impl_->m);
    // Sweeping first keeps registrations with dead owners out of the count.
    impl_->pruneLocked(dropped);
    return impl_->entries.size();
}

size_t NotificationCenter::observerCount(const std::string& name) const {
    Impl::Entries dropped;
    std::lock_guard<std::mutex> lk(impl_->m);
    impl_->pruneLocked(dropped);
    // Counts exact names only: wildcard registrations with an empty name are left out unless name
    // is empty too.
    return static_cast<size_t>(
        std::count_if(impl_->entries.begin(), impl_->entries.end(), [&](const auto& e) { return e->name == name; }));
}

}  // namespace norvia::platform
