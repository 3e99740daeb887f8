// Push payload records: the typed form of a remote notification's "aps" dictionary whose "alert"
// member carries the SDK's message.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "NorviaVaask/RecordsPush.h"
#include "model/Codec.h"
#include "model/JSONValue.h"
#include "model/RegionRecords.h"

namespace norvia::model {

template <>
struct RecordTable<Action> {
    static constexpr auto fields =
        std::make_tuple(req("action", &Action::action), req("title", &Action::title), opt("url", &Action::url));
};

template <>
struct RecordTable<Conversion> {
    static constexpr auto fields = std::make_tuple(req("url", &Conversion::url), opt("t", &Conversion::t));
};

}  // namespace norvia::model

namespace norvia {

// The message content.
struct N {
    std::optional<bool> renotify;
    std::optional<std::int64_t> el;  // 3: compact content size in the content extension
    std::optional<std::string> ap;   // carousel arrow image URLs
    std::optional<std::string> an;
    std::optional<std::string> tc;   // title colour, hex digits
    std::optional<std::string> dc;   // subtitle colour, hex digits
    std::optional<std::int64_t> cl;  // present and not 0: no action category, no image
    std::optional<std::string> tag;
    std::optional<std::string> sound;
    std::optional<std::vector<std::int64_t>> vibrate;
    std::optional<std::string> badge;
    std::optional<std::string> image;
    std::optional<std::string> body;
    std::optional<std::vector<Action>> actions;
    std::optional<Conversion> data;
    std::optional<bool> silent;
    std::optional<std::string> tid;
    std::optional<bool> scl;

    bool operator==(const N&) const = default;

    static constexpr auto fields = std::make_tuple(
        model::opt("renotify", &N::renotify), model::opt("el", &N::el), model::opt("ap", &N::ap),
        model::opt("an", &N::an), model::opt("tc", &N::tc), model::opt("dc", &N::dc), model::opt("cl", &N::cl),
        model::opt("tag", &N::tag), model::opt("sound", &N::sound), model::opt("vibrate", &N::vibrate),
        model::opt("badge", &N::badge), model::opt("image", &N::image), model::opt("body", &N::body),
        model::opt("actions", &N::actions), model::opt("data", &N::data), model::opt("silent", &N::silent),
        model::opt("tid", &N::tid), model::opt("scl", &N::scl));
};

// The "alert" object.
struct NotificationBody {
    // Nothing reads "bl" from the decoded record; it takes any JSON values, so an alert that
    // carries beacon objects (administrative pushes) still decodes.
    std::optional<std::vector<model::JSONAny>> bl;
    std::optional<std::vector<Gl>> gl;
    std::string title;
    std::optional<bool> tavo;                   // campaign flag
    std::optional<std::string> e;               // campaign endpoint URL
    std::optional<N> n;                         // the message; absent for a campaign push
    std::optional<std::string> v;               // view tracker URL
    std::optional<std::vector<std::string>> t;  // impression tracker URLs

    bool operator==(const NotificationBody&) const = default;

    static constexpr auto fields =
        std::make_tuple(model::opt("bl", &NotificationBody::bl), model::opt("gl", &NotificationBody::gl),
                        model::req("title", &NotificationBody::title), model::opt("tavo", &NotificationBody::tavo),
                        model::opt("e", &NotificationBody::e), model::opt("n", &NotificationBody::n),
                        model::opt("v", &NotificationBody::v), model::opt("t", &NotificationBody::t));
};

// The "aps" dictionary. A failed "alert" is printed and fails the record; the two integers are
// read leniently: an unreadable one (missing, null, another type) is printed and left absent.
struct Aps {
    NotificationBody notificationBody;
    std::optional<std::int64_t> apnsPriority;
    std::optional<std::int64_t> mutableContent;

    bool operator==(const Aps&) const = default;

    static constexpr auto fields = std::make_tuple(model::req("alert", &Aps::notificationBody).reportingFailure(),
                                                   model::lenient("apns-priority", &Aps::apnsPriority),
                                                   model::lenient("mutable-content", &Aps::mutableContent));
};

// The payload root.
struct PushObj {
    Aps aps;

    bool operator==(const PushObj&) const = default;

    static constexpr auto fields = std::make_tuple(model::req("aps", &PushObj::aps));
};

}  // namespace norvia
