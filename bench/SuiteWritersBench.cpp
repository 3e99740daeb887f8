// Throughput of one shared suite written by several processes at once, as the app and its
// extensions do.
//   suite_writers_bench
//
// BM_SuiteWriters/N/H: N writer processes (forked before any handle of the suite is open), started
// together, each running for a fixed time a loop of one set of its own key and one
// read-modify-write of a counter that all of them share, every call through a new StorageManager
// as the SDK's requests make them. With H = 1 one more process takes the suite's write lock a
// second into the run and keeps it for two seconds.
// Reported: calls per second over all processes; calls that waited (took longer than 50 ms) and
// the longest call; calls that returned with their write kept pending; writes lost (a writer's
// own key not holding its last value once every process has finished: must be 0); and updates of
// the counter that gave way to a later call of another process (a kept increment is not run again
// on the value that superseded it).
#include <benchmark/benchmark.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "NorviaPlatform/FileManager.h"
#include "core/Storage.h"

namespace {

using norvia::StorageKey;
using norvia::StorageManager;
using norvia::platform::PlistValue;

constexpr double kRunSeconds = 4.0;
constexpr auto kHoldAfter = std::chrono::seconds(1);
constexpr auto kHoldFor = std::chrono::seconds(2);
constexpr auto kWaited = std::chrono::milliseconds(50);

struct Totals {
    int index = -1;
    long calls = 0;
    long waited = 0;
    long kept = 0;
    long updates = 0;
    long lastValue = -1;
    double longestMs = 0;
};

Totals runWriter(int index, double seconds) {
    Totals t;
    t.index = index;
    const std::string key = "writer-" + std::to_string(index);
    const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    auto timed = [&t](auto&& call) {
        const auto start = std::chrono::steady_clock::now();
        call();
        const auto took = std::chrono::steady_clock::now() - start;
        t.longestMs = std::max(t.longestMs, std::chrono::duration<double, std::milli>(took).count());
        if (took > kWaited) ++t.waited;
        if (StorageManager().defaultStorage()->pendingWriteCount() > 0) ++t.kept;
        ++t.calls;
    };
    for (long i = 0; std::chrono::steady_clock::now() < end; ++i) {
        timed([&] {
            if (StorageManager().defaultStorage()->set(key, PlistValue(i))) t.lastValue = i;
        });
        timed([] {
            StorageManager().update<int64_t>(StorageKey::nv_badge,
                                             [](std::optional<int64_t>& n) { n = n.value_or(0) + 1; });
        });
        ++t.updates;
    }
    // Leaves once what it kept has landed (the background commits it; synchronize only asks).
    auto suite = StorageManager().defaultStorage();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!suite->synchronize() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return t;
}

void holdLock() {
    std::this_thread::sleep_for(kHoldAfter);
    StorageManager().defaultStorage()->update("holder", [](std::optional<PlistValue>) {
        std::this_thread::sleep_for(kHoldFor);  // inside the write transaction
        return std::optional<PlistValue>(PlistValue(true));
    });
}

void BM_SuiteWriters(benchmark::State& state) {
    const int processes = static_cast<int>(state.range(0));
    const bool holder = state.range(1) != 0;
    for (auto _ : state) {
        char pattern[] = "/tmp/norvia-writers-bench-XXXXXX";
        const char* root = ::mkdtemp(pattern);
        if (!root) {
            state.SkipWithError("no temporary folder");
            return;
        }
        norvia::platform::FileManager::defaultManager().setContainerRoot(root);
        int go[2], results[2];
        if (::pipe(go) != 0 || ::pipe(results) != 0) {
            state.SkipWithError("no pipe");
            return;
        }
        std::vector<pid_t> children;
        for (int p = 0; p < processes + (holder ? 1 : 0); ++p) {
            pid_t pid = ::fork();
            if (pid == 0) {
                char c;
                if (::read(go[0], &c, 1) != 1) ::_exit(2);
                if (p == processes) {
                    holdLock();
                    ::_exit(0);
                }
                Totals t = runWriter(p, kRunSeconds);
                ::_exit(::write(results[1], &t, sizeof t) == static_cast<ssize_t>(sizeof t) ? 0 : 3);
            }
            children.push_back(pid);
        }
        const auto started = std::chrono::steady_clock::now();
        const std::string goBytes(children.size(), 'g');
        if (::write(go[1], goBytes.data(), goBytes.size()) != static_cast<ssize_t>(goBytes.size())) std::abort();
        Totals all;
        std::vector<Totals> each;
        for (int p = 0; p < processes; ++p) {
            Totals t;
            if (::read(results[0], &t, sizeof t) != static_cast<ssize_t>(sizeof t)) break;
            all.calls += t.calls;
            all.waited += t.waited;
            all.kept += t.kept;
            all.updates += t.updates;
            all.longestMs = std::max(all.longestMs, t.longestMs);
            each.push_back(t);
        }
        const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
        for (pid_t pid : children) ::waitpid(pid, nullptr, 0);
        for (int fd : {go[0], go[1], results[0], results[1]}) ::close(fd);
        // Each writer's own key, as a process started now reads it.
        long lost = processes - static_cast<long>(each.size());
        StorageManager reader;
        for (const Totals& t : each)
            if (reader.defaultStorage()->integer("writer-" + std::to_string(t.index)) != t.lastValue) ++lost;
        state.SetIterationTime(elapsed);
        state.counters["calls_per_s"] = static_cast<double>(all.calls) / kRunSeconds;
        state.counters["calls_waited"] = static_cast<double>(all.waited);
        state.counters["longest_call_ms"] = all.longestMs;
        state.counters["calls_kept"] = static_cast<double>(all.kept);
        state.counters["writes_lost"] = static_cast<double>(lost);
        const auto counter = reader.getIntFromStorage(StorageKey::nv_badge).value_or(0);
        state.counters["updates_superseded"] = static_cast<double>(all.updates - counter);
        norvia::platform::FileManager::defaultManager().removeItem(root);
    }
}
BENCHMARK(BM_SuiteWriters)
    ->Args({3, 0})
    ->Args({8, 0})
    ->Args({8, 1})
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
