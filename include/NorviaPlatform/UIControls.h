// Labels, controls and buttons, image views, activity indicators, progress bars and text views.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "NorviaPlatform/Export.h"
#include "NorviaPlatform/UIImage.h"
#include "NorviaPlatform/UIView.h"

namespace norvia::platform::ui {

// Holds the state behind the basic on-screen views: text, pictures, buttons, spinners and progress
// bars. Fonts and styled text runs are plain values that views keep as their own copies, while
// images are shared by pointer. Controls add a list of callbacks, each registered with a mask of
// event bits; sending events runs the callbacks whose mask overlaps. A button builds on that with
// per-state tables, looked up with the state its control part reports, and reuses the label and
// image view types for its title and picture.
struct Font {
    double pointSize = 17;
    bool bold = false;
    static Font systemFont(double size) { return Font{size, false}; }
    static Font boldSystemFont(double size) { return Font{size, true}; }
    // Compares both members exactly, so Font{} equals systemFont(17), but systemFont(17) and
    // boldSystemFont(17) differ.
    bool operator==(const Font&) const = default;
};

// Text in runs, each with its own colour and font.
struct NORVIA_PLATFORM_API AttributedString {
    // An absent colour or font is kept as absent, not replaced by a default, so whoever reads a
    // run must choose the fallback.
    struct Run {
        std::string text;
        std::optional<Color> color;
        std::optional<Font> font;
    };
    std::vector<Run> runs;

    AttributedString() = default;
    // Adds one run even when the text is empty, so "no runs" arises from the default constructor
    // and not from an empty string.
    explicit AttributedString(std::string text, std::optional<Color> color = std::nullopt,
                              std::optional<Font> font = std::nullopt) {
        runs.push_back(Run{std::move(text), std::move(color), std::move(font)});
    }
    // Copies the runs over as they are. Neighbours with the same style are not merged: appending
    // "now" to "Buy " leaves two runs.
    void append(const AttributedString& other) { runs.insert(runs.end(), other.runs.begin(), other.runs.end()); }
    // Joins the runs without a separator and drops their colours and fonts, so "Buy " and "now"
    // give "Buy now". The string is rebuilt on every call.
    std::string string() const {
        std::string s;
        for (const auto& r : runs) s += r.text;
        return s;
    }
};

// Values as the platform numbers them.
enum class TextAlignment : int { left = 0, center = 1, right = 2, justified = 3, natural = 4 };
enum class LineBreakMode : int {
    byWordWrapping = 0,
    byCharWrapping = 1,
    byClipping = 2,
    byTruncatingHead = 3,
    byTruncatingTail = 4,
    byTruncatingMiddle = 5,
};

// Approximate text metrics used for intrinsic sizes: each character 0.55 x the point size wide,
// each line 1.2 x the point size tall (rounded up).
NORVIA_PLATFORM_API Size measureText(const std::string& text, const Font& font, int numberOfLines);

class NORVIA_PLATFORM_API Label : public View {
public:
    explicit Label(const Rect& frame = Rect());
    std::string className() const override;

    // Absent and empty text are distinct values. The reference is to the label's own member, so
    // copy it if it must outlast a later change or the label.
    const std::optional<std::string>& text() const { return text_; }
    void setText(std::optional<std::string> text);
    const std::optional<AttributedString>& attributedText() const { return attributedText_; }
    // Also sets text() to the plain string.
    void setAttributedText(std::optional<AttributedString> text);
    Color textColor() const { return textColor_; }
    // An absent colour means black, so textColor() can return a plain Color. Colours inside the
    // runs of attributedText_ are not touched.
    void setTextColor(std::optional<Color> color) { textColor_ = color.value_or(Color::blackColor()); }
    const Font& font() const { return font_; }
    void setFont(const Font& font);
    TextAlignment textAlignment() const { return alignment_; }
    void setTextAlignment(TextAlignment alignment) { alignment_ = alignment; }
    int numberOfLines() const { return numberOfLines_; }
    void setNumberOfLines(int lines);
    LineBreakMode lineBreakMode() const { return lineBreakMode_; }
    void setLineBreakMode(LineBreakMode mode) { lineBreakMode_ = mode; }

    Size intrinsicContentSize() const override;
    Size sizeThatFits(Size size) const override;

private:
    std::optional<std::string> text_;
    std::optional<AttributedString> attributedText_;
    Color textColor_ = Color::blackColor();
    Font font_ = Font::systemFont(17);
    TextAlignment alignment_ = TextAlignment::natural;
    int numberOfLines_ = 1;
    LineBreakMode lineBreakMode_ = LineBreakMode::byTruncatingTail;
};

// Control events and states, as the platform's bits.
namespace ControlEvent {
// Each named event has its own bit, so masks combine with |: touchUpInside | valueChanged is 64 +
// 4096 = 4160. A new event needs a bit that is still free.
inline constexpr unsigned touchDown = 1u << 0;
inline constexpr unsigned touchUpInside = 1u << 6;
inline constexpr unsigned touchUpOutside = 1u << 7;
inline constexpr unsigned valueChanged = 1u << 12;
inline constexpr unsigned primaryActionTriggered = 1u << 13;
// All 32 bits are set, so this overlaps every mask except 0.
inline constexpr unsigned allEvents = 0xFFFFFFFFu;
}  // namespace ControlEvent

namespace ControlState {
// Normal is the absence of bits and cannot be tested with &; compare the whole state with 0
// instead. The others combine: disabled | selected is 2 + 4 = 6.
inline constexpr unsigned normal = 0;
inline constexpr unsigned highlighted = 1u << 0;
inline constexpr unsigned disabled = 1u << 1;
inline constexpr unsigned selected = 1u << 2;
}  // namespace ControlState

class NORVIA_PLATFORM_API Control : public View {
public:
    // Actions get the control; capture targets weakly (the platform does not retain targets).
    using Action = std::function<void(Control& sender)>;

    explicit Control(const Rect& frame = Rect());
    std::string className() const override;

    // Returns an id for removeAction.
    size_t addAction(Action action, unsigned events = ControlEvent::touchUpInside);
    void removeAction(size_t id);
    void removeAllActions();
    // Runs, in the order they were added, the actions registered for any of the events. A disabled
    // control sends nothing.
    void sendActions(unsigned events = ControlEvent::touchUpInside);
    // The default here is wider than that of sendActions(): with a single valueChanged action,
    // actionCount() covers it while sendActions() without arguments asks for touchUpInside only.
    size_t actionCount(unsigned events = ControlEvent::allEvents) const;

    bool isEnabled() const { return enabled_; }
    // Only the flag changes. Registered actions stay in the list and can run again once the
    // control is enabled.
    void setEnabled(bool enabled) { enabled_ = enabled; }
    bool isSelected() const { return selected_; }
    void setSelected(bool selected) { selected_ = selected; }
    bool isHighlighted() const { return highlighted_; }
    void setHighlighted(bool highlighted) { highlighted_ = highlighted; }
    unsigned state() const;

private:
    struct Entry {
        // Identifies the entry independently of its position, which shifts when an earlier element
        // of the vector is erased.
        size_t id;
        Action action;
        unsigned events;
    };
    // The control owns these functions. An action that captures a shared_ptr to its own control
    // forms a cycle that keeps both alive; use the sender argument instead.
    std::vector<Entry> actions_;
    size_t nextId_ = 1;
    bool enabled_ = true, selected_ = false, highlighted_ = false;
};

// Declared early because Button holds and returns shared_ptrs to it before its definition below.
// Inline code in Button cannot use its members.
class ImageView;

class NORVIA_PLATFORM_API Button : public Control {
public:
    enum class ButtonType : int { custom = 0, system = 1 };

    explicit Button(const Rect& frame = Rect(), ButtonType type = ButtonType::custom);
    std::string className() const override;
    ButtonType buttonType() const { return type_; }

    // Per-state values; a state without its own value shows the normal state's.
    void setTitle(std::optional<std::string> title, unsigned state = ControlState::normal);
    // Without an argument this asks for the normal state, not the state the button is in;
    // currentTitle() does the latter.
    std::optional<std::string> title(unsigned state = ControlState::normal) const;
    std::optional<std::string> currentTitle() const { return title(this->state()); }
    void setAttributedTitle(std::optional<AttributedString> title, unsigned state = ControlState::normal);
    // Attributed titles and title colours have no "current" accessor, so pass state() to get the
    // value for the present state.
    std::optional<AttributedString> attributedTitle(unsigned state = ControlState::normal) const;
    void setTitleColor(std::optional<Color> color, unsigned state = ControlState::normal);
    std::optional<Color> titleColor(unsigned state = ControlState::normal) const;
    void setImage(std::shared_ptr<Image> image, unsigned state = ControlState::normal);
    std::shared_ptr<Image> image(unsigned state = ControlState::normal) const;
    std::shared_ptr<Image> currentImage() const { return image(state()); }
    void setBackgroundImage(std::shared_ptr<Image> image, unsigned state = ControlState::normal);
    std::shared_ptr<Image> backgroundImage(unsigned state = ControlState::normal) const;
    std::shared_ptr<Image> currentBackgroundImage() const { return backgroundImage(state()); }

    // The title's label and the image's view (created on first use; not among subviews()).
    std::shared_ptr<Label> titleLabel();
    std::shared_ptr<ImageView> imageView();

    Size intrinsicContentSize() const override;
    Size sizeThatFits(Size size) const override;

private:
    // Returns a copy of the value, with absence kept apart from it. Where T is a shared_ptr, an
    // empty optional therefore differs from a null pointer.
    template <class T>
    static std::optional<T> forState(const std::map<unsigned, T>& m, unsigned state);

    // Has no default here, so a constructor must set it.
    ButtonType type_;
    // Keys are whole state values, not single bits: an entry for disabled | selected sits under 6,
    // apart from those under 2 and 4.
    std::map<unsigned, std::string> titles_;
    std::map<unsigned, AttributedString> attributedTitles_;
    std::map<unsigned, Color> titleColors_;
    std::map<unsigned, std::shared_ptr<Image>> images_, backgroundImages_;
    // Null until the accessor first creates it, as is imageView_, so code that reads these members
    // directly must allow for null.
    std::shared_ptr<Label> titleLabel_;
    std::shared_ptr<ImageView> imageView_;
};

class NORVIA_PLATFORM_API ImageView : public View {
public:
    explicit ImageView(std::shared_ptr<Image> image = nullptr);
    explicit ImageView(const Rect& frame);
    std::string className() const override;

    // Returns the ordinary image even while the view is highlighted; choosing between the two is
    // up to the reader of isHighlighted().
    const std::shared_ptr<Image>& image() const { return image_; }
    void setImage(std::shared_ptr<Image> image);
    const std::shared_ptr<Image>& highlightedImage() const { return highlightedImage_; }
    void setHighlightedImage(std::shared_ptr<Image> image) { highlightedImage_ = std::move(image); }
    bool isHighlighted() const { return highlighted_; }
    void setHighlighted(bool on) { highlighted_ = on; }

    Size intrinsicContentSize() const override;
    Size sizeThatFits(Size size) const override;

private:
    std::shared_ptr<Image> image_, highlightedImage_;
    bool highlighted_ = false;
};

class NORVIA_PLATFORM_API ActivityIndicator : public View {
public:
    // Values as the platform numbers them.
    enum class Style : int { whiteLarge = 0, white = 1, gray = 2, medium = 100, large = 101 };

    explicit ActivityIndicator(Style style = Style::medium);
    explicit ActivityIndicator(const Rect& frame);
    std::string className() const override;

    Style style() const { return style_; }
    void setStyle(Style style) { style_ = style; }
    // Stays absent when no colour was chosen, unlike a label's text colour, which falls back to
    // black.
    std::optional<Color> color() const { return color_; }
    void setColor(std::optional<Color> color) { color_ = std::move(color); }
    bool hidesWhenStopped() const { return hidesWhenStopped_; }
    void setHidesWhenStopped(bool hides);
    void startAnimating();
    void stopAnimating();
    bool isAnimating() const { return animating_; }

    Size intrinsicContentSize() const override;

private:
    // Has no initializer, so both constructors must set it, including the one that takes only a
    // frame.
    Style style_;
    std::optional<Color> color_;
    // A new indicator starts out stopped and with hiding switched on.
    bool hidesWhenStopped_ = true;
    bool animating_ = false;
};

class NORVIA_PLATFORM_API ProgressView : public View {
public:
    enum class Style : int { standard = 0, bar = 1 };

    explicit ProgressView(Style style = Style::standard);
    explicit ProgressView(const Rect& frame);
    std::string className() const override;

    Style progressViewStyle() const { return style_; }
    void setProgressViewStyle(Style style) { style_ = style; }
    // 0..1; other values are clamped.
    float progress() const { return progress_; }
    void setProgress(float progress, bool animated = false);
    std::optional<Color> progressTintColor() const { return progressTint_; }
    void setProgressTintColor(std::optional<Color> c) { progressTint_ = std::move(c); }
    std::optional<Color> trackTintColor() const { return trackTint_; }
    void setTrackTintColor(std::optional<Color> c) { trackTint_ = std::move(c); }

    Size intrinsicContentSize() const override;

private:
    // Without an initializer here, each constructor must give it a value.
    Style style_;
    float progress_ = 0;
    std::optional<Color> progressTint_, trackTint_;
};

class NORVIA_PLATFORM_API TextView : public View {
public:
    explicit TextView(const Rect& frame = Rect());
    std::string className() const override;

    // Plain string, so "no text" and empty text are the same here, unlike in Label. The reference
    // shows later setText() calls; copy it to keep the old text.
    const std::string& text() const { return text_; }
    void setText(std::string text) { text_ = std::move(text); }
    std::optional<Color> textColor() const { return textColor_; }
    void setTextColor(std::optional<Color> c) { textColor_ = std::move(c); }
    const Font& font() const { return font_; }
    void setFont(const Font& font) { font_ = font; }
    bool isEditable() const { return editable_; }
    void setEditable(bool on) { editable_ = on; }
    bool isSelectable() const { return selectable_; }
    void setSelectable(bool on) { selectable_ = on; }
    TextAlignment textAlignment() const { return alignment_; }
    void setTextAlignment(TextAlignment a) { alignment_ = a; }

private:
    std::string text_;
    std::optional<Color> textColor_;
    // Smaller than the 17 points that Font and Label start with, so set the font explicitly where
    // the two should match.
    Font font_ = Font::systemFont(12);
    bool editable_ = true, selectable_ = true;
    TextAlignment alignment_ = TextAlignment::natural;
};

}  // namespace norvia::platform::ui
