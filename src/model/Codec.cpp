/*
 * Reads JSON text within limits on size and nesting, and turns trees, numbers and errors into
 * text. The parser's events go to one of two handlers: DomBuilder makes a tree of them, while
 * FrameDriver passes them to a stack of frames that decode as the text is read. Either handler
 * stops the parser by returning false and keeps the first message, which the parse functions hand
 * to the caller through *error. DecodeContext and EncodeContext record where in a record a failure
 * happened, and the path is joined into readable text only when a description is asked for.
 */
#include "model/Codec.h"

#include <charconv>
#include <memory>
#include <optional>
#include <type_traits>
#include <unordered_map>

#include "NorviaPlatform/Console.h"
#include "NorviaPlatform/JsonNesting.h"

namespace norvia::model {

// A push is delivered with its user info within the platform's nesting bound; whatever is delivered
// reads here.
static_assert(kMaxJsonDepth == platform::kMaxUserInfoDepth);

namespace {

// Builds a JSON tree from parser events, with nesting capped. For ordered_json it appends an
// object's members without searching the member list each time (the library's own builder does,
// which makes objects with very many members quadratic to read); duplicate keys are found through
// a hash index once an object grows past a few members. Duplicate keys keep the last value.
template <class J>
class DomBuilder {
public:
    // Selects the branch in key() at compile time: an ordered object is a vector of pairs and
    // needs its own duplicate search, while the other type's map finds duplicates itself.
    static constexpr bool kOrdered = std::is_same_v<J, Json>;

    // outerDepth: containers already open around this tree (when it is part of a larger one).
    DomBuilder(J& root, std::size_t maxDepth, std::size_t outerDepth = 0)
        : root_(root), maxDepth_(maxDepth), outerDepth_(outerDepth) {}

    bool null() { return put(J(nullptr)); }
    bool boolean(bool b) { return put(J(b)); }
    bool number_integer(typename J::number_integer_t v) { return put(J(v)); }
    bool number_unsigned(typename J::number_unsigned_t v) { return put(J(v)); }
    bool number_float(typename J::number_float_t v, const typename J::string_t& text) {
        // JSON has no form for infinity or NaN, so such a value ends the parse instead of entering
        // the tree.
        if (!std::isfinite(v)) return refuse("number out of range: " + text);
        return put(J(v));
    }
    // Moves the text out of the parser's buffer, which the SAX interface permits, and so spares a
    // copy.
    bool string(typename J::string_t& s) { return put(J(std::move(s))); }
    bool binary(typename J::binary_t&) { return refuse("binary values are not JSON"); }

    bool start_object(std::size_t) { return open(J::object()); }
    // Points slot_ at the member that the next value will fill. In {"a":1,"b":2,"a":3} the second
    // "a" finds the first one again, so 3 replaces 1 and "a" keeps its place ahead of "b".
    bool key(typename J::string_t& k) {
        Frame& f = frames_.back();
        auto& members = *f.value->template get_ptr<typename J::object_t*>();
        if constexpr (!kOrdered) {
            auto [it, inserted] = members.emplace(std::move(k), J());
            if (!inserted) it->second = J();
            slot_ = &it->second;
        } else {
            constexpr std::size_t kLinearLimit = 16;
            // Goes through an iterator because the ordered object's own operator[] looks up keys,
            // not positions.
            auto at = [&](std::size_t i) -> auto& { return *(members.begin() + static_cast<std::ptrdiff_t>(i)); };
            // Up to 16 members are searched one by one; the 17th key finds 16 present and builds
            // the index from them.
            if (!f.index && members.size() >= kLinearLimit) {
                f.index = std::make_unique<std::unordered_map<std::string, std::size_t>>();
                for (std::size_t i = 0; i < members.size(); ++i) f.index->emplace(at(i).first, i);
            }
            if (f.index) {
                auto found = f.index->find(k);
                if (found != f.index->end()) {
                    slot_ = &at(found->second).second;
                    return true;
                }
                // The size before the append is the position the new member gets. The key is
                // copied here because the append below moves it away.
                f.index->emplace(k, members.size());
            } else {
                for (auto& member : members) {
                    if (member.first == k) {
                        slot_ = &member.second;
                        return true;
                    }
                }
            }
            // The append may move the whole member list, so slot_ is taken again afterwards.
            members.emplace_back(std::move(k), J());
            slot_ = &members.back().second;
        }
        return true;
    }
    bool end_object() { return close(); }
    bool start_array(std::size_t) { return open(J::array()); }
    bool end_array() { return close(); }

    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) {
        if (message_.empty()) message_ = e.what();
        return false;
    }

    const std::string& message() const { return message_; }

private:
    // An open container and, for a large ordered object, its keys' positions. The pointer stays
    // valid because only the innermost container grows: its parents' lists cannot move while it is
    // open. Positions stay valid because members are never removed.
    struct Frame {
        J* value;
        std::unique_ptr<std::unordered_map<std::string, std::size_t>> index;
    };

    bool refuse(std::string why) {
        if (message_.empty()) message_ = std::move(why);
        return false;
    }
    // Stores a value where it belongs and returns its address: the root when nothing is open, the
    // end of an open array, or the slot chosen by the last key().
    J* place(J&& v) {
        if (frames_.empty()) {
            root_ = std::move(v);
            return &root_;
        }
        J* top = frames_.back().value;
        if (top->is_array()) {
            auto& arr = *top->template get_ptr<typename J::array_t*>();
            arr.push_back(std::move(v));
            return &arr.back();
        }
        *slot_ = std::move(v);
        // slot_ is current here because the parser reports a key before each member's value, also
        // after a nested container has closed.
        return slot_;
    }
    bool put(J&& v) {
        place(std::move(v));
        return true;
    }
    bool open(J&& container) {
        // With maxDepth_ 2 and outerDepth_ 0, [[1]] is read and a third opening bracket is
        // refused. Scalars do not count as a level.
        if (outerDepth_ + frames_.size() >= maxDepth_)
            return refuse("nesting deeper than " + std::to_string(maxDepth_) + " levels");
        // Placed before its frame is pushed, since place() takes the top frame as the parent.
        J* p = place(std::move(container));
        frames_.push_back(Frame{p, nullptr});
        return true;
    }
    bool close() {
        frames_.pop_back();
        return true;
    }

    J& root_;
    std::size_t maxDepth_;
    std::size_t outerDepth_;
    std::vector<Frame> frames_;
    // Null until the first key; used only while an object is the innermost container.
    J* slot_ = nullptr;
    std::string message_;
};

// Parser events handed to the frames of a value decoded while it is read: each container that is
// read has its frame on the stack; a container that nothing reads is passed over, its depth still
// counted. Depth and number checks are DomBuilder's, with its messages.
class FrameDriver {
public:
    using J = nlohmann::json;

    FrameDriver(detail::StreamFrame& root, std::size_t maxDepth)
        : root_(root), frames_(root.state().frames), maxDepth_(maxDepth) {}
    // Frames still open when the text ends early go with the reading.
    ~FrameDriver() {
        while (!frames_.empty()) frames_.pop();
    }
    // A copy would share the same frame stack, and both destructors would empty it.
    FrameDriver(const FrameDriver&) = delete;
    FrameDriver& operator=(const FrameDriver&) = delete;

    // flush() comes first so that a container just started has its frame before its first value
    // arrives. The comma expression drops whatever the frame's call returns, so the parser reads
    // on.
    bool null() { return flush() && (passing_ || (top().scalar(J(nullptr)), true)); }
    bool boolean(bool v) { return flush() && (passing_ || (top().scalar(J(v)), true)); }
    bool number_integer(J::number_integer_t v) { return flush() && (passing_ || (top().scalar(J(v)), true)); }
    bool number_unsigned(J::number_unsigned_t v) { return flush() && (passing_ || (top().scalar(J(v)), true)); }
    bool number_float(J::number_float_t v, const J::string_t& text) {
        if (!flush()) return false;
        // Tested before passing_, so a number out of range fails the text even inside a member
        // that nothing reads.
        if (!std::isfinite(v)) return refuse("number out of range: " + text);
        return passing_ || (top().scalar(J(v)), true);
    }
    bool string(J::string_t& v) { return flush() && (passing_ || (top().string(std::move(v)), true)); }
    bool binary(J::binary_t&) { return refuse("binary values are not JSON"); }

    bool start_object(std::size_t) { return flush() && begin(false); }
    bool start_array(std::size_t) { return flush() && begin(true); }
    bool end_object() { return end(); }
    bool end_array() { return end(); }
    bool key(J::string_t& k) {
        if (!flush()) return false;
        if (!passing_) top().key(k);
        return true;
    }

    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) {
        if (message_.empty()) message_ = e.what();
        return false;
    }
    const std::string& message() const { return message_; }

private:
    // The root frame is not on the stack; it receives the events while the stack is empty.
    detail::StreamFrame& top() { return frames_.empty() ? root_ : *frames_.top(); }
    bool refuse(std::string why) {
        if (message_.empty()) message_ = std::move(why);
        return false;
    }
    // A container that starts is opened with the next event, unless that ends it: an empty one may be
    // taken by the frame around it without a frame of its own (a long list of {} costs little more
    // than reading it).
    bool begin(bool isArray) {
        // Checked here as well as in open(), because an empty container may end without ever
        // reaching open().
        if (depth_ >= maxDepth_) return refuse("nesting deeper than " + std::to_string(maxDepth_) + " levels");
        pending_ = isArray ? Pending::array : Pending::object;
        return true;
    }
    bool flush() {
        if (pending_ == Pending::none) return true;
        const bool isArray = pending_ == Pending::array;
        pending_ = Pending::none;
        return open(isArray);
    }
    // A container still pending at its end is empty. In {"a":[]} the key opens the object, the
    // array stays pending, and its end offers it to the object's frame through empty(); if that
    // declines, the array is opened and closed at once.
    bool end() {
        if (pending_ == Pending::none) return close();
        const bool isArray = pending_ == Pending::array;
        pending_ = Pending::none;
        if (passing_ || top().empty(isArray)) return true;
        return open(isArray) && close();
    }
    bool open(bool isArray) {
        if (depth_ >= maxDepth_) return refuse("nesting deeper than " + std::to_string(maxDepth_) + " levels");
        ++depth_;
        // Inside an unread container only the counts move. For an unread {"x":[[1]]} passing_ goes
        // 1, 2, 3 and back to 0 at the last brace, and depth_ rises and falls by the same three.
        if (passing_) {
            ++passing_;
            return true;
        }
        if (!top().open(isArray)) passing_ = 1;  // else its frame is on the stack now
        return true;
    }
    bool close() {
        --depth_;
        if (passing_) {
            --passing_;
            return true;
        }
        // The order matters: finish() needs the frame alive, pop() destroys it, and only then is
        // top() the surrounding frame that must hear the outcome.
        auto failure = frames_.top()->finish();
        frames_.pop();
        top().closed(std::move(failure));
        return true;
    }

    detail::StreamFrame& root_;
    detail::FrameStack& frames_;
    std::size_t maxDepth_;
    std::size_t depth_ = 0;
    std::size_t passing_ = 0;  // containers open inside one that nothing reads
    enum class Pending : unsigned char { none, object, array };
    Pending pending_ = Pending::none;  // a container started, not yet opened
    std::string message_;
};

template <class J>
std::optional<J> parseAs(std::string_view text, std::string* error, ParseLimits limits) {
    // Checked before any parsing; a text of exactly maxBytes is still accepted.
    if (text.size() > limits.maxBytes) {
        if (error)
            *error = "text of " + std::to_string(text.size()) + " bytes exceeds the limit of " +
                     std::to_string(limits.maxBytes);
        return std::nullopt;
    }
    try {
        J root;
        DomBuilder<J> builder(root, limits.maxDepth);
        // The parser also requires the text to end after the value, so trailing content fails. A
        // partly built root is dropped with this scope.
        if (J::sax_parse(text.data(), text.data() + text.size(), &builder)) return root;
        if (error) *error = builder.message().empty() ? std::string("malformed JSON") : builder.message();
    } catch (const std::exception& e) {
        if (error) *error = e.what();
    } catch (...) {
        if (error) *error = "unknown failure while reading JSON";
    }
    return std::nullopt;
}

const char* kindName(DecodeError::Kind kind) {
    switch (kind) {
        case DecodeError::Kind::keyNotFound: return "keyNotFound";
        case DecodeError::Kind::valueNotFound: return "valueNotFound";
        case DecodeError::Kind::typeMismatch: return "typeMismatch";
        case DecodeError::Kind::dataCorrupted: return "dataCorrupted";
    }
    // Reached only by a value outside the enumerators.
    return "dataCorrupted";
}

std::string joinPath(const std::vector<std::string>& path) {
    std::string out;
    for (const auto& step : path) {
        // A dot separates keys but not indexes: "items", "[3]", "md" gives items[3].md. The
        // empty() test keeps front() from being called on an empty key.
        if (!out.empty() && (step.empty() || step.front() != '[')) out += '.';
        out += step;
    }
    return out;
}

}  // namespace

bool withinDepth(const Json& value, std::size_t maxDepth) { return platform::jsonDepthWithin(value, maxDepth); }
bool withinDepth(const nlohmann::json& value, std::size_t maxDepth) {
    return platform::jsonDepthWithin(value, maxDepth);
}

std::optional<Json> parseJson(std::string_view text, std::string* error, ParseLimits limits) {
    return parseAs<Json>(text, error, limits);
}

namespace detail {
// Same reading as parseJson(), but into the type whose members are sorted by key, so the text's
// member order is lost.
std::optional<nlohmann::json> parseForDecoding(std::string_view text, std::string* error, ParseLimits limits) {
    return parseAs<nlohmann::json>(text, error, limits);
}

FrameStack::~FrameStack() {
    while (!entries_.empty()) pop();
}

// Frames live in raw memory, so the destructor is called by hand; only a frame with a heap block
// of its own has memory to free, and a slot is kept for the next frame at that depth.
void FrameStack::pop() {
    // Copied, not referenced, because pop_back() ends the entry.
    const Entry top = entries_.back();
    entries_.pop_back();
    top.frame->~StreamFrame();
    if (top.heap) ::operator delete(top.heap);
}

// The slot of the next frame: one per depth, made when that depth is first reached.
void* FrameStack::slot() {
    // Has to be asked for before the new frame's entry is added: with two frames open this gives
    // the third slot. Slots are allocated one by one, so growing the list never moves a frame that
    // is in use.
    const std::size_t depth = entries_.size();
    while (slots_.size() <= depth) slots_.push_back(std::make_unique<Slot>());
    return slots_[depth]->bytes;
}

// True means the text was read to its end within the limits. What a frame finds wrong with its
// contents travels by closed() to the frame around it, not through this result. After false, root
// may already have taken some values.
bool parseInto(std::string_view text, StreamFrame& root, std::string* error, ParseLimits limits) {
    if (text.size() > limits.maxBytes) {
        if (error)
            *error = "text of " + std::to_string(text.size()) + " bytes exceeds the limit of " +
                     std::to_string(limits.maxBytes);
        return false;
    }
    try {
        FrameDriver driver(root, limits.maxDepth);
        if (nlohmann::json::sax_parse(text.data(), text.data() + text.size(), &driver)) return true;
        if (error) *error = driver.message().empty() ? std::string("malformed JSON") : driver.message();
    } catch (const std::exception& e) {
        if (error) *error = e.what();
    } catch (...) {
        if (error) *error = "unknown failure while reading JSON";
    }
    return false;
}
}  // namespace detail

// Gives, for example, typeMismatch at "items[3].w": followed by the message; a failure at the top
// level leaves out the path.
std::string DecodeError::description() const {
    std::string out = kindName(kind);
    if (!codingPath.empty()) out += " at \"" + joinPath(codingPath) + "\"";
    out += ": ";
    out += debugDescription;
    return out;
}

std::string EncodeError::description() const {
    std::string out = "invalidValue";
    if (!codingPath.empty()) out += " at \"" + joinPath(codingPath) + "\"";
    out += ": ";
    out += debugDescription;
    return out;
}

// Copies the current path into the error, replacing any earlier failure, so the last one is what
// report() prints. It returns false so that a caller can fail and return in one statement.
bool DecodeContext::fail(DecodeError::Kind kind, std::string message) {
    error_.kind = kind;
    error_.debugDescription = std::move(message);
    error_.codingPath.clear();
    error_.codingPath.reserve(path_.size());
    for (const auto& step : path_) {
        if (step.isIndex) error_.codingPath.push_back("[" + std::to_string(step.index) + "]");
        else error_.codingPath.emplace_back(step.key);
    }
    return false;
}

void DecodeContext::report() const {
    if (!quiet_) platform::console::print(error_.description());
}

// Keeps the first failure and its path, unlike DecodeContext::fail(); later calls change nothing
// but still return false.
bool EncodeContext::fail(std::string message) {
    if (!failed_) {
        failed_ = true;
        error_.codingPath = path_;
        error_.debugDescription = std::move(message);
    }
    return false;
}

namespace detail {

std::string numberText(double d) {
    // Written out here so that a NaN's sign bit cannot show in the text.
    if (std::isnan(d)) return "nan";
    if (std::isinf(d)) return d > 0 ? "inf" : "-inf";
    // The shortest text that reads back as the same double needs at most 24 characters, so the
    // conversion cannot run out of room. It ignores the locale: 0.1 gives "0.1" everywhere.
    char buf[64];
    auto res = std::to_chars(buf, buf + sizeof buf, d);
    return std::string(buf, res.ptr);
}

std::string dumpJson(const Json& j, EncodeOptions options) {
    std::string text;
    try {
        // Compact output; bytes that are not valid UTF-8 become the replacement character instead
        // of making dump() throw.
        text = j.dump(-1, ' ', false, Json::error_handler_t::replace);
    } catch (...) {
        // An empty result can only mean failure, since no JSON value is written as empty text.
        return std::string();
    }
    if (!options.escapeSlashes) return text;
    // Outside strings JSON text holds no "/", so every slash is inside a string.
    std::string out;
    // Each escaped slash adds one byte, so up to 16 of them fit without growing the string: "a/b"
    // becomes "a\/b".
    out.reserve(text.size() + 16);
    for (char c : text) {
        if (c == '/') out += "\\/";
        else out += c;
    }
    return out;
}

}  // namespace detail

// Turns a record's encoded text back into a tree. It is read under parseJson()'s default limits,
// so an encoding that is too long or too deeply nested fails here.
std::optional<Json> dictionaryFromEncoding(std::optional<std::string> encoded, std::string* error) {
    if (!encoded) return std::nullopt;  // *error already holds the encoding failure
    std::string parseError;
    auto j = parseJson(*encoded, &parseError);
    if (!j) {
        if (error) *error = parseError;
        return std::nullopt;
    }
    // A record that encodes as an array or a bare value is well-formed JSON but has no dictionary
    // form.
    if (!j->is_object()) {
        if (error) *error = "the encoded value is not a dictionary";
        return std::nullopt;
    }
    return j;
}

}  // namespace norvia::model
