// Campaign records: the reply of a campaign endpoint, a list of messages.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "model/Codec.h"
#include "model/PushRecords.h"

namespace norvia {

// One campaign message.
struct P {
    std::optional<std::vector<std::string>> i;  // impression tracker URLs
    N o;                                        // the message content
    std::optional<std::string> t;               // the message title

    bool operator==(const P&) const = default;

    static constexpr auto fields =
        std::make_tuple(model::opt("i", &P::i), model::req("o", &P::o), model::opt("t", &P::t));
};

// The campaign reply. Encoding and decoding give back an equal record, which the carousel relies
// on (the service extension stores the record's dictionary form as the notification's user info).
struct PCampaignObject {
    std::vector<P> p;  // the messages, in display order
    std::optional<std::vector<std::string>> t;

    bool operator==(const PCampaignObject&) const = default;

    static constexpr auto fields =
        std::make_tuple(model::req("p", &PCampaignObject::p), model::opt("t", &PCampaignObject::t));
};

}  // namespace norvia
