#pragma once
// Internals of the carousel view (NorviaVaask/NorviaNotificationView.h) that its tests and the
// content-extension calls share.
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "NorviaPlatform/UIImage.h"
#include "NorviaPlatform/UserNotifications.h"
#include "NorviaVaask/NorviaNotificationView.h"

namespace norvia::carousel {

// The arrow images of a campaign are kept in the app group under one file name per image URL: a
// digest of the URL's text (64-bit FNV-1a, 16 hex digits) + ".jpg". The name is one plain path
// component whatever the URL holds, so a payload's text never becomes a path.
std::string arrowImageFileName(const std::string& imageUrl);

// The app group of the running bundle: "group." + the main bundle's identifier + ".norviaVaask"
// (inside the content extension, the extension's own identifier). Absent without one.
std::optional<std::string> appGroupsDirectory();

// The image scaled by min(target.w / w, target.h / h), drawn into a transparent context of that
// size at the main screen's scale; nullptr when nothing can be drawn.
std::shared_ptr<platform::ui::Image> reduceImageSize(const platform::ui::Image& image, platform::ui::Size targetSize);

// Arrow images larger than this (in points, either side, truncated) are shrunk to fit kArrowTarget.
inline constexpr int kArrowShrinkAbove = 200;
inline constexpr double kArrowTarget = 50;

// The re-notification asked for by a conversion (the taps' re-notification by default). Tests
// replace it to see the call; null restores the default.
using RenotifyHandler = std::function<void(const platform::notifications::NotificationRequest&)>;
void setRenotifyHandler(RenotifyHandler handler);

// Told, on the main queue, the URL text of each message image download a carousel starts. Tests
// set it to count fetches; null removes it.
using ImageFetchObserver = std::function<void(const std::string& url)>;
void setImageFetchObserver(ImageFetchObserver observer);

// The re-notification of a conversion: through the handler set above, else the taps' own.
void renotify(const platform::notifications::NotificationRequest& request);
// Tells the observer set above, if any, that a carousel started downloading url.
void imageFetchStarted(const std::string& url);

}  // namespace norvia::carousel
