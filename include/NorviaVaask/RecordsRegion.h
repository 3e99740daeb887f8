// Geofence and beacon regions handed to the host by silent administrative pushes.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "NorviaVaask/Export.h"

namespace norvia {

// One geofence region.
struct NORVIA_API Gl {
    std::vector<std::string> c;
    std::optional<std::string> e;
    std::optional<bool> er;
    std::optional<bool> lr;
    std::optional<std::int64_t> r;
    std::string id;

    bool operator==(const Gl&) const = default;

    // Builds a region from one untyped dictionary of a push payload: "c" must be a list of
    // strings and "id" a string, else no region; an optional member of another type is left
    // absent (where JSON decoding would fail the region).
    static std::optional<Gl> fromDictionary(const nlohmann::json& dictionary);
    static std::optional<Gl> fromDictionary(const nlohmann::ordered_json& dictionary);
};

// One beacon region.
struct NORVIA_API B {
    std::string id;
    std::string ib;
    std::optional<std::int64_t> major;
    std::optional<std::int64_t> minor;
    std::optional<std::int64_t> distance;

    bool operator==(const B&) const = default;

    // "id" and "ib" must be strings, else no region; "major", "minor" and "distance" are taken
    // when they are integers and left absent otherwise.
    static std::optional<B> fromDictionary(const nlohmann::json& dictionary);
    static std::optional<B> fromDictionary(const nlohmann::ordered_json& dictionary);
};

struct NORVIA_API Geofences {
    std::vector<Gl> gl;

    bool operator==(const Geofences&) const = default;

    // JSON coding: {"gl": [...]}. Decoding (from text, or from a parsed value with decodeValue)
    // gives absent for input that is not such a document, with the reason in *error; encoding
    // writes compact JSON with the keys in fixed order.
    static std::optional<Geofences> decode(std::string_view json, std::string* error = nullptr);
    static std::optional<Geofences> decodeValue(const nlohmann::json& json, std::string* error = nullptr);
    std::string encode() const;
};

struct NORVIA_API Beacons {
    std::vector<B> bl;

    bool operator==(const Beacons&) const = default;

    // JSON coding: {"bl": [...]}, as for Geofences.
    static std::optional<Beacons> decode(std::string_view json, std::string* error = nullptr);
    static std::optional<Beacons> decodeValue(const nlohmann::json& json, std::string* error = nullptr);
    std::string encode() const;
};

}  // namespace norvia
