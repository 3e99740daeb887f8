// libFuzzer target: push payload decoding (PushObj and everything it nests).
#include "FuzzSupport.h"
#include "model/PushRecords.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    norvia::fuzz::checkRoundTrip<norvia::PushObj>(data, size);
    return 0;
}
