// Throughput of one shared suite written by several processes at once, as the app and its
// extensions do.
//   suite_writers_bench
//
// BM_SuiteWriters/N: N writer processes (forked before any handle of the suite is open), started
// together, each running for a fixed time a loop of one set of its own key and one
// read-modify-write of a counter that all of them share, every call through a new StorageManager
// as the SDK's requests make them. Reported: calls per second over all processes, calls the suite
// did not take, and writes still pending when a writer's final synchronize returned. The counter
// is checked against the number of updates made.
#include <benchmark/benchmark.h>

#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

#include "NorviaPlatform/FileManager.h"
#include "core/Storage.h"

namespace {

using norvia::StorageKey;
using norvia::StorageManager;

constexpr double kRunSeconds = 2.0;

struct Totals {
    long calls = 0;
    long refused = 0;
    long updates = 0;
    long unsynchronized = 0;
};

Totals runWriter(int index, double seconds) {
    Totals t;
    const std::string key = "writer-" + std::to_string(index);
    const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    for (long i = 0; std::chrono::steady_clock::now() < end; ++i) {
        if (!StorageManager().defaultStorage()->set(key, norvia::platform::PlistValue(i))) ++t.refused;
        StorageManager().update<int64_t>(StorageKey::nv_badge,
                                         [](std::optional<int64_t>& n) { n = n.value_or(0) + 1; });
        ++t.updates;
        t.calls += 2;
    }
    if (!StorageManager().defaultStorage()->synchronize()) ++t.unsynchronized;
    return t;
}

void BM_SuiteWriters(benchmark::State& state) {
    const int processes = static_cast<int>(state.range(0));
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
        for (int p = 0; p < processes; ++p) {
            pid_t pid = ::fork();
            if (pid == 0) {
                char c;
                if (::read(go[0], &c, 1) != 1) ::_exit(2);
                Totals t = runWriter(p, kRunSeconds);
                ::_exit(::write(results[1], &t, sizeof t) == static_cast<ssize_t>(sizeof t) ? 0 : 3);
            }
            children.push_back(pid);
        }
        const auto started = std::chrono::steady_clock::now();
        const std::string goBytes(static_cast<size_t>(processes), 'g');
        if (::write(go[1], goBytes.data(), goBytes.size()) != static_cast<ssize_t>(goBytes.size())) std::abort();
        Totals all;
        for (int p = 0; p < processes; ++p) {
            Totals t;
            if (::read(results[0], &t, sizeof t) != static_cast<ssize_t>(sizeof t)) break;
            all.calls += t.calls;
            all.refused += t.refused;
            all.updates += t.updates;
            all.unsynchronized += t.unsynchronized;
        }
        const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
        for (pid_t pid : children) ::waitpid(pid, nullptr, 0);
        for (int fd : {go[0], go[1], results[0], results[1]}) ::close(fd);
        state.SetIterationTime(elapsed);
        state.counters["calls_per_s"] = static_cast<double>(all.calls) / elapsed;
        state.counters["refused"] = static_cast<double>(all.refused);
        state.counters["unsynchronized"] = static_cast<double>(all.unsynchronized);
        const auto counter = StorageManager().getIntFromStorage(StorageKey::nv_badge).value_or(0);
        state.counters["lost_updates"] = static_cast<double>(all.updates - counter);
        norvia::platform::FileManager::defaultManager().removeItem(root);
    }
}
BENCHMARK(BM_SuiteWriters)->Arg(3)->Arg(8)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
