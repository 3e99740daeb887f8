// Silent administrative pushes: the region lists of the alert object handed to the host.
#include <vector>

#include "core/NorviaState.h"
#include "core/Storage.h"
#include "push/Badge.h"

namespace norvia {

namespace {

using platform::notifications::UserInfo;

// The member when it is a list whose every element is an object; absent otherwise.
const UserInfo* listOfObjects(const UserInfo& alert, const char* key) {
    auto it = alert.find(key);
    if (it == alert.end() || !it->is_array()) return nullptr;
    for (const auto& element : *it)
        if (!element.is_object()) return nullptr;
    return &*it;
}

// One region per element that makes one, in order.
template <class Region>
std::vector<Region> regions(const UserInfo& list) {
    std::vector<Region> built;
    for (const auto& element : list)
        if (auto region = Region::fromDictionary(element)) built.push_back(std::move(*region));
    return built;
}

}  // namespace

void NorviaAdministrativePush::didReciveAdministrativeNotificationWith(const UserInfo& userInfo,
                                                                       const Completion& completion) {
    if (!NorviaState::storageManager()->getBool(StorageKey::nv_push)) return;
    if (!userInfo.is_object()) return;
    auto aps = userInfo.find("aps");
    if (aps == userInfo.end() || !aps->is_object()) return;
    auto alert = aps->find("alert");
    if (alert == aps->end() || !alert->is_object()) return;
    if (const UserInfo* gl = listOfObjects(*alert, "gl")) {
        Geofences geofences{regions<Gl>(*gl)};
        if (completion) completion(std::move(geofences), std::nullopt);
        return;
    }
    if (const UserInfo* bl = listOfObjects(*alert, "bl")) {
        Beacons beacons{regions<B>(*bl)};
        if (completion) completion(std::nullopt, std::move(beacons));
    }
}

void NorviaAdministrativePush::sendiBeaconProximity(const platform::location::Beacon& beacon) { (void)beacon; }

}  // namespace norvia
