#include "push/CarouselImageCache.h"

namespace norvia {

std::shared_ptr<platform::ui::Image> CarouselImageCache::object(const std::string& key) {
    std::lock_guard<std::mutex> lk(m_);
    auto it = entries_.find(key);
    if (it == entries_.end()) return nullptr;
    uses_.splice(uses_.begin(), uses_, it->second.use);
    return it->second.image;
}

bool CarouselImageCache::setObject(const std::string& key, std::shared_ptr<platform::ui::Image> image) {
    if (!image) return false;
    const std::size_t cost = image->pixels().size();
    std::lock_guard<std::mutex> lk(m_);
    if (auto it = entries_.find(key); it != entries_.end()) {
        total_ -= it->second.cost;
        uses_.erase(it->second.use);
        entries_.erase(it);
    }
    if (cost > costLimit_) return false;
    uses_.push_front(key);
    entries_[key] = Entry{std::move(image), cost, uses_.begin()};
    total_ += cost;
    while (total_ > costLimit_ && !uses_.empty()) {
        auto last = entries_.find(uses_.back());
        total_ -= last->second.cost;
        entries_.erase(last);
        uses_.pop_back();
    }
    return true;
}

void CarouselImageCache::refuse(const std::string& key) {
    std::lock_guard<std::mutex> lk(m_);
    refused_.insert(key);
}

bool CarouselImageCache::isRefused(const std::string& key) const {
    std::lock_guard<std::mutex> lk(m_);
    return refused_.count(key) != 0;
}

std::size_t CarouselImageCache::totalCost() const {
    std::lock_guard<std::mutex> lk(m_);
    return total_;
}

std::size_t CarouselImageCache::count() const {
    std::lock_guard<std::mutex> lk(m_);
    return entries_.size();
}

bool CarouselImageCache::join(const std::string& key, Waiter waiter) {
    std::lock_guard<std::mutex> lk(m_);
    auto [it, first] = downloads_.try_emplace(key);
    it->second.push_back(std::move(waiter));
    return first;
}

std::vector<CarouselImageCache::Waiter> CarouselImageCache::finish(const std::string& key) {
    std::lock_guard<std::mutex> lk(m_);
    auto it = downloads_.find(key);
    if (it == downloads_.end()) return {};
    auto waiters = std::move(it->second);
    downloads_.erase(it);
    return waiters;
}

}  // namespace norvia
