/*
 * Turns notification requests and categories into CBOR records and back, holding both directions
 * to limits on nesting, size and item count. Encoding counts the value's items, builds a JSON
 * tree, serializes it and then checks the resulting bytes. Decoding checks the bytes before the
 * JSON library parses them, rebuilds the value field by field and counts its items again. A
 * missing identifier or request content refuses the whole record, while other fields fall back to
 * defaults or are left out. Refusal is an empty optional, and nothing is kept between calls.
 */
#include "platform/notifications/UserNotificationsRecords.h"

#include <cstdint>
#include <utility>
#include <vector>

#include "NorviaPlatform/JsonNesting.h"

namespace norvia::platform::notifications::detail {

namespace {

using Json = nlohmann::ordered_json;

std::optional<std::string> toRecord(const Json& j) {
    // Must come before to_cbor(), which recurses into nested values: a deep enough tree would
    // exhaust the stack, and the catch below cannot help with that.
    if (!jsonDepthWithin(j, kMaxRecordDepth)) return std::nullopt;
    try {
        std::string bytes;
        Json::to_cbor(j, bytes);
        // What is stored must read back.
        if (bytes.size() > kMaxRecordBytes || !cborWithinBounds(bytes)) return std::nullopt;
        return bytes;
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

// The items of a value as its CBOR holds them (each value, and each key of a map), counted without
// recursion; any result above limit only says "too many".
std::size_t itemsOf(const Json& root, std::size_t limit) {
    std::size_t n = 0;
    // Holds pointers into root, which must not change during the count. For {"a":1,"b":[2,3]} the
    // result is 7: the map, its two keys, the 1, the array and its two elements.
    std::vector<const Json*> pending{&root};
    while (!pending.empty()) {
        const Json* j = pending.back();
        pending.pop_back();
        if (++n > limit) return n;
        if (!j->is_structured()) continue;
        // Keys are added here because the loop below pushes only the values.
        if (j->is_object()) n += j->size();
        // Each value still to come counts at least one.
        if (n + pending.size() + j->size() > limit) return limit + 1;
        // The check above keeps pending from growing past limit, however wide the value is.
        for (const auto& v : *j) pending.push_back(&v);
    }
    return n;
}

// What a request's or a category's record holds, counted from the value: at least as many items as
// its encoding has (the fixed counts cover every field and its key), so the same count decides
// whether a record is written and whether one that was read is kept.
constexpr std::size_t kRequestFieldItems = 64;
// Covers a full attachment, which takes 15: the map, four keys with their values, and three option
// keys with theirs.
constexpr std::size_t kAttachmentItems = 16;
// Covers the category's own map with four keys and values, 9 in all; the contents of its two
// arrays are counted separately.
constexpr std::size_t kCategoryFieldItems = 16;
// An action takes 7: its map and three keys with their values.
constexpr std::size_t kActionItems = 8;

bool withinItems(const NotificationRequest& r) {
    std::size_t attachments = 0;
    // Null entries are not counted, since encodeRequestRecord() leaves them out.
    for (const auto& a : r.content.attachments) attachments += a ? 1 : 0;
    const std::size_t fixed = kRequestFieldItems + attachments * kAttachmentItems;
    // The first test must stay first: the sizes are unsigned, so the subtraction would wrap to a
    // huge limit if fixed were larger.
    return fixed <= kMaxRecordItems && itemsOf(r.content.userInfo, kMaxRecordItems - fixed) <= kMaxRecordItems - fixed;
}

bool withinItems(const NotificationCategory& c) {
    return kCategoryFieldItems + c.actions.size() * kActionItems + c.intentIdentifiers.size() <= kMaxRecordItems;
}

// The record's value, or discarded when it is not one well-formed CBOR item within bounds.
Json fromRecord(std::string_view record) {
    // Runs before parsing because from_cbor() recurses and builds the tree as it reads. A
    // discarded value is not an object, so member() finds nothing in it and both decoders return
    // empty.
    if (record.size() > kMaxRecordBytes || !cborWithinBounds(record)) return Json(Json::value_t::discarded);
    try {
        return Json::from_cbor(record.begin(), record.end(), /*strict=*/true, /*allow_exceptions=*/false);
    } catch (const std::exception&) {
        return Json(Json::value_t::discarded);
    }
}

// Typed member reads that never throw: a member of another type reads as absent.
template <class T>
std::optional<T> member(const Json& j, const char* key) {
    if (!j.is_object()) return std::nullopt;
    auto it = j.find(key);
    if (it == j.end()) return std::nullopt;
    if constexpr (std::is_same_v<T, std::string>) {
        if (it->is_string()) return it->template get<std::string>();
    } else if constexpr (std::is_same_v<T, bool>) {
        if (it->is_boolean()) return it->template get<bool>();
    } else if constexpr (std::is_same_v<T, double>) {
        // Accepts integers as well, so an interval stored as 5 reads as 5.0.
        if (it->is_number()) return it->template get<double>();
    } else if constexpr (std::is_same_v<T, int>) {
        // Also true for unsigned numbers, which is how the CBOR reader returns any integer that is
        // not negative, such as a badge of 3.
        if (it->is_number_integer()) return static_cast<int>(it->template get<std::int64_t>());
    } else if constexpr (std::is_same_v<T, unsigned>) {
        if (it->is_number_unsigned()) return static_cast<unsigned>(it->template get<std::uint64_t>());
    }
    return std::nullopt;
}

// Absent, mistyped and stored empty strings all read as "". Callers that must tell them apart use
// member() directly.
std::string text(const Json& j, const char* key) { return member<std::string>(j, key).value_or(std::string()); }

Json encodeAttachment(const NotificationAttachment& a) {
    // Each inner list is a pair that starts with a string, which is what makes the library build
    // an object here and not an array.
    Json j{{"identifier", a.identifier()}, {"path", a.path()}, {"type", a.type()}};
    if (const auto& o = a.options()) {
        // Written even when no option is set, so that decoding can tell empty options from none.
        Json opts = Json::object();
        if (o->typeHint) opts["typeHint"] = *o->typeHint;
        if (o->thumbnailHidden) opts["thumbnailHidden"] = *o->thumbnailHidden;
        if (o->thumbnailTime) opts["thumbnailTime"] = *o->thumbnailTime;
        j["options"] = std::move(opts);
    }
    return j;
}

std::shared_ptr<NotificationAttachment> decodeAttachment(const Json& j) {
    auto identifier = member<std::string>(j, "identifier");
    auto path = member<std::string>(j, "path");
    auto type = member<std::string>(j, "type");
    // Also refuses an entry that is not an object, since member() then finds none of the three.
    if (!identifier || !path || !type) return nullptr;
    std::optional<AttachmentOptions> options;
    if (auto it = j.find("options"); it != j.end() && it->is_object()) {
        AttachmentOptions o;
        o.typeHint = member<std::string>(*it, "typeHint");
        o.thumbnailHidden = member<bool>(*it, "thumbnailHidden");
        o.thumbnailTime = member<double>(*it, "thumbnailTime");
        options = o;
    }
    return AttachmentRecords::make(std::move(*identifier), std::move(*path), std::move(*type), std::move(options));
}

}  // namespace

// Walks the bytes with its own stack, without recursion and without building values. Strings count
// as one item whatever their chunks, and break bytes count as none. For A1 61 61 01, which is
// {"a":1}, the map leaves 2 items to come, the key and the 1 use them up, and the walk ends at
// byte 4 with 3 items.
bool cborWithinBounds(std::string_view bytes, std::size_t maxDepth, std::size_t maxItems) {
    struct Frame {
        std::uint64_t left;  // items still to come (a map counts its keys and values)
        bool indefinite;     // ends at a break byte instead
    };
    const std::size_t n = bytes.size();
    std::size_t pos = 0;
    auto byteAt = [&](std::size_t i) { return static_cast<std::uint8_t>(bytes[i]); };
    // The argument of an item's initial byte: inline below 24, else the 1, 2, 4 or 8 bytes after it.
    auto argument = [&](unsigned info, std::uint64_t* value) {
        if (info < 24) {
            *value = info;
            return true;
        }
        // Refuses the reserved values 28 to 30, and also 31, so callers that allow an indefinite
        // length must test for it first.
        if (info > 27) return false;
        // Gives 1, 2, 4 or 8 bytes for 24 to 27. They are read high byte first: 19 01 00 has info
        // 25, so two bytes, and the value 256.
        const std::size_t size = std::size_t{1} << (info - 24);
        if (n - pos < size) return false;
        std::uint64_t v = 0;
        for (std::size_t i = 0; i < size; ++i) v = (v << 8) | byteAt(pos + i);
        pos += size;
        *value = v;
        return true;
    };

    std::vector<Frame> stack{{1, false}};  // the one top-level item
    std::size_t items = 0;
    while (!stack.empty()) {
        // A finished container is closed only here, when the next item is due. One finished item
        // can close several levels in turn, and closing the first frame ends the walk.
        if (!stack.back().indefinite && stack.back().left == 0) {
            stack.pop_back();
            continue;
        }
        if (pos >= n) return false;
        const std::uint8_t initial = byteAt(pos++);
        if (initial == 0xff) {
            // A break is valid only where an indefinite array or map is open; in a counted one it
            // stands where an item is due.
            if (!stack.back().indefinite) return false;
            stack.pop_back();
            continue;
        }
        // Charged to the parent before a container pushes its own frame, because back() would then
        // be the new frame.
        if (!stack.back().indefinite) --stack.back().left;
        if (++items > maxItems) return false;
        const unsigned major = initial >> 5, info = initial & 31;
        std::uint64_t value = 0;
        switch (major) {
            case 0:  // unsigned and negative integers
            case 1:
                if (!argument(info, &value)) return false;
                break;
            case 2:  // byte and text strings, the indefinite kind as definite chunks of its own type
            case 3:
                if (info == 31) {
                    for (;;) {
                        if (pos >= n) return false;
                        const std::uint8_t chunk = byteAt(pos++);
                        if (chunk == 0xff) break;
                        // The order matters: argument() moves pos past the length bytes, and only
                        // then is n - pos what is left for the text. Comparing with the remainder
                        // also avoids an overflow in pos + value. A chunk that is itself
                        // indefinite fails in argument().
                        if ((chunk >> 5) != major || !argument(chunk & 31, &value) || value > n - pos) return false;
                        pos += static_cast<std::size_t>(value);
                    }
                } else {
                    if (!argument(info, &value) || value > n - pos) return false;
                    pos += static_cast<std::size_t>(value);
                }
                break;
            case 4:  // arrays and maps: every item takes at least one byte
            case 5:
                // The stack includes the frame for the top-level item, so its size here is the
                // depth this container would have. With maxDepth 1 a top-level array passes and an
                // array inside it does not.
                if (stack.size() > maxDepth) return false;
                if (info == 31) {
                    stack.push_back({0, true});
                    break;
                }
                if (!argument(info, &value)) return false;
                if (major == 5) {
                    // A pair takes at least two bytes. Dividing the remainder keeps the doubling
                    // below from overflowing: a map claiming 3 pairs with 5 bytes left is refused,
                    // since 5 / 2 is 2.
                    if (value > (n - pos) / 2) return false;
                    value *= 2;
                } else if (value > n - pos) {
                    return false;
                }
                stack.push_back({value, false});
                break;
            case 6:  // tags are never written
                return false;
            default:  // simple values and floats
                // The value is in the initial byte itself, as for false, true and null.
                if (info < 24) break;
                if (info == 24) {
                    if (pos >= n) return false;
                    ++pos;
                    break;
                }
                // What passes is a float of 2, 4 or 8 bytes. Info 31 does not get here, because
                // that byte is 0xff and was handled as a break.
                if (info > 27) return false;
                if (n - pos < (std::size_t{1} << (info - 24))) return false;
                pos += std::size_t{1} << (info - 24);
                break;
        }
    }
    // Bytes left after the one item make the record invalid.
    return pos == n;
}

std::optional<std::string> encodeRequestRecord(const NotificationRequest& r) {
    // Counted before the tree is built, so an oversized request costs no copy of its content.
    if (!withinItems(r)) return std::nullopt;
    const auto& c = r.content;
    Json content{{"title", c.title},
                 {"subtitle", c.subtitle},
                 {"body", c.body},
                 {"userInfo", c.userInfo},
                 {"categoryIdentifier", c.categoryIdentifier},
                 {"threadIdentifier", c.threadIdentifier},
                 {"launchImageName", c.launchImageName}};
    // With no badge the key is left out, so decoding can tell no badge from a badge of 0.
    if (c.badge) content["badge"] = *c.badge;
    if (c.sound) content["sound"] = Json{{"default", c.sound->isDefault()}, {"name", c.sound->name()}};
    Json attachments = Json::array();
    for (const auto& a : c.attachments)
        if (a) attachments.push_back(encodeAttachment(*a));
    content["attachments"] = std::move(attachments);
    Json j{{"identifier", r.identifier}, {"content", std::move(content)}};
    if (r.trigger) j["trigger"] = Json{{"timeInterval", r.trigger->timeInterval}, {"repeats", r.trigger->repeats}};
    return toRecord(j);
}

std::optional<NotificationRequest> decodeRequestRecord(std::string_view record) {
    const Json j = fromRecord(record);
    auto identifier = member<std::string>(j, "identifier");
    // Only an object is searched; anything else, a discarded value included, gets end() and is
    // refused on the next line.
    auto contentIt = j.is_object() ? j.find("content") : j.end();
    if (!identifier || contentIt == j.end() || !contentIt->is_object()) return std::nullopt;
    const Json& c = *contentIt;
    NotificationContent content;
    content.title = text(c, "title");
    content.subtitle = text(c, "subtitle");
    content.body = text(c, "body");
    content.categoryIdentifier = text(c, "categoryIdentifier");
    content.threadIdentifier = text(c, "threadIdentifier");
    content.launchImageName = text(c, "launchImageName");
    content.badge = member<int>(c, "badge");
    if (auto it = c.find("userInfo"); it != c.end() && it->is_object()) content.userInfo = *it;
    // A sound without a readable "default" flag becomes a named one, with an empty name if that is
    // missing too.
    if (auto it = c.find("sound"); it != c.end() && it->is_object())
        content.sound = member<bool>(*it, "default").value_or(false) ? NotificationSound::defaultSound()
                                                                     : NotificationSound::named(text(*it, "name"));
    // An entry that cannot be decoded is dropped by itself and does not cost the rest of the
    // request.
    if (auto it = c.find("attachments"); it != c.end() && it->is_array())
        for (const auto& a : *it)
            if (auto attachment = decodeAttachment(a)) content.attachments.push_back(std::move(attachment));
    std::optional<TimeIntervalNotificationTrigger> trigger;
    // Missing members give an interval of 0 and no repeat, while a missing trigger stays absent.
    if (auto it = j.find("trigger"); it != j.end() && it->is_object())
        trigger.emplace(member<double>(*it, "timeInterval").value_or(0), member<bool>(*it, "repeats").value_or(false));
    NotificationRequest request(std::move(*identifier), std::move(content), std::move(trigger));
    // The same count as in encodeRequestRecord(), so a request returned here will not be refused
    // there for its number of items.
    if (!withinItems(request)) return std::nullopt;
    return request;
}

std::optional<std::string> encodeCategoryRecord(const NotificationCategory& c) {
    if (!withinItems(c)) return std::nullopt;
    Json actions = Json::array();
    for (const auto& a : c.actions)
        actions.push_back(Json{{"identifier", a.identifier}, {"title", a.title}, {"options", rawValue(a.options)}});
    // Both lists are written even when empty, and the options go in as plain numbers.
    return toRecord(Json{{"identifier", c.identifier},
                         {"actions", std::move(actions)},
                         {"intentIdentifiers", c.intentIdentifiers},
                         {"options", rawValue(c.options)}});
}

std::optional<NotificationCategory> decodeCategoryRecord(std::string_view record) {
    const Json j = fromRecord(record);
    auto identifier = member<std::string>(j, "identifier");
    if (!identifier) return std::nullopt;
    NotificationCategory c;
    c.identifier = std::move(*identifier);
    c.options = static_cast<NotificationCategoryOptions>(member<unsigned>(j, "options").value_or(0));
    // Unlike attachments, an action with missing fields is kept, with empty text and options of 0,
    // so the number and order of actions match the record.
    if (auto it = j.find("actions"); it != j.end() && it->is_array())
        for (const auto& a : *it)
            c.actions.push_back(
                NotificationAction{text(a, "identifier"), text(a, "title"),
                                   static_cast<NotificationActionOptions>(member<unsigned>(a, "options").value_or(0))});
    // Entries that are not strings are skipped, and the others keep their order.
    if (auto it = j.find("intentIdentifiers"); it != j.end() && it->is_array())
        for (const auto& s : *it)
            if (s.is_string()) c.intentIdentifiers.push_back(s.get<std::string>());
    if (!withinItems(c)) return std::nullopt;
    return c;
}

}  // namespace norvia::platform::notifications::detail
