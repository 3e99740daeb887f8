/*
 * Holds images, downloaded bytes, refused keys and downloads under way behind one mutex. Both
 * stores share one structure: a map finds the entry, and the entry's iterator into the use list
 * lets a hit or a removal reach its place there without a search. The caller that gets true from
 * join does the work and then takes the waiters from finish, to call them itself once the lock is
 * released.
 */
#include "push/CarouselImageCache.h"

namespace norvia {

template <class Value>
Value CarouselImageCache::Lru<Value>::get(const std::string& key) {
    auto it = entries.find(key);
    if (it == entries.end()) return nullptr;
    // Splicing moves the node itself, so the iterator stored in the entry stays valid.
    uses.splice(uses.begin(), uses, it->second.use);
    return it->second.value;
}

template <class Value>
void CarouselImageCache::Lru<Value>::erase(const std::string& key) {
    auto it = entries.find(key);
    if (it == entries.end()) return;
    total -= it->second.cost;
    uses.erase(it->second.use);
    entries.erase(it);
}

template <class Value>
bool CarouselImageCache::Lru<Value>::put(const std::string& key, Value value, std::size_t cost) {
    // The old entry goes first, so its cost is not counted twice; it is gone even when the new
    // value is then turned down as too large.
    erase(key);
    if (cost > limit) return false;
    uses.push_front(key);
    entries[key] = Entry{std::move(value), cost, uses.begin()};
    total += cost;
    // With a limit of 48, entries of 30 (oldest) and 10 and a new one of 20, the total of 60 falls
    // to 30 after one removal. The new entry sits in front and fits alone, so it is never the one
    // dropped.
    while (total > limit && !uses.empty()) {
        auto last = entries.find(uses.back());
        total -= last->second.cost;
        entries.erase(last);
        uses.pop_back();
    }
    return true;
}

std::shared_ptr<platform::ui::Image> CarouselImageCache::object(const std::string& key) {
    std::lock_guard<std::mutex> lk(m_);
    return images_.get(key);
}

bool CarouselImageCache::setObject(const std::string& key, std::shared_ptr<platform::ui::Image> image) {
    if (!image) return false;
    const std::size_t cost = image->pixels().size();
    std::lock_guard<std::mutex> lk(m_);
    return images_.put(key, std::move(image), cost);
}

CarouselImageCache::Data CarouselImageCache::data(const std::string& key) {
    std::lock_guard<std::mutex> lk(m_);
    return data_.get(key);
}

bool CarouselImageCache::setData(const std::string& key, Data data) {
    if (!data) return false;
    const std::size_t size = data->size();
    std::lock_guard<std::mutex> lk(m_);
    return data_.put(key, std::move(data), size);
}

void CarouselImageCache::refuse(const std::string& key) {
    std::lock_guard<std::mutex> lk(m_);
    refused_.insert(key);
    data_.erase(key);
}

bool CarouselImageCache::isRefused(const std::string& key) const {
    std::lock_guard<std::mutex> lk(m_);
    return refused_.count(key) != 0;
}

std::size_t CarouselImageCache::totalCost() const {
    std::lock_guard<std::mutex> lk(m_);
    return images_.total;
}

std::size_t CarouselImageCache::count() const {
    std::lock_guard<std::mutex> lk(m_);
    return images_.entries.size();
}

std::size_t CarouselImageCache::dataSize() const {
    std::lock_guard<std::mutex> lk(m_);
    return data_.total;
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
    // With the entry erased, the next join of this key returns true and starts afresh.
    auto waiters = std::move(it->second);
    downloads_.erase(it);
    return waiters;
}

}  // namespace norvia
