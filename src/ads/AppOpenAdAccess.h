// The app-open ad's internals for its screen's wiring and for tests: its state at a glance, the
// readiness check, the creative download, and instances of its own (the host has only shared()).
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "NorviaPlatform/UIImage.h"
#include "NorviaPlatform/URL.h"
#include "NorviaVaask/AppOpenAd.h"
#include "ads/AppOpenAdController.h"

namespace norvia {

struct AppOpenAdAccess {
    struct Flags {
        bool isLoading = false;
        bool isObjetReady = false;
        bool isPresented = false;
        std::string placementId;
        std::shared_ptr<platform::ui::Image> tavoImage;
        std::shared_ptr<const TavoObject> tavoObject;
        std::shared_ptr<AppOpenAdController> appOpenController;
    };
    static Flags flags(const AppOpenAd& ad);

    // A fresh ad of its own, released like any object (the shared one lives for the process).
    static std::shared_ptr<AppOpenAd> make();

    // The ready ad when it is ready, at most 14400 s old (dispatch clock against the stored ready
    // time) and has its record; else nothing.
    static std::optional<CustomizedAdObject> checkForAd(const AppOpenAd& ad);

    // Fetches the URL off the main queue (within the creatives' whole-request time-out); done gets
    // nothing right there when that fails, else the bytes are decoded on a thread of their own and
    // done runs on the main queue with the image (an animated one for GIF data, its still counted in
    // the shared GIF manager's budget), nothing when none results.
    static void getImageFrom(const platform::URL& url, std::function<void(std::shared_ptr<platform::ui::Image>)> done);

    // The creative's decoding (a GIF keeps 0.8 of its frames), refused from its header when it has
    // more pixels than the screen shows (with a line naming url); then the image completion that
    // makes the record and the image the ready ad (main queue).
    static std::shared_ptr<platform::ui::Image> decodeCreative(const std::string& bytes, const std::string& url = "");
    static void imageFinished(AppOpenAd& ad, std::shared_ptr<const TavoObject> record,
                              std::shared_ptr<platform::ui::Image> image);
};

}  // namespace norvia
