// The ad feed's reply and its ads, with their field tables. The host holds a TavoObject as an opaque
// record (see the public NorviaVaask/RecordsAds.h); the fields, Item and Md are the SDK's own.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "NorviaPlatform/ProcessInfo.h"
#include "model/Codec.h"

namespace norvia {

// Creative metadata of one ad.
struct Md {
    std::optional<std::string> phone;
    std::optional<std::string> l2;   // tracker suffix replacing "${l2}"
    std::optional<std::string> img;  // creative image URL
    std::optional<std::string> displayurl;
    std::optional<std::string> sprice;
    std::optional<std::int64_t> cmpid;
    std::optional<std::string> downl;
    std::optional<std::string> url;  // landing page
    std::optional<std::string> title;
    std::optional<std::vector<std::string>> cpmT;  // impression trackers
    std::optional<std::vector<std::string>> cpvT;  // view trackers
    std::optional<std::vector<std::string>> cpcT;  // click trackers
    std::optional<std::int64_t> creid;

    bool operator==(const Md&) const = default;
};

// One ad.
struct Item {
    std::optional<Md> md;
    std::optional<bool> s;
    std::optional<std::int64_t> w;
    std::optional<std::string> r;
    std::optional<std::int64_t> h;
    std::optional<std::string> l;
    std::optional<std::string> e;

    bool operator==(const Item&) const = default;
};

// The items of a feed reply that decoding keeps, and the URLs it keeps of each tracker list: the
// ads use only the first of each, the host may look at a few more; every item and URL is still
// checked, and members no record knows are read over without being kept.
inline constexpr std::size_t kKeptFeedItems = 16;

// The ad feed's reply.
struct TavoObject {
    std::optional<std::vector<Item>> items;
    std::optional<std::string> sessionID;
    std::optional<std::string> callback;
    std::optional<std::int64_t> elapsed;
    std::optional<std::string> ts;
    std::string viewId;  // a new upper-case UUID text for every decoded object; never written

    bool operator==(const TavoObject&) const = default;

    // Decodes a reply; absent (reason in *error) when the text is not JSON or a known member has
    // the wrong type. A partly decoded object is never produced.
    static std::optional<TavoObject> decode(std::string_view json, std::string* error = nullptr);
    // Compact JSON of the five coded members, absent ones left out.
    std::string encode() const;
    // The image URL of the first ad: absent without items, with an empty list, or when the first
    // item has no metadata; otherwise that metadata's "img", which may itself be absent.
    std::optional<std::string> getImageUrl() const;
};

}  // namespace norvia

// ---- field tables ---------------------------------------------------------------------------------

namespace norvia::model {

// Md is written in an order of its own, not its declaration order.
template <>
struct RecordTable<Md> {
    static constexpr auto fields =
        std::make_tuple(opt("l2", &Md::l2), opt("img", &Md::img), opt("cmpid", &Md::cmpid), opt("url", &Md::url),
                        opt("title", &Md::title), opt("phone", &Md::phone), opt("downl", &Md::downl),
                        opt("sprice", &Md::sprice), opt("displayurl", &Md::displayurl), opt("cpm_t", &Md::cpmT),
                        opt("cpv_t", &Md::cpvT), opt("cpc_t", &Md::cpcT), opt("creid", &Md::creid));
};

template <>
struct RecordTable<Item> {
    static constexpr auto fields =
        std::make_tuple(opt("md", &Item::md), opt("s", &Item::s), opt("w", &Item::w), opt("r", &Item::r),
                        opt("h", &Item::h), opt("l", &Item::l), opt("e", &Item::e));
};

// viewId has no key: never written, and set afresh by every decoding.
template <>
struct RecordTable<TavoObject> {
    static constexpr auto fields = std::make_tuple(
        opt("items", &TavoObject::items), opt("session_id", &TavoObject::sessionID),
        opt("callback", &TavoObject::callback), opt("elapsed", &TavoObject::elapsed), opt("ts", &TavoObject::ts));
    static void afterDecode(TavoObject& object) { object.viewId = platform::makeUUIDString(); }
};

}  // namespace norvia::model
