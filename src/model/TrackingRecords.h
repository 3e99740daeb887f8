// Request bodies of the tracking server: the device registration (PushBody), the activity event
// (ActivityBody), the session block both carry (CS) and the activity's client block (UserAgent).
//
// The records are plain values. Each is written with its own key order, which is not the order of
// its members; members without a key (PushBody::bundle, ActivityBody::rid and dr) are never
// written, absent members are left out (never null). Text that is not valid UTF-8 never makes
// encoding fail: its bad bytes are written as U+FFFD.
//
// The SDK builds these records with the initialisers of its core (they read the bundles, the
// device, the locale and the stored session values); the structs here only hold and code them.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace norvia {

namespace platform {
class Bundle;
}

// Session information: the start count, the session id, the page views of this session and the
// installation-unique id. Written as "ns", "sid", "scn", "cid"; all four are required.
struct CS {
    std::int64_t ns = 0;   // "nv_session_num"
    std::string sid;       // "nv_session_id"
    std::int64_t scn = 0;  // "nv_visitedPCount"
    std::string cid;       // "nv_uniq_session_id"

    bool operator==(const CS&) const = default;

    // Compact JSON text; absent (reason in *error) only when the encoder refuses a value.
    std::optional<std::string> tryEncode(std::string* error = nullptr) const;
    std::string encode() const;
    // Absent (reason in *error) for text that is not JSON, a missing or null key, or a wrong type.
    static std::optional<CS> decode(std::string_view json, std::string* error = nullptr);
};

// The device registration posted to the user endpoint.
//
// Written keys, in order: "ts_current", "app", "app_version", "sdk_version", "os", "version", "mfg",
// "model", "sdk", "lang", "u", "token", "status", "cs", "rid", "code". Required when decoding:
// "ts_current", "app", "cs", "code".
struct PushBody {
    std::optional<std::map<std::string, std::string>> u;
    std::optional<std::string> appVersion;  // "app_version"
    std::optional<std::string> sdkVersion;  // "sdk_version"
    std::optional<std::string> os;
    std::optional<std::string> version;
    std::optional<std::string> mfg;
    std::optional<std::string> model;
    std::optional<std::string> sdk;
    std::optional<std::string> lang;
    std::optional<std::string> rid;
    std::optional<std::string> token;
    std::int64_t timestamp = 0;  // "ts_current"
    std::int64_t code = 0;
    std::string app;
    std::optional<bool> status;
    std::shared_ptr<platform::Bundle> bundle;  // the SDK's own bundle; never written, null after decoding
    CS cs;

    bool operator==(const PushBody&) const = default;

    std::optional<std::string> tryEncode(std::string* error = nullptr) const;
    std::string encode() const;
    static std::optional<PushBody> decode(std::string_view json, std::string* error = nullptr);
};

// The client block of an activity. Written keys, in order: "z", "t", "de", "dt", "sr", "vp", "n",
// "v"; all optional.
struct UserAgent {
    std::optional<std::int64_t> z;
    std::optional<std::string> t;
    std::optional<std::string> de;
    std::optional<std::string> dt;
    std::optional<std::string> sr;
    std::optional<std::string> vp;
    std::optional<std::string> n;
    std::optional<std::string> v;

    bool operator==(const UserAgent&) const = default;

    std::optional<std::string> tryEncode(std::string* error = nullptr) const;
    std::string encode() const;
    static std::optional<UserAgent> decode(std::string_view json, std::string* error = nullptr);
};

// An activity event posted to the activity endpoint.
//
// Written keys, in order: "ts_current", "app", "e", "ver", "version", "model", "lang", "u", "code",
// "cs", "dl", "vt", "tmz", "msg", "ua". Required when decoding: "ts_current", "app", "cs", "ua".
struct ActivityBody {
    std::optional<std::map<std::string, std::string>> u;
    std::optional<std::string> sdkVersion;  // "ver"
    std::optional<std::string> version;
    std::optional<std::string> model;
    std::optional<std::string> lang;
    std::optional<std::string> rid;  // never written, absent after decoding
    std::optional<std::int64_t> code;
    std::int64_t timestamp = 0;  // "ts_current"
    std::string app;
    std::optional<std::string> dr;  // never written, absent after decoding
    std::optional<std::string> dl;
    std::optional<std::string> vt;
    std::optional<std::uint64_t> tmz;
    std::optional<std::string> msg;
    CS cs;
    std::optional<std::map<std::string, std::string>> e;
    UserAgent ua;

    bool operator==(const ActivityBody&) const = default;

    std::optional<std::string> tryEncode(std::string* error = nullptr) const;
    std::string encode() const;
    static std::optional<ActivityBody> decode(std::string_view json, std::string* error = nullptr);
};

}  // namespace norvia
