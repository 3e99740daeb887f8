// What one rich push costs the notification service extension: CPU time, peak resident memory
// and peak private memory of a fresh extension process that receives a push with two buttons, an
// image and three trackers (a view, two impressions), all served from 127.0.0.1.
//
// For each run this process lays out a new app group (TempAppGroup), lets a first child store the
// push switch as the containing app would, then starts service_extension_child as the extension
// (fork + exec, so its memory is its own) and waits until the image and the three trackers have
// been fetched before telling it to finish. The child measures:
//   cpu   CPU time of the whole process (every thread) from just before the receive call until the
//         content handler runs; waiting for the network costs none, the main-queue pump's wake-ups
//         do count
//   peak  VmHWM at the end, after the trackers went out
// and this process samples, every millisecond while the child runs,
//   private  Private_Dirty of /proc/<child>/smaps_rollup: the pages only the extension has written,
//            which is what the device's memory limit counts (the resident size also holds shared
//            library pages the limit does not)
// Targets are printed beside the figures and never fail the run: the 600x400 push within 10 ms of
// CPU; for every image within the extension's decoding budget (1600x1600 is exactly at it), whole,
// truncated, progressive, interlaced or of many scans, a resident peak of 24 MB and a private peak of
// 12 MB; a 6000x4000 image (above the budget: no image, the notification goes out without
// attachment) within 24 MB resident.
//
//   service_extension_bench [--runs N] [--only TEXT] [--baseline CHILD]
// --runs: runs per case (5). --only runs the cases whose name holds TEXT. --baseline names the service_extension_child
// of another build (the tree before a change): each run of a case then starts that child too, right after this build's,
// and the figures of both and their ratios (this build / baseline) are printed side by side, measured in the same run.
#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "NorviaPlatform/PlistValue.h"
#include "NorviaPlatform/UIImage.h"
#include "support/ImageFixtures.h"
#include "support/LoopbackServer.h"
#include "support/TempAppGroup.h"

#ifndef NORVIA_SERVICE_EXTENSION_CHILD
#error "the build names the child program"
#endif

namespace {

using norvia::test::LoopbackReply;
using norvia::test::LoopbackServer;
using norvia::test::makeJpeg;
using norvia::test::makePng;
using norvia::test::TempAppGroup;

struct Figures {
    long long cpuNs = 0, cpuTotalNs = 0;
    long hwmKb = 0, hwmBeforeKb = 0;
    bool handled = false, attached = false;
};

std::optional<Figures> parseFigures(const std::string& line) {
    std::map<std::string, long long> values;
    size_t at = 0;
    while (at < line.size()) {
        const size_t end = std::min(line.find_first_of(" \n", at), line.size());
        const std::string item = line.substr(at, end - at);
        if (const size_t eq = item.find('='); eq != std::string::npos)
            values[item.substr(0, eq)] = std::strtoll(item.c_str() + eq + 1, nullptr, 10);
        at = end + 1;
    }
    for (const char* key : {"cpu_ns", "handled", "attached", "hwm_before_kb", "hwm_kb", "cpu_total_ns"})
        if (!values.contains(key)) return std::nullopt;
    Figures f;
    f.cpuNs = values["cpu_ns"];
    f.cpuTotalNs = values["cpu_total_ns"];
    f.hwmKb = static_cast<long>(values["hwm_kb"]);
    f.hwmBeforeKb = static_cast<long>(values["hwm_before_kb"]);
    f.handled = values["handled"] != 0;
    f.attached = values["attached"] != 0;
    return f;
}

// Runs the child with these arguments, its standard output and error thrown away. With `results`,
// the child's standard input is a pipe that is closed once `release()` returns true (or after
// 20 s), and what it writes to its result descriptor is returned.
struct ChildRun {
    int status = -1;
    std::string results;
    long privatePeakKb = 0;  // the largest Private_Dirty sampled while it ran
};

// Private_Dirty of the process in kB (0 once it is gone).
long privateDirtyKb(pid_t pid) {
    std::ifstream rollup("/proc/" + std::to_string(pid) + "/smaps_rollup");
    std::string line;
    while (std::getline(rollup, line))
        if (line.rfind("Private_Dirty:", 0) == 0) return std::strtol(line.c_str() + 14, nullptr, 10);
    return 0;
}

template <typename Release>
ChildRun runChild(std::vector<std::string> args, bool withResults, Release release) {
    ChildRun run;
    int input[2] = {-1, -1}, output[2] = {-1, -1};
    if (::pipe(input) != 0 || ::pipe(output) != 0) return run;
    if (withResults) args.push_back(std::to_string(output[1]));
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    const pid_t pid = ::fork();
    if (pid == 0) {
        // Only async-signal-safe calls between fork and exec.
        ::dup2(input[0], STDIN_FILENO);
        const int devnull = ::open("/dev/null", O_WRONLY);
        ::dup2(devnull, STDOUT_FILENO);
        ::dup2(devnull, STDERR_FILENO);
        ::close(input[0]);
        ::close(input[1]);
        ::close(output[0]);
        ::execv(argv[0], argv.data());
        ::_exit(127);
    }
    ::close(input[0]);
    ::close(output[1]);
    // Sampled from here while the child runs: before the release, and until it closes its end.
    std::atomic<bool> running{pid > 0};
    std::thread sampler([&] {
        while (running.load()) {
            run.privatePeakKb = std::max(run.privatePeakKb, privateDirtyKb(pid));
            ::poll(nullptr, 0, 1);
        }
    });
    if (pid > 0 && withResults) release();
    ::close(input[1]);
    char buffer[512];
    for (ssize_t n; pid > 0 && (n = ::read(output[0], buffer, sizeof buffer)) != 0;) {
        if (n > 0) run.results.append(buffer, static_cast<size_t>(n));
        else if (errno != EINTR) break;
    }
    running = false;
    sampler.join();
    ::close(output[0]);
    if (pid > 0)
        while (::waitpid(pid, &run.status, 0) < 0 && errno == EINTR) {
        }
    return run;
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    const size_t n = v.size();
    return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

struct Case {
    const char* name;
    const char* file;  // the image's path on the server (its suffix passes the image rule)
    std::function<std::string()> make;
    std::optional<double> cpuTargetMs;
    std::optional<double> privateTargetMb;
    std::optional<double> peakTargetMb;
};

// The figures of one build's child over the runs of a case.
struct Samples {
    std::vector<double> cpu, total, peak, before, privatePeak;
    int handled = 0, attached = 0, failed = 0;
};

// One push through a fresh extension process of `child`: its figures go into `samples`.
void runOnce(const std::string& child, const std::string& path, LoopbackServer& server, Samples& samples) {
    TempAppGroup group("com.example.benchhost");
    group.makeExtension("NotificationService");
    const ChildRun app = runChild({child, "prepare", group.root()}, false, [] { return true; });
    if (!WIFEXITED(app.status) || WEXITSTATUS(app.status) != 0) {
        ++samples.failed;
        return;
    }
    server.clearRequests();
    // The image and the three trackers (the last two go out after the handler).
    const ChildRun ext = runChild({child, "receive", group.root(), server.baseURL(), path}, true,
                                  [&] { return server.waitForRequests(4, 20.0); });
    const auto figures = parseFigures(ext.results);
    if (!WIFEXITED(ext.status) || WEXITSTATUS(ext.status) != 0 || !figures) {
        ++samples.failed;
        return;
    }
    samples.handled += figures->handled;
    samples.attached += figures->attached;
    if (!figures->handled) return;
    samples.cpu.push_back(figures->cpuNs / 1e6);
    samples.total.push_back(figures->cpuTotalNs / 1e6);
    samples.peak.push_back(figures->hwmKb / 1024.0);
    samples.before.push_back(figures->hwmBeforeKb / 1024.0);
    samples.privatePeak.push_back(ext.privatePeakKb / 1024.0);
}

std::optional<double> medianOf(const std::vector<double>& v) {
    if (v.empty()) return std::nullopt;
    return median(v);
}

std::string figure(std::optional<double> v, const char* unit) {
    if (!v) return "-";
    char text[32];
    std::snprintf(text, sizeof text, "%.2f %s", *v, unit);
    return text;
}

std::string ratio(std::optional<double> a, std::optional<double> b) {
    if (!a || !b || *b <= 0) return "-";
    char text[32];
    std::snprintf(text, sizeof text, "%.2fx", *a / *b);
    return text;
}

// One line of the summary at the end: the medians of this build, their ratio to the target and to
// the baseline.
struct Summary {
    std::string name;
    std::optional<double> peak, privatePeak, cpu, basePeak, basePrivate, baseCpu;
    std::optional<double> peakTarget, privateTarget, cpuTarget;
    std::string attached, baseAttached;
};

}  // namespace

int main(int argc, char** argv) {
    int runs = 5;
    std::string only, baseline;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--runs") == 0 && i + 1 < argc) runs = std::max(1, std::atoi(argv[++i]));
        else if (std::strcmp(argv[i], "--only") == 0 && i + 1 < argc) only = argv[++i];
        else if (std::strcmp(argv[i], "--baseline") == 0 && i + 1 < argc) baseline = argv[++i];
        else {
            std::fprintf(stderr, "usage: %s [--runs N] [--only TEXT] [--baseline CHILD]\n", argv[0]);
            return 2;
        }
    }
    const std::string child = NORVIA_SERVICE_EXTENSION_CHILD;
    const auto truncated = [](std::string bytes) { return bytes.substr(0, bytes.size() * 3 / 5); };
    constexpr int kScanLimit = norvia::platform::ui::Image::maxJpegScans;
    const Case cases[] = {
        {"600x400 JPEG", "600x400.jpg", [] { return makeJpeg(600, 400); }, 10.0, 12.0, 24.0},
        {"1600x1600 JPEG", "1600.jpg", [] { return makeJpeg(1600, 1600); }, std::nullopt, 12.0, 24.0},
        {"1600x1600 truncated JPEG", "1600t.jpg", [&] { return truncated(makeJpeg(1600, 1600)); }, std::nullopt, 12.0,
         24.0},
        {"1600x1600 progressive JPEG", "1600p.jpg", [] { return makeJpeg(1600, 1600, {.progressive = true}); },
         std::nullopt, 12.0, 24.0},
        {"1600x1600 truncated progressive JPEG", "1600pt.jpg",
         [&] { return truncated(makeJpeg(1600, 1600, {.progressive = true})); }, std::nullopt, 12.0, 24.0},
        {"1600x1600 progressive 4:4:4 JPEG", "1600p444.jpg",
         [] { return makeJpeg(1600, 1600, {.progressive = true, .fullChroma = true}); }, std::nullopt, 12.0, 24.0},
        {"1600x1600 JPEG of 64 scans (the limit)", "1600s64.jpg",
         [] { return makeJpeg(1600, 1600, {.scans = kScanLimit}); }, std::nullopt, 12.0, 24.0},
        {"1600x1600 JPEG of 2000 scans", "1600s2000.jpg", [] { return makeJpeg(1600, 1600, {.scans = 2000}); },
         std::nullopt, 12.0, 24.0},
        {"1600x1600 PNG", "1600.png", [] { return makePng(1600, 1600, {.compressionLevel = 6, .filtered = true}); },
         std::nullopt, 12.0, 24.0},
        {"1600x1600 truncated PNG", "1600t.png",
         [&] { return truncated(makePng(1600, 1600, {.compressionLevel = 6, .filtered = true})); }, std::nullopt, 12.0,
         24.0},
        {"1600x1600 incompressible PNG", "1600n.png",
         [] { return makePng(1600, 1600, {.noise = true, .compressionLevel = 6, .filtered = true}); }, std::nullopt,
         12.0, 24.0},
        {"1600x1600 interlaced PNG", "1600i.png",
         [] { return makePng(1600, 1600, {.interlaced = true, .compressionLevel = 6, .filtered = true}); },
         std::nullopt, 12.0, 24.0},
        {"6000x4000 JPEG (over the budget)", "6000x4000.jpg", [] { return makeJpeg(6000, 4000); }, std::nullopt,
         std::nullopt, 24.0},
    };

    LoopbackServer server;
    for (const char* tracker : {"/track/v", "/track/t1", "/track/t2"})
        server.on("GET", tracker, LoopbackReply::empty(200));

    std::printf("service extension, one push (2 buttons, an image, 3 trackers), fresh process, %d runs per case%s\n",
                runs, baseline.empty() ? "" : ", each beside a run of the baseline");
    std::printf(
        "cpu: receive call to content handler; peak: VmHWM at the end; before: VmHWM before the call;\n"
        "private: largest Private_Dirty sampled every millisecond; figures are medians\n\n");
    bool allHandled = true;
    std::vector<Summary> summaries;
    for (const Case& c : cases) {
        if (!only.empty() && std::string(c.name).find(only) == std::string::npos) continue;
        const std::string image = c.make();
        const std::string path = std::string("/img/") + c.file;
        server.on("GET", path, LoopbackReply::text(200, image, "application/octet-stream"));

        Samples now, before;
        for (int r = 0; r < runs; ++r) {
            runOnce(child, path, server, now);
            if (!baseline.empty()) runOnce(baseline, path, server, before);
        }
        allHandled = allHandled && now.handled == runs;

        const auto counts = [runs](const Samples& s) {
            std::string text = "handled " + std::to_string(s.handled) + "/" + std::to_string(runs) + ", attached " +
                               std::to_string(s.attached) + "/" + std::to_string(runs);
            if (s.failed) text += ", " + std::to_string(s.failed) + " child runs failed";
            return text;
        };
        std::printf("%s (%zu bytes): %s", c.name, image.size(), counts(now).c_str());
        if (!baseline.empty()) std::printf("; baseline %s", counts(before).c_str());
        std::printf("\n");
        const auto row = [&](const char* what, const std::vector<double>& v, const std::vector<double>& b,
                             const char* unit, std::optional<double> target) {
            const auto m = medianOf(v);
            std::printf("  %-28s %12s", what, figure(m, unit).c_str());
            if (!baseline.empty())
                std::printf("   baseline %12s  ratio %7s", figure(medianOf(b), unit).c_str(),
                            ratio(m, medianOf(b)).c_str());
            if (target && m)
                std::printf("   target <= %.0f %s: %s (%s)", *target, unit, *m <= *target ? "met" : "NOT MET",
                            ratio(m, target).c_str());
            std::printf("\n");
        };
        row("cpu, receive to handler", now.cpu, before.cpu, "ms", c.cpuTargetMs);
        row("cpu, whole process", now.total, before.total, "ms", std::nullopt);
        row("peak resident, before call", now.before, before.before, "MB", std::nullopt);
        row("peak resident, at the end", now.peak, before.peak, "MB", c.peakTargetMb);
        row("peak private, sampled", now.privatePeak, before.privatePeak, "MB", c.privateTargetMb);
        summaries.push_back({c.name, medianOf(now.peak), medianOf(now.privatePeak), medianOf(now.cpu),
                             medianOf(before.peak), medianOf(before.privatePeak), medianOf(before.cpu), c.peakTargetMb,
                             c.privateTargetMb, c.cpuTargetMs,
                             std::to_string(now.attached) + "/" + std::to_string(runs),
                             std::to_string(before.attached) + "/" + std::to_string(runs)});
    }

    // The medians again as one table, with their ratios to the targets and to the baseline.
    std::printf(
        "\n| image | VmHWM MB | / target | / baseline | private MB | / target | / baseline | cpu ms | / target "
        "| / baseline | attached (baseline) |\n|---|---|---|---|---|---|---|---|---|---|---|\n");
    for (const auto& s : summaries) {
        const auto number = [](std::optional<double> v) { return figure(v, ""); };
        std::printf("| %s | %s | %s | %s | %s | %s | %s | %s | %s | %s | %s (%s) |\n", s.name.c_str(),
                    number(s.peak).c_str(), ratio(s.peak, s.peakTarget).c_str(), ratio(s.peak, s.basePeak).c_str(),
                    number(s.privatePeak).c_str(), ratio(s.privatePeak, s.privateTarget).c_str(),
                    ratio(s.privatePeak, s.basePrivate).c_str(), number(s.cpu).c_str(),
                    ratio(s.cpu, s.cpuTarget).c_str(), ratio(s.cpu, s.baseCpu).c_str(), s.attached.c_str(),
                    baseline.empty() ? "-" : s.baseAttached.c_str());
    }
    return allHandled ? 0 : 1;
}
