// A notification made from a campaign: a carousel for the content extension, or one ordinary
// notification with its buttons and image.
#include "push/CampaignNotification.h"

#include <utility>
#include <vector>

#include "NorviaPlatform/UserNotifications.h"
#include "core/NorviaRequest.h"
#include "core/NorviaState.h"
#include "core/Storage.h"
#include "model/Codec.h"
#include "push/NotificationBuilder.h"

namespace norvia {

namespace {

using platform::notifications::MutableNotificationContent;
using platform::notifications::NotificationAttachment;
using platform::notifications::UserInfo;

constexpr const char* kNoTitle = "No title";

}  // namespace

void finishCampaign(const std::shared_ptr<ContentBuild>& build, const PCampaignObject& campaign,
                    const std::optional<UserInfo>& userInfo,
                    const std::shared_ptr<NotificationAttachment>& attachment) {
    const P& first = campaign.p.front();
    const bool finished = build->close([&](MutableNotificationContent& content) {
        if (attachment) content.setAttachments({attachment});
        content.setTitle(first.t.value_or(kNoTitle));
        if (first.o.body) content.setBody(*first.o.body);
        if (userInfo) content.setUserInfo(*userInfo);
    });
    if (!finished) return;
    if (first.i)
        for (const auto& tracker : *first.i) NorviaState::norviaRequest()->viewTrack(tracker);
    if (first.o.data && first.o.data->t) NorviaPush::saveConversions(first.o.data, build->requestId());
    build->handOver();
}

void buildCampaignNotification(const std::shared_ptr<ContentBuild>& build,
                               const std::shared_ptr<const PCampaignObject>& campaign) {
    const N& first = campaign->p.front().o;

    if (campaign->p.size() > 1) {
        // A carousel: the content extension reads the campaign back from the user info. It goes in
        // together with the category, so a best attempt delivered by the expiry (during the image
        // download, say) can already be shown by the extension.
        std::optional<UserInfo> userInfo;
        if (auto dictionary = model::asDictionary(*campaign); dictionary && dictionary->is_object())
            userInfo = *dictionary;
        build->mutate([&](MutableNotificationContent& content) {
            content.setCategoryIdentifier(CategoryHelper::kMultiMessageCategory);
            if (userInfo) content.setUserInfo(*userInfo);
            NorviaPush::setSoundFor(content, first);
        });
        if ((!first.cl || *first.cl == 0) && NorviaPush::passesImageRule(first.image)) {
            NorviaPush::setupNotificationsWithImage(
                build, *first.image,
                [campaign, userInfo](const std::shared_ptr<ContentBuild>& b,
                                     std::shared_ptr<NotificationAttachment> attachment) {
                    finishCampaign(b, *campaign, userInfo, attachment);
                });
            return;
        }
        finishCampaign(build, *campaign, userInfo, nullptr);
        return;
    }

    // One message: its buttons, and its image when it has a usable one; without one it goes plain.
    NorviaPush::addCategory(*build, first.actions, build->requestId());
    if (NorviaPush::passesImageRule(first.image)) {
        NorviaPush::setupNotificationsWithImage(
            build, *first.image,
            [campaign](const std::shared_ptr<ContentBuild>& b, std::shared_ptr<NotificationAttachment> attachment) {
                finishCampaign(b, *campaign, std::nullopt, attachment);
            });
        return;
    }
    finishCampaign(build, *campaign, std::nullopt, nullptr);
}

}  // namespace norvia
