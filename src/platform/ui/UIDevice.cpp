/*
 * Answers device and screen queries from two process-wide records, each behind its own mutex, that
 * setters can change and tests can reset. Names and idiom are fixed, and the machine identifier
 * comes from uname() unless an override is set. Of the setters, only the one for orientation posts
 * a notification.
 */
#include <sys/utsname.h>

#include <cstdlib>
#include <cstring>
#include <mutex>

#include "NorviaPlatform/NotificationCenter.h"
#include "NorviaPlatform/UIDevice.h"

namespace norvia::platform::ui {

namespace {

constexpr const char* kDefaultSystemVersion = "17.0";

struct DeviceState {
    std::mutex m;
    std::string systemVersion = kDefaultSystemVersion;
    std::optional<std::string> machineOverride;
    DeviceOrientation orientation = DeviceOrientation::portrait;
};

DeviceState& deviceState() {
    // Allocated and not deleted, so it can still be used while other static objects are destroyed
    // at exit.
    static DeviceState* s = new DeviceState();
    return *s;
}

struct ScreenState {
    std::mutex m;
    Rect bounds{0, 0, 390, 844};
    double scale = 3.0;
};

ScreenState& screenState() {
    static ScreenState* s = new ScreenState();
    return *s;
}

// Reads one decimal component starting at pos; moves pos past it and a following '.'.
int versionPart(const std::string& text, size_t& pos) {
    int value = 0;
    while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9') {
        // Stops growing once past 99999, so a long run of digits cannot overflow the int; the rest
        // is skipped. "12345678" yields 123456.
        if (value < 100000) value = value * 10 + (text[pos] - '0');
        ++pos;
    }
    if (pos < text.size() && text[pos] == '.') ++pos;
    // Without digits the result is 0, so "17" has minor version 0.
    return value;
}

}  // namespace

Device& Device::current() {
    static Device* d = new Device();
    return *d;
}

std::string Device::systemVersion() const {
    auto& s = deviceState();
    std::lock_guard<std::mutex> lk(s.m);
    return s.systemVersion;
}

void Device::setSystemVersion(const std::string& version) {
    auto& s = deviceState();
    std::lock_guard<std::mutex> lk(s.m);
    s.systemVersion = version;
}

bool Device::isSystemVersionAtLeast(int major, int minor) const {
    std::string v = systemVersion();
    size_t pos = 0;
    int vMajor = versionPart(v, pos);
    int vMinor = versionPart(v, pos);
    // The minor version matters only when the majors are equal: "17.0" is at least 16.5, but
    // "16.4" is not.
    return vMajor != major ? vMajor > major : vMinor >= minor;
}

std::string Device::systemName() const { return "iOS"; }
std::string Device::model() const { return "iPhone"; }
std::string Device::name() const { return "iPhone"; }
UserInterfaceIdiom Device::userInterfaceIdiom() const { return UserInterfaceIdiom::phone; }

std::string Device::machineIdentifier() const {
    {
        auto& s = deviceState();
        std::lock_guard<std::mutex> lk(s.m);
        // Any override that is set wins, even an empty string.
        if (s.machineOverride) return *s.machineOverride;
    }
    struct utsname info;
    std::memset(&info, 0, sizeof info);
    if (::uname(&info) != 0) return std::string();
    // The field is NUL-padded; keep every non-zero byte.
    std::string id;
    for (size_t i = 0; i < sizeof info.machine; ++i)
        if (info.machine[i] != '\0') id.push_back(info.machine[i]);
    return id;
}

void Device::setMachineIdentifierOverride(std::optional<std::string> identifier) {
    auto& s = deviceState();
    std::lock_guard<std::mutex> lk(s.m);
    s.machineOverride = std::move(identifier);
}

DeviceOrientation Device::orientation() const {
    auto& s = deviceState();
    std::lock_guard<std::mutex> lk(s.m);
    return s.orientation;
}

void Device::setOrientation(DeviceOrientation orientation) {
    {
        auto& s = deviceState();
        std::lock_guard<std::mutex> lk(s.m);
        // Setting the same orientation again posts nothing.
        if (s.orientation == orientation) return;
        s.orientation = orientation;
    }
    // Posted after unlocking, so an observer can call orientation(), which takes the same mutex.
    NotificationCenter::defaultCenter().post(DeviceOrientationDidChangeNotification, this);
}

// Restores the defaults without a notification, even when the orientation changes. The screen has
// its own reset.
void Device::resetForTesting() {
    auto& s = deviceState();
    std::lock_guard<std::mutex> lk(s.m);
    s.systemVersion = kDefaultSystemVersion;
    s.machineOverride.reset();
    s.orientation = DeviceOrientation::portrait;
}

Screen& Screen::main() {
    static Screen* s = new Screen();
    return *s;
}

Rect Screen::bounds() const {
    auto& s = screenState();
    std::lock_guard<std::mutex> lk(s.m);
    return s.bounds;
}

void Screen::setBounds(const Rect& bounds) {
    auto& s = screenState();
    std::lock_guard<std::mutex> lk(s.m);
    s.bounds = bounds;
}

double Screen::scale() const {
    auto& s = screenState();
    std::lock_guard<std::mutex> lk(s.m);
    return s.scale;
}

void Screen::setScale(double scale) {
    // Written this way round to refuse NaN as well as zero and negative values; the old scale then
    // stays.
    if (!(scale > 0)) return;
    auto& s = screenState();
    std::lock_guard<std::mutex> lk(s.m);
    s.scale = scale;
}

void Screen::resetForTesting() {
    auto& s = screenState();
    std::lock_guard<std::mutex> lk(s.m);
    // These repeat the initial values in ScreenState and must be changed together with them.
    s.bounds = Rect{0, 0, 390, 844};
    s.scale = 3.0;
}

}  // namespace norvia::platform::ui
