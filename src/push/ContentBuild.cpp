// The once-only settling of a service-extension build, and the flights of builds; see ContentBuild.h.
#include "push/ContentBuild.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>
#include <system_error>
#include <utility>

#include "NorviaPlatform/Console.h"
#include "NorviaPlatform/Dispatch.h"
#include "NorviaPlatform/FileManager.h"
#include "NorviaPlatform/ProcessInfo.h"
#include "core/Storage.h"

namespace norvia {

namespace {

using platform::notifications::MutableNotificationContent;

constexpr const char* kFlightFolder = "/Library/NorviaVaask/Builds";
constexpr const char* kFlightSuffix = ".build";
// A flight file holds a time and one request identifier; anything longer is not one of ours.
constexpr std::size_t kMaxFlightFileBytes = 64 * 1024;

bool withinLimit(double start, double now) { return now - start <= ContentBuild::kFlightLimit; }

// Flights are timed on the dispatch clock's uptime: on the real clock the system's monotonic clock,
// one line for every process of the machine that never steps, as the wall clock does when it is set.
double flightTime() { return platform::dispatch::clock().uptime(); }

// Said once per folder: this process's builds then count for the other processes of the app group
// no longer, only for this one.
void sayFlightsStayInProcess(const std::string& folder, int error) {
    static std::mutex m;
    static auto* said = new std::set<std::string>();  // never destroyed: builds may settle during exit
    {
        std::lock_guard<std::mutex> lk(m);
        if (!said->insert(folder).second) return;
    }
    platform::console::print("The folder of builds " + folder + " cannot be written (" +
                             std::error_code(error, std::generic_category()).message() +
                             "): builds in flight are counted in this process only");
}

// The app group's folder of flights (created on demand); absent without an app group.
std::optional<std::string> flightFolder() {
    auto container = platform::FileManager::defaultManager().containerPath(StorageManager::suiteName());
    if (!container) return std::nullopt;
    const std::string folder = *container + kFlightFolder;
    std::error_code ec;
    std::filesystem::create_directories(folder, ec);
    if (ec) {
        sayFlightsStayInProcess(folder, ec.value());
        return std::nullopt;
    }
    return folder;
}

bool writeAll(int fd, const std::string& text) {
    std::size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += static_cast<std::size_t>(n);
    }
    return true;
}

std::optional<std::string> readAll(int fd) {
    std::string text;
    char buffer[4096];
    while (text.size() <= kMaxFlightFileBytes) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return std::nullopt;
        if (n == 0) return text;
        text.append(buffer, static_cast<std::size_t>(n));
    }
    return std::nullopt;
}

// Flights of this process, by request identifier with their start: counted beside the files, so
// they count here also where the files could not be made.
struct Registry {
    std::mutex m;
    std::map<std::weak_ptr<MutableNotificationContent>, std::shared_ptr<ContentBuild::Gate>, std::owner_less<>> gates;
    std::multimap<std::string, double> inFlight;
};

Registry& registry() {
    static Registry* r = new Registry();  // never destroyed: builds may settle during exit
    return *r;
}

}  // namespace

// One flight's file: made under a temporary name, locked, filled and then renamed into place, so a
// reader never sees a file that is not locked and complete. The lock lives as long as the open
// descriptor, so it goes with the process however that ends. Removed when the flight ends.
struct ContentBuild::Flight {
    int fd = -1;
    std::string path;

    static std::shared_ptr<Flight> begin(const std::string& requestId, double start) {
        auto folder = flightFolder();
        if (!folder) return nullptr;
        static std::atomic<unsigned long> serial{0};
        const std::string name = *folder + "/" + std::to_string(::getpid()) + "-" + std::to_string(++serial) + "-" +
                                 platform::makeUUIDString();
        const std::string draft = name + ".draft";
        auto flight = std::make_shared<Flight>();
        flight->fd = ::open(draft.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC | O_NOFOLLOW, 0600);
        if (flight->fd < 0) {
            sayFlightsStayInProcess(*folder, errno);
            return nullptr;
        }
        const std::string text = std::to_string(start) + "\n" + requestId;
        if (::flock(flight->fd, LOCK_SH) != 0 || !writeAll(flight->fd, text) ||
            ::rename(draft.c_str(), (name + kFlightSuffix).c_str()) != 0) {
            ::unlink(draft.c_str());
            return nullptr;  // the destructor closes the descriptor
        }
        flight->path = name + kFlightSuffix;
        return flight;
    }

    ~Flight() {
        // Removed before it is unlocked: a reader never finds it unlocked while this process lives.
        if (!path.empty()) ::unlink(path.c_str());
        if (fd >= 0) ::close(fd);
    }

    // The request identifiers of the live flights in the folder that began within the limit; the
    // files of processes that are gone are removed. Only regular files are flights: anything else of
    // the name (a link, a folder, a FIFO, a device) is passed over without waiting on it.
    static void collect(const std::string& folder, double now, std::set<std::string>& out) {
        std::error_code ec;
        for (std::filesystem::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
            const std::string path = it->path().string();
            if (!path.ends_with(kFlightSuffix)) continue;
            const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
            if (fd < 0) continue;
            struct stat st {};
            if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
                ::close(fd);
                continue;
            }
            if (::flock(fd, LOCK_EX | LOCK_NB) == 0) {
                // No process holds it: its build ended with its process.
                ::unlink(path.c_str());
                ::close(fd);
                continue;
            }
            const auto text = readAll(fd);
            ::close(fd);
            if (!text) continue;
            const auto newline = text->find('\n');
            if (newline == std::string::npos) continue;
            char* parsedEnd = nullptr;
            const std::string startText = text->substr(0, newline);
            const double start = std::strtod(startText.c_str(), &parsedEnd);
            if (parsedEnd == startText.c_str() || !withinLimit(start, now)) continue;
            out.insert(text->substr(newline + 1));
        }
    }
};

ContentBuild::ContentBuild(std::string requestId, MutableContentPtr best, ContentHandler completion)
    : requestId_(std::move(requestId)),
      best_(std::move(best)),
      completion_(std::move(completion)),
      gate_(std::make_shared<Gate>()) {
    beginFlight(*gate_, requestId_);
}

ContentBuild::~ContentBuild() {
    // A registered gate stays in flight for the expiry; a build of the SDK's own ends here.
    if (!registered_) endFlight(*gate_);
}

std::shared_ptr<ContentBuild> ContentBuild::begin(const std::string& requestId, MutableContentPtr best,
                                                  ContentHandler completion) {
    auto build = std::make_shared<ContentBuild>(requestId, best, std::move(completion));
    build->registered_ = true;
    auto& r = registry();
    std::vector<std::shared_ptr<Gate>> dropped;  // released outside the lock
    std::lock_guard<std::mutex> lk(r.m);
    for (auto it = r.gates.begin(); it != r.gates.end();) {
        if (it->first.expired()) {
            dropped.push_back(std::move(it->second));
            it = r.gates.erase(it);
        } else {
            ++it;
        }
    }
    r.gates[std::weak_ptr<MutableNotificationContent>(best)] = build->gate_;
    return build;
}

void ContentBuild::beginFlight(Gate& gate, const std::string& requestId) {
    const double start = flightTime();
    auto flight = Flight::begin(requestId, start);
    {
        std::lock_guard<std::mutex> lk(gate.m);
        gate.requestId = requestId;
        gate.flight = std::move(flight);
    }
    auto& r = registry();
    std::lock_guard<std::mutex> lk(r.m);
    r.inFlight.emplace(requestId, start);
}

void ContentBuild::endFlight(Gate& gate) {
    std::string requestId;
    std::shared_ptr<Flight> flight;
    {
        std::lock_guard<std::mutex> lk(gate.m);
        requestId.swap(gate.requestId);
        flight = std::move(gate.flight);
    }
    if (requestId.empty()) return;
    flight.reset();  // the file goes before the record here, so no reader misses both
    auto& r = registry();
    std::lock_guard<std::mutex> lk(r.m);
    if (auto it = r.inFlight.find(requestId); it != r.inFlight.end()) r.inFlight.erase(it);
}

bool ContentBuild::mutate(const std::function<void(MutableNotificationContent&)>& fn) {
    std::lock_guard<std::mutex> lk(gate_->m);
    if (gate_->closed || !best_) return false;
    fn(*best_);
    return true;
}

bool ContentBuild::close(const std::function<void(MutableNotificationContent&)>& fn) {
    std::lock_guard<std::mutex> lk(gate_->m);
    if (gate_->closed) return false;
    if (best_) fn(*best_);
    gate_->closed = true;
    return true;
}

void ContentBuild::handOver() {
    // The handler is host code: called with no lock held.
    // The request stays in flight until the handler returned (it has delivered the notification,
    // or added it as pending, by then), so a pruning that runs meanwhile still keeps its entries.
    std::call_once(handOverOnce_, [this] {
        if (completion_) completion_(best_);
        endFlight(*gate_);
    });
}

bool ContentBuild::isClosed() const {
    std::lock_guard<std::mutex> lk(gate_->m);
    return gate_->closed;
}

bool ContentBuild::expire(const MutableContentPtr& best, const std::function<void()>& deliver) {
    std::shared_ptr<Gate> gate;
    {
        auto& r = registry();
        std::lock_guard<std::mutex> lk(r.m);
        if (auto it = r.gates.find(std::weak_ptr<MutableNotificationContent>(best)); it != r.gates.end())
            gate = it->second;
    }
    if (gate) {
        std::lock_guard<std::mutex> lk(gate->m);
        if (gate->closed) return false;
        gate->closed = true;
    }
    if (deliver) deliver();
    if (gate) endFlight(*gate);
    return true;
}

std::set<std::string> ContentBuild::identifiersInFlight() {
    const double now = flightTime();
    std::set<std::string> ids;
    if (auto folder = flightFolder()) Flight::collect(*folder, now, ids);
    // This process's own flights count whether or not their files could be made.
    auto& r = registry();
    std::lock_guard<std::mutex> lk(r.m);
    for (const auto& [id, start] : r.inFlight)
        if (withinLimit(start, now)) ids.insert(id);
    return ids;
}

}  // namespace norvia
