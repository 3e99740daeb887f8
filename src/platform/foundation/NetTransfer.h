// One HTTP transfer on a libcurl easy handle, with the platform's safety rules, and a driver that runs
// transfers on a multi handle with idle time-outs.
#pragma once

#include <curl/curl.h>

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <variant>

#include "NorviaPlatform/URLSession.h"

namespace norvia::platform::net_detail {

using SteadyTime = std::chrono::steady_clock::time_point;

struct TransferLimits {
    double idleTimeout = 60;  // seconds without a byte moving
    double totalTimeout = 0;  // seconds for the whole transfer, 0 for none
    size_t maxResponseBytes = 16 * 1024 * 1024;
};

// Effective idle time-out: the smaller positive one of the two; 60 s when neither is usable.
double effectiveIdleTimeout(double requestTimeout, double sessionTimeout);

class Transfer {
public:
    // A transfer ready to be added to a multi handle, or the error that prevents it (scheme, method).
    static std::variant<std::unique_ptr<Transfer>, URLError> make(const URLRequest& request, TransferLimits limits);
    ~Transfer();
    Transfer(const Transfer&) = delete;
    Transfer& operator=(const Transfer&) = delete;

    CURL* easy() const { return easy_; }
    // True when nothing moved for the idle time-out by `now`.
    bool idleExpired(SteadyTime now) const;
    SteadyTime idleDeadline() const;
    void markTimedOut() { abort_ = Abort::TimedOut; }
    // The outcome once libcurl reports the transfer done with `code` (the easy handle must be out of its multi).
    SynchronousResult finish(CURLcode code);

private:
    enum class Abort { None, TimedOut, TooLarge };
    Transfer() = default;
    void touch();
    void reserveForBody();
    static bool isolateConnections(Transfer& t);

    static size_t onWrite(char* data, size_t size, size_t count, void* self);
    static size_t onHeader(char* data, size_t size, size_t count, void* self);
    static int onProgress(void* self, curl_off_t dlTotal, curl_off_t dlNow, curl_off_t ulTotal, curl_off_t ulNow);

    CURL* easy_ = nullptr;
    CURLSH* ownConnections_ = nullptr;  // a connection cache of its own, for requests that must not be replayed
    curl_slist* headerList_ = nullptr;
    std::string fetchURL_;
    std::string method_;
    std::string body_;
    URL requestURL_ = URL::fileURL("/");
    TransferLimits limits_;
    std::string data_;
    HeaderFields replyHeaders_;
    size_t headerBytes_ = 0;
    Abort abort_ = Abort::None;
    SteadyTime lastActivity_{};
    curl_off_t lastUp_ = 0, lastDown_ = 0;
    char errorBuffer_[CURL_ERROR_SIZE] = {};
};

// Runs one transfer to its end on the calling thread.
SynchronousResult runTransfer(std::unique_ptr<Transfer> transfer);

}  // namespace norvia::platform::net_detail
