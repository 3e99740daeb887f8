// A port on 127.0.0.1 that refuses every connection: a socket bound to it that never listens. The
// port stays taken for the life of the object, so no other process can start answering on it (a
// closed server's port could be reused by anyone).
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

private:
    int fd_ = -1;
    int port_ = 0;
};

}  // namespace norvia::test
