/*
 * Checks how a hardware identifier becomes a display name, first in the model list and its names,
 * then in the identifier table, and last through Device as a whole. The identifier comes from an
 * environment variable when that is set and from uname otherwise; it is then looked up in the
 * table, and the model found gives its name. An identifier outside the table gives "Unrecognized".
 * Tests that depend on the variable share a fixture that controls it, because the environment
 * belongs to the whole process.
 */
#include "NorviaVaask/Device.h"
#include "core/DeviceModel.h"

#include <gtest/gtest.h>
#include <sys/utsname.h>

#include <optional>
#include <set>
#include <string>

#include "EnvScope.h"

namespace norvia {
namespace {

constexpr const char* kSimulatorVariable = "SIMULATOR_MODEL_IDENTIFIER";

// Clears the simulator variable for one test (simulate() sets it) and puts the old value back afterwards.
class SimulatorEnvironment : public ::testing::Test {
protected:
    void simulate(const std::string& identifier) { simulator_.set(identifier.c_str()); }

private:
    // The null value means the variable starts out unset, which differs from being set to an empty
    // string.
    test::EnvScope simulator_{kSimulatorVariable, nullptr};
};

// Asks the system directly, to have a value to compare with modelName(). The structure is zeroed,
// so a failed call is reported and gives an empty string.
std::string unameMachine() {
    struct utsname info {};
    EXPECT_EQ(::uname(&info), 0);
    return info.machine;
}

TEST(ModelTest, EveryCaseHasADisplayNameOfItsOwnThatNamesItBack) {
    const auto& all = allModels();
    // Must hold before front() and back() are used on the list.
    ASSERT_EQ(all.size(), kModelCaseCount);
    EXPECT_EQ(all.front(), Model::simulator);
    EXPECT_EQ(all.back(), Model::unrecognized);
    // A set drops duplicates, so two models sharing a name would make it smaller than the list.
    std::set<std::string> names;
    for (Model m : all) {
        std::string name = rawValue(m);
        EXPECT_FALSE(name.empty());
        names.insert(name);
        EXPECT_EQ(modelFromRawValue(name), m) << name;
    }
    EXPECT_EQ(names.size(), all.size());  // display-name equality is case equality
}

TEST(ModelTest, InchMarkIsAStraightDoubleQuoteInsideTheName) {
    EXPECT_EQ(rawValue(Model::iPadPro9_7), "iPad Pro 9.7\"");
    EXPECT_EQ(rawValue(Model::iPadPro9_7_cell), "iPad Pro 9.7\" cellular");
    EXPECT_EQ(rawValue(Model::iPadPro12_9), "iPad Pro 12.9\"");
    EXPECT_EQ(rawValue(Model::iPadPro12_9_cell), "iPad Pro 12.9\" cellular");
    EXPECT_EQ(rawValue(Model::iPadPro2_12_9), "iPad Pro 2 12.9\"");
    EXPECT_EQ(rawValue(Model::iPadPro2_12_9_cell), "iPad Pro 2 12.9\" cellular");
}

// "?unrecognized?" is the name of a real case, while "Unrecognized" is merely the text given for
// an unknown identifier, so it names no model.
TEST(ModelTest, FromRawValueIsExactAndCaseSensitive) {
    EXPECT_EQ(modelFromRawValue("iPhone 7"), Model::iPhone7);
    EXPECT_EQ(modelFromRawValue("?unrecognized?"), Model::unrecognized);
    EXPECT_EQ(modelFromRawValue("iphone 7"), std::nullopt);
    EXPECT_EQ(modelFromRawValue("Unrecognized"), std::nullopt);
    EXPECT_EQ(modelFromRawValue("iPhone 7 "), std::nullopt);
    EXPECT_EQ(modelFromRawValue(""), std::nullopt);
}

TEST(DeviceMapTest, ReachesEveryModelButTheCellularPro2ndGen) {
    Device device;
    std::set<Model> mapped;
    // Turns the table round: what counts is which models are reached, not by how many identifiers.
    for (const auto& [identifier, model] : device.modelMap) mapped.insert(model);
    for (Model m : allModels()) {
        SCOPED_TRACE(rawValue(m));
        EXPECT_EQ(mapped.count(m), m == Model::iPadPro2ndGen_cell ? 0u : 1u);
    }
    // Several identifiers may share a model; a few known ones, and none beside the table.
    EXPECT_EQ(device.modelMap.at("iPhone10,3"), Model::iPhoneX);
    EXPECT_EQ(device.modelMap.at("iPhone10,6"), Model::iPhoneX);
    EXPECT_EQ(device.modelMap.at("x86_64"), Model::simulator);
    EXPECT_EQ(device.modelMap.at("i386"), Model::simulator);
    // An identifier missing from the table is not an error; the lookup then ends in
    // "Unrecognized".
    EXPECT_EQ(device.modelMap.count("iPhone10,1"), 0u);
    EXPECT_EQ(device.modelMap.count("iPhone15,2"), 0u);
}

TEST_F(SimulatorEnvironment, IdentifiersGiveTheirDisplayNames) {
    struct Case {
        const char* identifier;
        const char* name;
    };
    // Matching is exact, so a lower-case letter or a trailing space is enough to miss. The
    // identifier "unrecognized" is itself in the table and gives "?unrecognized?", unlike the
    // misses below it.
    const Case cases[] = {
        {"iPhone14,2", "iPhone 13 Pro"},
        {"x86_64", "simulator/sandbox"},
        {"i386", "simulator/sandbox"},
        {"iPhone10,3", "iPhone X"},
        {"iPhone10,6", "iPhone X"},
        {"iPhone9,1", "iPhone 7"},
        {"iPhone9,3", "iPhone 7"},
        {"iPad6,12", "iPad 5"},
        {"iPhone12,1", "iPhone11"},
        {"iPhone13,2", "iPhone 12"},
        {"iPad6,3", "iPad Pro 9.7\""},
        {"iPad13,11", "iPad Pro 12.9 inch 5th Gen"},
        {"iPad14,2", "iPad mini 6th Gen"},
        {"iPod1,1", "iPod 1"},
        {"unrecognized", "?unrecognized?"},
        // gaps and identifiers newer than the table
        {"iPhone10,1", "Unrecognized"},
        {"iPhone10,2", "Unrecognized"},
        {"iPad4,1", "Unrecognized"},
        {"iPad4,3", "Unrecognized"},
        {"iPad5,3", "Unrecognized"},
        {"iPad6,11", "Unrecognized"},
        {"iPhone15,2", "Unrecognized"},
        {"iphone14,2", "Unrecognized"},
        {"iPhone14,2 ", "Unrecognized"},
        {"", "Unrecognized"},
    };
    for (const auto& c : cases) {
        simulate(c.identifier);
        EXPECT_EQ(modelName(), c.identifier);
        EXPECT_EQ(Device().getDeviceModel(), c.name) << "identifier '" << c.identifier << "'";
    }
}

// The expected name is worked out from the table, because the machine running the test may or may
// not be listed.
TEST_F(SimulatorEnvironment, WithoutTheVariableTheMachineIdentifierIsUsed) {
    const std::string machine = unameMachine();
    EXPECT_EQ(modelName(), machine);
    Device device;
    auto found = device.modelMap.find(machine);
    const std::string expected = found == device.modelMap.end() ? "Unrecognized" : rawValue(found->second);
    EXPECT_EQ(device.getDeviceModel(), expected);
    if (machine == "x86_64" || machine == "i386") {
        EXPECT_EQ(expected, "simulator/sandbox");
    }
}

TEST_F(SimulatorEnvironment, TheVariableWinsOverTheMachineIdentifierEvenWhenEmpty) {
    simulate("iPad11,7");
    EXPECT_EQ(Device().getDeviceModel(), "iPad 8th Gen (WiFi+Cellular)");
    // An empty value still counts as set. Falling back to uname here would give
    // "simulator/sandbox" on an x86_64 machine.
    simulate("");
    EXPECT_EQ(modelName(), "");
    EXPECT_EQ(Device().getDeviceModel(), "Unrecognized");
}

}  // namespace
}  // namespace norvia
