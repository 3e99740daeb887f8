// The demo's local back end: the maker's servers on 127.0.0.1, answering the SDK as they would and
// printing each request it receives.
#pragma once

#include <memory>
#include <string>

namespace demo {

// Prints the lines of one request at once, so requests answered on different server threads never
// interleave in the output.
void printRequestLines(const std::string& lines);

class Backend {
public:
    Backend();
    ~Backend();
    Backend(const Backend&) = delete;
    Backend& operator=(const Backend&) = delete;

    // "http://127.0.0.1:PORT"
    std::string baseURL() const;
    // Number of requests answered so far.
    int requestCount() const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace demo
