// A notification made from a campaign, shared by the service extension's campaign pushes and the
// app's re-notification of the last campaign.
#pragma once

#include <memory>
#include <optional>

#include "NorviaPlatform/UserNotifications.h"
#include "model/CampaignRecords.h"
#include "push/ContentBuild.h"

namespace norvia {

// Finishes the build from the campaign's first message: title (verbatim, "No title" without one),
// body, the attachment, the user info when given (carousels), then the impression trackers, the
// conversions (under the build's request identifier) and the handler. Does nothing once the build
// is closed. The campaign's message list must not be empty.
void finishCampaign(const std::shared_ptr<ContentBuild>& build, const PCampaignObject& campaign,
                    const std::optional<platform::notifications::UserInfo>& userInfo,
                    const std::shared_ptr<platform::notifications::NotificationAttachment>& attachment);

// Builds the notification of a campaign with at least one message. Several messages make a carousel
// for the content extension (its category, the sound, the campaign as user info, and the first
// message's image unless its "cl" is set); one message gets its buttons and its image. An image that
// does not pass the image rule is left out, and the build is finished with finishCampaign.
void buildCampaignNotification(const std::shared_ptr<ContentBuild>& build,
                               const std::shared_ptr<const PCampaignObject>& campaign);

}  // namespace norvia
