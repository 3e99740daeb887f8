// The once-only settling of a service-extension build; see ContentBuild.h.
#include "push/ContentBuild.h"

#include <map>
#include <utility>

namespace norvia {

namespace {

using platform::notifications::MutableNotificationContent;

// Gates by best-attempt object. Keys compare by owner, so an entry whose object is gone never
// matches a newer object at the same address; such entries are dropped at the next begin().
struct Registry {
    std::mutex m;
    std::map<std::weak_ptr<MutableNotificationContent>, std::shared_ptr<ContentBuild::Gate>, std::owner_less<>> gates;
    std::multiset<std::string> inFlight;
};

Registry& registry() {
    static Registry* r = new Registry();  // never destroyed: builds may settle during exit
    return *r;
}

}  // namespace

ContentBuild::ContentBuild(std::string requestId, MutableContentPtr best, ContentHandler completion)
    : requestId_(std::move(requestId)),
      best_(std::move(best)),
      completion_(std::move(completion)),
      gate_(std::make_shared<Gate>()) {}

std::shared_ptr<ContentBuild> ContentBuild::begin(const std::string& requestId, MutableContentPtr best,
                                                  ContentHandler completion) {
    auto build = std::make_shared<ContentBuild>(requestId, best, std::move(completion));
    build->gate_->requestId = requestId;
    auto& r = registry();
    std::lock_guard<std::mutex> lk(r.m);
    std::erase_if(r.gates, [](const auto& entry) { return entry.first.expired(); });
    r.gates[std::weak_ptr<MutableNotificationContent>(best)] = build->gate_;
    r.inFlight.insert(requestId);
    return build;
}

void ContentBuild::endFlight(Gate& gate) {
    std::string requestId;
    {
        std::lock_guard<std::mutex> lk(gate.m);
        requestId.swap(gate.requestId);
    }
    if (requestId.empty()) return;
    auto& r = registry();
    std::lock_guard<std::mutex> lk(r.m);
    if (auto it = r.inFlight.find(requestId); it != r.inFlight.end()) r.inFlight.erase(it);
}

bool ContentBuild::mutate(const std::function<void(MutableNotificationContent&)>& fn) {
    std::lock_guard<std::mutex> lk(gate_->m);
    if (gate_->closed || !best_) return false;
    fn(*best_);
    return true;
}

bool ContentBuild::close(const std::function<void(MutableNotificationContent&)>& fn) {
    std::lock_guard<std::mutex> lk(gate_->m);
    if (gate_->closed) return false;
    if (best_) fn(*best_);
    gate_->closed = true;
    return true;
}

void ContentBuild::handOver() {
    // The handler is host code: called with no lock held.
    // The request stays in flight until the handler returned, so a pruning that runs meanwhile
    // still keeps its stored buttons.
    std::call_once(handOverOnce_, [this] {
        if (completion_) completion_(best_);
        endFlight(*gate_);
    });
}

bool ContentBuild::isClosed() const {
    std::lock_guard<std::mutex> lk(gate_->m);
    return gate_->closed;
}

bool ContentBuild::expire(const MutableContentPtr& best, const std::function<void()>& deliver) {
    std::shared_ptr<Gate> gate;
    {
        auto& r = registry();
        std::lock_guard<std::mutex> lk(r.m);
        if (auto it = r.gates.find(std::weak_ptr<MutableNotificationContent>(best)); it != r.gates.end())
            gate = it->second;
    }
    if (gate) {
        std::lock_guard<std::mutex> lk(gate->m);
        if (gate->closed) return false;
        gate->closed = true;
    }
    if (deliver) deliver();
    if (gate) endFlight(*gate);
    return true;
}

std::set<std::string> ContentBuild::identifiersInFlight() {
    auto& r = registry();
    std::lock_guard<std::mutex> lk(r.m);
    return {r.inFlight.begin(), r.inFlight.end()};
}

}  // namespace norvia
