// The delegate's key function: its type information and virtual table live in the SDK.
#include "NorviaVaask/NorviaVaaskDelegate.h"

namespace norvia {

NorviaVaaskDelegate::~NorviaVaaskDelegate() = default;

}  // namespace norvia
