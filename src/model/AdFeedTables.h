// Field tables of the ad feed records (declared in model/AdFeedRecords.h).
#pragma once

#include "NorviaPlatform/ProcessInfo.h"
#include "model/AdFeedRecords.h"
#include "model/Codec.h"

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
