// What one rich push costs the notification service extension: CPU time and peak resident memory
// of a fresh extension process that receives a push with two buttons, a JPEG image and three
// trackers (a view, two impressions), all served from 127.0.0.1.
//   service_extension_bench [--runs N]      (default 5 runs per case)
//
// For each run this process lays out a new app group (TempAppGroup), lets a first child store the
// push switch as the containing app would, then starts service_extension_child as the extension
// (fork + exec, so its memory is its own) and waits until the image and the three trackers have
// been fetched before telling it to finish. The child measures:
//   cpu   CPU time of the whole process (every thread) from just before the receive call until the
//         content handler runs; waiting for the network costs none, the main-queue pump's wake-ups
//         do count
//   peak  VmHWM at the end, after the trackers went out
// Targets are printed beside the figures and never fail the run: a 600x400 image within 10 ms and
// 12 MB; a 6000x4000 image within 24 MB (above the extension's decode budget such an image is no
// image and the notification goes out without attachment).
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>  // before jpeglib.h, which uses FILE

#include <jpeglib.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "NorviaPlatform/PlistValue.h"
#include "support/LoopbackServer.h"
#include "support/TempAppGroup.h"

#ifndef NORVIA_SERVICE_EXTENSION_CHILD
#error "the build names the child program"
#endif

namespace {

using norvia::test::LoopbackReply;
using norvia::test::LoopbackServer;
using norvia::test::TempAppGroup;

// A baseline JPEG (quality 85) of a photo-like picture: smooth gradients with some texture, so its
// size is near that of a real picture of those dimensions rather than of a flat colour.
std::string makeJpeg(int width, int height) {
    jpeg_compress_struct cinfo{};
    jpeg_error_mgr jerr{};
    cinfo.err = jpeg_std_error(&jerr);
    jpeg_create_compress(&cinfo);
    unsigned char* out = nullptr;
    unsigned long size = 0;
    jpeg_mem_dest(&cinfo, &out, &size);
    cinfo.image_width = static_cast<JDIMENSION>(width);
    cinfo.image_height = static_cast<JDIMENSION>(height);
    cinfo.input_components = 3;
    cinfo.in_color_space = JCS_RGB;
    jpeg_set_defaults(&cinfo);
    jpeg_set_quality(&cinfo, 85, TRUE);
    jpeg_start_compress(&cinfo, TRUE);
    std::vector<unsigned char> row(static_cast<size_t>(width) * 3);
    unsigned seed = 12345;
    while (cinfo.next_scanline < cinfo.image_height) {
        const int y = static_cast<int>(cinfo.next_scanline);
        for (int x = 0; x < width; ++x) {
            seed = seed * 1103515245u + 12345u;
            const int noise = static_cast<int>((seed >> 16) & 15) - 8;
            row[x * 3 + 0] = static_cast<unsigned char>(std::clamp(255 * x / width + noise, 0, 255));
            row[x * 3 + 1] = static_cast<unsigned char>(std::clamp(255 * y / height + noise, 0, 255));
            row[x * 3 + 2] = static_cast<unsigned char>(std::clamp(128 + ((x / 16 + y / 16) % 2) * 64 + noise, 0, 255));
        }
        JSAMPROW rows[1] = {row.data()};
        jpeg_write_scanlines(&cinfo, rows, 1);
    }
    jpeg_finish_compress(&cinfo);
    jpeg_destroy_compress(&cinfo);
    std::string bytes(reinterpret_cast<const char*>(out), size);
    std::free(out);
    return bytes;
}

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
};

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
    if (pid > 0 && withResults) release();
    ::close(input[1]);
    char buffer[512];
    for (ssize_t n; pid > 0 && (n = ::read(output[0], buffer, sizeof buffer)) != 0;) {
        if (n > 0) run.results.append(buffer, static_cast<size_t>(n));
        else if (errno != EINTR) break;
    }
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
    int width, height;
    std::optional<double> cpuTargetMs;
    double peakTargetMb;
};

}  // namespace

int main(int argc, char** argv) {
    int runs = 5;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--runs") == 0 && i + 1 < argc) runs = std::max(1, std::atoi(argv[++i]));
        else {
            std::fprintf(stderr, "usage: %s [--runs N]\n", argv[0]);
            return 2;
        }
    }
    const std::string child = NORVIA_SERVICE_EXTENSION_CHILD;
    const Case cases[] = {
        {"600x400", 600, 400, 10.0, 12.0},
        {"6000x4000", 6000, 4000, std::nullopt, 24.0},
    };

    LoopbackServer server;
    for (const char* tracker : {"/track/v", "/track/t1", "/track/t2"})
        server.on("GET", tracker, LoopbackReply::empty(200));

    std::printf("service extension, one push (2 buttons, JPEG image, 3 trackers), fresh process, %d runs per case\n",
                runs);
    std::printf("cpu: receive call to content handler; peak: VmHWM at the end; before: VmHWM before the call\n\n");
    bool allHandled = true;
    for (const Case& c : cases) {
        const std::string jpeg = makeJpeg(c.width, c.height);
        const std::string path = std::string("/img/") + c.name + ".jpg";
        server.on("GET", path, LoopbackReply::text(200, jpeg, "image/jpeg"));

        std::vector<double> cpu, total, peak, before;
        int attached = 0, handled = 0, failed = 0;
        for (int r = 0; r < runs; ++r) {
            TempAppGroup group("com.example.benchhost");
            group.makeExtension("NotificationService");
            const ChildRun app = runChild({child, "prepare", group.root()}, false, [] { return true; });
            if (!WIFEXITED(app.status) || WEXITSTATUS(app.status) != 0) {
                ++failed;
                continue;
            }
            server.clearRequests();
            // The image and the three trackers.
            const ChildRun ext = runChild({child, "receive", group.root(), server.baseURL(), path}, true,
                                          [&] { return server.waitForRequests(4, 20.0); });
            const auto figures = parseFigures(ext.results);
            if (!WIFEXITED(ext.status) || WEXITSTATUS(ext.status) != 0 || !figures) {
                ++failed;
                continue;
            }
            handled += figures->handled;
            attached += figures->attached;
            if (!figures->handled) continue;
            cpu.push_back(figures->cpuNs / 1e6);
            total.push_back(figures->cpuTotalNs / 1e6);
            peak.push_back(figures->hwmKb / 1024.0);
            before.push_back(figures->hwmBeforeKb / 1024.0);
        }
        allHandled = allHandled && handled == runs;

        std::printf("%s JPEG (%zu bytes): handled %d/%d, attachment made %d/%d", c.name, jpeg.size(), handled, runs,
                    attached, runs);
        if (failed) std::printf(", %d child runs failed", failed);
        std::printf("\n");
        if (cpu.empty()) continue;
        const auto row = [](const char* what, const std::vector<double>& v, const char* unit,
                            std::optional<double> target) {
            std::printf("  %-28s min %8.2f  median %8.2f %s", what, *std::min_element(v.begin(), v.end()), median(v),
                        unit);
            if (target)
                std::printf("   target <= %.0f %s: %s", *target, unit, median(v) <= *target ? "met" : "NOT MET");
            std::printf("\n");
        };
        row("cpu, receive to handler", cpu, "ms", c.cpuTargetMs);
        row("cpu, whole process", total, "ms", std::nullopt);
        row("peak resident, before call", before, "MB", std::nullopt);
        row("peak resident, at the end", peak, "MB", c.peakTargetMb);
    }
    return allHandled ? 0 : 1;
}
