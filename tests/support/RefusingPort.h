// A port on 127.0.0.1 that refuses every connection for as long as the object lives.
//
// A test that needs "connection refused" must not close a server and reuse its port: a test process running
// beside it may bind that port a moment later and answer, and the refused test's retries then land on another
// test's server. This holds the port with a socket bound to it (without SO_REUSEADDR) that never listens:
// connecting gets a reset at once, and no other socket can bind the port or get it as an outgoing one.
//
//   RefusingPort refusing;
//   ... fetch refusing.url("/x") ... -> "Could not connect to the server."
#pragma once

#include <string>

namespace norvia::test {

class RefusingPort {
public:
    RefusingPort();
    ~RefusingPort();
    RefusingPort(const RefusingPort&) = delete;
    RefusingPort& operator=(const RefusingPort&) = delete;

    int port() const { return port_; }
    // "http://127.0.0.1:PORT" + path.
    std::string url(const std::string& path = "") const;
    std::string baseURL() const { return url(""); }

private:
    int fd_ = -1;
    int port_ = 0;
};

}  // namespace norvia::test
