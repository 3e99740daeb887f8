// The last steps of a notification made from a campaign, shared by the service extension's campaign
// pushes and the app's re-notification of the last campaign.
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

}  // namespace norvia
