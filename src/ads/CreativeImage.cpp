#include "ads/CreativeImage.h"

#include <atomic>
#include <cmath>
#include <mutex>
#include <utility>

#include "NorviaPlatform/Console.h"
#include "NorviaPlatform/UIDevice.h"
#include "NorviaPlatform/UIGif.h"
#include "NorviaPlatform/URLSession.h"

namespace norvia {

namespace ui = platform::ui;

namespace {

constexpr double kDefaultRequestTimeout = 60;
// Twice the ad's pixels each way.
constexpr double kSideSlack = 2;

std::atomic<double> gRequestTimeout{kDefaultRequestTimeout};

// One session for every creative, made again when the time-out changes. Never destroyed: fetches
// may still complete while the process exits.
struct SessionSlot {
    std::mutex m;
    std::shared_ptr<platform::URLSession> session;
    double timeout = 0;
};
SessionSlot& sessionSlot() {
    static auto* slot = new SessionSlot;
    return *slot;
}

std::shared_ptr<platform::URLSession> creativeSession(double timeout) {
    SessionSlot& slot = sessionSlot();
    std::lock_guard<std::mutex> lk(slot.m);
    if (!slot.session || slot.timeout != timeout) {
        if (slot.session) slot.session->finishTasksAndInvalidate();
        auto configuration = platform::URLSessionConfiguration::defaultConfiguration();
        configuration.timeoutIntervalForRequest = timeout;
        configuration.timeoutIntervalForResource = timeout;
        slot.session = platform::URLSession::make(configuration);
        slot.timeout = timeout;
    }
    return slot.session;
}

}  // namespace

std::int64_t creativePixelLimit(ui::Size points) {
    if (!(points.width > 0) || !(points.height > 0)) points = ui::Screen::main().bounds().size();
    const double scale = ui::Screen::main().scale();
    const double side = kSideSlack * (scale > 0 ? scale : 1);
    const double pixels = std::ceil(points.width * side) * std::ceil(points.height * side);
    if (!(pixels > 0)) return 0;
    if (pixels >= static_cast<double>(ui::Image::MaxPixels)) return ui::Image::MaxPixels;
    return static_cast<std::int64_t>(pixels);
}

void printCreativeNotShown(const std::string& url, const std::string& why) {
    platform::console::print("Creative not shown: " + url + " (" + why + ")");
}

std::shared_ptr<ui::Image> decodeCreative(const std::string& bytes, std::int64_t pixelLimit, const std::string& url,
                                          double levelOfIntegrity) {
    const auto size = ui::imagePixelSize(bytes);
    if (!size) {
        printCreativeNotShown(url, "not an image");
        return nullptr;
    }
    if (size->pixels() > pixelLimit) {
        printCreativeNotShown(url, std::to_string(size->width) + " x " + std::to_string(size->height) +
                                       " pixels, more than the " + std::to_string(pixelLimit) + " its ad can show");
        return nullptr;
    }
    auto image = ui::imageFromData(bytes, levelOfIntegrity);
    if (!image) printCreativeNotShown(url, "not an image");
    return image;
}

void fetchCreative(const platform::URL& url, std::function<void(std::optional<std::string>)> done) {
    const double timeout = creativeRequestTimeout();
    auto session = creativeSession(timeout);
    const std::string text = url.absoluteString();
    auto task = session->dataTask(
        platform::URLRequest(url, timeout),
        [text, done = std::move(done)](std::optional<std::string> data,
                                       std::shared_ptr<platform::HTTPURLResponse> response,
                                       std::optional<platform::URLError> error) {
            if (error) {
                printCreativeNotShown(text, error->description());
                done(std::nullopt);
                return;
            }
            if (!response || response->statusCode() < 200 || response->statusCode() > 299 || !data) {
                printCreativeNotShown(text, "HTTP " + std::to_string(response ? response->statusCode() : 0));
                done(std::nullopt);
                return;
            }
            done(std::move(data));
        });
    task->resume();
}

double creativeRequestTimeout() { return gRequestTimeout.load(); }

void setCreativeRequestTimeout(double seconds) {
    gRequestTimeout.store(seconds > 0 ? seconds : kDefaultRequestTimeout);  // NaN restores it too
}

}  // namespace norvia
