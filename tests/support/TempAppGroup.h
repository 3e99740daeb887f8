// A private app-group world for one test: a fresh folder (under /dev/shm when that is usable, else
// the temporary directory) holding the container root, a Documents and a temporary directory, and
// a host app bundle ("Host.app" with an Info.plist) installed as the main bundle. Everything is
// restored and the folder removed when the object goes away.
//
// Layout under root():
//   AppGroups/                 container root (FileManager::setContainerRoot)
//   Documents/                 FileManager::setDocumentsDirectory
//   tmp/                       FileManager::setTemporaryDirectory
//   Host.app/Info.plist        main bundle, CFBundleIdentifier = hostBundleId
//   Host.app/PlugIns/X.appex/  extension bundles made with makeExtension()
//
// A forked child must leave with _exit() so that it does not run this destructor.
#pragma once

#include <functional>
#include <string>

#include "NorviaPlatform/PlistValue.h"

namespace norvia::test {

class TempAppGroup {
public:
    explicit TempAppGroup(std::string hostBundleId = "com.example.host");
    ~TempAppGroup();
    TempAppGroup(const TempAppGroup&) = delete;
    TempAppGroup& operator=(const TempAppGroup&) = delete;

    const std::string& root() const { return root_; }
    const std::string& containerRoot() const { return containerRoot_; }
    const std::string& documentsDirectory() const { return documents_; }
    const std::string& temporaryDirectory() const { return temporary_; }
    const std::string& hostBundleId() const { return hostBundleId_; }
    const std::string& appBundlePath() const { return appBundle_; }
    // "group." + host identifier + ".norviaVaask": the SDK's suite and app group.
    std::string sdkSuiteName() const { return "group." + hostBundleId_ + ".norviaVaask"; }

    // Makes Host.app/PlugIns/<name>.appex with CFBundleIdentifier `identifier` (default: host
    // identifier + "." + name) and returns its path.
    std::string makeExtension(const std::string& name = "NotificationService",
                              const std::string& identifier = "") const;
    // Writes <dir>/Info.plist (XML) with the dictionary, creating the folder.
    static void writeInfoPlist(const std::string& dir, const platform::PlistDictionary& info);
    // Adds keys to the host app's Info.plist (keeping the identifier unless overwritten) and reloads
    // the main bundle.
    void setHostInfo(const platform::PlistDictionary& extra) const;
    // Makes the bundle at `dir` the main bundle (as when that executable runs) and runs the reset hooks.
    void useMainBundle(const std::string& dir) const;

    // Code that caches per-process state derived from the main bundle or the app group registers a
    // reset here (from a static initializer of its test file); hooks run when a TempAppGroup is made,
    // when useMainBundle switches bundles, and when it is destroyed.
    static void addResetHook(std::function<void()> hook);
    static void runResetHooks();

private:
    std::string hostBundleId_;
    std::string root_, containerRoot_, documents_, temporary_, appBundle_;
    std::string savedContainerRoot_, savedDocuments_, savedTemporary_, savedMainBundle_;
};

}  // namespace norvia::test
