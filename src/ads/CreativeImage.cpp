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

// One session for every creative, made again when the time-out changes.
std::mutex gSessionMutex;
std::shared_ptr<platform::URLSession> gSession;
double gSessionTimeout = 0;

std::shared_ptr<platform::URLSession> creativeSession(double timeout) {
    std::lock_guard<std::mutex> lk(gSessionMutex);
    if (!gSession || gSessionTimeout != timeout) {
        if (gSession) gSession->finishTasksAndInvalidate();
        auto configuration = platform::URLSessionConfiguration::defaultConfiguration();
        configuration.timeoutIntervalForRequest = timeout;
        configuration.timeoutIntervalForResource = timeout;
        gSession = platform::URLSession::make(configuration);
        gSessionTimeout = timeout;
    }
    return gSession;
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
