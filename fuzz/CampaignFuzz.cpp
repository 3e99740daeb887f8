// libFuzzer target: campaign reply decoding (PCampaignObject and its messages).
#include "FuzzSupport.h"
#include "model/CampaignRecords.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    norvia::fuzz::checkRoundTrip<norvia::PCampaignObject>(data, size);
    return 0;
}
