// Key tables and coding of the tracking-server request bodies (model/TrackingRecords.h).
#include "model/TrackingRecords.h"

#include "NorviaPlatform/Bundle.h"
#include "model/Codec.h"

namespace norvia {

namespace model {

// All four keys are required, and PushBody and ActivityBody both require "cs", so one missing
// session value makes decoding of the whole body fail.
template <>
struct RecordTable<CS> {
    static constexpr auto fields =
        std::make_tuple(req("ns", &CS::ns), req("sid", &CS::sid), req("scn", &CS::scn), req("cid", &CS::cid));
};

// Written in an order of its own: "u" after "lang", "rid" after "cs", "code" last. The bundle has
// no key.
template <>
struct RecordTable<PushBody> {
    // Keys and members differ in name in places: timestamp goes out as "ts_current". The order of
    // these entries is the written key order, so moving one changes the text sent.
    static constexpr auto fields =
        std::make_tuple(req("ts_current", &PushBody::timestamp), req("app", &PushBody::app),
                        opt("app_version", &PushBody::appVersion), opt("sdk_version", &PushBody::sdkVersion),
                        opt("os", &PushBody::os), opt("version", &PushBody::version), opt("mfg", &PushBody::mfg),
                        opt("model", &PushBody::model), opt("sdk", &PushBody::sdk), opt("lang", &PushBody::lang),
                        opt("u", &PushBody::u), opt("token", &PushBody::token), opt("status", &PushBody::status),
                        req("cs", &PushBody::cs), opt("rid", &PushBody::rid), req("code", &PushBody::code));
};

// With every key optional, a record with nothing set is written as an empty object. ActivityBody
// still requires "ua" itself, so that empty object has to be present there.
template <>
struct RecordTable<UserAgent> {
    static constexpr auto fields = std::make_tuple(
        opt("z", &UserAgent::z), opt("t", &UserAgent::t), opt("de", &UserAgent::de), opt("dt", &UserAgent::dt),
        opt("sr", &UserAgent::sr), opt("vp", &UserAgent::vp), opt("n", &UserAgent::n), opt("v", &UserAgent::v));
};

// Written in an order of its own; rid and dr have no key.
template <>
struct RecordTable<ActivityBody> {
    // The same member names do not mean the same keys as in PushBody: sdkVersion is "ver" here and
    // "sdk_version" there. "code" is optional here but required there.
    static constexpr auto fields =
        std::make_tuple(req("ts_current", &ActivityBody::timestamp), req("app", &ActivityBody::app),
                        opt("e", &ActivityBody::e), opt("ver", &ActivityBody::sdkVersion),
                        opt("version", &ActivityBody::version), opt("model", &ActivityBody::model),
                        opt("lang", &ActivityBody::lang), opt("u", &ActivityBody::u), opt("code", &ActivityBody::code),
                        req("cs", &ActivityBody::cs), opt("dl", &ActivityBody::dl), opt("vt", &ActivityBody::vt),
                        opt("tmz", &ActivityBody::tmz), opt("msg", &ActivityBody::msg), req("ua", &ActivityBody::ua));
};

}  // namespace model

namespace {

// Shared by the four tryEncode methods. *error is touched only on failure and may be null; the
// absent result, not the text, is what tells the caller that encoding failed.
template <class R>
std::optional<std::string> encodeRecord(const R& record, std::string* error) {
    model::EncodeError e;
    auto text = model::tryEncode(record, {}, &e);
    if (!text && error) *error = e.description();
    return text;
}

// Counterpart of encodeRecord for reading. The codec's error object is always collected locally,
// so a caller that passes no pointer loses only the description and still sees the failure as an
// absent record.
template <class R>
std::optional<R> decodeRecord(std::string_view json, std::string* error) {
    model::DecodeError e;
    auto record = model::decode<R>(json, &e);
    if (!record && error) *error = e.description();
    return record;
}

}  // namespace

std::optional<std::string> CS::tryEncode(std::string* error) const { return encodeRecord(*this, error); }
// Unlike tryEncode, this form has no way to hand a reason to the caller; use tryEncode where a
// refused value must be noticed.
std::string CS::encode() const { return model::encode(*this); }
std::optional<CS> CS::decode(std::string_view json, std::string* error) { return decodeRecord<CS>(json, error); }

std::optional<std::string> PushBody::tryEncode(std::string* error) const { return encodeRecord(*this, error); }
std::string PushBody::encode() const { return model::encode(*this); }
std::optional<PushBody> PushBody::decode(std::string_view json, std::string* error) {
    return decodeRecord<PushBody>(json, error);
}

std::optional<std::string> UserAgent::tryEncode(std::string* error) const { return encodeRecord(*this, error); }
std::string UserAgent::encode() const { return model::encode(*this); }
std::optional<UserAgent> UserAgent::decode(std::string_view json, std::string* error) {
    return decodeRecord<UserAgent>(json, error);
}

std::optional<std::string> ActivityBody::tryEncode(std::string* error) const { return encodeRecord(*this, error); }
std::string ActivityBody::encode() const { return model::encode(*this); }
// A body written by encode() does not come back equal if rid or dr was set, because neither has an
// entry in the table.
std::optional<ActivityBody> ActivityBody::decode(std::string_view json, std::string* error) {
    return decodeRecord<ActivityBody>(json, error);
}

}  // namespace norvia
