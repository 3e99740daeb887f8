// Taps on notifications: conversion trackers, the tapped action's link and the re-notification of
// the last campaign.
#include "push/PushTaps.h"

#include <memory>
#include <utility>

#include <nlohmann/json.hpp>

#include "NorviaPlatform/Console.h"
#include "NorviaPlatform/UIApplication.h"
#include "core/NorviaRequest.h"
#include "core/NorviaState.h"
#include "core/Storage.h"
#include "push/CampaignNotification.h"

namespace norvia {

namespace {

namespace console = platform::console;
using platform::notifications::MutableNotificationContent;
using platform::notifications::NotificationRequest;
using platform::notifications::NotificationResponse;
using platform::notifications::TimeIntervalNotificationTrigger;
using platform::notifications::UserNotificationCenter;

constexpr const char* kYesAction = "yes";

// The conversion table as one console line.
std::string describe(const StringListMap& table) {
    nlohmann::ordered_json j = nlohmann::ordered_json::object();
    for (const auto& [id, trackers] : table) j[id] = trackers;
    return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

void post(const MutableNotificationContent& content) {
    UserNotificationCenter::current().add(NotificationRequest(
        PushTaps::kRenotifyIdentifier, content, TimeIntervalNotificationTrigger(PushTaps::kRenotifyDelay, false)));
}

// The re-posted campaign. What it records (buttons, conversions, the default tap's URL) is kept under
// the re-post's own identifier, where a tap on it looks; a build with no gate of its own, since no
// expiry call can reach content the app posts itself.
void postCampaign(std::optional<PCampaignObject> campaign) {
    auto content = std::make_shared<MutableNotificationContent>();
    if (!campaign || campaign->p.empty()) return;

    const std::string id = PushTaps::kRenotifyIdentifier;
    // An earlier re-post left its entries under the same identifier; they belong to a notification
    // this one replaces.
    PushTaps::deletePreviousConversionsWith(id);
    PushTaps::deletePreviousUrlsWith(id);

    auto build = std::make_shared<ContentBuild>(
        id, content, [](std::shared_ptr<MutableNotificationContent> finished) { post(*finished); });
    buildCampaignNotification(build, std::make_shared<const PCampaignObject>(std::move(*campaign)));
}

}  // namespace

void PushTaps::pushTrackOpen(bool open, const NotificationResponse& response, OpenCompletion completion) {
    auto storage = NorviaState::storageManager();
    if (!storage->getBool(StorageKey::nv_push)) return;
    const std::string& id = response.notification.request.identifier;

    if (auto conversions = storage->getCoversionsFromStorage()) {
        console::print(describe(*conversions));
        if (auto entry = conversions->find(id); entry != conversions->end())
            for (const auto& tracker : entry->second) NorviaState::norviaRequest()->viewTrack(tracker);
        deletePreviousConversionsWith(id);
    }

    if (auto urls = storage->getUrlsFromStorage()) {
        if (auto entry = urls->find(id); entry != urls->end()) {
            const auto& actions = entry->second;
            if (auto stored = actions.find(response.actionIdentifier); stored == actions.end()) {
                if (completion) completion(std::nullopt);
            } else if (!open) {
                if (completion) completion(stored->second);
            } else if (auto url = platform::URL::make(stored->second)) {
                openDeepOrUrl(*url, std::nullopt);
            }
        }
        deletePreviousUrlsWith(id);
    }

    if (response.actionIdentifier == kYesAction ||
        response.actionIdentifier == platform::notifications::DefaultActionIdentifier)
        renotify(response.notification.request);
}

void PushTaps::deletePreviousConversionsWith(const std::string& notificationId) {
    auto storage = NorviaState::storageManager();
    storage->update<StringListMap>(StorageKey::nv_t, [notificationId](std::optional<StringListMap>& table) {
        if (table) table->erase(notificationId);
    });
    storage->sync();
}

void PushTaps::deletePreviousUrlsWith(const std::string& notificationId) {
    auto storage = NorviaState::storageManager();
    storage->update<UrlTable>(StorageKey::nv_url, [notificationId](std::optional<UrlTable>& table) {
        if (table) table->erase(notificationId);
    });
    storage->sync();
}

void PushTaps::openDeepOrUrl(const platform::URL& url, const std::optional<std::string>& conversion) {
    // Compared as written: only these two spellings are opened by the system.
    if (url.scheme() == "https" || url.scheme() == "http") {
        platform::ui::Application::shared().open(url.absoluteString());
        if (conversion) NorviaState::norviaRequest()->viewTrack(*conversion);
        return;
    }
    if (auto delegate = NorviaState::norviaDelegate()) delegate->handleURL(url);
}

void PushTaps::renotify(const NotificationRequest& request) {
    // The re-post is keyed by its own identifier, not by the tapped notification's.
    (void)request;
    auto storage = NorviaState::storageManager();
    if (!storage->getBool(StorageKey::nv_tavo)) return;
    auto endpoint = storage->getE();
    if (!endpoint) return;
    NorviaState::norviaRequest()->campaignGet(
        *endpoint, [](std::optional<PCampaignObject> campaign) { postCampaign(std::move(campaign)); });
}

}  // namespace norvia
