// NorviaNotificationView: the carousel of a multi-message notification, for the host's notification
// content extension. The extension's controller makes it when a notification arrives; it fills the
// controller's view and pages through the messages (title, body and image of one at a time).
//
//   void didReceive(const Notification& notification) override {
//       view_ = NorviaNotificationView::make(notification, shared_from_this());
//   }
//   void didReceiveResponse(const NotificationResponse& r, std::function<...> completion) override {
//       if (view_) view_->handleNotificationAction(r);   // "next", "prev", "open"
//       completion(ContentExtensionResponseOption::doNotDismiss);
//   }
//
// From system version 12 on the view has its own arrow buttons and a conversion button over the
// whole view; below 12 it registers the carousel category with the actions "next", "prev" and
// "open" instead, whose responses the host forwards. Main thread only, like every view.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "NorviaPlatform/UIControls.h"
#include "NorviaPlatform/UIView.h"
#include "NorviaPlatform/UIViewController.h"
#include "NorviaPlatform/UserNotifications.h"
#include "NorviaVaask/Export.h"

namespace norvia {

struct P;
struct MultiMessagePush;

class NORVIA_API NorviaNotificationView : public platform::ui::View {
public:
    // The view for the notification, added as the only subview of the controller's view; nullptr
    // when the notification's user info holds no message. The controller is held weakly.
    static std::shared_ptr<NorviaNotificationView> make(
        const platform::notifications::Notification& notification,
        const std::shared_ptr<platform::ui::ViewController>& notifExtension);
    ~NorviaNotificationView() override;

    std::string className() const override;

    // An action response of the carousel category: "next" and "prev" page, "open" converts;
    // anything else (also "Next") does nothing.
    void handleNotificationAction(const platform::notifications::NotificationResponse& response);

    // What the buttons do.
    void rightButtonTapped();
    void leftButtonTapped();
    void conversionTapped();

    // Shows the current message again, after the inherited layout.
    void layoutSubviews() override;

    int position() const;
    std::vector<int> positionsCovered() const;
    std::shared_ptr<platform::ui::Button> rightButton() const;
    std::shared_ptr<platform::ui::Button> leftButton() const;
    std::shared_ptr<platform::ui::Button> conversionButton() const;
    std::shared_ptr<platform::ui::ImageView> imageView() const;
    std::shared_ptr<platform::ui::Label> titleLabel() const;
    std::shared_ptr<platform::ui::Label> subtitleLabel() const;

    struct State;
    explicit NorviaNotificationView(const platform::ui::Rect& frame);

private:
    void setupViewWith(const std::vector<P>& messages);
    void setNotificationContent(int index);
    void setActionOnMultiMessageNotification();
    void prefetch(const std::vector<P>& messages);
    void loadImage(const std::string& imageUrl, const std::shared_ptr<platform::ui::Button>& button);
    void saveImageToUrl(const std::string& imageUrl, const std::shared_ptr<platform::ui::Button>& button);

    std::unique_ptr<State> state_;
};

}  // namespace norvia
