// libFuzzer target: the region records (Geofences, Beacons), and single regions read from the
// dictionaries of an administrative push.
#include "FuzzSupport.h"
#include "model/RegionRecords.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    norvia::fuzz::checkRoundTrip<norvia::Geofences>(data, size);
    norvia::fuzz::checkRoundTrip<norvia::Beacons>(data, size);
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    auto json = norvia::model::parseJson(text);
    if (!json || !json->is_array()) return 0;
    for (const auto& element : *json) {
        (void)norvia::Gl::fromDictionary(element);
        (void)norvia::B::fromDictionary(element);
    }
    return 0;
}
