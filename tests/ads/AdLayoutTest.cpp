// The exported ad classes keep their state behind one pointer: each is exactly its bases and that
// pointer (and a table pointer where the class itself brings the first virtual function), so a
// field added to a class later does not change the layout a host was built against.
#include <gtest/gtest.h>

#include <cstddef>
#include <memory>

#include "NorviaPlatform/Media.h"
#include "NorviaPlatform/SafariViewController.h"
#include "NorviaPlatform/UIControls.h"
#include "NorviaPlatform/UIView.h"
#include "NorviaVaask/AppOpenAd.h"
#include "NorviaVaask/BannerView.h"
#include "NorviaVaask/HtmlAd.h"
#include "NorviaVaask/InterstitialAd.h"
#include "NorviaVaask/NativeAd.h"
#include "NorviaVaask/NorviaNotificationView.h"
#include "NorviaVaask/VideoAd.h"

namespace norvia {
namespace {

namespace ui = platform::ui;

// The bases and one pointer of state.
template <class... Bases>
struct OnePointerOver : Bases... {
    void* state;
};

// The same for a class whose own virtual destructor adds the table pointer.
template <class... Bases>
struct PolymorphicOnePointerOver : Bases... {
    virtual ~PolymorphicOnePointerOver();
    void* state;
};

// Nothing of its own.
template <class Base>
struct NothingOver : Base {};

struct Layout {
    const char* name;
    std::size_t size;
    std::size_t expected;
};

TEST(AdLayout, ExportedAdClassesHoldOnlyAPointerToTheirState) {
    const Layout layouts[] = {
        {"BannerView", sizeof(BannerView),
         sizeof(OnePointerOver<ui::View, platform::browser::SafariViewControllerDelegate>)},
        {"AppOpenAd", sizeof(AppOpenAd), sizeof(OnePointerOver<std::enable_shared_from_this<AppOpenAd>>)},
        {"InterstitialAD", sizeof(InterstitialAD),
         sizeof(PolymorphicOnePointerOver<std::enable_shared_from_this<InterstitialAD>>)},
        {"HtmlAD", sizeof(HtmlAD), sizeof(PolymorphicOnePointerOver<std::enable_shared_from_this<HtmlAD>>)},
        {"NorviaAdLoader", sizeof(NorviaAdLoader),
         sizeof(OnePointerOver<std::enable_shared_from_this<NorviaAdLoader>>)},
        {"NativeAdView", sizeof(NativeAdView), sizeof(OnePointerOver<ui::View>)},
        {"NativeMediaView", sizeof(NativeMediaView), sizeof(NothingOver<ui::ImageView>)},
        {"FullScreenVideoAd", sizeof(FullScreenVideoAd), sizeof(OnePointerOver<platform::media::PlayerViewController>)},
        {"NorviaNotificationView", sizeof(NorviaNotificationView), sizeof(OnePointerOver<ui::View>)},
    };
    for (const auto& layout : layouts) EXPECT_EQ(layout.size, layout.expected) << layout.name;
}

}  // namespace
}  // namespace norvia
