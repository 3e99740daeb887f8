// Decoding cost of the wire records against a bare parse of the same bytes.
//   model_decode_bench --benchmark_min_time=0.5
// BM_Decode* (parse with caps + table walk) against BM_Parse* (nlohmann's own parse of the same
// bytes, ordered_json and json); BM_CappedParse* is the decoder's parse step alone.
// BM_FeedReplyPeak/* decode one hostile 16 MiB ad feed reply in a child process and report the
// peak resident memory the decoding added, in MB and as a multiple of the reply's size.
// BM_FeedReplyDecode/* time the decoding of the same replies against nlohmann's plain SAX pass over
// the same bytes in the same iterations (x_sax: the decoding's multiple of it; shape 0 is the reply of
// 16 MiB of empty items).
#include <benchmark/benchmark.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <string>

#include <nlohmann/json.hpp>

#include "NorviaPlatform/Console.h"
#include "model/AdFeedRecords.h"
#include "model/CampaignRecords.h"
#include "model/PushRecords.h"

namespace {

using norvia::model::Json;

// A push payload of about 4 KB: a full message with actions, trackers and unknown members.
std::string pushPayload() {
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
    n["data"] = {{"url", "https://shop.example/landing"}, {"t", conv}};
    Json imp = Json::array();
    for (int k = 0; k < 8; ++k)
        imp.push_back("https://track.example/impression?campaign=12345&message=" + std::to_string(k));
    Json alert = {{"title", "A title for the notification"}, {"n", n},
                  {"v", "https://track.example/view?id=1"},  {"t", imp},
                  {"e", "https://campaign.example/c?id=9"},  {"tavo", false}};
    Json extra = Json::object();
    for (int k = 0; k < 12; ++k) extra["member" + std::to_string(k)] = std::string(60, 'x');
    Json payload = {{"aps", {{"alert", alert}, {"apns-priority", 10}, {"mutable-content", 1}, {"sound", "default"}}},
                    {"extra", extra}};
    return payload.dump();
}

// A campaign reply with three messages.
std::string campaignReply() {
    Json p = Json::array();
    for (int k = 0; k < 3; ++k) {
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
    norvia::platform::console::setSink([](std::string_view) {});
    if (!norvia::model::decode<R>(text)) state.SkipWithError("does not decode");
    for (auto _ : state) benchmark::DoNotOptimize(norvia::model::decode<R>(text));
    state.SetBytesProcessed(std::int64_t(state.iterations()) * std::int64_t(text.size()));
}

template <class J>
void parseBench(benchmark::State& state, const std::string& text) {
    for (auto _ : state) benchmark::DoNotOptimize(J::parse(text, nullptr, false));
    state.SetBytesProcessed(std::int64_t(state.iterations()) * std::int64_t(text.size()));
}

void capParseBench(benchmark::State& state, const std::string& text) {
    for (auto _ : state) benchmark::DoNotOptimize(norvia::model::parseJson(text));
    state.SetBytesProcessed(std::int64_t(state.iterations()) * std::int64_t(text.size()));
    state.counters["bytes"] = double(text.size());
}

void BM_DecodePush(benchmark::State& s) { decodeBench<norvia::PushObj>(s, push()); }
void BM_CappedParsePush(benchmark::State& s) { capParseBench(s, push()); }
void BM_CappedParseCampaign(benchmark::State& s) { capParseBench(s, campaign()); }
void BM_ParseOrderedPush(benchmark::State& s) { parseBench<Json>(s, push()); }
void BM_ParsePlainPush(benchmark::State& s) { parseBench<nlohmann::json>(s, push()); }
void BM_DecodeCampaign(benchmark::State& s) { decodeBench<norvia::PCampaignObject>(s, campaign()); }
void BM_ParseOrderedCampaign(benchmark::State& s) { parseBench<Json>(s, campaign()); }
void BM_ParsePlainCampaign(benchmark::State& s) { parseBench<nlohmann::json>(s, campaign()); }
void BM_EncodeCampaign(benchmark::State& s) {
    const auto record = *norvia::model::decode<norvia::PCampaignObject>(campaign());
    for (auto _ : s) benchmark::DoNotOptimize(norvia::model::encode(record));
}

// The shapes of a 16 MiB feed reply that once took far more than their size: very many empty
// items, a first item whose impression list holds millions of empty strings, one whose metadata
// holds millions of unknown members, and one whose impression list holds 16 MiB of real URLs.
enum class FeedShape { emptyItems, emptyTrackers, unknownKeys, realUrls };

std::string feedReply(FeedShape shape) {
    constexpr std::size_t kSize = 16u << 20;
    auto fill = [&](std::string& text, auto&& next) {
        for (std::size_t n = 0; text.size() + 64 < kSize; ++n) text += next(n);
    };
    std::string text = R"({"items":[{"md":{"l2":"s","cpm_t":["https://track.example/imp?${l2}")";
    text.reserve(kSize + 64);
    if (shape == FeedShape::emptyTrackers) fill(text, [](std::size_t) { return std::string(R"(,"")"); });
    if (shape == FeedShape::realUrls)
        fill(text, [](std::size_t n) {
            return R"(,"https://track.example/impression?campaign=12345&n=)" + std::to_string(n) + '"';
        });
    text += "]";
    if (shape == FeedShape::unknownKeys)
        fill(text, [](std::size_t n) { return R"(,"u)" + std::to_string(n) + R"(":0)"; });
    text += "}}";
    if (shape == FeedShape::emptyItems) fill(text, [](std::size_t) { return std::string(",{}"); });
    return text + "]}";
}

std::size_t statusKiB(const char* field) {
    std::ifstream status("/proc/self/status");
    std::string line;
    const std::string prefix = std::string(field) + ":";
    while (std::getline(status, line))
        if (line.rfind(prefix, 0) == 0) return std::stoul(line.substr(prefix.size()));
    return 0;
}

// Peak resident bytes that decoding the reply added, measured in a child process that builds the
// reply and then resets its peak to its resident size; 0 when the reply did not decode.
double decodePeakBytes(FeedShape shape) {
    int fds[2];
    if (::pipe(fds) != 0) return 0;
    const pid_t child = ::fork();
    if (child == 0) {
        ::close(fds[0]);
        const std::string text = feedReply(shape);
        { std::ofstream("/proc/self/clear_refs") << "5"; }
        const std::size_t before = statusKiB("VmRSS");
        const bool decoded = norvia::TavoObject::decode(text).has_value();
        const std::size_t peak = statusKiB("VmHWM");
        const double added = decoded ? double(peak - before) * 1024.0 : 0.0;
        (void)!::write(fds[1], &added, sizeof added);
        std::_Exit(0);
    }
    ::close(fds[1]);
    double added = 0;
    if (child < 0 || ::read(fds[0], &added, sizeof added) != sizeof added) added = 0;
    ::close(fds[0]);
    if (child > 0) ::waitpid(child, nullptr, 0);
    return added;
}

// nlohmann's own SAX pass over the text with a handler that keeps nothing: the floor of any decoding
// that reads every byte.
struct NullSax {
    using J = nlohmann::json;
    bool null() { return true; }
    bool boolean(bool) { return true; }
    bool number_integer(J::number_integer_t) { return true; }
    bool number_unsigned(J::number_unsigned_t) { return true; }
    bool number_float(J::number_float_t, const J::string_t&) { return true; }
    bool string(J::string_t&) { return true; }
    bool binary(J::binary_t&) { return true; }
    bool start_object(std::size_t) { return true; }
    bool end_object() { return true; }
    bool start_array(std::size_t) { return true; }
    bool end_array() { return true; }
    bool key(J::string_t&) { return true; }
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) { return false; }
};

double threadSeconds() {
    timespec t{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

// The feed reply's decoding timed against the plain SAX pass over the same bytes, the two taken in
// turn in each iteration, each on the thread's CPU clock (so a busy machine's preemption counts for
// neither): the time is the decoding's, x_sax its multiple of the SAX pass's.
void BM_FeedReplyDecode(benchmark::State& state) {
    norvia::platform::console::setSink([](std::string_view) {});
    const std::string text = feedReply(static_cast<FeedShape>(state.range(0)));
    double decodeSeconds = 0, saxSeconds = 0;
    for (auto _ : state) {
        const double t0 = threadSeconds();
        NullSax sax;
        const bool parsed = nlohmann::json::sax_parse(text.data(), text.data() + text.size(), &sax);
        const double t1 = threadSeconds();
        const bool decoded = norvia::TavoObject::decode(text).has_value();
        const double t2 = threadSeconds();
        if (!parsed || !decoded) {
            state.SkipWithError("the reply did not decode");
            break;
        }
        saxSeconds += t1 - t0;
        decodeSeconds += t2 - t1;
        state.SetIterationTime(t2 - t1);
    }
    state.counters["sax_ms"] = benchmark::Counter(saxSeconds * 1e3, benchmark::Counter::kAvgIterations);
    state.counters["x_sax"] = saxSeconds > 0 ? decodeSeconds / saxSeconds : 0;
    state.SetBytesProcessed(std::int64_t(state.iterations()) * std::int64_t(text.size()));
}

void BM_FeedReplyPeak(benchmark::State& state) {
    norvia::platform::console::setSink([](std::string_view) {});
    const auto shape = static_cast<FeedShape>(state.range(0));
    const std::size_t size = feedReply(shape).size();
    double peak = 0;
    for (auto _ : state) peak = decodePeakBytes(shape);
    if (peak == 0) state.SkipWithError("the reply did not decode");
    state.counters["reply_MB"] = double(size) / 1e6;
    state.counters["peak_MB"] = peak / 1e6;
    state.counters["x_reply"] = peak / double(size);
}

}  // namespace

BENCHMARK(BM_FeedReplyPeak)
    ->ArgName("shape")
    ->Arg(int(FeedShape::emptyItems))
    ->Arg(int(FeedShape::emptyTrackers))
    ->Arg(int(FeedShape::unknownKeys))
    ->Arg(int(FeedShape::realUrls))
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FeedReplyDecode)
    ->ArgName("shape")
    ->Arg(int(FeedShape::emptyItems))
    ->Arg(int(FeedShape::emptyTrackers))
    ->Arg(int(FeedShape::unknownKeys))
    ->Arg(int(FeedShape::realUrls))
    ->UseManualTime()
    ->Iterations(5)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DecodePush);
BENCHMARK(BM_CappedParsePush);
BENCHMARK(BM_ParseOrderedPush);
BENCHMARK(BM_ParsePlainPush);
BENCHMARK(BM_DecodeCampaign);
BENCHMARK(BM_CappedParseCampaign);
BENCHMARK(BM_ParseOrderedCampaign);
BENCHMARK(BM_ParsePlainCampaign);
BENCHMARK(BM_EncodeCampaign);
BENCHMARK_MAIN();
