// Device identification: the machine identifier of the hardware and the display name of its model,
// sent in the registration and activity records.
#pragma once

#include <map>
#include <string>

#include "NorviaVaask/Device.h"

namespace norvia {

// The machine identifier of the hardware (uname's machine field). The environment variable
// "SIMULATOR_MODEL_IDENTIFIER", when set, takes precedence on any device.
std::string modelName();

// Turns the current machine identifier into the display name of its model.
class Device {
public:
    // Fills modelMap with the 111 known machine identifiers.
    Device();

    // Machine identifier -> model. Nothing changes it after construction.
    std::map<std::string, Model> modelMap;

    // Display name of the current hardware's model, or "Unrecognized" when its identifier is not
    // in modelMap.
    std::string getDeviceModel() const;
};

}  // namespace norvia
