# Settings of the build: the maker's hosts and the fixed pages. They are written into the SDK's own
# bundle (NorviaVaask.bundle/Info.plist) beside the library; a host or a test points the SDK at another
# bundle to change them at run time.
set(NORVIA_SDK_BUNDLE_ID      "com.norvia.NorviaVaask"              CACHE STRING "Identifier of the SDK's own bundle")
set(NORVIA_SDK_VERSION        "2.0.0"                               CACHE STRING "CFBundleShortVersionString of the SDK")
set(NORVIA_TRACKING_HOST      "https://tr.norvia.io"                CACHE STRING "Tracking server base URL")
set(NORVIA_CONFIG_HOST        "https://cdn.norvia.io"               CACHE STRING "Configuration CDN base URL")
set(NORVIA_AD_FEED_BASE       "https://ads.norvia.io"               CACHE STRING "Ad feed server base URL")
set(NORVIA_CRASH_REPORT_BASE  "https://crash.norvia.io"             CACHE STRING "Crash report server base URL")
set(NORVIA_SCRIPT_HOST        "https://js.norvia.io"                CACHE STRING "Script host of the prompt page")
set(NORVIA_INTERSTITIAL_LANDING "https://www.norvia.io"             CACHE STRING "Landing page of the interstitial ad")
set(NORVIA_VIDEO_SAMPLE_URL   "https://media.norvia.io/sample.mp4"  CACHE STRING "Sample video of the video ad")
set(NORVIA_STORE_PAGE_URL     "https://apps.norvia.io/app"          CACHE STRING "Click-through store page of the video and HTML ads")
set(NORVIA_HTML_AD_PAGE       "https://media.norvia.io/ad.html"     CACHE STRING "Built-in page of the HTML ad")
set(NORVIA_PAGE_ID            "norvia"                              CACHE STRING "Page identifier")

set(NORVIA_SETTINGS_DEFINITIONS NORVIA_SDK_BUNDLE_ID="${NORVIA_SDK_BUNDLE_ID}")

set(NORVIA_BUNDLE_DIR ${CMAKE_BINARY_DIR}/bin/NorviaVaask.bundle)
configure_file(${CMAKE_SOURCE_DIR}/cmake/NorviaVaask.Info.plist.in ${NORVIA_BUNDLE_DIR}/Info.plist @ONLY)
file(GLOB NORVIA_BUNDLE_RESOURCES CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/resources/*)
add_custom_target(norvia_sdk_bundle ALL
  COMMAND ${CMAKE_COMMAND} -E make_directory ${NORVIA_BUNDLE_DIR}
  COMMAND ${CMAKE_COMMAND} -E copy_if_different ${NORVIA_BUNDLE_RESOURCES} ${NORVIA_BUNDLE_DIR}/
  DEPENDS ${NORVIA_BUNDLE_RESOURCES}
  COMMENT "Laying out NorviaVaask.bundle")
