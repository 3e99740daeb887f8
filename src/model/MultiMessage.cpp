// The payload parser and the multi-message list.
#include "model/MultiMessage.h"

#include "NorviaPlatform/Unicode.h"

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <utility>

#include "NorviaPlatform/Console.h"
#include "model/Codec.h"

namespace norvia::model {

namespace {

namespace console = platform::console;

// notUtf8 is kept apart from invalid because isValidJSONObject accepts it, while parse logs it and
// gives up.
enum class Check { valid, invalid, notUtf8 };

// Walks the whole value without recursion, so that a value nested to any depth is checked safely.
template <class J>
Check checkValue(const J& root) {
    // A list, string or number at the top level is refused before the walk starts.
    if (!root.is_object()) return Check::invalid;
    // Bad text is only remembered, and the walk goes on, because invalid outranks notUtf8: an
    // object with one broken string and one NaN gives invalid, whichever is met first.
    bool utf8 = true;
    // The stack holds pointers into root, not copies, so root must stay unchanged during the walk.
    // The last value pushed is visited first, which does not affect the result.
    std::vector<const J*> pending{&root};
    while (!pending.empty()) {
        const J* j = pending.back();
        pending.pop_back();
        switch (j->type()) {
            case nlohmann::json::value_t::object:
                for (auto it = j->begin(); it != j->end(); ++it) {
                    // Keys are checked like string values. Once one bad text is found, later text
                    // checks are skipped.
                    if (utf8 && !platform::isValidUTF8(it.key())) utf8 = false;
                    pending.push_back(&it.value());
                }
                break;
            case nlohmann::json::value_t::array:
                for (const auto& element : *j) pending.push_back(&element);
                break;
            case nlohmann::json::value_t::string:
                if (utf8 && !platform::isValidUTF8(j->template get_ref<const typename J::string_t&>())) utf8 = false;
                break;
            case nlohmann::json::value_t::number_float:
                if (!std::isfinite(j->template get<double>())) return Check::invalid;
                break;
            case nlohmann::json::value_t::null:
            case nlohmann::json::value_t::boolean:
            case nlohmann::json::value_t::number_integer:
            case nlohmann::json::value_t::number_unsigned: break;
            default:  // binary or discarded values have no JSON form
                return Check::invalid;
        }
    }
    return utf8 ? Check::valid : Check::notUtf8;
}

// Tries PushObj first and PCampaignObject second, so a payload that fits both shapes comes back as
// a PushObj. Each failed try is logged, and nullopt means that the check or both tries failed.
template <class J>
std::optional<ParsedPayload> parse(const J& userInfo) {
    switch (checkValue(userInfo)) {
        case Check::invalid: return std::nullopt;
        case Check::notUtf8:
            console::print("JSON serialization failed The user info holds text that is not valid UTF-8.");
            return std::nullopt;
        case Check::valid: break;
    }
    // Each shape is decoded straight into the result.
    std::optional<ParsedPayload> result(std::in_place, std::in_place_type<PushObj>);
    DecodeContext pushContext;
    if (detail::read(userInfo, std::get<PushObj>(*result), pushContext)) return result;
    console::print("PUSH OBJECT FAILED " + pushContext.error().description());
    // Replaces the PushObj, which the failed read may have partly filled, with a fresh campaign
    // object.
    result.emplace(std::in_place_type<PCampaignObject>);
    // A second context keeps the first try's error out of the campaign message.
    DecodeContext campaignContext;
    if (detail::read(userInfo, std::get<PCampaignObject>(*result), campaignContext)) return result;
    console::print("PUSH PCampaignObj OBJECT FAILED " + campaignContext.error().description());
    return std::nullopt;
}

template <class J>
void describe(const J& j, std::string& out, std::size_t depth) {
    if (j.is_object() || j.is_array()) {
        // Bounds the recursion. Containers at depths 0 to kMaxJsonDepth - 1 are opened and a
        // deeper one prints as "...", while a plain value at the limit is still written.
        if (depth >= kMaxJsonDepth) {
            out += "...";
            return;
        }
        const bool object = j.is_object();
        out += object ? '{' : '[';
        bool first = true;
        for (auto it = j.begin(); it != j.end(); ++it) {
            if (!first) out += ',';
            first = false;
            // Only objects have keys; nlohmann's key() throws on an array iterator.
            if (object) {
                // Wrapping the key in a J lets dump add the quotes and escapes. The replace
                // handler substitutes invalid UTF-8, where the default one would throw.
                out += J(it.key()).dump(-1, ' ', false, J::error_handler_t::replace);
                out += ':';
            }
            describe(it.value(), out, depth + 1);
        }
        out += object ? '}' : ']';
        return;
    }
    try {
        out += j.dump(-1, ' ', false, J::error_handler_t::replace);
    } catch (...) {
        out += "?";  // a value without a text form (binary)
    }
}

template <class J>
std::string description(const J& userInfo) {
    std::string out;
    describe(userInfo, out, 0);
    return out;
}

}  // namespace

// Also true for an object holding text that is not valid UTF-8, so a true result does not promise
// that parsePushObj returns a value.
bool isValidJSONObject(const nlohmann::ordered_json& userInfo) { return checkValue(userInfo) != Check::invalid; }
bool isValidJSONObject(const nlohmann::json& userInfo) { return checkValue(userInfo) != Check::invalid; }

std::optional<ParsedPayload> parsePushObj(const nlohmann::ordered_json& userInfo) { return parse(userInfo); }
std::optional<ParsedPayload> parsePushObj(const nlohmann::json& userInfo) { return parse(userInfo); }

std::string describeUserInfo(const nlohmann::ordered_json& userInfo) { return description(userInfo); }
std::string describeUserInfo(const nlohmann::json& userInfo) { return description(userInfo); }

}  // namespace norvia::model

namespace norvia {

namespace {

// Brings both payload shapes to one list: a campaign hands over its own messages, a push becomes a
// list of one. If parsing fails or the push has no message, the default MultiMessagePush is
// returned.
template <class J>
MultiMessagePush messagesOf(const J& obj) {
    auto parsed = model::parsePushObj(obj);
    // Runs for every payload, whatever its shape and even when parsing failed, and comes after the
    // parser's own log lines.
    platform::console::print("THIS IS CAMPAIGN OBJECT: " + model::describeUserInfo(obj));
    MultiMessagePush result;
    if (!parsed) return result;
    if (auto* campaign = std::get_if<PCampaignObject>(&*parsed)) {
        // The count is read before the next line moves the list away. Zero or one message gives
        // false, two give true.
        result.isMultiple = campaign->p.size() > 1;
        result.p = std::move(campaign->p);
        return result;
    }
    // The campaign case has returned by now, and parse produces only these two shapes, so this get
    // cannot throw.
    auto& alert = std::get<PushObj>(*parsed).aps.notificationBody;
    if (!alert.n) return result;
    P message;
    message.i = std::vector<std::string>{};
    // Moving out of alert is possible because it refers into parsed, which this function owns and
    // does not read again.
    message.o = std::move(*alert.n);
    message.t = std::move(alert.title);
    result.p = std::vector<P>{std::move(message)};
    result.isMultiple = false;
    return result;
}

}  // namespace

// Delegates to the move constructor with the finished list, so both JSON types share one template.
MultiMessagePush::MultiMessagePush(const nlohmann::ordered_json& obj) : MultiMessagePush(messagesOf(obj)) {}
MultiMessagePush::MultiMessagePush(const nlohmann::json& obj) : MultiMessagePush(messagesOf(obj)) {}

}  // namespace norvia
