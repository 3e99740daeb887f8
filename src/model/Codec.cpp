#include "model/Codec.h"

#include <charconv>
#include <memory>
#include <unordered_map>

#include "NorviaPlatform/Console.h"

namespace norvia::model {

namespace {

// Builds an ordered_json tree from parser events. Unlike the library's own builder it appends an
// object's members without searching the member list each time (that search makes objects with
// very many members quadratic to read); duplicate keys are found through a hash index once an
// object grows past a few members, and keep the last value. Nesting is capped.
class DomBuilder {
public:
    DomBuilder(Json& root, std::size_t maxDepth) : root_(root), maxDepth_(maxDepth) {}

    bool null() { return put(Json(nullptr)); }
    bool boolean(bool b) { return put(Json(b)); }
    bool number_integer(Json::number_integer_t v) { return put(Json(v)); }
    bool number_unsigned(Json::number_unsigned_t v) { return put(Json(v)); }
    bool number_float(Json::number_float_t v, const Json::string_t& text) {
        if (!std::isfinite(v)) return refuse("number out of range: " + text);
        return put(Json(v));
    }
    bool string(Json::string_t& s) { return put(Json(std::move(s))); }
    bool binary(Json::binary_t&) { return refuse("binary values are not JSON"); }

    bool start_object(std::size_t) { return open(Json::object()); }
    bool key(Json::string_t& k) {
        Frame& f = frames_.back();
        auto& members = *f.value->get_ptr<Json::object_t*>();
        constexpr std::size_t kLinearLimit = 16;
        if (!f.index && members.size() >= kLinearLimit) {
            f.index = std::make_unique<std::unordered_map<std::string, std::size_t>>();
            for (std::size_t i = 0; i < members.size(); ++i) f.index->emplace((members.begin() + static_cast<std::ptrdiff_t>(i))->first, i);
        }
        if (f.index) {
            auto found = f.index->find(k);
            if (found != f.index->end()) {
                slot_ = &(members.begin() + static_cast<std::ptrdiff_t>(found->second))->second;
                return true;
            }
        } else {
            for (auto& member : members) {
                if (member.first == k) {
                    slot_ = &member.second;
                    return true;
                }
            }
        }
        if (f.index) f.index->emplace(k, members.size());
        members.emplace_back(std::move(k), Json());
        slot_ = &members.back().second;
        return true;
    }
    bool end_object() { return close(); }
    bool start_array(std::size_t) { return open(Json::array()); }
    bool end_array() { return close(); }

    bool parse_error(std::size_t, const std::string&, const Json::exception& e) {
        if (message_.empty()) message_ = e.what();
        return false;
    }

    const std::string& message() const { return message_; }

private:
    struct Frame {
        Json* value;
        std::unique_ptr<std::unordered_map<std::string, std::size_t>> index;
    };

    bool refuse(std::string why) {
        if (message_.empty()) message_ = std::move(why);
        return false;
    }
    Json* place(Json&& v) {
        if (frames_.empty()) {
            root_ = std::move(v);
            return &root_;
        }
        Json* top = frames_.back().value;
        if (top->is_array()) {
            auto& arr = *top->get_ptr<Json::array_t*>();
            arr.push_back(std::move(v));
            return &arr.back();
        }
        *slot_ = std::move(v);
        return slot_;
    }
    bool put(Json&& v) {
        place(std::move(v));
        return true;
    }
    bool open(Json&& container) {
        if (frames_.size() >= maxDepth_) return refuse("nesting deeper than " + std::to_string(maxDepth_) + " levels");
        Json* p = place(std::move(container));
        frames_.push_back(Frame{p, nullptr});
        return true;
    }
    bool close() {
        frames_.pop_back();
        return true;
    }

    Json& root_;
    std::size_t maxDepth_;
    std::vector<Frame> frames_;
    Json* slot_ = nullptr;
    std::string message_;
};

const char* kindName(DecodeError::Kind kind) {
    switch (kind) {
        case DecodeError::Kind::keyNotFound: return "keyNotFound";
        case DecodeError::Kind::valueNotFound: return "valueNotFound";
        case DecodeError::Kind::typeMismatch: return "typeMismatch";
        case DecodeError::Kind::dataCorrupted: return "dataCorrupted";
    }
    return "dataCorrupted";
}

std::string joinPath(const std::vector<std::string>& path) {
    std::string out;
    for (const auto& step : path) {
        if (!out.empty() && (step.empty() || step.front() != '[')) out += '.';
        out += step;
    }
    return out;
}

}  // namespace

std::optional<Json> parseJson(std::string_view text, std::string* error, ParseLimits limits) {
    if (text.size() > limits.maxBytes) {
        if (error) *error = "text of " + std::to_string(text.size()) + " bytes exceeds the limit of " +
                            std::to_string(limits.maxBytes);
        return std::nullopt;
    }
    try {
        Json root;
        DomBuilder builder(root, limits.maxDepth);
        if (Json::sax_parse(text.data(), text.data() + text.size(), &builder)) return root;
        if (error) *error = builder.message().empty() ? std::string("malformed JSON") : builder.message();
    } catch (const std::exception& e) {
        if (error) *error = e.what();
    } catch (...) {
        if (error) *error = "unknown failure while reading JSON";
    }
    return std::nullopt;
}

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

void DecodeContext::report() const { platform::console::print(error_.description()); }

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
    if (std::isnan(d)) return "nan";
    if (std::isinf(d)) return d > 0 ? "inf" : "-inf";
    char buf[64];
    auto res = std::to_chars(buf, buf + sizeof buf, d);
    return std::string(buf, res.ptr);
}

std::string dumpJson(const Json& j, EncodeOptions options) {
    std::string text;
    try {
        text = j.dump(-1, ' ', false, Json::error_handler_t::replace);
    } catch (...) {
        return std::string();
    }
    if (!options.escapeSlashes) return text;
    // Outside strings JSON text holds no "/", so every slash is inside a string.
    std::string out;
    out.reserve(text.size() + 16);
    for (char c : text) {
        if (c == '/') out += "\\/";
        else out += c;
    }
    return out;
}

}  // namespace detail

std::optional<Json> dictionaryFromEncoding(std::optional<std::string> encoded, std::string* error) {
    if (!encoded) return std::nullopt;  // *error already holds the encoding failure
    std::string parseError;
    auto j = parseJson(*encoded, &parseError);
    if (!j) {
        if (error) *error = parseError;
        return std::nullopt;
    }
    if (!j->is_object()) {
        if (error) *error = "the encoded value is not a dictionary";
        return std::nullopt;
    }
    return j;
}

}  // namespace norvia::model
