// The content and tracker GETs of the network client: the campaign fetch of campaign pushes, the
// view tracker of push payloads, the ad feed request and the ad tracker.
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "NorviaPlatform/Bundle.h"
#include "NorviaPlatform/Console.h"
#include "NorviaPlatform/URL.h"
#include "NorviaPlatform/URLSession.h"
#include "core/NorviaRequest.h"
#include "model/Codec.h"
#include "settings/Settings.h"
#include "util/Replacing.h"

namespace norvia {

namespace {

namespace console = platform::console;
using platform::URLRequest;
using platform::URLSession;

constexpr double kRequestTimeout = 60.0;
// Set over the 60 seconds the campaign request is built with, so that request carries a limit of
// 10 seconds instead.
constexpr double kCampaignTimeout = 10.0;
constexpr double kAdSessionRequestTimeout = 10.0;

// Starts with "&" and is appended as plain text, so the campaign address must already have a query
// for this to become a parameter of it.
constexpr const char* kCampaignVersionSuffix = "&ver=2.0.0";
// Looked up in the main bundle's Info.plist; without an entry there loadAd sends nothing.
constexpr const char* kPublisherIdKey = "NorviaVaaskTrackID";
constexpr std::string_view kTrackerSuffixTag = "${l2}";

// Width comes first: 320 and 50 give "320x50".
std::string sizeText(int width, int height) { return std::to_string(width) + "x" + std::to_string(height); }

// The ad feed address: base, "/v1/display/", the publisher id, then the query in its fixed order.
// The ad id goes in as the caller gave it.
std::string adFeedURLText(const std::string& publisherId, const SizesForAdd& sizes, const std::string& adId) {
    // Each size text fills two parameters. A 390 by 844 screen with a 300 by 250 ad gives
    // "&sr=390x844&sa=390x844" and later "&awh=300x250&ad=300x250".
    const std::string screen = sizeText(sizes.screenWidth, sizes.screenHeight);
    const std::string ad = sizeText(sizes.adWidth, sizes.adHeight);
    return setting(Setting::AdFeedBase) + "/v1/display/" + publisherId + "?page=" + setting(Setting::PageId) +
           "&sr=" + screen + "&sa=" + screen + "&po=3&rt=1649422465953.4434&cb=ax26w6of7s&ar=fpagc&as=" + adId +
           "&awh=" + ad + "&ad=" + ad + "&out=json";
}

// A GET with the JSON content type, on a session of its own with the shorter request time-out.
// The session is let go once its one task has finished.
void startAdRequest(platform::URL url, platform::DataTaskCompletion handler) {
    URLRequest request(std::move(url), kRequestTimeout);
    request.httpMethod = "GET";
    request.setValue("application/json", "Content-Type");
    auto configuration = platform::URLSessionConfiguration::defaultConfiguration();
    // Set before the session is made, because a URL session works from the configuration it was
    // created with.
    configuration.timeoutIntervalForRequest = kAdSessionRequestTimeout;
    auto session = URLSession::make(configuration);
    session->dataTask(std::move(request), std::move(handler))->resume();
    // Must follow the creation of the task: an invalidated session takes no new tasks, but lets
    // those it already has run to their end.
    session->finishTasksAndInvalidate();
}

}  // namespace

// Each tag is five bytes, so it changes the length by the suffix's length minus five: a 100-byte
// text with two tags and a 30-byte suffix becomes 150 bytes. A result over the limit comes back
// absent, and sendTracker then sends nothing.
std::optional<std::string> replacingTrackerSuffixTag(const std::string& text, const std::string& suffix) {
    // The length is known before anything is built: a few MB of tags and suffix would ask for
    // hundreds of GB.
    auto replaced = replacingOccurrences(text, kTrackerSuffixTag, suffix, kMaxAdURLLength);
    if (!replaced)
        console::print("Ad URL longer than " + std::to_string(kMaxAdURLLength) +
                       " bytes with its \"${l2}\" replaced: not used");
    return replaced;
}

// The completion gets the decoded campaign, or nothing after a transport error. An address that
// does not parse, or a body that does not decode, ends the fetch without a call.
void NorviaRequest::campaignGet(const std::string& e, CampaignCompletion completion) {
    auto url = platform::URL::make(e + kCampaignVersionSuffix);
    if (!url) return;
    URLRequest request(std::move(*url), kRequestTimeout);
    request.timeoutInterval = kCampaignTimeout;
    URLSession::shared()
        ->dataTask(std::move(request),
                   [completion = std::move(completion)](std::optional<std::string> data, Reply, Error error) {
                       // The status plays no part: a body that decodes is the campaign.
                       if (data) {
                           auto campaign = model::decode<PCampaignObject>(*data);
                           if (campaign && completion) completion(std::move(campaign));
                       } else if (error) {
                           console::print(error->localizedDescription);
                           if (completion) completion(std::nullopt);
                       }
                   })
        ->resume();
}

// Nobody waits for the result: the reply's status and body are ignored, and a transport error is
// only printed.
void NorviaRequest::viewTrack(const std::string& url) {
    auto target = platform::URL::make(url);
    if (!target) return;
    URLSession::shared()
        ->dataTask(*target,
                   [](std::optional<std::string>, Reply, Error error) {
                       if (error) console::print(error->description());
                   })
        ->resume();
}

// The completion receives either an ad or an error, never both. It is not called when the
// publisher id is missing, the address does not parse or the status is other than 200.
void NorviaRequest::loadAd(const SizesForAdd& sizes, const std::string& adId, AdCompletion completion) {
    auto publisherId = platform::Bundle::main()->stringForInfoKey(kPublisherIdKey);
    if (!publisherId) return;
    auto url = platform::URL::make(adFeedURLText(*publisherId, sizes, adId));
    if (!url) return;
    startAdRequest(std::move(*url),
                   [completion = std::move(completion)](std::optional<std::string> data, Reply reply, Error error) {
                       if (reply) {
                           if (reply->statusCode() != 200) return;
                           std::string decodingError;
                           // A reply without a body goes to the decoder as empty text, so it needs
                           // no branch of its own.
                           auto object = TavoObject::decode(data.value_or(std::string()), &decodingError);
                           if (object) {
                               if (completion) completion(std::move(object), std::nullopt);
                               return;
                           }
                           // Printed first, since the text is moved into the error handed to the
                           // completion. That error has no transport error in it, which tells a
                           // decoding failure from a failed connection.
                           console::print(decodingError);
                           if (completion)
                               completion(std::nullopt, AdRequestError{std::nullopt, std::move(decodingError)});
                       } else if (error) {
                           // Copied out before the error is moved away, as both the completion and
                           // the print after it need the text.
                           const std::string description = error->localizedDescription;
                           if (completion) completion(std::nullopt, AdRequestError{std::move(error), description});
                           console::print(description);
                       }
                   });
}

// Both values must be present; an empty suffix counts as present and simply removes the tags.
void NorviaRequest::sendTracker(const std::optional<std::string>& tracker,
                                const std::optional<std::string>& trackerSuffix, TrackerCompletion completion) {
    if (!tracker || !trackerSuffix) return;
    const auto text = replacingTrackerSuffixTag(*tracker, *trackerSuffix);
    if (!text) return;
    // Parsed only after the replacement, because the braces of the tag are not legal URL
    // characters.
    auto url = platform::URL::make(*text);
    if (!url) return;
    startAdRequest(std::move(*url),
                   [completion = std::move(completion)](std::optional<std::string>, Reply reply, Error error) {
                       if (reply) {
                           // Only a 204 is reported as success. Another status makes no call, so
                           // false always means a transport error.
                           if (reply->statusCode() == 204 && completion) completion(true, std::nullopt);
                       } else if (error) {
                           const std::string description = error->localizedDescription;
                           if (completion) completion(false, std::move(error));
                           console::print(description);
                       }
                   });
}

}  // namespace norvia
