// NorviaState: the core's process-wide state, each value behind an accessor that is safe from any
// thread: what the core itself and the layers above it share (configuration, delegate, the
// initialised flag, storage, the network client, the session helper, the UTM values). What one file
// alone uses lives with that file: the custom tracking's table and retry budget in core/Track.cpp,
// the screen names in core/Analytics.cpp, a subsystem's own state in its own layer
// (push/PushState.h). The host never sees it; its public calls are the facade's
// (NorviaVaask/NorviaVaaskFacade.h).
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>

#include "NorviaPlatform/Bundle.h"
#include "NorviaVaask/NorviaBuilder.h"
#include "NorviaVaask/NorviaVaaskDelegate.h"

namespace norvia {

class StorageManager;
class SessionHelper;
class NorviaRequest;

class NorviaState {
public:
    NorviaState() = delete;

    // Getters return copies; setters replace. An update() function runs its argument under the
    // value's lock, so the argument must be SDK code that calls nothing outside the SDK.

    // The host's delegate, held weakly.
    static std::shared_ptr<NorviaVaaskDelegate> norviaDelegate();
    static void setNorviaDelegate(const std::shared_ptr<NorviaVaaskDelegate>& delegate);

    // The configuration in force; null before initialize().
    static std::shared_ptr<NorviaConfig> config();
    static void setConfig(std::shared_ptr<NorviaConfig> config);

    // True once start-up has completed; never false again.
    static bool initialized();
    static void setInitialized(bool value);

    // The shared handle of the suite, created on first use.
    static std::shared_ptr<StorageManager> storageManager();

    // The SDK's own bundle (found by its identifier), null when it cannot be found.
    static std::shared_ptr<platform::Bundle> bundle();

    // The UTM dictionary, loaded from "nv_utm" on first use; the UTM calls keep it in step with
    // what they store.
    static std::map<std::string, std::string> utm();
    static void updateUtm(const std::function<void(std::map<std::string, std::string>&)>& fn);

    // The remote configuration asks for the custom permission prompt.
    static bool shouldPresentCustomPromt();
    static void setShouldPresentCustomPromt(bool value);

    // The shared network client, created on first use; defined with the network client.
    static std::shared_ptr<NorviaRequest> norviaRequest();

    // The app-lifecycle session helper of the latest completed start-up; may be null.
    static std::shared_ptr<SessionHelper> sessionHelper();
    static void setSessionHelper(std::shared_ptr<SessionHelper> helper);

    // The banner of a call made before start-up has completed.
    static constexpr const char* kNotInitializedBanner =
        "     ****************************\n     * Please initialize Norvia *\n     ****************************";

    // Returns the core's state to its load-time values: no configuration, not initialised, no
    // delegate, the shared storage handle and the UTM dictionary reopened on next use; and with it
    // the state the core's own files keep (NorviaTrack::resetForTesting,
    // NorviaAnalytics::resetForTesting): empty tables and names, the retry budget at 5. The
    // screen-view hook stays installed. For tests, which link the SDK's objects; the library does
    // not export it.
    static void resetForTesting();
};

}  // namespace norvia
