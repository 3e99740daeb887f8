// The notification service extension as its own process, for service_extension_bench (which starts
// it; it is not meant to be run by hand).
//
//   service_extension_child prepare <group root>
//       The containing app's part: with Host.app as the main bundle, stores the push switch on.
//   service_extension_child receive <group root> <base URL> <image path> <result fd>
//       The extension's part: with Host.app/PlugIns/NotificationService.appex as the main bundle,
//       one push with two buttons, an image at <base URL><image path>, a view tracker and two
//       impression trackers goes through the receive call while the main queue is pumped. Once the
//       content handler has run, the main queue is kept pumping (the trackers go out after it)
//       until standard input reaches its end, then one line goes to <result fd>:
//         cpu_ns=<receive call to handler> handled=0|1 attached=0|1 hwm_before_kb=<before the call>
//         hwm_kb=<at the end> cpu_total_ns=<whole process>
//
// The group root is a folder laid out as TempAppGroup makes it (AppGroups, Documents, tmp, Host.app).
#include <poll.h>
#include <sys/resource.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>

#include "NorviaPlatform/Bundle.h"
#include "NorviaPlatform/Dispatch.h"
#include "NorviaPlatform/FileManager.h"
#include "NorviaPlatform/UIImage.h"
#include "NorviaPlatform/UserNotifications.h"
#include "NorviaVaask/NorviaVaask.h"
#include "core/Storage.h"

namespace {

namespace notifications = norvia::platform::notifications;
using norvia::NorviaVaask;
using norvia::platform::dispatch::RunLoop;

long long processCpuNs() {
    timespec ts{};
    ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return static_cast<long long>(ts.tv_sec) * 1000000000LL + ts.tv_nsec;
}

// VmHWM of /proc/self/status in kB (0 when it cannot be read).
long peakResidentKb() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("VmHWM:", 0) == 0) return std::strtol(line.c_str() + 6, nullptr, 10);
    return 0;
}

// Points this process at the group's folders and runs as the bundle at `bundle` (under the root).
void enterGroup(const std::string& root, const std::string& bundle) {
    auto& fm = norvia::platform::FileManager::defaultManager();
    fm.setContainerRoot(root + "/AppGroups");
    fm.setDocumentsDirectory(root + "/Documents");
    fm.setTemporaryDirectory(root + "/tmp");
    norvia::platform::Bundle::setMainBundlePath(root + "/" + bundle);
}

int prepare(const std::string& root) {
    enterGroup(root, "Host.app");
    norvia::StorageManager storage;
    storage.set(true, norvia::StorageKey::nv_push);
    storage.sync();
    return storage.getBool(norvia::StorageKey::nv_push) ? 0 : 1;
}

bool inputEnded() {
    pollfd p{STDIN_FILENO, POLLIN, 0};
    return ::poll(&p, 1, 0) > 0;
}

int receive(const std::string& root, const std::string& base, const std::string& imagePath, int resultFd) {
    enterGroup(root, "Host.app/PlugIns/NotificationService.appex");

    const notifications::UserInfo open = {{"action", "open"}, {"title", "Open"}, {"url", base + "/landing"}};
    const notifications::UserInfo later = {{"action", "later"}, {"title", "Later"}};
    const notifications::UserInfo alert = {
        {"title", "Spring sale"},
        {"v", base + "/track/v"},
        {"t", {base + "/track/t1", base + "/track/t2"}},
        {"n", {{"body", "Everything 20% off until Sunday"}, {"actions", {open, later}}, {"image", base + imagePath}}}};
    notifications::NotificationContent content;
    content.title = "Spring sale";
    content.body = "Everything 20% off until Sunday";
    content.userInfo = {{"aps", {{"alert", alert}, {"mutable-content", 1}}}};
    const notifications::NotificationRequest request("bench-push", content);
    auto best = std::make_shared<notifications::MutableNotificationContent>(content);
    // The decoding budget the platform's extension runtime gives an extension process.
    norvia::platform::ui::Image::setDecodePixelLimit(norvia::platform::ui::Image::serviceExtensionDecodePixelLimit);

    // Set by the handler, wherever the SDK runs it.
    std::atomic<bool> handled{false}, attached{false};
    std::atomic<long long> handledAt{0};
    const long hwmBefore = peakResidentKb();
    const long long start = processCpuNs();
    NorviaVaask::didReceiveNotification(request, best,
                                        [&](std::shared_ptr<notifications::MutableNotificationContent> c) {
                                            handledAt = processCpuNs();
                                            attached = c && !c->content().attachments.empty();
                                            handled = true;
                                        });
    RunLoop::main().runUntil([&] { return handled.load(); }, 20.0);
    RunLoop::main().runUntil(inputEnded, 20.0);

    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    const long long total = (usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) * 1000000000LL +
                            (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) * 1000LL;
    char line[256];
    const int n = std::snprintf(
        line, sizeof line, "cpu_ns=%lld handled=%d attached=%d hwm_before_kb=%ld hwm_kb=%ld cpu_total_ns=%lld\n",
        handled ? handledAt - start : 0LL, handled ? 1 : 0, attached ? 1 : 0, hwmBefore, peakResidentKb(), total);
    return ::write(resultFd, line, static_cast<size_t>(n)) == n ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
    int status = 2;
    if (argc == 3 && std::strcmp(argv[1], "prepare") == 0) {
        status = prepare(argv[2]);
    } else if (argc == 6 && std::strcmp(argv[1], "receive") == 0) {
        status = receive(argv[2], argv[3], argv[4], std::atoi(argv[5]));
    } else {
        std::fprintf(stderr, "started by service_extension_bench only\n");
    }
    // The SDK's queues and sessions still run: leave without tearing down what they use.
    std::fflush(nullptr);
    ::_exit(status);
}
