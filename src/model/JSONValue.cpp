/*
 * Turns a JSONAny back into JSON by visiting its variant and picking a branch at compile time from
 * the held type. Containers go to the codec's writer with the same context.
 */
#include "model/JSONValue.h"

namespace norvia::model {

std::string JSONCodingKey::description() const { return "JSONCodingKey(stringValue: \"" + key + "\", intValue: nil)"; }

bool JsonCoder<JSONAny>::encode(const JSONAny& v, Json& out, EncodeContext& ctx) {
    return std::visit(
        [&](const auto& x) -> bool {
            using X = std::decay_t<decltype(x)>;
            if constexpr (std::is_same_v<X, double>) {
                // JSON has no form for NaN or infinity, so the encode fails and out is left
                // unassigned.
                if (!std::isfinite(x)) return ctx.fail("Cannot encode JSONAny");
                out = x;
                return true;
            } else if constexpr (std::is_same_v<X, JSONNull>) {
                out = nullptr;
                return true;
            } else if constexpr (std::is_same_v<X, JSONAny::Array> || std::is_same_v<X, JSONAny::Dictionary>) {
                return detail::write(x, out, ctx);
            } else {
                out = x;
                return true;
            }
        },
        v.value());
}

}  // namespace norvia::model
