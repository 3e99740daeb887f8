// The carousel's images: message images fetched once each and shown from the cache while layout
// settles, and the arrow images downloaded, shrunk, stored in the app group and found again.
#include <gtest/gtest.h>

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <functional>
#include <set>
#include <thread>

#include "CarouselFixture.h"
#include "Eventually.h"
#include "NorviaPlatform/Bundle.h"
#include "NorviaPlatform/FileManager.h"
#include "push/CarouselImageCache.h"

namespace norvia::test {
namespace {

using platform::FileManager;
using platform::ui::Image;

// Every regular file under dir, as paths.
void listFiles(const std::string& dir, std::set<std::string>& out) {
    DIR* d = ::opendir(dir.c_str());
    if (!d) return;
    while (dirent* e = ::readdir(d)) {
        const std::string name = e->d_name;
        if (name == "." || name == "..") continue;
        const std::string path = dir + "/" + name;
        struct stat st {};
        if (::lstat(path.c_str(), &st) != 0) continue;
        if (S_ISDIR(st.st_mode)) listFiles(path, out);
        else out.insert(path);
    }
    ::closedir(d);
}

class CarouselImagesTest : public CarouselFixture {
protected:
    void SetUp() override {
        CarouselFixture::SetUp();
        carousel::setImageFetchObserver([this](const std::string& url) { fetched_.push_back(url); });
    }
    void TearDown() override {
        CarouselFixture::TearDown();
        carousel::setImageFetchObserver(nullptr);
    }
    size_t fetchesOf(const std::string& url) const { return std::count(fetched_.begin(), fetched_.end(), url); }
    int shownWidth() const {
        auto image = controller_->carousel ? controller_->carousel->imageView()->image() : nullptr;
        return image ? image->width() : 0;
    }

    // A photo of 3600 x 3600 (12.96 MP): its pixels alone are more than the carousel's 48 MB cache.
    static const std::string& largePhoto() {
        static const std::string* bytes = new std::string(*Image::solid(3600, 3600, {0.2, 0.4, 0.6, 1})->jpegData(0.5));
        return *bytes;
    }

    std::vector<std::string> fetched_;  // on the main queue, like the test
    std::string groupDirectory() const { return *carousel::appGroupsDirectory(); }
    std::string storedArrow(const std::string& url) const {
        return groupDirectory() + "/" + carousel::arrowImageFileName(url);
    }
};

// Every layout pass shows the message again; after the images arrive the main queue runs dry
// within a few passes, and each image was fetched once, however often it was shown.
TEST_F(CarouselImagesTest, LayoutSettlesAndEachImageIsFetchedOnce) {
    server_.on("GET", "/img/0.png", LoopbackReply::text(200, png(20, 10), "image/png"));
    server_.on("GET", "/img/1.jpg", LoopbackReply::text(200, png(30, 10), "image/png"));
    server_.on("GET", "/img/2.PNG", LoopbackReply::text(200, png(40, 10), "image/png"));
    const std::vector<std::string> urls = {server_.url("/img/0.png"), server_.url("/img/1.jpg"),
                                           server_.url("/img/2.PNG")};
    auto view = show(notification(
        {message("A", {{"image", urls[0]}}), message("B", {{"image", urls[1]}}), message("C", {{"image", urls[2]}})}));
    ASSERT_TRUE(view);
    ASSERT_TRUE(waitFor([&] { return view->imageView()->image() != nullptr; }));
    EXPECT_EQ(view->imageView()->image()->width(), 20);
    // Prefetched: the first two; the upper-case PNG only once shown. Counted where the view starts
    // its downloads, once the layout has settled: a fetch started late still counts.
    ASSERT_TRUE(server_.waitForRequests(2));
    ASSERT_TRUE(eventually([] { return settle(); }));
    EXPECT_EQ(fetchesOf(urls[0]), 1u);
    EXPECT_EQ(fetchesOf(urls[1]), 1u);
    EXPECT_EQ(fetchesOf(urls[2]), 0u);

    for (int round = 0; round < 2; ++round)
        for (int i = 0; i < 3; ++i) {
            view->rightButtonTapped();
            const int expectedWidth = 20 + 10 * view->position();
            ASSERT_TRUE(waitFor(
                [&] { return view->imageView()->image() && view->imageView()->image()->width() == expectedWidth; }));
            view->setNeedsLayout();
            view->layoutIfNeeded();
        }
    // Settled: nothing keeps the main queue busy any more.
    EXPECT_TRUE(settle(0.2));
    EXPECT_FALSE(view->needsLayout());
    EXPECT_FALSE(controller_->view()->needsLayout());
    EXPECT_EQ(requestsTo("/img/0.png"), 1u);
    EXPECT_EQ(requestsTo("/img/1.jpg"), 1u);
    EXPECT_EQ(requestsTo("/img/2.PNG"), 1u);
    for (const auto& url : urls) EXPECT_EQ(fetchesOf(url), 1u) << url;
}

// Six photos of about 1600 x 1600 (10 MB of pixels each: more than the cache holds at once) paged
// through twice: each is fetched once, and one dropped for its pixels is shown again from the bytes
// it came in.
TEST_F(CarouselImagesTest, PagingThroughMorePhotosThanTheCacheHoldsFetchesEachOnce) {
    constexpr int kPhotos = 6;
    std::vector<UserInfo> messages;
    std::vector<std::string> urls;
    for (int i = 0; i < kPhotos; ++i) {
        const std::string path = "/photo/" + std::to_string(i) + ".jpg";
        const auto photo = Image::solid(1600 - i, 1600, {0.2, 0.4, 0.6, 1})->jpegData(0.8);
        ASSERT_TRUE(photo);
        server_.on("GET", path, LoopbackReply::text(200, *photo, "image/jpeg"));
        urls.push_back(server_.url(path));
        messages.push_back(message("M" + std::to_string(i), {{"image", urls.back()}}));
    }
    ASSERT_GT(kPhotos * 1600u * 1600u * 4u, CarouselImageCache::kDefaultCostLimit);
    auto view = show(notification(messages));
    ASSERT_TRUE(view);
    ASSERT_TRUE(waitFor([&] { return shownWidth() == 1600; }));
    for (int round = 0; round < 2; ++round)
        for (int step = 0; step < kPhotos; ++step) {
            view->rightButtonTapped();
            SCOPED_TRACE(::testing::Message() << "round " << round << ", message " << view->position());
            ASSERT_TRUE(waitFor([&] { return shownWidth() == 1600 - view->position(); }));
        }
    settle();
    for (const auto& url : urls) EXPECT_EQ(fetchesOf(url), 1u) << url;
    EXPECT_EQ(server_.requestCount(), static_cast<std::size_t>(kPhotos));
}

TEST_F(CarouselImagesTest, KeptBytesAreLimitedBySizeAndGoWithARefusal) {
    CarouselImageCache cache(1024, 30);  // bytes of three images of 10
    const auto bytes = [](char c) { return std::make_shared<const std::string>(10, c); };
    for (char c : {'a', 'b', 'c'}) EXPECT_TRUE(cache.setData(std::string(1, c), bytes(c)));
    ASSERT_TRUE(cache.data("a"));  // now the most recent
    cache.setData("d", bytes('d'));
    EXPECT_FALSE(cache.data("b"));
    EXPECT_EQ(*cache.data("a"), std::string(10, 'a'));
    EXPECT_EQ(cache.dataSize(), 30u);
    EXPECT_FALSE(cache.setData("huge", std::make_shared<const std::string>(31, 'h')));
    cache.refuse("a");
    EXPECT_FALSE(cache.data("a"));
    EXPECT_EQ(cache.dataSize(), 20u);
}

// An image that decodes but is too large to keep is shown once and fetched once: neither the
// layout its arrival asks for nor showing its message again starts a second download.
TEST_F(CarouselImagesTest, AnImageTooLargeToKeepIsFetchedOnce) {
    const std::string large = server_.url("/img/large.jpg"), small = server_.url("/img/small.png");
    server_.on("GET", "/img/large.jpg", LoopbackReply::text(200, largePhoto(), "image/jpeg"));
    server_.on("GET", "/img/small.png", LoopbackReply::text(200, png(20, 10), "image/png"));
    auto view = show(notification({message("A", {{"image", large}}), message("B", {{"image", small}})}));
    ASSERT_TRUE(view);
    ASSERT_TRUE(waitFor([&] { return shownWidth() == 3600; }));
    for (int pass = 0; pass < 3; ++pass) {
        view->setNeedsLayout();
        view->layoutIfNeeded();
        settle();
    }
    view->rightButtonTapped();
    ASSERT_TRUE(waitFor([&] { return shownWidth() == 20; }));
    view->leftButtonTapped();
    settle();
    EXPECT_EQ(fetchesOf(large), 1u);
    EXPECT_EQ(fetchesOf(small), 1u);
    EXPECT_EQ(countLines(console_, "Image too large to keep: " + large), 1u);
}

// In the content extension's process a photo above the decoding budget is refused before any pixel
// memory is spent, once: showing its message again fetches nothing.
TEST_F(CarouselImagesTest, TheContentExtensionRefusesAPhotoAboveItsBudgetOnce) {
    const std::string dir = group_.makeExtension("NotificationContent");
    TempAppGroup::writeInfoPlist(
        dir, {{"CFBundleIdentifier", group_.hostBundleId() + ".NotificationContent"},
              {"NSExtension", platform::PlistDictionary{
                                  {"NSExtensionAttributes",
                                   platform::PlistDictionary{{"UNNotificationExtensionCategory", "nv_contentExt"}}}}}});
    const auto limitBefore = Image::decodePixelLimit();
    {
        platform::notifications::NotificationContentExtensionHost host([this] { return controller_; },
                                                                       platform::Bundle::atPath(dir));
        const std::string large = server_.url("/img/large.jpg"), small = server_.url("/img/small.png");
        server_.on("GET", "/img/large.jpg", LoopbackReply::text(200, largePhoto(), "image/jpeg"));
        server_.on("GET", "/img/small.png", LoopbackReply::text(200, png(20, 10), "image/png"));
        ASSERT_TRUE(host.show(notification({message("A", {{"image", large}}), message("B", {{"image", small}})})));
        EXPECT_LT(Image::decodePixelLimit(), 3600LL * 3600);
        auto view = controller_->carousel;
        ASSERT_TRUE(view);
        ASSERT_TRUE(waitForLines(console_, "Image cant be decoded: " + large));
        view->rightButtonTapped();
        ASSERT_TRUE(waitFor([&] { return shownWidth() == 20; }));
        view->leftButtonTapped();
        view->setNeedsLayout();
        view->layoutIfNeeded();
        settle();
        EXPECT_EQ(fetchesOf(large), 1u);
        EXPECT_EQ(countLines(console_, "Image cant be decoded: " + large), 1u);
    }
    EXPECT_EQ(Image::decodePixelLimit(), limitBefore);  // the process's budget while it hosts an extension
}

TEST_F(CarouselImagesTest, FailedImageKeepsTheShownOneAndPrints) {
    server_.on("GET", "/img/ok.png", LoopbackReply::text(200, png(20, 10), "image/png"));
    server_.on("GET", "/img/gone.png", LoopbackReply::closeWithoutAnswer());
    auto view = show(notification({message("A", {{"image", server_.url("/img/ok.png")}}),
                                   message("B", {{"image", server_.url("/img/gone.png")}})}));
    ASSERT_TRUE(view);
    ASSERT_TRUE(waitFor([&] { return view->imageView()->image() != nullptr; }));
    // The prefetch of the second image failed: its text is printed.
    ASSERT_TRUE(waitForLines(console_, server_.url("/img/gone.png")));
    view->rightButtonTapped();
    ASSERT_TRUE(waitForLines(console_, "Optional(Image cant download from G+ or fb server)"));
    EXPECT_EQ(view->imageView()->image()->width(), 20);
}

TEST_F(CarouselImagesTest, CacheIsLimitedByPixelMemory) {
    CarouselImageCache cache(3 * 10 * 10 * 4);  // three 10 x 10 images
    for (int i = 0; i < 3; ++i) cache.setObject("k" + std::to_string(i), Image::solid(10, 10, {0, 0, 0, 1}));
    ASSERT_TRUE(cache.object("k0"));  // k0 is now the most recent
    cache.setObject("k3", Image::solid(10, 10, {0, 0, 0, 1}));
    EXPECT_EQ(cache.count(), 3u);
    EXPECT_FALSE(cache.object("k1"));
    EXPECT_TRUE(cache.object("k0"));
    EXPECT_EQ(cache.totalCost(), 1200u);
    cache.setObject("huge", Image::solid(20, 20, {0, 0, 0, 1}));  // alone above the limit: not kept
    EXPECT_FALSE(cache.object("huge"));
    EXPECT_EQ(cache.count(), 3u);
}

// A large arrow is shrunk to fit 50 x 50 and stored so; a small one is shown and stored as it
// came; a second view finds both stored files and downloads nothing.
TEST_F(CarouselImagesTest, ArrowsShrinkStoreAndAreFoundAgain) {
    server_.on("GET", "/arrow/left.png", LoopbackReply::text(200, png(400, 100), "image/png"));
    server_.on("GET", "/arrow/right.png", LoopbackReply::text(200, png(100, 100), "image/png"));
    const std::string left = server_.url("/arrow/left.png"), right = server_.url("/arrow/right.png");
    const UserInfo arrows = {{"ap", left}, {"an", right}};
    auto view = show(notification({message("A", arrows), message("B")}));
    ASSERT_TRUE(view);
    ASSERT_TRUE(waitFor([&] {
        return FileManager::defaultManager().fileExists(storedArrow(left)) &&
               FileManager::defaultManager().fileExists(storedArrow(right));
    }));
    settle();
    auto shownLeft = view->leftButton()->backgroundImage();
    auto shownRight = view->rightButton()->backgroundImage();
    ASSERT_TRUE(shownLeft && shownRight);
    EXPECT_DOUBLE_EQ(shownLeft->size().width, 50);
    EXPECT_DOUBLE_EQ(shownLeft->size().height, 12.5);
    EXPECT_DOUBLE_EQ(shownRight->size().width, 100);
    EXPECT_DOUBLE_EQ(shownRight->size().height, 100);
    auto storedLeft = Image::fromFile(storedArrow(left));
    auto storedRight = Image::fromFile(storedArrow(right));
    ASSERT_TRUE(storedLeft && storedRight);
    EXPECT_EQ(storedLeft->width(), shownLeft->width());
    EXPECT_EQ(storedLeft->height(), shownLeft->height());
    EXPECT_EQ(storedRight->width(), 100);
    EXPECT_EQ(countLinesStartingWith(console_, "No imagefound in documents from <NorviaNotificationView: "), 2u);

    console_.clear();
    server_.clearRequests();
    auto second = std::make_shared<CarouselController>();
    second->setExtensionContext(context_);
    second->view()->setFrame(platform::ui::Rect(0, 0, 390, 312));
    second->didReceive(notification({message("A", arrows), message("B")}, "carousel-2"));
    settle();
    ASSERT_TRUE(second->carousel);
    ASSERT_TRUE(second->carousel->leftButton()->backgroundImage());
    EXPECT_EQ(second->carousel->leftButton()->backgroundImage()->width(), storedLeft->width());
    ASSERT_TRUE(second->carousel->rightButton()->backgroundImage());
    EXPECT_EQ(server_.requestCount(), 0u);
    EXPECT_EQ(countLinesStartingWith(console_, "No imagefound in documents from "), 0u);
}

TEST_F(CarouselImagesTest, DefaultArrowsComeFromTheSdkBundle) {
    auto view = show(notification({message("A"), message("B")}));
    ASSERT_TRUE(view);
    EXPECT_TRUE(view->leftButton()->backgroundImage());
    EXPECT_TRUE(view->rightButton()->backgroundImage());
    EXPECT_EQ(server_.requestCount(), 0u);
}

TEST_F(CarouselImagesTest, ArrowFileNamesAreOnePlainComponent) {
    const std::string names[] = {carousel::arrowImageFileName("../../x"), carousel::arrowImageFileName("/etc/passwd"),
                                 carousel::arrowImageFileName("http://h/a.png"),
                                 carousel::arrowImageFileName("http://h/b.png"), carousel::arrowImageFileName("")};
    std::set<std::string> distinct(std::begin(names), std::end(names));
    EXPECT_EQ(distinct.size(), 5u);
    for (const auto& n : names) {
        EXPECT_EQ(n.size(), 20u) << n;
        EXPECT_EQ(n.find('/'), std::string::npos) << n;
        EXPECT_EQ(n.substr(16), ".jpg");
    }
    EXPECT_EQ(carousel::arrowImageFileName("http://h/a.png"), carousel::arrowImageFileName("http://h/a.png"));
}

// Hostile arrow texts read and write nothing outside the group: a file planted where a path made
// of the text would point is neither shown nor changed, and nothing new appears outside.
TEST_F(CarouselImagesTest, HostileArrowTextsStayInsideTheGroup) {
    server_.on("GET", "*", LoopbackReply::text(200, png(300, 300), "image/png"));
    const std::string planted = group_.containerRoot() + "/x.jpg";
    const std::string plantedBytes = *Image::solid(5, 5, {0, 1, 0, 1})->jpegData(0.9);
    ASSERT_TRUE(FileManager::defaultManager().writeFile(planted, plantedBytes, true));
    const std::string dotted = server_.url("/../../../x");
    std::set<std::string> before;
    listFiles(group_.root(), before);

    for (const std::string& ap : {std::string("../x"), std::string("../../x"), std::string("/etc/passwd"), dotted}) {
        SCOPED_TRACE(ap);
        auto view = show(notification({message("A", {{"ap", ap}}), message("B")}));
        ASSERT_TRUE(view);
        auto shown = view->leftButton()->backgroundImage();
        if (shown) {
            EXPECT_NE(shown->width(), 5);  // never the planted file
        }
    }
    ASSERT_TRUE(waitFor([&] { return FileManager::defaultManager().fileExists(storedArrow(dotted)); }));
    settle();

    std::set<std::string> after;
    listFiles(group_.root(), after);
    const std::string group = groupDirectory() + "/";
    for (const auto& path : after)
        if (!before.count(path)) {
            EXPECT_EQ(path.rfind(group, 0), 0u) << "written outside the group: " << path;
        }
    EXPECT_EQ(FileManager::defaultManager().contentsOfFile(planted), plantedBytes);
}

TEST_F(CarouselImagesTest, WithoutAnAppGroupArrowsAreShownButNotStored) {
    // A main bundle without an identifier has no app group.
    const std::string bare = group_.root() + "/Bare.app";
    TempAppGroup::writeInfoPlist(bare, {{"CFBundleName", "Bare"}});
    group_.useMainBundle(bare);
    server_.on("GET", "/arrow/l.png", LoopbackReply::text(200, png(40, 40), "image/png"));
    auto view = show(notification({message("A", {{"ap", server_.url("/arrow/l.png")}}), message("B")}));
    ASSERT_TRUE(view);
    ASSERT_TRUE(waitForLines(console_, "Cant find app gorups directory"));
    settle();
    ASSERT_TRUE(view->leftButton()->backgroundImage());
    EXPECT_EQ(view->leftButton()->backgroundImage()->width(), 40);
}

}  // namespace
}  // namespace norvia::test
