// The notification center's stored records: requests and categories as CBOR, so that user info
// comes back exactly as it went in (key order, integers, doubles, and strings that are not valid
// UTF-8, which a JSON text could not carry).
//
// A stored row is outside input (another process, an older build or a damaged file may have written
// it): it is decoded only when its declared lengths fit the bytes present, its nesting stays within
// kMaxRecordDepth and it holds at most kMaxRecordItems items, and a record that does not hold what a
// request or a category needs reads as absent. Every bound a read applies, a write applies first:
// what is stored reads back, and a record that reads can be stored again. Nothing here throws.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "NorviaPlatform/JsonNesting.h"
#include "NorviaPlatform/UserNotifications.h"

namespace norvia::platform::notifications::detail {

// Nesting allowed in a record: the user info's bound and the record's own two levels above it.
inline constexpr std::size_t kMaxRecordDepth = kMaxUserInfoDepth + 2;
// The largest record kept or read (a push payload is at most 4 KB; a host's own request may carry
// more user info, never this much).
inline constexpr std::size_t kMaxRecordBytes = 1024 * 1024;
// The items one record may hold, every value, map key and list element counting one, whatever its
// size: a decoded item costs a few dozen bytes however few bytes it was stored in, so this bounds
// what reading a row takes (a few hundred KB beyond its bytes). A request's user info, attachments
// and fields, and a category's actions and intent identifiers, share it; a push payload (4 KB of
// JSON, at most 2048 items) always fits.
inline constexpr std::size_t kMaxRecordItems = 8192;

// True when `bytes` hold exactly one CBOR item, with every declared length and count within the
// bytes that follow it, no tags, arrays and maps nested at most maxDepth deep and at most maxItems
// items in all.
bool cborWithinBounds(std::string_view bytes, std::size_t maxDepth = kMaxRecordDepth,
                      std::size_t maxItems = kMaxRecordItems);

// Absent when the request is nested too deep, holds more than kMaxRecordItems items, or its record
// would be larger than kMaxRecordBytes.
std::optional<std::string> encodeRequestRecord(const NotificationRequest& request);
std::optional<NotificationRequest> decodeRequestRecord(std::string_view record);

// Absent when the category holds more than kMaxRecordItems items.
std::optional<std::string> encodeCategoryRecord(const NotificationCategory& category);
std::optional<NotificationCategory> decodeCategoryRecord(std::string_view record);

// Friend of NotificationAttachment: a stored attachment is rebuilt exactly as it was kept, without
// going back to the file (which make() would re-examine).
struct AttachmentRecords {
    static std::shared_ptr<NotificationAttachment> make(std::string identifier, std::string path, std::string type,
                                                        std::optional<AttachmentOptions> options) {
        return std::shared_ptr<NotificationAttachment>(
            new NotificationAttachment(std::move(identifier), std::move(path), std::move(type), std::move(options)));
    }
};

}  // namespace norvia::platform::notifications::detail
