// The host's delegate. The SDK holds it weakly (std::weak_ptr): a delegate that is gone is never
// called. Every operation has an empty default, so a host overrides only what it needs.
// Calls arrive on the queue of the event that triggers them (see each operation).
#pragma once

#include <any>
#include <string>

#include "NorviaPlatform/URL.h"
#include "NorviaVaask/Export.h"

namespace norvia {

class NORVIA_API NorviaVaaskDelegate {
public:
    // Defined in the SDK, so that the class's type information and virtual table are the library's
    // (a host's subclass refers to them).
    virtual ~NorviaVaaskDelegate();

    // The device token differs from the stored one (before it is registered). Runs on the
    // notification center's callback queue (not the main queue).
    virtual void notificationTokenChanged(const std::string& token) { (void)token; }
    // Reserved: not fired.
    virtual void enteredGeofenceRegionWith(const std::string& id) { (void)id; }
    // Reserved: not fired.
    virtual void enteredBeaconRegionWith(const std::string& id) { (void)id; }
    // Outcome of the device registration. Runs on the notification center's callback queue when the
    // token equals the stored one, else on the URL session's callback queue with the server's answer
    // (never moved to the main queue).
    virtual void norviaInited(bool success) { (void)success; }
    // A tapped link whose scheme is not a web scheme. Runs on the thread that called pushTrackOpen.
    virtual void handleURL(const platform::URL& url) { (void)url; }
    // Reserved: not fired.
    virtual void locationChanged(double lat, double lng) {
        (void)lat;
        (void)lng;
    }
    // Reserved: not fired. An empty std::any stands for an absent location.
    virtual void passLocation(const std::any& location) { (void)location; }
};

}  // namespace norvia
