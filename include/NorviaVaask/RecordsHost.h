// Notification records handed to the host: one shown message flattened into NorviaReceivedObject,
// and the messages of one notification gathered in NotificationObject. They are built by the SDK
// from a push payload or a campaign reply and are never coded to or from JSON.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "NorviaVaask/Export.h"
#include "NorviaVaask/RecordsPush.h"

namespace norvia {

// Records the SDK builds these from (internal to the SDK).
struct Aps;
struct N;
struct P;

// One shown message, read-only. Every field may be absent.
class NORVIA_API NorviaReceivedObject {
public:
    // A record with every field absent.
    NorviaReceivedObject() = default;
    // From the "aps" record of a plain push and the notification request's identifier: the
    // alert's title and impression trackers, and the fields of its message (all absent when the
    // alert carries no message).
    NorviaReceivedObject(const Aps& push, std::string id);
    // From one campaign message and the notification request's identifier: the message's title,
    // impression trackers and content.
    NorviaReceivedObject(const P& fromEndpoint, std::string id);

    const std::optional<std::string>& notifId() const { return notifId_; }
    const std::optional<std::string>& title() const { return title_; }
    const std::optional<bool>& renotify() const { return renotify_; }
    const std::optional<std::int64_t>& el() const { return el_; }
    const std::optional<std::string>& ap() const { return ap_; }
    const std::optional<std::string>& an() const { return an_; }
    const std::optional<std::string>& tc() const { return tc_; }
    const std::optional<std::string>& dc() const { return dc_; }
    const std::optional<std::int64_t>& cl() const { return cl_; }
    const std::optional<std::string>& tag() const { return tag_; }
    const std::optional<std::string>& sound() const { return sound_; }
    const std::optional<std::vector<std::int64_t>>& vibrate() const { return vibrate_; }
    const std::optional<std::string>& badge() const { return badge_; }
    const std::optional<std::string>& image() const { return image_; }
    const std::optional<std::string>& body() const { return body_; }
    const std::optional<std::vector<Action>>& actions() const { return actions_; }
    const std::optional<Conversion>& data() const { return data_; }
    const std::optional<bool>& silent() const { return silent_; }
    // Impression tracker URLs.
    const std::optional<std::vector<std::string>>& impTracker() const { return impTracker_; }
    // The message's task id ("tid").
    const std::optional<std::string>& taskId() const { return taskId_; }
    const std::optional<bool>& scl() const { return scl_; }

    bool operator==(const NorviaReceivedObject&) const = default;

private:
    std::optional<std::string> notifId_;
    std::optional<std::string> title_;
    std::optional<bool> renotify_;
    std::optional<std::int64_t> el_;
    std::optional<std::string> ap_;
    std::optional<std::string> an_;
    std::optional<std::string> tc_;
    std::optional<std::string> dc_;
    std::optional<std::int64_t> cl_;
    std::optional<std::string> tag_;
    std::optional<std::string> sound_;
    std::optional<std::vector<std::int64_t>> vibrate_;
    std::optional<std::string> badge_;
    std::optional<std::string> image_;
    std::optional<std::string> body_;
    std::optional<std::vector<Action>> actions_;
    std::optional<Conversion> data_;
    std::optional<bool> silent_;
    std::optional<std::vector<std::string>> impTracker_;
    std::optional<std::string> taskId_;
    std::optional<bool> scl_;

    void copyMessage(const N& message);
};

// The records of one notification, one per message, in message order.
struct NotificationObject {
    std::vector<NorviaReceivedObject> notification;

    NotificationObject() = default;
    explicit NotificationObject(std::vector<NorviaReceivedObject> records) : notification(std::move(records)) {}

    bool operator==(const NotificationObject&) const = default;
};

}  // namespace norvia
