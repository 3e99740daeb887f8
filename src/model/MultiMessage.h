// The payload parser (a notification's user info to a push record or a campaign record) and the
// message list of one delivered notification that the carousel pages through. Both extension
// processes use them: the service extension parses every incoming payload, the content extension
// turns the shown notification's user info back into its messages.
#pragma once

#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "model/CampaignRecords.h"
#include "model/PushRecords.h"

namespace norvia::model {

// What a notification's user info holds: a plain push, or a campaign object (the form in which
// the service extension stores a fetched campaign as the notification's user info).
using ParsedPayload = std::variant<PushObj, PCampaignObject>;

// True when the value can be written as JSON as it stands: a dictionary at the top whose values
// are strings, finite numbers, Booleans, nulls, lists and dictionaries only.
bool isValidJSONObject(const nlohmann::ordered_json& userInfo);
bool isValidJSONObject(const nlohmann::json& userInfo);

// Parses a notification's user info: a PushObj when it decodes as one, else a PCampaignObject,
// else absent. Prints nothing for a value that is not a valid JSON object; prints
// "JSON serialization failed " + reason when it cannot be written as JSON (text that is not
// UTF-8); prints "PUSH OBJECT FAILED " + the push decoding error before trying the campaign
// shape, and "PUSH PCampaignObj OBJECT FAILED " + the campaign decoding error when that fails
// too. Never throws.
std::optional<ParsedPayload> parsePushObj(const nlohmann::ordered_json& userInfo);
std::optional<ParsedPayload> parsePushObj(const nlohmann::json& userInfo);

// A readable one-line rendering of a user-info dictionary for log lines (compact JSON; bad UTF-8
// replaced; nesting beyond the codec's depth cap shown as "...").
std::string describeUserInfo(const nlohmann::ordered_json& userInfo);
std::string describeUserInfo(const nlohmann::json& userInfo);

}  // namespace norvia::model

namespace norvia {

// The messages of one delivered notification, in display order, whatever the payload's shape.
struct MultiMessagePush {
    std::optional<std::vector<P>> p;
    std::optional<bool> isMultiple;  // true when there is more than one message

    MultiMessagePush() = default;
    // From the user info of the notification being shown. Prints
    // "THIS IS CAMPAIGN OBJECT: " + the dictionary's description on every call. A campaign object
    // gives its messages (isMultiple true for more than one); a plain push with a message gives
    // that one message (its title, no impression trackers) and isMultiple false; anything else
    // leaves both fields absent. Never fails.
    explicit MultiMessagePush(const nlohmann::ordered_json& obj);
    explicit MultiMessagePush(const nlohmann::json& obj);

    bool operator==(const MultiMessagePush&) const = default;
};

}  // namespace norvia
