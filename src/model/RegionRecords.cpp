// The region records' decoding: geofences and beacons from a payload's dictionaries or a stored text.
#include "NorviaVaask/RecordsRegion.h"

#include <nlohmann/json.hpp>

#include "model/Codec.h"
#include "model/RegionRecords.h"

namespace norvia {

namespace {

// A missing key and a value of another type, JSON null included, both give an absent result, so
// the caller cannot tell them apart. glFrom and bFrom turn absence into a failure only for the
// strings they require.
template <class J>
std::optional<std::string> stringMember(const J& d, const char* key) {
    auto it = d.find(key);
    if (it == d.end() || !it->is_string()) return std::nullopt;
    return it->template get<std::string>();
}

template <class J>
std::optional<bool> boolMember(const J& d, const char* key) {
    auto it = d.find(key);
    if (it == d.end() || !it->is_boolean()) return std::nullopt;
    return it->template get<bool>();
}

// An integer under the key (an integral number that fits), else absent.
template <class J>
std::optional<std::int64_t> intMember(const J& d, const char* key) {
    // A boolean is turned away before readInteger sees it, so true is never taken as a number. The
    // context exists only to satisfy readInteger: whatever reason it collects is dropped, and the
    // result is simply absent.
    auto it = d.find(key);
    if (it == d.end() || it->is_boolean()) return std::nullopt;
    model::DecodeContext ctx;
    std::int64_t v = 0;
    if (!model::detail::readInteger(*it, v, ctx)) return std::nullopt;
    return v;
}

// Builds the record by hand instead of through the field table, so a wrongly typed "e", "er", "lr"
// or "r" is left absent and the rest is kept. Only "c" and "id" can refuse the whole dictionary.
template <class J>
std::optional<Gl> glFrom(const J& d) {
    if (!d.is_object()) return std::nullopt;
    auto c = d.find("c");
    if (c == d.end() || !c->is_array()) return std::nullopt;
    Gl gl;
    for (const auto& s : *c) {
        // One entry that is not a string refuses the whole dictionary: ["a", 5] gives no record,
        // not a record with "a" alone. An empty array passes.
        if (!s.is_string()) return std::nullopt;
        gl.c.push_back(s.template get<std::string>());
    }
    gl.e = stringMember(d, "e");
    gl.er = boolMember(d, "er");
    gl.lr = boolMember(d, "lr");
    gl.r = intMember(d, "r");
    auto id = stringMember(d, "id");
    if (!id) return std::nullopt;
    gl.id = std::move(*id);
    return gl;
}

template <class J>
std::optional<B> bFrom(const J& d) {
    if (!d.is_object()) return std::nullopt;
    auto id = stringMember(d, "id");
    auto ib = stringMember(d, "ib");
    if (!id || !ib) return std::nullopt;
    // The values go in by position, and the last three have the same type, so a changed member
    // order in B would still compile and swap them silently.
    return B{std::move(*id), std::move(*ib), intMember(d, "major"), intMember(d, "minor"), intMember(d, "distance")};
}

// The reason is written only on failure and only when the caller passed a pointer; after a success
// *error keeps its earlier text.
template <class R>
std::optional<R> decodeText(std::string_view json, std::string* error) {
    model::DecodeError e;
    auto r = model::decode<R>(json, &e);
    if (!r && error) *error = e.description();
    return r;
}

template <class R>
std::optional<R> decodeJson(const nlohmann::json& json, std::string* error) {
    model::DecodeError e;
    auto r = model::decodeValue<R>(json, &e);
    if (!r && error) *error = e.description();
    return r;
}

}  // namespace

// The two JSON types are unrelated classes, so each gets its own overload over one shared
// template; no reason is reported here.
std::optional<Gl> Gl::fromDictionary(const nlohmann::json& d) { return glFrom(d); }
std::optional<Gl> Gl::fromDictionary(const nlohmann::ordered_json& d) { return glFrom(d); }
std::optional<B> B::fromDictionary(const nlohmann::json& d) { return bFrom(d); }
std::optional<B> B::fromDictionary(const nlohmann::ordered_json& d) { return bFrom(d); }

std::optional<Geofences> Geofences::decode(std::string_view json, std::string* error) {
    return decodeText<Geofences>(json, error);
}
std::optional<Geofences> Geofences::decodeValue(const nlohmann::json& json, std::string* error) {
    return decodeJson<Geofences>(json, error);
}
std::string Geofences::encode() const { return model::encode(*this); }

std::optional<Beacons> Beacons::decode(std::string_view json, std::string* error) {
    return decodeText<Beacons>(json, error);
}
std::optional<Beacons> Beacons::decodeValue(const nlohmann::json& json, std::string* error) {
    return decodeJson<Beacons>(json, error);
}
std::string Beacons::encode() const { return model::encode(*this); }

}  // namespace norvia
