// The prompt page's text: the template, and how the cached configuration goes into its script.
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <ostream>
#include <string>

#include <nlohmann/json.hpp>

#include "TempAppGroup.h"
#include "core/Storage.h"
#include "push/PermissionPrompt.h"
#include "settings/Settings.h"

namespace norvia::test {
namespace {

TEST(PromptPageTest, TemplateNamesTheScriptAndHoldsOnePlaceholder) {
    const std::string host = settings::defaultValue(Setting::ScriptHost);
    const std::string page = NotificationPromtHelper::pageTemplate(host);
    EXPECT_EQ(page.size(), 710u);  // with the build's default script host
    EXPECT_EQ(page.rfind("<!DOCTYPE html>\n<html lang=\"en\">\n", 0), 0u);
    EXPECT_NE(page.find("<script async src=\"" + host + "/v2/mobile.js\"></script>"), std::string::npos);
    EXPECT_NE(page.find("<meta http-equiv=\"X-UA-Compatible\" content=\"ie=edge\">"), std::string::npos);
    EXPECT_NE(page.find("var _NVPC = AUTOCONF;"), std::string::npos);
    EXPECT_EQ(page.find("AUTOCONF"), page.rfind("AUTOCONF"));
    EXPECT_EQ(page.find('\r'), std::string::npos);
    // Another host changes only the script's address.
    EXPECT_EQ(NotificationPromtHelper::pageTemplate("http://127.0.0.1:8080").size(),
              710u - host.size() + std::string("http://127.0.0.1:8080").size());
}

struct LiteralCase {
    const char* name;
    std::optional<std::string> cached;
    std::string literal;
};

void PrintTo(const LiteralCase& c, std::ostream* os) { *os << c.name; }

class ConfigurationLiteralTest : public ::testing::TestWithParam<LiteralCase> {};

TEST_P(ConfigurationLiteralTest, Literal) {
    const LiteralCase& c = GetParam();
    const std::string literal = NotificationPromtHelper::configurationLiteral(c.cached);
    EXPECT_EQ(literal, c.literal);
    // Whatever went in, nothing in the literal can end the script element or a line of script.
    EXPECT_EQ(literal.find('<'), std::string::npos);
    EXPECT_EQ(literal.find("\xE2\x80\xA8"), std::string::npos);
    // And it reads back as the cached value, when there is one the SDK could read.
    if (c.literal != "null") {
        EXPECT_EQ(nlohmann::json::parse(literal), nlohmann::json::parse(*c.cached));
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cached, ConfigurationLiteralTest,
    ::testing::Values(LiteralCase{"absent", std::nullopt, "null"}, LiteralCase{"empty", std::string(""), "null"},
                      LiteralCase{"notJson", std::string("{\"a\":"), "null"},
                      LiteralCase{"trailingGarbage", std::string("{} x"), "null"},
                      LiteralCase{"tooDeep", std::string(200, '[') + std::string(200, ']'), "null"},
                      // Key order, numbers and literals as they were; spaces dropped.
                      LiteralCase{"plain", std::string(R"({ "z": 1, "a": [true, null, 2.5, "t"] })"),
                                  R"({"z":1,"a":[true,null,2.5,"t"]})"},
                      // Escapes that are part of the values stay; a quote or backslash is still one.
                      LiteralCase{"backslashes", std::string(R"({"p":"a\\b \"q\" \n \u00e9"})"),
                                  "{\"p\":\"a\\\\b \\\"q\\\" \\n \xC3\xA9\"}"},
                      LiteralCase{"scriptEnd", std::string(R"({"d":"</script><script>x()</script>"})"),
                                  R"({"d":"\u003c/script\u003e\u003cscript\u003ex()\u003c/script\u003e"})"},
                      LiteralCase{"commentAndAmp", std::string(R"({"d":"<!-- a & b -->"})"),
                                  R"({"d":"\u003c!-- a \u0026 b --\u003e"})"},
                      LiteralCase{"lineSeparators",
                                  std::string("{\"d\":\"a\xE2\x80\xA8"
                                              "b\xE2\x80\xA9"
                                              "c \\u2028\"}"),
                                  R"({"d":"a\u2028b\u2029c \u2028"})"},
                      LiteralCase{"keyEscaped", std::string(R"({"</script>":1})"), R"({"\u003c/script\u003e":1})"},
                      LiteralCase{"placeholderInside", std::string(R"({"AUTOCONF":"AUTOCONF"})"),
                                  R"({"AUTOCONF":"AUTOCONF"})"},
                      LiteralCase{"scalar", std::string("\"just text\""), "\"just text\""}),
    [](const ::testing::TestParamInfo<LiteralCase>& info) { return std::string(info.param.name); });

TEST(PromptPageTest, FillTakesOnlyTheConfigurationsSlotAndNotInsideTheValue) {
    const std::string tmpl = NotificationPromtHelper::pageTemplate("https://s.example");
    const std::string page = NotificationPromtHelper::fill(tmpl, R"({"k":"AUTOCONF"})");
    EXPECT_NE(page.find(R"(var _NVPC = {"k":"AUTOCONF"};)"), std::string::npos);
    EXPECT_EQ(page.size(), tmpl.size() - 8 + 16);
    EXPECT_EQ(NotificationPromtHelper::fill("no slot: AUTOCONF", "x"), "no slot: AUTOCONF");
}

// A script host that would close the attribute and the element, or that holds the placeholder, stays
// the script's address: escaped for the attribute, never filled.
TEST(PromptPageTest, ScriptHostIsOnlyEverTheScriptsAddress) {
    struct Case {
        const char* host;
        const char* src;  // the attribute's text
    };
    const Case cases[] = {
        {R"(https://s.example/"></script><script>alert(1)</script>)",
         "https://s.example/&quot;&gt;&lt;/script&gt;&lt;script&gt;alert(1)&lt;/script&gt;"},
        {"https://s.example/?a=1&b='2'", "https://s.example/?a=1&amp;b=&#39;2&#39;"},
        {"https://AUTOCONF.example", "https://AUTOCONF.example"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.host);
        const std::string page =
            NotificationPromtHelper::fill(NotificationPromtHelper::pageTemplate(c.host), R"({"k":1})");
        EXPECT_NE(page.find("<script async src=\"" + std::string(c.src) + "/v2/mobile.js\"></script>\n</head>"),
                  std::string::npos)
            << page;
        EXPECT_NE(page.find(R"(var _NVPC = {"k":1};)"), std::string::npos);
        // One element in the head, two in the page.
        size_t scripts = 0;
        for (size_t at = page.find("<script"); at != std::string::npos; at = page.find("<script", at + 1)) ++scripts;
        EXPECT_EQ(scripts, 2u);
    }
}

TEST(PromptPageTest, PageIsBuiltFromTheCachedTextAsStored) {
    TempAppGroup group;
    auto storage = std::make_shared<StorageManager>();
    NotificationPromtHelper helper(storage);
    const std::string tmpl = NotificationPromtHelper::pageTemplate(setting(Setting::ScriptHost));
    EXPECT_EQ(helper.getHtmlString(), NotificationPromtHelper::fill(tmpl, "null"));

    storage->set(std::string(R"({"u":"https://a.example/x?y=1","q":"say \"hi\""})"), StorageKey::nv_autoconf);
    EXPECT_EQ(helper.getHtmlString(),
              NotificationPromtHelper::fill(tmpl, R"({"u":"https://a.example/x?y=1","q":"say \"hi\""})"));
    const std::string page = helper.getHtmlString();
    EXPECT_NE(page.find(R"(var _NVPC = {"u":"https://a.example/x?y=1","q":"say \"hi\""};)"), std::string::npos);
}

}  // namespace
}  // namespace norvia::test
