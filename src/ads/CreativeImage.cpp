/*
 * Turns an ad creative's URL into a decoded image without using the caller's thread for network or
 * decoding work. loadCreative chains the steps: fetchCreative gets the bytes on the shared
 * session, then decodeCreativeApart starts a queue for that one creative and runs decodeCreative
 * there. Callers first work out a pixel limit with creativePixelLimit and pass it down the chain.
 * The time-out, the session slot and the test gate are the shared state, the first atomic and the
 * other two each behind a mutex of its own.
 */
#include "ads/CreativeImage.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <mutex>
#include <utility>

#include "NorviaPlatform/Console.h"
#include "NorviaPlatform/Dispatch.h"
#include "NorviaPlatform/UIDevice.h"
#include "NorviaPlatform/UIGif.h"
#include "NorviaPlatform/URLSession.h"

namespace norvia {

namespace ui = platform::ui;

namespace {

constexpr double kDefaultRequestTimeout = 60;
// The densest screens there are, in pixels a point.
constexpr double kDensestScale = 3;
// A creative somewhat larger than its ad: a quarter more each way.
constexpr double kSideSlack = 1.25;

std::atomic<double> gRequestTimeout{kDefaultRequestTimeout};

// One session for every creative, made again when the time-out changes. Never destroyed: fetches
// may still complete while the process exits.
struct SessionSlot {
    // Guards both fields below, so that a session is never paired with another session's time-out.
    std::mutex m;
    std::shared_ptr<platform::URLSession> session;
    double timeout = 0;
};
SessionSlot& sessionSlot() {
    static auto* slot = new SessionSlot;
    return *slot;
}

// The cached session serves as long as the time-out is unchanged. With 60 cached and 5 asked for,
// the old session is told to finish its running tasks, so their callbacks still arrive, and a new
// one takes the slot.
std::shared_ptr<platform::URLSession> creativeSession(double timeout) {
    SessionSlot& slot = sessionSlot();
    std::lock_guard<std::mutex> lk(slot.m);
    if (!slot.session || slot.timeout != timeout) {
        if (slot.session) slot.session->finishTasksAndInvalidate();
        auto configuration = platform::URLSessionConfiguration::defaultConfiguration();
        configuration.timeoutIntervalForRequest = timeout;
        // The request interval starts afresh whenever data arrives; this one bounds the whole
        // transfer, so a slow trickle of bytes ends too.
        configuration.timeoutIntervalForResource = timeout;
        slot.session = platform::URLSession::make(configuration);
        slot.timeout = timeout;
    }
    return slot.session;
}

// Decodings held at their start by a test.
struct DecodeGate {
    std::mutex m;
    std::function<void(const std::string&)> gate;
};
DecodeGate& decodeGate() {
    static auto* gate = new DecodeGate;
    return *gate;
}

// Runs the work on a thread of its own: a creative that is slow to decode holds no other. The queue
// lives as long as its one block and then ends its thread.
void decodeApart(std::function<void()> work) {
    auto queue = platform::dispatch::Queue::makeSerial("com.norvia.ads.creative-decoding");
    // The block holds its own queue, which keeps the queue alive after this function returns.
    queue->async([queue, work = std::move(work)]() mutable {
        work();
        // Frees what the work captured, callbacks included, as soon as it has run.
        work = nullptr;
    });
}

}  // namespace

// A 320 x 50 ad on a screen of scale 2 still counts at 3: side is 1.25 * 3 = 3.75, giving 1200 x
// 188 (187.5 rounded up) = 225600 pixels.
std::int64_t creativePixelLimit(ui::Size points) {
    // Written as a negated comparison so that a NaN side also falls back to the screen.
    if (!(points.width > 0) || !(points.height > 0)) points = ui::Screen::main().bounds().size();
    const double scale = ui::Screen::main().scale();
    const double side = kSideSlack * std::max(kDensestScale, scale > 0 ? scale : 1);
    const double pixels = std::ceil(points.width * side) * std::ceil(points.height * side);
    if (!(pixels > 0)) return 0;
    // Capped before the cast, since converting a double beyond the integer's range is undefined.
    if (pixels >= static_cast<double>(ui::Image::MaxPixels)) return ui::Image::MaxPixels;
    return static_cast<std::int64_t>(pixels);
}

void printCreativeNotShown(const std::string& url, const std::string& why) {
    platform::console::print("Creative not shown: " + url + " (" + why + ")");
}

std::shared_ptr<ui::Image> decodeCreative(const std::string& bytes, std::int64_t pixelLimit, const std::string& url,
                                          double levelOfIntegrity) {
    // Size comes first because a few compressed bytes can unpack into a huge bitmap.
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
    if (ui::GifImage::isGifData(bytes)) {
        // Its still is in the GIF budget from here for as long as the image lives.
        std::string why;
        auto gif = ui::GifManager::shared()->decodeGif(bytes, levelOfIntegrity, &why);
        if (!gif) printCreativeNotShown(url, why);
        return gif;
    }
    auto image = ui::Image::fromData(bytes);
    if (!image) printCreativeNotShown(url, "not an image");
    return image;
}

void fetchCreative(const platform::URL& url, std::function<void(std::optional<std::string>)> done) {
    // Read once, so the session and the request carry the same value even if the setting changes
    // meanwhile.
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
            // A missing reply is printed as HTTP 0. A 2xx reply without data also ends here,
            // printed with its own status.
            if (!response || response->statusCode() < 200 || response->statusCode() > 299 || !data) {
                printCreativeNotShown(text, "HTTP " + std::to_string(response ? response->statusCode() : 0));
                done(std::nullopt);
                return;
            }
            done(std::move(data));
        });
    // Tasks are created suspended; without this call done would never run.
    task->resume();
}

void decodeCreativeApart(std::string bytes, std::int64_t pixelLimit, std::string url, double levelOfIntegrity,
                         std::function<void(std::shared_ptr<ui::Image>)> done, std::function<bool()> wanted) {
    decodeApart([url = std::move(url), pixelLimit, levelOfIntegrity, done = std::move(done), wanted = std::move(wanted),
                 bytes = std::move(bytes)]() mutable {
        // Asked on the decoding thread, just before the costly part, so a creative superseded
        // during its fetch is dropped here.
        if (wanted && !wanted()) {
            done(nullptr);
            return;
        }
        std::function<void(const std::string&)> gate;
        {
            std::lock_guard<std::mutex> lk(decodeGate().m);
            // Copied under the lock but called outside it: a gate that blocks would otherwise stop
            // every other decoding at this mutex.
            gate = decodeGate().gate;
        }
        if (gate) gate(url);
        auto image = decodeCreative(bytes, pixelLimit, url, levelOfIntegrity);
        // Swapping with an empty string gives the memory back, whereas clear() may keep the
        // capacity.
        std::string().swap(bytes);  // the bytes go before the image is handed on
        done(std::move(image));
    });
}

void loadCreative(const platform::URL& url, std::int64_t pixelLimit, double levelOfIntegrity,
                  std::function<void(std::shared_ptr<ui::Image>)> done, std::function<bool()> wanted) {
    fetchCreative(url, [text = url.absoluteString(), pixelLimit, levelOfIntegrity, done = std::move(done),
                        wanted = std::move(wanted)](std::optional<std::string> bytes) mutable {
        if (!bytes) {
            // fetchCreative has already printed the reason.
            done(nullptr);
            return;
        }
        // Off the session's queue, which every other creative's reply comes through.
        decodeCreativeApart(std::move(*bytes), pixelLimit, std::move(text), levelOfIntegrity, std::move(done),
                            std::move(wanted));
    });
}

void showGifCreative(const std::shared_ptr<ui::ImageView>& view, const platform::URL& url, std::int64_t pixelLimit) {
    ui::GifManager::shared()->setGifFromSource(
        view,
        [url, pixelLimit](std::function<bool()> wanted, std::function<void(std::shared_ptr<ui::Image>)> done) {
            // The manager passes wanted before done, while loadCreative takes them the other way
            // round.
            loadCreative(url, pixelLimit, 1.0, std::move(done), std::move(wanted));
        },
        ui::GifManager::LoopForever, true);
}

void setCreativeDecodeGateForTesting(std::function<void(const std::string& url)> gate) {
    std::lock_guard<std::mutex> lk(decodeGate().m);
    decodeGate().gate = std::move(gate);
}

double creativeRequestTimeout() { return gRequestTimeout.load(); }

// The next fetch picks the value up, and creativeSession then replaces its session. Keeping NaN
// out matters there: NaN differs from itself, so every fetch would make a new session.
void setCreativeRequestTimeout(double seconds) {
    gRequestTimeout.store(seconds > 0 ? seconds : kDefaultRequestTimeout);  // NaN restores it too
}

}  // namespace norvia
