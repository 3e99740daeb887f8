#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "NorviaPlatform/Dispatch.h"
#include "NorviaPlatform/UI.h"

using namespace norvia::platform;
using namespace norvia::platform::ui;

namespace {

class RecordingView : public View {
public:
    using View::View;
    void didMoveToSuperview() override { moves.push_back(superview() != nullptr); }
    void didMoveToWindow() override { ++windowMoves; }
    std::vector<bool> moves;
    int windowMoves = 0;
};

}  // namespace

TEST(View, TreeHoldsChildrenStronglyAndParentsWeakly) {
    auto parent = std::make_shared<View>(Rect(0, 0, 100, 100));
    auto child = std::make_shared<RecordingView>(Rect(10, 10, 20, 20));
    parent->addSubview(child);
    EXPECT_EQ(child->superview(), parent);
    EXPECT_EQ(child->moves, std::vector<bool>{true});

    auto other = std::make_shared<View>();
    other->addSubview(child);  // moving: one hook call for the move
    EXPECT_EQ(child->superview(), other);
    EXPECT_TRUE(parent->subviews().empty());
    EXPECT_EQ(child->moves, (std::vector<bool>{true, true}));

    child->removeFromSuperview();
    EXPECT_EQ(child->superview(), nullptr);
    EXPECT_EQ(child->moves, (std::vector<bool>{true, true, false}));

    other->addSubview(child);
    std::weak_ptr<View> weakChild = child;
    child.reset();
    EXPECT_FALSE(weakChild.expired());  // the superview keeps it
    auto keep = weakChild.lock();
    other.reset();  // the superview goes: the child has no superview any more
    EXPECT_EQ(keep->superview(), nullptr);

    // Cycles are refused.
    auto a = std::make_shared<View>();
    auto b = std::make_shared<View>();
    a->addSubview(b);
    b->addSubview(a);
    a->addSubview(a);
    EXPECT_EQ(a->superview(), nullptr);
    EXPECT_EQ(b->subviews().size(), 0u);
}

TEST(View, TagsWindowsAndHitTesting) {
    auto window = std::make_shared<Window>(Rect(0, 0, 390, 844));
    auto box = std::make_shared<RecordingView>(Rect(100, 100, 50, 50));
    box->setTag(475647);
    auto inner = std::make_shared<View>(Rect(5, 5, 10, 10));
    box->addSubview(inner);
    window->addSubview(box);
    EXPECT_EQ(box->windowMoves, 1);
    EXPECT_EQ(inner->window(), window);
    EXPECT_EQ(window->viewWithTag(475647), box);
    EXPECT_EQ(window->viewWithTag(1), nullptr);

    EXPECT_EQ(window->hitTest({107, 107}), nullptr);  // a window starts hidden
    window->setHidden(false);
    EXPECT_EQ(window->hitTest({107, 107}), inner);
    EXPECT_EQ(window->hitTest({140, 140}), box);
    EXPECT_EQ(window->hitTest({10, 10}), window);
    box->setHidden(true);
    EXPECT_EQ(window->hitTest({107, 107}), window);
    EXPECT_EQ(inner->convertPoint({0, 0}, nullptr), (Point{105, 105}));
    EXPECT_EQ(box->convertPoint({1, 2}, inner.get()), (Point{-4, -3}));
    EXPECT_EQ(box->description().find("hidden = YES") != std::string::npos, true);
}

TEST(View, TapRunsTheDeepestRecognizerOrTheControlUnlessBlocked) {
    auto root = std::make_shared<View>(Rect(0, 0, 320, 50));
    int rootTaps = 0, imageTaps = 0, buttonTaps = 0;
    root->addGestureRecognizer(std::make_shared<TapGestureRecognizer>([&](GestureRecognizer&) { ++rootTaps; }));
    auto image = std::make_shared<ImageView>(Rect(0, 0, 320, 50));
    auto button = std::make_shared<Button>(Rect(300, 5, 15, 15));
    button->addAction([&](Control&) { ++buttonTaps; });
    root->addSubview(image);
    root->addSubview(button);

    EXPECT_FALSE(tap(image));  // image views ignore touches by default
    image->setUserInteractionEnabled(true);
    EXPECT_TRUE(tap(image));  // no recognizer of its own: the banner's
    EXPECT_EQ(rootTaps, 1);
    EXPECT_TRUE(tap(button));  // a control wins over a recognizer above it
    EXPECT_EQ(buttonTaps, 1);
    EXPECT_EQ(rootTaps, 1);
    EXPECT_TRUE(tapAt(root, {305, 10}));
    EXPECT_EQ(buttonTaps, 2);

    auto imageTap = std::make_shared<TapGestureRecognizer>([&](GestureRecognizer& g) {
        ++imageTaps;
        EXPECT_EQ(g.view(), image);
    });
    image->addGestureRecognizer(imageTap);
    EXPECT_TRUE(tap(image));
    EXPECT_EQ(imageTaps, 1);
    EXPECT_EQ(rootTaps, 1);

    button->setEnabled(false);
    button->sendActions();
    EXPECT_EQ(buttonTaps, 2);
    root->setHidden(true);
    EXPECT_FALSE(tap(image));
}

TEST(View, ControlsKeepPerStateValuesAndIndicatorsHideWhenStopped) {
    Button b;
    b.setTitle("X");
    b.setTitleColor(Color::blackColor());
    b.setTitle("Selected", ControlState::selected);
    EXPECT_EQ(b.title(), "X");
    EXPECT_EQ(b.title(ControlState::highlighted), "X");  // falls back to normal
    EXPECT_EQ(b.currentTitle(), "X");
    b.setSelected(true);
    EXPECT_EQ(b.currentTitle(), "Selected");
    EXPECT_EQ(b.titleColor(ControlState::selected), Color::blackColor());
    auto img = Image::solid(2, 2, Color::redColor());
    b.setBackgroundImage(img);
    EXPECT_EQ(b.backgroundImage(), img);
    EXPECT_EQ(b.className(), "UIButton");

    ActivityIndicator spinner(Rect(0, 0, 50, 50));
    EXPECT_TRUE(spinner.isHidden());
    spinner.startAnimating();
    EXPECT_TRUE(spinner.isAnimating());
    EXPECT_FALSE(spinner.isHidden());
    spinner.stopAnimating();
    EXPECT_TRUE(spinner.isHidden());

    ProgressView bar(ProgressView::Style::bar);
    bar.setProgress(1.7f, true);
    EXPECT_EQ(bar.progress(), 1.0f);
    bar.setProgress(-1);
    EXPECT_EQ(bar.progress(), 0.0f);

    Label label;
    label.setText("TITLE");
    label.setFont(Font::boldSystemFont(13));
    label.sizeToFit();
    EXPECT_GT(label.frame().width, 0);
    EXPECT_GT(label.frame().height, 0);
}

TEST(Layout, PinsToSuperviewSafeAreaSiblingsAndConstants) {
    auto host = std::make_shared<View>(Rect(0, 0, 390, 844));
    host->setSafeAreaInsets({47, 0, 34, 0});
    auto banner = std::make_shared<View>();
    host->addSubview(banner);
    banner->setTranslatesAutoresizingMaskIntoConstraints(false);
    LayoutConstraint::activate({
        banner->centerXAnchor().constraintEqualTo(host->centerXAnchor()),
        banner->bottomAnchor().constraintEqualTo(host->safeAreaLayoutGuide()->bottomAnchor()),
        banner->heightAnchor().constraintEqualToConstant(50),
        banner->widthAnchor().constraintEqualToConstant(320),
    });
    auto image = std::make_shared<ImageView>();
    auto close = std::make_shared<Button>();
    banner->addSubview(image);
    banner->addSubview(close);
    image->setTranslatesAutoresizingMaskIntoConstraints(false);
    close->setTranslatesAutoresizingMaskIntoConstraints(false);
    std::map<std::string, std::shared_ptr<View>> views{{"imageView", image}};
    auto v = LayoutConstraint::constraintsWithVisualFormat("V:|[imageView]|", views);
    auto h = LayoutConstraint::constraintsWithVisualFormat("H:|[imageView]|", views);
    ASSERT_EQ(v.size(), 2u);
    ASSERT_EQ(h.size(), 2u);
    banner->addConstraints(v);
    banner->addConstraints(h);
    LayoutConstraint::activate({
        close->heightAnchor().constraintEqualToConstant(15),
        close->widthAnchor().constraintEqualToConstant(15),
        close->topAnchor().constraintEqualTo(image->topAnchor(), 5),
        close->rightAnchor().constraintEqualTo(image->rightAnchor(), -10),
    });
    // Laid out on the main queue like the platform's layout pass.
    dispatch::RunLoop::main().drain();
    EXPECT_EQ(banner->frame(), Rect(35, 844 - 34 - 50, 320, 50));
    EXPECT_EQ(image->frame(), Rect(0, 0, 320, 50));
    EXPECT_EQ(close->frame(), Rect(295, 5, 15, 15));

    // Half-height image over text; then deactivation and removal drop the constraints.
    auto iti = std::make_shared<View>(Rect(0, 0, 390, 844));
    auto pic = std::make_shared<View>();
    auto text = std::make_shared<View>();
    iti->addSubview(text);
    iti->addSubview(pic);
    pic->setTranslatesAutoresizingMaskIntoConstraints(false);
    text->setTranslatesAutoresizingMaskIntoConstraints(false);
    LayoutConstraint::activate({
        pic->topAnchor().constraintEqualTo(iti->topAnchor()),
        pic->leadingAnchor().constraintEqualTo(iti->leadingAnchor()),
        pic->trailingAnchor().constraintEqualTo(iti->trailingAnchor()),
        pic->heightAnchor().constraintEqualToMultiplier(iti->heightAnchor(), 0.5),
        text->topAnchor().constraintEqualTo(pic->bottomAnchor()),
        text->leadingAnchor().constraintEqualTo(iti->leadingAnchor()),
        text->bottomAnchor().constraintEqualTo(iti->bottomAnchor()),
        text->trailingAnchor().constraintEqualTo(iti->trailingAnchor()),
    });
    iti->layoutIfNeeded();
    EXPECT_EQ(pic->frame(), Rect(0, 0, 390, 422));
    EXPECT_EQ(text->frame(), Rect(0, 422, 390, 422));
    EXPECT_EQ(iti->constraints().size(), 8u);
    text->removeFromSuperview();
    EXPECT_EQ(iti->constraints().size(), 4u);  // those naming the removed view are gone

    EXPECT_TRUE(LayoutConstraint::constraintsWithVisualFormat("H:|[nobody]|", views).empty());
    EXPECT_TRUE(LayoutConstraint::constraintsWithVisualFormat("H:|[imageView", views).empty());
    auto spaced = LayoutConstraint::constraintsWithVisualFormat("H:|-16-[imageView(30)]", views);
    ASSERT_EQ(spaced.size(), 2u);
}
