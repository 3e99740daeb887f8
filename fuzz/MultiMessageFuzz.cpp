// libFuzzer target: the user-info parser of both notification extensions (push or campaign
// record), the multi-message list built from the same user info, and the host's records.
#include <variant>

#include "FuzzSupport.h"
#include "NorviaVaask/RecordsHost.h"
#include "model/MultiMessage.h"

using namespace norvia;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    fuzz::silenceConsole();
    auto userInfo = model::parseJson(std::string_view(reinterpret_cast<const char*>(data), size));
    if (!userInfo) return 0;
    auto parsed = model::parsePushObj(*userInfo);
    MultiMessagePush list(*userInfo);
    if (!parsed) {
        if (list.p) fuzz::failed("a list from a payload that does not parse", userInfo->dump());
        return 0;
    }
    if (auto* push = std::get_if<PushObj>(&*parsed)) {
        NorviaReceivedObject received(push->aps, "id");
        (void)received;
        if (list.p && list.p->size() != 1) fuzz::failed("a plain push lists more than one message", userInfo->dump());
        return 0;
    }
    const auto& campaign = std::get<PCampaignObject>(*parsed);
    for (const auto& message : campaign.p) {
        NorviaReceivedObject received(message, "id");
        (void)received;
    }
    if (!list.p || *list.p != campaign.p) fuzz::failed("the list differs from the campaign", userInfo->dump());
    // What the service extension stores for the carousel reads back as the same list.
    auto stored = model::asDictionary(campaign);
    if (!stored) fuzz::failed("a campaign without a dictionary form", userInfo->dump());
    if (!(MultiMessagePush(*stored) == list))
        fuzz::failed("the stored campaign reads back differently", stored->dump());
    return 0;
}
