// libFuzzer target: the ad feed's reply (TavoObject), decoded while it is read. Its result and
// failures must be those of the plain whole-tree decoding with the item and tracker lists cut
// short, and a decoded reply must encode and decode again to an equal one.
#include "FuzzSupport.h"
#include "model/AdFeedRecords.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using norvia::TavoObject;
    norvia::fuzz::silenceConsole();
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    std::string error;
    auto ad = TavoObject::decode(text, &error);
    norvia::model::DecodeError plainError;
    auto plain = norvia::model::decode<TavoObject>(text, &plainError);
    if (ad.has_value() != plain.has_value()) norvia::fuzz::failed("item-by-item and plain decoding disagree", error);
    if (!ad) {
        if (error != plainError.description())
            norvia::fuzz::failed("item-by-item decoding fails otherwise", error + "\n" + plainError.description());
        return 0;
    }
    if (plain->items && plain->items->size() > norvia::kKeptFeedItems) plain->items->resize(norvia::kKeptFeedItems);
    if (plain->items)
        for (auto& item : *plain->items)
            if (item.md)
                for (auto* list : {&item.md->cpmT, &item.md->cpvT, &item.md->cpcT})
                    if (*list && (*list)->size() > norvia::kKeptFeedItems) (*list)->resize(norvia::kKeptFeedItems);
    plain->viewId = ad->viewId;
    if (!(*plain == *ad)) norvia::fuzz::failed("item-by-item decoding reads otherwise", std::string(text));
    auto again = TavoObject::decode(ad->encode());
    if (!again) norvia::fuzz::failed("encoding does not decode", ad->encode());
    again->viewId = ad->viewId;
    if (!(*again == *ad)) norvia::fuzz::failed("encoding does not decode to an equal reply", ad->encode());
    (void)ad->getImageUrl();
    return 0;
}
