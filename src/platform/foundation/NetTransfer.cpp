/*
 * Builds an HTTP request on a libcurl easy handle, gathers the reply through callbacks and turns
 * the outcome into a response or a URLError. Transfer::make checks the request and sets the
 * options; runTransfer then drives the handle until libcurl reports it done or the idle deadline
 * passes, and finish maps the result. The callbacks receive the Transfer as their user pointer and
 * share its buffers, last-activity time and abort reason with finish. The handle has to leave its
 * multi handle before finish is called and before the Transfer is destroyed.
 */
#include "platform/foundation/NetTransfer.h"

#include <algorithm>
#include <cmath>
#include <cstdint>

#include "platform/foundation/NetInternal.h"

namespace norvia::platform::net_detail {

namespace {

// The limit covers the whole transfer, redirects and interim replies included, because
// headerBytes_ is not reset when replyHeaders_ is cleared.
constexpr size_t kMaxHeaderBytes = 1024 * 1024;
constexpr double kLongestTimeout = 1e9;  // seconds; anything longer counts as this

// Rounds up and never goes below 1 ms for a positive input, since libcurl takes 0 as its default
// or as no limit: 0.0001 s gives 1 and 1.5 s gives 1500.
long toMilliseconds(double seconds) {
    double clamped = std::min(std::max(seconds, 0.001), kLongestTimeout);
    return static_cast<long>(std::ceil(clamped * 1000.0));
}

bool isTokenChar(char c) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) return true;
    switch (c) {
        case '!':
        case '#':
        case '$':
        case '%':
        case '&':
        case '\'':
        case '*':
        case '+':
        case '-':
        case '.':
        case '^':
        case '_':
        case '`':
        case '|':
        case '~': return true;
        default: return false;
    }
}

// Used for methods and header names. Spaces, colons and control characters fail, as each could
// split a request line or header field in the wrong place.
bool isToken(const std::string& s) { return !s.empty() && std::all_of(s.begin(), s.end(), isTokenChar); }

// The length 3 puts the zero byte into the search set; without it the string would end before that
// byte and only CR and LF would be found.
bool isSafeHeaderValue(const std::string& s) { return s.find_first_of(std::string("\r\n\0", 3)) == std::string::npos; }

std::string trim(const std::string& s) {
    size_t b = s.find_first_not_of(" \t\r\n");
    if (b == std::string::npos) return "";
    size_t e = s.find_last_not_of(" \t\r\n");
    return s.substr(b, e - b + 1);
}

// The URL text handed to libcurl: the request's URL without user and password.
std::optional<std::string> fetchText(const URL& url) {
    // The smart pointer frees the URL handle on every return path. CURLU_PATH_AS_IS keeps a path
    // such as /a/../b as written instead of resolving the dots.
    std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> u(curl_url(), &curl_url_cleanup);
    if (!u || curl_url_set(u.get(), CURLUPART_URL, url.absoluteString().c_str(), CURLU_PATH_AS_IS) != CURLUE_OK)
        return std::nullopt;
    // Setting a part to null removes it. With user and password gone, libcurl has nothing in the
    // URL to build an Authorization field from.
    curl_url_set(u.get(), CURLUPART_USER, nullptr, 0);
    curl_url_set(u.get(), CURLUPART_PASSWORD, nullptr, 0);
    curl_url_set(u.get(), CURLUPART_OPTIONS, nullptr, 0);
    curl_url_set(u.get(), CURLUPART_FRAGMENT, nullptr, 0);
    char* text = nullptr;
    if (curl_url_get(u.get(), CURLUPART_URL, &text, 0) != CURLUE_OK || !text) return std::nullopt;
    std::string s(text);
    curl_free(text);
    return s;
}

// Unlisted codes become Unknown. finish handles time-outs and oversized replies before calling
// this, and also an unsupported protocol with no header received, so that code gets here only
// after some reply header, as when a redirect names another scheme.
URLError errorForCurlCode(CURLcode code) {
    switch (code) {
        case CURLE_UNSUPPORTED_PROTOCOL: return URLError::make(URLError::UnsupportedURL);
        case CURLE_URL_MALFORMAT: return URLError::make(URLError::BadURL);
        case CURLE_COULDNT_RESOLVE_HOST:
        case CURLE_COULDNT_RESOLVE_PROXY: return URLError::make(URLError::CannotFindHost);
        case CURLE_COULDNT_CONNECT: return URLError::make(URLError::CannotConnectToHost);
        case CURLE_OPERATION_TIMEDOUT: return URLError::make(URLError::TimedOut);
        case CURLE_TOO_MANY_REDIRECTS: return URLError::make(URLError::HTTPTooManyRedirects);
        case CURLE_PARTIAL_FILE:
        case CURLE_GOT_NOTHING:
        case CURLE_RECV_ERROR:
        case CURLE_SEND_ERROR: return URLError::make(URLError::NetworkConnectionLost);
        case CURLE_WEIRD_SERVER_REPLY:
        case CURLE_BAD_CONTENT_ENCODING:
        case CURLE_HTTP2:
        case CURLE_HTTP2_STREAM:
        case CURLE_HTTP3:
        case CURLE_RANGE_ERROR: return URLError::make(URLError::BadServerResponse);
        case CURLE_FILESIZE_EXCEEDED: return URLError::make(URLError::DataLengthExceedsMaximum);
        case CURLE_PEER_FAILED_VERIFICATION:
        case CURLE_SSL_CACERT_BADFILE:
        case CURLE_SSL_ISSUER_ERROR:
        case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
        case CURLE_SSL_INVALIDCERTSTATUS: return URLError::make(URLError::ServerCertificateUntrusted);
        case CURLE_SSL_CONNECT_ERROR:
        case CURLE_SSL_CERTPROBLEM:
        case CURLE_SSL_CIPHER:
        case CURLE_SSL_ENGINE_NOTFOUND:
        case CURLE_SSL_ENGINE_SETFAILED:
        case CURLE_SSL_ENGINE_INITFAILED:
        case CURLE_USE_SSL_FAILED:
        case CURLE_SSL_SHUTDOWN_FAILED:
        case CURLE_SSL_CRL_BADFILE: return URLError::make(URLError::SecureConnectionFailed);
        case CURLE_ABORTED_BY_CALLBACK: return URLError::make(URLError::Cancelled);
        default: return URLError::make(URLError::Unknown);
    }
}

}  // namespace

// For example, 20 and 60 give 20, -1 and 45 give 45, and 0 with NaN gives 60.
double effectiveIdleTimeout(double requestTimeout, double sessionTimeout) {
    bool requestSet = requestTimeout > 0, sessionSet = sessionTimeout > 0;  // false for NaN too
    if (requestSet && sessionSet) return std::min(requestTimeout, sessionTimeout);
    if (requestSet) return requestTimeout;
    if (sessionSet) return sessionTimeout;
    return 60;
}

std::variant<std::unique_ptr<Transfer>, URLError> Transfer::make(const URLRequest& request, TransferLimits limits) {
    // Has to precede the other libcurl calls, including the URL parsing in fetchText.
    ensureCurlGlobalInit();
    if (!request.url.isHTTP() || request.url.host().empty()) return URLError::make(URLError::UnsupportedURL);
    auto text = fetchText(request.url);
    if (!text) return URLError::make(URLError::BadURL);
    std::string method = request.httpMethod.empty() ? "GET" : request.httpMethod;
    if (!isToken(method)) return URLError::make(URLError::BadURL);

    // From here on the Transfer owns what gets allocated, so an early error return frees the
    // handle and the header list through the destructor.
    std::unique_ptr<Transfer> t(new Transfer());
    t->easy_ = curl_easy_init();
    if (!t->easy_) return URLError::make(URLError::Unknown);
    t->fetchURL_ = *text;
    t->method_ = method;
    // A copy is kept because libcurl reads the body during the transfer, when the caller's request
    // may no longer exist.
    t->body_ = request.httpBody;
    t->requestURL_ = request.url;
    t->limits_ = limits;
    // Zero, negative and NaN all fail the comparison and become 60. The cap keeps idleDeadline in
    // range: 1e9 s is 1e18 ns, which fits in 64 bits.
    t->limits_.idleTimeout = limits.idleTimeout > 0 ? std::min(limits.idleTimeout, kLongestTimeout) : 60;

    bool hasExpect = false;
    for (const auto& [name, value] : request.headers) {
        if (!isToken(name) || !isSafeHeaderValue(value)) continue;  // would break the header block
        // libcurl frames the body itself from the size set below; a caller's value could
        // contradict what is really sent.
        if (equalsIgnoringCase(name, "Content-Length") || equalsIgnoringCase(name, "Transfer-Encoding")) continue;
        if (equalsIgnoringCase(name, "Expect")) hasExpect = true;
        // In libcurl's list syntax "Name;" sends a field with an empty value, while "Name:" would
        // remove the field.
        std::string line = value.empty() ? name + ";" : name + ": " + value;
        t->headerList_ = curl_slist_append(t->headerList_, line.c_str());
    }
    // A name with nothing after the colon stops libcurl from adding its own Expect: 100-continue,
    // which can hold back an upload while it waits for an interim reply. A caller's own Expect
    // field is left alone.
    if (!hasExpect) t->headerList_ = curl_slist_append(t->headerList_, "Expect:");

    CURL* e = t->easy_;
    curl_easy_setopt(e, CURLOPT_URL, t->fetchURL_.c_str());
    // The initial URL and the redirect targets are restricted separately, so a Location field
    // cannot lead to another scheme.
    curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(e, CURLOPT_MAXREDIRS, 10L);
    curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 2L);
    // Keeps libcurl from using signals for time-outs, which would affect the whole process when
    // several threads run transfers.
    curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(e, CURLOPT_NETRC, static_cast<long>(CURL_NETRC_IGNORED));
    curl_easy_setopt(e, CURLOPT_ACCEPT_ENCODING, "");
    curl_easy_setopt(e, CURLOPT_ERRORBUFFER, t->errorBuffer_);
    curl_easy_setopt(e, CURLOPT_HTTPHEADER, t->headerList_);
    curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &Transfer::onWrite);
    // The raw pointer stays valid when the unique_ptr is handed on, because the Transfer itself
    // does not move.
    curl_easy_setopt(e, CURLOPT_WRITEDATA, t.get());
    curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &Transfer::onHeader);
    curl_easy_setopt(e, CURLOPT_HEADERDATA, t.get());
    curl_easy_setopt(e, CURLOPT_XFERINFOFUNCTION, &Transfer::onProgress);
    curl_easy_setopt(e, CURLOPT_XFERINFODATA, t.get());
    // libcurl calls onProgress only when this is 0.
    curl_easy_setopt(e, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(e, CURLOPT_PRIVATE, t.get());
    // Lets libcurl refuse early when the announced length is too large; onWrite still counts the
    // real bytes, for replies that announce none or grow when decoded. The min keeps the value
    // within a signed 64-bit type. A limit of 0 means none to libcurl, but onWrite enforces it.
    curl_easy_setopt(e, CURLOPT_MAXFILESIZE_LARGE,
                     static_cast<curl_off_t>(std::min<size_t>(limits.maxResponseBytes, INT64_MAX)));
    curl_easy_setopt(e, CURLOPT_USERAGENT, "NorviaPlatform/1.0");  // a User-Agent field of the request wins
    curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, toMilliseconds(t->limits_.idleTimeout));
    if (limits.totalTimeout > 0) curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, toMilliseconds(limits.totalTimeout));

    // POST, PUT and PATCH go through the body path even when empty, so a length of zero is
    // announced. Other methods, such as DELETE, do so only with a body, and GET and HEAD never
    // send one.
    bool sendsBody = !t->body_.empty() || method == "POST" || method == "PUT" || method == "PATCH";
    if (method == "GET") {
        curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
    } else if (method == "HEAD") {
        curl_easy_setopt(e, CURLOPT_NOBODY, 1L);
    } else {
        // This replaces only the method's name; CURLOPT_POST below decides whether a body goes
        // out. POST is left to libcurl, which can then switch to GET after a 303, whereas a custom
        // name would stay in force across redirects.
        if (method != "POST") curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, t->method_.c_str());
        if (sendsBody) {
            curl_easy_setopt(e, CURLOPT_POST, 1L);
            curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(t->body_.size()));
            // libcurl keeps this pointer without copying, so body_ must not change until the
            // transfer ends. The size set above lets the body contain zero bytes.
            curl_easy_setopt(e, CURLOPT_POSTFIELDS, t->body_.data());
        }
    }
    // Every method but GET and HEAD is isolated, PUT and DELETE included, and a failure to isolate
    // stops the request from being sent at all.
    if (method != "GET" && method != "HEAD" && !isolateConnections(*t)) return URLError::make(URLError::Unknown);
    // Starts the idle clock. With lastActivity_ left at its zero value, the first check in
    // runTransfer could find the transfer expired at once.
    t->touch();
    return t;
}

// libcurl sends a request again, on a new connection, when the kept-alive connection it reused dies before a byte
// of the reply arrives. For a request that is not idempotent the server may already have acted on the first copy
// (an activity counted twice), so such a request never goes on a connection that another request used: it starts
// on a fresh one, closes it when done, and looks for connections in a cache of its own that holds nothing else, so
// a followed redirect (where libcurl ignores the fresh-connection switch) cannot pick up a pooled one either. A
// fresh connection that dies is reported as the task's error, never retried; the caller's own retries decide.
bool Transfer::isolateConnections(Transfer& t) {
    // Stored in the Transfer before it is checked, so the destructor frees it on failure too. No
    // lock functions are set, as only this one easy handle uses the share.
    t.ownConnections_ = curl_share_init();
    if (!t.ownConnections_ ||
        curl_share_setopt(t.ownConnections_, CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT) != CURLSHE_OK)
        return false;
    CURL* e = t.easy_;
    return curl_easy_setopt(e, CURLOPT_SHARE, t.ownConnections_) == CURLE_OK &&
           curl_easy_setopt(e, CURLOPT_FRESH_CONNECT, 1L) == CURLE_OK &&
           curl_easy_setopt(e, CURLOPT_FORBID_REUSE, 1L) == CURLE_OK;
}

Transfer::~Transfer() {
    if (easy_) curl_easy_cleanup(easy_);
    if (ownConnections_) curl_share_cleanup(ownConnections_);  // after the handle that used it
    // The easy handle holds a pointer to this list, not a copy, so the list must outlive it.
    if (headerList_) curl_slist_free_all(headerList_);
}

void Transfer::touch() { lastActivity_ = std::chrono::steady_clock::now(); }

SteadyTime Transfer::idleDeadline() const {
    return lastActivity_ + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                               std::chrono::duration<double>(limits_.idleTimeout));
}

bool Transfer::idleExpired(SteadyTime now) const { return now >= idleDeadline(); }

// Returning fewer bytes than were offered makes libcurl stop with a plain write error; abort_ is
// what lets finish name the real reason.
size_t Transfer::onWrite(char* data, size_t size, size_t count, void* self) {
    auto* t = static_cast<Transfer*>(self);
    size_t n = size * count;
    try {
        // The first test guarantees that the subtraction in the second cannot wrap. With a limit
        // of 100 and 90 bytes held, 10 more are accepted (90 > 90 is false) and 20 are refused (90
        // > 80).
        if (n > t->limits_.maxResponseBytes || t->data_.size() > t->limits_.maxResponseBytes - n) {
            t->abort_ = Abort::TooLarge;
            return 0;
        }
        if (t->data_.empty()) t->reserveForBody();
        t->data_.append(data, n);
    } catch (...) {
        // An exception must not pass through libcurl's C code, so running out of memory is
        // reported as a reply that is too large.
        t->abort_ = Abort::TooLarge;
        return 0;
    }
    t->touch();
    return n;
}

void Transfer::reserveForBody() {
    // A body of announced length is kept in one buffer of its size: grown by doubling, a large one
    // would briefly need its old and new buffers together, nearly twice its size.
    curl_off_t length = -1;
    // The length is -1 when unknown. For a compressed body it counts the encoded bytes, so data_
    // may still grow beyond this reservation.
    if (curl_easy_getinfo(easy_, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length) == CURLE_OK && length > 0 &&
        static_cast<std::uint64_t>(length) <= limits_.maxResponseBytes)
        data_.reserve(static_cast<std::size_t>(length));
}

size_t Transfer::onHeader(char* data, size_t size, size_t count, void* self) {
    auto* t = static_cast<Transfer*>(self);
    size_t n = size * count;
    t->touch();
    try {
        t->headerBytes_ += n;
        if (t->headerBytes_ > kMaxHeaderBytes) {
            t->abort_ = Abort::TooLarge;
            return 0;
        }
        // libcurl passes one whole header line per call, without a terminating zero, so the length
        // is needed here.
        std::string line(data, n);
        if (line.rfind("HTTP/", 0) == 0) {
            t->replyHeaders_.clear();  // a new reply (after a redirect or an interim 1xx)
        } else if (!line.empty() && (line[0] == ' ' || line[0] == '\t')) {
            // A folded line continues the previous field: "X: a" followed by " b" gives the value
            // "a b". With no field before it, the line is dropped.
            if (!t->replyHeaders_.empty()) t->replyHeaders_.back().second += " " + trim(line);
        } else {
            // Only the first colon splits, so a URL in a Location value stays whole. The blank
            // line that ends the headers has no colon and is ignored.
            size_t colon = line.find(':');
            if (colon != std::string::npos && colon > 0)
                t->replyHeaders_.emplace_back(trim(line.substr(0, colon)), trim(line.substr(colon + 1)));
        }
    } catch (...) {
        t->abort_ = Abort::TooLarge;
        return 0;
    }
    return n;
}

int Transfer::onProgress(void* self, curl_off_t, curl_off_t dlNow, curl_off_t, curl_off_t ulNow) {
    auto* t = static_cast<Transfer*>(self);
    // libcurl calls this regularly even when nothing moves, so only a changed counter counts as
    // activity. Uploaded bytes are noticed only here.
    if (dlNow != t->lastDown_ || ulNow != t->lastUp_) {
        t->lastDown_ = dlNow;
        t->lastUp_ = ulNow;
        t->touch();
    }
    return 0;
}

// The abort reason is tested before the general code mapping, because libcurl sees only a write
// error when a callback refuses data. Headers and body are moved out, so call this once per
// transfer.
SynchronousResult Transfer::finish(CURLcode code) {
    SynchronousResult result;
    if (abort_ == Abort::TimedOut || code == CURLE_OPERATION_TIMEDOUT) {
        result.error = URLError::make(URLError::TimedOut);
    } else if (abort_ == Abort::TooLarge || code == CURLE_FILESIZE_EXCEEDED) {
        result.error = URLError::make(URLError::DataLengthExceedsMaximum);
    } else if (code == CURLE_UNSUPPORTED_PROTOCOL && headerBytes_ == 0) {
        // The first hop is always http(s), so with no reply header at all this is a reply that is not HTTP.
        result.error = URLError::make(URLError::BadServerResponse);
    } else if (code != CURLE_OK) {
        result.error = errorForCurlCode(code);
    } else {
        long status = 0;
        curl_easy_getinfo(easy_, CURLINFO_RESPONSE_CODE, &status);
        // Any status from 100 to 999 yields a response, so a 404 is a result and not an error.
        if (status < 100 || status > 999) {
            result.error = URLError::make(URLError::BadServerResponse);
        } else {
            char* effective = nullptr;
            curl_easy_getinfo(easy_, CURLINFO_EFFECTIVE_URL, &effective);
            // This is the address after redirects; if it cannot be parsed, the request's own URL
            // stands in. The text belongs to the easy handle and is not freed here.
            std::optional<URL> finalURL = effective ? URL::make(effective) : std::nullopt;
            result.response = std::make_shared<HTTPURLResponse>(finalURL ? *finalURL : requestURL_,
                                                                static_cast<int>(status), std::move(replyHeaders_));
            result.data = std::move(data_);
        }
    }
    // After an error, a partly received body is discarded rather than returned.
    data_.clear();
    return result;
}

SynchronousResult runTransfer(std::unique_ptr<Transfer> transfer) {
    CURLM* multi = curl_multi_init();
    if (!multi) return SynchronousResult{std::nullopt, nullptr, URLError::make(URLError::Unknown)};
    curl_multi_add_handle(multi, transfer->easy());
    CURLcode code = CURLE_OK;
    for (;;) {
        int running = 0;
        curl_multi_perform(multi, &running);
        bool done = false;
        int queued = 0;
        // The transfer's result code arrives only through this message queue; curl_multi_perform
        // does not return it.
        while (CURLMsg* msg = curl_multi_info_read(multi, &queued)) {
            if (msg->msg == CURLMSG_DONE && msg->easy_handle == transfer->easy()) {
                done = true;
                code = msg->data.result;
            }
        }
        if (done) break;
        // Checked after curl_multi_perform, so bytes that have just arrived push the deadline back
        // first.
        auto now = std::chrono::steady_clock::now();
        if (transfer->idleExpired(now)) {
            transfer->markTimedOut();
            code = CURLE_OPERATION_TIMEDOUT;
            break;
        }
        long wait = -1;
        curl_multi_timeout(multi, &wait);
        auto untilIdle = std::chrono::duration_cast<std::chrono::milliseconds>(transfer->idleDeadline() - now).count();
        // Waits for the shortest of libcurl's timer, the idle deadline and one second: with 2500
        // ms left and no timer, 1000. The added 1 makes up for truncation: 0.4 ms left is cast to
        // 0, and waiting 1 avoids a busy loop.
        long cap = static_cast<long>(std::clamp<long long>(untilIdle + 1, 1, 1000));
        if (wait < 0 || wait > cap) wait = cap;
        curl_multi_poll(multi, nullptr, 0, static_cast<int>(wait), nullptr);
    }
    // The order matters: detach the handle, read its result, destroy it, and only then clean up
    // the multi handle.
    curl_multi_remove_handle(multi, transfer->easy());
    SynchronousResult result = transfer->finish(code);
    transfer.reset();
    curl_multi_cleanup(multi);
    return result;
}

}  // namespace norvia::platform::net_detail
