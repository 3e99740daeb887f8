// Device-token registration: the token as hexadecimal text, the notification authorization it asks
// for, and the device registration with the tracking server's user endpoint whenever the token
// differs from the one the server last accepted ("nv_tok").
//
// Threads: registerToken() runs on the caller's thread up to the authorization request; the
// comparison and notificationTokenChanged() run on the notification center's callback queue, and
// norviaInited() on that queue (same token) or on the URL session's callback queue (after a
// registration). Nothing is moved to the main queue.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace norvia {

class NorviaTokenRegistration {
public:
    NorviaTokenRegistration() = delete;

    // The host's call with the token bytes the system delivered. Prints the token text. With the
    // push switch ("nv_push") on it asks for alert, badge and sound authorization on every call and
    // continues in the answer; with it off it only marks "nv_wd" true when it was stored false.
    static void registerToken(const std::vector<std::uint8_t>& deviceToken);

    // Each byte as two lower-case hexadecimal digits, in order; empty for an empty token.
    static std::string serializeDeviceToken(const std::vector<std::uint8_t>& deviceToken);

    // Posts the device registration for the token. An HTTP 201 reply reports norviaInited(true) and
    // then stores the token under "nv_tok"; any other outcome reports norviaInited(false). Without
    // the stored session values or a user endpoint (the SDK has never started here) nothing is sent
    // and norviaInited(false) is reported at once.
    static void norviaSendUser(const std::string& token);
};

}  // namespace norvia
