// The models of the public Device.h: their display names, in the enumeration's order.
#include "NorviaVaask/Device.h"

#include <array>
#include <cstddef>

namespace norvia {

namespace {

// Pairs a model with its display text. The row carries the model although its position already
// implies it, so that the order check below can compare the two at compile time.
struct ModelName {
    // Must equal the row's index in kModelNames; rawValue relies on that and never reads this
    // field, while the text lookup and allModels return it.
    Model model;
    // Points to a string literal, so it stays valid for the whole run and needs no owner.
    const char* name;
};

// Indexed by the case's position in the enumeration.
constexpr std::array<ModelName, kModelCaseCount> kModelNames{{
    {Model::simulator, "simulator/sandbox"},
    {Model::iPod1, "iPod 1"},
    {Model::iPod2, "iPod 2"},
    {Model::iPod3, "iPod 3"},
    {Model::iPod4, "iPod 4"},
    {Model::iPod5, "iPod 5"},
    {Model::iPad2, "iPad 2"},
    {Model::iPad3, "iPad 3"},
    {Model::iPad4, "iPad 4"},
    {Model::iPad5, "iPad 5"},
    {Model::iPhone4, "iPhone 4"},
    {Model::iPhone4S, "iPhone 4S"},
    {Model::iPhone5, "iPhone 5"},
    {Model::iPhone5S, "iPhone 5S"},
    {Model::iPhone5C, "iPhone 5C"},
    {Model::iPadMini1, "iPad Mini 1"},
    {Model::iPadMini2, "iPad Mini 2"},
    {Model::iPadMini3, "iPad Mini 3"},
    {Model::iPadAir1, "iPad Air 1"},
    {Model::iPadAir2, "iPad Air 2"},
    {Model::iPadPro9_7, "iPad Pro 9.7\""},
    {Model::iPadPro9_7_cell, "iPad Pro 9.7\" cellular"},
    {Model::iPadPro12_9, "iPad Pro 12.9\""},
    {Model::iPadPro12_9_cell, "iPad Pro 12.9\" cellular"},
    {Model::iPadPro2_12_9, "iPad Pro 2 12.9\""},
    {Model::iPadPro2_12_9_cell, "iPad Pro 2 12.9\" cellular"},
    {Model::iPhone6, "iPhone 6"},
    {Model::iPhone6plus, "iPhone 6 Plus"},
    {Model::iPhone6S, "iPhone 6S"},
    {Model::iPhone6Splus, "iPhone 6S Plus"},
    {Model::iPhoneSE, "iPhone SE"},
    {Model::iPhone7, "iPhone 7"},
    {Model::iPhone7plus, "iPhone 7 Plus"},
    {Model::iPhone8, "iPhone 8"},
    {Model::iPhone8plus, "iPhone 8 Plus"},
    {Model::iPhoneX, "iPhone X"},
    {Model::iPhoneXS, "iPhone XS"},
    {Model::iPhoneXSMax, "iPhone XSMax"},
    {Model::iPhoneXSMaxChina, "iPhone XSMaxChina"},
    {Model::iPhoneXR, "iPhone XR"},
    {Model::iPhone11, "iPhone11"},
    {Model::iPhone11Pro, "iPhone11Pro"},
    {Model::iPhone11ProMax, "iPhone11ProMax"},
    {Model::iPhoneSE2ndGen, "iPhone SE 2nd Gen"},
    {Model::iPhone12Mini, "iPhone 12 Mini"},
    {Model::iPhone12, "iPhone 12"},
    {Model::iPhone12Pro, "iPhone 12 Pro"},
    {Model::iPhone12ProMax, "iPhone 12 Pro Max"},
    {Model::iPhone13Pro, "iPhone 13 Pro"},
    {Model::iPhone13ProMax, "iPhone 13 Pro Max"},
    {Model::iPhone13Mini, "iPhone 13 Mini"},
    {Model::iPhone13, "iPhone 13"},
    {Model::iPadPro2ndGen_cell, "iPad Pro 2nd Gen (WiFi+Cellular)"},
    {Model::iPadPro105inch2ndGen, "iPad Pro 10.5-inch 2nd Gen"},
    {Model::iPad6thGenWiFi, "iPad 6th Gen (WiFi)"},
    {Model::iPad6thGen_cell, "iPad 6th Gen (WiFi+Cellular)"},
    {Model::iPad7thGen102inchWiFi, "iPad 7th Gen 10.2-inch (WiFi)"},
    {Model::iPad7thGen102inch_cell, "iPad 7th Gen 10.2-inch (WiFi+Cellular)"},
    {Model::iPadPro11inch3rdGenWiFi, "iPad Pro 11 inch 3rd Gen (WiFi)"},
    {Model::iPadPro11inch3rdGenTB_WiFi, "iPad Pro 11 inch 3rd Gen (1TB, WiFi)"},
    {Model::iPadPro11inch3rdGen_cell, "iPad Pro 11 inch 3rd Gen (WiFi+Cellular)"},
    {Model::iPadPro11inch3rdGen1Tb_cell, "iPad Pro 11 inch 3rd Gen (1TB, WiFi+Cellular)"},
    {Model::iPadPro129inch3rdGenWiFi, "iPad Pro 12.9 inch 3rd Gen (WiFi)"},
    {Model::iPadPro129inch3rdGen1TBWiFi, "iPad Pro 12.9 inch 3rd Gen (1TB, WiFi)"},
    {Model::iPadPro129inch3rdGen_cell, "iPad Pro 12.9 inch 3rd Gen (WiFi+Cellular)"},
    {Model::iPadPro129inch3rdGen1T_cell, "iPad Pro 12.9 inch 3rd Gen (1TB, WiFi+Cellular)"},
    {Model::iPadPro11inch4thGenWiFi, "iPad Pro 11 inch 4th Gen (WiFi)"},
    {Model::iPadPro11inch4thGen_cell, "iPad Pro 11 inch 4th Gen (WiFi+Cellular)"},
    {Model::iPadPro129inch4thGenWiFi, "iPad Pro 12.9 inch 4th Gen (WiFi)"},
    {Model::iPadPro129inch4thGen_cell, "iPad Pro 12.9 inch 4th Gen (WiFi+Cellular)"},
    {Model::iPadmini5thGenWifi, "iPad mini 5th Gen (WiFi)"},
    {Model::iPadmini5thGen, "iPad mini 5th Gen"},
    {Model::iPadAir3rdGenWifi, "iPad Air 3rd Gen (WiFi)"},
    {Model::iPadAir3rdGen, "iPad Air 3rd Gen"},
    {Model::iPad8thGenWiFi, "iPad 8th Gen (WiFi)"},
    {Model::iPad8thGen_cell, "iPad 8th Gen (WiFi+Cellular)"},
    {Model::iPad9thGen, "iPad 9th Gen"},
    {Model::iPadmini6thGen, "iPad mini 6th Gen"},
    {Model::iPadAir4thGenWiFi, "iPad Air 4th Gen (WiFi)"},
    {Model::iPadAir4thGen_cell, "iPad Air 4th Gen (WiFi+Cellular)"},
    {Model::iPadPro11inch5thGen, "iPad Pro 11 inch 5th Gen"},
    {Model::iPadPro129inch5thGen, "iPad Pro 12.9 inch 5th Gen"},
    {Model::unrecognized, "?unrecognized?"},
}};

// Walks the table during compilation and compares each row's model with its index. It also catches
// a missing row: std::array value-initializes the entries left out, so their model is 0, which
// differs from any index above 0.
constexpr bool namesFollowDeclarationOrder() {
    for (std::size_t i = 0; i < kModelNames.size(); ++i)
        if (static_cast<std::size_t>(kModelNames[i].model) != i) return false;
    return true;
}
// Guards the direct indexing in rawValue. If two rows were swapped, say "iPod 1" and "iPod 2",
// both models would show the other's name at run time; here the build stops instead.
static_assert(namesFollowDeclarationOrder(), "display-name table out of step with Model");
// Ties the case count to the last enumerator. A case added after unrecognized, or a count left
// unchanged after an insertion, fails here, so new models go before unrecognized and
// kModelCaseCount moves with them.
static_assert(static_cast<std::size_t>(Model::unrecognized) + 1 == kModelCaseCount);

}  // namespace

// Finds the name by position rather than by search, which costs the same for any model. The text
// is also the key for modelFromRawValue, so changing a spelling changes what that function
// accepts.
std::string rawValue(Model model) {
    auto index = static_cast<std::size_t>(model);
    // An enum can hold a value outside its declared cases after a cast. Such a value gives an
    // empty string instead of a read past the table's end.
    if (index >= kModelNames.size()) return {};
    return kModelNames[index].name;
}

// Scans the names in table order and needs an exact match, including case and spaces: "iPhone11"
// gives Model::iPhone11, while "iPhone 11" gives nothing. With two equal names, the earlier row
// would win.
std::optional<Model> modelFromRawValue(const std::string& text) {
    for (const auto& entry : kModelNames)
        if (text == entry.name) return entry.model;
    // Unknown text is reported as absent and not as Model::unrecognized, which is returned just
    // for its own text, "?unrecognized?".
    return std::nullopt;
}

// Lists the models in declaration order, with simulator first and unrecognized last, so callers
// that want real devices have to leave those two out.
const std::vector<Model>& allModels() {
    // Built on the first call and kept until the program ends, so the returned reference stays
    // valid. The language makes this initialization run once even when several threads arrive
    // together.
    static const std::vector<Model> models = [] {
        std::vector<Model> all;
        all.reserve(kModelNames.size());
        for (const auto& entry : kModelNames) all.push_back(entry.model);
        return all;
    }();
    return models;
}

}  // namespace norvia
