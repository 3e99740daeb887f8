// libFuzzer target: the prompt page's message to the app (CustomPromtEvent).
#include "FuzzSupport.h"
#include "model/PromptRecords.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    norvia::fuzz::checkRoundTrip<norvia::CustomPromtEvent>(data, size);
    return 0;
}
