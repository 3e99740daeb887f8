// The device (system version, model, machine identifier, orientation) and the main screen. Both are
// thread-safe; the host or a test sets what a real device would report.
#pragma once

#include <optional>
#include <string>

#include "NorviaPlatform/Export.h"
#include "NorviaPlatform/UIGeometry.h"

namespace norvia::platform::ui {

inline constexpr const char* DeviceOrientationDidChangeNotification = "UIDeviceOrientationDidChangeNotification";

// Values as the platform numbers them.
enum class DeviceOrientation : int {
    unknown = 0,
    portrait = 1,
    portraitUpsideDown = 2,
    landscapeLeft = 3,
    landscapeRight = 4,
    faceUp = 5,
    faceDown = 6,
};

// Interface orientation masks, as the platform's bits.
namespace InterfaceOrientationMask {
inline constexpr unsigned portrait = 1u << 1;                               // 2
inline constexpr unsigned landscapeLeft = 1u << 4;                          // 16
inline constexpr unsigned landscapeRight = 1u << 3;                         // 8
inline constexpr unsigned portraitUpsideDown = 1u << 2;                     // 4
inline constexpr unsigned landscape = landscapeLeft | landscapeRight;       // 24
inline constexpr unsigned all = portrait | landscape | portraitUpsideDown;  // 30
inline constexpr unsigned allButUpsideDown = portrait | landscape;          // 26
}  // namespace InterfaceOrientationMask

enum class UserInterfaceIdiom : int { unspecified = -1, phone = 0, pad = 1 };

class NORVIA_PLATFORM_API Device {
public:
    static Device& current();

    // "17.0" until the host or a test sets another version text.
    std::string systemVersion() const;
    void setSystemVersion(const std::string& version);
    // True when systemVersion() is at least major.minor (numeric comparison of its first two parts).
    bool isSystemVersionAtLeast(int major, int minor = 0) const;
    std::string systemName() const;  // "iOS"
    std::string model() const;       // "iPhone"
    std::string name() const;        // "iPhone"
    UserInterfaceIdiom userInterfaceIdiom() const;

    // The hardware's machine identifier: uname()'s machine field (e.g. "x86_64"), unless a test
    // installed an override.
    std::string machineIdentifier() const;
    void setMachineIdentifierOverride(std::optional<std::string> identifier);

    DeviceOrientation orientation() const;
    // Changing the orientation posts DeviceOrientationDidChangeNotification (object: this device) on
    // the calling thread; setting the same value posts nothing.
    void setOrientation(DeviceOrientation orientation);

#ifdef NORVIA_TEST_DRIVERS
    // Back to the defaults (version "17.0", no override, orientation portrait). For tests.
    void resetForTesting();
#endif  // NORVIA_TEST_DRIVERS

private:
    Device() = default;
};

class NORVIA_PLATFORM_API Screen {
public:
    static Screen& main();

    // Default 390 x 844 points at scale 3.
    Rect bounds() const;
    void setBounds(const Rect& bounds);
    double scale() const;
    void setScale(double scale);
    double nativeScale() const { return scale(); }

#ifdef NORVIA_TEST_DRIVERS
    // Back to the defaults (390 x 844 points at scale 3). For tests.
    void resetForTesting();
#endif  // NORVIA_TEST_DRIVERS

private:
    Screen() = default;
};

}  // namespace norvia::platform::ui
