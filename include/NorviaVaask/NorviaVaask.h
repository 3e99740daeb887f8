// NorviaVaask: the SDK in one include. Brings in every public header of the SDK (and, through
// them, the platform types the host passes in).
//
// Threads. The host calls the facade from any thread, and the views, view controllers and ad
// objects from the main thread (the one running RunLoop::main()). Errors never arrive as
// exceptions: they come as a delegate call, a completion's error or status text, or (for a call
// whose input does not fit) no completion at all. Delegates are held weakly, and each call arrives
// on the queue below; the SDK does not move a call to the main queue unless the table says so.
//
//   NorviaVaaskDelegate
//     notificationTokenChanged, norviaInited   the notification center's callback queue (token
//                                              equal to the stored one, refusal) or the URL
//                                              session's callback queue (the registration's reply)
//     handleURL                                the thread that called pushTrackOpen (the main one)
//     entered*RegionWith, locationChanged,
//     passLocation                             never called
//   AdBannerDelegate
//     bannerView(_, didFailToReceiveAdWithError) the URL session's callback queue
//     every other call                         the main queue
//   NorviaAdLoaderDelegate
//     adLoader(_, error)                       the URL session's callback queue
//     adLoaderDidFinishLoading                 the main queue
//   AppOpenAdDelegate
//     didFailToLoadAd                          the main queue, the URL session's callback queue or
//                                              the creatives' session queue (see the call)
//     addWillPresentFullScreenContent          the thread that started the load (the main one)
//     adDidDismissFullScreenContent            the main queue
//   InterstitialDelegate, HtmlAdDelegate       the main queue
//   VideoAdDelegate                            the main queue
//
//   Completions: sendTrack and the tracking sends, the facade's fetches and the feed requests
//   complete on the URL session's callback queue; the permission request's settings answer arrives on
//   the notification center's callback queue, and what it presents runs on the main queue; the
//   service extension's content handler runs on the main queue (after an image download) or on the
//   calling thread.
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
#include "NorviaVaask/Version.h"
#include "NorviaVaask/VideoAd.h"
#include "NorviaVaask/ZqCrashLogger.h"
#include "NorviaVaask/ZqCrashReporter.h"
