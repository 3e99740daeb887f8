/*
 * Keeps a process-wide table of classes and their methods, whose implementations can be looked up,
 * added, replaced and exchanged while the program runs. Lookup climbs from a class through its
 * superclasses; adding, replacing and listing look at the class's own methods only. One registry
 * mutex guards the class map, the method maps and each imp. Names and superclass links are set
 * before a record is handed out and do not change afterwards, so they are read without the lock.
 * Records are never removed, which keeps the returned pointers valid.
 */
#include "NorviaPlatform/Runtime.h"

#include <cxxabi.h>

#include <algorithm>
#include <cstdlib>
#include <map>
#include <mutex>

namespace norvia::platform::runtime {

struct MethodRecord {
    std::string name;
    std::string types;
    IMP imp;  // guarded by the registry mutex
};

struct ClassRecord {
    std::string name;
    Class superclass = nullptr;
    std::map<std::string, std::unique_ptr<MethodRecord>> methods;  // own methods
};

namespace {

struct Registry {
    std::mutex m;
    std::map<std::string, std::unique_ptr<ClassRecord>> classes;
};

Registry& registry() {
    static Registry* r = new Registry();  // lives for the process; classes and methods never go away
    return *r;
}

// The caller must hold the registry mutex. The nearest class that has the selector wins, so a
// subclass's method hides an inherited one; a null class gives nullptr.
Method lookupLocked(Class cls, const std::string& selector) {
    for (Class c = cls; c; c = c->superclass) {
        auto it = c->methods.find(selector);
        if (it != c->methods.end()) return it->second.get();
    }
    return nullptr;
}

// Drops every qualifier ("a::b::") from a demangled type name. Each bracket level remembers where
// its current name began, so a qualifier that is itself a template ("Outer<int>::") or a function
// ("make()::" of a local class) goes as a whole, and names inside template arguments lose theirs.
std::string withoutQualifiers(const std::string& name) {
    std::string out;
    out.reserve(name.size());
    // One entry per open bracket, plus a base entry for the top level. "std::map<a::K, b::V>"
    // loses "std" at the base, then "a" and "b" inside the brackets, and ends as "map<K, V>".
    std::vector<std::size_t> nameStart{0};
    for (std::size_t i = 0; i < name.size(); ++i) {
        const char c = name[i];
        if (c == ':' && i + 1 < name.size() && name[i + 1] == ':') {
            // Cuts back to where the current name began. In "Outer<int>::In" the closing bracket
            // has already returned to the base level, so all of "Outer<int>" goes and "In"
            // remains.
            out.erase(nameStart.back());
            ++i;
            continue;
        }
        out.push_back(c);
        switch (c) {
            case '<':
            case '(':
            case '[':
            case '{': nameStart.push_back(out.size()); break;
            case '>':
            case ')':
            case ']':
            case '}':
                // The base entry is never popped, so an unmatched closer, as in "operator>",
                // cannot leave back() without an element.
                if (nameStart.size() > 1) nameStart.pop_back();
                break;
            case ',':
            case ' ':
            case '*':
            // A new name starts after a separator: "const a::T" keeps "const " and becomes "const
            // T".
            case '&': nameStart.back() = out.size(); break;
            default: break;
        }
    }
    return out;
}

}  // namespace

std::string plainTypeName(const std::type_info& type) {
    int status = 0;
    char* demangled = abi::__cxa_demangle(type.name(), nullptr, nullptr, &status);
    // A name that cannot be demangled is returned in its raw form. The demangler allocates its
    // result with malloc, hence free on both paths.
    if (status != 0 || !demangled) {
        std::free(demangled);
        return type.name();
    }
    std::string name = withoutQualifiers(demangled);
    std::free(demangled);
    return name;
}

Class getClass(const std::string& name) {
    auto& r = registry();
    std::lock_guard<std::mutex> lk(r.m);
    auto it = r.classes.find(name);
    return it == r.classes.end() ? nullptr : it->second.get();
}

Class registerClass(const std::string& name, Class superclass) {
    auto& r = registry();
    std::lock_guard<std::mutex> lk(r.m);
    auto& slot = r.classes[name];
    // The first registration wins: a repeated name returns the existing record, and the superclass
    // passed with it is ignored.
    if (!slot) {
        slot = std::make_unique<ClassRecord>();
        slot->name = name;
        slot->superclass = superclass;
    }
    return slot.get();
}

std::string className(Class cls) { return cls ? cls->name : std::string(); }

Class superclass(Class cls) { return cls ? cls->superclass : nullptr; }

Method getInstanceMethod(Class cls, const std::string& selector) {
    if (!cls) return nullptr;
    std::lock_guard<std::mutex> lk(registry().m);
    // The result may belong to a superclass; setting its implementation then changes every class
    // that inherits it.
    return lookupLocked(cls, selector);
}

bool class_addMethod(Class cls, const std::string& selector, IMP imp, const std::string& types) {
    if (!cls || !imp) return false;
    std::lock_guard<std::mutex> lk(registry().m);
    auto& slot = cls->methods[selector];
    // Only the class's own methods count here, so adding a selector that a superclass already has
    // succeeds and overrides it. An existing own method is left as it was.
    if (slot) return false;
    slot = std::make_unique<MethodRecord>();
    slot->name = selector;
    slot->types = types;
    slot->imp = std::move(imp);
    return true;
}

IMP class_replaceMethod(Class cls, const std::string& selector, IMP imp, const std::string& types) {
    if (!cls) return IMP();
    std::lock_guard<std::mutex> lk(registry().m);
    auto& slot = cls->methods[selector];
    // An existing method keeps its recorded types, and the argument is ignored. For a new one the
    // swap below hands back an empty IMP, which tells the caller nothing was replaced, even if a
    // superclass has the selector.
    if (!slot) {
        slot = std::make_unique<MethodRecord>();
        slot->name = selector;
        slot->types = types;
    }
    std::swap(slot->imp, imp);
    return imp;
}

IMP class_getMethodImplementation(Class cls, const std::string& selector) {
    if (!cls) return IMP();
    std::lock_guard<std::mutex> lk(registry().m);
    Method m = lookupLocked(cls, selector);
    // Copied under the lock, so the caller can invoke it with no lock held while another thread
    // replaces the method.
    return m ? m->imp : IMP();
}

std::vector<std::string> class_copyMethodList(Class cls) {
    std::vector<std::string> names;
    if (!cls) return names;
    std::lock_guard<std::mutex> lk(registry().m);
    for (const auto& [name, m] : cls->methods) names.push_back(name);
    return names;
}

std::string method_getName(Method m) { return m ? m->name : std::string(); }

IMP method_getImplementation(Method m) {
    if (!m) return IMP();
    std::lock_guard<std::mutex> lk(registry().m);
    return m->imp;
}

IMP method_setImplementation(Method m, IMP imp) {
    if (!m) return IMP();
    std::lock_guard<std::mutex> lk(registry().m);
    std::swap(m->imp, imp);
    return imp;
}

void method_exchangeImplementations(Method a, Method b) {
    if (!a || !b) return;
    std::lock_guard<std::mutex> lk(registry().m);
    // Only the implementations trade places; each record keeps its own name and types.
    std::swap(a->imp, b->imp);
}

}  // namespace norvia::platform::runtime
