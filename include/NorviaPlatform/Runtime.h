// The object runtime's method tables: classes by name with a superclass chain, each holding
// implementations (IMPs) by selector name. Implementations are type-erased std::functions; a caller
// takes one back with the signature it was stored with. Lookups walk the superclass chain;
// method_exchangeImplementations swaps two entries the way the platform's runtime does, so code
// that dispatches through the table (the view controller's appearance methods) runs whatever
// implementation the entry holds now. Thread-safe; no lock is held while an implementation runs.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <typeindex>
#include <typeinfo>
#include <vector>

#include "NorviaPlatform/Export.h"

namespace norvia::platform::runtime {

struct ClassRecord;
struct MethodRecord;
using Class = ClassRecord*;    // lives for the process once registered
using Method = MethodRecord*;  // lives for the process once added

// A type-erased implementation.
class IMP {
public:
    IMP() = default;
    template <class Sig>
    static IMP make(std::function<Sig> fn) {
        IMP imp;
        if (fn) {
            imp.fn_ = std::make_shared<const std::function<Sig>>(std::move(fn));
            imp.type_ = std::type_index(typeid(Sig));
        }
        return imp;
    }
    // The function when it was stored with exactly this signature, else absent.
    template <class Sig>
    std::optional<std::function<Sig>> as() const {
        if (!fn_ || type_ != std::type_index(typeid(Sig))) return std::nullopt;
        return *static_cast<const std::function<Sig>*>(fn_.get());
    }
    explicit operator bool() const { return static_cast<bool>(fn_); }
    // Two IMPs are the same implementation when they share the stored function.
    bool operator==(const IMP& other) const { return fn_ == other.fn_; }

private:
    std::shared_ptr<const void> fn_;
    std::type_index type_ = std::type_index(typeid(void));
};

// The name the platform shows for a C++ class: the demangled type name with every namespace and
// enclosing scope left out, also inside template arguments ("demo::CartScreen" -> "CartScreen",
// "demo::Outer::Inner" -> "Inner", "demo::Tab<demo::Cart, 2>" -> "Tab<Cart, 2>"). The raw name
// when it cannot be demangled.
NORVIA_PLATFORM_API std::string plainTypeName(const std::type_info& type);

// The class registered under this name, or nullptr.
NORVIA_PLATFORM_API Class getClass(const std::string& name);
// Registers a class (superclass may be nullptr for a root class). Returns the existing class when
// the name is taken (its superclass is not changed).
NORVIA_PLATFORM_API Class registerClass(const std::string& name, Class superclass);
NORVIA_PLATFORM_API std::string className(Class cls);
NORVIA_PLATFORM_API Class superclass(Class cls);

// The method for the selector on cls or its nearest superclass that has one; nullptr when none.
NORVIA_PLATFORM_API Method getInstanceMethod(Class cls, const std::string& selector);
inline Method class_getInstanceMethod(Class cls, const std::string& selector) {
    return getInstanceMethod(cls, selector);
}
// Adds a method to cls itself. False (and nothing changes) when cls already has its own method for
// the selector (one inherited from a superclass does not count), or when cls or imp is null.
NORVIA_PLATFORM_API bool class_addMethod(Class cls, const std::string& selector, IMP imp,
                                         const std::string& types = "");
// Sets cls's own method, adding it when missing; returns the previous own implementation.
NORVIA_PLATFORM_API IMP class_replaceMethod(Class cls, const std::string& selector, IMP imp,
                                            const std::string& types = "");
// The implementation lookups on cls resolve to (walking superclasses); empty when none.
NORVIA_PLATFORM_API IMP class_getMethodImplementation(Class cls, const std::string& selector);
// Selector names of cls's own methods, sorted.
NORVIA_PLATFORM_API std::vector<std::string> class_copyMethodList(Class cls);

NORVIA_PLATFORM_API std::string method_getName(Method m);
NORVIA_PLATFORM_API IMP method_getImplementation(Method m);
// Returns the previous implementation.
NORVIA_PLATFORM_API IMP method_setImplementation(Method m, IMP imp);
// Swaps the implementations of the two methods atomically; nothing happens when either is null.
NORVIA_PLATFORM_API void method_exchangeImplementations(Method a, Method b);

// The implementation of selector on cls, as the given signature (absent when there is no method
// or it was stored with another signature).
template <class Sig>
std::optional<std::function<Sig>> implementation(Class cls, const std::string& selector) {
    return class_getMethodImplementation(cls, selector).template as<Sig>();
}

}  // namespace norvia::platform::runtime
