// NorviaVaask: the SDK in one include. Brings in every public header of the SDK (and, through
// them, the platform types the host passes in).
#pragma once

#include "NorviaVaask/NorviaBuilder.h"
#include "NorviaVaask/NorviaVaaskDelegate.h"
#include "NorviaVaask/NorviaVaaskFacade.h"
#include "NorviaVaask/Storage.h"

#if __has_include("NorviaVaask/Device.h")
#include "NorviaVaask/Device.h"
#endif
#if __has_include("NorviaVaask/ZqCrash.h")
#include "NorviaVaask/ZqCrash.h"
#endif
#if __has_include("NorviaVaask/RecordsPush.h")
#include "NorviaVaask/RecordsPush.h"
#endif
#if __has_include("NorviaVaask/RecordsRegion.h")
#include "NorviaVaask/RecordsRegion.h"
#endif
#if __has_include("NorviaVaask/RecordsAds.h")
#include "NorviaVaask/RecordsAds.h"
#endif
