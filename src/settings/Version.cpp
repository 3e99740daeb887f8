// The library's own version: the numbers of the headers it was built with.
#include "NorviaVaask/Version.h"

namespace norvia {

const char* sdkVersion() { return NORVIA_VERSION_STRING; }

int sdkVersionNumber() { return NORVIA_VERSION_NUMBER; }

}  // namespace norvia
