// libFuzzer target: a stored row of the notification center (a request or a category record)
// decoded. A record that decodes must encode again, and its encoding must decode to a record that
// encodes the same way (compared through the encodings, so that NaN compares equal to itself).
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "platform/notifications/UserNotificationsRecords.h"

namespace {

[[noreturn]] void failed(const char* what) {
    std::fprintf(stderr, "%s\n", what);
    std::abort();
}

template <class Decode, class Encode>
void checkRoundTrip(std::string_view row, Decode decode, Encode encode) {
    auto record = decode(row);
    if (!record) return;
    auto encoded = encode(*record);
    if (!encoded) failed("decoded record does not encode");
    auto again = decode(*encoded);
    if (!again) failed("encoding does not decode");
    auto reencoded = encode(*again);
    if (!reencoded || *reencoded != *encoded) failed("encoding does not decode to the same record");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    namespace detail = norvia::platform::notifications::detail;
    const std::string_view row(reinterpret_cast<const char*>(data), size);
    checkRoundTrip(row, detail::decodeRequestRecord, detail::encodeRequestRecord);
    checkRoundTrip(row, detail::decodeCategoryRecord, detail::encodeCategoryRecord);
    return 0;
}
