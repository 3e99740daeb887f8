#include <gtest/gtest.h>

#include <unistd.h>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <future>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "ChildChecks.h"
#include "CompletionWaiter.h"
#include "Eventually.h"
#include "LoopbackServer.h"
#include "NorviaPlatform/Dispatch.h"
#include "NorviaPlatform/URLSession.h"
#include "RefusingPort.h"

using namespace norvia::platform;
using norvia::test::LoopbackReply;
using norvia::test::LoopbackRequest;
using norvia::test::LoopbackServer;
using norvia::test::RefusingPort;

namespace {

struct Outcome {
    std::optional<std::string> data;
    std::shared_ptr<HTTPURLResponse> response;
    std::optional<URLError> error;
    bool onDelegateQueue = false;
};

// Runs one task and waits (real time) for its completion; a completion the session drops without
// calling fails at once.
Outcome fetch(const std::shared_ptr<URLSession>& session, URLRequest request) {
    norvia::test::CompletionWaiter<Outcome> waiter;
    auto queue = session->delegateQueue();
    session
        ->dataTask(std::move(request),
                   [h = waiter.handle(), queue](std::optional<std::string> d, std::shared_ptr<HTTPURLResponse> r,
                                                std::optional<URLError> e) {
                       h.record(Outcome{std::move(d), std::move(r), std::move(e), queue->isCurrent()});
                   })
        ->resume();
    if (auto done = waiter.wait(1); !done) {
        ADD_FAILURE() << "the task never completed: " << done.message();
        return {};
    }
    return waiter.calls().front();
}

URLRequest request(const std::string& text, double timeout = 60) { return URLRequest(*URL::make(text), timeout); }

std::shared_ptr<URLSession> sessionWith(double requestTimeout = 60, double resourceTimeout = 604800,
                                        size_t cap = 16 * 1024 * 1024) {
    URLSessionConfiguration c = URLSessionConfiguration::defaultConfiguration();
    c.timeoutIntervalForRequest = requestTimeout;
    c.timeoutIntervalForResource = resourceTimeout;
    c.maximumResponseBytes = cap;
    return URLSession::make(c);
}

double secondsSince(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

void expectError(const Outcome& o, int code) {
    ASSERT_TRUE(o.error.has_value()) << "got status " << (o.response ? o.response->statusCode() : 0);
    EXPECT_EQ(o.error->code, code) << o.error->localizedDescription;
    EXPECT_EQ(o.error->localizedDescription, URLError::make(code).localizedDescription);
    EXPECT_FALSE(o.response);
    EXPECT_FALSE(o.data);
}

}  // namespace

TEST(URLSession, GetAndPostArriveAsSentAndCompleteOnTheDelegateQueue) {
    LoopbackServer server;
    server.on("GET", "/config/key.json", LoopbackReply::json(200, R"({"a":1})").header("Last-Modified", "x"));
    server.on("POST", "/activity", [](const LoopbackRequest& r) { return LoopbackReply::json(201, r.body); });
    auto delegateQueue = dispatch::Queue::makeSerial("test.net.delegate");
    auto session = URLSession::make(URLSessionConfiguration::defaultConfiguration(), delegateQueue);
    EXPECT_EQ(session->delegateQueue(), delegateQueue);

    // Credentials in the URL are not sent; a header value cannot add header lines.
    std::string withUser =
        "http://user:secret@127.0.0.1:" + std::to_string(server.port()) + "/config/key.json?v=1&name=a%20b";
    URLRequest get = request(withUser);
    get.setValue("Fri, 12 Jan 2024 09:42:01 GMT", "If-Modified-Since");
    get.setValue("ok\r\nX-Injected: 1", "X-Bad");
    Outcome got = fetch(session, get);
    ASSERT_FALSE(got.error) << got.error->localizedDescription;
    ASSERT_TRUE(got.response && got.data);
    EXPECT_TRUE(got.onDelegateQueue);
    EXPECT_EQ(got.response->statusCode(), 200);
    EXPECT_EQ(*got.data, R"({"a":1})");
    EXPECT_EQ(got.response->header("content-type"), "application/json");
    EXPECT_EQ(got.response->header("LAST-MODIFIED"), "x");
    EXPECT_EQ(got.response->url().path(), "/config/key.json");

    URLRequest post = request(server.url("/activity"));
    post.httpMethod = "POST";
    post.addValue("application/json", "Content-Type");
    std::string body = R"({"event":"open","bytes":")" + std::string(3000, 'z') + "\"}";
    post.httpBody = body;
    Outcome posted = fetch(session, post);
    ASSERT_FALSE(posted.error);
    EXPECT_TRUE(posted.onDelegateQueue);
    EXPECT_EQ(posted.response->statusCode(), 201);
    EXPECT_EQ(*posted.data, body);

    auto seen = server.requests();
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0].method, "GET");
    EXPECT_EQ(seen[0].path, "/config/key.json");
    EXPECT_EQ(seen[0].rawQuery, "v=1&name=a%20b");
    EXPECT_EQ(seen[0].queryValue("name"), "a b");
    EXPECT_EQ(seen[0].header("If-Modified-Since"), "Fri, 12 Jan 2024 09:42:01 GMT");
    EXPECT_FALSE(seen[0].header("Authorization"));
    EXPECT_FALSE(seen[0].header("X-Injected"));
    EXPECT_FALSE(seen[0].header("X-Bad"));
    EXPECT_EQ(seen[1].method, "POST");
    EXPECT_EQ(seen[1].header("Content-Type"), "application/json");
    EXPECT_EQ(seen[1].body, body);
}

TEST(URLSession, AnyHttpStatusIsAReplyWithItsBody) {
    LoopbackServer server;
    auto session = sessionWith();
    for (int status : {204, 304, 404, 500}) {
        SCOPED_TRACE(status);
        server.on("GET", "/s",
                  status == 204 || status == 304 ? LoopbackReply::empty(status)
                                                 : LoopbackReply::text(status, "body " + std::to_string(status)));
        Outcome o = fetch(session, request(server.url("/s")));
        ASSERT_FALSE(o.error);
        ASSERT_TRUE(o.response);
        EXPECT_EQ(o.response->statusCode(), status);
        ASSERT_TRUE(o.data);
        EXPECT_EQ(*o.data, status == 204 || status == 304 ? "" : "body " + std::to_string(status));
    }
}

TEST(URLSession, TransportFailuresGiveOnlyAnError) {
    RefusingPort refusing;
    LoopbackServer server;
    server.on("GET", "/close", LoopbackReply::closeWithoutAnswer());
    server.on("GET", "/truncated", LoopbackReply::truncated("only part", 5000));
    server.on("GET", "/big", LoopbackReply::huge(64 * 1024));
    server.on("GET", "/big-unannounced", LoopbackReply::huge(64 * 1024, false));
    server.on("GET", "/fits", LoopbackReply::huge(32 * 1024, false));
    server.on("GET", "/not-http", LoopbackReply::raw("garbage\r\n\r\n"));
    server.on("GET", "/bad-status", LoopbackReply::raw("HTTP/1.1 abc\r\n\r\n"));
    auto session = sessionWith(60, 604800, 32 * 1024);

    struct Case {
        std::string url;
        int code;
    };
    const Case cases[] = {
        {refusing.url("/x"), URLError::CannotConnectToHost},
        {server.url("/close"), URLError::NetworkConnectionLost},
        {server.url("/truncated"), URLError::NetworkConnectionLost},
        {server.url("/big"), URLError::DataLengthExceedsMaximum},
        {server.url("/big-unannounced"), URLError::DataLengthExceedsMaximum},
        {server.url("/not-http"), URLError::BadServerResponse},
        {server.url("/bad-status"), URLError::BadServerResponse},
        // TLS against a plain-text server: the handshake fails, nothing falls back to http.
        {"https://127.0.0.1:" + std::to_string(server.port()) + "/x", URLError::SecureConnectionFailed},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        Outcome o = fetch(session, request(c.url));
        expectError(o, c.code);
        EXPECT_TRUE(o.onDelegateQueue);
    }
    Outcome fits = fetch(session, request(server.url("/fits")));
    ASSERT_FALSE(fits.error);
    EXPECT_EQ(fits.data->size(), 32u * 1024);
}

TEST(URLSession, IdleTimeOutIsTheSmallerOfRequestAndSessionValues) {
    LoopbackServer server;
    server.on("GET", "/stall", LoopbackReply::stalled(30));
    LoopbackReply midBody = LoopbackReply::text(200, std::string(1000, 'a'));
    midBody.pauseAfterBytes = 10;
    midBody.pauseSeconds = 30;
    server.on("GET", "/stall-body", midBody);

    struct Case {
        const char* path;
        double requestTimeout, sessionTimeout;
    };
    for (const Case& c : {Case{"/stall", 0.3, 60}, Case{"/stall", 60, 0.3}, Case{"/stall-body", 0.3, 60}}) {
        SCOPED_TRACE(std::string(c.path) + " " + std::to_string(c.requestTimeout));
        auto start = std::chrono::steady_clock::now();
        Outcome o = fetch(sessionWith(c.sessionTimeout), request(server.url(c.path), c.requestTimeout));
        expectError(o, URLError::TimedOut);
        EXPECT_LT(secondsSince(start), 10.0);
    }
}

TEST(URLSession, IdleTimeOutCountsSilenceButResourceTimeOutCountsTheWhole) {
    LoopbackServer server;
    LoopbackReply trickle = LoopbackReply::text(200, "0123456789");
    trickle.trickleInterval = 0.12;  // ~1.1 s in all, never silent for long
    server.on("GET", "/trickle", trickle);

    Outcome slowButAlive = fetch(sessionWith(0.8), request(server.url("/trickle")));
    ASSERT_FALSE(slowButAlive.error) << slowButAlive.error->localizedDescription;
    EXPECT_EQ(*slowButAlive.data, "0123456789");

    Outcome tooLong = fetch(sessionWith(60, 0.5), request(server.url("/trickle")));
    expectError(tooLong, URLError::TimedOut);
}

// A request that is not idempotent goes out once per task. libcurl sends a request again on a new connection
// when the kept-alive connection it reused dies before a byte of reply; for a POST the server may have acted on
// the first copy already. The task's own error is the only outcome.
TEST(URLSession, NonIdempotentRequestsAreNeverReplayed) {
    LoopbackServer server;
    server.on("GET", "/warm", LoopbackReply::text(200, "warm").keepingAlive());
    server.on("*", "/act", LoopbackReply::closeWithoutAnswer());  // reads the request, then drops the connection
    server.on("POST", "/moved", LoopbackReply::redirect(307, "/act").keepingAlive());
    auto session = sessionWith();

    struct Case {
        const char* method;
        const char* path;
    };
    std::optional<size_t> warmConnection;
    for (const Case& c : {Case{"POST", "/act"}, Case{"PUT", "/act"}, Case{"DELETE", "/act"}, Case{"PATCH", "/act"},
                          Case{"POST", "/moved"}}) {
        SCOPED_TRACE(std::string(c.method) + " " + c.path);
        server.clearRequests();
        // A kept-alive connection to the same server waits to be reused.
        ASSERT_FALSE(fetch(session, request(server.url("/warm"))).error);
        URLRequest r = request(server.url(c.path));
        r.httpMethod = c.method;
        r.httpBody = R"({"event":"open"})";
        expectError(fetch(session, r), URLError::NetworkConnectionLost);

        auto seen = server.requests();
        ASSERT_FALSE(seen.empty());
        EXPECT_EQ(seen[0].path, "/warm");
        if (warmConnection) {
            EXPECT_EQ(seen[0].connection, *warmConnection) << "GETs still share a connection";
        }
        warmConnection = seen[0].connection;
        size_t arrivals = 0;
        for (const auto& q : seen) {
            if (q.path != "/act") continue;
            ++arrivals;
            EXPECT_EQ(q.method, c.method);
            EXPECT_EQ(q.body, R"({"event":"open"})");
            EXPECT_EQ(q.onConnection, 0u) << "sent on a connection of its own";
        }
        EXPECT_EQ(arrivals, 1u);
    }
}

TEST(URLSession, OnlyHttpAndHttpsAreFetchedAlsoOnRedirects) {
    LoopbackServer server;
    server.on("GET", "/to-ftp", LoopbackReply::redirect(302, "ftp://127.0.0.1/x"));
    server.on("GET", "/to-file", LoopbackReply::redirect(302, "file:///etc/passwd"));
    server.on("GET", "/to-app", LoopbackReply::redirect(301, "myapp://open"));
    server.on("GET", "/loop", LoopbackReply::redirect(302, "/loop"));
    server.on("GET", "/hop", LoopbackReply::redirect(307, "/final?x=1"));
    server.on("GET", "/final", LoopbackReply::text(200, "done"));
    auto session = sessionWith();

    for (const char* text :
         {"file:///etc/hostname", "ftp://127.0.0.1/x", "myapp://open", "/etc/hostname", "gopher://127.0.0.1/"}) {
        SCOPED_TRACE(text);
        expectError(fetch(session, request(text)), URLError::UnsupportedURL);
    }
    EXPECT_EQ(server.requestCount(), 0u);

    for (const char* path : {"/to-ftp", "/to-file", "/to-app"}) {
        SCOPED_TRACE(path);
        expectError(fetch(session, request(server.url(path))), URLError::UnsupportedURL);
    }
    expectError(fetch(session, request(server.url("/loop"))), URLError::HTTPTooManyRedirects);

    Outcome followed = fetch(session, request(server.url("/hop")));
    ASSERT_FALSE(followed.error);
    EXPECT_EQ(followed.response->statusCode(), 200);
    EXPECT_EQ(followed.response->url().absoluteString(), server.url("/final?x=1"));
    EXPECT_EQ(*followed.data, "done");
}

TEST(URLSession, EachTaskHasExactlyOneOutcomeUnderCancelRaces) {
    LoopbackServer server;
    std::atomic<int> hits{0};
    server.on("*", "/r", [&](const LoopbackRequest&) {
        LoopbackReply r = LoopbackReply::text(200, "ok").keepingAlive();
        r.delay = (hits++ % 4) * 0.005;
        return r;
    });
    auto session = sessionWith();
    constexpr int kTasks = 150;
    std::vector<std::atomic<int>> calls(kTasks);
    std::atomic<int> bad{0}, cancelled{0}, replied{0}, settled{0};
    std::vector<std::shared_ptr<URLSessionDataTask>> tasks;
    // Every completion holds this; once the session has let go of them all, no further call can come.
    auto completionsHeld = std::make_shared<int>(0);
    const std::weak_ptr<int> anyCompletionHeld = completionsHeld;
    for (int i = 0; i < kTasks; ++i) {
        URLRequest req = request(server.url("/r"));
        if (i % 3 == 0) {  // pooled and connection-owning transfers both end in the middle
            req.httpMethod = "POST";
            req.httpBody = "event";
        }
        tasks.push_back(session->dataTask(
            std::move(req),
            [&, i, held = completionsHeld](std::optional<std::string> d, std::shared_ptr<HTTPURLResponse> r,
                                           std::optional<URLError> e) {
                calls[i]++;
                bool reply = d && r && !e, error = !d && !r && e;
                if (!reply && !error) bad++;
                if (e && e->code == URLError::Cancelled) cancelled++;
                if (reply) replied++;
                settled++;
            }));
    }
    std::mt19937 random(1234);
    std::vector<int> waits(kTasks);
    for (int& w : waits) w = static_cast<int>(random() % 3000);  // microseconds
    std::thread canceller([&] {
        for (int i = 0; i < kTasks; ++i) {
            std::this_thread::sleep_for(std::chrono::microseconds(waits[i] / 4));
            if (i % 5 != 0) tasks[i]->cancel();
        }
    });
    for (int i = 0; i < kTasks; ++i) {
        if (i % 7 == 0) tasks[i]->cancel();  // also before resume
        tasks[i]->resume();
        std::this_thread::sleep_for(std::chrono::microseconds(waits[i] / 8));
    }
    canceller.join();
    completionsHeld.reset();
    ASSERT_TRUE(norvia::test::eventually([&] { return anyCompletionHeld.expired(); }, 20.0))
        << settled.load() << " of " << kTasks << " tasks settled";
    session->delegateQueue()->sync([] {});
    for (int i = 0; i < kTasks; ++i) EXPECT_EQ(calls[i].load(), 1) << "task " << i;
    EXPECT_EQ(bad.load(), 0);
    EXPECT_GT(cancelled.load(), 0);
    EXPECT_GT(replied.load(), 0);
    EXPECT_EQ(cancelled.load() + replied.load(), kTasks);
    for (auto& t : tasks) EXPECT_EQ(t->state(), URLSessionDataTask::State::Completed);
}

TEST(URLSession, FinishTasksAndInvalidateLetsRunningTasksFinish) {
    LoopbackServer server;
    server.on("GET", "/slow", LoopbackReply::stalled(0.2, "finished"));
    auto session = sessionWith();
    auto queue = session->delegateQueue();
    norvia::test::CompletionWaiter<Outcome> running;
    session
        ->dataTask(request(server.url("/slow")),
                   [h = running.handle(), queue](auto d, auto r, auto e) {
                       h.record(Outcome{std::move(d), std::move(r), std::move(e), queue->isCurrent()});
                   })
        ->resume();
    session->finishTasksAndInvalidate();
    Outcome late = fetch(session, request(server.url("/slow")));
    expectError(late, URLError::Cancelled);
    session.reset();  // the caller lets go at once, as a one-shot sender does

    ASSERT_TRUE(running.wait(1));
    Outcome o = running.calls().front();
    ASSERT_FALSE(o.error);
    EXPECT_EQ(*o.data, "finished");
    EXPECT_TRUE(o.onDelegateQueue);
    EXPECT_EQ(server.requestCount(), 1u);
}

TEST(URLSession, ASlowCompletionOfADroppedSessionStallsNoOtherTransfer) {
    LoopbackServer server;
    server.on("GET", "/x", LoopbackReply::text(200, "x"));
    auto firstStarted = std::make_shared<std::promise<void>>();
    auto secondDone = std::make_shared<std::promise<void>>();
    auto firstSawSecond = std::make_shared<std::promise<bool>>();
    {
        // A one-shot sender: session and task are dropped at once; the completion then waits for another
        // session's transfer to complete.
        auto oneShot = sessionWith();
        oneShot
            ->dataTask(
                request(server.url("/x")),
                [=](auto, auto, auto) {
                    firstStarted->set_value();
                    auto done = secondDone->get_future();
                    firstSawSecond->set_value(done.wait_for(std::chrono::seconds(10)) == std::future_status::ready);
                })
            ->resume();
        oneShot->finishTasksAndInvalidate();
    }
    ASSERT_EQ(firstStarted->get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);
    auto other = sessionWith();
    other->dataTask(request(server.url("/x")), [=](auto, auto, auto) { secondDone->set_value(); })->resume();
    auto saw = firstSawSecond->get_future();
    ASSERT_EQ(saw.wait_for(std::chrono::seconds(20)), std::future_status::ready);
    EXPECT_TRUE(saw.get());
}

TEST(URLSession, InvalidateAndCancelEndsRunningAndSuspendedTasks) {
    LoopbackServer server;
    server.on("GET", "/slow", LoopbackReply::stalled(30));
    auto session = sessionWith();
    std::vector<std::shared_ptr<std::promise<Outcome>>> promises;
    std::vector<std::shared_ptr<URLSessionDataTask>> tasks;
    for (int i = 0; i < 2; ++i) {
        auto p = std::make_shared<std::promise<Outcome>>();
        promises.push_back(p);
        tasks.push_back(session->dataTask(request(server.url("/slow")), [p](auto d, auto r, auto e) {
            p->set_value(Outcome{std::move(d), std::move(r), std::move(e), false});
        }));
    }
    tasks[0]->resume();
    ASSERT_TRUE(server.waitForRequests(1));
    session->invalidateAndCancel();
    for (auto& p : promises) {
        auto f = p->get_future();
        ASSERT_EQ(f.wait_for(std::chrono::seconds(5)), std::future_status::ready);
        expectError(f.get(), URLError::Cancelled);
    }
}

TEST(URLSession, SharedSessionHasItsOwnQueueAndStaysValid) {
    LoopbackServer server;
    server.on("GET", "/x", LoopbackReply::text(200, "shared"));
    auto shared = URLSession::shared();
    EXPECT_EQ(shared, URLSession::shared());
    ASSERT_TRUE(shared->delegateQueue());
    EXPECT_NE(shared->delegateQueue(), dispatch::Queue::main());
    shared->finishTasksAndInvalidate();
    Outcome o = fetch(shared, request(server.url("/x")));
    ASSERT_FALSE(o.error);
    EXPECT_TRUE(o.onDelegateQueue);
    EXPECT_EQ(*o.data, "shared");
}

TEST(URLSession, ProcessMayExitWhileTransfersRun) {
    LoopbackServer server;
    server.on("GET", "/slow", LoopbackReply::stalled(30));
    norvia::test::ReexecutedDeathTests reexecuted;  // the child runs the test binary again
    EXPECT_EXIT(
        {
            auto session = sessionWith();
            session->dataTask(request(server.url("/slow")), nullptr)->resume();
            URLSession::shared()->dataTask(request(server.url("/slow")), nullptr)->resume();
            server.waitForRequests(2);
            std::exit(0);
        },
        ::testing::ExitedWithCode(0), "");
}

TEST(SynchronousRequest, RunsOnTheCallersThreadWithTheSameRules) {
    LoopbackServer server;
    server.on("POST", "/upload", [](const LoopbackRequest& r) { return LoopbackReply::text(200, "got " + r.body); });
    server.on("GET", "/stall", LoopbackReply::stalled(30));
    server.on("GET", "/to-file", LoopbackReply::redirect(302, "file:///etc/passwd"));

    URLRequest post = request(server.url("/upload"));
    post.httpMethod = "POST";
    post.httpBody = "crash-report";
    SynchronousResult ok = sendSynchronousRequest(post);
    ASSERT_FALSE(ok.error);
    EXPECT_EQ(ok.response->statusCode(), 200);
    EXPECT_EQ(*ok.data, "got crash-report");

    auto start = std::chrono::steady_clock::now();
    SynchronousResult slow = sendSynchronousRequest(request(server.url("/stall"), 0.3));
    ASSERT_TRUE(slow.error);
    EXPECT_EQ(slow.error->code, URLError::TimedOut);
    EXPECT_FALSE(slow.response);
    EXPECT_LT(secondsSince(start), 10.0);

    for (const std::string& text : {std::string("file:///etc/hostname"), server.url("/to-file")}) {
        SynchronousResult refused = sendSynchronousRequest(request(text));
        ASSERT_TRUE(refused.error) << text;
        EXPECT_EQ(refused.error->code, URLError::UnsupportedURL);
    }
}

// A server that keeps sending a byte now and then never trips an idle time-out; a synchronous request still
// returns once its whole time is up.
TEST(SynchronousRequest, HasAnOverallDeadlineThatTricklingCannotStretch) {
    struct LimitScope {
        explicit LimitScope(double seconds) { setSynchronousRequestLimit(seconds); }
        ~LimitScope() { setSynchronousRequestLimit(0); }
    };
    LoopbackServer server;
    LoopbackReply slow = LoopbackReply::text(200, std::string(200, 'b'));
    slow.trickleInterval = 0.05;  // 10 s in all, never silent for more than 0.05 s
    server.on("GET", "/slow", slow);
    LoopbackReply brisk = LoopbackReply::text(200, "0123456789");
    brisk.trickleInterval = 0.05;  // about 0.5 s in all
    server.on("GET", "/brisk", brisk);
    EXPECT_EQ(synchronousRequestLimit(), 60.0);

    struct Case {
        const char* name;
        double requestTimeout, processLimit;
    };
    for (const Case& c : {Case{"the request's time-out", 0.8, 60}, Case{"the process limit", 60, 0.8}}) {
        SCOPED_TRACE(c.name);
        LimitScope limit(c.processLimit);
        auto start = std::chrono::steady_clock::now();
        SynchronousResult r = sendSynchronousRequest(request(server.url("/slow"), c.requestTimeout));
        double took = secondsSince(start);
        ASSERT_TRUE(r.error);
        EXPECT_EQ(r.error->code, URLError::TimedOut);
        EXPECT_FALSE(r.response);
        EXPECT_FALSE(r.data);
        EXPECT_GE(took, 0.7);
        EXPECT_LT(took, 5.0);
    }
    {
        LimitScope limit(0.8);
        auto start = std::chrono::steady_clock::now();
        EXPECT_FALSE(contentsOfURL(*URL::make(server.url("/slow"))));
        EXPECT_LT(secondsSince(start), 5.0);
    }
    {
        LimitScope limit(5);
        EXPECT_EQ(contentsOfURL(*URL::make(server.url("/brisk"))), "0123456789");  // slow but within the limit
    }
    for (double unusable : {0.0, -1.0, std::nan("")}) {
        setSynchronousRequestLimit(unusable);
        EXPECT_EQ(synchronousRequestLimit(), 60.0);
    }
}

TEST(SynchronousRequest, ContentsOfURLReadsHttpAndLocalFiles) {
    LoopbackServer server;
    server.on("GET", "/img.png", LoopbackReply::text(200, "PNGDATA", "image/png"));
    server.on("GET", "/missing.png", LoopbackReply::text(404, "not here"));

    char dirTemplate[] = "/tmp/norvia-net-XXXXXX";
    ASSERT_TRUE(mkdtemp(dirTemplate));
    std::string dir = dirTemplate;
    std::string file = dir + "/an image.png";
    std::ofstream(file, std::ios::binary) << std::string("\x89PNG\0bytes", 10);

    EXPECT_EQ(contentsOfURL(*URL::make(server.url("/img.png"))), "PNGDATA");
    EXPECT_EQ(contentsOfURL(URL::fileURL(file)), std::string("\x89PNG\0bytes", 10));
    EXPECT_EQ(contentsOfURL(*URL::make(file.substr(0, file.find(' ')) + "%20image.png")),
              std::string("\x89PNG\0bytes", 10));
    EXPECT_FALSE(contentsOfURL(*URL::make(server.url("/missing.png"))));
    EXPECT_FALSE(contentsOfURL(URL::fileURL(dir + "/nothing.png")));
    EXPECT_FALSE(contentsOfURL(URL::fileURL(dir)));
    EXPECT_FALSE(contentsOfURL(*URL::make("ftp://127.0.0.1/x")));
    RefusingPort refusing;
    EXPECT_FALSE(contentsOfURL(*URL::make(refusing.url("/refused"))));
    std::remove(file.c_str());
    rmdir(dir.c_str());
}
