#include "push/PushTaps.h"

namespace norvia {

void PushTaps::renotify(const platform::notifications::NotificationRequest& request) { (void)request; }

}  // namespace norvia
