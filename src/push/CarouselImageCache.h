#pragma once
// The carousel's images: a cache from an image URL's text to its image, limited by the memory of
// the pixels it holds (least recently used images go first); the bytes each image was downloaded
// in, limited by their size in the same way, so that an image dropped for its pixels is decoded
// again from them rather than downloaded again; the downloads under way, so that an image asked for
// again while it downloads is fetched once; and the images refused once fetched.
// Thread-safe; callbacks run outside its lock.
#include <cstddef>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "NorviaPlatform/UIImage.h"

namespace norvia {

class CarouselImageCache {
public:
    // A content extension has little memory: a few dozen full-screen images at most.
    static constexpr std::size_t kDefaultCostLimit = 48u * 1024 * 1024;
    // Downloaded bytes are a small part of their pixels (a 1600 x 1600 photo: a few hundred KB of
    // JPEG against 10 MB of pixels): every image of a carousel fits many times over.
    static constexpr std::size_t kDefaultDataLimit = 16u * 1024 * 1024;

    using Waiter = std::function<void(std::shared_ptr<platform::ui::Image> image, std::optional<std::string> error)>;
    using Data = std::shared_ptr<const std::string>;

    explicit CarouselImageCache(std::size_t costLimit = kDefaultCostLimit, std::size_t dataLimit = kDefaultDataLimit)
        : images_(costLimit), data_(dataLimit) {}

    std::shared_ptr<platform::ui::Image> object(const std::string& key);
    // Keeps the image at the cost of its pixel bytes; older images are dropped beyond the limit. An
    // image that alone costs more than the limit is not kept: false.
    bool setObject(const std::string& key, std::shared_ptr<platform::ui::Image> image);
    // The bytes an image came in, kept in the same way by their size.
    Data data(const std::string& key);
    bool setData(const std::string& key, Data data);
    // An image fetched once that gave nothing to keep (its data did not decode within the process's
    // budget, or it alone costs more than the limit): it is never fetched again, and its bytes go.
    void refuse(const std::string& key);
    bool isRefused(const std::string& key) const;
    std::size_t totalCost() const;
    std::size_t count() const;
    std::size_t dataSize() const;

    // Joins the download (or the decoding of kept bytes) of key: true when none was under way, and
    // the caller starts it.
    bool join(const std::string& key, Waiter waiter);
    // Ends the download of key and hands back its waiters, in the order they joined.
    std::vector<Waiter> finish(const std::string& key);

private:
    // Values by key within a limit of their summed cost, the least recently used dropped first.
    template <class Value>
    struct Lru {
        struct Entry {
            Value value;
            std::size_t cost = 0;
            std::list<std::string>::iterator use;
        };
        explicit Lru(std::size_t limit) : limit(limit) {}
        Value get(const std::string& key);
        bool put(const std::string& key, Value value, std::size_t cost);
        void erase(const std::string& key);
        std::size_t limit;
        std::size_t total = 0;
        std::map<std::string, Entry> entries;
        std::list<std::string> uses;  // most recent first
    };

    mutable std::mutex m_;
    Lru<std::shared_ptr<platform::ui::Image>> images_;
    Lru<Data> data_;
    std::map<std::string, std::vector<Waiter>> downloads_;
    std::set<std::string> refused_;
};

}  // namespace norvia
