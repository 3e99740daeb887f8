// The ad feed's reply: decoded while its text is read, keeping only the items used.
#include "model/AdFeedRecords.h"

#include "model/Codec.h"

namespace norvia {

std::optional<TavoObject> TavoObject::decode(std::string_view json, std::string* error) {
    // Decoded while the text is read: only the first few items and tracker URLs stay in memory.
    model::DecodeError e;
    auto r = model::decodeKeepingFirst<TavoObject>(json, kKeptFeedItems, &e);
    if (!r && error) *error = e.description();
    return r;
}
std::string TavoObject::encode() const { return model::encode(*this); }

std::optional<std::string> TavoObject::getImageUrl() const {
    if (!items || items->empty() || !items->front().md) return std::nullopt;
    return items->front().md->img;
}

}  // namespace norvia
