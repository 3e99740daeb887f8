/*
 * Exercises a registry of classes and methods looked up by name, and the shortening of C++ type
 * names. The test implementations append words to a log passed to them, so the log shows which
 * ones ran and in what order. Lookup goes from a class to its superclass and also checks the
 * signature asked for. Registered classes outlast a test, so names are made unique with a counter.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <string>
#include <typeinfo>
#include <vector>

#include "NorviaPlatform/Runtime.h"

using namespace norvia::platform::runtime;

namespace shop {
// These empty types exist for their scopes: a namespace, a nested one, an enclosing struct, an
// unnamed namespace and none.
struct Cart {};
namespace deep::er {
struct Screen {
    struct Inner {};
};
template <class T, int N>
struct Tab {};
}  // namespace deep::er
}  // namespace shop
namespace {
struct Hidden {};
}  // namespace
struct Global {};

namespace {
using Sig = void(std::vector<std::string>& log);
IMP logging(const std::string& text) {
    return IMP::make<Sig>([text](std::vector<std::string>& log) { log.push_back(text); });
}
// Looks the selector up anew on each call, so it follows an exchange made in between. A failed
// assertion returns from this helper only, before the empty result is used; the calling test
// carries on.
void call(Class cls, const std::string& sel, std::vector<std::string>& log) {
    auto imp = implementation<Sig>(cls, sel);
    ASSERT_TRUE(imp.has_value()) << sel;
    (*imp)(log);
}
// Classes live for the process: each run of a test registers its own, so repeating a test in one
// process (--gtest_repeat) starts from classes without methods.
std::string fresh(const std::string& name) {
    // One counter serves all names: the first two calls in a process might give RtSub1 and
    // RtBase2.
    static std::atomic<int> runs{0};
    return name + std::to_string(++runs);
}
}  // namespace

TEST(Runtime, LookupWalksSuperclassesAndAddMethodRefusesOwnDuplicates) {
    const std::string subName = fresh("RtSub");
    Class base = registerClass(fresh("RtBase"), nullptr);
    Class sub = registerClass(subName, base);
    EXPECT_EQ(registerClass(subName, nullptr), sub);  // existing class kept
    EXPECT_EQ(getClass(subName), sub);
    // Still base, although the second registration of this name passed no superclass.
    EXPECT_EQ(superclass(sub), base);
    EXPECT_EQ(getClass("RtNoSuchClass"), nullptr);

    EXPECT_TRUE(class_addMethod(base, "greet", logging("base")));
    EXPECT_FALSE(class_addMethod(base, "greet", logging("again")));
    EXPECT_FALSE(class_addMethod(base, "empty", IMP()));
    // The lookup returns the method held by base itself, not a copy made for sub.
    Method inherited = getInstanceMethod(sub, "greet");
    EXPECT_EQ(inherited, getInstanceMethod(base, "greet"));
    EXPECT_TRUE(class_addMethod(sub, "greet", logging("sub")));  // an override on the subclass
    EXPECT_NE(getInstanceMethod(sub, "greet"), inherited);
    EXPECT_EQ(getInstanceMethod(sub, "missing"), nullptr);

    std::vector<std::string> log;
    call(sub, "greet", log);
    call(base, "greet", log);
    EXPECT_EQ(log, (std::vector<std::string>{"sub", "base"}));
    EXPECT_FALSE(implementation<void(int)>(base, "greet").has_value());  // other signature
    EXPECT_EQ(method_getName(inherited), "greet");
}

TEST(Runtime, ExchangingSwapsImplementationsAndExchangingTwiceRestores) {
    Class cls = registerClass(fresh("RtSwap"), nullptr);
    ASSERT_TRUE(class_addMethod(cls, "original", logging("original")));
    // The added method calls the other selector, which after the exchange reaches the original.
    ASSERT_TRUE(class_addMethod(cls, "hook", IMP::make<Sig>([cls](std::vector<std::string>& log) {
                                    log.push_back("hook");
                                    // Before the exchange this would call itself without end, so
                                    // the test only ever enters through "original".
                                    call(cls, "hook", log);
                                })));
    Method a = getInstanceMethod(cls, "original");
    Method b = getInstanceMethod(cls, "hook");
    // Now "original" logs "hook" and calls "hook", which reaches the first implementation and logs
    // "original".
    method_exchangeImplementations(a, b);
    std::vector<std::string> log;
    call(cls, "original", log);
    EXPECT_EQ(log, (std::vector<std::string>{"hook", "original"}));

    method_exchangeImplementations(a, b);
    log.clear();
    call(cls, "original", log);
    EXPECT_EQ(log, (std::vector<std::string>{"original"}));
    method_exchangeImplementations(a, nullptr);  // ignored
    log.clear();
    call(cls, "original", log);
    EXPECT_EQ(log, (std::vector<std::string>{"original"}));
}

TEST(Runtime, PlainTypeNamesLeaveEveryScopeOut) {
    struct Local {};
    struct Case {
        const std::type_info& type;
        const char* name;
    };
    // Scopes are dropped inside template arguments too, at every depth, while pointers, numbers
    // and default arguments such as the map's allocator stay.
    const Case cases[] = {
        {typeid(Global), "Global"},
        {typeid(shop::Cart), "Cart"},
        {typeid(shop::deep::er::Screen), "Screen"},
        {typeid(shop::deep::er::Screen::Inner), "Inner"},
        {typeid(Hidden), "Hidden"},  // the anonymous namespace goes as well
        {typeid(Local), "Local"},    // as does the function of a local class
        {typeid(shop::deep::er::Tab<shop::Cart, 3>), "Tab<Cart, 3>"},
        {typeid(shop::deep::er::Tab<shop::deep::er::Tab<shop::Cart*, 1>, -2>), "Tab<Tab<Cart*, 1>, -2>"},
        {typeid(std::map<int, shop::Cart>), "map<int, Cart, less<int>, allocator<pair<int const, Cart> > >"},
        {typeid(int), "int"},
    };
    for (const Case& c : cases) EXPECT_EQ(plainTypeName(c.type), c.name) << c.type.name();
}
