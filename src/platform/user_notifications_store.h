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
// Not thread-safe: the center calls it under its own mutex. No call runs host code.
#pragma once

#include <sqlite3.h>

#include <optional>
#include <string>
#include <vector>

#include "NorviaPlatform/Bundle.h"
#include "NorviaPlatform/UserNotifications.h"

namespace norvia::platform::notifications::detail {

class NotificationStore {
public:
    NotificationStore() = default;
    ~NotificationStore();
    NotificationStore(const NotificationStore&) = delete;
    NotificationStore& operator=(const NotificationStore&) = delete;

    // The folder of the store for the current container root and main bundle; empty when the app
    // has no app group (the in-memory store).
    static std::string currentLocation();

    std::vector<NotificationRequest> pending();
    std::vector<Notification> delivered();
    NotificationCategorySet categories();

    bool setCategories(const NotificationCategorySet& categories);
    // A pending request (one with the same identifier is replaced) and the token of its schedule.
    bool addPending(const NotificationRequest& request, const std::string& token, double fireDate);
    // Delivers at once: a pending request with the same identifier goes, the attachments are copied.
    bool deliver(const NotificationRequest& request, double date);
    // The schedule with this token fell due: delivers its request. True (with *repeatInterval set
    // when it repeats and stays pending) when the request was still pending under that token.
    bool fire(const std::string& identifier, const std::string& token, double date, double* repeatInterval);
    void removePending(const std::vector<std::string>& identifiers);    // empty: all
    void removeDelivered(const std::vector<std::string>& identifiers);  // empty: all
    // Everything stored goes, attachment copies included.
    void clear();

private:
    sqlite3* connection();
    bool open(const std::string& location);
    void close();
    std::string attachmentsFolder() const;
    // Copies the request's attachment files into a new folder of the store; the request then refers
    // to the copies. *folder is the folder made (empty when there were no attachments).
    NotificationRequest withCopiedAttachments(const NotificationRequest& request, std::string* folder);
    bool deliverLocked(sqlite3* db, const NotificationRequest& request, double date, std::vector<std::string>* gone);
    void removeFolders(const std::vector<std::string>& folders);

    // currentLocation() for the main bundle object and container root it was last worked out for
    // (an extension's answer reads the app's Info.plist).
    std::string location();
    std::shared_ptr<const Bundle> lastBundle_;
    std::string lastRoot_, lastLocation_;

    sqlite3* db_ = nullptr;
    int ownerPid_ = 0;
    std::optional<std::string> location_;  // set once a connection was opened for it
    std::string memoryFolder_;             // attachment copies of the in-memory store
};

}  // namespace norvia::platform::notifications::detail
