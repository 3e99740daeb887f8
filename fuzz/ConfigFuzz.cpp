// libFuzzer target: the remote configuration file (Config), as fetched and as cached (every
// backslash removed).
#include <algorithm>

#include "FuzzSupport.h"
#include "model/ConfigRecords.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    norvia::fuzz::checkRoundTrip<norvia::Config>(data, size);
    std::string cached(reinterpret_cast<const char*>(data), size);
    cached.erase(std::remove(cached.begin(), cached.end(), '\\'), cached.end());
    norvia::fuzz::checkRoundTrip<norvia::Config>(reinterpret_cast<const std::uint8_t*>(cached.data()), cached.size());
    return 0;
}
