// libFuzzer target: URL parsing (URL::make) and what the SDK asks of a parsed URL. A URL's own
// text must parse again to the same URL.
#include <string>

#include "FuzzSupport.h"
#include "NorviaPlatform/URL.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using norvia::platform::URL;
    const std::string text(reinterpret_cast<const char*>(data), size);
    auto url = URL::make(text);
    if (!url) return 0;
    (void)url->path();
    (void)url->queryItems();
    (void)url->lastPathComponent();
    (void)url->pathExtension();
    (void)url->isHTTP();
    (void)url->appendingPathComponent("x.png");
    auto again = URL::make(url->absoluteString());
    if (!again || !(*again == *url)) norvia::fuzz::failed("a URL's text does not parse to the same URL", text);
    return 0;
}
