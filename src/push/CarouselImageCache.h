#pragma once
// The carousel's images: a cache from an image URL's text to its image, limited by the memory of
// the pixels it holds (least recently used images go first), the downloads under way, so that an
// image asked for again while it downloads is fetched once, and the images refused once fetched.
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

    using Waiter = std::function<void(std::shared_ptr<platform::ui::Image> image, std::optional<std::string> error)>;

    explicit CarouselImageCache(std::size_t costLimit = kDefaultCostLimit) : costLimit_(costLimit) {}

    std::shared_ptr<platform::ui::Image> object(const std::string& key);
    // Keeps the image at the cost of its pixel bytes; older images are dropped beyond the limit. An
    // image that alone costs more than the limit is not kept: false.
    bool setObject(const std::string& key, std::shared_ptr<platform::ui::Image> image);
    // An image fetched once that gave nothing to keep (its data did not decode within the process's
    // budget, or it alone costs more than the limit): it is never fetched again.
    void refuse(const std::string& key);
    bool isRefused(const std::string& key) const;
    std::size_t totalCost() const;
    std::size_t count() const;

    // Joins the download of key: true when none was under way, and the caller starts it.
    bool join(const std::string& key, Waiter waiter);
    // Ends the download of key and hands back its waiters, in the order they joined.
    std::vector<Waiter> finish(const std::string& key);

private:
    struct Entry {
        std::shared_ptr<platform::ui::Image> image;
        std::size_t cost = 0;
        std::list<std::string>::iterator use;
    };
    mutable std::mutex m_;
    std::size_t costLimit_;
    std::size_t total_ = 0;
    std::map<std::string, Entry> entries_;
    std::list<std::string> uses_;  // most recent first
    std::map<std::string, std::vector<Waiter>> downloads_;
    std::set<std::string> refused_;
};

}  // namespace norvia
