// The ad feed's reply as the host holds it: an opaque record that the native-ad loader hands over and
// the native ad view takes. Its fields are the SDK's own.
#pragma once

#include "NorviaVaask/Export.h"

namespace norvia {

struct TavoObject;

}  // namespace norvia
