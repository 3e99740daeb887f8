/*
 * Turns folders that hold a parseable Info.plist into Bundle objects and finds them by path or by
 * identifier. One process-wide registry under one mutex holds the main-path setting, the cached
 * main bundle and the registered bundles. Loading reads files, so it runs outside that lock and
 * the result is stored in a second, short locked step. A lookup by identifier tries the registered
 * bundles, then NORVIA_SDK_BUNDLE, then the main bundle, and only then scans folders on disk.
 * Setting a main path drops the cached bundle, so the next call to main() loads again.
 */
#include "NorviaPlatform/Bundle.h"

#include <dlfcn.h>
#include <link.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <mutex>
#include <vector>

#include "NorviaPlatform/Console.h"
#include "NorviaPlatform/FileManager.h"
#include "NorviaPlatform/ProcessInfo.h"
#include "platform/foundation/ForkRule.h"

namespace norvia::platform {

namespace fs = std::filesystem;

namespace {

constexpr const char* kInfoPlist = "Info.plist";
constexpr const char* kIdentifierKey = "CFBundleIdentifier";

// Gives a folder one absolute spelling, so that bundle paths can be compared as strings:
// "/opt/app/../Kit.bundle/" becomes "/opt/Kit.bundle". The work is lexical, so symbolic links are
// not resolved and two links to one folder stay different. Empty stays empty, which the main-path
// setting uses for "not set".
std::string normalizedDir(const std::string& dir) {
    if (dir.empty()) return dir;
    std::error_code ec;
    fs::path p = fs::absolute(fs::path(dir), ec);
    if (ec) p = fs::path(dir);
    std::string s = p.lexically_normal().string();
    while (s.size() > 1 && s.back() == '/') s.pop_back();
    return s;
}

// "/usr/bin/tool" gives "/usr/bin", "/tool" gives "/", and a bare "tool" gives ".".
std::string parentDir(const std::string& path) {
    auto slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    if (slash == 0) return "/";
    return path.substr(0, slash);
}

// The mutex guards every other field; hold it only for short steps, never while loading a bundle
// or printing.
struct Registry {
    std::mutex m;
    std::string mainPathSetting;
    std::shared_ptr<Bundle> mainBundle;               // cached main bundle
    std::vector<std::shared_ptr<Bundle>> registered;  // newest last
    std::vector<std::string> reportedSdkBundles;      // NORVIA_SDK_BUNDLE values already reported
};

// Allocated once and never freed, so the mutex address handed to forking::renewInChild stays valid
// and lookups still work while static objects are destroyed at exit.
Registry& registry() {
    static Registry* r = [] {
        auto* made = new Registry();
        forking::renewInChild(&made->m);
        return made;
    }();
    return *r;
}

// Null means an empty path, an unreadable plist, or one whose top level is not a dictionary. Takes
// no registry lock, so callers must not hold it just for this.
std::shared_ptr<Bundle> loadBundle(const std::string& dir) {
    if (dir.empty()) return nullptr;
    std::string path = normalizedDir(dir);
    auto bytes = FileManager::defaultManager().contentsOfFile(path + "/" + kInfoPlist);
    if (!bytes) return nullptr;
    auto info = PlistValue::parse(*bytes);
    if (!info || !info->isDictionary()) return nullptr;
    return std::make_shared<Bundle>(path, *info->getIf<PlistDictionary>());
}

// Why the folder NORVIA_SDK_BUNDLE names is no bundle (it is passed over for the usual places).
std::string whyNoBundle(const std::string& dir) {
    // Follows the steps of loadBundle in the same order, so the first one that fails is the reason
    // given.
    auto& files = FileManager::defaultManager();
    bool isDirectory = false;
    if (!files.fileExists(dir, &isDirectory) || !isDirectory) return "no such folder";
    const std::string plist = normalizedDir(dir) + "/" + kInfoPlist;
    if (!files.fileExists(plist, &isDirectory) || isDirectory) return "it holds no Info.plist";
    return plist + " does not parse as a property-list dictionary";
}

// Says once per value that NORVIA_SDK_BUNDLE names no bundle.
void reportSdkBundleSetting(const std::string& dir) {
    auto& r = registry();
    {
        std::lock_guard<std::mutex> lk(r.m);
        for (const auto& d : r.reportedSdkBundles)
            if (d == dir) return;
        // Recorded before printing, in the same locked step as the search, so two threads that
        // meet the same value print it once.
        r.reportedSdkBundles.push_back(dir);
    }
    // Printed after the lock is released: the sink is caller code and may ask for a bundle, which
    // would lock the same non-recursive mutex again.
    console::print("NORVIA_SDK_BUNDLE is \"" + dir + "\" but that is no bundle (" + whyNoBundle(dir) +
                   "): the SDK bundle is looked for beside the program and the libraries instead");
}

bool hasIdentifier(const std::shared_ptr<Bundle>& b, const std::string& identifier) {
    if (!b) return false;
    auto id = b->bundleIdentifier();
    return id && *id == identifier;
}

// Callback for dl_iterate_phdr: 0 goes on to the next loaded object, 1 ends the walk. Objects
// without a name, such as the main program, are skipped.
int findSdkLibrary(struct dl_phdr_info* info, size_t, void* data) {
    if (!info->dlpi_name || !*info->dlpi_name) return 0;
    std::string name(info->dlpi_name);
    auto slash = name.rfind('/');
    std::string base = slash == std::string::npos ? name : name.substr(slash + 1);
    // Only the start of the file name is compared, so a versioned name such as
    // "libNorviaVaask.so.2" matches too.
    if (base.rfind("libNorviaVaask.so", 0) == 0) {
        *static_cast<std::string*>(data) = name;
        return 1;
    }
    return 0;
}

// Folders where the SDK's own bundle may lie: beside the executable, the SDK library and this library.
std::vector<std::string> searchFolders() {
    // The order of this list is the search order. A program and library in the same folder yield
    // one entry, so it is scanned once.
    std::vector<std::string> out;
    auto add = [&out](const std::string& dir) {
        if (dir.empty()) return;
        std::string d = normalizedDir(dir);
        for (const auto& o : out)
            if (o == d) return;
        out.push_back(d);
    };
    add(parentDir(ProcessInfo::processInfo().executablePath()));
    std::string sdkLib;
    dl_iterate_phdr(findSdkLibrary, &sdkLib);
    if (!sdkLib.empty()) add(parentDir(sdkLib));
    Dl_info self{};
    // The address of a function in this file tells dladdr which loaded object contains this code.
    if (dladdr(reinterpret_cast<void*>(&findSdkLibrary), &self) != 0 && self.dli_fname) add(parentDir(self.dli_fname));
    return out;
}

}  // namespace

std::shared_ptr<Bundle> Bundle::main() {
    auto& r = registry();
    std::string setting;
    {
        std::lock_guard<std::mutex> lk(r.m);
        if (r.mainBundle) return r.mainBundle;
        setting = r.mainPathSetting;
    }
    std::string dir = setting.empty() ? parentDir(ProcessInfo::processInfo().executablePath()) : setting;
    auto b = loadBundle(dir);
    // A folder without a usable plist still gives a main bundle with an empty dictionary, so
    // callers get a path and never null.
    if (!b) b = std::make_shared<Bundle>(normalizedDir(dir), PlistDictionary{});
    std::lock_guard<std::mutex> lk(r.m);
    // Another thread may have set a new path meanwhile: keep what matches the setting in force.
    if (r.mainPathSetting != setting) return r.mainBundle ? r.mainBundle : b;
    // Two threads may both have loaded the bundle; the first one stored wins and both return that
    // object.
    if (!r.mainBundle) r.mainBundle = b;
    return r.mainBundle;
}

void Bundle::setMainBundlePath(const std::string& dir) {
    auto& r = registry();
    std::lock_guard<std::mutex> lk(r.m);
    r.mainPathSetting = normalizedDir(dir);
    // Callers that still hold the old bundle keep it alive through their shared_ptr.
    r.mainBundle.reset();
}

std::string Bundle::mainBundlePathSetting() {
    auto& r = registry();
    std::lock_guard<std::mutex> lk(r.m);
    return r.mainPathSetting;
}

std::shared_ptr<Bundle> Bundle::atPath(const std::string& dir) { return loadBundle(dir); }

void Bundle::registerBundle(const std::string& dir) {
    auto b = loadBundle(dir);
    if (!b) return;
    auto& r = registry();
    std::lock_guard<std::mutex> lk(r.m);
    // Registering a path again replaces its entry and moves it to the end, where withIdentifier
    // looks first. A folder that fails to load returns earlier and leaves any older entry in
    // place.
    std::erase_if(r.registered, [&](const std::shared_ptr<Bundle>& o) { return o->bundlePath() == b->bundlePath(); });
    r.registered.push_back(std::move(b));
}

void Bundle::unregisterBundle(const std::string& dir) {
    // Compares paths without loading, so a bundle can be unregistered after its folder is gone.
    std::string path = normalizedDir(dir);
    auto& r = registry();
    std::lock_guard<std::mutex> lk(r.m);
    std::erase_if(r.registered, [&](const std::shared_ptr<Bundle>& o) { return o->bundlePath() == path; });
}

std::shared_ptr<Bundle> Bundle::withIdentifier(const std::string& identifier) {
    {
        auto& r = registry();
        std::lock_guard<std::mutex> lk(r.m);
        // Runs from newest to oldest, so of two bundles with the same identifier the one
        // registered last is returned.
        for (auto it = r.registered.rbegin(); it != r.registered.rend(); ++it)
            if (hasIdentifier(*it, identifier)) return *it;
    }
    if (const char* sdk = std::getenv("NORVIA_SDK_BUNDLE"); sdk && *sdk) {
        auto b = loadBundle(sdk);
        if (hasIdentifier(b, identifier)) return b;
        // A bundle that loads but has another identifier is passed over silently; only a value
        // that loads nothing is reported.
        if (!b) reportSdkBundleSetting(sdk);
    }
    auto m = main();
    if (hasIdentifier(m, identifier)) return m;
    for (const auto& folder : searchFolders()) {
        for (const auto& name : FileManager::defaultManager().contentsOfDirectory(folder)) {
            // The suffix has 7 characters, so "a.bundle" with 8 passes while a folder named just
            // ".bundle" is skipped.
            if (name.size() <= 7 || name.compare(name.size() - 7, 7, ".bundle") != 0) continue;
            auto b = loadBundle(folder + "/" + name);
            if (hasIdentifier(b, identifier)) return b;
        }
    }
    return nullptr;
}

std::string Bundle::pathExtension() const {
    auto slash = path_.rfind('/');
    std::string last = slash == std::string::npos ? path_ : path_.substr(slash + 1);
    auto dot = last.rfind('.');
    // A leading dot marks a hidden name, not an extension: ".cache" gives an empty string,
    // "Kit.bundle" gives "bundle".
    if (dot == std::string::npos || dot == 0) return {};
    return last.substr(dot + 1);
}

std::optional<std::string> Bundle::bundleIdentifier() const { return stringForInfoKey(kIdentifierKey); }

std::optional<PlistValue> Bundle::objectForInfoDictionaryKey(const std::string& key) const {
    auto it = info_.find(key);
    if (it == info_.end()) return std::nullopt;
    return it->second;
}

std::optional<std::string> Bundle::stringForInfoKey(const std::string& key) const {
    auto it = info_.find(key);
    if (it == info_.end()) return std::nullopt;
    return it->second.stringValue();
}

std::optional<std::string> Bundle::pathForResource(const std::string& name, const std::string& ext) const {
    // Name and extension must stay within one path component, so a lookup cannot leave the bundle
    // folder by its name. A NUL is refused because the system call would end the path there.
    if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos ||
        ext.find('/') != std::string::npos || name.find('\0') != std::string::npos ||
        ext.find('\0') != std::string::npos)
        return std::nullopt;
    std::string path = path_ + "/" + name;
    if (!ext.empty()) path += "." + ext;
    bool isDir = false;
    // Folders count as found as well as files; "icon" with "png" asks for "icon.png" directly in
    // the bundle folder.
    if (!FileManager::defaultManager().fileExists(path, &isDir)) return std::nullopt;
    return path;
}

}  // namespace norvia::platform
