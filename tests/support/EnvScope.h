// Sets or unsets an environment variable for the life of the object and puts the old state back
// when it goes (time-zone changes are applied with tzset() both ways).
#pragma once

#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>

namespace norvia::test {

class EnvScope {
public:
    // A null value unsets the variable for the scope.
    EnvScope(const char* name, const char* value) : name_(name) {
        if (const char* old = std::getenv(name)) old_ = old;
        apply(value);
    }
    EnvScope(const char* name, const std::string& value) : EnvScope(name, value.c_str()) {}
    ~EnvScope() { apply(old_ ? old_->c_str() : nullptr); }
    EnvScope(const EnvScope&) = delete;
    EnvScope& operator=(const EnvScope&) = delete;

    // Changes the value again within the scope; the state before the scope is still what returns.
    void set(const char* value) { apply(value); }

private:
    void apply(const char* value) const {
        if (value) ::setenv(name_.c_str(), value, 1);
        else ::unsetenv(name_.c_str());
        ::tzset();
    }

    std::string name_;
    std::optional<std::string> old_;
};

}  // namespace norvia::test
