/*
 * Turns a notification's user info back into the records to show, and picks the view's height from
 * them. The user info is parsed once and read first as a single push, then as a campaign, which
 * gives one record per message. The size method repeats that whole reading, including the console
 * line on failure.
 */
#include "push/ContentExtension.h"

#include <string>

#include "NorviaPlatform/Console.h"
#include "NorviaPlatform/UIDevice.h"
#include "model/CampaignRecords.h"
#include "model/Codec.h"
#include "model/MultiMessage.h"
#include "model/PushRecords.h"
#include "push/NotificationBuilder.h"

namespace norvia {

namespace console = platform::console;

std::optional<NotificationObject> ContentExtension::getNotificationContent(
    const platform::notifications::NotificationRequest& request) {
    const auto& userInfo = request.content.userInfo;
    // The user info as JSON bytes, as the records are read from bytes.
    const auto data = NorviaPush::userInfoBytes(userInfo);
    if (!data) return std::nullopt;
    // Parsed once and read as either record, quietly: the failures go into this call's own line.
    std::string parseError;
    const auto json = model::detail::parseForDecoding(*data, &parseError);
    // Both errors start from this one: without parsed JSON neither decoding runs, and the printed
    // line still gives the parser's reason.
    const model::DecodeError notJSON{
        model::DecodeError::Kind::dataCorrupted, {}, "The given data was not valid JSON. " + parseError};
    model::DecodeError pushError = notJSON;
    // The push is tried first, so user info that decodes as both counts as a push.
    if (auto push = json ? model::decodeValue<PushObj>(*json, &pushError, true) : std::nullopt)
        return NotificationObject({NorviaReceivedObject(push->aps, request.identifier)});
    const std::string remembered = "Push Object failed " + pushError.description() + " ";
    model::DecodeError campaignError = notJSON;
    if (auto campaign = json ? model::decodeValue<PCampaignObject>(*json, &campaignError, true) : std::nullopt) {
        std::vector<NorviaReceivedObject> records;
        records.reserve(campaign->p.size());
        for (const auto& message : campaign->p) records.emplace_back(message, request.identifier);
        return NotificationObject(std::move(records));
    }
    console::print(remembered + "Push Campaign object failed " + campaignError.description());
    return std::nullopt;
}

platform::ui::Size ContentExtension::getPreferedContentSize(const platform::notifications::Notification& notification) {
    const double width = platform::ui::Screen::main().bounds().width;
    auto content = getNotificationContent(notification.request);
    // A campaign without messages gives an empty list, so emptiness is checked before front(). At
    // a width of 400 the height is 120 when el() is 3, otherwise 320, also when nothing decoded.
    if (content && !content->notification.empty() && content->notification.front().el() == 3) return {width, 120};
    return {width, 0.8 * width};
}

}  // namespace norvia
