// What the ads share about the feed: the first item's metadata and a tracker list's first URL, a
// feed failure as the host's delegate receives it and as the SDK prints it, how an optional text
// prints, the screen's sides as the feed is asked for them, and the watch on a feed reply that
// never comes.
#pragma once

#include <atomic>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "NorviaPlatform/URLSession.h"
#include "core/NorviaRequest.h"
#include "model/AdFeedRecords.h"

namespace norvia {

// The metadata of the ad's first item; nullptr when there is no ad, no item list, an empty one or a
// first item without metadata.
const Md* firstMd(const TavoObject* ad);

// The first URL of a tracker list; absent for a missing or empty list.
std::optional<std::string> firstTracker(const std::optional<std::vector<std::string>>& trackers);

// The feed's failure as the host's delegate receives it: the transport error, or the decoder's text
// as a Cocoa "data corrupted" error (as a JSON decoder's failure bridges to one).
platform::URLError hostError(const AdRequestError& error);

// The feed's failure as the SDK prints it: the transport error's description, or the decoder's text.
std::string printedError(const AdRequestError& error);

// How the platform prints an optional text: "nil", or the text wrapped in "Optional(...)".
std::string optionalText(const std::optional<std::string>& text);

// A side in whole points, truncated toward zero. The screen is the host's to set: a value that is
// not a number, or one beyond what the feed's sizes can carry, counts as 0 rather than overflowing.
int wholePoints(double side);

// Travels with a feed request's completion. The request gives no reply at all for some outcomes (a
// status other than 200, no publisher id, a URL that cannot be formed): the completion is then
// released without having run, and noReply runs instead, from wherever that release happens.
class FeedReplyWatch {
public:
    explicit FeedReplyWatch(std::function<void()> noReply) : noReply_(std::move(noReply)) {}
    ~FeedReplyWatch() {
        if (!answered_.load() && noReply_) noReply_();
    }
    FeedReplyWatch(const FeedReplyWatch&) = delete;
    FeedReplyWatch& operator=(const FeedReplyWatch&) = delete;
    void answered() { answered_.store(true); }

private:
    std::atomic<bool> answered_{false};
    std::function<void()> noReply_;
};

}  // namespace norvia
