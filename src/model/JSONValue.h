// Values of any JSON shape for the wire model: JSONAny holds any JSON value, JSONNull stands for a
// JSON null and JSONCodingKey is a free-form object key. Internal to the SDK.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "model/Codec.h"

namespace norvia::model {

// A JSON null. Every two instances are equal and hash alike.
struct JSONNull {
    bool operator==(const JSONNull&) const = default;
    std::size_t hashValue() const { return 0; }

    // Succeeds for a JSON null only ("Wrong type for JSONNull" otherwise).
    template <class J>
    static std::optional<JSONNull> decode(const J& j, DecodeError* error = nullptr) {
        return decodeValue<JSONNull>(j, error);
    }
};

// A coding key naming any member of an object; it has no integer form.
struct JSONCodingKey {
    std::string key;

    static std::optional<JSONCodingKey> fromString(std::string stringValue) {
        return JSONCodingKey{std::move(stringValue)};
    }
    static std::optional<JSONCodingKey> fromInt(int) { return std::nullopt; }
    const std::string& stringValue() const { return key; }
    std::optional<int> intValue() const { return std::nullopt; }
    // JSONCodingKey(stringValue: "key", intValue: nil)
    std::string description() const;
    std::string debugDescription() const { return description(); }
    bool operator==(const JSONCodingKey&) const = default;
};

// Any JSON value: exactly one of Bool, Int64 (an integer number that fits in 64 bits, also written
// with a zero fraction), Double (any other number), String, JSONNull, a list of values or a
// string-keyed dictionary of values, nested to any depth (within the codec's depth cap).
class JSONAny {
public:
    using Array = std::vector<JSONAny>;
    using Dictionary = std::map<std::string, JSONAny, std::less<>>;
    using Value = std::variant<bool, std::int64_t, double, std::string, JSONNull, Array, Dictionary>;

    JSONAny() : value_(JSONNull{}) {}
    explicit JSONAny(Value v) : value_(std::move(v)) {}

    const Value& value() const { return value_; }
    bool operator==(const JSONAny&) const = default;

    // Decodes one value of any kind ("Cannot decode JSONAny" when no kind fits, e.g. a non-finite
    // number in a value built by hand).
    template <class J>
    static std::optional<JSONAny> decode(const J& j, DecodeError* error = nullptr) {
        return decodeValue<JSONAny>(j, error);
    }
    // The elements of an array, each decoded as one value; the first failure ends it.
    template <class J>
    static std::optional<Array> decodeArray(const J& j, DecodeError* error = nullptr) {
        return decodeValue<Array>(j, error);
    }
    // Every member of an object, each decoded as one value.
    template <class J>
    static std::optional<Dictionary> decodeDictionary(const J& j, DecodeError* error = nullptr) {
        return decodeValue<Dictionary>(j, error);
    }
    // The value as JSON; absent ("Cannot encode JSONAny") for a non-finite Double.
    std::optional<Json> encode(EncodeError* error = nullptr) const { return tryToJson(*this, error); }

    template <class J>
    static bool read(const J& j, JSONAny& out, DecodeContext& ctx);

private:
    Value value_;
};

template <>
struct JsonCoder<JSONNull> {
    static constexpr std::string_view name = "JSONNull";
    template <class J>
    static bool decode(const J& j, JSONNull&, DecodeContext& ctx) {
        if (j.is_null()) return true;
        return ctx.fail(DecodeError::Kind::typeMismatch, "Wrong type for JSONNull");
    }
    static bool encode(const JSONNull&, Json& out, EncodeContext&) {
        out = nullptr;
        return true;
    }
};

template <>
struct JsonCoder<JSONAny> {
    static constexpr std::string_view name = "JSONAny";
    template <class J>
    static bool decode(const J& j, JSONAny& out, DecodeContext& ctx) {
        return JSONAny::read(j, out, ctx);
    }
    static bool encode(const JSONAny& v, Json& out, EncodeContext& ctx);
};

template <class J>
bool JSONAny::read(const J& j, JSONAny& out, DecodeContext& ctx) {
    // Kinds tried in order: Bool, Int64, Double, String, null, array, dictionary.
    if (j.is_boolean()) {
        out.value_ = j.template get<bool>();
        return true;
    }
    if (j.is_number()) {
        std::int64_t i = 0;
        DecodeContext probe;  // a failed try consumes nothing and reports nothing
        if (detail::readInteger(j, i, probe)) {
            out.value_ = i;
            return true;
        }
        const double d = j.template get<double>();
        if (std::isfinite(d)) {
            out.value_ = d;
            return true;
        }
    } else if (j.is_string()) {
        out.value_ = j.template get_ref<const typename J::string_t&>();
        return true;
    } else if (j.is_null()) {
        out.value_ = JSONNull{};
        return true;
    } else if (j.is_array()) {
        Array a;
        if (!detail::read(j, a, ctx)) return false;
        out.value_ = std::move(a);
        return true;
    } else if (j.is_object()) {
        Dictionary d;
        if (!detail::read(j, d, ctx)) return false;
        out.value_ = std::move(d);
        return true;
    }
    return ctx.fail(DecodeError::Kind::typeMismatch, "Cannot decode JSONAny");
}

}  // namespace norvia::model

template <>
struct std::hash<norvia::model::JSONNull> {
    std::size_t operator()(const norvia::model::JSONNull&) const noexcept { return 0; }
};
