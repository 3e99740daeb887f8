// The notification center's store: pending and delivered requests (with their fire and delivery
// dates) and the registered categories, in one SQLite database of the containing app's app group,
// so that the app and its extension processes, which each open their own connection, share one
// center. Copies of delivered attachments live in a folder beside the database.
//
// Where: <container root>/group.<containing app's bundle identifier>/Library/UserNotifications/.
// In an app extension (a main bundle whose folder ends in ".appex") the containing app is the
// bundle two folders up. A main bundle without an identifier has no app group: the store is then an
// in-memory database of this process (attachments copied below the temporary directory).
//
// Every row is outside input: a row that cannot be read is left out, and only folders inside the
// store's own Attachments folder are ever removed. A database file that is not a sound SQLite
// database is set aside (renamed beside it, with a console line) and a new one started.
//
// Not thread-safe: the center calls it under its own mutex. No call runs host code or throws.
#pragma once

#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "NorviaPlatform/Bundle.h"
#include "NorviaPlatform/UserNotifications.h"

namespace norvia::platform::notifications::detail {

// The shortest interval of a repeating trigger.
inline constexpr double kMinimumRepeatInterval = 60.0;

// The fire dates the store keeps, in seconds since 1970: finite, and not before 1970 (no clock gives
// an earlier date). A stored date outside them (or not a number) is damage, and its row reads as
// absent. Far in the future is fine: such a request is never due.
inline constexpr double kEarliestFireDate = 0.0;
inline constexpr double kLatestFireDate = std::numeric_limits<double>::max();
inline bool isStoredFireDate(double date) { return date >= kEarliestFireDate && date <= kLatestFireDate; }

// A little slack, so that a clock that reaches a fire date by adding up its steps is not a rounding
// error short of it.
inline constexpr double kDueSlack = 1e-6;

// The next fire date of a repeating request that fell due at fireDate: the first date of its
// cadence (fireDate plus a whole number of intervals) after now, so intervals missed meanwhile are
// delivered once. Worked out in constant time whatever the dates. Absent when fireDate is no stored
// fire date, the interval no repeat interval, or the next date would lie beyond the dates the store
// keeps (past the largest finite number).
inline std::optional<double> nextRepeatDate(double fireDate, double interval, double now) {
    if (!isStoredFireDate(fireDate) || !std::isfinite(interval) || interval < kMinimumRepeatInterval ||
        !std::isfinite(now))
        return std::nullopt;
    // The whole intervals from the fire date to now, counted at once: for the dates a clock gives,
    // exact but for rounding, which one more interval mends. Where even that does not pass now (a
    // date too large to count in whole intervals), there is no next date.
    const double passed = std::max(0.0, std::floor((now - fireDate) / interval));
    double next = fireDate + interval * (passed + 1);
    if (next <= now + kDueSlack) next += interval;
    if (!(next > now + kDueSlack) || !isStoredFireDate(next)) return std::nullopt;
    return next;
}

enum class WriteResult {
    committed,
    busy,    // another process held the lock for the whole wait: nothing changed, try again later
    failed,  // the store cannot take it (no folder, no database, the record is too large or too deep)
};

class NotificationStore {
public:
    NotificationStore() = default;
    ~NotificationStore();
    NotificationStore(const NotificationStore&) = delete;
    NotificationStore& operator=(const NotificationStore&) = delete;

    // The folder of the store for the current container root and main bundle; empty when the app
    // has no app group (the in-memory store).
    static std::string currentLocation();

    // How long a write waits for another process's write lock before it reports busy (at first the
    // busy time-out of the suites).
    void setLockWait(std::chrono::milliseconds wait) { lockWait_ = wait; }

    // True when this process has a connection open to the store of the current container root and
    // main bundle (a wake on the clock does its work only then: it never makes a store of its own).
    bool isConnectedHere();

    std::vector<NotificationRequest> pending();
    std::vector<Notification> delivered();
    NotificationCategorySet categories();
    // True when a pending request (added by any process) that can be read is due at `now`.
    bool hasDue(double now);
    // The earliest fire date after `now` of any pending request.
    std::optional<double> nextFireDate(double now);

    WriteResult setCategories(const NotificationCategorySet& categories);
    // A pending request (one with the same identifier is replaced) due at fireDate.
    WriteResult addPending(const NotificationRequest& request, double fireDate);
    // Delivers at once: a pending request with the same identifier goes, the attachments are moved in.
    WriteResult deliver(const NotificationRequest& request, double date);
    // Delivers every pending request due at `now`, whichever process added it, in one transaction
    // that also removes each from the pending list or, when it repeats, gives it its next fire date
    // on its own cadence (intervals missed meanwhile are delivered once). *identifiers: what this
    // call delivered.
    WriteResult deliverDue(double now, std::vector<std::string>* identifiers);
    WriteResult removePending(const std::vector<std::string>& identifiers);    // empty: all
    WriteResult removeDelivered(const std::vector<std::string>& identifiers);  // empty: all
    // Everything stored goes, attachment copies included.
    void clear();

private:
    sqlite3* connection();
    bool open(const std::string& location);
    int prepare(sqlite3* db, bool onDisk);
    void setAside(const std::string& path);
    void close();
    std::string attachmentsFolder() const;
    bool isOwnFolder(const std::string& folder) const;
    // Runs body in one write transaction; files made for it go when it does not commit, and the
    // removals it asked for happen only once it has.
    template <class Body>
    WriteResult write(Body&& body);
    // Copies the request's attachment files into a new folder of the store; the request then refers
    // to the copies. *folder is the folder made (empty when there were no attachments). Unless
    // keepSources, each file is removed once the transaction commits (as a move into the store),
    // except the app's own resources inside a bundle.
    NotificationRequest withCopiedAttachments(const NotificationRequest& request, bool keepSources,
                                              std::string* folder);
    bool deliverLocked(sqlite3* db, const NotificationRequest& request, double date, bool staysPending);
    void queueSourceRemoval(const std::string& path);
    void queueFolderRemoval(const std::string& folder);

    // currentLocation() for the main bundle object and container root it was last worked out for
    // (an extension's answer reads the app's Info.plist).
    std::string location();
    std::shared_ptr<const Bundle> lastBundle_;
    std::string lastRoot_, lastLocation_;

    sqlite3* db_ = nullptr;
    int ownerPid_ = 0;
    bool openBusy_ = false;                // the last open failed on another process's lock
    std::optional<std::string> location_;  // set once a connection was opened for it
    std::string memoryFolder_;             // attachment copies of the in-memory store
    std::chrono::milliseconds lockWait_{-1};

    // The current write's files: made (removed when it does not commit), and to remove once it has.
    std::vector<std::string> madeFolders_, foldersToRemove_, filesToRemove_;
};

}  // namespace norvia::platform::notifications::detail
