// The in-app browser (web pages only, a weakly held delegate told after the dismissal), the record
// of presentations and dismissals, and layout run from the highest ancestor that waits for it.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "NorviaPlatform/Dispatch.h"
#include "NorviaPlatform/SafariViewController.h"
#include "NorviaPlatform/UI.h"

using namespace norvia::platform;
using namespace norvia::platform::ui;
using norvia::platform::browser::SafariViewController;
using norvia::platform::browser::SafariViewControllerDelegate;

namespace {

// Besides counting, this notes whether the browser still had a presenter at the moment of the
// call. A check made afterwards could not tell dismissing first from telling first.
struct FinishCounter : SafariViewControllerDelegate {
    void safariViewControllerDidFinish(SafariViewController& controller) override {
        ++finished;
        presentedWhenTold = controller.presentingViewController() != nullptr;
    }
    int finished = 0;
    // Starts as true so that a delegate that was never called cannot pass the EXPECT_FALSE on it.
    bool presentedWhenTold = true;
};

TEST(SafariViewController, OpensOnlyWebPagesAndRecordsItsURL) {
    struct Case {
        const char* text;
        bool made;
    };
    const Case cases[] = {
        {"https://shop.example/p?x=1#top", true},
        {"http://127.0.0.1:8080/", true},
        {"HTTPS://SHOP.EXAMPLE/", true},
        {"file:///etc/passwd", false},
        {"/etc/passwd", false},
        {"javascript:alert(1)", false},
        {"shopapp://item/7", false},
        {"ftp://files.example/a", false},
        {"", false},
        {"http://[::1", false},
        // A web scheme without a host is no web page.
        {"http:evil", false},
        {"https:/etc/passwd", false},
        {"http:", false},
        {"HTTPS:shop.example/p", false},
        {"https:?q=1", false},
    };
    for (const auto& c : cases) {
        auto browser = SafariViewController::make(std::string(c.text));
        EXPECT_EQ(browser != nullptr, c.made) << c.text;
        if (browser) {
            // URL::make is dereferenced only for accepted rows. Comparing with its output leaves
            // it to URL how the upper-case address is spelled.
            EXPECT_EQ(browser->url().absoluteString(), URL::make(c.text)->absoluteString());
            EXPECT_EQ(browser->className(), "SFSafariViewController");
        }
    }
    // make also takes a URL, and that way in must refuse a file just like the text form.
    auto file = SafariViewController::make(URL::fileURL("/tmp/page.html"));
    EXPECT_EQ(file, nullptr);
}

TEST(SafariViewController, FinishDismissesThenTellsTheDelegateOnceAndAGoneDelegateIsNotCalled) {
    auto root = std::make_shared<ViewController>();
    auto window = std::make_shared<Window>(Rect(0, 0, 390, 844));
    window->setRootViewController(root);
    window->makeKeyAndVisible();
    // The record is static and shared by the whole process. Clearing it makes the indexes below
    // start at 0, whatever ran earlier.
    ViewController::clearPresentationRecords();

    // The browser holds its delegate weakly, so this local pointer is what keeps it alive until
    // finish.
    auto delegate = std::make_shared<FinishCounter>();
    auto browser = SafariViewController::make("https://shop.example/");
    ASSERT_TRUE(browser);
    browser->setDelegate(delegate);
    // Set before presenting, because the record is expected to carry the style in force at that
    // time.
    browser->setModalPresentationStyle(ModalPresentationStyle::overFullScreen);
    root->present(browser, true);
    EXPECT_EQ(root->presentedViewController(), browser);

    // The second call must do nothing: the delegate count stays 1 and only one dismissal is
    // recorded.
    browser->finish(false);
    browser->finish(false);
    EXPECT_EQ(delegate->finished, 1);
    EXPECT_FALSE(delegate->presentedWhenTold);
    EXPECT_TRUE(browser->isFinished());
    EXPECT_EQ(root->presentedViewController(), nullptr);

    const auto records = ViewController::presentationRecords();
    // An ASSERT, since the lines below index both entries.
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[0].kind, PresentationRecord::Kind::present);
    EXPECT_EQ(records[0].presenter.lock(), root);
    EXPECT_EQ(records[0].presented.lock(), browser);
    EXPECT_EQ(records[0].style, ModalPresentationStyle::overFullScreen);
    EXPECT_TRUE(records[0].animated);
    EXPECT_EQ(records[1].kind, PresentationRecord::Kind::dismiss);
    EXPECT_EQ(records[1].presented.lock(), browser);
    // The flag comes from finish(false), while the presentation above was animated, so each entry
    // keeps its own.
    EXPECT_FALSE(records[1].animated);

    // Never presented, delegate gone: finishing is harmless and tells no one.
    auto lone = SafariViewController::make("https://shop.example/2");
    auto gone = std::make_shared<FinishCounter>();
    lone->setDelegate(gone);
    // Drops the only owner, leaving the browser with an expired delegate when it finishes.
    gone.reset();
    lone->finish();
    EXPECT_TRUE(lone->isFinished());
    // Still the two entries from before: finishing a browser that was never presented adds none.
    EXPECT_EQ(ViewController::presentationRecords().size(), 2u);
    // The key window belongs to the shared Application, so it is cleared to keep it out of later
    // tests.
    Application::shared().setKeyWindow(nullptr);
}

TEST(PresentationRecords, RefusedPresentationsAreNotRecordedAndTheRecordKeepsNothingAlive) {
    auto root = std::make_shared<ViewController>();
    ViewController::clearPresentationRecords();
    auto first = std::make_shared<ViewController>();
    first->setModalPresentationStyle(ModalPresentationStyle::overCurrentContext);
    // This one is accepted, and it is what makes the next attempt a refusal.
    root->present(first, false);
    root->present(std::make_shared<ViewController>(), true);  // already presenting: refused
    root->present(root, true);                                // itself: refused
    ASSERT_EQ(ViewController::presentationRecords().size(), 1u);
    EXPECT_EQ(ViewController::presentationRecords()[0].style, ModalPresentationStyle::overCurrentContext);

    // Called on the presented controller, yet the entry below names root as presenter, just as if
    // root had dismissed it.
    first->dismiss(true);  // asks its presenter
    // After the dismissal, first should be the last owner. If root or the record still held a
    // strong pointer, weak would not expire.
    std::weak_ptr<ViewController> weak = first;
    first.reset();
    EXPECT_TRUE(weak.expired());
    const auto records = ViewController::presentationRecords();
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[1].kind, PresentationRecord::Kind::dismiss);
    EXPECT_EQ(records[1].presenter.lock(), root);
    EXPECT_TRUE(records[1].animated);
    root->dismiss(true);  // nothing to dismiss: not recorded
    EXPECT_EQ(ViewController::presentationRecords().size(), 2u);
}

TEST(LayoutIfNeeded, AViewsFrameIsResolvedByTheAncestorsPendingLayout) {
    auto root = std::make_shared<View>(Rect(0, 0, 400, 800));
    auto middle = std::make_shared<View>(Rect(0, 0, 400, 800));
    auto leaf = std::make_shared<View>();
    auto inner = std::make_shared<View>();
    root->addSubview(middle);
    middle->addSubview(leaf);
    leaf->addSubview(inner);
    // Without this, the view's autoresizing mask would add constraints of its own, which would
    // compete with the ones below.
    leaf->setTranslatesAutoresizingMaskIntoConstraints(false);
    inner->setTranslatesAutoresizingMaskIntoConstraints(false);
    LayoutConstraint::activate({
        leaf->widthAnchor().constraintEqualToConstant(100),
        leaf->heightAnchor().constraintEqualToConstant(40),
        leaf->bottomAnchor().constraintEqualTo(middle->bottomAnchor(), -10),
        leaf->centerXAnchor().constraintEqualTo(middle->centerXAnchor()),
        inner->widthAnchor().constraintEqualTo(leaf->widthAnchor(), 0),
        inner->heightAnchor().constraintEqualToConstant(10),
        inner->topAnchor().constraintEqualTo(leaf->topAnchor()),
        inner->leftAnchor().constraintEqualTo(leaf->leftAnchor()),
    });
    // Activating constraints moves nothing by itself; the frame stays empty until a layout pass
    // runs.
    EXPECT_EQ(leaf->frame(), Rect());
    // From the leaf: its superview's pass runs first, then its own.
    leaf->layoutIfNeeded();
    // Centred in 400, a width of 100 starts at (400 - 100) / 2 = 150. The bottom lies 10 above
    // 800, so the top is 800 - 10 - 40 = 750.
    EXPECT_EQ(leaf->frame(), Rect(150, 750, 100, 40));
    // Frames are relative to the superview, so inner sits at 0, 0 although leaf has moved. Its
    // width of 100 depends on leaf being solved.
    EXPECT_EQ(inner->frame(), Rect(0, 0, 100, 10));
    // The call was made on leaf, but the pass began higher up and has cleared the ancestors' marks
    // as well.
    EXPECT_FALSE(middle->needsLayout());
    EXPECT_FALSE(root->needsLayout());

    // Nothing pending above: only the subtree runs, and a second call changes nothing.
    leaf->layoutIfNeeded();
    EXPECT_EQ(leaf->frame(), Rect(150, 750, 100, 40));
    // With the smaller parent, leaf must move to x = (200 - 100) / 2 = 50 and y = 300 - 10 - 40 =
    // 250.
    middle->setFrame(Rect(0, 0, 200, 300));
    middle->setNeedsLayout();
    // inner itself has no new constraint. The pending mark is on middle, and the call has to climb
    // past leaf to find it.
    inner->layoutIfNeeded();  // two levels down
    EXPECT_EQ(leaf->frame(), Rect(50, 250, 100, 40));
    dispatch::RunLoop::main().drain();  // the scheduled passes find nothing left to do
    EXPECT_EQ(leaf->frame(), Rect(50, 250, 100, 40));
}

}  // namespace
