/*
 * Implements the basic controls as state plus size calculations; no drawing happens here. Text
 * sizes are estimates from measureText(), which Label and Button share. Setters that affect a
 * view's natural size store the value and then invalidate the intrinsic size, so that layout asks
 * for it again. Control keeps a list of actions with event masks, and Button adds tables of
 * content keyed by the state bits that Control computes.
 */
#include <algorithm>
#include <cmath>

#include "NorviaPlatform/UIControls.h"

namespace norvia::platform::ui {

namespace {

// Counts UTF-8 characters by skipping continuation bytes, whose top bits are 10: for the bytes C3
// A9 only C3 counts, giving 1.
size_t codePoints(const std::string& s) {
    size_t n = 0;
    for (unsigned char c : s)
        if ((c & 0xC0) != 0x80) ++n;
    return n;
}

}  // namespace

// Estimates from character counts, without glyph metrics or wrapping. At 10 points, not bold,
// "Hi\nthere" has a longest line of 5, so 5 * 5.5 = 27.5 is rounded up to a width of 28, and two
// lines of 12 make a height of 24.
Size measureText(const std::string& text, const Font& font, int numberOfLines) {
    if (text.empty()) return {0, 0};
    // Split into lines on '\n'.
    std::vector<std::string> lines;
    size_t start = 0;
    // A trailing '\n' yields an empty last line, which adds to the height: "a\n" counts as two
    // lines.
    for (;;) {
        size_t nl = text.find('\n', start);
        lines.push_back(text.substr(start, nl == std::string::npos ? std::string::npos : nl - start));
        if (nl == std::string::npos) break;
        start = nl + 1;
    }
    // Zero or less means no limit. Lines past the limit count for neither width nor height.
    size_t shown = numberOfLines > 0 ? std::min(lines.size(), static_cast<size_t>(numberOfLines)) : lines.size();
    double widest = 0;
    for (size_t i = 0; i < shown; ++i) widest = std::max(widest, static_cast<double>(codePoints(lines[i])));
    double charWidth = font.pointSize * (font.bold ? 0.6 : 0.55);
    return {std::ceil(widest * charWidth), std::ceil(font.pointSize * 1.2) * static_cast<double>(shown)};
}

// ---- Label ----------------------------------------------------------------------------------

Label::Label(const Rect& frame) : View(frame) { setUserInteractionEnabled(false); }

std::string Label::className() const { return "UILabel"; }

void Label::setText(std::optional<std::string> text) {
    // The same plain text again changes nothing: invalidating would make a view that sets its
    // labels in layoutSubviews lay out forever.
    if (!attributedText_ && text == text_) return;
    text_ = std::move(text);
    // Plain text replaces attributed text, which is why the check above does not return early
    // while attributed text is set, even if the strings match.
    attributedText_.reset();
    invalidateIntrinsicContentSize();
}

void Label::setAttributedText(std::optional<AttributedString> text) {
    attributedText_ = std::move(text);
    // The plain text mirrors the attributed string, so measuring needs to look at text_ only.
    text_ = attributedText_ ? std::optional<std::string>(attributedText_->string()) : std::nullopt;
    invalidateIntrinsicContentSize();
}

void Label::setFont(const Font& font) {
    font_ = font;
    invalidateIntrinsicContentSize();
}

void Label::setNumberOfLines(int lines) {
    // Negative counts become 0, which measureText() takes as no limit.
    numberOfLines_ = std::max(0, lines);
    invalidateIntrinsicContentSize();
}

Size Label::intrinsicContentSize() const { return measureText(text_.value_or(""), font_, numberOfLines_); }

// The proposed size is ignored: text is not wrapped to fit a width.
Size Label::sizeThatFits(Size) const { return intrinsicContentSize(); }

// ---- Control --------------------------------------------------------------------------------

Control::Control(const Rect& frame) : View(frame) {}

std::string Control::className() const { return "UIControl"; }

size_t Control::addAction(Action action, unsigned events) {
    // An empty action is not stored, since calling it would throw; 0 tells the caller so.
    if (!action) return 0;
    size_t id = nextId_++;
    actions_.push_back(Entry{id, std::move(action), events});
    return id;
}

void Control::removeAction(size_t id) {
    actions_.erase(std::remove_if(actions_.begin(), actions_.end(), [id](const Entry& e) { return e.id == id; }),
                   actions_.end());
}

void Control::removeAllActions() { actions_.clear(); }

void Control::sendActions(unsigned events) {
    if (!enabled_) return;
    // An action may drop the last outside reference to this control; this one keeps it alive until
    // all have run.
    auto keep = weak_from_this().lock();
    // Actions are copied first, so they may add or remove actions while running. One removed
    // during the send still runs this time, and one added waits for the next.
    std::vector<Action> run;
    for (const auto& e : actions_)
        if (e.events & events) run.push_back(e.action);
    for (auto& a : run) a(*this);
}

// Counts entries that share at least one event with the mask; an entry for several of them counts
// once. Being disabled makes no difference here.
size_t Control::actionCount(unsigned events) const {
    return static_cast<size_t>(
        std::count_if(actions_.begin(), actions_.end(), [events](const Entry& e) { return (e.events & events) != 0; }));
}

// The bits combine: a disabled, selected control reports both, and that sum is the key under which
// Button looks up its content.
unsigned Control::state() const {
    unsigned s = ControlState::normal;
    if (highlighted_) s |= ControlState::highlighted;
    if (!enabled_) s |= ControlState::disabled;
    if (selected_) s |= ControlState::selected;
    return s;
}

// ---- Button ---------------------------------------------------------------------------------

Button::Button(const Rect& frame, ButtonType type) : Control(frame), type_(type) {}

std::string Button::className() const { return "UIButton"; }

template <class T>
std::optional<T> Button::forState(const std::map<unsigned, T>& m, unsigned state) {
    // Only the exact combination or normal matches: content set for highlighted is not used for
    // highlighted plus selected, which falls back to normal.
    auto it = m.find(state);
    if (it == m.end()) it = m.find(ControlState::normal);
    if (it == m.end()) return std::nullopt;
    return it->second;
}

void Button::setTitle(std::optional<std::string> title, unsigned state) {
    if (title) titles_[state] = *title;
    else titles_.erase(state);
    if (titleLabel_ && state == this->state()) titleLabel_->setText(currentTitle());
    invalidateIntrinsicContentSize();
}

std::optional<std::string> Button::title(unsigned state) const { return forState(titles_, state); }

void Button::setAttributedTitle(std::optional<AttributedString> title, unsigned state) {
    if (title) attributedTitles_[state] = *title;
    else attributedTitles_.erase(state);
    invalidateIntrinsicContentSize();
}

std::optional<AttributedString> Button::attributedTitle(unsigned state) const {
    return forState(attributedTitles_, state);
}

void Button::setTitleColor(std::optional<Color> color, unsigned state) {
    // Unlike operator[], insert_or_assign does not need a default-constructible Color.
    if (color) titleColors_.insert_or_assign(state, *color);
    else titleColors_.erase(state);
}

std::optional<Color> Button::titleColor(unsigned state) const { return forState(titleColors_, state); }

void Button::setImage(std::shared_ptr<Image> image, unsigned state) {
    if (image) images_[state] = std::move(image);
    else images_.erase(state);
    invalidateIntrinsicContentSize();
}

std::shared_ptr<Image> Button::image(unsigned state) const { return forState(images_, state).value_or(nullptr); }

// Leaves the intrinsic size alone, because background images play no part in it.
void Button::setBackgroundImage(std::shared_ptr<Image> image, unsigned state) {
    if (image) backgroundImages_[state] = std::move(image);
    else backgroundImages_.erase(state);
}

std::shared_ptr<Image> Button::backgroundImage(unsigned state) const {
    return forState(backgroundImages_, state).value_or(nullptr);
}

std::shared_ptr<Label> Button::titleLabel() {
    if (!titleLabel_) {
        titleLabel_ = std::make_shared<Label>();
        // The same default font that intrinsicContentSize() assumes while there is no label.
        titleLabel_->setFont(Font::systemFont(type_ == ButtonType::system ? 15 : 18));
        titleLabel_->setText(currentTitle());
    }
    return titleLabel_;
}

std::shared_ptr<ImageView> Button::imageView() {
    if (!imageView_) imageView_ = std::make_shared<ImageView>(currentImage());
    return imageView_;
}

// Text and image sit side by side: widths add up, the larger height counts, and 12 is added each
// way. A system button titled "OK" without label or image measures 17 by 18 in a font that is not
// bold, so it reports 29 by 30.
Size Button::intrinsicContentSize() const {
    Font font = titleLabel_ ? titleLabel_->font() : Font::systemFont(type_ == ButtonType::system ? 15 : 18);
    int lines = titleLabel_ ? titleLabel_->numberOfLines() : 1;
    std::string text;
    // An attributed title takes precedence over the plain one, but only its characters are
    // measured, in the label's font.
    if (auto at = attributedTitle(state())) text = at->string();
    else text = currentTitle().value_or("");
    Size t = measureText(text, font, lines);
    Size img;
    if (auto i = currentImage()) img = i->size();
    double w = t.width + img.width;
    double h = std::max(t.height, img.height);
    if (w == 0 && h == 0) return {30, 34};  // an empty button's platform size
    return {w + 12, h + 12};
}

Size Button::sizeThatFits(Size) const { return intrinsicContentSize(); }

// ---- ImageView ------------------------------------------------------------------------------

ImageView::ImageView(std::shared_ptr<Image> image) : image_(std::move(image)) {
    setUserInteractionEnabled(false);
    if (image_) setFrame(Rect(0, 0, image_->size().width, image_->size().height));
}

ImageView::ImageView(const Rect& frame) : View(frame) { setUserInteractionEnabled(false); }

std::string ImageView::className() const { return "UIImageView"; }

void ImageView::setImage(std::shared_ptr<Image> image) {
    if (image == image_) return;  // the same image again changes nothing (see Label::setText)
    image_ = std::move(image);
    invalidateIntrinsicContentSize();
}

Size ImageView::intrinsicContentSize() const {
    if (!image_) return {ViewNoIntrinsicMetric, ViewNoIntrinsicMetric};
    return image_->size();
}

// Without an image there is nothing to measure, so the proposed size is returned unchanged.
Size ImageView::sizeThatFits(Size size) const { return image_ ? image_->size() : size; }

// ---- ActivityIndicator ----------------------------------------------------------------------

ActivityIndicator::ActivityIndicator(Style style) : style_(style) {
    // Depends on style_, which the initializer list has already set.
    Size s = intrinsicContentSize();
    setFrame(Rect(0, 0, s.width, s.height));
    setUserInteractionEnabled(false);
    setHidden(true);
}

ActivityIndicator::ActivityIndicator(const Rect& frame) : View(frame), style_(Style::medium) {
    setUserInteractionEnabled(false);
    setHidden(true);
}

std::string ActivityIndicator::className() const { return "UIActivityIndicatorView"; }

void ActivityIndicator::setHidesWhenStopped(bool hides) {
    hidesWhenStopped_ = hides;
    // While animating, the flag is only recorded; stopAnimating() applies it.
    if (!animating_) setHidden(hides);
}

void ActivityIndicator::startAnimating() {
    animating_ = true;
    setHidden(false);
}

void ActivityIndicator::stopAnimating() {
    animating_ = false;
    // With the flag off, a stopped indicator keeps its current visibility.
    if (hidesWhenStopped_) setHidden(true);
}

Size ActivityIndicator::intrinsicContentSize() const {
    switch (style_) {
        case Style::whiteLarge: return {37, 37};
        case Style::large: return {35, 35};
        default: return {20, 20};
    }
}

// ---- ProgressView ---------------------------------------------------------------------------

ProgressView::ProgressView(Style style) : style_(style) {
    // Only the height follows from the style; the width stays 0 until a frame is set.
    setFrame(Rect(0, 0, 0, style == Style::bar ? 2.5 : 4));
    setUserInteractionEnabled(false);
}

ProgressView::ProgressView(const Rect& frame) : View(frame), style_(Style::standard) {
    setUserInteractionEnabled(false);
}

std::string ProgressView::className() const { return "UIProgressView"; }

void ProgressView::setProgress(float progress, bool) {
    // std::clamp would let NaN through, so it is turned into 0 first. The second parameter is
    // ignored: the value changes at once.
    if (std::isnan(progress)) progress = 0;
    progress_ = std::clamp(progress, 0.0f, 1.0f);
}

Size ProgressView::intrinsicContentSize() const { return {ViewNoIntrinsicMetric, style_ == Style::bar ? 2.5 : 4.0}; }

// ---- TextView -------------------------------------------------------------------------------

TextView::TextView(const Rect& frame) : View(frame) {}

std::string TextView::className() const { return "UITextView"; }

}  // namespace norvia::platform::ui
