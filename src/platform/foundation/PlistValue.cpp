#include "NorviaPlatform/PlistValue.h"
#include "NorviaPlatform/Unicode.h"

#include <plist/plist.h>

#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <vector>

namespace norvia::platform {

namespace {

// Key of the one-entry dictionary that carries a value in binary form: the binary writer only
// accepts containers at the root.
constexpr const char* kWrapKey = "v";

struct NodeDeleter {
    void operator()(void* n) const {
        if (n) plist_free(static_cast<plist_t>(n));
    }
};
using Node = std::unique_ptr<void, NodeDeleter>;

bool validUtf8WithoutNul(const std::string& s) { return s.find('\0') == std::string::npos && isValidUTF8(s); }

// Checks a binary property list before libplist reads it. libplist 2.2 fails an assertion (and
// aborts the process) on a UTF-16 string or key holding U+0000, and follows references without
// bounds; one corrupted row must not take down every process that reads it. Checked: the trailer
// and offset table, each object's header and extent, references to existing objects, no NUL in
// any string and no unpaired UTF-16 surrogate, nesting no deeper than kMaxNesting, and containers reached once only
// (libplist's writer never shares containers; sharing is how a small row becomes a cycle or a huge tree).
class BinaryPlistCheck {
public:
    static constexpr int kMaxNesting = 128;

    explicit BinaryPlistCheck(const std::string& bytes)
        : data_(reinterpret_cast<const unsigned char*>(bytes.data())), size_(bytes.size()) {}

    bool wellFormed() {
        constexpr size_t kHeader = 8, kTrailer = 32;
        if (size_ < kHeader + 1 + kTrailer || std::memcmp(data_, "bplist00", kHeader) != 0) return false;
        const size_t trailer = size_ - kTrailer;
        offsetSize_ = data_[trailer + 6];
        refSize_ = data_[trailer + 7];
        const uint64_t count = bigEndian(trailer + 8, 8);
        const uint64_t top = bigEndian(trailer + 16, 8);
        const uint64_t table = bigEndian(trailer + 24, 8);
        if (offsetSize_ < 1 || offsetSize_ > 8 || refSize_ < 1 || refSize_ > 8) return false;
        if (count == 0 || top >= count || table <= kHeader || table > trailer) return false;
        if (count > (trailer - table) / offsetSize_) return false;
        objectsEnd_ = static_cast<size_t>(table);
        offsets_.resize(static_cast<size_t>(count));
        for (size_t i = 0; i < offsets_.size(); ++i) {
            const uint64_t at = bigEndian(objectsEnd_ + i * offsetSize_, offsetSize_);
            if (at < kHeader || at >= objectsEnd_) return false;
            offsets_[i] = static_cast<size_t>(at);
        }
        return walk(static_cast<size_t>(top));
    }

private:
    struct Object {
        bool container = false;
        size_t refs = 0;    // references that follow the header
        size_t refsAt = 0;  // where they start
    };

    uint64_t bigEndian(size_t at, size_t width) const {
        uint64_t v = 0;
        for (size_t i = 0; i < width; ++i) v = (v << 8) | data_[at + i];
        return v;
    }

    bool fits(size_t at, uint64_t length) const { return at <= objectsEnd_ && length <= objectsEnd_ - at; }

    // The count of an object's header: the low nibble, or an integer object after the marker.
    bool count(size_t& at, uint64_t& n) const {
        const unsigned info = data_[at] & 0x0F;
        ++at;
        if (info != 0x0F) {
            n = info;
            return true;
        }
        if (!fits(at, 1) || (data_[at] & 0xF0) != 0x10 || (data_[at] & 0x0F) > 3) return false;
        const size_t width = size_t{1} << (data_[at] & 0x0F);
        ++at;
        if (!fits(at, width)) return false;
        n = bigEndian(at, width);
        at += width;
        return true;
    }

    bool parse(size_t index, Object& object) const {
        size_t at = offsets_[index];
        const unsigned marker = data_[at];
        const unsigned info = marker & 0x0F;
        uint64_t n = 0;
        switch (marker >> 4) {
            case 0x0:  // null, false, true, fill
                return info == 0x0 || info == 0x8 || info == 0x9 || info == 0xF;
            case 0x1:  // integer of 1, 2, 4, 8 or 16 bytes
                return info <= 4 && fits(at + 1, uint64_t{1} << info);
            case 0x2:  // real of 4 or 8 bytes
                return (info == 2 || info == 3) && fits(at + 1, uint64_t{1} << info);
            case 0x3:  // date
                return info == 3 && fits(at + 1, 8);
            case 0x4:  // data
                return count(at, n) && fits(at, n);
            case 0x5:  // ASCII string
                return count(at, n) && fits(at, n) && std::memchr(data_ + at, 0, static_cast<size_t>(n)) == nullptr;
            case 0x6: {  // UTF-16 string, n code units, big-endian; no NUL, surrogates in pairs
                if (!count(at, n) || n > objectsEnd_ / 2 || !fits(at, n * 2)) return false;
                bool highSurrogate = false;
                for (size_t i = 0; i < n; ++i) {
                    const unsigned unit = (unsigned{data_[at + 2 * i]} << 8) | data_[at + 2 * i + 1];
                    const bool low = unit >= 0xDC00 && unit <= 0xDFFF;
                    if (unit == 0 || low != highSurrogate) return false;
                    highSurrogate = unit >= 0xD800 && unit <= 0xDBFF;
                }
                return !highSurrogate;
            }
            case 0x8:  // UID
                return fits(at + 1, info + 1);
            case 0xA:    // array
            case 0xC:    // set
            case 0xD: {  // dictionary: n keys, then n values
                if (!count(at, n)) return false;
                const uint64_t refs = (marker >> 4) == 0xD ? n * 2 : n;
                if (n > objectsEnd_ || refs > objectsEnd_ / refSize_ || !fits(at, refs * refSize_)) return false;
                object.container = true;
                object.refs = static_cast<size_t>(refs);
                object.refsAt = at;
                return true;
            }
            default: return false;
        }
    }

    // Depth-first from the top object, with an explicit stack (the input decides the depth).
    bool walk(size_t top) {
        enum : unsigned char { Unseen, Open, Done };
        std::vector<unsigned char> state(offsets_.size(), Unseen);
        struct Frame {
            Object object;
            size_t next = 0;
        };
        std::vector<Frame> stack;
        std::vector<bool> container(offsets_.size(), false);
        auto enter = [&](size_t index) {
            if (state[index] == Open) return false;              // a cycle
            if (state[index] == Done) return !container[index];  // a shared leaf, or a shared container
            Object object;
            if (!parse(index, object)) return false;
            container[index] = object.container;
            if (!object.container) {
                state[index] = Done;
                return true;
            }
            if (stack.size() >= kMaxNesting) return false;
            state[index] = Open;
            stack.push_back(Frame{object, 0});
            indices_.push_back(index);
            return true;
        };
        if (!enter(top)) return false;
        while (!stack.empty()) {
            Frame& frame = stack.back();
            if (frame.next == frame.object.refs) {
                state[indices_.back()] = Done;
                indices_.pop_back();
                stack.pop_back();
                continue;
            }
            const uint64_t ref = bigEndian(frame.object.refsAt + frame.next * refSize_, refSize_);
            ++frame.next;
            if (ref >= offsets_.size() || !enter(static_cast<size_t>(ref))) return false;
        }
        return true;
    }

    const unsigned char* data_;
    size_t size_;
    size_t offsetSize_ = 0, refSize_ = 0, objectsEnd_ = 0;
    std::vector<size_t> offsets_;
    std::vector<size_t> indices_;  // the object of each open frame
};

plist_t toNode(const PlistValue& value) {
    switch (value.type()) {
        case PlistValue::Type::Bool: return plist_new_bool(*value.getIf<bool>() ? 1 : 0);
        case PlistValue::Type::Integer:
            // Stored as the two's-complement bit pattern; eight-byte integers are signed in the format.
            return plist_new_uint(static_cast<uint64_t>(*value.getIf<int64_t>()));
        case PlistValue::Type::Double: return plist_new_real(*value.getIf<double>());
        case PlistValue::Type::String: return plist_new_string(value.getIf<std::string>()->c_str());
        case PlistValue::Type::StringArray: {
            plist_t arr = plist_new_array();
            for (const auto& s : *value.getIf<PlistStringArray>())
                plist_array_append_item(arr, plist_new_string(s.c_str()));
            return arr;
        }
        case PlistValue::Type::Dictionary: {
            plist_t dict = plist_new_dict();
            for (const auto& [k, v] : *value.getIf<PlistDictionary>()) plist_dict_set_item(dict, k.c_str(), toNode(v));
            return dict;
        }
    }
    return nullptr;
}

std::string nodeString(plist_t node) {
    char* s = nullptr;
    plist_get_string_val(node, &s);
    std::string out = s ? s : "";
    std::free(s);
    return out;
}

// Converts a node; absent for types outside the model. Dictionaries drop such entries.
std::optional<PlistValue> fromNode(plist_t node, int depth) {
    if (!node || depth > 64) return std::nullopt;
    switch (plist_get_node_type(node)) {
        case PLIST_BOOLEAN: {
            uint8_t b = 0;
            plist_get_bool_val(node, &b);
            return std::optional<PlistValue>(std::in_place, b != 0);
        }
        case PLIST_UINT: {
            uint64_t u = 0;
            plist_get_uint_val(node, &u);
            return std::optional<PlistValue>(std::in_place, static_cast<int64_t>(u));
        }
        case PLIST_REAL: {
            double d = 0;
            plist_get_real_val(node, &d);
            return std::optional<PlistValue>(std::in_place, d);
        }
        case PLIST_STRING: return std::optional<PlistValue>(std::in_place, nodeString(node));
        case PLIST_ARRAY: {
            PlistStringArray out;
            uint32_t n = plist_array_get_size(node);
            out.reserve(n);
            for (uint32_t i = 0; i < n; ++i) {
                plist_t item = plist_array_get_item(node, i);
                if (plist_get_node_type(item) != PLIST_STRING) return std::nullopt;
                out.push_back(nodeString(item));
            }
            return std::optional<PlistValue>(std::in_place, std::move(out));
        }
        case PLIST_DICT: {
            PlistDictionary out;
            plist_dict_iter it = nullptr;
            plist_dict_new_iter(node, &it);
            if (!it) return std::optional<PlistValue>(std::in_place, std::move(out));
            for (;;) {
                char* key = nullptr;
                plist_t val = nullptr;
                plist_dict_next_item(node, it, &key, &val);
                if (!val) {
                    std::free(key);
                    break;
                }
                if (key) {
                    if (auto v = fromNode(val, depth + 1)) out.insert_or_assign(key, std::move(*v));
                }
                std::free(key);
            }
            std::free(it);
            return std::optional<PlistValue>(std::in_place, std::move(out));
        }
        default: return std::nullopt;
    }
}

}  // namespace

bool PlistValue::isEncodable() const {
    switch (type()) {
        case Type::String: return validUtf8WithoutNul(*getIf<std::string>());
        case Type::StringArray:
            for (const auto& s : *getIf<PlistStringArray>())
                if (!validUtf8WithoutNul(s)) return false;
            return true;
        case Type::Dictionary:
            for (const auto& [k, v] : *getIf<PlistDictionary>())
                if (!validUtf8WithoutNul(k) || !v.isEncodable()) return false;
            return true;
        default: return true;
    }
}

std::optional<std::string> PlistValue::toBinary() const {
    if (!isEncodable()) return std::nullopt;
    Node root(plist_new_dict());
    plist_dict_set_item(root.get(), kWrapKey, toNode(*this));
    char* bin = nullptr;
    uint32_t len = 0;
    plist_to_bin(root.get(), &bin, &len);
    if (!bin) return std::nullopt;
    std::string out(bin, len);
    plist_to_bin_free(bin);
    return out;
}

std::optional<PlistValue> PlistValue::fromBinary(const std::string& bytes) {
    if (bytes.size() > std::numeric_limits<uint32_t>::max()) return std::nullopt;
    if (!plist_is_binary(bytes.data(), static_cast<uint32_t>(bytes.size()))) return std::nullopt;
    if (!BinaryPlistCheck(bytes).wellFormed()) return std::nullopt;
    plist_t raw = nullptr;
    plist_from_bin(bytes.data(), static_cast<uint32_t>(bytes.size()), &raw);
    Node root(raw);
    if (!root || plist_get_node_type(root.get()) != PLIST_DICT) return std::nullopt;
    auto value = fromNode(plist_dict_get_item(root.get(), kWrapKey), 0);
    // Text that is not UTF-8 (an ASCII string with high bytes, a lone UTF-16 surrogate) is no value
    // this suite ever stored: the row is corrupted.
    if (!value || !value->isEncodable()) return std::nullopt;
    return value;
}

std::optional<std::string> PlistValue::toXML() const {
    if (!isEncodable() || (!isDictionary() && !isStringArray())) return std::nullopt;
    Node root(toNode(*this));
    char* xml = nullptr;
    uint32_t len = 0;
    plist_to_xml(root.get(), &xml, &len);
    if (!xml) return std::nullopt;
    std::string out(xml, len);
    plist_to_xml_free(xml);
    return out;
}

std::optional<PlistValue> PlistValue::parse(const std::string& bytes) {
    if (bytes.empty() || bytes.size() > std::numeric_limits<uint32_t>::max()) return std::nullopt;
    plist_t raw = nullptr;
    plist_from_memory(bytes.data(), static_cast<uint32_t>(bytes.size()), &raw);
    Node root(raw);
    return fromNode(root.get(), 0);
}

}  // namespace norvia::platform
