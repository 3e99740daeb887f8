# Settings of the build: the maker's hosts and the fixed pages. They are written into the SDK's own
# bundle (NorviaVaask.bundle/Info.plist) beside the library; a host or a test points the SDK at another
# bundle to change them at run time.
include(${CMAKE_CURRENT_LIST_DIR}/BaseUrl.cmake)

set(NORVIA_SDK_BUNDLE_ID      "com.norvia.NorviaVaask"              CACHE STRING "Identifier of the SDK's own bundle")
set(NORVIA_SDK_VERSION        "${PROJECT_VERSION}"                  CACHE STRING "CFBundleShortVersionString of the SDK")
set(NORVIA_TRACKING_HOST      "https://tr.norvia.io"                CACHE STRING "Tracking server base URL")
set(NORVIA_CONFIG_HOST        "https://cdn.norvia.io"               CACHE STRING "Configuration CDN base URL")
set(NORVIA_AD_FEED_BASE       "https://ads.norvia.io"               CACHE STRING "Ad feed server base URL")
set(NORVIA_CRASH_REPORT_BASE  "https://crash.norvia.io"             CACHE STRING "Crash report server base URL")
set(NORVIA_SCRIPT_HOST        "https://js.norvia.io"                CACHE STRING "Script host of the prompt page")
set(NORVIA_INTERSTITIAL_LANDING "https://www.norvia.io"             CACHE STRING "Landing page of the interstitial ad")
set(NORVIA_VIDEO_SAMPLE_URL   "https://media.norvia.io/sample.mp4"  CACHE STRING "Sample video of the video ad")
set(NORVIA_STORE_PAGE_URL     "https://apps.norvia.io/app"          CACHE STRING "Click-through store page of the video and HTML ads")
set(NORVIA_HTML_AD_PAGE       "htmlad.html"                         CACHE STRING "Built-in page of the HTML ad: an HTML file of the SDK bundle")
set(NORVIA_PAGE_ID            "norvia"                              CACHE STRING "Page identifier")
set(NORVIA_BEACON_FIRST_UUID  "00000000-0000-0000-0000-000000000330" CACHE STRING "Proximity UUID of the first beacon region")
set(NORVIA_BEACON_FIRST_ID    "NorviaBeaconRegion1"                 CACHE STRING "Identifier of the first beacon region")
set(NORVIA_BEACON_SECOND_UUID "00000000-0000-0000-0000-000000000340" CACHE STRING "Proximity UUID of the second beacon region")
set(NORVIA_BEACON_SECOND_ID   "NorviaBeaconRegion2"                 CACHE STRING "Identifier of the second beacon region")

set(NORVIA_SETTINGS_DEFINITIONS NORVIA_SDK_BUNDLE_ID="${NORVIA_SDK_BUNDLE_ID}")

# The settings the SDK reads from its bundle: name in the code | Info.plist key | the variable above
# holding its default | "base" for a base URL (read without a trailing '/') or "text". Both the
# bundle's Info.plist and the SDK's settings table (generated/settings/SettingsTable.h) are written
# from this list, so a default is never repeated in the code.
set(NORVIA_SETTINGS
  "TrackingHost|NorviaTrackingHost|NORVIA_TRACKING_HOST|base"
  "ConfigHost|NorviaConfigHost|NORVIA_CONFIG_HOST|base"
  "AdFeedBase|NorviaAdFeedBase|NORVIA_AD_FEED_BASE|base"
  "CrashReportBase|NorviaCrashReportBase|NORVIA_CRASH_REPORT_BASE|base"
  "ScriptHost|NorviaScriptHost|NORVIA_SCRIPT_HOST|base"
  "InterstitialLanding|NorviaInterstitialLanding|NORVIA_INTERSTITIAL_LANDING|text"
  "VideoSampleUrl|NorviaVideoSampleURL|NORVIA_VIDEO_SAMPLE_URL|text"
  "StorePageUrl|NorviaStorePageURL|NORVIA_STORE_PAGE_URL|text"
  "HtmlAdPage|NorviaHtmlAdPage|NORVIA_HTML_AD_PAGE|text"
  "PageId|NorviaPageId|NORVIA_PAGE_ID|text"
  "BeaconFirstUUID|NorviaBeaconFirstUUID|NORVIA_BEACON_FIRST_UUID|text"
  "BeaconFirstIdentifier|NorviaBeaconFirstIdentifier|NORVIA_BEACON_FIRST_ID|text"
  "BeaconSecondUUID|NorviaBeaconSecondUUID|NORVIA_BEACON_SECOND_UUID|text"
  "BeaconSecondIdentifier|NorviaBeaconSecondIdentifier|NORVIA_BEACON_SECOND_ID|text")

function(norvia_c_string value out_var)
  string(REPLACE "\\" "\\\\" value "${value}")
  string(REPLACE "\"" "\\\"" value "${value}")
  set(${out_var} "${value}" PARENT_SCOPE)
endfunction()
function(norvia_xml_text value out_var)
  string(REPLACE "&" "&amp;" value "${value}")
  string(REPLACE "<" "&lt;" value "${value}")
  string(REPLACE ">" "&gt;" value "${value}")
  set(${out_var} "${value}" PARENT_SCOPE)
endfunction()

set(NORVIA_SETTINGS_TABLE_ROWS "")
set(NORVIA_SETTINGS_PLIST_ENTRIES "")
foreach(entry IN LISTS NORVIA_SETTINGS)
  string(REPLACE "|" ";" fields "${entry}")
  list(GET fields 0 name)
  list(GET fields 1 key)
  list(GET fields 2 variable)
  list(GET fields 3 kind)
  norvia_c_string("${${variable}}" c_default)
  if(kind STREQUAL "base")
    norvia_require_base_url(${variable} "${${variable}}")
    set(is_base true)
  else()
    set(is_base false)
  endif()
  string(APPEND NORVIA_SETTINGS_TABLE_ROWS "    X(${name}, \"${key}\", \"${c_default}\", ${is_base}) \\\n")
  norvia_xml_text("${${variable}}" xml_default)
  string(APPEND NORVIA_SETTINGS_PLIST_ENTRIES "  <key>${key}</key><string>${xml_default}</string>\n")
endforeach()
string(APPEND NORVIA_SETTINGS_TABLE_ROWS "    /* end of table */")
string(STRIP "${NORVIA_SETTINGS_PLIST_ENTRIES}" NORVIA_SETTINGS_PLIST_ENTRIES)
norvia_c_string("${NORVIA_SDK_BUNDLE_ID}" NORVIA_SDK_BUNDLE_ID_ESCAPED)
configure_file(${PROJECT_SOURCE_DIR}/cmake/SettingsTable.h.in ${PROJECT_BINARY_DIR}/generated/settings/SettingsTable.h @ONLY)

set(NORVIA_BUNDLE_DIR ${PROJECT_BINARY_DIR}/bin/NorviaVaask.bundle)
configure_file(${PROJECT_SOURCE_DIR}/cmake/NorviaVaask.Info.plist.in ${NORVIA_BUNDLE_DIR}/Info.plist @ONLY)
file(GLOB NORVIA_BUNDLE_RESOURCES CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/resources/*)
add_custom_target(norvia_sdk_bundle ALL
  COMMAND ${CMAKE_COMMAND} -E make_directory ${NORVIA_BUNDLE_DIR}
  COMMAND ${CMAKE_COMMAND} -E copy_if_different ${NORVIA_BUNDLE_RESOURCES} ${NORVIA_BUNDLE_DIR}/
  DEPENDS ${NORVIA_BUNDLE_RESOURCES}
  COMMENT "Laying out NorviaVaask.bundle")
