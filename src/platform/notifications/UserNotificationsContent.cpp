// Notification values: sounds, attachments, content, and the content extension's context.
#include <sys/stat.h>

#include <cstring>
#include <fstream>

#include "NorviaPlatform/Dispatch.h"
#include "NorviaPlatform/ProcessInfo.h"
#include "NorviaPlatform/UserNotifications.h"

namespace norvia::platform::notifications {

// ---- sounds --------------------------------------------------------------------------------------

NotificationSound NotificationSound::defaultSound() { return NotificationSound(true, std::string()); }
// The flag, not the name, sets the two kinds apart, so an empty name here still makes a sound that
// differs from defaultSound().
NotificationSound NotificationSound::named(std::string name) { return NotificationSound(false, std::move(name)); }

// ---- attachments ---------------------------------------------------------------------------------

namespace {

// The image type named by the file's first bytes, or "" when it is none we show.
std::string imageTypeOf(const unsigned char* b, size_t n) {
    static const unsigned char png[8] = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A};
    // A PNG needs 16 bytes to be recognised: the 8-byte signature, the 4-byte length of the first
    // chunk, and that chunk's type at offset 12, which must be IHDR. This is the longest test, and
    // it sets the size of the buffer that make() reads.
    if (n >= 16 && std::memcmp(b, png, 8) == 0 && std::memcmp(b + 12, "IHDR", 4) == 0) return "image/png";
    if (n >= 3 && b[0] == 0xFF && b[1] == 0xD8 && b[2] == 0xFF) return "image/jpeg";
    if (n >= 6 && (std::memcmp(b, "GIF87a", 6) == 0 || std::memcmp(b, "GIF89a", 6) == 0)) return "image/gif";
    return std::string();
}

}  // namespace

// Checks the path, then the file, then its first bytes, and builds the attachment only when all
// pass. The type comes from the bytes and not from the file name, and options are stored without
// being consulted. On failure the result is null and the message goes to error if the caller gave
// one; on success error is left untouched.
std::shared_ptr<NotificationAttachment> NotificationAttachment::make(const std::string& identifier,
                                                                     const std::string& filePath,
                                                                     const std::optional<AttachmentOptions>& options,
                                                                     std::string* error) {
    auto fail = [error](std::string message) -> std::shared_ptr<NotificationAttachment> {
        if (error) *error = std::move(message);
        return nullptr;
    };
    // An embedded NUL is refused because c_str() would end there, and stat() would then look at a
    // shorter path than the one stored.
    if (filePath.empty() || filePath.front() != '/' || filePath.find('\0') != std::string::npos)
        return fail("Invalid attachment file URL: \"" + filePath + "\" is not an absolute file path");

    struct stat st {};
    if (::stat(filePath.c_str(), &st) != 0) return fail("Invalid attachment file URL: no file at " + filePath);
    if (!S_ISREG(st.st_mode)) return fail("Invalid attachment file URL: not a regular file: " + filePath);
    // An empty file is refused, and a file of exactly maximumFileSize bytes is accepted.
    if (st.st_size <= 0 || st.st_size > maximumFileSize)
        return fail("Invalid attachment file size: " + std::to_string(static_cast<long long>(st.st_size)) +
                    " bytes at " + filePath);

    unsigned char head[16] = {};
    std::ifstream in(filePath, std::ios::binary);
    if (!in) return fail("Invalid attachment file URL: cannot read " + filePath);
    in.read(reinterpret_cast<char*>(head), sizeof head);
    // A file shorter than 16 bytes puts the stream in a failed state although its bytes did
    // arrive, so the count is used and not the stream's state. A 3-byte file holding FF D8 FF
    // gives 3 here and still passes as JPEG.
    const auto got = static_cast<size_t>(in.gcount());
    std::string type = imageTypeOf(head, got);
    if (type.empty()) return fail("Unrecognized attachment file type: " + filePath);

    // An empty identifier asks for a generated one.
    std::string id = identifier.empty() ? makeUUIDString() : identifier;
    return std::shared_ptr<NotificationAttachment>(
        new NotificationAttachment(std::move(id), filePath, std::move(type), options));
}

// ---- content -------------------------------------------------------------------------------------

bool NotificationContent::operator==(const NotificationContent& o) const {
    // The attachment counts are compared here so that the loop below can index both lists with one
    // counter.
    if (!(title == o.title && subtitle == o.subtitle && body == o.body && badge == o.badge && sound == o.sound &&
          userInfo == o.userInfo && categoryIdentifier == o.categoryIdentifier &&
          threadIdentifier == o.threadIdentifier && launchImageName == o.launchImageName &&
          attachments.size() == o.attachments.size()))
        return false;
    for (size_t i = 0; i < attachments.size(); ++i) {
        const auto& a = attachments[i];
        const auto& b = o.attachments[i];
        // Settles the same object and two nulls as equal. After this, one null means different,
        // and two distinct objects are compared by value.
        if (a == b) continue;
        if (!a || !b || !(*a == *b)) return false;
    }
    return true;
}

namespace {
// Turns null, arrays and plain values into an empty object. Every path that stores userInfo in
// MutableNotificationContent goes through here, so readers can count on an object.
UserInfo objectOrEmpty(UserInfo v) { return v.is_object() ? std::move(v) : UserInfo::object(); }
}  // namespace

MutableNotificationContent::MutableNotificationContent(NotificationContent content) : c_(std::move(content)) {
    c_.userInfo = objectOrEmpty(std::move(c_.userInfo));
}

// Goes through content() so that the other object's lock is held while it is copied. The mutex is
// not copied; each object has its own.
MutableNotificationContent::MutableNotificationContent(const MutableNotificationContent& other) : c_(other.content()) {}

MutableNotificationContent& MutableNotificationContent::operator=(const MutableNotificationContent& other) {
    // content() releases the other object's lock before setContent() takes this one's. The two are
    // not held together, so a = b and b = a on two threads cannot deadlock.
    if (this != &other) setContent(other.content());
    return *this;
}

NotificationContent MutableNotificationContent::content() const {
    std::lock_guard<std::mutex> lk(m_);
    return c_;
}

void MutableNotificationContent::setContent(NotificationContent content) {
    // Done before locking, since it touches only the argument.
    content.userInfo = objectOrEmpty(std::move(content.userInfo));
    std::lock_guard<std::mutex> lk(m_);
    c_ = std::move(content);
}

// Defines a locked getter and setter for one field; the getter's name must also be the field's
// name in c_. Each call locks on its own, so another thread can see a new title with the old body
// between two setters. Use setContent() to change several fields in one step.
#define NORVIA_CONTENT_FIELD(Type, getter, setter)    \
    Type MutableNotificationContent::getter() const { \
        std::lock_guard<std::mutex> lk(m_);           \
        return c_.getter;                             \
    }                                                 \
    void MutableNotificationContent::setter(Type v) { \
        std::lock_guard<std::mutex> lk(m_);           \
        c_.getter = std::move(v);                     \
    }

NORVIA_CONTENT_FIELD(std::string, title, setTitle)
NORVIA_CONTENT_FIELD(std::string, subtitle, setSubtitle)
NORVIA_CONTENT_FIELD(std::string, body, setBody)
NORVIA_CONTENT_FIELD(std::optional<int>, badge, setBadge)
NORVIA_CONTENT_FIELD(std::optional<NotificationSound>, sound, setSound)
NORVIA_CONTENT_FIELD(std::string, categoryIdentifier, setCategoryIdentifier)
NORVIA_CONTENT_FIELD(std::string, threadIdentifier, setThreadIdentifier)
NORVIA_CONTENT_FIELD(AttachmentList, attachments, setAttachments)
NORVIA_CONTENT_FIELD(std::string, launchImageName, setLaunchImageName)

#undef NORVIA_CONTENT_FIELD

UserInfo MutableNotificationContent::userInfo() const {
    std::lock_guard<std::mutex> lk(m_);
    return c_.userInfo;
}

// Written by hand, unlike the macro's setters, because the value must first be made an object.
void MutableNotificationContent::setUserInfo(UserInfo v) {
    v = objectOrEmpty(std::move(v));
    std::lock_guard<std::mutex> lk(m_);
    c_.userInfo = std::move(v);
}

// ---- content extension ---------------------------------------------------------------------------

void NotificationExtensionContext::open(const std::string& url, std::function<void(bool success)> completion) {
    bool result;
    {
        // The URL is recorded whatever the result, repeats included. The result is read under the
        // same lock, so a later setOpenResult() does not change the answer to this call.
        std::lock_guard<std::mutex> lk(m_);
        opened_.push_back(url);
        result = openResult_;
    }
    // Queued after the lock is released, so the completion may call back into this context. The
    // task holds the result by value and not this, so it does not need the context to outlive it.
    if (completion)
        dispatch::Queue::main()->async([completion = std::move(completion), result] { completion(result); });
}

std::vector<std::string> NotificationExtensionContext::openedURLs() const {
    std::lock_guard<std::mutex> lk(m_);
    return opened_;
}

void NotificationExtensionContext::setOpenResult(bool success) {
    std::lock_guard<std::mutex> lk(m_);
    openResult_ = success;
}

// Only counts the call, as dismissNotificationContentExtension() does; the matching getters report
// the totals.
void NotificationExtensionContext::performNotificationDefaultAction() {
    std::lock_guard<std::mutex> lk(m_);
    ++defaultActions_;
}

int NotificationExtensionContext::defaultActionCount() const {
    std::lock_guard<std::mutex> lk(m_);
    return defaultActions_;
}

void NotificationExtensionContext::dismissNotificationContentExtension() {
    std::lock_guard<std::mutex> lk(m_);
    ++dismissals_;
}

int NotificationExtensionContext::dismissCount() const {
    std::lock_guard<std::mutex> lk(m_);
    return dismissals_;
}

std::vector<NotificationAction> NotificationExtensionContext::notificationActions() const {
    std::lock_guard<std::mutex> lk(m_);
    return actions_;
}

void NotificationExtensionContext::setNotificationActions(std::vector<NotificationAction> actions) {
    std::lock_guard<std::mutex> lk(m_);
    actions_ = std::move(actions);
}

// The base answer is to dismiss and forward the action. The completion runs before this method
// returns, not through a queue as in open().
void NotificationContentExtension::didReceiveResponse(const NotificationResponse&,
                                                      std::function<void(ContentExtensionResponseOption)> completion) {
    if (completion) completion(ContentExtensionResponseOption::dismissAndForwardAction);
}

// Returns a shared owner, so the caller's context stays alive even if setExtensionContext()
// replaces it meanwhile.
std::shared_ptr<NotificationExtensionContext> NotificationContentExtension::extensionContext() const {
    std::lock_guard<std::mutex> lk(m_);
    return context_;
}

void NotificationContentExtension::setExtensionContext(std::shared_ptr<NotificationExtensionContext> context) {
    std::lock_guard<std::mutex> lk(m_);
    context_ = std::move(context);
}

}  // namespace norvia::platform::notifications
