// NorviaVaask: the SDK in one include. Brings in every public header of the SDK (and, through
// them, the platform types the host passes in).
#pragma once

#include "NorviaVaask/AppOpenAd.h"
#include "NorviaVaask/BannerView.h"
#include "NorviaVaask/CustomNotificationView.h"
#include "NorviaVaask/Device.h"
#include "NorviaVaask/Export.h"
#include "NorviaVaask/HtmlAd.h"
#include "NorviaVaask/InterstitialAd.h"
#include "NorviaVaask/NativeAd.h"
#include "NorviaVaask/NorviaBuilder.h"
#include "NorviaVaask/NorviaNotificationView.h"
#include "NorviaVaask/NorviaVaaskDelegate.h"
#include "NorviaVaask/NorviaVaaskFacade.h"
#include "NorviaVaask/RecordsAds.h"
#include "NorviaVaask/RecordsHost.h"
#include "NorviaVaask/RecordsPush.h"
#include "NorviaVaask/RecordsRegion.h"
#include "NorviaVaask/TrackCompletion.h"
#include "NorviaVaask/VideoAd.h"
#include "NorviaVaask/ZqCrashLogger.h"
#include "NorviaVaask/ZqCrashReporter.h"
