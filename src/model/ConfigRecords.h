// Remote configuration records: the typed form of the configuration file fetched per API key.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "model/Codec.h"

namespace norvia {

// A switch pair.
struct VaskAutoconfig {
    // Three states: nullopt is neither true nor false, so code reading the switch has to pick its
    // own default when the value is unset.
    std::optional<bool> enabled;
    std::optional<bool> override;

    // Compares both switches, and an unset one differs from false: enabled unset against enabled
    // false gives unequal records. The static table below takes no part.
    bool operator==(const VaskAutoconfig&) const = default;

    // Ties each JSON key to its member. A member added to the struct but left out of this tuple
    // would still count in operator== while having no key here.
    static constexpr auto fields = std::make_tuple(model::opt("enabled", &VaskAutoconfig::enabled),
                                                   model::opt("override", &VaskAutoconfig::override));
};

// The endpoint lists.
struct ConfigUrls {
    // An unset list and an empty list are different values, so a reader has to rule out both
    // before taking the first element.
    std::optional<std::vector<std::string>> activity;
    std::optional<std::vector<std::string>> crash;
    std::optional<std::vector<std::string>> user;

    // Lists compare element by element, so the same entries in another order make two unequal
    // records.
    bool operator==(const ConfigUrls&) const = default;

    static constexpr auto fields =
        std::make_tuple(model::opt("activity", &ConfigUrls::activity), model::opt("crash", &ConfigUrls::crash),
                        model::opt("user", &ConfigUrls::user));
};

// One page filter of a prompt.
struct Filter {
    std::string key;
    std::string match;

    bool operator==(const Filter&) const = default;

    // Both entries use req, matching the plain strings above, which have no unset state to fall
    // back on.
    static constexpr auto fields =
        std::make_tuple(model::req("key", &Filter::key), model::req("match", &Filter::match));
};

// One category offered by a prompt.
struct Category {
    std::string label;
    std::string name;

    bool operator==(const Category&) const = default;

    static constexpr auto fields =
        std::make_tuple(model::req("label", &Category::label), model::req("name", &Category::name));
};

// Look and behaviour of a permission prompt.
struct PromtOptions {
    std::optional<std::vector<Category>> category;
    // Held as text, so code that wants a number has to convert it and deal with text that is not
    // one.
    std::optional<std::string> delay;
    std::optional<std::string> icon;
    std::optional<bool> onclick;
    std::optional<bool> onscroll;
    std::optional<std::string> stateButtonNegativePrompt;
    std::optional<std::string> stateButtonPositivePrompt;
    std::optional<std::string> stateTextPrompt;
    std::optional<std::string> buttonColor;
    std::optional<std::string> buttonTextColor;
    std::optional<std::string> description;
    std::optional<std::string> size;
    std::optional<std::string> stateTextGranted;
    std::optional<std::string> style;
    std::optional<std::string> textColor;
    std::optional<bool> visibility;

    bool operator==(const PromtOptions&) const = default;

    // Keys are in snake case and members in camel case, for example state_text_prompt for
    // stateTextPrompt. Renaming a member leaves the JSON form unchanged as long as its string here
    // stays the same.
    static constexpr auto fields = std::make_tuple(
        model::opt("category", &PromtOptions::category), model::opt("delay", &PromtOptions::delay),
        model::opt("icon", &PromtOptions::icon), model::opt("onclick", &PromtOptions::onclick),
        model::opt("onscroll", &PromtOptions::onscroll),
        model::opt("state_button_negative_prompt", &PromtOptions::stateButtonNegativePrompt),
        model::opt("state_button_positive_prompt", &PromtOptions::stateButtonPositivePrompt),
        model::opt("state_text_prompt", &PromtOptions::stateTextPrompt),
        model::opt("button_color", &PromtOptions::buttonColor),
        model::opt("button_text_color", &PromtOptions::buttonTextColor),
        model::opt("description", &PromtOptions::description), model::opt("size", &PromtOptions::size),
        model::opt("state_text_granted", &PromtOptions::stateTextGranted), model::opt("style", &PromtOptions::style),
        model::opt("text_color", &PromtOptions::textColor), model::opt("visibility", &PromtOptions::visibility));
};

// One permission prompt definition.
struct Prompt {
    std::string prompt;
    // Unset options differ from a PromtOptions whose members are all unset, so two prompts that
    // differ only in this are unequal.
    std::optional<PromtOptions> options;
    std::optional<std::vector<Filter>> filters;

    bool operator==(const Prompt&) const = default;

    static constexpr auto fields =
        std::make_tuple(model::req("prompt", &Prompt::prompt), model::opt("options", &Prompt::options),
                        model::opt("filters", &Prompt::filters));
};

// The push part of the configuration.
struct PushConfig {
    std::optional<bool> enabled;
    std::optional<bool> override;
    std::optional<std::vector<Prompt>> prompts;

    bool operator==(const PushConfig&) const = default;

    static constexpr auto fields =
        std::make_tuple(model::opt("enabled", &PushConfig::enabled), model::opt("override", &PushConfig::override),
                        model::opt("prompts", &PushConfig::prompts));
};

// The configuration file's root.
struct Config {
    // Shares its type with analytics, but the two are separate values: either can be set while the
    // other is unset.
    std::optional<VaskAutoconfig> consent;
    std::optional<VaskAutoconfig> analytics;
    std::optional<PushConfig> pushConfig;
    std::optional<ConfigUrls> url;

    // Equality reaches down through the nested records, so one changed option in one prompt makes
    // two whole configurations unequal.
    bool operator==(const Config&) const = default;

    static constexpr auto fields =
        std::make_tuple(model::opt("consent", &Config::consent), model::opt("analytics", &Config::analytics),
                        model::opt("push_config", &Config::pushConfig), model::opt("url", &Config::url));
};

}  // namespace norvia
