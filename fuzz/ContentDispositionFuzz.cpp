// libFuzzer target: a reply's header fields as the SDK reads them (look-up without regard to case,
// repeated fields joined, Content-Length, the file name of Content-Disposition). The input is
// "name: value" lines; the reply's URL is fixed.
#include <string>
#include <string_view>

#include "FuzzSupport.h"
#include "NorviaPlatform/URLSession.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace norvia::platform;
    std::string_view text(reinterpret_cast<const char*>(data), size);
    HeaderFields fields;
    while (!text.empty()) {
        const auto end = text.find('\n');
        const std::string_view line = text.substr(0, end);
        const auto colon = line.find(':');
        if (colon != std::string_view::npos)
            fields.emplace_back(std::string(line.substr(0, colon)), std::string(line.substr(colon + 1)));
        else fields.emplace_back("Content-Disposition", std::string(line));
        if (end == std::string_view::npos) break;
        text.remove_prefix(end + 1);
    }
    static const URL url = *URL::make("https://img.example/path/image.png?x=1");
    const HTTPURLResponse reply(url, 200, std::move(fields));
    (void)reply.header("content-disposition");
    (void)reply.expectedContentLength();
    if (reply.suggestedFilename().empty() && !reply.header("Content-Disposition"))
        norvia::fuzz::failed("no file name without a Content-Disposition", "");
    return 0;
}
