/*
 * Runs URL requests, either as tasks that report on a session's queue or as a blocking call. A
 * task starts suspended; resume() hands it to the Engine, whose single worker drives the transfers
 * of every session with libcurl's multi interface. Completion, failure and cancellation compete in
 * TaskState::settle, and the winner passes the outcome to deliver, which queues the completion.
 * The Reaper drops queue references on its own thread, since the last one may have to wait for
 * that queue. Synchronous requests use the same Transfer type but bypass the Engine.
 */
#include "NorviaPlatform/URLSession.h"
#include "NorviaPlatform/Threads.h"

#include <curl/curl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>
#include <unordered_map>
#include <vector>

#include "platform/foundation/ForkRule.h"
#include "platform/foundation/NetInternal.h"
#include "platform/foundation/NetTransfer.h"

namespace norvia::platform {

using net_detail::equalsIgnoringCase;

// ---- requests, replies, errors --------------------------------------------------------------------------

void URLRequest::setValue(const std::string& v, const std::string& field) {
    // Every field whose name matches in any letter case goes first, so at most one remains. An
    // empty value therefore deletes the field.
    headers.erase(std::remove_if(headers.begin(), headers.end(),
                                 [&](const auto& h) { return equalsIgnoringCase(h.first, field); }),
                  headers.end());
    if (!v.empty()) headers.emplace_back(field, v);
}

// Adds to the first matching field instead of making a second one: "gzip" followed by "br" gives
// "gzip,br".
void URLRequest::addValue(const std::string& v, const std::string& field) {
    for (auto& h : headers) {
        if (equalsIgnoringCase(h.first, field)) {
            h.second += "," + v;
            return;
        }
    }
    headers.emplace_back(field, v);
}

std::optional<std::string> URLRequest::value(const std::string& field) const {
    for (const auto& h : headers)
        if (equalsIgnoringCase(h.first, field)) return h.second;
    return std::nullopt;
}

HTTPURLResponse::HTTPURLResponse(URL url, int statusCode, HeaderFields headers)
    : url_(std::move(url)), statusCode_(statusCode), headers_(std::move(headers)) {}

// Repeated fields are joined in the order they arrived, with ", " between them; nullopt means that
// the field is absent, not that it is empty.
std::optional<std::string> HTTPURLResponse::header(const std::string& name) const {
    std::optional<std::string> joined;
    for (const auto& h : headers_) {
        if (!equalsIgnoringCase(h.first, name)) continue;
        if (joined) *joined += ", " + h.second;
        else joined = h.second;
    }
    return joined;
}

std::optional<long long> HTTPURLResponse::expectedContentLength() const {
    auto v = header("Content-Length");
    // The digit test refuses signs and spaces, which stoll would accept. It also refuses a
    // repeated header, since header() joins two values of 5 into "5, 5". A number too large for
    // long long throws and gives nullopt as well.
    if (!v || v->empty() || !std::all_of(v->begin(), v->end(), [](char c) { return c >= '0' && c <= '9'; }))
        return std::nullopt;
    try {
        return std::stoll(*v);
    } catch (...) {
        return std::nullopt;
    }
}

std::string HTTPURLResponse::suggestedFilename() const {
    if (auto disposition = header("Content-Disposition")) {
        const std::string& d = *disposition;
        if (auto at = d.find("filename="); at != std::string::npos) {
            // The 9 skips "filename=". From attachment; filename="a.txt"; size=3 this leaves
            // "a.txt" in quotes after the cut at ";", and then a.txt without them. An empty name
            // falls through to the last component of the URL.
            std::string name = d.substr(at + 9);
            if (auto end = name.find(';'); end != std::string::npos) name.resize(end);
            if (name.size() >= 2 && name.front() == '"' && name.back() == '"') name = name.substr(1, name.size() - 2);
            if (!name.empty()) return name;
        }
    }
    return url_.lastPathComponent();
}

URLError URLError::make(int code) {
    // Codes without a case keep this text, and the error still carries the code it was given.
    const char* text = "An unknown error occurred.";
    switch (code) {
        case Cancelled: text = "cancelled"; break;
        case BadURL: text = "bad URL"; break;
        case TimedOut: text = "The request timed out."; break;
        case UnsupportedURL: text = "unsupported URL"; break;
        case CannotFindHost: text = "A server with the specified hostname could not be found."; break;
        case CannotConnectToHost: text = "Could not connect to the server."; break;
        case NetworkConnectionLost: text = "The network connection was lost."; break;
        case HTTPTooManyRedirects: text = "too many HTTP redirects"; break;
        case BadServerResponse: text = "bad server response"; break;
        case DataLengthExceedsMaximum: text = "resource exceeds maximum size"; break;
        case SecureConnectionFailed:
            text = "An SSL error has occurred and a secure connection to the server cannot be made.";
            break;
        case ServerCertificateUntrusted: text = "The certificate for this server is invalid."; break;
        default: break;
    }
    URLError e;
    e.code = code;
    e.localizedDescription = text;
    return e;
}

std::string URLError::description() const {
    return "Error Domain=" + domain + " Code=" + std::to_string(code) + " \"" + localizedDescription + "\"";
}

// ---- task and session state -----------------------------------------------------------------------------

namespace net_detail {

namespace {

// Drops references on a thread of its own. The last reference to a serial queue joins that queue's thread after
// it has run everything queued, so it must not be dropped on the worker (it would stall every transfer) or on
// a caller's thread (it would wait for completions).
class Reaper {
public:
    // The reference must be moved in. If the caller kept a copy, that copy could be the last one
    // and be dropped on the very thread this is meant to spare.
    static void release(std::shared_ptr<void> object) {
        if (!object) return;
        Reaper& r = instance();
        {
            std::lock_guard<std::mutex> lk(r.m_);
            r.pending_.push_back(std::move(object));
        }
        r.cv_.notify_one();
    }

private:
    static Reaper& instance();
    Reaper() : thread_([this] { run(); }) {}
    void run() {
        std::unique_lock<std::mutex> lk(m_);
        for (;;) {
            cv_.wait(lk, [&] { return !pending_.empty(); });
            std::vector<std::shared_ptr<void>> batch;
            batch.swap(pending_);
            // Objects are destroyed without the lock, because that can take as long as a queue's
            // remaining work and release() needs the same mutex in the meantime.
            lk.unlock();
            threads::prepareCurrentThread();
            batch.clear();
            lk.lock();
        }
    }
    std::mutex m_;
    std::condition_variable cv_;
    std::vector<std::shared_ptr<void>> pending_;
    // Declared last so that the mutex, the condition variable and the list exist before the
    // constructor starts the thread that uses them.
    std::thread thread_;
};

std::atomic<Reaper*> gReaper{nullptr};
std::mutex* gCreationMutex = new std::mutex;  // never destroyed; replaced in a forked child

// A forked child has none of the parent's threads: it makes its own worker and reaper on first use.
void resetAfterFork();
// Both instance() functions call this before they create anything, so the fork handler is
// registered before the first of these threads exists.
void watchForks() {
    static std::once_flag once;
    std::call_once(once, [] { forking::inChild(&resetAfterFork); });
}

// The first load avoids the lock once the object exists. The second, under the lock, keeps two
// first callers from making one each, and the acquire load pairs with the release store so that
// the object is seen fully built.
Reaper& Reaper::instance() {
    Reaper* r = gReaper.load(std::memory_order_acquire);
    if (r) return *r;
    watchForks();
    std::lock_guard<std::mutex> lk(*gCreationMutex);
    r = gReaper.load(std::memory_order_acquire);
    if (!r) {
        r = new Reaper();  // never destroyed: it may still hold work when the process exits
        gReaper.store(r, std::memory_order_release);
    }
    return *r;
}

}  // namespace

// The mutex guards invalidated and tasks; the other members are set before the state is shared.
// Tasks hold a strong reference to their session, so the session holds only weak ones back, which
// avoids a cycle.
struct SessionState {
    URLSessionConfiguration configuration;
    std::shared_ptr<dispatch::Queue> queue;
    bool isShared = false;

    std::mutex m;
    bool invalidated = false;
    std::vector<std::weak_ptr<TaskState>> tasks;

    // This may run on the queue's own thread, when a delivered block held the last reference to
    // the session. A thread cannot join itself, so the queue goes to the Reaper.
    ~SessionState() { Reaper::release(std::move(queue)); }
};

// A phase only moves forward: from Suspended to Running or Completed, and from Running to
// Completed.
enum Phase : int { Suspended = 0, Running = 1, Completed = 2 };

struct TaskState {
    unsigned long identifier = 0;
    URLRequest request;
    URLSessionConfiguration configuration;
    DataTaskCompletion completion;          // taken by the one who settles the outcome
    std::shared_ptr<SessionState> session;  // likewise; it travels with the outcome to the queue
    bool madeAfterInvalidation = false;
    // Makes resume() work once; phase alone would not do, since a task cancelled while suspended
    // never becomes Running.
    std::atomic<bool> resumed{false};
    std::atomic<int> phase{Suspended};
    // Set while the task counts among the transfers in flight; whoever clears it takes it off the count.
    std::shared_ptr<std::atomic<bool>> inFlight = std::make_shared<std::atomic<bool>>(false);

    // Members are initialised in the order they are declared, so configuration is copied from s
    // before session takes s over. Declaring session first would make this read through an empty
    // pointer.
    TaskState(URLRequest r, DataTaskCompletion c, std::shared_ptr<SessionState> s)
        : request(std::move(r)), configuration(s->configuration), completion(std::move(c)), session(std::move(s)) {}

    // Settles the outcome; true for exactly one caller. `previous` gets the phase before.
    bool settle(int* previous = nullptr) {
        int p = phase.load();
        // A failed exchange writes the current phase into p, so a caller that loses to another
        // settler sees Completed and leaves the loop, while one that merely met the change to
        // Running tries again.
        while (p != Completed) {
            if (phase.compare_exchange_weak(p, Completed)) {
                if (previous) *previous = p;
                return true;
            }
        }
        return false;
    }
};

namespace {

std::atomic<long> gTransfersInFlight{0};

// The exchange lets only the caller that finds the flag set lower the count, so calling this twice
// for one task is harmless.
void leaveFlight(std::atomic<bool>& counted) {
    if (counted.exchange(false)) gTransfersInFlight.fetch_sub(1);
}

// Hands the outcome to the session's queue. Only the task's settler calls this. The block carries the session
// state, so that the last reference to it goes when the completion has run.
void deliver(const std::shared_ptr<TaskState>& task, SynchronousResult outcome) {
    DataTaskCompletion completion = std::move(task->completion);
    // A moved-from object need not be empty, so it is cleared explicitly. The task then no longer
    // keeps alive whatever the completion captured.
    task->completion = nullptr;
    std::shared_ptr<SessionState> session = std::move(task->session);
    if (!session || !session->queue) {
        leaveFlight(*task->inFlight);
        return;
    }
    // This extra reference is needed because the session moves into the block. The block may
    // finish and drop the session before this function ends, which would leave this reference as
    // the last one; that is why it goes to the Reaper below.
    std::shared_ptr<dispatch::Queue> queue = session->queue;
    queue->async([session = std::move(session), completion = std::move(completion), outcome = std::move(outcome),
                  inFlight = task->inFlight]() mutable {
        if (completion) completion(std::move(outcome.data), std::move(outcome.response), std::move(outcome.error));
        // The count drops only after the completion has returned, so a running completion still
        // counts as in flight. The flag is shared so that the block need not keep the whole task.
        leaveFlight(*inFlight);
    });
    Reaper::release(std::move(queue));
}

void fail(const std::shared_ptr<TaskState>& task, int code) {
    deliver(task, SynchronousResult{std::nullopt, nullptr, URLError::make(code)});
}

// One worker thread drives every session's transfers on one multi handle. The engine is never destroyed, so
// a process may exit while it runs; a forked child gets a fresh one on first use.
class Engine {
public:
    static Engine& instance();

    // May be called from any thread. When curl_multi_init failed there is no worker to take the
    // task, so it fails here, unless a cancellation has settled it already.
    void start(std::shared_ptr<TaskState> task) {
        if (!multi_) {
            if (task->settle()) fail(task, URLError::Unknown);
            return;
        }
        {
            std::lock_guard<std::mutex> lk(m_);
            starts_.push_back(std::move(task));
        }
        // A wakeup sent before the worker enters curl_multi_poll makes that poll return at once,
        // so a task queued in between does not wait for the timeout.
        curl_multi_wakeup(multi_);
    }

    // Called after the task has been settled; it only has the worker stop the transfer. An
    // identifier with no active transfer is ignored.
    void drop(unsigned long identifier) {
        if (!multi_) return;
        {
            std::lock_guard<std::mutex> lk(m_);
            drops_.push_back(identifier);
        }
        curl_multi_wakeup(multi_);
    }

private:
    struct Active {
        std::shared_ptr<TaskState> task;
        std::unique_ptr<Transfer> transfer;
    };

    // The thread starts in the body, when all members are built, although thread_ is declared
    // before the mutex and the lists that run() uses.
    Engine() : multi_(curl_multi_init()) {
        if (multi_) thread_ = std::thread([this] { run(); });
    }

    // Each round takes over the queued requests, lets libcurl work, collects finished transfers,
    // ends idle ones and then sleeps until something is due. Only this thread touches the
    // transfers once they have begun, so active_ needs no lock.
    void run() {
        for (;;) {
            threads::prepareCurrentThread();
            std::vector<std::shared_ptr<TaskState>> starts;
            std::vector<unsigned long> drops;
            {
                std::lock_guard<std::mutex> lk(m_);
                starts.swap(starts_);
                drops.swap(drops_);
            }
            // A drop may be handled before its task was ever started. It then finds nothing, and
            // begin() skips the task because cancel() has already completed it.
            for (unsigned long id : drops) {
                auto it = std::find_if(active_.begin(), active_.end(),
                                       [&](const auto& a) { return a.second.task->identifier == id; });
                if (it != active_.end()) remove(it->first, CURLE_ABORTED_BY_CALLBACK);
            }
            for (auto& task : starts) begin(std::move(task));

            int running = 0;
            curl_multi_perform(multi_, &running);
            int queued = 0;
            // Removing a handle invalidates msg, so its fields are passed as arguments and msg is
            // not used after the call.
            while (CURLMsg* msg = curl_multi_info_read(multi_, &queued))
                if (msg->msg == CURLMSG_DONE) remove(msg->easy_handle, msg->data.result);

            auto now = std::chrono::steady_clock::now();
            // Expired handles are gathered first and removed after the loop, because remove()
            // erases from active_ and would invalidate the iterator.
            std::vector<CURL*> idle;
            auto nearest = now + std::chrono::seconds(60);
            for (auto& [easy, active] : active_) {
                if (active.transfer->idleExpired(now)) idle.push_back(easy);
                else nearest = std::min(nearest, active.transfer->idleDeadline());
            }
            for (CURL* easy : idle) {
                // The mark must come first, since remove() asks the transfer for its outcome and
                // then destroys it.
                active_[easy].transfer->markTimedOut();
                remove(easy, CURLE_OPERATION_TIMEDOUT);
            }

            long wait = -1;
            curl_multi_timeout(multi_, &wait);
            // The conversion cuts fractions of a millisecond, so 1 is added to keep the poll from
            // ending just before the deadline.
            long untilIdle =
                static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(nearest - now).count() + 1);
            // With the nearest deadline 250 ms away the cap is 251, so a libcurl timeout of 400 is
            // cut to 251. A deadline 5 seconds away is capped at 1000. With no transfers the
            // worker may sleep for 60 seconds, as start() and drop() wake it.
            long cap = active_.empty() ? 60000 : std::clamp(untilIdle, 1L, 1000L);
            if (wait < 0 || wait > cap) wait = cap;
            curl_multi_poll(multi_, nullptr, 0, static_cast<int>(wait), nullptr);
        }
    }

    // Builds the transfer from the task's own copy of the configuration. A cancellation that
    // arrives after the check below is still caught: its drop waits in the list until the next
    // round, when the transfer is in active_.
    void begin(std::shared_ptr<TaskState> task) {
        if (task->phase.load() == Completed) return;  // cancelled before it got here
        const auto& config = task->configuration;
        TransferLimits limits;
        limits.idleTimeout = effectiveIdleTimeout(task->request.timeoutInterval, config.timeoutIntervalForRequest);
        limits.totalTimeout = config.timeoutIntervalForResource;
        limits.maxResponseBytes = config.maximumResponseBytes;
        auto made = Transfer::make(task->request, limits);
        if (auto* error = std::get_if<URLError>(&made)) {
            if (task->settle()) deliver(task, SynchronousResult{std::nullopt, nullptr, *error});
            return;
        }
        auto transfer = std::move(std::get<std::unique_ptr<Transfer>>(made));
        CURL* easy = transfer->easy();
        // A refused handle never enters active_, so the transfer is destroyed on return and the
        // task has to be failed here.
        if (curl_multi_add_handle(multi_, easy) != CURLM_OK) {
            if (task->settle()) fail(task, URLError::Unknown);
            return;
        }
        active_[easy] = Active{std::move(task), std::move(transfer)};
    }

    // Takes the transfer out of the multi handle and settles its task, unless that happened already.
    void remove(CURL* easy, CURLcode code) {
        auto it = active_.find(easy);
        // A handle that is already gone is ignored, so two reasons to end one transfer do not
        // finish it twice.
        if (it == active_.end()) return;
        Active active = std::move(it->second);
        active_.erase(it);
        // libcurl requires a handle to leave the multi handle before it is cleaned up, so this
        // precedes the reset of the transfer. For a cancelled task settle() returns false and the
        // outcome is discarded.
        curl_multi_remove_handle(multi_, easy);
        SynchronousResult outcome = active.transfer->finish(code);
        active.transfer.reset();
        if (active.task->settle()) deliver(active.task, std::move(outcome));
    }

    CURLM* multi_;
    std::thread thread_;
    std::mutex m_;
    std::vector<std::shared_ptr<TaskState>> starts_;
    std::vector<unsigned long> drops_;
    std::unordered_map<CURL*, Active> active_;  // worker thread only
};

std::atomic<Engine*> gEngine{nullptr};

void resetAfterFork() {
    // The parent's, left as they are: their threads do not exist here, and the creation lock may have
    // been held by one of them.
    forking::leaveUndestroyed(static_cast<const void*>(gEngine.exchange(nullptr)));
    // Clearing the pointers makes the next instance() call in the child build new objects with
    // threads of their own.
    forking::leaveUndestroyed(static_cast<const void*>(gReaper.exchange(nullptr)));
    forking::leaveUndestroyed(static_cast<const void*>(gCreationMutex));
    gCreationMutex = new std::mutex;
}

Engine& Engine::instance() {
    if (Engine* e = gEngine.load(std::memory_order_acquire)) return *e;
    watchForks();
    std::lock_guard<std::mutex> lk(*gCreationMutex);
    if (Engine* e = gEngine.load(std::memory_order_acquire)) return *e;
    // Must precede the constructor, which calls curl_multi_init.
    ensureCurlGlobalInit();
    auto* e = new Engine();
    gEngine.store(e, std::memory_order_release);
    return *e;
}

// Shared by all sessions, because the Engine finds a transfer to drop by this number alone. It
// starts at 1, so 0 marks a task that has not been given one.
std::atomic<unsigned long> gNextTaskIdentifier{1};

}  // namespace
}  // namespace net_detail

using net_detail::Completed;
using net_detail::Engine;
using net_detail::Running;
using net_detail::Suspended;

// ---- data tasks -----------------------------------------------------------------------------------------

void URLSessionDataTask::resume() {
    // Only the first call has an effect. On every path the task is either handed on or taken off
    // the count again.
    auto& s = *state_;
    if (s.resumed.exchange(true)) return;
    // Counted before anything can settle it, so the count never misses a transfer under way.
    net_detail::gTransfersInFlight.fetch_add(1);
    s.inFlight->store(true);
    // A task made after invalidation reports Cancelled when it is resumed, not when it is created.
    if (s.madeAfterInvalidation) {
        if (s.settle()) net_detail::fail(state_, URLError::Cancelled);
        else net_detail::leaveFlight(*s.inFlight);
        return;
    }
    int expected = Suspended;
    if (!s.phase.compare_exchange_strong(expected, Running)) {  // cancelled while suspended
        // The cancelled outcome may have been delivered before inFlight was set, in which case its
        // block took nothing off the count. This call then does it, and the exchange in
        // leaveFlight keeps the two from both counting down.
        net_detail::leaveFlight(*s.inFlight);
        return;
    }
    Engine::instance().start(state_);
}

// A suspended task also gets its completion, with Cancelled. Later calls, or calls after the task
// has finished, do nothing. Only a task that was Running can have reached the Engine, so only that
// one needs a drop.
void URLSessionDataTask::cancel() {
    int previous = Suspended;
    if (!state_->settle(&previous)) return;
    net_detail::fail(state_, URLError::Cancelled);
    if (previous == Running) Engine::instance().drop(state_->identifier);
}

URLSessionDataTask::State URLSessionDataTask::state() const {
    switch (state_->phase.load()) {
        case Suspended: return State::Suspended;
        case Running: return State::Running;
        default: return State::Completed;
    }
}

const URLRequest& URLSessionDataTask::originalRequest() const { return state_->request; }

unsigned long URLSessionDataTask::taskIdentifier() const { return state_->identifier; }

// ---- sessions -------------------------------------------------------------------------------------------

std::shared_ptr<URLSession> URLSession::shared() {
    // The pointer is never deleted, so the session outlives static destruction and threads still
    // running at exit can use it.
    static std::shared_ptr<URLSession>* session = [] {
        auto state = std::make_shared<net_detail::SessionState>();
        state->queue = dispatch::Queue::makeSerial("norvia.urlsession.shared");
        state->isShared = true;
        return new std::shared_ptr<URLSession>(std::make_shared<URLSession>(state));
    }();
    return *session;
}

// Without a queue the session makes a serial one of its own; a queue that is passed in may be used
// elsewhere too.
std::shared_ptr<URLSession> URLSession::make(URLSessionConfiguration configuration,
                                             std::shared_ptr<dispatch::Queue> delegateQueue) {
    auto state = std::make_shared<net_detail::SessionState>();
    state->configuration = configuration;
    state->queue = delegateQueue ? std::move(delegateQueue) : dispatch::Queue::makeSerial("norvia.urlsession");
    return std::make_shared<URLSession>(state);
}

URLSession::~URLSession() = default;

// Nothing is sent until resume() is called on the returned task.
std::shared_ptr<URLSessionDataTask> URLSession::dataTask(URLRequest request, DataTaskCompletion completion) {
    auto task = std::make_shared<net_detail::TaskState>(std::move(request), std::move(completion), state_);
    task->identifier = net_detail::gNextTaskIdentifier.fetch_add(1);
    {
        // Reading the flag and joining the list under one lock leaves no gap for
        // invalidateAndCancel: a task is either in the list it takes or marked as made too late.
        // The shared session cannot be invalidated, so its tasks are not listed.
        std::lock_guard<std::mutex> lk(state_->m);
        task->madeAfterInvalidation = state_->invalidated;
        if (!state_->invalidated && !state_->isShared) {
            auto& tasks = state_->tasks;
            // Entries of destroyed tasks are removed on each addition, which keeps the list of a
            // long-lived session from growing without end.
            tasks.erase(std::remove_if(tasks.begin(), tasks.end(), [](const auto& w) { return w.expired(); }),
                        tasks.end());
            tasks.push_back(task);
        }
    }
    return std::make_shared<URLSessionDataTask>(task);
}

std::shared_ptr<URLSessionDataTask> URLSession::dataTask(const URL& url, DataTaskCompletion completion) {
    return dataTask(URLRequest(url), std::move(completion));
}

// Tasks made earlier are left alone, including suspended ones that are resumed later.
void URLSession::finishTasksAndInvalidate() {
    if (state_->isShared) return;
    std::lock_guard<std::mutex> lk(state_->m);
    state_->invalidated = true;
}

void URLSession::invalidateAndCancel() {
    if (state_->isShared) return;
    std::vector<std::weak_ptr<net_detail::TaskState>> tasks;
    {
        std::lock_guard<std::mutex> lk(state_->m);
        state_->invalidated = true;
        // The list is taken over under the lock and cancelled outside it, so the mutex is not held
        // while outcomes are queued and the worker is woken.
        tasks.swap(state_->tasks);
    }
    for (auto& weak : tasks)
        if (auto task = weak.lock()) URLSessionDataTask(task).cancel();
}

std::shared_ptr<dispatch::Queue> URLSession::delegateQueue() const { return state_->queue; }

const URLSessionConfiguration& URLSession::configuration() const { return state_->configuration; }

long URLSession::transfersInFlightForTesting() { return net_detail::gTransfersInFlight.load(); }

// ---- synchronous reads ----------------------------------------------------------------------------------

namespace {
constexpr double kDefaultSynchronousLimit = 60;
std::atomic<double> gSynchronousLimit{kDefaultSynchronousLimit};
}  // namespace

// 30 sets 30 seconds, while 0 or -5 restores 60.
void setSynchronousRequestLimit(double seconds) {
    gSynchronousLimit.store(seconds > 0 ? seconds : kDefaultSynchronousLimit);  // NaN restores the default too
}

double synchronousRequestLimit() { return gSynchronousLimit.load(); }

SynchronousResult sendSynchronousRequest(const URLRequest& request) {
    // The destructor lowers the count on every way out, including the early return for a request
    // that cannot be built.
    struct Counted {
        Counted() { net_detail::gTransfersInFlight.fetch_add(1); }
        ~Counted() { net_detail::gTransfersInFlight.fetch_sub(1); }
    } counted;
    net_detail::TransferLimits limits;
    limits.idleTimeout = net_detail::effectiveIdleTimeout(request.timeoutInterval, 0);
    // The whole request may take no longer than its idle timeout or the global limit, whichever is
    // shorter: 90 and 60 give 60, 10 and 60 give 10.
    limits.totalTimeout = std::min(limits.idleTimeout, synchronousRequestLimit());
    limits.maxResponseBytes = URLSessionConfiguration::defaultConfiguration().maximumResponseBytes;
    auto made = net_detail::Transfer::make(request, limits);
    if (auto* error = std::get_if<URLError>(&made)) return SynchronousResult{std::nullopt, nullptr, *error};
    return net_detail::runTransfer(std::move(std::get<std::unique_ptr<net_detail::Transfer>>(made)));
}

// Reads an HTTP resource or a local file in full. A status outside 200 to 299 gives nullopt,
// whereas an empty file gives an empty string.
std::optional<std::string> contentsOfURL(const URL& url) {
    if (url.isHTTP()) {
        SynchronousResult r = sendSynchronousRequest(URLRequest(url));
        if (r.error || !r.response || !r.data) return std::nullopt;
        if (r.response->statusCode() < 200 || r.response->statusCode() > 299) return std::nullopt;
        return std::move(r.data);
    }
    if (!(url.isFileURL() && url.host().empty()) && !url.scheme().empty()) return std::nullopt;
    std::string path = url.path();
    // path() is decoded, so "%00" becomes a NUL. It would end the string early in c_str(), and
    // stat would look at a different path than the URL names.
    if (path.empty() || path[0] != '/' || path.find('\0') != std::string::npos) return std::nullopt;
    struct stat st {};
    // Only regular files are read: a directory has no bytes to give, and opening a FIFO could
    // block until a writer appears.
    if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    std::ostringstream bytes;
    // An empty file makes this insertion set failbit on bytes, not on in. The test below therefore
    // looks at in alone, and the result is an empty string.
    bytes << in.rdbuf();
    if (in.bad()) return std::nullopt;
    return bytes.str();
}

std::string percentEncodeQueryValue(const std::string& value) {
    if (value.empty()) return "";
    // curl_easy_escape takes an int, so a longer value cannot be passed on. A length of 0 would
    // make it call strlen, which is why the empty value returns earlier.
    if (value.size() > static_cast<size_t>(INT_MAX)) return "";
    net_detail::ensureCurlGlobalInit();
    // The explicit length lets NUL bytes be encoded as "%00" instead of ending the value. "a b&c"
    // gives "a%20b%26c".
    char* out = curl_easy_escape(nullptr, value.data(), static_cast<int>(value.size()));
    if (!out) return "";
    std::string encoded(out);
    curl_free(out);
    return encoded;
}

}  // namespace norvia::platform
