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

#include <array>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <new>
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

// ---- decoding while the text is read (decodeKeepingFirst) ----------------------------------------

class StreamFrame;

// The frames of one decoding, made as containers open and ended in reverse order. Each depth has
// a slot of its own, kept for the whole decoding, so that the elements of a long list do not cost
// an allocation each.
class FrameStack {
public:
    FrameStack() = default;
    ~FrameStack();
    FrameStack(const FrameStack&) = delete;
    FrameStack& operator=(const FrameStack&) = delete;

    // Makes a frame on top of the others.
    template <class F, class... A>
    F* push(A&&... args) {
        void* place = sizeof(F) <= kSlotBytes ? slot() : ::operator new(sizeof(F));
        F* frame;
        try {
            frame = ::new (place) F(std::forward<A>(args)...);
        } catch (...) {
            if (sizeof(F) > kSlotBytes) ::operator delete(place);
            throw;
        }
        entries_.push_back(Entry{frame, sizeof(F) > kSlotBytes ? place : nullptr});
        return frame;
    }
    StreamFrame* top() const { return entries_.empty() ? nullptr : entries_.back().frame; }
    // Ends the top frame.
    void pop();
    bool empty() const { return entries_.empty(); }

private:
    static constexpr std::size_t kSlotBytes = 2048;
    struct alignas(std::max_align_t) Slot {
        std::byte bytes[kSlotBytes];
    };
    struct Entry {
        StreamFrame* frame;
        void* heap;  // the frame's own allocation when it is too large for a slot
    };
    void* slot();

    std::vector<std::unique_ptr<Slot>> slots_;
    std::vector<Entry> entries_;
};

struct StreamState {
    DecodeContext ctx;
    std::size_t keep;  // elements each list keeps
    FrameStack frames{};
};

// One open container of a value decoded while its text is read. A frame reads the values directly
// inside its container; a container inside it gets a frame of its own, made on the state's frame
// stack, or none when nothing reads it (its events are then passed over).
class StreamFrame {
public:
    explicit StreamFrame(StreamState& state) : state_(state) {}
    virtual ~StreamFrame() = default;
    StreamFrame(const StreamFrame&) = delete;
    StreamFrame& operator=(const StreamFrame&) = delete;

    // Objects: the key of the member whose value comes next.
    virtual void key(std::string_view key) = 0;
    // A value that is no container.
    virtual void scalar(nlohmann::json&& value) = 0;
    // A string value: a scalar, which frames that keep strings take as it is, without making a JSON
    // value of it.
    virtual void string(std::string&& value) { scalar(nlohmann::json(std::move(value))); }
    // A container starts: the frame that reads it, pushed on the frame stack, or nullptr to pass it over.
    virtual StreamFrame* open(bool isArray) = 0;
    // A container that ends as soon as it starts ({} or []): true when this frame has taken it as open,
    // finish and closed would, without a frame of its own; false to have it read that way.
    virtual bool empty(bool /*isArray*/) { return false; }
    // The container last opened here has ended, with its failure if it failed.
    virtual void closed(std::optional<DecodeError> failure) = 0;
    // This frame's container has ended: its failure, if any.
    virtual std::optional<DecodeError> finish() = 0;

    StreamState& state() const { return state_; }

protected:
    StreamState& state_;
};

// Parses the text (parseForDecoding's limits and messages), handing its events to the root frame.
bool parseInto(std::string_view text, StreamFrame& root, std::string* error, ParseLimits limits = {});

template <class T>
bool streamScalar(T& dst, nlohmann::json&& value, StreamState& state);
template <class T>
StreamFrame* streamOpen(T& dst, bool isArray, StreamState& state);

// An empty container decodes to a default value of E that cannot fail: a list, or a record without
// required fields or work after decoding.
template <class E>
constexpr bool plainWhenEmpty() {
    if constexpr (IsVector<E>::value) {
        return true;
    } else if constexpr (WireRecord<E> && !CustomCoded<E>) {
        if constexpr (requires(E & r) { TableHolder<E>::type::afterDecode(r); }) return false;
        return std::apply(
            [](const auto&... f) {
                return ((std::remove_cvref_t<decltype(f)>::presence != Presence::required) && ...);
            },
            tableOf<E>());
    } else {
        return false;
    }
}

template <class E>
class ListFrame final : public StreamFrame {
public:
    ListFrame(std::vector<E>& dst, StreamState& state) : StreamFrame(state), dst_(dst) { dst_.clear(); }
    void key(std::string_view) override {}
    void scalar(nlohmann::json&& value) override {
        if (failure_) return;  // the first failing element is the list's failure
        KeyGuard at(state_.ctx, index_++);
        E element{};
        if (!streamScalar(element, std::move(value), state_)) failure_ = state_.ctx.error();
        else keep(std::move(element));
    }
    void string(std::string&& value) override {
        if constexpr (std::is_same_v<E, std::string>) {
            // A string element of a list of strings cannot fail.
            if (failure_) return;
            ++index_;
            keep(std::move(value));
        } else {
            scalar(nlohmann::json(std::move(value)));
        }
    }
    StreamFrame* open(bool isArray) override {
        if (failure_) return nullptr;
        state_.ctx.pushIndex(index_);
        // An element that is kept starts from a fresh value. One past the kept ones is only checked:
        // its frames reset every member they decode, so what an earlier element left there is of no
        // account.
        if (dst_.size() < state_.keep) scratch_ = E{};
        StreamFrame* child = streamOpen(scratch_, isArray, state_);
        if (!child) done(state_.ctx.error());
        return child;
    }
    void closed(std::optional<DecodeError> failure) override {
        if (!failure) keep(std::move(scratch_));
        done(std::move(failure));
    }
    bool empty(bool isArray) override {
        if constexpr (plainWhenEmpty<E>()) {
            if (isArray != IsVector<E>::value) return false;  // a mismatch, reported as it always is
            if (failure_) return true;                        // passed over
            ++index_;
            if (dst_.size() < state_.keep) dst_.emplace_back();
            return true;
        } else {
            return false;
        }
    }
    std::optional<DecodeError> finish() override { return std::move(failure_); }

private:
    void keep(E&& element) {
        if (dst_.size() < state_.keep) dst_.push_back(std::move(element));
    }
    void done(std::optional<DecodeError> failure) {
        if (failure) failure_ = std::move(failure);
        state_.ctx.pop();
        ++index_;
    }

    std::vector<E>& dst_;
    E scratch_{};
    std::size_t index_ = 0;
    std::optional<DecodeError> failure_;
};

template <class R>
constexpr bool quietTable() {
    return std::apply(
        [](const auto&... f) {
            return ((std::remove_cvref_t<decltype(f)>::presence != Presence::lenient && !f.reportsFailure) && ...);
        },
        tableOf<R>());
}

// A record's members arrive in the text's order; its fields are settled in table order once the
// record ends, so the failure reported is the one the tree decoding meets first. A later member
// under the same key replaces an earlier one; members the table does not list are passed over.
template <class R>
class RecordFrame final : public StreamFrame {
    static_assert(tableValid<R>(), "a record's table lists a key twice");
    static_assert(quietTable<R>(), "a record decoded while read has no lenient or reporting fields");
    static constexpr std::size_t N = std::tuple_size_v<std::remove_cvref_t<decltype(tableOf<R>())>>;
    static constexpr std::size_t kNone = N;
    enum class State : unsigned char { missing, null, decoded, failed };

public:
    RecordFrame(R& dst, StreamState& state) : StreamFrame(state), dst_(dst) {}

    void key(std::string_view key) override {
        current_ = kNone;
        for (std::size_t i = 0; i < N; ++i)
            if (keys()[i] == key) current_ = i;
        if (current_ == kNone) return;
        table().reset[current_](*this);
        states_[current_] = State::missing;
        forgetFailure(current_);
    }
    void scalar(nlohmann::json&& value) override {
        if (current_ == kNone) return;
        KeyGuard at(state_.ctx, keys()[current_]);
        table().scalar[std::exchange(current_, kNone)](*this, std::move(value));
    }
    void string(std::string&& value) override {
        if (current_ == kNone) return;
        table().string[std::exchange(current_, kNone)](*this, std::move(value));
    }
    StreamFrame* open(bool isArray) override {
        if (current_ == kNone) return nullptr;
        state_.ctx.pushKey(keys()[current_]);
        StreamFrame* child = table().open[current_](*this, isArray);
        if (!child) {
            state_.ctx.pop();
            current_ = kNone;
        }
        return child;
    }
    void closed(std::optional<DecodeError> failure) override {
        settle(current_, !failure);
        if (failure) failureAt(current_) = std::move(*failure);
        state_.ctx.pop();
        current_ = kNone;
    }
    std::optional<DecodeError> finish() override {
        std::optional<DecodeError> failure;
        [&]<std::size_t... I>(std::index_sequence<I...>) { (finishField<I>(failure) && ...); }
        (std::make_index_sequence<N>{});
        if constexpr (requires(R & r) { TableHolder<R>::type::afterDecode(r); }) {
            if (!failure) TableHolder<R>::type::afterDecode(dst_);
        }
        return failure;
    }

private:
    using ScalarFn = void (*)(RecordFrame&, nlohmann::json&&);
    using StringFn = void (*)(RecordFrame&, std::string&&);
    using OpenFn = StreamFrame* (*)(RecordFrame&, bool);
    using ResetFn = void (*)(RecordFrame&);
    struct Table {
        std::array<std::string_view, N> keys;
        std::array<ScalarFn, N> scalar;
        std::array<StringFn, N> string;
        std::array<OpenFn, N> open;
        std::array<ResetFn, N> reset;
    };
    static const Table& table() {
        static constexpr Table t = []<std::size_t... I>(std::index_sequence<I...>) {
            return Table{{std::get<I>(tableOf<R>()).key...},
                         {&scalarAt<I>...},
                         {&stringAt<I>...},
                         {&openAt<I>...},
                         {&resetAt<I>...}};
        }
        (std::make_index_sequence<N>{});
        return t;
    }
    static const std::array<std::string_view, N>& keys() { return table().keys; }

    template <std::size_t I>
    static constexpr bool isRequired() {
        return std::remove_cvref_t<decltype(std::get<I>(tableOf<R>()))>::presence == Presence::required;
    }
    template <std::size_t I>
    auto& member() {
        return dst_.*(std::get<I>(tableOf<R>()).member);
    }
    template <std::size_t I>
    static void resetAt(RecordFrame& self) {
        auto& m = self.member<I>();
        m = std::remove_cvref_t<decltype(m)>{};
    }
    template <std::size_t I>
    static void scalarAt(RecordFrame& self, nlohmann::json&& value) {
        if (value.is_null()) {
            self.states_[I] = State::null;
            return;
        }
        auto& m = self.member<I>();
        if constexpr (isRequired<I>()) {
            self.settle(I, streamScalar(m, std::move(value), self.state_));
        } else {
            m.emplace();
            const bool ok = streamScalar(*m, std::move(value), self.state_);
            if (!ok) m.reset();
            self.settle(I, ok);
        }
    }
    // A string member takes the text as it is; any other member reads it as a scalar would.
    template <std::size_t I>
    static void stringAt(RecordFrame& self, std::string&& value) {
        using M = std::remove_cvref_t<decltype(self.member<I>())>;
        if constexpr (std::is_same_v<M, std::string> || std::is_same_v<M, std::optional<std::string>>) {
            self.member<I>() = std::move(value);
            self.settle(I, true);
        } else {
            KeyGuard at(self.state_.ctx, keys()[I]);
            scalarAt<I>(self, nlohmann::json(std::move(value)));
        }
    }
    template <std::size_t I>
    static StreamFrame* openAt(RecordFrame& self, bool isArray) {
        auto& m = self.member<I>();
        StreamFrame* child = nullptr;
        if constexpr (isRequired<I>()) {
            child = streamOpen(m, isArray, self.state_);
        } else {
            m.emplace();
            child = streamOpen(*m, isArray, self.state_);
            if (!child) m.reset();
        }
        if (!child) self.settle(I, false);
        return child;
    }
    void settle(std::size_t i, bool ok) {
        states_[i] = ok ? State::decoded : State::failed;
        if (!ok) failureAt(i) = state_.ctx.error();
    }
    // The failure kept for field i (made when there is none yet). Records rarely fail: failures
    // take no room until one comes.
    DecodeError& failureAt(std::size_t i) {
        for (auto& [field, failure] : failures_)
            if (field == i) return failure;
        return failures_.emplace_back(i, DecodeError{}).second;
    }
    void forgetFailure(std::size_t i) {
        std::erase_if(failures_, [i](const auto& entry) { return entry.first == i; });
    }
    // False once the record has failed at field I.
    template <std::size_t I>
    bool finishField(std::optional<DecodeError>& failure) {
        const State state = states_[I];
        if (state == State::failed) failure = std::move(failureAt(I));
        else if (isRequired<I>() && state != State::decoded) {
            const std::string_view key = keys()[I];
            KeyGuard at(state_.ctx, key);
            using Target = std::remove_cvref_t<decltype(member<I>())>;
            if (state == State::missing)
                state_.ctx.fail(DecodeError::Kind::keyNotFound,
                                "No value associated with key \"" + std::string(key) + "\".");
            else
                state_.ctx.fail(DecodeError::Kind::valueNotFound,
                                "Expected " + std::string(typeName<Target>()) + " value but found null instead.");
            failure = state_.ctx.error();
        }
        return !failure;
    }

    R& dst_;
    std::size_t current_ = kNone;
    std::array<State, N> states_{};
    std::vector<std::pair<std::size_t, DecodeError>> failures_;
};

template <class T>
class RootFrame final : public StreamFrame {
public:
    RootFrame(T& dst, StreamState& state) : StreamFrame(state), dst_(dst) {}
    void key(std::string_view) override {}
    void scalar(nlohmann::json&& value) override {
        if (!streamScalar(dst_, std::move(value), state_)) failure_ = state_.ctx.error();
    }
    StreamFrame* open(bool isArray) override {
        StreamFrame* child = streamOpen(dst_, isArray, state_);
        if (!child) failure_ = state_.ctx.error();
        return child;
    }
    void closed(std::optional<DecodeError> failure) override { failure_ = std::move(failure); }
    std::optional<DecodeError> finish() override { return std::move(failure_); }

private:
    T& dst_;
    std::optional<DecodeError> failure_;
};

template <class T>
bool streamScalar(T& dst, nlohmann::json&& value, StreamState& state) {
    if constexpr (IsOptional<T>::value) {
        if (value.is_null()) {
            dst.reset();
            return true;
        }
        dst.emplace();
        if (streamScalar(*dst, std::move(value), state)) return true;
        dst.reset();
        return false;
    } else if constexpr (std::is_same_v<T, std::string>) {
        if (!value.is_string()) return mismatch<T>(value, state.ctx);
        dst = std::move(*value.get_ptr<nlohmann::json::string_t*>());
        return true;
    } else if constexpr (std::is_arithmetic_v<T>) {
        return read(value, dst, state.ctx);
    } else {
        return mismatch<T>(value, state.ctx);  // a list or a record
    }
}

template <class T>
StreamFrame* streamOpen(T& dst, bool isArray, StreamState& state) {
    if constexpr (IsOptional<T>::value) {
        dst.emplace();
        StreamFrame* child = streamOpen(*dst, isArray, state);
        if (!child) dst.reset();
        return child;
    } else {
        if constexpr (IsVector<T>::value) {
            if (isArray) return state.frames.push<ListFrame<typename T::value_type>>(dst, state);
        } else if constexpr (WireRecord<T> && !CustomCoded<T>) {
            if (!isArray) return state.frames.push<RecordFrame<T>>(dst, state);
        } else {
            static_assert(std::is_same_v<T, std::string> || std::is_arithmetic_v<T>,
                          "decoded while read: strings, numbers, Booleans, lists, optionals and records");
        }
        mismatch<T>(isArray ? nlohmann::json::array() : nlohmann::json::object(), state.ctx);
        return nullptr;
    }
}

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

// decode<T> for a reply that may hold very long lists: the value is decoded while its text is read,
// no tree of it is built, and each list keeps only its first `keep` elements. Every element and
// member is still read and checked, so success, failure and its description are decode<T>'s; the
// result is decode<T>'s with every list cut to its first `keep` elements. Members that no table
// lists cost nothing beyond their reading. T's records have no lenient or reporting fields, and
// their members are strings, numbers, Booleans, lists, optionals and records.
template <class T>
std::optional<T> decodeKeepingFirst(std::string_view text, std::size_t keep, DecodeError* error = nullptr) {
    detail::StreamState state{DecodeContext{}, keep};
    T value{};
    detail::RootFrame<T> root(value, state);
    std::string parseError;
    if (!detail::parseInto(text, root, &parseError)) {
        if (error)
            *error =
                DecodeError{DecodeError::Kind::dataCorrupted, {}, "The given data was not valid JSON. " + parseError};
        return std::nullopt;
    }
    if (auto failure = root.finish()) {
        if (error) *error = std::move(*failure);
        return std::nullopt;
    }
    return value;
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
