// The notification center: observers by name, delivered synchronously on the posting thread or
// asynchronously on a dispatch queue the observer chose. Thread-safe; no lock is held while an
// observer's block runs. An exception that escapes a block ends the process (through std::terminate,
// so a crash reporter sees it), as one that escapes a queue's block does.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "NorviaPlatform/Dispatch.h"
#include "NorviaPlatform/Export.h"

namespace norvia::platform {

struct NORVIA_PLATFORM_API Notification {
    std::string name;
    const void* object = nullptr;            // the sender, compared by address only
    std::optional<nlohmann::json> userInfo;  // absent when the poster gave none
};

// Returned by addObserver; hand it to removeObserver to stop deliveries. Dropping the token does
// not remove the observer (as on the platform).
class NORVIA_PLATFORM_API ObserverToken {
public:
    ObserverToken(const ObserverToken&) = delete;
    ObserverToken& operator=(const ObserverToken&) = delete;
    ~ObserverToken();
    const std::string& name() const;

    struct State;
    explicit ObserverToken(std::shared_ptr<State> s) : state_(std::move(s)) {}
    const std::shared_ptr<State>& state() const { return state_; }

private:
    std::shared_ptr<State> state_;
};

class NORVIA_PLATFORM_API NotificationCenter {
public:
    using Block = std::function<void(const Notification&)>;

    static NotificationCenter& defaultCenter();

    NotificationCenter();
    ~NotificationCenter();
    NotificationCenter(const NotificationCenter&) = delete;
    NotificationCenter& operator=(const NotificationCenter&) = delete;

    // Observes notifications called name ("" observes every name). queue nullptr: the block runs on
    // the posting thread before post() returns; otherwise it is handed to the queue with async.
    std::shared_ptr<ObserverToken> addObserver(const std::string& name, std::shared_ptr<dispatch::Queue> queue,
                                               Block block);
    // The same, limited to notifications whose object is `object` (nullptr: any sender).
    std::shared_ptr<ObserverToken> addObserver(const std::string& name, const void* object,
                                               std::shared_ptr<dispatch::Queue> queue, Block block);
    // An observer that belongs to `owner`: the block runs only while owner is alive (it is kept alive
    // for the duration of the call) and the registration goes away once owner is gone.
    // removeObserver(owner.get()) removes every registration of that owner.
    std::shared_ptr<ObserverToken> addObserver(std::weak_ptr<const void> owner, const std::string& name,
                                               const void* object, std::shared_ptr<dispatch::Queue> queue, Block block);

    // After removal the block is never started again, also not for posts already queued. A call that
    // is running on another thread at that moment may still finish.
    void removeObserver(const std::shared_ptr<ObserverToken>& token);
    // Removes every registration made with this owner (safe from the owner's destructor).
    void removeObserver(const void* owner);
    // Removes the owner's registrations for one name (and object, when not nullptr).
    void removeObserver(const void* owner, const std::string& name, const void* object = nullptr);

    void post(const std::string& name, const void* object = nullptr);
    void post(const std::string& name, const void* object, nlohmann::json userInfo);
    void post(const Notification& notification);

#ifdef NORVIA_TEST_DRIVERS
    // Registrations currently held.
    size_t observerCount() const;
    size_t observerCount(const std::string& name) const;
#endif  // NORVIA_TEST_DRIVERS

private:
    struct NORVIA_PLATFORM_LOCAL Impl;
    std::shared_ptr<Impl> impl_;
};

}  // namespace norvia::platform
