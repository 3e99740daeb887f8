// What start-up costs the host's thread, and what one activity record costs to encode.
//   startup_bench --benchmark_min_time=0.5
//
// BM_InitializeCallersThread: initialize() as the host calls it, with the configuration base at a
// local port that refuses connections, so the fetch is started but no byte crosses a network; the
// timing ends when initialize() returns. Between iterations (untimed) the failed fetch is allowed
// to finish start-up on the session's queue.
// BM_InitializeWithoutFetch: no configuration base is stored, so no request is made and the whole
// of start-up, its completion included, runs on the caller's thread.
// BM_SqliteFloor: what the storage work of one start costs in bare SQLite: a WAL database with the
// suite's schema and pragmas, its connection and statements made once, then as many commits
// (kStartupCommits, each its own transaction) and point reads (kStartupReads) as one start
// makes. BM_InitializeWithoutFetch / BM_SqliteFloor is printed as the ratio.
// BM_EncodeActivityBody: the JSON text of one open activity as start-up sends it.
#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <sqlite3.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "NorviaPlatform/Console.h"
#include "NorviaPlatform/FileManager.h"
#include "NorviaPlatform/PlistValue.h"
#include "NorviaVaask/NorviaVaask.h"
#include "core/Storage.h"
#include "core/TrackingRecords.h"

namespace {

using norvia::NorviaBuilder;
using norvia::NorviaVaask;
using norvia::StorageKey;
using norvia::StorageManager;
namespace console = norvia::platform::console;

// A private app-group container for the whole run (the suite stays open between benchmarks);
// removed at exit.
struct Container {
    std::string root;
    Container() {
        char pattern[] = "/tmp/norvia-startup-bench-XXXXXX";
        if (const char* dir = ::mkdtemp(pattern)) root = dir;
        norvia::platform::FileManager::defaultManager().setContainerRoot(root);
    }
    ~Container() {
        if (!root.empty()) norvia::platform::FileManager::defaultManager().removeItem(root);
    }
};
void useContainer() { static Container container; }

// A port bound on 127.0.0.1 that never listens: connecting to it is refused at once.
struct RefusingPort {
    int fd = -1;
    int port = 0;
    RefusingPort() {
        fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        if (fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&address), length) == 0 &&
            ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0)
            port = ntohs(address.sin_port);
    }
    ~RefusingPort() {
        if (fd >= 0) ::close(fd);
    }
};

// Counts the last line start-up prints (push is off), and keeps the console quiet.
std::atomic<long> gFinished{0};
void quietConsole() {
    console::setSink([](std::string_view line) {
        if (line == "Notification service is not enabled") gFinished.fetch_add(1, std::memory_order_release);
    });
}

// A registered installation: start-up keeps the stored endpoints and sends no activity (no
// activity endpoint is stored).
void prepareStorage(const std::string& configBase) {
    StorageManager storage;
    storage.set(true, StorageKey::nv_reg);
    storage.set(configBase, StorageKey::nv_config_url);
    storage.defaultStorage()->removeObject("nv_activity_url");
}

void BM_InitializeCallersThread(benchmark::State& state) {
    useContainer();
    RefusingPort refusing;
    if (refusing.port == 0) {
        state.SkipWithError("no local port");
        return;
    }
    quietConsole();
    prepareStorage("http://127.0.0.1:" + std::to_string(refusing.port) + "/tag");
    auto config = NorviaBuilder("bench-key").build();
    for (auto _ : state) {
        const long before = gFinished.load(std::memory_order_acquire);
        NorviaVaask::initialize(config);
        state.PauseTiming();
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (gFinished.load(std::memory_order_acquire) == before && std::chrono::steady_clock::now() < deadline)
            std::this_thread::yield();
        state.ResumeTiming();
    }
    console::setSink(nullptr);
}
BENCHMARK(BM_InitializeCallersThread)->Unit(benchmark::kMicrosecond);

void BM_InitializeWithoutFetch(benchmark::State& state) {
    useContainer();
    quietConsole();
    prepareStorage("");
    auto config = NorviaBuilder("bench-key").build();
    for (auto _ : state) NorviaVaask::initialize(config);
    console::setSink(nullptr);
}
BENCHMARK(BM_InitializeWithoutFetch)->Unit(benchmark::kMicrosecond);

constexpr int kStartupCommits = 7;
constexpr int kStartupReads = 5;

void BM_SqliteFloor(benchmark::State& state) {
    useContainer();
    const std::string dir = norvia::platform::FileManager::defaultManager().containerRoot() + "/floor";
    norvia::platform::FileManager::defaultManager().createDirectory(dir, true);
    sqlite3* db = nullptr;
    const int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX;
    if (sqlite3_open_v2((dir + "/floor.sqlite").c_str(), &db, flags, nullptr) != SQLITE_OK) {
        state.SkipWithError("cannot open");
        sqlite3_close_v2(db);
        return;
    }
    sqlite3_busy_timeout(db, 5000);
    sqlite3_exec(db,
                 "CREATE TABLE IF NOT EXISTS defaults ("
                 "key TEXT PRIMARY KEY NOT NULL, value BLOB NOT NULL) WITHOUT ROWID;"
                 "PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL;",
                 nullptr, nullptr, nullptr);
    sqlite3_stmt* write = nullptr;
    sqlite3_stmt* read = nullptr;
    sqlite3_prepare_v2(db,
                       "INSERT INTO defaults (key, value) VALUES (?1, ?2) "
                       "ON CONFLICT (key) DO UPDATE SET value = excluded.value",
                       -1, &write, nullptr);
    sqlite3_prepare_v2(db, "SELECT value FROM defaults WHERE key = ?1", -1, &read, nullptr);
    const std::string blob = *norvia::platform::PlistValue(std::string("1700000000")).toBinary();
    int64_t n = 0;
    for (auto _ : state) {
        for (int i = 0; i < kStartupCommits; ++i) {
            const std::string key = "nv_key_" + std::to_string(i);
            const std::string value = blob + std::to_string(++n);  // a new value each time
            sqlite3_bind_text(write, 1, key.data(), static_cast<int>(key.size()), SQLITE_TRANSIENT);
            sqlite3_bind_blob(write, 2, value.data(), static_cast<int>(value.size()), SQLITE_TRANSIENT);
            sqlite3_step(write);
            sqlite3_reset(write);
        }
        for (int i = 0; i < kStartupReads; ++i) {
            const std::string key = "nv_key_" + std::to_string(i);
            sqlite3_bind_text(read, 1, key.data(), static_cast<int>(key.size()), SQLITE_TRANSIENT);
            if (sqlite3_step(read) == SQLITE_ROW) benchmark::DoNotOptimize(sqlite3_column_bytes(read, 0));
            sqlite3_reset(read);
        }
    }
    sqlite3_finalize(write);
    sqlite3_finalize(read);
    sqlite3_close_v2(db);
}
BENCHMARK(BM_SqliteFloor)->Unit(benchmark::kMicrosecond);

void BM_EncodeActivityBody(benchmark::State& state) {
    useContainer();
    quietConsole();
    NorviaVaask::setUtm("ht", "bench-key");
    const norvia::CS cs{12, "1700000000", 3, "1690000000.0123456789"};
    const norvia::ActivityBody body = norvia::tracking::makeActivityBody(205, {{"utm_ht", "bench-key"}}, cs);
    std::size_t bytes = 0;
    for (auto _ : state) {
        std::string text = body.encode();
        bytes = text.size();
        benchmark::DoNotOptimize(text);
    }
    state.counters["bytes"] = static_cast<double>(bytes);
    console::setSink(nullptr);
}
BENCHMARK(BM_EncodeActivityBody);

// The console table, then the start's time over the floor's.
class RatioReporter : public benchmark::ConsoleReporter {
public:
    using benchmark::ConsoleReporter::ConsoleReporter;
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const auto& run : runs) {
            if (run.run_type != Run::RT_Iteration || run.error_occurred) continue;
            const std::string name = run.benchmark_name();
            if (name.rfind("BM_InitializeWithoutFetch", 0) == 0) start_ = run.GetAdjustedRealTime();
            if (name.rfind("BM_SqliteFloor", 0) == 0) floor_ = run.GetAdjustedRealTime();
        }
        ConsoleReporter::ReportRuns(runs);
    }
    void Finalize() override {
        ConsoleReporter::Finalize();
        if (start_ > 0 && floor_ > 0)
            std::printf("initialize() without fetch: %.1f us, bare SQLite floor: %.1f us, ratio %.2f\n", start_, floor_,
                        start_ / floor_);
    }

private:
    double start_ = 0, floor_ = 0;
};

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    RatioReporter reporter(::isatty(STDOUT_FILENO) ? benchmark::ConsoleReporter::OO_Defaults
                                                   : benchmark::ConsoleReporter::OO_None);
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    return 0;
}
