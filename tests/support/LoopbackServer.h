// A real HTTP/1.1 server on 127.0.0.1 (ephemeral port) for network tests.
//
// It records every request and answers as the test scripts it: a handler per method and path, else the next
// reply of a queue, else 404. Replies can be delayed, stall in the middle of the body, trickle, stream a huge
// body, lie about their length, or close the connection without an answer. A connection gets one reply and is
// then closed ("Connection: close"), unless the reply keeps it alive: then the next request on it is read and
// answered as scripted, so a kept-alive connection can also be dropped after a request has been read. Each
// request records which connection it came on. The destructor stops everything promptly, also in the middle
// of a delay or a long body.
//
//   LoopbackServer server;
//   server.on("GET", "/config.json", LoopbackReply::json(200, "{}"));
//   server.on("POST", "/act", [](const LoopbackRequest& r) { return LoopbackReply::text(201, r.body); });
//   ... fetch server.url("/config.json") ...
//   ASSERT_TRUE(server.waitForRequests(1));
//   server.requests()[0].header("If-Modified-Since");
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace norvia::test {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

struct LoopbackRequest {
    std::string method;
    std::string target;                                      // as sent: path plus "?" and query
    std::string path;                                        // without the query, still percent-encoded
    std::string rawQuery;                                    // without "?"
    std::vector<std::pair<std::string, std::string>> query;  // decoded ('+' and %XX), in order
    HeaderList headers;                                      // in order received
    std::string body;                                        // de-chunked when sent chunked
    size_t connection = 0;                                   // serial number of its connection, from 1
    size_t onConnection = 0;                                 // requests read on that connection before it

    // Field by name, without regard to case (the first one).
    std::optional<std::string> header(const std::string& name) const;
    // First query value of that (decoded) name.
    std::optional<std::string> queryValue(const std::string& name) const;
};

struct LoopbackReply {
    enum class Kind {
        Normal,              // status line, headers, Content-Length, body
        CloseWithoutAnswer,  // reads the request, then closes without a byte
        Truncated,           // declares declaredLength but sends only the body, then closes
        Raw,                 // sends body verbatim (no status line or headers of its own), then closes
    };

    Kind kind = Kind::Normal;
    int status = 200;
    HeaderList headers;
    std::string body;
    double delay = 0;                            // real seconds before anything is sent
    size_t declaredLength = 0;                   // Truncated
    size_t streamBytes = 0;                      // when > 0: the body is this many bytes of 'x', written in pieces
    size_t pauseAfterBytes = std::string::npos;  // body bytes after which to pause once for pauseSeconds
    double pauseSeconds = 0;
    double trickleInterval = 0;  // when > 0: pauses this long between body pieces of trickleBytes
    size_t trickleBytes = 1;
    bool sendContentLength = true;  // false: no Content-Length, the body ends when the connection closes
    bool keepAlive = false;         // Normal with a length: "Connection: keep-alive", then the next request

    static LoopbackReply text(int status, std::string body, std::string contentType = "text/plain");
    static LoopbackReply json(int status, std::string body);
    static LoopbackReply empty(int status);
    static LoopbackReply redirect(int status, const std::string& location);
    static LoopbackReply closeWithoutAnswer(double delaySeconds = 0);
    // Sends headers promising `declaredLength` bytes, then `body` (shorter), then closes.
    static LoopbackReply truncated(std::string body, size_t declaredLength);
    // A 200 reply with `bytes` bytes of body, streamed (with Content-Length unless withLength is false).
    static LoopbackReply huge(size_t bytes, bool withLength = true);
    // Exactly these bytes, then close (for malformed replies).
    static LoopbackReply raw(std::string bytes);
    // A 200 reply sent only after `seconds`.
    static LoopbackReply stalled(double seconds, std::string body = "late");

    LoopbackReply& header(std::string name, std::string value);
    LoopbackReply& after(double seconds);
    // The connection stays open after this reply for the next request (a Normal reply with a known length).
    LoopbackReply& keepingAlive();
};

class LoopbackServer {
public:
    using Handler = std::function<LoopbackReply(const LoopbackRequest&)>;

    LoopbackServer();
    ~LoopbackServer();
    LoopbackServer(const LoopbackServer&) = delete;
    LoopbackServer& operator=(const LoopbackServer&) = delete;

    int port() const { return port_; }
    // "http://127.0.0.1:PORT" + path.
    std::string url(const std::string& path = "") const;
    std::string baseURL() const { return url(""); }

    // Answers method + path (path without query; method or path "*" matches any). A later call replaces one
    // for the same method and path. Handlers run on connection threads, possibly at the same time.
    void on(const std::string& method, const std::string& path, Handler handler);
    void on(const std::string& method, const std::string& path, LoopbackReply reply);
    // Replies for requests that no handler takes, first in first out.
    void enqueue(LoopbackReply reply);

    std::vector<LoopbackRequest> requests() const;
    size_t requestCount() const;
    void clearRequests();
    // Waits (real time) until at least n requests have been recorded.
    bool waitForRequests(size_t n, double timeoutSeconds = 5.0) const;

private:
    struct Connection {
        std::thread thread;
        bool done = false;
    };
    void acceptLoop();
    void serve(int fd, size_t serial, Connection* self);
    // Sends the reply; true when the connection stays open for another request.
    bool answer(int fd, const LoopbackRequest& request, const LoopbackReply& reply) const;
    LoopbackReply replyFor(const LoopbackRequest& request);
    bool pause(double seconds) const;  // false when the server is stopping
    bool sendAll(int fd, const char* data, size_t size) const;
    bool readRequest(int fd, LoopbackRequest& out) const;

    int listenFd_ = -1;
    int wakeRead_ = -1, wakeWrite_ = -1;
    int port_ = 0;
    std::thread acceptThread_;

    mutable std::mutex m_;
    mutable std::condition_variable cv_;
    std::vector<std::pair<std::pair<std::string, std::string>, Handler>> handlers_;
    std::deque<LoopbackReply> queue_;
    std::vector<LoopbackRequest> requests_;
    std::list<Connection> connections_;
    size_t connectionCount_ = 0;
};

}  // namespace norvia::test
