// The carousel view. Everything here runs on the main queue except the download callbacks that
// report a failure, which run on the URL session's queue and only print.
#include "NorviaVaask/NorviaNotificationView.h"

#include <algorithm>
#include <mutex>

#include "NorviaPlatform/Console.h"
#include "NorviaPlatform/Dispatch.h"
#include "NorviaPlatform/FileManager.h"
#include "NorviaPlatform/UIDevice.h"
#include "NorviaPlatform/URL.h"
#include "NorviaPlatform/URLSession.h"
#include "core/NorviaRequest.h"
#include "core/NorviaState.h"
#include "model/MultiMessage.h"
#include "push/CarouselImageCache.h"
#include "push/NotificationBuilder.h"
#include "push/NotificationView.h"
#include "util/HexColor.h"

namespace norvia {

namespace console = platform::console;
namespace dispatch = platform::dispatch;
namespace ui = platform::ui;
using platform::notifications::NotificationCategory;
using platform::notifications::NotificationCategorySet;
using platform::notifications::UserNotificationCenter;

namespace {

// Carousel images are asked for by the messages shown on every layout pass; the cache and its
// downloads under way make that one fetch per image.
using ImageCompletion = std::function<void(std::shared_ptr<ui::Image>, std::optional<std::string> error)>;

constexpr const char* kInvalidURL = "URL is not valid";
constexpr const char* kDownloadFailed = "Image cant download from G+ or fb server";

// The bytes at the URL on the main queue; failure on the session's queue.
void downloadData(const std::optional<platform::URL>& url, std::function<void(CarouselImageCache::Data)> arrived,
                  std::function<void(std::string)> failure) {
    // A missing URL is reported before this call returns, on the caller's own thread, and no task
    // is created.
    if (!url) {
        failure(kInvalidURL);
        return;
    }
    // The callbacks hold views (an arrow's button): they are let go of on the main queue, never on
    // the session's.
    struct Callbacks {
        std::function<void(CarouselImageCache::Data)> arrived;
        std::function<void(std::string)> failure;
    };
    // The two callbacks sit behind one shared pointer, so handing them from the session's closure
    // to the main queue moves a single owner instead of copying what they hold.
    auto callbacks = std::make_shared<Callbacks>(Callbacks{std::move(arrived), std::move(failure)});
    platform::URLSession::shared()
        ->dataTask(*url,
                   [callbacks](std::optional<std::string> data, std::shared_ptr<platform::HTTPURLResponse>,
                               std::optional<platform::URLError> error) mutable {
                       // Taking the pointer out of the closure leaves the closure holding no
                       // views, so it doesn't matter on which queue the session later destroys it.
                       // Should the same closure run again, it finds null and returns.
                       auto held = std::move(callbacks);
                       if (!held) return;
                       // An error counts as failure even when some data came with it. The HTTP
                       // response isn't looked at, so the body of an error page goes on as data
                       // and is sorted out by decoding.
                       if (!data || error) {
                           held->failure(kDownloadFailed);
                           // The empty block has one job: it carries the last reference to the
                           // main queue, where the callbacks and the views they hold are released.
                           // It is queued after the failure call because the move empties `held`.
                           dispatch::Queue::main()->async([held = std::move(held)] {});
                           return;
                       }
                       // The bytes move into a shared constant string, so the cache can keep them
                       // and decode from them later without another copy.
                       auto bytes = std::make_shared<const std::string>(std::move(*data));
                       dispatch::Queue::main()->async(
                           [held = std::move(held), bytes = std::move(bytes)] { held->arrived(bytes); });
                   })
        ->resume();
}

// The image the bytes make, to success; data that does not decode calls neither, or `neither`.
void decodeData(const std::string& data, const std::function<void(std::shared_ptr<ui::Image>)>& success,
                const std::function<void()>& neither) {
    // Decoding runs on the calling thread, and the chosen callback has returned by the time this
    // function does. Callers rely on that when they pass lambdas that capture by reference.
    if (auto image = ui::Image::fromData(data)) success(std::move(image));
    else if (neither) neither();
}

// Success on the main queue with a decoded image; failure on the session's queue. Data that does
// not decode calls neither.
void downloadImage(const std::optional<platform::URL>& url, std::function<void(std::shared_ptr<ui::Image>)> success,
                   std::function<void(std::string)> failure) {
    // With null passed for `neither`, data that isn't an image ends here silently and the arrow
    // button keeps the background it had.
    downloadData(
        url, [success = std::move(success)](CarouselImageCache::Data data) { decodeData(*data, success, nullptr); },
        std::move(failure));
}

// The image for the URL's text: from the cache at once, else decoded again from the bytes it came
// in, else downloaded (once, however many ask meanwhile) and kept, with its bytes. An image whose
// data came but gave nothing to keep is never fetched again: asked for again, it calls nothing, as
// when its data came. Only a download that failed is tried again the next time the image is asked
// for.
void getImage(const std::shared_ptr<CarouselImageCache>& cache, const platform::URL& url, ImageCompletion completion) {
    const std::string key = url.absoluteString();
    // A hit completes before getImage returns, so a layout pass that asks for a kept image sets it
    // within that same pass.
    if (auto image = cache->object(key)) {
        completion(std::move(image), std::nullopt);
        return;
    }
    if (cache->isRefused(key)) return;
    // A caller that gets past this line owns the fetch for the key and must reach
    // cache->finish(key) on whichever path it takes. A path that skipped it would leave the
    // completions that joined waiting, and later requests would join them instead of starting a
    // new fetch.
    if (!cache->join(key, std::move(completion))) return;
    auto decoded = [cache, key](std::shared_ptr<ui::Image> image) {
        // Kept, or refused, before the waiters show it: the layout that showing it asks for finds it
        // either way and fetches nothing.
        auto waiters = cache->finish(key);
        // An image too large to keep is still shown to those waiting for it now. Refusing the key
        // then stops the next layout pass from downloading it again, which would otherwise repeat
        // for as long as layout runs.
        if (!cache->setObject(key, image)) {
            cache->refuse(key);
            console::print("Image too large to keep: " + key);
        }
        for (auto& waiter : waiters) waiter(image, std::nullopt);
    };
    // The waiters that finish returns are dropped uncalled, so a view keeps the picture it has.
    // The key is refused because the same bytes would fail again.
    auto undecodable = [cache, key] {
        // Not an image, or more pixels than the process decodes.
        cache->finish(key);
        cache->refuse(key);
        console::print("Image cant be decoded: " + key);
    };
    if (auto data = cache->data(key)) {
        // Dropped for its pixels: decoded again from its bytes on the main queue, as when they came.
        dispatch::Queue::main()->async([data, decoded, undecodable] { decodeData(*data, decoded, undecodable); });
        return;
    }
    // Reached for a network download alone; decoding again from kept bytes returns above and isn't
    // counted as a fetch.
    carousel::imageFetchStarted(key);
    downloadData(
        url,
        [cache, key, decoded, undecodable](CarouselImageCache::Data data) {
            // Capturing by reference is enough here, since decodeData calls the lambda before it
            // returns.
            decodeData(
                *data,
                [&](std::shared_ptr<ui::Image> image) {
                    cache->setData(key, data);  // to decode it from again once its pixels are dropped
                    decoded(std::move(image));
                },
                undecodable);
        },
        [cache, key](std::string failure) {
            // The waiters get a null image on the session's queue, so a completion must not touch
            // a view in that case. The key is finished but not refused, which is what lets the
            // next request try again.
            for (auto& waiter : cache->finish(key)) waiter(nullptr, failure);
        });
}

// An arrow drawn over the carousel image. The constraints that place it, and its 40 by 40 size,
// come from setupViewWith; its action comes from make.
class ContentExtArrowButton final : public ui::Button {
public:
    explicit ContentExtArrowButton(const ui::Rect& frame = ui::Rect()) : ui::Button(frame) {
        setAlpha(0.7);
        imageView()->setContentMode(ui::ContentMode::scaleAspectFill);
        setContentMode(ui::ContentMode::scaleAspectFill);
        // Left on, the autoresizing mask would be turned into constraints of its own, which would
        // conflict with those setupViewWith activates.
        setTranslatesAutoresizingMaskIntoConstraints(false);
        setUserInteractionEnabled(true);
    }
    std::string className() const override { return "ContentExtArrowButton"; }
};

}  // namespace

// What the view works on: its controls, the decoded messages, and which message is on show.
// `position` is changed by the two arrow methods and stays between 0 and count() - 1 once there
// are messages; `presentedNotification` is a copy of the message last shown, which is the one a
// tap opens.
struct NorviaNotificationView::State {
    std::shared_ptr<ui::Button> rightButton = std::make_shared<ContentExtArrowButton>();
    std::shared_ptr<ui::Button> leftButton = std::make_shared<ContentExtArrowButton>();
    std::shared_ptr<ui::Button> conversionButton = std::make_shared<ui::Button>();
    std::shared_ptr<ui::ImageView> imageView = std::make_shared<ui::ImageView>();
    std::shared_ptr<ui::Label> titleLabel = std::make_shared<ui::Label>();
    std::shared_ptr<ui::Label> subtitleLabel = std::make_shared<ui::Label>();
    std::vector<int> positionsCovered{0};  // the first message's trackers went out with the notification
    int position = 0;
    // Shared because a running download holds the cache too and may finish after the view is gone.
    std::shared_ptr<CarouselImageCache> nvImgCh = std::make_shared<CarouselImageCache>();
    MultiMessagePush notifications;
    // Weak because the controller's view holds this view as a subview; a strong pointer back would
    // keep both alive for good.
    std::weak_ptr<ui::ViewController> notifExtension;
    std::optional<P> presentedNotification;
    std::optional<platform::notifications::NotificationRequest> notificationRequest;

    // An absent list counts as zero messages. The result is signed so that count() - 1 is -1 for
    // an empty list and not a huge unsigned number.
    int count() const { return notifications.p ? static_cast<int>(notifications.p->size()) : 0; }
};

// Builds the labels and the image view with placeholder texts that the first layout pass replaces.
// Button actions can't be attached here, because they need a weak pointer to the view and none
// exists until make_shared has returned; make attaches them.
NorviaNotificationView::NorviaNotificationView(const ui::Rect& frame)
    : ui::View(frame), state_(std::make_unique<State>()) {
    auto& s = *state_;
    s.conversionButton->setTranslatesAutoresizingMaskIntoConstraints(false);
    s.conversionButton->setUserInteractionEnabled(true);
    s.imageView->setTranslatesAutoresizingMaskIntoConstraints(false);

    s.titleLabel->setContentMode(ui::ContentMode::center);
    s.titleLabel->setTextAlignment(ui::TextAlignment::center);
    s.titleLabel->setText("TITLE");
    s.titleLabel->setFont(ui::Font::boldSystemFont(13));
    s.titleLabel->sizeToFit();
    s.titleLabel->setTranslatesAutoresizingMaskIntoConstraints(false);

    s.subtitleLabel->setContentMode(ui::ContentMode::center);
    s.subtitleLabel->setText("SUBTITLE");
    s.subtitleLabel->setTextAlignment(ui::TextAlignment::center);
    s.subtitleLabel->sizeToFit();
    s.subtitleLabel->setFont(ui::Font::systemFont(11));
    s.subtitleLabel->setTranslatesAutoresizingMaskIntoConstraints(false);

    addSubview(s.imageView);
    addSubview(s.titleLabel);
    addSubview(s.subtitleLabel);
}

// Defined here because destroying the unique pointer needs the complete State, which this file
// defines.
NorviaNotificationView::~NorviaNotificationView() = default;

std::string NorviaNotificationView::className() const { return "NorviaNotificationView"; }

// Builds the whole view before it touches the host's. With no controller or no messages it returns
// null and the host's subviews stay as they were; otherwise they are replaced by the carousel.
std::shared_ptr<NorviaNotificationView> NorviaNotificationView::make(
    const platform::notifications::Notification& notification,
    const std::shared_ptr<ui::ViewController>& notifExtension) {
    if (!notifExtension) return nullptr;
    auto host = notifExtension->view();
    auto view = std::make_shared<NorviaNotificationView>(host->frame());
    auto& s = *view->state_;

    std::weak_ptr<NorviaNotificationView> weak = view;
    // The view owns these buttons through its state, so an action that held the view strongly
    // would form a cycle and the view would never be released.
    s.rightButton->addAction([weak](ui::Control&) {
        if (auto v = weak.lock()) v->rightButtonTapped();
    });
    s.leftButton->addAction([weak](ui::Control&) {
        if (auto v = weak.lock()) v->leftButtonTapped();
    });
    s.conversionButton->addAction([weak](ui::Control&) {
        if (auto v = weak.lock()) v->conversionTapped();
    });

    s.notificationRequest = notification.request;
    s.notifications = MultiMessagePush(notification.request.content.userInfo);
    s.notifExtension = notifExtension;
    // Everything below, setupViewWith included, calls front() on the list and depends on this
    // check.
    if (!s.notifications.p || s.notifications.p->empty()) return nullptr;
    const auto& messages = *s.notifications.p;

    // An absent flag counts as a single message. The arrows are then hidden but still created and
    // constrained, so the layout is the same either way.
    const bool multiple = s.notifications.isMultiple.value_or(false);
    s.leftButton->setHidden(!multiple);
    s.rightButton->setHidden(!multiple);

    // The first message decides the arrows, the text colours and the layout for the whole
    // carousel; moving to another message changes just the texts and the picture.
    const N& first = messages.front().o;
    auto sdkBundle = NorviaState::bundle();
    auto bundled = [&](const char* name) {
        return sdkBundle ? ui::Image::named(name, sdkBundle->bundlePath()) : nullptr;
    };
    if (first.ap) view->loadImage(*first.ap, s.leftButton);
    else s.leftButton->setBackgroundImage(bundled("left2.png"));
    if (first.an) view->loadImage(*first.an, s.rightButton);
    else s.rightButton->setBackgroundImage(bundled("right2.png"));

    // The fetches start before the first layout, so a layout pass that asks for the same picture
    // joins the running download and a later swipe through the messages finds it kept.
    view->prefetch(messages);
    view->setupViewWith(messages);

    for (auto& sub : host->subviews()) sub->removeFromSuperview();
    host->addSubview(view);
    return view;
}

// Fills the cache ahead of display; the completion has nothing to do on success because keeping
// the image is the point. Addresses that fail the image rule are skipped here, while
// setNotificationContent doesn't apply that rule and asks for them when their message is shown.
void NorviaNotificationView::prefetch(const std::vector<P>& messages) {
    for (const auto& message : messages) {
        const auto& image = message.o.image;
        // This also rejects an absent image, which is why the text can be dereferenced below.
        if (!NorviaPush::passesImageRule(image)) continue;
        auto url = platform::URL::make(*image);
        if (!url) continue;  // one already kept is answered from the cache, silently
        getImage(state_->nvImgCh, *url, [image](std::shared_ptr<ui::Image> fetched, std::optional<std::string>) {
            if (!fetched) console::print(image ? *image : "no image in p");
        });
    }
}

// Runs once, from make, with a list that isn't empty. It picks one vertical arrangement for the
// carousel and then adds either on-screen buttons or notification actions, depending on the system
// version.
void NorviaNotificationView::setupViewWith(const std::vector<P>& messages) {
    auto& s = *state_;
    const N& first = messages.front().o;
    // The payload's text gets its "#" here: "ff8800" is passed on as "#ff8800", and an absent
    // colour as "#0".
    s.titleLabel->setTextColor(colorFromHexString(first.tc ? "#" + *first.tc : "#0"));
    s.subtitleLabel->setTextColor(colorFromHexString(first.dc ? "#" + *first.dc : "#0"));
    s.titleLabel->setTextAlignment(ui::TextAlignment::left);
    s.subtitleLabel->setTextAlignment(ui::TextAlignment::left);

    auto& title = *s.titleLabel;
    auto& subtitle = *s.subtitleLabel;
    auto& image = *s.imageView;
    std::vector<std::shared_ptr<ui::LayoutConstraint>> constraints;
    // Insets a view by 10 points on both sides; the trailing constant is negative because offsets
    // count towards the trailing edge. It appends to `constraints`, so it may run only after the
    // switch, whose cases assign the list and would discard earlier entries.
    auto edges = [&](ui::View& v) {
        constraints.push_back(v.leadingAnchor().constraintEqualTo(leadingAnchor(), 10));
        constraints.push_back(v.trailingAnchor().constraintEqualTo(trailingAnchor(), -10));
    };
    // An absent value counts as 0. Each arrangement is an unbroken chain from the top edge to the
    // bottom edge, with no fixed heights. The gaps come to 5 + 5 + 5 + 10 = 25 points for 0 and 2,
    // and 40 for 1, so a view 300 points high leaves 275 or 260 for the two labels and the image
    // together.
    switch (first.el.value_or(0)) {
        case 0:
            constraints = {title.topAnchor().constraintEqualTo(topAnchor(), 5),
                           subtitle.topAnchor().constraintEqualTo(title.bottomAnchor(), 5),
                           image.topAnchor().constraintEqualTo(subtitle.bottomAnchor(), 5),
                           image.bottomAnchor().constraintEqualTo(bottomAnchor(), -10)};
            break;
        case 1:
            constraints = {title.topAnchor().constraintEqualTo(topAnchor(), 10),
                           image.topAnchor().constraintEqualTo(title.bottomAnchor(), 10),
                           subtitle.topAnchor().constraintEqualTo(image.bottomAnchor(), 10),
                           subtitle.bottomAnchor().constraintEqualTo(bottomAnchor(), -10)};
            break;
        case 2:
            constraints = {image.topAnchor().constraintEqualTo(topAnchor(), 5),
                           title.topAnchor().constraintEqualTo(image.bottomAnchor(), 5),
                           subtitle.topAnchor().constraintEqualTo(title.bottomAnchor(), 5),
                           subtitle.bottomAnchor().constraintEqualTo(bottomAnchor(), -10)};
            break;
        default: break;  // the host lays out the labels and the image itself
    }
    if (!constraints.empty()) {
        edges(title);
        edges(subtitle);
        edges(image);
        ui::LayoutConstraint::activate(constraints);
    }

    // From version 12 a content extension can receive touches in its own view. Before that the
    // user can act through the notification's action buttons alone, so the other branch registers
    // those.
    if (platform::ui::Device::current().isSystemVersionAtLeast(12)) {
        // The order sets who gets a tap. The conversion button covers the whole view, and the
        // arrows are added after it so that they lie above it and take their own taps. Adding them
        // must also come before the constraints are activated, since a constraint needs its two
        // views in one hierarchy.
        addSubview(s.conversionButton);
        addSubview(s.leftButton);
        addSubview(s.rightButton);
        auto& conversion = *s.conversionButton;
        auto& left = *s.leftButton;
        auto& right = *s.rightButton;
        ui::LayoutConstraint::activate({
            conversion.topAnchor().constraintEqualTo(topAnchor(), 0),
            conversion.leadingAnchor().constraintEqualTo(leadingAnchor(), 0),
            conversion.trailingAnchor().constraintEqualTo(trailingAnchor(), 0),
            conversion.bottomAnchor().constraintEqualTo(bottomAnchor(), 0),
            left.leadingAnchor().constraintEqualTo(leadingAnchor(), 10),
            left.centerYAnchor().constraintEqualTo(image.centerYAnchor()),
            left.widthAnchor().constraintEqualToConstant(40),
            left.heightAnchor().constraintEqualToConstant(40),
            right.trailingAnchor().constraintEqualTo(trailingAnchor(), -10),
            right.centerYAnchor().constraintEqualTo(image.centerYAnchor()),
            right.heightAnchor().constraintEqualToConstant(40),
            right.widthAnchor().constraintEqualToConstant(40),
        });
    } else {
        setActionOnMultiMessageNotification();
    }
}

void NorviaNotificationView::setActionOnMultiMessageNotification() {
    using platform::notifications::NotificationAction;
    using platform::notifications::NotificationActionOptions;
    // The identifiers "next", "prev" and "open" are what handleNotificationAction compares
    // against; changing one here without the other leaves that action without effect.
    NotificationCategory category{CategoryHelper::kMultiMessageCategory,
                                  {NotificationAction{"next", "Next", NotificationActionOptions::foreground},
                                   NotificationAction{"prev", "Previuos", NotificationActionOptions::foreground},
                                   NotificationAction{"open", "Open", NotificationActionOptions::foreground}},
                                  {},
                                  platform::notifications::NotificationCategoryOptions::none};
    // Only the carousel's own category is replaced: the host's categories and the per-notification
    // ones stay. Without an answer the registered set is unknown, and writing it would drop them,
    // so nothing is written.
    auto categories = CategoryHelper::getExistingCategories();
    if (!categories) return;
    // The old entry has to go before the insert: a set doesn't overwrite an equal element, and an
    // unequal one would leave two categories with the same identifier.
    std::erase_if(*categories,
                  [](const NotificationCategory& c) { return c.identifier == CategoryHelper::kMultiMessageCategory; });
    categories->insert(std::move(category));
    UserNotificationCenter::current().setNotificationCategories(std::move(*categories));
}

// The first pass is what replaces the placeholder texts, as make doesn't show a message itself.
// Later passes show the current message again, so this path has to stay cheap and repeatable: the
// cache answers for the picture, and the trackers are guarded by `positionsCovered`.
void NorviaNotificationView::layoutSubviews() {
    ui::View::layoutSubviews();
    setNotificationContent(state_->position);
}

// Shows one message and reports it as seen. The tracker check below reads `position` and not
// `index`, so callers must update `position` first and pass that same value, as the callers here
// do.
void NorviaNotificationView::setNotificationContent(int index) {
    auto& s = *state_;
    if (index < 0 || index >= s.count()) return;
    s.presentedNotification = (*s.notifications.p)[static_cast<std::size_t>(index)];
    const P& message = *s.presentedNotification;
    s.titleLabel->setText(message.t);
    s.subtitleLabel->setText(message.o.body);

    if (message.o.image)
        if (auto url = platform::URL::make(*message.o.image)) {
            // A slow download shouldn't keep the image view alive, so it is held weakly and the
            // picture is dropped if the view has gone.
            std::weak_ptr<ui::ImageView> imageView = s.imageView;
            getImage(s.nvImgCh, *url, [imageView](std::shared_ptr<ui::Image> image, std::optional<std::string> error) {
                if (!image) {
                    console::print(error ? "Optional(" + *error + ")" : "nil");
                    return;
                }
                if (auto v = imageView.lock()) v->setImage(std::move(image));
            });
        }

    // Trackers go out once per position, however many layout passes or returns there are. With
    // three messages, tapping right three times visits 1, 2 and 0: trackers are sent for 1 and 2,
    // and none for 0, which is covered from the start. A position without trackers is marked as
    // well.
    if (std::find(s.positionsCovered.begin(), s.positionsCovered.end(), s.position) == s.positionsCovered.end()) {
        if (message.i)
            for (const auto& tracker : *message.i) NorviaState::norviaRequest()->viewTrack(tracker);
        s.positionsCovered.push_back(s.position);
    }
}

// Moves forward and wraps: with three messages the positions run 0, 1, 2, 0. A single message
// stays at 0 and is shown again.
void NorviaNotificationView::rightButtonTapped() {
    auto& s = *state_;
    if (s.count() == 0) return;
    s.position = s.position >= s.count() - 1 ? 0 : s.position + 1;
    setNotificationContent(s.position);
}

void NorviaNotificationView::leftButtonTapped() {
    auto& s = *state_;
    // Without this check an empty list would set `position` to -1.
    if (s.count() == 0) return;
    // Wraps the other way: with three messages, 0 goes to 2, then 1, then 0.
    s.position = s.position <= 0 ? s.count() - 1 : s.position - 1;
    setNotificationContent(s.position);
}

// The route for systems where the view gets no touches. It ends in the same methods as the
// buttons, so wrapping and tracking behave alike; an identifier other than these three is ignored.
void NorviaNotificationView::handleNotificationAction(const platform::notifications::NotificationResponse& response) {
    const std::string& action = response.actionIdentifier;
    if (action == "next") {
        state_->titleLabel->setText("");
        state_->subtitleLabel->setText("");
        rightButtonTapped();
    } else if (action == "prev") {
        state_->titleLabel->setText("");
        state_->subtitleLabel->setText("");
        leftButtonTapped();
    } else if (action == "open") {
        conversionTapped();
    }
}

// Acts on the message last shown, so nothing happens before the first layout pass. The order is
// tracker, then opening the address, then renotify.
void NorviaNotificationView::conversionTapped() {
    auto& s = *state_;
    if (!s.presentedNotification) return;
    const auto& data = s.presentedNotification->o.data;
    // A message without a tracker stops here, which means its address isn't opened and the
    // notification isn't handed to renotify either.
    if (!data || !data->t || data->t->empty()) return;
    NorviaState::norviaRequest()->viewTrack(data->t->front());
    // The controller is stored as a plain view controller, so the cast finds out whether it also
    // offers an extension context. If the controller is gone, or a later step gives nothing, the
    // address isn't opened but the call to renotify below still runs.
    if (auto controller = s.notifExtension.lock())
        if (auto* extension = dynamic_cast<platform::notifications::NotificationContentExtension*>(controller.get()))
            if (auto context = extension->extensionContext())
                if (auto url = platform::URL::make(data->url)) context->open(url->absoluteString());
    if (s.notificationRequest) carousel::renotify(*s.notificationRequest);
}

// Prefers the copy in the app group's directory and falls back to a download when there is no
// directory, no file or no readable image. The file name is derived from the address by the same
// function saveImageToUrl uses when storing; the two must stay in step or stored copies won't be
// found.
void NorviaNotificationView::loadImage(const std::string& imageUrl, const std::shared_ptr<ui::Button>& button) {
    if (auto directory = carousel::appGroupsDirectory()) {
        const std::string path = *directory + "/" + carousel::arrowImageFileName(imageUrl);
        if (platform::FileManager::defaultManager().fileExists(path))
            // A stored copy that no longer decodes is fetched again below.
            if (auto image = ui::Image::fromFile(path)) {
                dispatch::Queue::main()->async([button, image] { button->setBackgroundImage(image); });
                return;
            }
    }
    saveImageToUrl(imageUrl, button);
    console::print("No imagefound in documents from " + description());
}

void NorviaNotificationView::saveImageToUrl(const std::string& imageUrl, const std::shared_ptr<ui::Button>& button) {
    auto url = platform::URL::make(imageUrl);
    if (!url) return;
    // shared_from_this needs a view already owned by a shared pointer, so this can't be reached
    // from the constructor; make calls it after make_shared.
    std::weak_ptr<NorviaNotificationView> weak = std::static_pointer_cast<NorviaNotificationView>(shared_from_this());
    downloadImage(
        url,
        [weak, button, imageUrl](std::shared_ptr<ui::Image> image) {
            const ui::Size size = image->size();
            // One side over the limit is enough to shrink the picture. The casts drop fractions,
            // so with a limit of 100 a side of 100.9 wouldn't count as above it.
            if (static_cast<long long>(size.width) > carousel::kArrowShrinkAbove ||
                static_cast<long long>(size.height) > carousel::kArrowShrinkAbove) {
                // Shrinking is skipped when the view has gone, since the result would be neither
                // seen nor stored.
                if (weak.expired()) return;
                auto reduced =
                    carousel::reduceImageSize(*image, ui::Size{carousel::kArrowTarget, carousel::kArrowTarget});
                if (!reduced) return;
                image = std::move(reduced);
            }
            // A small arrow is shown as it came, like a shrunk one and like a stored copy.
            dispatch::Queue::main()->async([button, image] { button->setBackgroundImage(image); });
            // Showing the arrow is already queued by now, so a failure in encoding or writing
            // affects just the next lookup, which downloads again. The stored copy is JPEG at
            // quality 0.1, so an arrow loaded from disk is more strongly compressed than the one
            // shown now.
            auto jpeg = image->jpegData(0.1);
            if (!jpeg) return;
            auto view = weak.lock();
            // A view that has gone is treated as having no directory, so the message below is
            // printed in that case too and nothing is written.
            auto directory = view ? carousel::appGroupsDirectory() : std::nullopt;
            if (!directory) {
                console::print("Cant find app gorups directory");
                return;
            }
            std::string error;
            // The atomic write puts the finished file in place in one step, so a loadImage running
            // at the same time, perhaps in another process of the group, doesn't read a
            // half-written picture.
            if (!platform::FileManager::defaultManager().writeFile(
                    *directory + "/" + carousel::arrowImageFileName(imageUrl), *jpeg, /*atomically=*/true, &error))
                console::print(error);
        },
        [](std::string failure) { console::print("FAILED TO SAVE IMAGE " + failure); });
}

int NorviaNotificationView::position() const { return state_->position; }
// This returns a copy of the list, while the getters for controls below return the live objects,
// so changes made through those show up in the view.
std::vector<int> NorviaNotificationView::positionsCovered() const { return state_->positionsCovered; }
std::shared_ptr<ui::Button> NorviaNotificationView::rightButton() const { return state_->rightButton; }
std::shared_ptr<ui::Button> NorviaNotificationView::leftButton() const { return state_->leftButton; }
std::shared_ptr<ui::Button> NorviaNotificationView::conversionButton() const { return state_->conversionButton; }
std::shared_ptr<ui::ImageView> NorviaNotificationView::imageView() const { return state_->imageView; }
std::shared_ptr<ui::Label> NorviaNotificationView::titleLabel() const { return state_->titleLabel; }
std::shared_ptr<ui::Label> NorviaNotificationView::subtitleLabel() const { return state_->subtitleLabel; }

}  // namespace norvia
