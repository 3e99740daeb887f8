/*
 * Carries typed settings in and out of one user-defaults suite, which the app and its extensions
 * reach under the same name. Constructing a manager derives that name from the containing app's
 * bundle identifier, then opens the suite or falls back to memory. After that a write wraps its
 * value as a property-list value under the key's text, and a typed read unwraps it or reports it
 * absent. The identifier and the list of suites already reported are shared by the whole process,
 * each behind its own mutex; managers keep no cached values of their own.
 */
#include "core/Storage.h"

#include <array>
#include <mutex>
#include <set>

#include "NorviaPlatform/Bundle.h"
#include "NorviaPlatform/Console.h"
#include "NorviaPlatform/Dispatch.h"
#include "NorviaPlatform/FileManager.h"
#include "core/HostInfo.h"

namespace norvia {

using platform::PlistValue;
using platform::UserDefaults;

namespace {

// The position in this list is the numeric value of the StorageKey case, so both must change
// together: nv_push is 22 and its text is at index 22. A text inserted in the middle would shift
// every later key onto another key's stored data. One text too few would still compile and leave
// an empty string at the end.
const std::array<std::string, kStorageKeyCount>& keyTexts() {
    // Allocated once and never freed, so the texts stay usable while other static objects are
    // being destroyed at exit.
    static const auto* texts = new std::array<std::string, kStorageKeyCount>{
        "nv_reg",
        "nv_tags",
        "nv_url",
        "nv_wd",
        "nv_t",
        "nv_contentExt",
        "nv_notif",
        "nv_tavo",
        "nv_eEndpoint",
        "nv_utm",
        "nv_tok",
        "nv_badge",
        "nv_reserved",
        "nv_unsc_token",
        "nv_ex_pa_dict",
        "nv_beacon_interval",
        "nv_openCounter",
        "nv_autoconf",
        "nv_tvo",
        "nv_last_modified",
        "nv_crash",
        "nv_analytics",
        "nv_push",
        "nv_geofence",
        "nv_beacon",
        "nv_custom",
        "nv_location",
        "nv_appVersion",
        "nv_sdkVersion",
        "nv_category",
        "nv_sch_id",
        "nv_sch_int",
        "nv_notification_text",
        "nv_session_num",
        "nv_session_id",
        "nv_visitedPCount",
        "nv_uniq_session_id",
        "nv_uniq_session_first_time",
        "nv_user_id",
        "nv_reserved_2",
        "nv_app_open_saved_at",
        "nv_app_opn_img_pth",
        "nv_app_opn_cpts",
        "nv_config_url",
        "nv_user_url",
        "nv_activity_url",
        "nv_crash_url",
        "nv_consent",
    };
    return *texts;
}

// An absent value means not computed yet; an empty string is a computed result, for a bundle
// without an identifier.
struct BundleIdCache {
    std::mutex m;
    std::optional<std::string> value;
};

BundleIdCache& bundleIdCache() {
    static auto* c = new BundleIdCache();
    return *c;
}

// Cuts the last component by text alone, without touching the disk: "/a/b" gives "/a", "/a" gives
// "/", and "a" gives an empty string. A trailing slash would count as a level of its own.
std::string parentPath(const std::string& path) {
    auto slash = path.rfind('/');
    if (slash == std::string::npos) return std::string();
    if (slash == 0) return "/";
    return path.substr(0, slash);
}

// The containing app's identifier. In an extension the main bundle is
// <App>.app/PlugIns/<Ext>.appex: two folders up is the app's bundle.
std::string computeBundleId(std::string* message) {
    // The result starts as the main bundle and is replaced only when a containing app is found.
    auto kept = platform::Bundle::main();
    if (kept->pathExtension() == "appex") {
        // For example "/x/Foo.app/PlugIns/Bar.appex" becomes "/x/Foo.app/PlugIns" and then
        // "/x/Foo.app".
        auto app = platform::Bundle::atPath(parentPath(parentPath(kept->bundlePath())));
        // When the app's bundle can't be opened, the extension's own identifier is used, which
        // names a different suite from the app's. The message is handed back rather than printed
        // here because the caller holds the cache lock.
        if (app) kept = app;
        else *message = "AppGroupsHelper: Error, could not obtain main bundle from extension!";
    }
    return hostinfo::bundleIdentifier(*kept).value_or(std::string());
}

// Absent covers three cases that callers can't tell apart: no suite, no value under the key, and a
// value of another type.
template <class T>
std::optional<T> read(const std::shared_ptr<UserDefaults>& ud, StorageKey key) {
    if (!ud) return std::nullopt;
    auto v = ud->object(rawValue(key));
    if (!v) return std::nullopt;
    return v->template as<T>();
}

}  // namespace

const std::string& rawValue(StorageKey key) {
    // A negative case turns into a huge index here, so the single upper-bound test below catches
    // both ends; such a case gets the text at index 0.
    auto index = static_cast<size_t>(key);
    const auto& texts = keyTexts();
    return index < texts.size() ? texts[index] : texts[0];
}

std::string StorageManager::bundleId() {
    auto& cache = bundleIdCache();
    std::string message, id;
    {
        // The lock is held through the computation, so threads that arrive together on first use
        // wait and then share one result.
        std::lock_guard<std::mutex> lk(cache.m);
        if (cache.value) return *cache.value;
        id = computeBundleId(&message);
        cache.value = id;
    }
    // Printed after the lock is released, and only by the call that did the computing, since later
    // calls return from the cache above.
    if (!message.empty()) platform::console::print(message);
    return id;
}

std::string StorageManager::suiteName() { return "group." + bundleId() + ".norviaVaask"; }

// Managers that already exist keep the suite they opened; only those constructed afterwards see
// the new identifier.
void StorageManager::resetBundleIdForTesting() {
    auto& cache = bundleIdCache();
    std::lock_guard<std::mutex> lk(cache.m);
    cache.value.reset();
}

// Ends in one of three states: suite open, suite pending with values held in memory, or a volatile
// suite. Only the last two build a line to print.
StorageManager::StorageManager() {
    const std::string name = suiteName();
    std::string why;
    defaultStorage_ = UserDefaults::suite(name, &why);
    std::string line;
    if (!defaultStorage_) {
        // The suite can never be opened: keep this launch's values in memory.
        defaultStorage_ = UserDefaults::volatileSuite(name);
        line = "NorviaVaask: could not open the storage suite " + name + " in " +
               platform::FileManager::defaultManager().containerRoot() + " (" + why + "), values are kept in memory";
    } else if (!defaultStorage_->isOpen()) {
        // Not yet: the suite keeps the values in memory and opens the database as soon as it can.
        line = "NorviaVaask: could not open the storage suite " + name + " at " + defaultStorage_->databasePath() +
               " (" + defaultStorage_->openError() + "), values are kept in memory until it opens";
    } else {
        return;
    }
    // Said once per suite.
    static auto* m = new std::mutex();
    // Keyed by suite name because managers are created often; without it each new one would repeat
    // the line.
    static auto* reported = new std::set<std::string>();
    bool first;
    {
        std::lock_guard<std::mutex> lk(*m);
        // The second part of the result is true only for the thread that actually added the name,
        // so exactly one of several racing threads prints.
        first = reported->insert(name).second;
    }
    if (first) platform::console::print(line);
}

// As in the other setters, a missing suite drops the value without telling the caller. The
// overload chosen fixes the stored type, and a later read must ask for that same type.
void StorageManager::set(bool value, StorageKey key) {
    if (defaultStorage_) defaultStorage_->set(rawValue(key), PlistValue(value));
}
void StorageManager::set(int64_t value, StorageKey key) {
    if (defaultStorage_) defaultStorage_->set(rawValue(key), PlistValue(value));
}
void StorageManager::set(double value, StorageKey key) {
    if (defaultStorage_) defaultStorage_->set(rawValue(key), PlistValue(value));
}
void StorageManager::set(const StringListMap& value, StorageKey key) {
    if (defaultStorage_) defaultStorage_->set(rawValue(key), PlistValue::from(value));
}
void StorageManager::set(const DoubleMap& value, StorageKey key) {
    if (defaultStorage_) defaultStorage_->set(rawValue(key), PlistValue::from(value));
}
void StorageManager::set(const StringMap& value, StorageKey key) {
    if (defaultStorage_) defaultStorage_->set(rawValue(key), PlistValue::from(value));
}
void StorageManager::set(const UrlTable& value, StorageKey key) {
    if (defaultStorage_) defaultStorage_->set(rawValue(key), PlistValue::from(value));
}
void StorageManager::set(const std::vector<std::string>& value, StorageKey key) {
    if (defaultStorage_) defaultStorage_->set(rawValue(key), PlistValue(value));
}
// Literals arrive through the header's const char* overload. Without it a pointer would convert to
// bool in preference to std::string, and "abc" would be stored as true.
void StorageManager::set(const std::string& value, StorageKey key) {
    if (defaultStorage_) defaultStorage_->set(rawValue(key), PlistValue(value));
}

bool StorageManager::updateValue(StorageKey key, const UserDefaults::UpdateFunction& fn) {
    return defaultStorage_ && defaultStorage_->update(rawValue(key), fn);
}

// Absent and false look the same here, which is what lets start-up treat a missing "nv_reg" as not
// registered.
bool StorageManager::getBool(StorageKey key) const {
    return defaultStorage_ && defaultStorage_->boolValue(rawValue(key));
}

// Keeps absent apart from false, unlike getBool.
std::optional<bool> StorageManager::wasDisabled() const { return read<bool>(defaultStorage_, StorageKey::nv_wd); }
std::optional<std::string> StorageManager::getToken() const {
    return read<std::string>(defaultStorage_, StorageKey::nv_tok);
}
std::optional<std::string> StorageManager::getUnsToken() const {
    return read<std::string>(defaultStorage_, StorageKey::nv_unsc_token);
}
std::optional<std::string> StorageManager::getAppVersion() const {
    return read<std::string>(defaultStorage_, StorageKey::nv_appVersion);
}
std::optional<std::string> StorageManager::getSDKVersion() const {
    return read<std::string>(defaultStorage_, StorageKey::nv_sdkVersion);
}
std::optional<std::string> StorageManager::getE() const {
    return read<std::string>(defaultStorage_, StorageKey::nv_eEndpoint);
}

std::optional<StringListMap> StorageManager::getTagsFromStorage(StorageKey key) const {
    return read<StringListMap>(defaultStorage_, key);
}
std::optional<StringListMap> StorageManager::getCoversionsFromStorage() const {
    return read<StringListMap>(defaultStorage_, StorageKey::nv_t);
}
std::optional<UrlTable> StorageManager::getUrlsFromStorage() const {
    return read<UrlTable>(defaultStorage_, StorageKey::nv_url);
}
std::optional<int64_t> StorageManager::getIntFromStorage(StorageKey key) const {
    return read<int64_t>(defaultStorage_, key);
}
// Start-up stores "nv_session_id" as decimal text, so it is read here; asking for it as an integer
// gives absent.
std::optional<std::string> StorageManager::getStringFromStorage(StorageKey key) const {
    return read<std::string>(defaultStorage_, key);
}
std::optional<std::vector<std::string>> StorageManager::getArrayOfStringsFromStorage(StorageKey key) const {
    return read<std::vector<std::string>>(defaultStorage_, key);
}
std::optional<StringMap> StorageManager::getArayOfStringDictsFromStorage(StorageKey key) const {
    return read<StringMap>(defaultStorage_, key);
}
std::optional<DoubleMap> StorageManager::getDictFromStorage(StorageKey key) const {
    return read<DoubleMap>(defaultStorage_, key);
}
std::optional<std::string> StorageManager::getScheduledId() const {
    return read<std::string>(defaultStorage_, StorageKey::nv_sch_id);
}

// Leaves the time under "nv_sch_int" in place, so getScheduledTime can still return a value
// afterwards.
void StorageManager::removeScheduledId() {
    if (!defaultStorage_) return;
    defaultStorage_->removeObject(rawValue(StorageKey::nv_sch_id));
    defaultStorage_->synchronize();
}

// The value has to be written as a double: set(5, key) stores an integer, which reads as absent
// here, while set(5.0, key) is found.
std::optional<double> StorageManager::getScheduledTime() const {
    return read<double>(defaultStorage_, StorageKey::nv_sch_int);
}

void StorageManager::sync() {
    if (defaultStorage_) defaultStorage_->synchronize();
}

void StorageManager::setAppOpenAdSaved(double value) {
    if (!defaultStorage_) return;
    defaultStorage_->set(rawValue(StorageKey::nv_app_open_saved_at), PlistValue(value));
    defaultStorage_->synchronize();
}

// With 1000 saved this returns 1000; with nothing saved and the clock at 5000 it returns 5000, so
// an age computed from it starts near zero. A caller can't tell the two cases apart.
double StorageManager::getLastAppOpedAdSavedTime() const {
    if (auto saved = read<double>(defaultStorage_, StorageKey::nv_app_open_saved_at)) return *saved;
    return platform::dispatch::clock().now();
}

std::string StorageManager::getAppOpenImagePath() const {
    return read<std::string>(defaultStorage_, StorageKey::nv_app_opn_img_pth).value_or(std::string());
}

std::string StorageManager::getAppOpenCpts() const {
    return read<std::string>(defaultStorage_, StorageKey::nv_app_opn_cpts).value_or(std::string());
}

// Unlike setAppOpenAdSaved, this doesn't synchronize; a caller that needs that calls sync()
// afterwards.
void StorageManager::setAppOpenImagePath(const std::string& path) { set(path, StorageKey::nv_app_opn_img_pth); }

void StorageManager::setCpt(const std::string& cpts) { set(cpts, StorageKey::nv_app_opn_cpts); }

}  // namespace norvia
