// Persistent storage of the SDK: the closed list of stored keys and the manager of the user-defaults
// suite that the app and its extensions share.
//
// The suite is "group." + the containing app's bundle identifier + ".norviaVaask"; in an app
// extension (a main bundle whose folder ends in ".appex") the containing app's bundle is found two
// folders up, so the app and its extensions open the same suite.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include "NorviaPlatform/UserDefaults.h"

namespace norvia {

// Every key the SDK stores, in its fixed order (0 to 47). Each case is named by its key text.
enum class StorageKey : int {
    nv_reg,                      // 0  Bool
    nv_tags,                     // 1  [String: [String]]
    nv_url,                      // 2  [String: [String: String]]
    nv_wd,                       // 3  Bool
    nv_t,                        // 4  [String: [String]]
    nv_contentExt,               // 5  never stored: the multi-message category identifier
    nv_notif,                    // 6
    nv_tavo,                     // 7  Bool
    nv_eEndpoint,                // 8  String
    nv_utm,                      // 9  [String: String]
    nv_tok,                      // 10 String
    nv_badge,                    // 11 Int
    nv_reserved,                 // 12 spare
    nv_unsc_token,               // 13 String
    nv_ex_pa_dict,               // 14 [String: String]
    nv_beacon_interval,          // 15 [String: Double]
    nv_openCounter,              // 16 Int
    nv_autoconf,                 // 17 String
    nv_tvo,                      // 18
    nv_last_modified,            // 19 String
    nv_crash,                    // 20 Bool
    nv_analytics,                // 21 Bool
    nv_push,                     // 22 Bool
    nv_geofence,                 // 23 Bool
    nv_beacon,                   // 24 Bool
    nv_custom,                   // 25 Bool
    nv_location,                 // 26 Bool, location switch
    nv_appVersion,               // 27
    nv_sdkVersion,               // 28
    nv_category,                 // 29 [String]
    nv_sch_id,                   // 30 String
    nv_sch_int,                  // 31 Double
    nv_notification_text,        // 32 String
    nv_session_num,              // 33 Int
    nv_session_id,               // 34 String
    nv_visitedPCount,            // 35 Int
    nv_uniq_session_id,          // 36 String
    nv_uniq_session_first_time,  // 37 String
    nv_user_id,                  // 38 String, user id
    nv_reserved_2,               // 39 spare
    nv_app_open_saved_at,        // 40 Double
    nv_app_opn_img_pth,          // 41
    nv_app_opn_cpts,             // 42
    nv_config_url,               // 43 String
    nv_user_url,                 // 44 String
    nv_activity_url,             // 45 String
    nv_crash_url,                // 46 String
    nv_consent,                  // 47
};

inline constexpr int kStorageKeyCount = 48;

// The key text of the case.
const std::string& rawValue(StorageKey key);

using StringListMap = std::map<std::string, std::vector<std::string>>;  // "nv_tags", "nv_t"
using StringMap = std::map<std::string, std::string>;                   // "nv_utm", "nv_ex_pa_dict"
using DoubleMap = std::map<std::string, double>;                        // "nv_beacon_interval"
using UrlTable = std::map<std::string, StringMap>;                      // "nv_url"

// A handle of the shared suite. Cheap to create; every instance opens the same suite, and
// destroying it releases its handle. Reads are strict: a value of another type reads as absent.
// Writes are visible to other processes at once, or kept and committed in the background while
// another process holds the suite (see UserDefaults); sync() commits what is kept when it can.
//
// When the suite cannot be opened, the manager prints one line naming the suite, its path and the
// reason. While the database cannot be opened yet (its set-up lock held by another process), the
// suite keeps the values in memory and carries them into the database once it opens; a suite that
// can never be opened (an identifier that is not a usable folder name) keeps them in this process's
// memory for the rest of its life. A main bundle without an identifier gives the suite
// "group..norviaVaask".
class StorageManager {
public:
    StorageManager();

    // The suite's user defaults (null only if SQLite cannot open even an in-memory database; every
    // operation below then does nothing and reads give absent).
    const std::shared_ptr<platform::UserDefaults>& defaultStorage() const { return defaultStorage_; }

    void set(bool value, StorageKey key);
    void set(int64_t value, StorageKey key);
    // Any other integer type is stored as an Int.
    template <class I, std::enable_if_t<
                           std::is_integral_v<I> && !std::is_same_v<I, bool> && !std::is_same_v<I, int64_t>, int> = 0>
    void set(I value, StorageKey key) {
        set(static_cast<int64_t>(value), key);
    }
    void set(double value, StorageKey key);
    void set(const StringListMap& value, StorageKey key);
    void set(const DoubleMap& value, StorageKey key);
    void set(const StringMap& value, StorageKey key);
    void set(const UrlTable& value, StorageKey key);
    void set(const std::vector<std::string>& value, StorageKey key);
    void set(const std::string& value, StorageKey key);
    void set(const char* value, StorageKey key) { set(std::string(value), key); }

    // Read-modify-write of the key in one transaction of the suite: no write of another thread or
    // process comes between the read and the write. fn receives the stored value (absent when there
    // is none or it is of another kind) and leaves the value to store; leaving it absent removes the
    // key, and leaving it as it came writes nothing (so a value of another kind stays). T is one of the stored kinds:
    // bool, int64_t, double, std::string, std::vector<std::string>, StringMap, StringListMap, DoubleMap, UrlTable or
    // platform::PlistDictionary. fn runs with the suite's lock held, so it must not use storage.
    //
    // When another process holds the suite, the write is kept (see UserDefaults): fn runs once at once on the value
    // this process sees, and again later, on the committer's thread, on the value stored when the write commits. So
    // fn captures by value what it uses (never a reference to the caller's locals), and what depends on the
    // committed result goes in `committed`, which gets the value fn received and the one it left in its last run,
    // once the write has committed (at once on the caller's thread when nothing waited; never when it did not commit).
    // Returns the value the key holds afterwards as this process sees it now: fn's result, or the value kept when the
    // result could not be stored (a string that is not valid UTF-8) or the stored value could not be read.
    template <class T>
    using Committed = std::function<void(const std::optional<T>& before, const std::optional<T>& after)>;
    template <class T>
    std::optional<T> update(StorageKey key, std::function<void(std::optional<T>&)> fn,
                            Committed<T> committed = nullptr);
    // The same, telling what fn received and left in its run on the caller's thread, and whether the suite took
    // the change (committed or kept).
    template <class T>
    struct Change {
        bool taken = false;
        std::optional<T> before, after;
    };
    // visibleWhileKept false: a kept change is not seen by this process's reads before it commits.
    template <class T>
    Change<T> change(StorageKey key, std::function<void(std::optional<T>&)> fn, Committed<T> committed = nullptr,
                     bool visibleWhileKept = true);
    // Whether the suite can be read now; and a wait, without a time limit, until it can (false only when it never
    // will: an error other than a lock held by another process). Never on the host's thread.
    bool isReadable() const;
    bool waitUntilReadable() const;
    // Whether this process's writes all reached the suite; and a wait, without a time limit, until they have (false
    // only when they never will). Never on the host's thread.
    bool isCommitted() const;
    bool waitUntilCommitted() const;

    // The suite's Boolean read: false when absent or not a Bool.
    bool getBool(StorageKey key) const;
    std::optional<bool> wasDisabled() const;           // "nv_wd"
    std::optional<std::string> getToken() const;       // "nv_tok"
    std::optional<std::string> getUnsToken() const;    // "nv_unsc_token"
    std::optional<std::string> getAppVersion() const;  // "nv_appVersion"
    std::optional<std::string> getSDKVersion() const;  // "nv_sdkVersion"
    std::optional<std::string> getE() const;           // "nv_eEndpoint"
    std::optional<StringListMap> getTagsFromStorage(StorageKey key) const;
    std::optional<StringListMap> getCoversionsFromStorage() const;  // "nv_t"
    std::optional<UrlTable> getUrlsFromStorage() const;             // "nv_url"
    std::optional<int64_t> getIntFromStorage(StorageKey key) const;
    std::optional<std::string> getStringFromStorage(StorageKey key) const;
    std::optional<std::vector<std::string>> getArrayOfStringsFromStorage(StorageKey key) const;
    // A string-to-string dictionary, despite the name.
    std::optional<StringMap> getArayOfStringDictsFromStorage(StorageKey key) const;
    std::optional<DoubleMap> getDictFromStorage(StorageKey key) const;
    std::optional<std::string> getScheduledId() const;  // "nv_sch_id"
    void removeScheduledId();                           // removes "nv_sch_id" and synchronizes
    std::optional<double> getScheduledTime() const;     // "nv_sch_int"
    void sync();
    // Stores the time under "nv_app_open_saved_at" and synchronizes.
    void setAppOpenAdSaved(double value);
    // The Double under "nv_app_open_saved_at"; the current time (dispatch clock) when there is none.
    double getLastAppOpedAdSavedTime() const;
    std::string getAppOpenImagePath() const;  // "nv_app_opn_img_pth", empty when absent
    std::string getAppOpenCpts() const;       // "nv_app_opn_cpts", empty when absent
    void setAppOpenImagePath(const std::string& path);
    void setCpt(const std::string& cpts);

    // The containing app's bundle identifier, computed once per process on first use (empty when
    // the bundle has none).
    static std::string bundleId();
    // "group." + bundleId() + ".norviaVaask".
    static std::string suiteName();
    // Forgets the computed identifier so that the next use computes it again (tests switch main
    // bundles within one process).
    static void resetBundleIdForTesting();

private:
    bool updateValue(StorageKey key, platform::UserDefaults::UpdateFunction fn, platform::UserDefaults::UpdateDone done,
                     bool visibleWhileKept = true);
    template <class T>
    std::optional<T> value(StorageKey key) const {
        if (!defaultStorage_) return std::nullopt;
        auto stored = defaultStorage_->object(rawValue(key));
        return stored ? stored->template as<T>() : std::nullopt;
    }

    std::shared_ptr<platform::UserDefaults> defaultStorage_;
};

namespace storage_detail {
template <class T>
std::optional<T> typed(const std::optional<platform::PlistValue>& v) {
    return v ? v->template as<T>() : std::nullopt;
}
}  // namespace storage_detail

template <class T>
StorageManager::Change<T> StorageManager::change(StorageKey key, std::function<void(std::optional<T>&)> fn,
                                                 Committed<T> committed, bool visibleWhileKept) {
    static_assert(std::is_same_v<T, bool> || std::is_same_v<T, int64_t> || std::is_same_v<T, double> ||
                      std::is_same_v<T, std::string> || std::is_same_v<T, std::vector<std::string>> ||
                      std::is_same_v<T, StringMap> || std::is_same_v<T, StringListMap> ||
                      std::is_same_v<T, DoubleMap> || std::is_same_v<T, UrlTable> ||
                      std::is_same_v<T, platform::PlistDictionary>,
                  "StorageManager::update: not a stored kind");
    // The run on the caller's thread (the committing one when nothing waited) is the first; a later
    // run happens on the committer's thread, after this call returned.
    struct First {
        bool ran = false;
        std::optional<T> before, after;
    };
    auto first = std::make_shared<First>();
    auto transform = [fn = std::move(fn), first](std::optional<platform::PlistValue> stored) {
        std::optional<T> changed;
        if (stored) changed = stored->template as<T>();
        const std::optional<T> received = changed;
        fn(changed);
        if (!first->ran) {
            first->ran = true;
            first->before = received;
            first->after = changed;
        }
        if (changed == received) return stored;  // untouched
        std::optional<platform::PlistValue> next;
        if (changed) next = platform::PlistValue::from(*changed);
        return next;
    };
    platform::UserDefaults::UpdateDone done;
    if (committed)
        done = [committed = std::move(committed)](bool ok, const std::optional<platform::PlistValue>& before,
                                                  const std::optional<platform::PlistValue>& after) {
            if (ok) committed(storage_detail::typed<T>(before), storage_detail::typed<T>(after));
        };
    const bool taken = updateValue(key, std::move(transform), std::move(done), visibleWhileKept);
    Change<T> out;
    out.taken = taken && first->ran;
    if (first->ran) {
        out.before = std::move(first->before);
        out.after = out.taken ? std::move(first->after) : out.before;
    }
    return out;
}

template <class T>
std::optional<T> StorageManager::update(StorageKey key, std::function<void(std::optional<T>&)> fn,
                                        Committed<T> committed) {
    auto c = change<T>(key, std::move(fn), std::move(committed));
    return c.taken ? c.after : value<T>(key);
}

}  // namespace norvia
