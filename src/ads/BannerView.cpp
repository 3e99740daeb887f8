// The banner ad. Everything but the feed request's failure and the creative's fetch and decoding
// runs on the main queue: the feed's completion holds the banner weakly and moves to the main queue
// for the ad itself, and so does the creative once it is decoded (on a thread of its own).
#include "NorviaVaask/BannerView.h"

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "NorviaPlatform/Console.h"
#include "NorviaPlatform/Dispatch.h"
#include "NorviaPlatform/NotificationCenter.h"
#include "NorviaPlatform/UIApplication.h"
#include "NorviaPlatform/UIDevice.h"
#include "NorviaPlatform/UIGif.h"
#include "NorviaPlatform/URL.h"
#include "ads/AdFeedItems.h"
#include "ads/AdScreenHelpers.h"
#include "ads/BannerViewAccess.h"
#include "ads/CreativeImage.h"
#include "core/NorviaRequest.h"
#include "core/NorviaState.h"
#include "model/AdFeedRecords.h"

namespace norvia {

namespace ui = platform::ui;
namespace console = platform::console;

AdBannerDelegate::~AdBannerDelegate() = default;

namespace {

constexpr double kBannerWidth = 320;
constexpr double kCloseSide = 15;
constexpr double kCloseTopInset = 5;
constexpr double kCloseRightInset = 10;
constexpr double kAdaptiveSmallBelow = 700;
constexpr double kAdaptiveMediumBelow = 900;
// The first of the image view's two constraint sets: it fills the banner's height.
constexpr const char* kImageVerticalFormat = "V:|[imageView]|";
constexpr const char* kImageHorizontalFormat = "H:|[imageView]|";
constexpr std::string_view kGifSuffix = "gif";

bool endsWith(const std::string& text, std::string_view suffix) {
    return text.size() >= suffix.size() && text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// The creative is on the banner: it shows, and its view tracker goes out.
void showCreative(BannerView& banner, const Md& md) {
    banner.setHidden(false);
    NorviaState::norviaRequest()->sendTracker(firstTracker(md.cpvT), md.l2,
                                              [](bool, std::optional<platform::URLError>) {});
}

}  // namespace

// ---- making ---------------------------------------------------------------------------------

// The banner's state, kept out of its layout.
struct BannerView::Impl {
    std::shared_ptr<ui::ImageView> imageView = std::make_shared<ui::ImageView>();
    std::shared_ptr<ui::Button> closeButton = std::make_shared<ui::Button>();
    double heightForAdaptiveBanner = 0;
    mutable std::mutex delegateMutex;  // the failure callback reads the delegate off the main queue
    std::weak_ptr<AdBannerDelegate> delegate;
    std::optional<double> screenWidth, screenHeight;
    std::shared_ptr<const TavoObject> bannedObject;
    ui::Size bannerCGSize;
    std::string adId;
    bool showCloseIcon = false;

    bool internalLayoutDone = false;  // subviews, their constraints and the close tap: once
    std::vector<std::shared_ptr<ui::LayoutConstraint>> ownSizeConstraints;
    std::uint64_t creativeGeneration = 0;  // main queue: the ad whose still creative may still show
};

BannerView::BannerView(Made, const ui::Rect& frame) : ui::View(frame), impl_(std::make_unique<Impl>()) {}

std::shared_ptr<BannerView> BannerView::make(const ui::Rect& frame) {
    auto banner = std::make_shared<BannerView>(Made{}, frame);
    banner->finishInit(false);
    return banner;
}

std::shared_ptr<BannerView> BannerView::makeFromCoder() {
    auto banner = std::make_shared<BannerView>(Made{}, ui::Rect());
    banner->finishInit(true);
    return banner;
}

std::shared_ptr<BannerView> BannerView::make(BannerSize size, const std::string& adId, bool showCloseIcon,
                                             std::weak_ptr<AdBannerDelegate> delegate) {
    auto banner = make(ui::Rect());
    banner->impl_->showCloseIcon = showCloseIcon;
    banner->impl_->adId = adId;
    banner->setDelegate(std::move(delegate));
    banner->bannerDimensionForPortrait(size);
    return banner;
}

std::shared_ptr<BannerView> BannerView::make(BannerSize size, ui::Point /*position*/) {
    auto banner = make(ui::Rect());
    banner->bannerDimensionForPortrait(size);
    return banner;
}

// The rest of init(frame:) and init(coder:), once the banner is owned (the recognizer and the
// observer hold it weakly).
void BannerView::finishInit(bool fromCoder) {
    std::weak_ptr<BannerView> weak = std::static_pointer_cast<BannerView>(shared_from_this());
    if (!fromCoder) {
        addGestureRecognizer(std::make_shared<ui::TapGestureRecognizer>([weak](ui::GestureRecognizer&) {
            if (auto self = weak.lock()) self->didTapBanner();
        }));
        setUserInteractionEnabled(true);
        setHidden(true);
    }
    platform::NotificationCenter::defaultCenter().addObserver(std::weak_ptr<const void>(weak),
                                                              ui::ApplicationWillResignActiveNotification, nullptr,
                                                              nullptr, [weak](const platform::Notification&) {
                                                                  if (auto self = weak.lock()) self->willResignActive();
                                                              });
    if (fromCoder) {
        setupUI();
        setHidden(true);
    }
}

BannerView::~BannerView() {
    platform::NotificationCenter::defaultCenter().removeObserver(static_cast<const void*>(this));
}

std::string BannerView::className() const { return "BannerView"; }

void BannerView::bannerDimensionForPortrait(BannerSize size) {
    double height = 0;
    switch (size) {
        case BannerSize::small: height = 50; break;
        case BannerSize::medium: height = 100; break;
        case BannerSize::large: height = 250; break;
        case BannerSize::adaptive: {
            const double screen = screenHeight();
            height = screen < kAdaptiveSmallBelow ? 32 : screen < kAdaptiveMediumBelow ? 50 : 90;
            impl_->heightForAdaptiveBanner = height;
            break;
        }
    }
    impl_->bannerCGSize = ui::Size{kBannerWidth, height};
}

double BannerView::screenWidth() {
    if (!impl_->screenWidth) impl_->screenWidth = ui::Screen::main().bounds().width;
    return *impl_->screenWidth;
}

double BannerView::screenHeight() {
    if (!impl_->screenHeight) impl_->screenHeight = ui::Screen::main().bounds().height;
    return *impl_->screenHeight;
}

double BannerView::heightForAdaptiveBanner() const { return impl_->heightForAdaptiveBanner; }
void BannerView::setHeightForAdaptiveBanner(double height) { impl_->heightForAdaptiveBanner = height; }
const std::shared_ptr<ui::ImageView>& BannerView::imageView() const { return impl_->imageView; }
const std::shared_ptr<ui::Button>& BannerView::closeButton() const { return impl_->closeButton; }
ui::Size BannerView::bannerCGSize() const { return impl_->bannerCGSize; }
const std::string& BannerView::adId() const { return impl_->adId; }
bool BannerView::showsCloseIcon() const { return impl_->showCloseIcon; }
std::shared_ptr<const TavoObject> BannerView::bannedObject() const { return impl_->bannedObject; }

std::shared_ptr<AdBannerDelegate> BannerView::delegate() const {
    std::lock_guard<std::mutex> lk(impl_->delegateMutex);
    return impl_->delegate.lock();
}

void BannerView::setDelegate(std::weak_ptr<AdBannerDelegate> delegate) {
    std::lock_guard<std::mutex> lk(impl_->delegateMutex);
    impl_->delegate = std::move(delegate);
}

// ---- layout ---------------------------------------------------------------------------------

void BannerView::didMoveToSuperview() {
    ui::View::didMoveToSuperview();
    setupUI();
}

void BannerView::setupUI() {
    impl_->imageView->setBackgroundColor(ui::Color::orangeColor());
    impl_->imageView->setUserInteractionEnabled(true);
    impl_->imageView->setContentMode(ui::ContentMode::scaleToFill);
    impl_->closeButton->setBackgroundColor(ui::Color::grayColor());
    impl_->closeButton->setTitle(std::string("X"), ui::ControlState::normal);
    impl_->closeButton->setHidden(!impl_->showCloseIcon);

    // The subviews, their constraints and the close tap belong to the banner alone: made once, so
    // that a banner moved again neither stacks constraints nor closes twice on one tap.
    if (!impl_->internalLayoutDone) {
        impl_->internalLayoutDone = true;
        addSubview(impl_->imageView);
        addSubview(impl_->closeButton);
        impl_->imageView->setTranslatesAutoresizingMaskIntoConstraints(false);
        impl_->closeButton->setTranslatesAutoresizingMaskIntoConstraints(false);
        const std::map<std::string, std::shared_ptr<ui::View>> views{{"imageView", impl_->imageView}};
        addConstraints(ui::LayoutConstraint::constraintsWithVisualFormat(kImageVerticalFormat, views));
        addConstraints(ui::LayoutConstraint::constraintsWithVisualFormat(kImageHorizontalFormat, views));
        ui::LayoutConstraint::activate({
            impl_->closeButton->heightAnchor().constraintEqualToConstant(kCloseSide),
            impl_->closeButton->widthAnchor().constraintEqualToConstant(kCloseSide),
            impl_->closeButton->topAnchor().constraintEqualTo(impl_->imageView->topAnchor(), kCloseTopInset),
            impl_->closeButton->rightAnchor().constraintEqualTo(impl_->imageView->rightAnchor(), -kCloseRightInset),
        });
        std::weak_ptr<BannerView> weak = std::static_pointer_cast<BannerView>(shared_from_this());
        impl_->closeButton->addGestureRecognizer(
            std::make_shared<ui::TapGestureRecognizer>([weak](ui::GestureRecognizer&) {
                if (auto self = weak.lock()) self->closeAd();
            }));
    }

    // Placing the banner needs a superview: removal and a banner restored from an archive have
    // none, and keep their own layout as it is.
    auto parent = superview();
    if (!parent) return;
    setTranslatesAutoresizingMaskIntoConstraints(false);
    // The constraints to the former superview went with the move; the banner's own size
    // constraints would stay and pile up, so the previous pair goes first.
    ui::LayoutConstraint::deactivate(impl_->ownSizeConstraints);
    LayoutGuideProvider& bottom = bottomLayoutProvider(*parent);
    auto height = heightAnchor().constraintEqualToConstant(impl_->bannerCGSize.height);
    auto width = widthAnchor().constraintEqualToConstant(impl_->bannerCGSize.width);
    ui::LayoutConstraint::activate({
        centerXAnchor().constraintEqualTo(parent->centerXAnchor()),
        bottomAnchor().constraintEqualTo(bottom.bottomAnchor()),
        height,
        width,
    });
    impl_->ownSizeConstraints = {height, width};
}

void BannerView::showCloseIcon(bool show) { impl_->closeButton->setHidden(!show); }

// ---- loading --------------------------------------------------------------------------------

void BannerView::loadAd() {
    ui::GifManager::shared()->stopAnimating(*impl_->imageView);
    if (!isHidden()) return;
    auto config = NorviaState::config();
    if (!config || !config->tavo()) return;

    // Added to a view just now, the banner has no frame until the superview's layout pass has run:
    // run it, so the feed is asked for an ad of the banner's real size.
    layoutIfNeeded();
    const ui::Rect frame = this->frame();
    const SizesForAdd sizes{wholePoints(screenWidth()), wholePoints(screenHeight()), wholePoints(frame.width),
                            wholePoints(frame.height)};
    std::weak_ptr<BannerView> weak = std::static_pointer_cast<BannerView>(shared_from_this());
    NorviaState::norviaRequest()->loadAd(
        sizes, impl_->adId, [weak](std::optional<TavoObject> object, std::optional<AdRequestError> error) {
            auto self = weak.lock();
            if (!self) return;
            if (!object || error) {
                if (auto d = self->delegate(); d && error) d->bannerView(*self, hostError(*error));
                console::print(optionalText(error ? std::optional<std::string>(printedError(*error)) : std::nullopt));
                // The banner is a view: if this was the last reference, it goes on the main queue.
                platform::dispatch::Queue::main()->async([keep = std::move(self)] {});
                return;
            }
            platform::dispatch::Queue::main()->async([weak, object = std::move(*object)]() mutable {
                if (auto banner = weak.lock()) banner->showAd(std::move(object));
            });
        });
}

void BannerView::showAd(TavoObject object) {
    static const CreativeLoader network{
        [](const platform::URL& url, std::function<void(std::optional<std::string>)> done) {
            fetchCreative(url, std::move(done));
        },
        [](const std::shared_ptr<ui::ImageView>& view, const platform::URL& url, std::int64_t pixelLimit) {
            showGifCreative(view, url, pixelLimit);
        }};
    showAd(std::move(object), network);
}

void BannerView::showAd(TavoObject object, const CreativeLoader& loader) {
    // A creative still on its way for an earlier ad is not shown any more.
    const std::uint64_t generation = ++impl_->creativeGeneration;
    auto record = std::make_shared<const TavoObject>(std::move(object));
    impl_->bannedObject = record;
    if (auto d = delegate()) d->adBannerDidReceiveAd(*this);

    auto request = NorviaState::norviaRequest();
    const Md* md = firstMd(&*record);
    request->sendTracker(md ? firstTracker(md->cpmT) : std::nullopt, md ? md->l2 : std::nullopt,
                         [](bool, std::optional<platform::URLError>) {});

    if (!md || !md->img) return;
    auto url = platform::URL::make(*md->img);
    // Creatives come from the web only, never from a file of the device.
    if (!url || !url->isHTTP()) return;
    // Both roads take a creative of no more pixels than the banner shows.
    const ui::Size ad =
        impl_->bannerCGSize.width > 0 && impl_->bannerCGSize.height > 0 ? impl_->bannerCGSize : frame().size();
    const std::int64_t pixelLimit = creativePixelLimit(ad);
    if (endsWith(*md->img, kGifSuffix)) {
        loader.gif(impl_->imageView, *url, pixelLimit);
        showCreative(*this, *md);
        return;
    }
    // Read off the main queue and decoded on a thread of its own; only showing it comes back here.
    std::weak_ptr<BannerView> weak = std::static_pointer_cast<BannerView>(shared_from_this());
    loader.still(*url, [weak, record, generation, pixelLimit, text = *md->img](std::optional<std::string> bytes) {
        if (!bytes) return;
        decodeCreativeApart(std::move(*bytes), pixelLimit, text, 1.0,
                            [weak, record, generation](std::shared_ptr<ui::Image> image) {
                                if (!image) return;
                                platform::dispatch::Queue::main()->async(
                                    [weak, record, generation, image = std::move(image)]() mutable {
                                        auto self = weak.lock();
                                        if (!self || self->impl_->creativeGeneration != generation) return;
                                        self->impl_->imageView->setImage(std::move(image));
                                        showCreative(*self, *firstMd(&*record));
                                    });
                            });
    });
}

// ---- taps, close, notices -------------------------------------------------------------------

void BannerView::didTapBanner() {
    const Md* md = impl_->bannedObject ? firstMd(&*impl_->bannedObject) : nullptr;
    if (!md) return;
    if (md->cpcT && !md->cpcT->empty()) {
        NorviaState::norviaRequest()->sendTracker(
            md->cpcT->front(), md->l2, [](bool success, std::optional<platform::URLError> error) {
                console::print(std::string("didTapBanner()") + ", success: " + (success ? "true" : "false") +
                               ", error: " +
                               optionalText(error ? std::optional<std::string>(error->description()) : std::nullopt));
            });
    }

    if (!md->l2 || !md->url) return;
    const auto landingText = replacingTrackerSuffixTag(*md->url, *md->l2);
    if (!landingText) return;
    auto landing = platform::URL::make(*landingText);
    if (!landing) return;
    // Only web pages leave the banner: any other scheme counts as one the system cannot open.
    auto& app = ui::Application::shared();
    if (!landing->isHTTP() || !app.canOpenURL(landing->absoluteString())) return;
    if (auto d = delegate()) d->adBannerWillPresentScreen(*this);
    app.open(landing->absoluteString());
}

void BannerView::closeAd() {
    ++impl_->creativeGeneration;  // a creative still on its way stays away
    if (auto d = delegate()) d->adBannerClosed(*this);
    setHidden(true);
    // The GIF player would otherwise put its next frame (or a creative still loading) back.
    ui::GifManager::shared()->deleteImageView(*impl_->imageView);
    impl_->imageView->setImage(nullptr);
}

void BannerView::willResignActive() {
    if (auto d = delegate()) d->adBannerWillLeaveApplication(*this);
}

void BannerView::safariViewControllerDidFinish(platform::browser::SafariViewController&) {
    if (auto d = delegate()) d->adBannerWillDismissScreen(*this);
}

}  // namespace norvia
