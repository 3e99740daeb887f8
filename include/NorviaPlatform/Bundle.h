// Bundles: a folder that holds an Info.plist (XML or binary property list) and resources.
//
// The main bundle is the folder set with setMainBundlePath when the host (or a test) has set one,
// else the folder of the running executable. An app extension's bundle is a folder whose name ends
// in ".appex" inside its app's "PlugIns" folder (Demo.app/PlugIns/NotificationService.appex).
//
// Bundles are found by identifier among: the registered bundles, the main bundle, and the "*.bundle"
// folders beside the running executable and beside the loaded SDK and platform libraries (where the
// SDK's own "NorviaVaask.bundle" lies). The environment variable NORVIA_SDK_BUNDLE names one more
// bundle folder, searched first after the registered ones.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "NorviaPlatform/Export.h"
#include "NorviaPlatform/PlistValue.h"

namespace norvia::platform {

class NORVIA_PLATFORM_API Bundle {
public:
    // Never null: without an Info.plist the main bundle has an empty info dictionary (and so no
    // identifier).
    static std::shared_ptr<Bundle> main();
    // Chooses the main bundle's folder; an empty path returns to the executable's folder.
    static void setMainBundlePath(const std::string& dir);
    // The folder set with setMainBundlePath, empty when none is set.
    static std::string mainBundlePathSetting();

    // nullptr when there is no readable Info.plist in the folder.
    static std::shared_ptr<Bundle> atPath(const std::string& dir);
    static std::shared_ptr<Bundle> withIdentifier(const std::string& identifier);
    // Makes a bundle findable by its identifier (later registrations of the same identifier win).
    static void registerBundle(const std::string& dir);
    static void unregisterBundle(const std::string& dir);

    std::string bundlePath() const { return path_; }
    // Extension of the bundle folder's name ("app", "appex", "bundle"), empty when it has none.
    std::string pathExtension() const;
    std::optional<std::string> bundleIdentifier() const;
    const PlistDictionary& infoDictionary() const { return info_; }
    std::optional<PlistValue> objectForInfoDictionaryKey(const std::string& key) const;
    // The Info.plist value when it is a string.
    std::optional<std::string> stringForInfoKey(const std::string& key) const;
    // <bundle>/<name>.<ext> (or <bundle>/<name> with an empty ext) when that file exists. Names that
    // hold '/' or are "." or ".." find nothing.
    std::optional<std::string> pathForResource(const std::string& name, const std::string& ext) const;

    Bundle(std::string path, PlistDictionary info) : path_(std::move(path)), info_(std::move(info)) {}

private:
    std::string path_;
    PlistDictionary info_;
};

}  // namespace norvia::platform
