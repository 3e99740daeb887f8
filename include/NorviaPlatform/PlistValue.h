// Property-list values: the value type of user defaults and of bundle Info.plist dictionaries.
//
// A PlistValue holds exactly one of: Bool, Int64, Double, String, a list of strings, or a string-keyed
// dictionary of values. Bool and Int64 are distinct types and stay distinct through encoding.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "NorviaPlatform/Export.h"

namespace norvia::platform {

class PlistValue;
using PlistDictionary = std::map<std::string, PlistValue>;
using PlistStringArray = std::vector<std::string>;

class NORVIA_PLATFORM_API PlistValue {
public:
    enum class Type { Bool, Integer, Double, String, StringArray, Dictionary };

    PlistValue() = default;        // false
    PlistValue(bool b) : b_(b) {}  // NOLINT(google-explicit-constructor)
    // Every integer type other than bool becomes an Int64.
    template <class I, std::enable_if_t<std::is_integral_v<I> && !std::is_same_v<I, bool>, int> = 0>
    PlistValue(I i) : type_(Type::Integer), i_(static_cast<int64_t>(i)) {}  // NOLINT(google-explicit-constructor)
    PlistValue(double d) : type_(Type::Double), d_(d) {}                    // NOLINT(google-explicit-constructor)
    PlistValue(const char* s) : type_(Type::String), s_(s) {}               // NOLINT(google-explicit-constructor)
    PlistValue(std::string s) : type_(Type::String), s_(std::move(s)) {}    // NOLINT(google-explicit-constructor)
    PlistValue(PlistStringArray a)
        : type_(Type::StringArray), a_(std::move(a)) {}                           // NOLINT(google-explicit-constructor)
    PlistValue(PlistDictionary d) : type_(Type::Dictionary), m_(std::move(d)) {}  // NOLINT(google-explicit-constructor)

    Type type() const { return type_; }

    // Pointer to the held value when it is of exactly that type, else nullptr. T is one of bool,
    // int64_t, double, std::string, PlistStringArray, PlistDictionary.
    template <class T>
    const T* getIf() const {
        if constexpr (std::is_same_v<T, bool>) return type_ == Type::Bool ? &b_ : nullptr;
        else if constexpr (std::is_same_v<T, int64_t>) return type_ == Type::Integer ? &i_ : nullptr;
        else if constexpr (std::is_same_v<T, double>) return type_ == Type::Double ? &d_ : nullptr;
        else if constexpr (std::is_same_v<T, std::string>) return type_ == Type::String ? &s_ : nullptr;
        else if constexpr (std::is_same_v<T, PlistStringArray>) return type_ == Type::StringArray ? &a_ : nullptr;
        else if constexpr (std::is_same_v<T, PlistDictionary>) return type_ == Type::Dictionary ? &m_ : nullptr;
        else static_assert(sizeof(T) == 0, "PlistValue::getIf: unsupported type");
    }
    bool isBool() const { return type_ == Type::Bool; }
    bool isInteger() const { return type_ == Type::Integer; }
    bool isDouble() const { return type_ == Type::Double; }
    bool isString() const { return type_ == Type::String; }
    bool isStringArray() const { return type_ == Type::StringArray; }
    bool isDictionary() const { return type_ == Type::Dictionary; }

    // Strict typed reads: absent unless the value holds exactly that type (a Bool is not an integer,
    // an Int64 is not a Double).
    std::optional<bool> boolValue() const { return copyIf<bool>(); }
    std::optional<int64_t> integerValue() const { return copyIf<int64_t>(); }
    std::optional<double> doubleValue() const { return copyIf<double>(); }
    std::optional<std::string> stringValue() const { return copyIf<std::string>(); }
    std::optional<PlistStringArray> stringArrayValue() const { return copyIf<PlistStringArray>(); }
    std::optional<PlistDictionary> dictionaryValue() const { return copyIf<PlistDictionary>(); }

    // Conversion to and from plain C++ types: bool, int64_t, double, std::string,
    // std::vector<std::string>, PlistValue, and std::map<std::string, T> of any of these (nested).
    // as<T>() is strict all the way down: one element of another type makes the whole result absent.
    template <class T>
    std::optional<T> as() const;
    template <class T>
    static PlistValue from(const T& value);

    // True when every string (values and dictionary keys) is valid UTF-8 without NUL characters, so
    // the value survives encoding unchanged.
    bool isEncodable() const;

    // Binary property list (bplist00) of the value, absent when it is not encodable. The value is
    // wrapped in a one-entry dictionary (the format needs a container at the root), so every type
    // round-trips through fromBinary.
    std::optional<std::string> toBinary() const;
    static std::optional<PlistValue> fromBinary(const std::string& bytes);

    // XML property list of a dictionary or string list (used to write Info.plist files).
    std::optional<std::string> toXML() const;

    // Parses a property list file's contents, XML or binary. Values of types outside this model
    // (data, dates, lists of non-strings, ...) are left out of the dictionaries that hold them; a root
    // of such a type gives absent.
    static std::optional<PlistValue> parse(const std::string& bytes);

    friend bool operator==(const PlistValue& a, const PlistValue& b) {
        if (a.type_ != b.type_) return false;
        switch (a.type_) {
            case Type::Bool: return a.b_ == b.b_;
            case Type::Integer: return a.i_ == b.i_;
            case Type::Double: return a.d_ == b.d_;
            case Type::String: return a.s_ == b.s_;
            case Type::StringArray: return a.a_ == b.a_;
            case Type::Dictionary: return a.m_ == b.m_;
        }
        return false;
    }
    friend bool operator!=(const PlistValue& a, const PlistValue& b) { return !(a == b); }

private:
    template <class T>
    std::optional<T> copyIf() const {
        if (const T* p = getIf<T>()) return *p;
        return std::nullopt;
    }
    // Plain members rather than a variant: one of them is in use, as type_ says.
    Type type_ = Type::Bool;
    bool b_ = false;
    int64_t i_ = 0;
    double d_ = 0;
    std::string s_;
    PlistStringArray a_;
    PlistDictionary m_;
};

namespace plist_detail {
template <class T>
struct IsStringMap : std::false_type {};
template <class V>
struct IsStringMap<std::map<std::string, V>> : std::true_type {
    using Mapped = V;
};
}  // namespace plist_detail

template <class T>
std::optional<T> PlistValue::as() const {
    if constexpr (std::is_same_v<T, PlistValue>) {
        return *this;
    } else if constexpr (std::is_same_v<T, bool> || std::is_same_v<T, int64_t> || std::is_same_v<T, double> ||
                         std::is_same_v<T, std::string> || std::is_same_v<T, PlistStringArray> ||
                         std::is_same_v<T, PlistDictionary>) {
        return copyIf<T>();
    } else if constexpr (plist_detail::IsStringMap<T>::value) {
        using V = typename plist_detail::IsStringMap<T>::Mapped;
        const auto* dict = getIf<PlistDictionary>();
        if (!dict) return std::nullopt;
        T out;
        for (const auto& [k, v] : *dict) {
            auto converted = v.template as<V>();
            if (!converted) return std::nullopt;
            out.emplace(k, std::move(*converted));
        }
        return out;
    } else {
        static_assert(sizeof(T) == 0, "PlistValue::as: unsupported type");
    }
}

template <class T>
PlistValue PlistValue::from(const T& value) {
    if constexpr (plist_detail::IsStringMap<T>::value && !std::is_same_v<T, PlistDictionary>) {
        PlistDictionary out;
        for (const auto& [k, v] : value) out.emplace(k, PlistValue::from(v));
        return PlistValue(std::move(out));
    } else {
        return PlistValue(value);
    }
}

}  // namespace norvia::platform
