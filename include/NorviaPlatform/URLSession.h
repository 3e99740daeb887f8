// URL loading on libcurl: requests, HTTP replies, errors, sessions with data tasks, and synchronous reads.
//
// Safety rules of every transfer (sessions and synchronous calls alike):
// - only http and https are fetched, also on redirects (at most 10 are followed); any other scheme fails with
//   -1002 "unsupported URL" before anything is sent;
// - TLS peers are always verified;
// - the reply body is capped (URLSessionConfiguration::maximumResponseBytes); a larger reply fails with -1103;
// - no credentials are sent: user and password in the URL are dropped, no netrc, no cookies;
// - header fields whose name is not a token or whose value holds CR, LF or NUL are dropped, so a value cannot
//   add header lines; Content-Length and Transfer-Encoding always come from the body itself;
// - a request other than GET or HEAD goes out once per task, on a connection of its own: when that connection
//   dies the task fails, and the request is never sent again behind the caller's back (a GET or HEAD may be
//   sent again on a fresh connection when a kept-alive one turns out to be dead).
//
// Time-outs run in real time (transfers are real I/O, so a manual dispatch clock does not affect them):
// - the idle time-out is the smaller of the request's timeoutInterval and the session's
//   timeoutIntervalForRequest (a non-positive value counts as unset); when no byte goes out or comes in for
//   that long, the task fails with -1001 "The request timed out.";
// - the session's timeoutIntervalForResource bounds the whole transfer and also fails with -1001;
// - a synchronous request also has an overall deadline (see sendSynchronousRequest).
// A reply with any HTTP status (404, 500) is a reply, not an error.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "NorviaPlatform/Dispatch.h"
#include "NorviaPlatform/Export.h"
#include "NorviaPlatform/URL.h"

namespace norvia::platform {

using HeaderFields = std::vector<std::pair<std::string, std::string>>;

struct NORVIA_PLATFORM_API URLRequest {
    URL url;
    std::string httpMethod = "GET";
    HeaderFields headers;  // in the order set; names compared without regard to case
    std::string httpBody;  // sent when not empty (and for POST/PUT/PATCH always, possibly empty)
    double timeoutInterval = 60;

    explicit URLRequest(URL u, double timeout = 60) : url(std::move(u)), timeoutInterval(timeout) {}

    // Replaces every field of that name (an empty value removes the field).
    void setValue(const std::string& value, const std::string& field);
    // Adds to the field: a present field gets ",<value>" appended, else the field is created.
    void addValue(const std::string& value, const std::string& field);
    std::optional<std::string> value(const std::string& field) const;
};

class NORVIA_PLATFORM_API HTTPURLResponse {
public:
    HTTPURLResponse(URL url, int statusCode, HeaderFields headers);

    int statusCode() const { return statusCode_; }
    // Field value by name, without regard to case; repeated fields come joined with ", ".
    std::optional<std::string> header(const std::string& name) const;
    const HeaderFields& allHeaderFields() const { return headers_; }
    // The URL of the reply (after redirects).
    const URL& url() const { return url_; }
    // Content-Length when the reply gave a valid one.
    std::optional<long long> expectedContentLength() const;
    // The file name the reply suggests: the "filename=" of its Content-Disposition (up to a ";",
    // without surrounding double quotes) when not empty, else the last path component of its URL.
    std::string suggestedFilename() const;

private:
    URL url_;
    int statusCode_;
    HeaderFields headers_;
};

struct NORVIA_PLATFORM_API URLError {
    int code = 0;
    std::string domain = "NSURLErrorDomain";
    std::string localizedDescription;

    // Codes in use.
    static constexpr int Unknown = -1;
    static constexpr int Cancelled = -999;
    static constexpr int BadURL = -1000;
    static constexpr int TimedOut = -1001;
    static constexpr int UnsupportedURL = -1002;
    static constexpr int CannotFindHost = -1003;
    static constexpr int CannotConnectToHost = -1004;
    static constexpr int NetworkConnectionLost = -1005;
    static constexpr int HTTPTooManyRedirects = -1007;
    static constexpr int BadServerResponse = -1011;
    static constexpr int DataLengthExceedsMaximum = -1103;
    static constexpr int SecureConnectionFailed = -1200;
    static constexpr int ServerCertificateUntrusted = -1202;

    // An error of this domain with the standard description of the code.
    static URLError make(int code);
    // "Error Domain=NSURLErrorDomain Code=-1001 \"The request timed out.\"" (for log lines).
    std::string description() const;
};

struct URLSessionConfiguration {
    double timeoutIntervalForRequest = 60;       // idle time-out, seconds
    double timeoutIntervalForResource = 604800;  // whole-transfer time-out, seconds
    size_t maximumResponseBytes = 16 * 1024 * 1024;

    static URLSessionConfiguration defaultConfiguration() { return {}; }
};

// Gets the body and reply, or the error: exactly one of the two, exactly once per resumed task.
// data is present (possibly empty) whenever response is.
using DataTaskCompletion = std::function<void(
    std::optional<std::string> data, std::shared_ptr<HTTPURLResponse> response, std::optional<URLError> error)>;

namespace net_detail {
struct SessionState;
struct TaskState;
}  // namespace net_detail

class NORVIA_PLATFORM_API URLSessionDataTask {
public:
    enum class State { Suspended, Running, Completed };

    // Starts the transfer (once; later calls do nothing).
    void resume();
    // Ends the task with -999 "cancelled" unless its outcome is already settled; also for a suspended task.
    void cancel();
    State state() const;
    const URLRequest& originalRequest() const;
    unsigned long taskIdentifier() const;

    explicit URLSessionDataTask(std::shared_ptr<net_detail::TaskState> state) : state_(std::move(state)) {}

private:
    std::shared_ptr<net_detail::TaskState> state_;
};

class NORVIA_PLATFORM_API URLSession {
public:
    // The process's shared session (never invalidated; its own serial callback queue).
    static std::shared_ptr<URLSession> shared();
    // A session with its configuration; a new serial callback queue when none is given.
    static std::shared_ptr<URLSession> make(URLSessionConfiguration configuration,
                                            std::shared_ptr<dispatch::Queue> delegateQueue = nullptr);

    // A suspended task; call resume(). The completion runs on delegateQueue(). On an invalidated session the
    // task, once resumed, fails with -999.
    std::shared_ptr<URLSessionDataTask> dataTask(URLRequest request, DataTaskCompletion completion);
    std::shared_ptr<URLSessionDataTask> dataTask(const URL& url, DataTaskCompletion completion);

    // Tasks made so far run to their end; tasks made afterwards fail. No-op on the shared session.
    void finishTasksAndInvalidate();
    // Like finishTasksAndInvalidate, and cancels every task of the session. No-op on the shared session.
    void invalidateAndCancel();

    std::shared_ptr<dispatch::Queue> delegateQueue() const;
    const URLSessionConfiguration& configuration() const;

#ifdef NORVIA_TEST_DRIVERS
    // Transfers of the process under way: resumed data tasks whose completion has not yet returned (or that
    // ended without one), and synchronous requests not yet answered. For tests that wait for the network to
    // go quiet.
    static long transfersInFlightForTesting();
#endif  // NORVIA_TEST_DRIVERS

    // Dropping the session does not stop its tasks: they finish and complete as usual.
    ~URLSession();
    explicit URLSession(std::shared_ptr<net_detail::SessionState> state) : state_(std::move(state)) {}

private:
    std::shared_ptr<net_detail::SessionState> state_;
};

// A blocking request on the caller's thread, with the same rules; the reply is capped at the default
// configuration's maximumResponseBytes. An idle time-out alone would let a server that sends a byte now and then
// hold the caller (the crash upload at start, an image read) for as long as it likes, so the request's
// timeoutInterval bounds the whole request here, from connecting to the last byte, and so does the process's
// synchronousRequestLimit(); past the earlier of the two it fails with -1001.
struct NORVIA_PLATFORM_API SynchronousResult {
    std::optional<std::string> data;
    std::shared_ptr<HTTPURLResponse> response;
    std::optional<URLError> error;
};
NORVIA_PLATFORM_API SynchronousResult sendSynchronousRequest(const URLRequest& request);

// Upper bound, in seconds, on the whole of any synchronous request or contentsOfURL read of this process;
// 60 s unless set. A value that is not positive restores the default.
NORVIA_PLATFORM_API void setSynchronousRequestLimit(double seconds);
NORVIA_PLATFORM_API double synchronousRequestLimit();

// The bytes at an http(s) URL (a GET whose status is 2xx, capped and bounded in time as above), or of a local
// file (a file URL or a bare path; a regular file only). nullopt on any failure.
NORVIA_PLATFORM_API std::optional<std::string> contentsOfURL(const URL& url);

// Percent-encodes everything but the unreserved characters A-Z a-z 0-9 - . _ ~ ("a b&c" -> "a%20b%26c").
NORVIA_PLATFORM_API std::string percentEncodeQueryValue(const std::string& value);

}  // namespace norvia::platform
