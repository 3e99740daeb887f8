// ContentBuild: one notification being built in the service extension, shared by every path that
// may finish it (the standard message, the image download, the campaign continuation) and by the
// extension's expiry call.
//
// The content handler runs at most once per build. Whichever path settles the build first closes
// it; after that nothing changes the content and nothing calls a handler again, so a download that
// completes after the expiry delivered the best attempt has no effect. The flag lives in a small
// record found by the best-attempt object itself (the host hands the same object to the receive
// call and to the expiry call), so the expiry finds it without holding the build alive.
//
// A build is in flight from its start until it is handed over (or, for a build without a gate,
// until it is dropped), at most kFlightLimit seconds on a clock that never steps (the dispatch
// clock's uptime: the system's monotonic clock, the same for every process): the stored entries of a
// notification in flight are never pruned. Every process of the app group sees the flights of the
// others: each flight is a small file of its own in the group's container
// (Library/NorviaVaask/Builds), locked by the process that builds, holding the start time and the
// request's identifier. A file whose process is gone (an extension killed by the system) no longer
// counts and is removed by the next reader; anything in the folder that is not a regular file is
// passed over. A process also counts its own flights itself, so where the folder cannot be written
// (said once on the console) its flights still count within it.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "NorviaPlatform/UserNotifications.h"

namespace norvia {

using MutableContentPtr = std::shared_ptr<platform::notifications::MutableNotificationContent>;
using ContentHandler = std::function<void(MutableContentPtr)>;

class ContentBuild {
public:
    // How long a build counts as in flight at most (on the dispatch clock's uptime): the service
    // extension's time limit, after which the system has delivered the notification or ended the
    // extension.
    static constexpr double kFlightLimit = 30.0;

    struct Flight;
    // The closing flag of one best-attempt object.
    struct Gate {
        std::mutex m;
        bool closed = false;
        std::string requestId;           // in flight until closed (empty: not counted)
        std::shared_ptr<Flight> flight;  // the flight as other processes see it
    };

    // Starts the build of `best` for the request and registers its gate (a later build of the same
    // object replaces it). The request's identifier counts as in flight until the build closes.
    static std::shared_ptr<ContentBuild> begin(const std::string& requestId, MutableContentPtr best,
                                               ContentHandler completion);

    // A build with no registered gate, for content the SDK builds on its own (no expiry can reach
    // it). In flight until handed over or dropped.
    ContentBuild(std::string requestId, MutableContentPtr best, ContentHandler completion);
    ~ContentBuild();
    ContentBuild(const ContentBuild&) = delete;
    ContentBuild& operator=(const ContentBuild&) = delete;

    const std::string& requestId() const { return requestId_; }

    // Runs fn on the content unless the build is closed; false when it was.
    bool mutate(const std::function<void(platform::notifications::MutableNotificationContent&)>& fn);
    // Runs fn on the content and closes the build, unless it was closed; false when it was. The
    // handler is not called: call handOver() once the remaining side effects are done.
    bool close(const std::function<void(platform::notifications::MutableNotificationContent&)>& fn);
    // Calls the handler with the content (after a successful close(); at most once), then ends the
    // request's flight.
    void handOver();
    bool isClosed() const;

    // The expiry of the build of `best`: when it is still open, closes it, runs deliver (with no
    // lock held) and returns true; false when a path had already closed it. An object that no build
    // has seen counts as open.
    static bool expire(const MutableContentPtr& best, const std::function<void()>& deliver);

    // Identifiers of the requests whose builds are in flight in any process of the app group.
    static std::set<std::string> identifiersInFlight();

private:
    // Starts the flight of the gate's request.
    static void beginFlight(Gate& gate, const std::string& requestId);
    // Ends the flight of the gate's request (once).
    static void endFlight(Gate& gate);

    std::string requestId_;
    MutableContentPtr best_;
    ContentHandler completion_;
    std::shared_ptr<Gate> gate_;
    bool registered_ = false;  // the gate outlives the build (the expiry may still come)
    std::once_flag handOverOnce_;
};

}  // namespace norvia
