// A view that sets its labels' texts and its image view's image in layoutSubviews, as views that
// show a model do: setting what is already there changes nothing, so layout settles.
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>

#include "NorviaPlatform/Dispatch.h"
#include "NorviaPlatform/UIControls.h"
#include "NorviaPlatform/UIImage.h"

namespace norvia::platform::ui {
namespace {

class ShowingView : public View {
public:
    ShowingView() : View(Rect(0, 0, 200, 100)) {}
    void setup() {
        addSubview(label);
        addSubview(image);
    }
    void layoutSubviews() override {
        View::layoutSubviews();
        ++passes;
        label->setText(text);
        image->setImage(shown);
    }
    std::shared_ptr<Label> label = std::make_shared<Label>();
    std::shared_ptr<ImageView> image = std::make_shared<ImageView>();
    std::optional<std::string> text = "Hello";
    std::shared_ptr<Image> shown = Image::solid(2, 2, Color::redColor());
    int passes = 0;
};

// Services the main queue until the view has made more passes than any settled layout needs, or
// a short while has passed (drain() would never return from a layout that never settles). True when
// it settled.
bool settles(const ShowingView& view, int passes = 20) {
    const int start = view.passes;
    return !dispatch::RunLoop::main().runUntil([&] { return view.passes - start > passes; }, 0.1);
}

TEST(LayoutSettles, SettingWhatIsShownDoesNotInvalidate) {
    auto view = std::make_shared<ShowingView>();
    view->setup();
    view->setNeedsLayout();
    ASSERT_TRUE(settles(*view));
    const int settled = view->passes;
    EXPECT_GE(settled, 1);
    EXPECT_LE(settled, 2);
    EXPECT_FALSE(view->needsLayout());

    // A change is still a change: one more pass, then idle again.
    struct Change {
        const char* name;
        std::function<void(ShowingView&)> apply;
    };
    const Change changes[] = {
        {"new text", [](ShowingView& v) { v.label->setText("Other"); }},
        {"no text", [](ShowingView& v) { v.label->setText(std::nullopt); }},
        {"new image", [](ShowingView& v) { v.image->setImage(Image::solid(3, 3, Color::blueColor())); }},
        {"no image", [](ShowingView& v) { v.image->setImage(nullptr); }},
        {"plain text replacing attributed",
         [](ShowingView& v) { v.label->setAttributedText(AttributedString("Hello")); }},
    };
    for (const auto& c : changes) {
        SCOPED_TRACE(c.name);
        const int before = view->passes;
        c.apply(*view);
        EXPECT_TRUE(view->needsLayout());
        ASSERT_TRUE(settles(*view));
        // The change, then the view putting its own model back: at most two passes.
        EXPECT_GE(view->passes - before, 1);
        EXPECT_LE(view->passes - before, 2);
        EXPECT_EQ(view->label->text(), "Hello");
        EXPECT_FALSE(view->label->attributedText());
        EXPECT_EQ(view->image->image(), view->shown);
    }
}

TEST(LayoutSettles, SameTextOrImageLeavesLayoutAlone) {
    auto parent = std::make_shared<View>(Rect(0, 0, 100, 100));
    auto label = std::make_shared<Label>();
    auto image = std::make_shared<ImageView>();
    parent->addSubview(label);
    parent->addSubview(image);
    label->setText("A");
    auto picture = Image::solid(1, 1, Color::redColor());
    image->setImage(picture);
    parent->layoutIfNeeded();
    ASSERT_FALSE(parent->needsLayout());
    label->setText("A");
    image->setImage(picture);
    EXPECT_FALSE(parent->needsLayout());
    // An equal-looking but different image object is a new image.
    image->setImage(Image::solid(1, 1, Color::redColor()));
    EXPECT_TRUE(parent->needsLayout());
    parent->layoutIfNeeded();
}

}  // namespace
}  // namespace norvia::platform::ui
