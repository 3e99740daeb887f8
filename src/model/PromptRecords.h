// The message that the permission prompt page posts to the script handler "JSBridge".
#pragma once

#include <optional>
#include <string>

#include "model/Codec.h"

namespace norvia {

// The page's data member: accepts any JSON value and keeps nothing of it; written as {}.
struct DataClass {
    bool operator==(const DataClass&) const = default;
};

struct CustomPromtEvent {
    std::optional<std::string> event;
    std::optional<DataClass> data;

    bool operator==(const CustomPromtEvent&) const = default;

    static constexpr auto fields =
        std::make_tuple(model::opt("event", &CustomPromtEvent::event), model::opt("data", &CustomPromtEvent::data));
};

}  // namespace norvia

namespace norvia::model {

template <>
struct JsonCoder<DataClass> {
    static constexpr std::string_view name = "DataClass";
    template <class J>
    static bool decode(const J&, DataClass&, DecodeContext&) {
        return true;
    }
    static bool encode(const DataClass&, Json& out, EncodeContext&) {
        out = Json::object();
        return true;
    }
};

}  // namespace norvia::model
