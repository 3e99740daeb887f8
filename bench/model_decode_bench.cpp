// Decoding cost of the wire records against a bare parse of the same bytes.
//   model_decode_bench --benchmark_min_time=0.5
// BM_Decode* (parse with caps + table walk) against BM_Parse* (nlohmann's own parse of the same
// bytes, ordered_json and json); BM_CappedParse* is the decoder's parse step alone.
#include <benchmark/benchmark.h>

#include <string>

#include <nlohmann/json.hpp>

#include "NorviaPlatform/Console.h"
#include "model/CampaignRecords.h"
#include "model/PushRecords.h"

namespace {

using norvia::model::Json;

// A push payload of about 4 KB: a full message with actions, trackers and unknown members.
std::string pushPayload() {
    // nlohmann reads a braced list as an object only when every element is a pair that starts with
    // a string. That is why this list becomes an object while the four numbers under "vibrate"
    // stay an array.
    Json n = {{"renotify", true},
              {"el", 3},
              {"ap", "https://img.example/prev.png"},
              {"an", "https://img.example/next.png"},
              {"tc", "ff0000"},
              {"dc", "cccccc"},
              {"cl", 0},
              {"tag", "deals"},
              {"sound", "chime.caf"},
              {"vibrate", {100, 200, 100, 200}},
              {"badge", "1"},
              {"image", "https://img.example/a.png"},
              {"body", std::string(1300, 'b')},
              {"silent", false},
              {"tid", "task-77"},
              {"scl", false}};
    Json actions = Json::array();
    for (int k = 0; k < 4; ++k)
        actions.push_back({{"action", "act" + std::to_string(k)},
                           {"title", "Title " + std::to_string(k)},
                           {"url", "https://shop.example/products/item/" + std::to_string(k) + "?utm_source=push"}});
    n["actions"] = actions;
    Json conv = Json::array();
    for (int k = 0; k < 6; ++k)
        conv.push_back("https://track.example/conversion?campaign=12345&message=" + std::to_string(k));
    // Both lists are copied into n, and n is copied into alert below, so each must be complete
    // before the line that uses it.
    n["data"] = {{"url", "https://shop.example/landing"}, {"t", conv}};
    Json imp = Json::array();
    for (int k = 0; k < 8; ++k)
        imp.push_back("https://track.example/impression?campaign=12345&message=" + std::to_string(k));
    Json alert = {{"title", "A title for the notification"}, {"n", n},
                  {"v", "https://track.example/view?id=1"},  {"t", imp},
                  {"e", "https://campaign.example/c?id=9"},  {"tavo", false}};
    Json extra = Json::object();
    // Twelve values of 60 characters add 720 bytes of text that a parser must still scan; together
    // with the 1300-character body they make up much of the payload's size.
    for (int k = 0; k < 12; ++k) extra["member" + std::to_string(k)] = std::string(60, 'x');
    Json payload = {{"aps", {{"alert", alert}, {"apns-priority", 10}, {"mutable-content", 1}, {"sound", "default"}}},
                    {"extra", extra}};
    return payload.dump();
}

// A campaign reply with three messages.
std::string campaignReply() {
    Json p = Json::array();
    for (int k = 0; k < 3; ++k) {
        // Braces around a single value make a one-element array, so "t" holds a list of one URL
        // and "actions" a list of one object. The body for k = 0 is 21 characters of text plus 150
        // of padding, 171 in all.
        Json o = {
            {"body", "Message body number " + std::to_string(k) + std::string(150, 'm')},
            {"image", "https://img.example/" + std::to_string(k) + ".png"},
            {"data", {{"url", "https://shop.example/" + std::to_string(k)}, {"t", {"https://track.example/c?m=1"}}}},
            {"actions", {{{"action", "open"}, {"title", "Open"}, {"url", "https://shop.example/open"}}}}};
        p.push_back(
            {{"t", "Title " + std::to_string(k)}, {"i", {"https://track.example/i?m=" + std::to_string(k)}}, {"o", o}});
    }
    return Json{{"p", p}, {"t", {"https://track.example/camp?id=1"}}}.dump();
}

// The text is built on the first call and lives until the process exits, so the reference stays
// valid. Callers fetch it as an argument, before their timing loop starts, which keeps building it
// out of the measurement.
const std::string& push() {
    static const std::string text = pushPayload();
    return text;
}
const std::string& campaign() {
    static const std::string text = campaignReply();
    return text;
}

template <class R>
void decodeBench(benchmark::State& state, const std::string& text) {
    // Whatever decoding reports through this console goes to an empty callback, so writing it out
    // adds nothing to the timing.
    norvia::platform::console::setSink([](std::string_view) {});
    // One untimed decode checks the input first. After SkipWithError the loop below runs zero
    // iterations, so a failing decode is reported as an error and not as a fast result.
    if (!norvia::model::decode<R>(text)) state.SkipWithError("does not decode");
    for (auto _ : state) benchmark::DoNotOptimize(norvia::model::decode<R>(text));
    // Both factors are widened to 64 bits before multiplying. For example, 1000 iterations over
    // 4096 bytes give 4,096,000 bytes, which the library divides by the elapsed time.
    state.SetBytesProcessed(std::int64_t(state.iterations()) * std::int64_t(text.size()));
}

template <class J>
void parseBench(benchmark::State& state, const std::string& text) {
    // No callback is passed, and false turns exceptions off: malformed text would yield a
    // discarded value instead of a throw.
    for (auto _ : state) benchmark::DoNotOptimize(J::parse(text, nullptr, false));
    state.SetBytesProcessed(std::int64_t(state.iterations()) * std::int64_t(text.size()));
}

void capParseBench(benchmark::State& state, const std::string& text) {
    for (auto _ : state) benchmark::DoNotOptimize(norvia::model::parseJson(text));
    state.SetBytesProcessed(std::int64_t(state.iterations()) * std::int64_t(text.size()));
    // A plain counter is printed as it stands, not as a rate, so it shows the input's length.
    state.counters["bytes"] = double(text.size());
}

void BM_DecodePush(benchmark::State& s) { decodeBench<norvia::PushObj>(s, push()); }
void BM_CappedParsePush(benchmark::State& s) { capParseBench(s, push()); }
void BM_CappedParseCampaign(benchmark::State& s) { capParseBench(s, campaign()); }
// ordered_json scans its members linearly for each key, while plain json uses a sorted map, so
// wide objects such as the 18-member "n" can separate the two results.
void BM_ParseOrderedPush(benchmark::State& s) { parseBench<Json>(s, push()); }
void BM_ParsePlainPush(benchmark::State& s) { parseBench<nlohmann::json>(s, push()); }
void BM_DecodeCampaign(benchmark::State& s) { decodeBench<norvia::PCampaignObject>(s, campaign()); }
void BM_ParseOrderedCampaign(benchmark::State& s) { parseBench<Json>(s, campaign()); }
void BM_ParsePlainCampaign(benchmark::State& s) { parseBench<nlohmann::json>(s, campaign()); }
void BM_EncodeCampaign(benchmark::State& s) {
    // Decoding happens once, ahead of the loop, so only encode is timed.
    const auto record = *norvia::model::decode<norvia::PCampaignObject>(campaign());
    for (auto _ : s) benchmark::DoNotOptimize(norvia::model::encode(record));
}

}  // namespace

BENCHMARK(BM_DecodePush);
BENCHMARK(BM_CappedParsePush);
BENCHMARK(BM_ParseOrderedPush);
BENCHMARK(BM_ParsePlainPush);
BENCHMARK(BM_DecodeCampaign);
BENCHMARK(BM_CappedParseCampaign);
BENCHMARK(BM_ParseOrderedCampaign);
BENCHMARK(BM_ParsePlainCampaign);
BENCHMARK(BM_EncodeCampaign);
// Supplies main and handles the benchmark flags; --benchmark_filter=Push, for instance, runs the
// four push cases.
BENCHMARK_MAIN();
