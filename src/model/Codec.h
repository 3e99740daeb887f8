// The wire-record codec: one generic decoder and one generic encoder that walk each record's table
// of keys.
//
// A record is a plain struct with a defaulted operator== and one table of its keys in encoding
// order:
//
//     struct Conversion {
//         std::string url;                                   // required: plain type
//         std::optional<std::vector<std::string>> t;         // may be absent: std::optional
//         bool operator==(const Conversion&) const = default;
//         static constexpr auto fields = std::make_tuple(
//             model::req("url", &Conversion::url), model::opt("t", &Conversion::t));
//     };
//
// A record declared in a public header (which must not see this codec) gets its table from a
// specialisation of model::RecordTable<R> in an internal header instead:
//
//     template <> struct model::RecordTable<Conversion> { static constexpr auto fields = ...; };
//
// Either holder may also have `static void afterDecode(R&)`, run once a record decoded.
//
// Decoding rules (those of the platform's default JSON decoder):
//   - a record needs a JSON object; its fields are read in table order and the first failure
//     stops decoding; members the table does not list are ignored; keys are exact.
//   - req: present, not null and of the type. opt: missing or null gives an absent field, a value
//     of another type fails. lenient: read like req, but a failure prints its description as one
//     console line and leaves the field absent. req(...).reportingFailure() prints the failure as
//     one console line and still fails.
//   - a failure inside a nested record or any list element fails every container up to the root.
//   - String: only strings. Bool: only true/false (never 0/1). Integers: a JSON integer in range,
//     or a number with no fraction in range (1.0 reads as 1; 1.5 and 1e30 fail the record).
//     Double: any finite number.
//   - nesting deeper than kMaxJsonDepth fails (parseJson enforces it for text; decodeValue again
//     for values built elsewhere).
// Encoding rules (those of the platform's default JSON encoder):
//   - keys in table order, required fields always, absent optional fields never, null never
//     written for an absent field; fields without a table entry are never written.
//   - compact text, no spaces. Strings with invalid UTF-8 never make encoding throw: bad bytes are
//     written as U+FFFD.
//   - "/" is written as "/" by default. The platform encoder writes "\/", which any JSON reader
//     reads as the same string; EncodeOptions::escapeSlashes gives that byte form when wanted.
//   - a non-finite Double cannot be encoded: tryEncode/tryToJson report it, encode returns "".
//
// Supported member types: std::string, bool, any integer type, double, std::vector<T>,
// std::map<std::string, T> (written in key order), std::optional<T> (as a list element or value:
// null <-> absent), records, and types with a JsonCoder<T> specialisation (JSONAny, DataClass).
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace norvia::model {

using Json = nlohmann::ordered_json;

inline constexpr std::size_t kMaxJsonDepth = 64;
inline constexpr std::size_t kMaxJsonBytes = 16u * 1024u * 1024u;

struct ParseLimits {
    std::size_t maxDepth = kMaxJsonDepth;  // nested arrays/objects allowed
    std::size_t maxBytes = kMaxJsonBytes;  // longer texts are refused unread
};

// Parses JSON text without throwing: absent for malformed, truncated, too deep or too long text,
// with a message in *error. Duplicate keys keep the last value. Linear in the text size, also for
// objects with very many members.
std::optional<Json> parseJson(std::string_view text, std::string* error = nullptr, ParseLimits limits = {});

// True when no list or dictionary of the value lies deeper than maxDepth levels (the value itself
// is level 1). Walks with an explicit stack, so a value of any depth is checked safely: a value from
// outside (a payload) is asked this before it is copied or written out, both of which recurse.
bool withinDepth(const Json& value, std::size_t maxDepth = kMaxJsonDepth);
bool withinDepth(const nlohmann::json& value, std::size_t maxDepth = kMaxJsonDepth);

struct DecodeError {
    enum class Kind { keyNotFound, valueNotFound, typeMismatch, dataCorrupted };
    Kind kind = Kind::dataCorrupted;
    std::vector<std::string> codingPath;  // keys and "[i]" indices from the root to the failing value
    std::string debugDescription;
    // One line naming the problem and the key, e.g.
    // `keyNotFound at "aps.alert.title": No value associated with key "title".`
    std::string description() const;
};

struct EncodeError {
    std::vector<std::string> codingPath;
    std::string debugDescription;
    std::string description() const;
};

struct EncodeOptions {
    bool escapeSlashes = false;  // write "/" as "\/" like the platform encoder
};

// ---- field tables ---------------------------------------------------------------------------

enum class Presence : unsigned char { required, optional, lenient };

template <class R, class M, Presence P>
struct Field {
    using Record = R;
    using Member = M;
    static constexpr Presence presence = P;
    std::string_view key;
    M R::*member;
    bool reportsFailure = false;
    constexpr Field reportingFailure() const {
        Field f = *this;
        f.reportsFailure = true;
        return f;
    }
};

namespace detail {
template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};
template <class T>
struct IsVector : std::false_type {};
template <class T, class A>
struct IsVector<std::vector<T, A>> : std::true_type {};
template <class T>
struct IsStringMap : std::false_type {};
template <class T>
struct Unwrapped {
    using type = T;
};
template <class T>
struct Unwrapped<std::optional<T>> {
    using type = T;
};
template <class T, class C, class A>
struct IsStringMap<std::map<std::string, T, C, A>> : std::true_type {};
}  // namespace detail

template <class R, class M>
constexpr Field<R, M, Presence::required> req(std::string_view key, M R::*member) {
    static_assert(!detail::IsOptional<M>::value, "a required field is a plain member; use opt() for std::optional");
    return {key, member};
}
template <class R, class V>
constexpr Field<R, std::optional<V>, Presence::optional> opt(std::string_view key, std::optional<V> R::*member) {
    return {key, member};
}
template <class R, class V>
constexpr Field<R, std::optional<V>, Presence::lenient> lenient(std::string_view key, std::optional<V> R::*member) {
    return {key, member};
}

// Table holder for records whose struct cannot carry `fields` (see the top of this file).
template <class R>
struct RecordTable {};

// Value types with their own coding: specialise with
//   static constexpr std::string_view name;                       // type name in messages
//   template <class J> static bool decode(const J&, T&, DecodeContext&);
//   static bool encode(const T&, Json&, EncodeContext&);
template <class T>
struct JsonCoder {};

template <class R>
concept HasInlineTable = requires {
    R::fields;
};
template <class R>
concept HasExternalTable = requires {
    RecordTable<R>::fields;
};
template <class R>
concept WireRecord = HasInlineTable<R> || HasExternalTable<R>;
template <class T>
concept CustomCoded = requires {
    JsonCoder<T>::name;
};

namespace detail {
template <class R>
struct TableHolder {
    using type = std::conditional_t<HasInlineTable<R>, R, RecordTable<R>>;
};
template <class R>
constexpr const auto& tableOf() {
    return TableHolder<R>::type::fields;
}

template <class Tuple, std::size_t... I>
constexpr bool keysUnique(const Tuple& t, std::index_sequence<I...>) {
    const std::string_view keys[] = {std::get<I>(t).key...};
    for (std::size_t a = 0; a < sizeof...(I); ++a)
        for (std::size_t b = a + 1; b < sizeof...(I); ++b)
            if (keys[a] == keys[b]) return false;
    return true;
}
template <class R>
constexpr bool tableValid() {
    constexpr auto& t = tableOf<R>();
    using T = std::remove_cvref_t<decltype(t)>;
    if constexpr (std::tuple_size_v<T> == 0) return true;
    else return keysUnique(t, std::make_index_sequence<std::tuple_size_v<T>>{});
}
}  // namespace detail

// ---- contexts ---------------------------------------------------------------------------------

class DecodeContext {
public:
    explicit DecodeContext(std::size_t maxDepth = kMaxJsonDepth) : maxDepth_(maxDepth) {}

    // Records a failure at the current path; always returns false.
    bool fail(DecodeError::Kind kind, std::string message);
    const DecodeError& error() const { return error_; }
    void clearError() { error_ = DecodeError{}; }
    // Prints the recorded failure as one console line (nothing when quiet).
    void report() const;
    // A quiet decode prints nothing: for callers that report failures in lines of their own.
    void setQuiet(bool quiet) { quiet_ = quiet; }

    void pushKey(std::string_view key) { path_.push_back(Step{key, 0, false}); }
    void pushIndex(std::size_t index) { path_.push_back(Step{{}, index, true}); }
    void pop() { path_.pop_back(); }
    bool enter() { return ++depth_ <= maxDepth_; }
    void leave() { --depth_; }

private:
    struct Step {
        std::string_view key;
        std::size_t index;
        bool isIndex;
    };
    std::size_t maxDepth_;
    std::size_t depth_ = 0;
    std::vector<Step> path_;
    DecodeError error_;
    bool quiet_ = false;
};

class EncodeContext {
public:
    bool fail(std::string message);
    const EncodeError& error() const { return error_; }
    bool failed() const { return failed_; }
    void pushKey(std::string_view key) { path_.emplace_back(key); }
    void pushIndex(std::size_t index) { path_.push_back("[" + std::to_string(index) + "]"); }
    void pop() { path_.pop_back(); }

private:
    std::vector<std::string> path_;
    EncodeError error_;
    bool failed_ = false;
};

namespace detail {

struct KeyGuard {
    DecodeContext& c;
    KeyGuard(DecodeContext& ctx, std::string_view key) : c(ctx) { c.pushKey(key); }
    KeyGuard(DecodeContext& ctx, std::size_t index) : c(ctx) { c.pushIndex(index); }
    ~KeyGuard() { c.pop(); }
    KeyGuard(const KeyGuard&) = delete;
    KeyGuard& operator=(const KeyGuard&) = delete;
};
struct DepthGuard {
    DecodeContext& c;
    bool ok;
    explicit DepthGuard(DecodeContext& ctx) : c(ctx), ok(ctx.enter()) {}
    ~DepthGuard() { c.leave(); }
    DepthGuard(const DepthGuard&) = delete;
    DepthGuard& operator=(const DepthGuard&) = delete;
};
struct EncodeKeyGuard {
    EncodeContext& c;
    EncodeKeyGuard(EncodeContext& ctx, std::string_view key) : c(ctx) { c.pushKey(key); }
    EncodeKeyGuard(EncodeContext& ctx, std::size_t index) : c(ctx) { c.pushIndex(index); }
    ~EncodeKeyGuard() { c.pop(); }
    EncodeKeyGuard(const EncodeKeyGuard&) = delete;
    EncodeKeyGuard& operator=(const EncodeKeyGuard&) = delete;
};

template <class J>
const char* foundKind(const J& j) {
    switch (j.type()) {
        case nlohmann::json::value_t::null: return "null";
        case nlohmann::json::value_t::boolean: return "bool";
        case nlohmann::json::value_t::number_integer:
        case nlohmann::json::value_t::number_unsigned:
        case nlohmann::json::value_t::number_float: return "number";
        case nlohmann::json::value_t::string: return "string";
        case nlohmann::json::value_t::array: return "array";
        case nlohmann::json::value_t::object: return "dictionary";
        default: return "unsupported value";
    }
}

template <class T>
constexpr std::string_view typeName() {
    if constexpr (std::is_same_v<T, std::string>) return "String";
    else if constexpr (std::is_same_v<T, bool>) return "Bool";
    else if constexpr (std::is_integral_v<T> && std::is_signed_v<T>) return "Int";
    else if constexpr (std::is_integral_v<T>) return "UInt";
    else if constexpr (std::is_floating_point_v<T>) return "Double";
    else if constexpr (IsVector<T>::value) return "Array";
    else if constexpr (IsStringMap<T>::value) return "Dictionary";
    else if constexpr (IsOptional<T>::value) return typeName<typename T::value_type>();
    else if constexpr (CustomCoded<T>) return JsonCoder<T>::name;
    else return "Dictionary";
}

std::string numberText(double d);

template <class T>
bool mismatch(const auto& j, DecodeContext& ctx) {
    return ctx.fail(DecodeError::Kind::typeMismatch,
                    "Expected to decode " + std::string(typeName<T>()) + " but found " + foundKind(j) + " instead.");
}

template <class T, class J>
bool readInteger(const J& j, T& out, DecodeContext& ctx) {
    auto doesNotFit = [&](std::string text) {
        return ctx.fail(DecodeError::Kind::dataCorrupted,
                        "Parsed JSON number <" + text + "> does not fit in " + std::string(typeName<T>()) + ".");
    };
    if (j.is_number_unsigned()) {
        const auto u = j.template get<std::uint64_t>();
        if (!std::in_range<T>(u)) return doesNotFit(std::to_string(u));
        out = static_cast<T>(u);
        return true;
    }
    if (j.is_number_integer()) {
        const auto s = j.template get<std::int64_t>();
        if (!std::in_range<T>(s)) return doesNotFit(std::to_string(s));
        out = static_cast<T>(s);
        return true;
    }
    if (j.is_number_float()) {
        const double d = j.template get<double>();
        // Bounds are exact powers of two, so the comparisons are exact.
        const double upper = std::ldexp(1.0, std::numeric_limits<T>::digits);
        const double lower = std::is_signed_v<T> ? -upper : 0.0;
        if (!std::isfinite(d) || d != std::trunc(d) || d < lower || d >= upper) return doesNotFit(numberText(d));
        out = static_cast<T>(d);
        return true;
    }
    return mismatch<T>(j, ctx);
}

template <class T, class J>
bool read(const J& j, T& out, DecodeContext& ctx);
template <class T>
bool write(const T& v, Json& out, EncodeContext& ctx);

template <class J, class R, class M, Presence P>
bool readField(const J& obj, R& record, const Field<R, M, P>& f, DecodeContext& ctx) {
    M& dst = record.*(f.member);
    const auto it = obj.find(f.key);
    KeyGuard key(ctx, f.key);
    if constexpr (P == Presence::optional) {
        if (it == obj.end() || it->is_null()) {
            dst.reset();
            return true;
        }
        dst.emplace();
        if (read(*it, *dst, ctx)) return true;
        dst.reset();
        return false;
    } else {
        using Target = typename Unwrapped<M>::type;
        bool ok;
        if (it == obj.end()) {
            ok = ctx.fail(DecodeError::Kind::keyNotFound,
                          "No value associated with key \"" + std::string(f.key) + "\".");
        } else if (it->is_null()) {
            ok = ctx.fail(DecodeError::Kind::valueNotFound,
                          "Expected " + std::string(typeName<Target>()) + " value but found null instead.");
        } else if constexpr (P == Presence::lenient) {
            dst.emplace();
            ok = read(*it, *dst, ctx);
        } else {
            ok = read(*it, dst, ctx);
        }
        if (ok) return true;
        if (P == Presence::lenient || f.reportsFailure) ctx.report();
        if constexpr (P == Presence::lenient) {
            dst.reset();
            ctx.clearError();
            return true;
        }
        return false;
    }
}

template <class R, class M, Presence P>
void writeField(const R& record, Json::object_t& obj, const Field<R, M, P>& f, EncodeContext& ctx) {
    const M& v = record.*(f.member);
    if constexpr (P == Presence::required) {
        EncodeKeyGuard key(ctx, f.key);
        obj.emplace_back(std::string(f.key), Json());
        write(v, obj.back().second, ctx);
    } else {
        if (!v) return;  // absent: never written, never null
        EncodeKeyGuard key(ctx, f.key);
        obj.emplace_back(std::string(f.key), Json());
        write(*v, obj.back().second, ctx);
    }
}

template <class T, class J>
bool read(const J& j, T& out, DecodeContext& ctx) {
    if constexpr (std::is_same_v<T, std::string>) {
        if (!j.is_string()) return mismatch<T>(j, ctx);
        out = j.template get_ref<const typename J::string_t&>();
        return true;
    } else if constexpr (std::is_same_v<T, bool>) {
        if (!j.is_boolean()) return mismatch<T>(j, ctx);
        out = j.template get<bool>();
        return true;
    } else if constexpr (std::is_integral_v<T>) {
        return readInteger(j, out, ctx);
    } else if constexpr (std::is_floating_point_v<T>) {
        if (!j.is_number()) return mismatch<T>(j, ctx);
        const double d = j.template get<double>();
        if (!std::isfinite(d))
            return ctx.fail(DecodeError::Kind::dataCorrupted, "Parsed JSON number is not representable in Double.");
        out = static_cast<T>(d);
        return true;
    } else if constexpr (IsOptional<T>::value) {
        if (j.is_null()) {
            out.reset();
            return true;
        }
        out.emplace();
        if (read(j, *out, ctx)) return true;
        out.reset();
        return false;
    } else if constexpr (IsVector<T>::value) {
        if (!j.is_array()) return mismatch<T>(j, ctx);
        DepthGuard depth(ctx);
        if (!depth.ok) return ctx.fail(DecodeError::Kind::dataCorrupted, "The value is nested too deeply.");
        out.clear();
        out.reserve(j.size());
        std::size_t i = 0;
        for (const auto& element : j) {
            KeyGuard key(ctx, i++);
            typename T::value_type v{};
            if (!read(element, v, ctx)) return false;
            out.push_back(std::move(v));
        }
        return true;
    } else if constexpr (IsStringMap<T>::value) {
        if (!j.is_object()) return mismatch<T>(j, ctx);
        DepthGuard depth(ctx);
        if (!depth.ok) return ctx.fail(DecodeError::Kind::dataCorrupted, "The value is nested too deeply.");
        out.clear();
        for (auto it = j.begin(); it != j.end(); ++it) {
            KeyGuard key(ctx, std::string_view(it.key()));
            typename T::mapped_type v{};
            if (!read(it.value(), v, ctx)) return false;
            out.insert_or_assign(it.key(), std::move(v));
        }
        return true;
    } else if constexpr (CustomCoded<T>) {
        return JsonCoder<T>::decode(j, out, ctx);
    } else {
        static_assert(WireRecord<T>, "type has no field table and no JsonCoder");
        static_assert(tableValid<T>(), "a record's table lists a key twice");
        if (!j.is_object()) return mismatch<T>(j, ctx);
        DepthGuard depth(ctx);
        if (!depth.ok) return ctx.fail(DecodeError::Kind::dataCorrupted, "The value is nested too deeply.");
        const bool ok = std::apply([&](const auto&... f) { return (readField(j, out, f, ctx) && ...); }, tableOf<T>());
        if constexpr (requires(T & r) { TableHolder<T>::type::afterDecode(r); }) {
            if (ok) TableHolder<T>::type::afterDecode(out);
        }
        return ok;
    }
}

template <class T>
bool write(const T& v, Json& out, EncodeContext& ctx) {
    if constexpr (std::is_same_v<T, std::string> || std::is_same_v<T, bool>) {
        out = v;
    } else if constexpr (std::is_integral_v<T> && std::is_signed_v<T>) {
        out = static_cast<std::int64_t>(v);
    } else if constexpr (std::is_integral_v<T>) {
        out = static_cast<std::uint64_t>(v);
    } else if constexpr (std::is_floating_point_v<T>) {
        if (!std::isfinite(v)) return ctx.fail("Unable to encode " + numberText(double(v)) + " directly in JSON.");
        out = static_cast<double>(v);
    } else if constexpr (IsOptional<T>::value) {
        if (!v) out = nullptr;
        else return write(*v, out, ctx);
    } else if constexpr (IsVector<T>::value) {
        out = Json::array();
        auto& arr = out.template get_ref<Json::array_t&>();
        arr.reserve(v.size());
        std::size_t i = 0;
        for (const auto& element : v) {
            EncodeKeyGuard key(ctx, i++);
            arr.emplace_back();
            if (!write(element, arr.back(), ctx)) return false;
        }
    } else if constexpr (IsStringMap<T>::value) {
        out = Json::object();
        auto& obj = out.template get_ref<Json::object_t&>();
        for (const auto& [key, element] : v) {
            EncodeKeyGuard guard(ctx, key);
            obj.emplace_back(key, Json());
            if (!write(element, obj.back().second, ctx)) return false;
        }
    } else if constexpr (CustomCoded<T>) {
        return JsonCoder<T>::encode(v, out, ctx);
    } else {
        static_assert(WireRecord<T>, "type has no field table and no JsonCoder");
        static_assert(tableValid<T>(), "a record's table lists a key twice");
        out = Json::object();
        auto& obj = out.template get_ref<Json::object_t&>();
        obj.reserve(std::tuple_size_v<std::remove_cvref_t<decltype(tableOf<T>())>>);
        std::apply([&](const auto&... f) { (writeField(v, obj, f, ctx), ...); }, tableOf<T>());
    }
    return !ctx.failed();
}

// parseJson into nlohmann::json: member order is of no use to decoding, and the map-based tree
// is quicker to build.
std::optional<nlohmann::json> parseForDecoding(std::string_view text, std::string* error, ParseLimits limits = {});

// Compact text of a value; bad UTF-8 replaced, never throws.
std::string dumpJson(const Json& j, EncodeOptions options);

// parseForDecoding for a text whose root object may hold a very long list under one key: each
// element of that list is handed to `element` (with its index) as soon as it has been read, and
// only one element's tree is alive at a time; the tree returned holds an empty array in the list's
// place. Every member of the root under that key calls `restart` first (the last one counts, as in
// parseForDecoding). Depth and size limits are parseForDecoding's, counted from the root.
struct StreamedList {
    std::string_view key;
    std::function<void()> restart;
    std::function<void(const nlohmann::json& element, std::size_t index)> element;
};
std::optional<nlohmann::json> parseStreamingList(std::string_view text, const StreamedList& list, std::string* error,
                                                 ParseLimits limits = {});

}  // namespace detail

// ---- entry points -----------------------------------------------------------------------------

// Decodes a value (normally a record) from an already parsed JSON value: nlohmann::json or
// nlohmann::ordered_json. Absent on failure, the failure in *error. A quiet decode prints nothing of
// what it reads (the caller reports the failure itself).
template <class T, class J>
std::optional<T> decodeValue(const J& json, DecodeError* error = nullptr, bool quiet = false) {
    DecodeContext ctx;
    ctx.setQuiet(quiet);
    T value{};
    if (detail::read(json, value, ctx)) return value;
    if (error) *error = ctx.error();
    return std::nullopt;
}

// Parses the text (depth and size capped) and decodes it.
template <class T>
std::optional<T> decode(std::string_view text, DecodeError* error = nullptr) {
    std::string parseError;
    auto json = detail::parseForDecoding(text, &parseError);
    if (!json) {
        if (error)
            *error =
                DecodeError{DecodeError::Kind::dataCorrupted, {}, "The given data was not valid JSON. " + parseError};
        return std::nullopt;
    }
    return decodeValue<T>(*json, error);
}

// decode<R> for a record whose FIRST field is a list that a reply may make very long: every
// element is decoded as soon as it has been read, but only the first `keep` are kept, and no tree of
// the whole list is ever built. The result is decode<R>'s with that list cut to its first `keep`
// elements; a failure is decode<R>'s failure.
template <class R, class E>
std::optional<R> decodeKeepingFirst(std::string_view text, std::optional<std::vector<E>> R::*list, std::size_t keep,
                                    DecodeError* error = nullptr) {
    constexpr auto& first = std::get<0>(detail::tableOf<R>());
    static_assert(std::is_same_v<typename std::remove_cvref_t<decltype(first)>::Member, std::optional<std::vector<E>>>,
                  "the list must be the record's first field");
    const std::string_view key = first.key;
    std::vector<E> kept;
    std::optional<DecodeError> listError;
    detail::StreamedList streamed{key,
                                  [&] {
                                      kept.clear();
                                      listError.reset();
                                  },
                                  [&](const nlohmann::json& element, std::size_t index) {
                                      if (listError) return;
                                      // Where the element sits when the whole record is decoded.
                                      DecodeContext ctx;
                                      ctx.enter();
                                      ctx.enter();
                                      detail::KeyGuard atKey(ctx, key);
                                      detail::KeyGuard atIndex(ctx, index);
                                      E value{};
                                      if (!detail::read(element, value, ctx)) listError = ctx.error();
                                      else if (kept.size() < keep) kept.push_back(std::move(value));
                                  }};
    std::string parseError;
    auto json = detail::parseStreamingList(text, streamed, &parseError);
    if (!json) {
        if (error)
            *error =
                DecodeError{DecodeError::Kind::dataCorrupted, {}, "The given data was not valid JSON. " + parseError};
        return std::nullopt;
    }
    // The list is the first field read: its failure comes before any other.
    const auto member = json->is_object() ? json->find(key) : json->end();
    const bool streamedLast = member != json->end() && member->is_array();
    if (streamedLast && listError) {
        if (error) *error = std::move(*listError);
        return std::nullopt;
    }
    auto record = decodeValue<R>(*json, error);
    if (record && streamedLast) (*record).*list = std::move(kept);
    return record;
}

template <class T>
std::optional<Json> tryToJson(const T& value, EncodeError* error = nullptr) {
    EncodeContext ctx;
    Json out;
    if (detail::write(value, out, ctx)) return out;
    if (error) *error = ctx.error();
    return std::nullopt;
}

// The record's JSON value; null when it cannot be encoded (a non-finite Double).
template <class T>
Json toJson(const T& value) {
    auto j = tryToJson(value);
    return j ? std::move(*j) : Json();
}

template <class T>
std::optional<std::string> tryEncode(const T& value, EncodeOptions options = {}, EncodeError* error = nullptr) {
    auto j = tryToJson(value, error);
    if (!j) return std::nullopt;
    return detail::dumpJson(*j, options);
}

// Compact JSON text of the record, keys in table order; "" when it cannot be encoded.
template <class T>
std::string encode(const T& value, EncodeOptions options = {}) {
    auto s = tryEncode(value, options);
    return s ? std::move(*s) : std::string();
}

// The record's JSON encoding read back as a dictionary: the encoded text parsed again and
// returned when it is a JSON object. Absent, with a message in *error, when encoding fails or the
// encoding is not an object (an absent optional record encodes as null).
std::optional<Json> dictionaryFromEncoding(std::optional<std::string> encoded, std::string* error);

template <class T>
std::optional<Json> asDictionary(const T& value, std::string* error = nullptr) {
    EncodeError encodeError;
    auto text = tryEncode(value, {}, &encodeError);
    if (!text && error) *error = encodeError.description();
    return dictionaryFromEncoding(std::move(text), error);
}

}  // namespace norvia::model
