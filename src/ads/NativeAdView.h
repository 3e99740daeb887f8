// The native ad view's internal side: the events it could report and what tests look at.
#pragma once

#include <memory>

#include "NorviaVaask/NativeAd.h"
#include "model/AdFeedRecords.h"

namespace norvia {

// Events of a native ad view, each with the ad shown. Nothing in the SDK sets a receiver, so none is
// delivered; the view holds a receiver weakly.
class NorviaNativeAdViewEvents {
public:
    virtual ~NorviaNativeAdViewEvents() = default;
    virtual void nativeAdDidRecordClick(const TavoObject* ad) = 0;
    virtual void nativeAdWillPresentScreen(const TavoObject* ad) = 0;
    virtual void nativeAdWillDismissScreen(const TavoObject* ad) = 0;
    virtual void nativeAdDidDismissScreen(const TavoObject* ad) = 0;
    virtual void nativeAdWillLeaveApplication(const TavoObject* ad) = 0;
};

struct NativeAdViewInternals {
    static std::shared_ptr<NorviaNativeAdViewEvents> delegate(const NativeAdView& view);
    static void setDelegate(NativeAdView& view, const std::shared_ptr<NorviaNativeAdViewEvents>& delegate);
    // An answered view tracker was seen (any thread).
    static bool didSendViewTrack(const NativeAdView& view);
};

}  // namespace norvia
