// What one rich push costs the notification service extension: CPU time, peak resident memory
// and peak private memory of a fresh extension process that receives a push with two buttons, an
// image and three trackers (a view, two impressions), all served from 127.0.0.1.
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
// and this process samples, every millisecond while the child runs,
//   private  Private_Dirty of /proc/<child>/smaps_rollup: the pages only the extension has written,
//            which is what the device's memory limit counts (the resident size also holds shared
//            library pages the limit does not)
// Targets are printed beside the figures and never fail the run: the 600x400 push within 10 ms of
// CPU, a private peak of 12 MB and a resident peak of 24 MB; every image within the extension's
// decoding budget (1600x1600 is exactly at it) within 24 MB resident, the 1600x1600 JPEG within
// 12 MB private; a 6000x4000 image (above the budget: no image, the notification goes out without
// attachment) within 24 MB resident.
#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>  // before jpeglib.h, which uses FILE

#include <jpeglib.h>
#include <png.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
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
// One pixel of the photo-like picture (RGB).
void photoPixel(int x, int y, int width, int height, unsigned& seed, unsigned char* out) {
    seed = seed * 1103515245u + 12345u;
    const int noise = static_cast<int>((seed >> 16) & 15) - 8;
    out[0] = static_cast<unsigned char>(std::clamp(255 * x / width + noise, 0, 255));
    out[1] = static_cast<unsigned char>(std::clamp(255 * y / height + noise, 0, 255));
    out[2] = static_cast<unsigned char>(std::clamp(128 + ((x / 16 + y / 16) % 2) * 64 + noise, 0, 255));
}

// A PNG of the photo-like picture, deflated as usual; or, with `noise`, of random opaque pixels
// stored without compression (as large as a PNG of that many pixels gets).
std::string makePng(int width, int height, bool noise) {
    png_image image{};
    image.version = PNG_IMAGE_VERSION;
    image.width = static_cast<png_uint_32>(width);
    image.height = static_cast<png_uint_32>(height);
    image.format = PNG_FORMAT_RGBA;
    std::vector<unsigned char> rgba(static_cast<size_t>(width) * height * 4);
    unsigned seed = 12345;
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x) {
            unsigned char* p = &rgba[(static_cast<size_t>(y) * width + x) * 4];
            if (noise) {
                for (int c = 0; c < 3; ++c)
                    p[c] = static_cast<unsigned char>((seed = seed * 1103515245u + 12345u) >> 24);
            } else {
                photoPixel(x, y, width, height, seed, p);
            }
            p[3] = 255;
        }
    png_alloc_size_t size = 0;
    if (!png_image_write_get_memory_size(image, size, 0, rgba.data(), 0, nullptr)) return {};
    std::string bytes(size, '\0');
    if (!png_image_write_to_memory(&image, bytes.data(), &size, 0, rgba.data(), 0, nullptr)) return {};
    bytes.resize(size);  // random pixels do not deflate: about 4 bytes a pixel
    return bytes;
}

std::string makeJpeg(int width, int height, bool progressive = false) {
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
    if (progressive) jpeg_simple_progression(&cinfo);
    jpeg_start_compress(&cinfo, TRUE);
    std::vector<unsigned char> row(static_cast<size_t>(width) * 3);
    unsigned seed = 12345;
    while (cinfo.next_scanline < cinfo.image_height) {
        const int y = static_cast<int>(cinfo.next_scanline);
        for (int x = 0; x < width; ++x) photoPixel(x, y, width, height, seed, &row[x * 3]);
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
        {"600x400 JPEG", "600x400.jpg", [] { return makeJpeg(600, 400); }, 10.0, 12.0, 24.0},
        {"1600x1600 JPEG", "1600.jpg", [] { return makeJpeg(1600, 1600); }, std::nullopt, 12.0, 24.0},
        {"1600x1600 progressive JPEG", "1600p.jpg", [] { return makeJpeg(1600, 1600, true); }, std::nullopt,
         std::nullopt, 24.0},
        {"1600x1600 PNG", "1600.png", [] { return makePng(1600, 1600, false); }, std::nullopt, std::nullopt, 24.0},
        {"1600x1600 incompressible PNG", "1600n.png", [] { return makePng(1600, 1600, true); }, std::nullopt,
         std::nullopt, 24.0},
        {"6000x4000 JPEG (over the budget)", "6000x4000.jpg", [] { return makeJpeg(6000, 4000); }, std::nullopt,
         std::nullopt, 24.0},
    };

    LoopbackServer server;
    for (const char* tracker : {"/track/v", "/track/t1", "/track/t2"})
        server.on("GET", tracker, LoopbackReply::empty(200));

    std::printf("service extension, one push (2 buttons, an image, 3 trackers), fresh process, %d runs per case\n",
                runs);
    std::printf(
        "cpu: receive call to content handler; peak: VmHWM at the end; before: VmHWM before the call;\n"
        "private: largest Private_Dirty sampled every millisecond\n\n");
    bool allHandled = true;
    for (const Case& c : cases) {
        const std::string image = c.make();
        const std::string path = std::string("/img/") + c.file;
        server.on("GET", path, LoopbackReply::text(200, image, "application/octet-stream"));

        std::vector<double> cpu, total, peak, before, privatePeak;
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
            privatePeak.push_back(ext.privatePeakKb / 1024.0);
        }
        allHandled = allHandled && handled == runs;

        std::printf("%s (%zu bytes): handled %d/%d, attachment made %d/%d", c.name, image.size(), handled, runs,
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
        row("peak private, sampled", privatePeak, "MB", c.privateTargetMb);
    }
    return allHandled ? 0 : 1;
}
