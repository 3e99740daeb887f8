// Image attachments of notifications.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "NorviaPlatform/UIImage.h"
#include "NorviaPlatform/UserNotifications.h"

namespace norvia {

// Writes the image as PNG to <temporary directory>/<new unique folder>/<identifier>.png (the folder
// private to the user) and makes an attachment with identifier + ".png" as its identifier. Absent
// when the image has no PNG form, when the identifier cannot be a file name (it holds "/" or a NUL,
// or is "." or ".."), or on a file or attachment error, which prints "error " + its description.
// Delivering the notification moves the file into the notification centre's store, and the folder
// goes with it, so nothing is left behind in the temporary directory.
std::shared_ptr<platform::notifications::NotificationAttachment> createAttachment(
    const std::string& identifier, const platform::ui::Image& image,
    const std::optional<platform::notifications::AttachmentOptions>& options);

// The same file and attachment for an image still encoded (a download): its PNG form is written as it
// is decoded, a row at a time, so its pixels are never held whole (the service extension's memory is
// capped). Pixels that turn out not to decode are an image without a PNG form: absent, no line, and
// nothing left behind.
std::shared_ptr<platform::notifications::NotificationAttachment> createAttachment(
    const std::string& identifier, const platform::ui::ImageSource& image,
    const std::optional<platform::notifications::AttachmentOptions>& options);

}  // namespace norvia
