// Throughput of one shared suite written by several processes at once, as the app and its
// extensions do.
//   suite_writers_bench
//
// BM_SuiteWriters/N/H: N writer processes (forked before any handle of the suite is open), started
// together, each running for a fixed time a loop of one set of its own key and one
// read-modify-write of a counter that all of them share, every call through a new StorageManager
// as the SDK's requests make them. With H = 1 one more process takes the suite's write lock a
// second into the run and keeps it for two seconds.
// Reported: calls per second over all processes while they run, and per second of the whole run until
// every write is committed (a call that keeps its write returns before it lands); calls that waited (took longer than
// 50 ms) and the longest call; calls that returned with their write kept pending; writes lost (a writer's own key not
// holding its last value once every process has finished: must be 0); and increments of the counter lost (the counter
// short of the number of calls: must be 0, a kept increment runs again on the value stored when it commits).
//
// BM_BareSqliteWriters/N/H: the baseline, the same loop in bare SQLite (WAL, synchronous=NORMAL, a
// busy time-out of 10 s): an upsert of the writer's key, and the counter read and written back in
// one IMMEDIATE transaction. suite calls per second / bare calls per second is the ratio to report.
//
// BM_AppOpenSavedWhileHeld: what storing the app-open ad's time costs the main queue (it is called
// there) while another process holds the suite: 200 calls 2 ms apart; reported: the longest call.
#include <benchmark/benchmark.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include <sqlite3.h>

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

// The same loop in bare SQLite, on a database of its own in the container root.
Totals runBareWriter(int index, double seconds, const std::string& path) {
    Totals t;
    t.index = index;
    sqlite3* db = nullptr;
    if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr) != SQLITE_OK) return t;
    sqlite3_busy_timeout(db, 10000);
    sqlite3_exec(db, "PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL;", nullptr, nullptr, nullptr);
    sqlite3_stmt *put = nullptr, *read = nullptr, *write = nullptr;
    sqlite3_prepare_v2(
        db, "INSERT INTO kv (key, value) VALUES (?1, ?2) ON CONFLICT (key) DO UPDATE SET value = excluded.value", -1,
        &put, nullptr);
    sqlite3_prepare_v2(db, "SELECT value FROM kv WHERE key = 'counter'", -1, &read, nullptr);
    sqlite3_prepare_v2(
        db, "INSERT INTO kv (key, value) VALUES ('counter', ?1) ON CONFLICT (key) DO UPDATE SET value = excluded.value",
        -1, &write, nullptr);
    const std::string key = "writer-" + std::to_string(index);
    const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    auto timed = [&t](auto&& call) {
        const auto start = std::chrono::steady_clock::now();
        call();
        const auto took = std::chrono::steady_clock::now() - start;
        t.longestMs = std::max(t.longestMs, std::chrono::duration<double, std::milli>(took).count());
        if (took > kWaited) ++t.waited;
        ++t.calls;
    };
    for (long i = 0; std::chrono::steady_clock::now() < end; ++i) {
        timed([&] {
            sqlite3_bind_text(put, 1, key.c_str(), -1, SQLITE_TRANSIENT);
            sqlite3_bind_int64(put, 2, i);
            if (sqlite3_step(put) == SQLITE_DONE) t.lastValue = i;
            sqlite3_reset(put);
        });
        timed([&] {
            if (sqlite3_exec(db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr) != SQLITE_OK) return;
            const int64_t n = sqlite3_step(read) == SQLITE_ROW ? sqlite3_column_int64(read, 0) : 0;
            sqlite3_reset(read);
            sqlite3_bind_int64(write, 1, n + 1);
            sqlite3_step(write);
            sqlite3_reset(write);
            sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
        });
        ++t.updates;
    }
    for (auto* st : {put, read, write}) sqlite3_finalize(st);
    sqlite3_close_v2(db);
    return t;
}

// Another process's long transaction on the suite: it takes the write lock `after` its start and
// keeps it for `holdFor`.
void holdLock(std::chrono::milliseconds after, std::chrono::milliseconds holdFor) {
    std::this_thread::sleep_for(after);
    StorageManager().defaultStorage()->update("holder", [holdFor](std::optional<PlistValue>) {
        std::this_thread::sleep_for(holdFor);  // inside the write transaction
        return std::optional<PlistValue>(PlistValue(true));
    });
}

void holdLock() { holdLock(kHoldAfter, kHoldFor); }

void runWriters(benchmark::State& state, bool bare) {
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
        const std::string barePath = std::string(root) + "/bare.sqlite";
        if (bare) {
            sqlite3* db = nullptr;
            sqlite3_open_v2(barePath.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
            sqlite3_exec(db,
                         "PRAGMA journal_mode=WAL; CREATE TABLE IF NOT EXISTS kv (key TEXT PRIMARY KEY NOT NULL, "
                         "value INTEGER NOT NULL) WITHOUT ROWID;",
                         nullptr, nullptr, nullptr);
            sqlite3_close_v2(db);
        }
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
                    if (bare) {
                        std::this_thread::sleep_for(kHoldAfter);
                        sqlite3* db = nullptr;
                        sqlite3_open_v2(barePath.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr);
                        sqlite3_busy_timeout(db, 10000);
                        sqlite3_exec(db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr);
                        std::this_thread::sleep_for(kHoldFor);
                        sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
                        sqlite3_close_v2(db);
                    } else {
                        holdLock();
                    }
                    ::_exit(0);
                }
                Totals t = bare ? runBareWriter(p, kRunSeconds, barePath) : runWriter(p, kRunSeconds);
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
        state.SetIterationTime(elapsed);
        state.counters["calls_per_s"] = static_cast<double>(all.calls) / kRunSeconds;
        // Until every process has committed all it kept: the throughput of the database.
        state.counters["committed_per_s"] = static_cast<double>(all.calls) / elapsed;
        state.counters["calls_waited"] = static_cast<double>(all.waited);
        state.counters["longest_call_ms"] = all.longestMs;
        if (!bare) {
            // Each writer's own key, as a process started now reads it.
            long lost = processes - static_cast<long>(each.size());
            StorageManager reader;
            for (const Totals& t : each)
                if (reader.defaultStorage()->integer("writer-" + std::to_string(t.index)) != t.lastValue) ++lost;
            state.counters["calls_kept"] = static_cast<double>(all.kept);
            state.counters["writes_lost"] = static_cast<double>(lost);
            const auto counter = reader.getIntFromStorage(StorageKey::nv_badge).value_or(0);
            state.counters["increments_lost"] = static_cast<double>(all.updates - counter);
        }
        norvia::platform::FileManager::defaultManager().removeItem(root);
    }
}

void BM_SuiteWriters(benchmark::State& state) { runWriters(state, false); }
void BM_BareSqliteWriters(benchmark::State& state) { runWriters(state, true); }
BENCHMARK(BM_SuiteWriters)
    ->Args({3, 0})
    ->Args({8, 0})
    ->Args({8, 1})
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BareSqliteWriters)
    ->Args({3, 0})
    ->Args({8, 0})
    ->Args({8, 1})
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

void BM_AppOpenSavedWhileHeld(benchmark::State& state) {
    for (auto _ : state) {
        char pattern[] = "/tmp/norvia-writers-bench-XXXXXX";
        const char* root = ::mkdtemp(pattern);
        if (!root) {
            state.SkipWithError("no temporary folder");
            return;
        }
        norvia::platform::FileManager::defaultManager().setContainerRoot(root);
        StorageManager().set(int64_t{0}, StorageKey::nv_badge);  // the suite exists before it is held
        const pid_t holder = ::fork();
        if (holder == 0) {
            holdLock(std::chrono::milliseconds(0), std::chrono::milliseconds(2000));
            ::_exit(0);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(200));  // the holder has the lock
        StorageManager storage;
        double longest = 0;
        for (int i = 0; i < 200; ++i) {
            const auto start = std::chrono::steady_clock::now();
            storage.setAppOpenAdSaved(1700000000.0 + i);
            longest = std::max(
                longest, std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        ::waitpid(holder, nullptr, 0);
        storage.defaultStorage()->waitUntilCommitted(std::chrono::seconds(30));
        state.counters["longest_call_ms"] = longest;
        state.counters["stored"] = storage.getLastAppOpedAdSavedTime() == 1700000199.0 ? 1 : 0;
        norvia::platform::FileManager::defaultManager().removeItem(root);
    }
}
BENCHMARK(BM_AppOpenSavedWhileHeld)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
