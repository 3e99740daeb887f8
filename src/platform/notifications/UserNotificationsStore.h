// The notification center's store: pending and delivered requests (with their fire and delivery
// dates) and the registered categories, in one SQLite database of the containing app's app group,
// so that the app and its extension processes, which each open their own connection, share one
// center. Copies of delivered attachments live in a folder beside the database. The database stands
// on the app group's database engine (platform/foundation/GroupDatabase.h): its open path, damage
// and error rules, fork rule, kept writes and journal.
//
// Where: <container root>/group.<containing app's bundle identifier>/Library/UserNotifications/.
// In an app extension (a main bundle whose folder ends in ".appex") the containing app is the
// bundle two folders up. A main bundle without an identifier has no app group: the store is then an
// in-memory database of this process (attachments copied below the temporary directory).
//
// Order of writes: every row carries the stamp of the write that made it (see Database::stampAfter),
// and removals leave their stamps behind, so a write kept behind another process's lock lands
// last-writer-wins: an add or a removal never undoes a later one. A removal of pending requests that
// commits late also removes what was delivered of those requests after it was asked for.
//
// Every row is outside input: a row that cannot be read is left out, and only folders inside the
// store's own Attachments folder are ever removed.
//
// Not thread-safe: the center calls it under its own mutex. No call runs host code or throws; a
// write's done() runs with no lock of the store held, on the caller's thread or the committer's.
#pragma once

#include <algorithm>
#include <chrono>
#include <cmath>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "NorviaPlatform/Bundle.h"
#include "NorviaPlatform/UserNotifications.h"
#include "platform/foundation/GroupDatabase.h"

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

class NotificationStore {
public:
    NotificationStore() = default;
    NotificationStore(const NotificationStore&) = delete;
    NotificationStore& operator=(const NotificationStore&) = delete;

    // The folder of the store for the current container root and main bundle; empty when the app
    // has no app group (the in-memory store).
    static std::string currentLocation();

    // True when this process has the store of the current container root and main bundle open
    // (a wake on the clock does its work only then: it never makes a store of its own).
    bool isConnectedHere();

    // What is stored; absent when the store cannot be read now (its database not open yet, or an
    // error), which a caller that decides on it must not take for "nothing".
    std::optional<std::vector<NotificationRequest>> pending();
    std::optional<std::vector<Notification>> delivered();
    std::optional<NotificationCategorySet> categories();
    // True when a pending request (added by any process) that can be read is due at `now`.
    bool hasDue(double now);
    // The earliest fire date after `now` of any pending request.
    std::optional<double> nextFireDate(double now);
    // Why the store's database is not open, when it is not.
    std::optional<groupdb::Failure> openFailure();

    // Writes. Each is committed at once or kept (see the engine); done gets nullptr once committed,
    // else why not, and the identifiers the write delivered. A write with a completion fails at once
    // on an error other than a busy lock (failOnError); one without is kept and tried again.
    using Done = std::function<void(const groupdb::Failure* failure, const std::vector<std::string>& delivered)>;
    groupdb::Outcome setCategories(const NotificationCategorySet& categories, Done done, bool failOnError);
    // A pending request (one with the same identifier is replaced) due at fireDate (a stored fire
    // date: another is refused).
    groupdb::Outcome addPending(const NotificationRequest& request, double fireDate, Done done, bool failOnError);
    // Delivers at once: a pending request with the same identifier goes, the attachments are moved in.
    groupdb::Outcome deliver(const NotificationRequest& request, double date, Done done, bool failOnError);
    // Delivers every pending request due at `now`, whichever process added it, in one transaction
    // that also removes each from the pending list or, when it repeats, gives it its next fire date
    // on its own cadence (intervals missed meanwhile are delivered once). Asked again while one is
    // kept, it is not kept twice.
    groupdb::Outcome deliverDue(double now, Done done);
    groupdb::Outcome removePending(const std::vector<std::string>& identifiers, Done done);    // empty: all
    groupdb::Outcome removeDelivered(const std::vector<std::string>& identifiers, Done done);  // empty: all
    // Everything stored goes, attachment copies included (waits for what is kept first).
    void clear();
    // Runs fn once every write handed over so far has committed or failed.
    void afterKept(std::function<void()> fn);
    std::size_t keptCount();

    struct Context;

private:
    // The database for where the app's store is now; the store follows the container root and main
    // bundle when they change (as between tests).
    std::shared_ptr<groupdb::Database> database();
    groupdb::Outcome write(groupdb::Write w);

    // currentLocation() for the main bundle object and container root it was last worked out for
    // (an extension's answer reads the app's Info.plist).
    std::string location();
    std::shared_ptr<const Bundle> lastBundle_;
    std::string lastRoot_, lastLocation_;
    bool locationKnown_ = false;

    std::shared_ptr<groupdb::Database> db_;
    std::optional<std::string> dbLocation_;  // the location db_ is for
    std::shared_ptr<Context> context_;       // where db_'s attachments live
};

}  // namespace norvia::platform::notifications::detail
