/*
 * Serves scripted HTTP replies on the loopback interface, with one thread accepting and one thread
 * per connection. serve() loops over a connection: readRequest() parses a request, which is
 * recorded and announced to waiters, replyFor() picks the reply, and answer() sends it and decides
 * whether the connection goes on. Handlers, queued replies, recorded requests and the connection
 * list share one mutex, which is not held during socket traffic or handler calls. The destructor
 * writes one byte to a wake pipe that the blocking waits also poll, so threads stop promptly and
 * can be joined.
 */
#include "LoopbackServer.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <stdexcept>

namespace norvia::test {

namespace {

constexpr size_t kMaxHeaderBlock = 256 * 1024;
// Bounds the memory one request can take; a larger body ends the connection without a reply.
constexpr size_t kMaxBody = 256 * 1024 * 1024;
// Limits each single wait for the socket, not the whole request, so a slow peer that keeps making
// progress is not cut off.
constexpr int kReadTimeoutMs = 10000;

bool iequals(const std::string& a, const std::string& b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
           });
}

std::string trim(const std::string& s) {
    size_t b = s.find_first_not_of(" \t");
    if (b == std::string::npos) return "";
    size_t e = s.find_last_not_of(" \t");
    return s.substr(b, e - b + 1);
}

int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Decodes a query component: "a%2Fb+c" becomes "a/b c". A percent sign without two hex digits
// after it is kept as it stands, so "100%" is unchanged.
std::string formDecode(const std::string& s) {
    std::string out;
    for (size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '+') {
            out += ' ';
        } else if (s[i] == '%' && i + 2 < s.size() && hexValue(s[i + 1]) >= 0 && hexValue(s[i + 2]) >= 0) {
            out += static_cast<char>(hexValue(s[i + 1]) * 16 + hexValue(s[i + 2]));
            i += 2;
        } else {
            out += s[i];
        }
    }
    return out;
}

const char* reasonPhrase(int status) {
    switch (status) {
        case 200: return "OK";
        case 201: return "Created";
        case 204: return "No Content";
        case 301: return "Moved Permanently";
        case 302: return "Found";
        case 303: return "See Other";
        case 304: return "Not Modified";
        case 307: return "Temporary Redirect";
        case 308: return "Permanent Redirect";
        case 400: return "Bad Request";
        case 401: return "Unauthorized";
        case 403: return "Forbidden";
        case 404: return "Not Found";
        case 500: return "Internal Server Error";
        case 503: return "Service Unavailable";
        // Other codes still need some phrase to complete the status line.
        default: return "Status";
    }
}

}  // namespace

// ---- records ----------------------------------------------------------------------------------------------

std::optional<std::string> LoopbackRequest::header(const std::string& name) const {
    // Names compare without regard to case, and the first of several equal headers wins.
    for (const auto& h : headers)
        if (iequals(h.first, name)) return h.second;
    return std::nullopt;
}

std::optional<std::string> LoopbackRequest::queryValue(const std::string& name) const {
    // Unlike header names, query names are case-sensitive; they are compared after decoding.
    for (const auto& q : query)
        if (q.first == name) return q.second;
    return std::nullopt;
}

LoopbackReply LoopbackReply::text(int status, std::string body, std::string contentType) {
    LoopbackReply r;
    r.status = status;
    r.body = std::move(body);
    r.headers.emplace_back("Content-Type", std::move(contentType));
    return r;
}

LoopbackReply LoopbackReply::json(int status, std::string body) {
    return text(status, std::move(body), "application/json");
}

LoopbackReply LoopbackReply::empty(int status) {
    LoopbackReply r;
    r.status = status;
    return r;
}

LoopbackReply LoopbackReply::redirect(int status, const std::string& location) {
    LoopbackReply r;
    r.status = status;
    r.headers.emplace_back("Location", location);
    return r;
}

LoopbackReply LoopbackReply::closeWithoutAnswer(double delaySeconds) {
    LoopbackReply r;
    r.kind = Kind::CloseWithoutAnswer;
    r.delay = delaySeconds;
    return r;
}

LoopbackReply LoopbackReply::truncated(std::string body, size_t declaredLength) {
    LoopbackReply r;
    r.kind = Kind::Truncated;
    r.body = std::move(body);
    // Keeps the declared length above the real one, so the reply does end short: a 3-byte body
    // declared as 2 is announced as 4.
    r.declaredLength = std::max(declaredLength, r.body.size() + 1);
    return r;
}

LoopbackReply LoopbackReply::raw(std::string bytes) {
    LoopbackReply r;
    r.kind = Kind::Raw;
    r.body = std::move(bytes);
    return r;
}

LoopbackReply LoopbackReply::huge(size_t bytes, bool withLength) {
    LoopbackReply r;
    // Only the size is stored; answer() makes the bytes piece by piece, so a huge reply costs no
    // matching amount of memory. Without a length, the client learns of the end from the
    // connection closing.
    r.streamBytes = bytes;
    r.sendContentLength = withLength;
    r.headers.emplace_back("Content-Type", "application/octet-stream");
    return r;
}

LoopbackReply LoopbackReply::stalled(double seconds, std::string body) {
    LoopbackReply r = text(200, std::move(body));
    r.delay = seconds;
    return r;
}

LoopbackReply& LoopbackReply::header(std::string name, std::string value) {
    headers.emplace_back(std::move(name), std::move(value));
    return *this;
}

LoopbackReply& LoopbackReply::after(double seconds) {
    delay = seconds;
    return *this;
}

LoopbackReply& LoopbackReply::keepingAlive() {
    keepAlive = true;
    return *this;
}

// ---- server -----------------------------------------------------------------------------------------------

LoopbackServer::LoopbackServer() {
    int pipeFds[2];
    if (::pipe2(pipeFds, O_CLOEXEC | O_NONBLOCK) != 0) throw std::runtime_error("LoopbackServer: pipe failed");
    wakeRead_ = pipeFds[0];
    wakeWrite_ = pipeFds[1];

    listenFd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listenFd_ < 0) throw std::runtime_error("LoopbackServer: socket failed");
    int yes = 1;
    ::setsockopt(listenFd_, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 lets the system choose a free port, which getsockname() reads back below, so servers
    // running side by side don't collide.
    addr.sin_port = 0;
    if (::bind(listenFd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listenFd_, 128) != 0) {
        ::close(listenFd_);
        throw std::runtime_error("LoopbackServer: bind/listen failed");
    }
    socklen_t len = sizeof addr;
    ::getsockname(listenFd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    // Started last, because the thread uses the descriptors set up above.
    acceptThread_ = std::thread([this] { acceptLoop(); });
}

LoopbackServer::~LoopbackServer() {
    char byte = 1;
    // Nobody reads this byte, so the pipe stays readable and one write wakes all threads,
    // including those that poll later.
    ssize_t ignored = ::write(wakeWrite_, &byte, 1);  // every poll below also watches wakeRead_
    (void)ignored;
    // Joined before the list is taken, so no connection can be added afterwards.
    if (acceptThread_.joinable()) acceptThread_.join();
    std::list<Connection> connections;
    {
        std::lock_guard<std::mutex> lk(m_);
        // Joining under the lock would deadlock, since serve() takes it to set its done flag.
        // Swapping a std::list leaves its nodes where they are, so the pointers the threads hold
        // stay valid.
        connections.swap(connections_);
    }
    for (auto& c : connections)
        if (c.thread.joinable()) c.thread.join();
    ::close(listenFd_);
    ::close(wakeRead_);
    ::close(wakeWrite_);
}

std::string LoopbackServer::url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
}

void LoopbackServer::on(const std::string& method, const std::string& path, Handler handler) {
    std::lock_guard<std::mutex> lk(m_);
    auto key = std::make_pair(method, path);
    // Registering the same method and path again replaces the handler, so a test can change an
    // answer midway.
    for (auto& h : handlers_) {
        if (h.first == key) {
            h.second = std::move(handler);
            return;
        }
    }
    handlers_.emplace_back(key, std::move(handler));
}

void LoopbackServer::on(const std::string& method, const std::string& path, LoopbackReply reply) {
    // The captured reply is copied for each matching request, so it can be used again and again,
    // whereas a queued reply serves once.
    on(method, path, [reply](const LoopbackRequest&) { return reply; });
}

void LoopbackServer::enqueue(LoopbackReply reply) {
    std::lock_guard<std::mutex> lk(m_);
    queue_.push_back(std::move(reply));
}

std::vector<LoopbackRequest> LoopbackServer::requests() const {
    std::lock_guard<std::mutex> lk(m_);
    return requests_;
}

size_t LoopbackServer::requestCount() const {
    std::lock_guard<std::mutex> lk(m_);
    return requests_.size();
}

void LoopbackServer::clearRequests() {
    std::lock_guard<std::mutex> lk(m_);
    requests_.clear();
}

bool LoopbackServer::waitForRequests(size_t n, double timeoutSeconds) const {
    std::unique_lock<std::mutex> lk(m_);
    // Counts what is recorded at the moment, so clearRequests() starts the count afresh. A request
    // counts as soon as it is read, perhaps before its answer has been sent.
    return cv_.wait_for(lk, std::chrono::duration<double>(timeoutSeconds), [&] { return requests_.size() >= n; });
}

// Sleeps by polling the wake pipe, so that shutdown cuts even a long delay short. Returns false
// only when the server is stopping; an interrupted poll goes round again with the time that is
// left.
bool LoopbackServer::pause(double seconds) const {
    if (seconds <= 0) return true;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                                           std::chrono::duration<double>(seconds));
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return true;
        pollfd p{wakeRead_, POLLIN, 0};
        int rc = ::poll(&p, 1, static_cast<int>(left.count()));
        if (rc > 0) return false;  // stopping
    }
}

void LoopbackServer::acceptLoop() {
    for (;;) {
        pollfd fds[2] = {{listenFd_, POLLIN, 0}, {wakeRead_, POLLIN, 0}};
        int rc = ::poll(fds, 2, -1);
        if (rc < 0) {
            if (errno == EINTR) continue;
            return;
        }
        if (fds[1].revents) return;
        if (!(fds[0].revents & POLLIN)) continue;
        int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) continue;
        std::lock_guard<std::mutex> lk(m_);
        // Finished connections are reaped here, on the next accept. The done flag is set under
        // this same lock as the thread's last act, so the join waits only for the thread to exit.
        for (auto it = connections_.begin(); it != connections_.end();) {
            if (it->done) {
                it->thread.join();
                it = connections_.erase(it);
            } else {
                ++it;
            }
        }
        connections_.emplace_back();
        // List nodes don't move when others are added or erased, so the thread may keep this
        // pointer; a vector could not offer that.
        Connection* c = &connections_.back();
        size_t serial = ++connectionCount_;
        c->thread = std::thread([this, fd, serial, c] { serve(fd, serial, c); });
    }
}

bool LoopbackServer::sendAll(int fd, const char* data, size_t size) const {
    while (size > 0) {
        // MSG_NOSIGNAL turns a write to a closed peer into an error instead of SIGPIPE, which
        // would end the test process. MSG_DONTWAIT makes a full socket buffer return at once, so
        // that the waiting happens in the poll below, where shutdown is noticed.
        ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0) {
            data += n;
            size -= static_cast<size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            pollfd fds[2] = {{fd, POLLOUT, 0}, {wakeRead_, POLLIN, 0}};
            int rc = ::poll(fds, 2, kReadTimeoutMs);
            if (rc <= 0 || fds[1].revents) return false;
            if (fds[0].revents & (POLLERR | POLLHUP)) return false;
            continue;
        }
        return false;
    }
    return true;
}

bool LoopbackServer::readRequest(int fd, LoopbackRequest& out) const {
    std::string buffer;
    // Adds whatever arrives next, up to 16 KiB. False covers a time-out, shutdown, an error and
    // the peer closing alike, and callers give the request up in each case.
    auto readMore = [&](std::string& into) -> bool {
        pollfd fds[2] = {{fd, POLLIN, 0}, {wakeRead_, POLLIN, 0}};
        int rc = ::poll(fds, 2, kReadTimeoutMs);
        if (rc <= 0 || fds[1].revents) return false;
        char chunk[16384];
        ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
        if (n <= 0) return false;
        into.append(chunk, static_cast<size_t>(n));
        return true;
    };

    size_t end;
    while ((end = buffer.find("\r\n\r\n")) == std::string::npos) {
        if (buffer.size() > kMaxHeaderBlock || !readMore(buffer)) return false;
        if (!buffer.empty() && !(buffer[0] >= 'A' && buffer[0] <= 'Z')) return false;  // not HTTP (a TLS hello)
    }
    std::string head = buffer.substr(0, end);
    // The reads don't stop at the blank line, so the start of the body may already be here.
    std::string rest = buffer.substr(end + 4);

    size_t lineEnd = head.find("\r\n");
    std::string requestLine = head.substr(0, lineEnd);
    // The target lies between the first and last space: in "GET /a?b=1 HTTP/1.1" these are at 3
    // and 10, giving "/a?b=1". A line with a single space is refused.
    size_t s1 = requestLine.find(' '), s2 = requestLine.rfind(' ');
    if (s1 == std::string::npos || s2 == s1) return false;
    out.method = requestLine.substr(0, s1);
    out.target = requestLine.substr(s1 + 1, s2 - s1 - 1);
    size_t question = out.target.find('?');
    out.path = out.target.substr(0, question);
    if (question != std::string::npos) {
        out.rawQuery = out.target.substr(question + 1);
        size_t start = 0;
        // The last item sets amp to the size and so start to one past it, which ends the loop.
        // Empty items are skipped: "a=1&&b" gives ("a", "1") and ("b", "").
        while (start <= out.rawQuery.size()) {
            size_t amp = out.rawQuery.find('&', start);
            if (amp == std::string::npos) amp = out.rawQuery.size();
            std::string item = out.rawQuery.substr(start, amp - start);
            if (!item.empty()) {
                size_t eq = item.find('=');
                out.query.emplace_back(formDecode(item.substr(0, eq)),
                                       eq == std::string::npos ? "" : formDecode(item.substr(eq + 1)));
            }
            start = amp + 1;
        }
    }
    // With no line break in the head there are no headers, and the loop below is skipped.
    size_t pos = lineEnd == std::string::npos ? head.size() : lineEnd + 2;
    while (pos < head.size()) {
        size_t next = head.find("\r\n", pos);
        if (next == std::string::npos) next = head.size();
        std::string line = head.substr(pos, next - pos);
        // Splits at the first colon, so a value may contain others, as a host with a port does.
        // Lines without a colon are ignored.
        size_t colon = line.find(':');
        if (colon != std::string::npos)
            out.headers.emplace_back(trim(line.substr(0, colon)), trim(line.substr(colon + 1)));
        pos = next + 2;
    }

    // Such a client holds its body back until it is told to go on, so this must be sent before the
    // body is read.
    if (auto expect = out.header("Expect"); expect && iequals(*expect, "100-continue")) {
        static const char kContinue[] = "HTTP/1.1 100 Continue\r\n\r\n";
        if (!sendAll(fd, kContinue, sizeof kContinue - 1)) return false;
    }

    auto te = out.header("Transfer-Encoding");
    if (te && te->find("chunked") != std::string::npos) {
        std::string body;
        for (;;) {
            size_t crlf;
            // At the top of each round, rest begins with a chunk's size line.
            while ((crlf = rest.find("\r\n")) == std::string::npos) {
                if (!readMore(rest)) return false;
            }
            // The size is hexadecimal, "1a" being 26, and parsing stops at the first other
            // character, so a chunk extension after a semicolon is ignored.
            size_t chunkSize = std::strtoul(rest.substr(0, crlf).c_str(), nullptr, 16);
            // The size is tested alone first, so that the sum can't overflow.
            if (chunkSize > kMaxBody || body.size() + chunkSize > kMaxBody) return false;
            // Waits for the size line, the data and both line ends: "5\r\nhello\r\n" needs 1 + 2 +
            // 5 + 2 = 10 bytes.
            while (rest.size() < crlf + 2 + chunkSize + 2) {
                if (!readMore(rest)) return false;
            }
            if (chunkSize == 0) break;  // trailers are not supported; the final CRLF was read above
            body.append(rest, crlf + 2, chunkSize);
            rest.erase(0, crlf + 2 + chunkSize + 2);
        }
        out.body = std::move(body);
        return true;
    }
    // Without a Content-Length the body is taken as empty, as for a plain GET.
    size_t length = 0;
    if (auto cl = out.header("Content-Length")) length = std::strtoull(cl->c_str(), nullptr, 10);
    if (length > kMaxBody) return false;
    while (rest.size() < length) {
        if (!readMore(rest)) return false;
    }
    out.body = rest.substr(0, length);
    return true;
}

LoopbackReply LoopbackServer::replyFor(const LoopbackRequest& request) {
    // The handler is copied under the lock and called outside it, so it may call on(), enqueue()
    // or requests() without deadlock. Connections can therefore run the same handler at the same
    // time, and state it shares needs its own protection.
    Handler handler;
    {
        std::lock_guard<std::mutex> lk(m_);
        auto match = [&](const std::string& method, const std::string& path) {
            for (auto& h : handlers_)
                if (h.first.first == method && h.first.second == path) return h.second;
            return Handler();
        };
        // From most to least specific: exact match, any method on this path, this method on any
        // path, then anything. A catch-all handler therefore keeps queued replies from being used.
        handler = match(request.method, request.path);
        if (!handler) handler = match("*", request.path);
        if (!handler) handler = match(request.method, "*");
        if (!handler) handler = match("*", "*");
        if (!handler && !queue_.empty()) {
            LoopbackReply next = std::move(queue_.front());
            queue_.pop_front();
            return next;
        }
    }
    if (!handler) return LoopbackReply::text(404, "Not Found");
    // An exception leaving a connection thread would end the process, so it becomes a 500 whose
    // body shows the test what went wrong.
    try {
        return handler(request);
    } catch (const std::exception& e) {
        return LoopbackReply::text(500, e.what());
    } catch (...) {
        return LoopbackReply::text(500, "handler failed");
    }
}

// Returns true only when the connection may carry another request; false makes serve() close it,
// whether by intent or after a failed send.
bool LoopbackServer::answer(int fd, const LoopbackRequest& request, const LoopbackReply& reply) const {
    if (!pause(reply.delay)) return false;
    if (reply.kind == LoopbackReply::Kind::CloseWithoutAnswer) return false;
    if (reply.kind == LoopbackReply::Kind::Raw) {
        sendAll(fd, reply.body.data(), reply.body.size());
        return false;
    }
    size_t bodyLength = reply.streamBytes > 0 ? reply.streamBytes : reply.body.size();
    // These replies carry no body on the wire, though a length may still be declared; sending the
    // bytes would corrupt the next reply on a kept connection.
    bool headOnly = request.method == "HEAD" || reply.status == 204 || reply.status == 304;
    std::string head = "HTTP/1.1 " + std::to_string(reply.status) + " " + reasonPhrase(reply.status) + "\r\n";
    bool hasLength = false;
    for (const auto& [name, value] : reply.headers) {
        if (iequals(name, "Content-Length")) hasLength = true;
        head += name + ": " + value + "\r\n";
    }
    if (!hasLength && reply.sendContentLength) {
        // A truncated reply promises more than it sends; the close that follows is what shows the
        // client the loss.
        size_t declared = reply.kind == LoopbackReply::Kind::Truncated ? reply.declaredLength : bodyLength;
        head += "Content-Length: " + std::to_string(declared) + "\r\n";
    }
    // Only a reply whose end the client can tell without the connection closing may keep it.
    bool keep = reply.keepAlive && reply.kind == LoopbackReply::Kind::Normal &&
                (headOnly || hasLength || reply.sendContentLength);
    head += keep ? "Connection: keep-alive\r\n\r\n" : "Connection: close\r\n\r\n";
    bool ok = sendAll(fd, head.data(), head.size());
    std::string piece;
    size_t sent = 0;
    bool paused = false;
    while (ok && !headOnly && sent < bodyLength) {
        size_t n = bodyLength - sent;
        // At least one byte goes out per round, so a trickle size of 0 can't loop forever.
        if (reply.trickleInterval > 0) n = std::min(n, std::max<size_t>(reply.trickleBytes, 1));
        // Caps each piece at 64 KiB, and the next step cuts it further so that the pause falls on
        // the exact byte. A 200000-byte body pausing after 100000 goes out as 65536, 34464, pause,
        // 65536, 34464.
        n = std::min<size_t>(n, 64 * 1024);
        if (!paused && reply.pauseAfterBytes != std::string::npos && sent < reply.pauseAfterBytes)
            n = std::min(n, reply.pauseAfterBytes - sent);
        const char* data;
        if (reply.streamBytes > 0) {
            piece.assign(n, 'x');
            data = piece.data();
        } else {
            data = reply.body.data() + sent;
        }
        ok = sendAll(fd, data, n);
        sent += n;
        if (ok && !paused && reply.pauseAfterBytes != std::string::npos && sent >= reply.pauseAfterBytes) {
            paused = true;
            ok = pause(reply.pauseSeconds);
        }
        // No wait follows the last piece, so the reply ends as soon as its bytes are out.
        if (ok && reply.trickleInterval > 0 && sent < bodyLength) ok = pause(reply.trickleInterval);
    }
    return ok && keep;
}

void LoopbackServer::serve(int fd, size_t serial, Connection* self) {
    // Turns off the joining of small writes, so trickled pieces leave when they are written.
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    for (size_t index = 0;; ++index) {
        LoopbackRequest request;
        request.connection = serial;
        request.onConnection = index;
        // A peer that closes, stays idle past the time-out or sends something unreadable ends the
        // loop here, without a reply.
        if (!readRequest(fd, request)) break;
        {
            std::lock_guard<std::mutex> lk(m_);
            // Recorded before the reply is chosen, so a handler that asks for requests() already
            // finds its own among them.
            requests_.push_back(request);
        }
        cv_.notify_all();
        if (!answer(fd, request, replyFor(request))) break;
    }
    ::shutdown(fd, SHUT_RDWR);
    ::close(fd);
    std::lock_guard<std::mutex> lk(m_);
    // Must be the last use of self: once the lock is released, the accept loop may join this
    // thread and erase the entry.
    self->done = true;
}

}  // namespace norvia::test
