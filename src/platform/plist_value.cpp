/*
 * Converts PlistValue trees to and from libplist nodes, and through those to binary or XML bytes.
 * Writing goes through isEncodable first, then toNode builds the node tree and libplist turns it
 * into bytes; reading lets libplist parse the bytes and fromNode copies the result out. A Node
 * holds the root in both directions, so the tree is freed on every return path. toBinary and
 * fromBinary are a pair that share the wrapping dictionary, while toXML and parse work on the bare
 * root.
 */
#include "NorviaPlatform/PlistValue.h"
#include "NorviaPlatform/Unicode.h"

#include <plist/plist.h>

#include <cstdlib>
#include <limits>
#include <memory>

namespace norvia::platform {

namespace {

// Key of the one-entry dictionary that carries a value in binary form: the binary writer only
// accepts containers at the root.
constexpr const char* kWrapKey = "v";

// Freeing a node frees everything below it, so a Node may hold only a root: a child belongs to its
// container.
struct NodeDeleter {
    void operator()(void* n) const {
        if (n) plist_free(static_cast<plist_t>(n));
    }
};
using Node = std::unique_ptr<void, NodeDeleter>;

// libplist takes text as C strings, so "a", a NUL and "b" would be stored as just "a"; such text
// is refused instead of being shortened.
bool validUtf8WithoutNul(const std::string& s) { return s.find('\0') == std::string::npos && isValidUTF8(s); }

// Builds a node that the caller owns until it is put into a container. Expects a value that passed
// isEncodable, because c_str() drops what follows a NUL.
plist_t toNode(const PlistValue& value) {
    switch (value.type()) {
        case PlistValue::Type::Bool:
            return plist_new_bool(*value.getIf<bool>() ? 1 : 0);
        case PlistValue::Type::Integer:
            // Stored as the two's-complement bit pattern; eight-byte integers are signed in the format.
            return plist_new_uint(static_cast<uint64_t>(*value.getIf<int64_t>()));
        case PlistValue::Type::Double:
            return plist_new_real(*value.getIf<double>());
        case PlistValue::Type::String:
            return plist_new_string(value.getIf<std::string>()->c_str());
        case PlistValue::Type::StringArray: {
            plist_t arr = plist_new_array();
            for (const auto& s : *value.getIf<PlistStringArray>()) plist_array_append_item(arr, plist_new_string(s.c_str()));
            return arr;
        }
        case PlistValue::Type::Dictionary: {
            plist_t dict = plist_new_dict();
            // The dictionary takes over the node made by the recursive call and keeps its own copy
            // of the key.
            for (const auto& [k, v] : *value.getIf<PlistDictionary>()) plist_dict_set_item(dict, k.c_str(), toNode(v));
            return dict;
        }
    }
    return nullptr;
}

// libplist hands out a malloc'd copy, so it is released with free; a null result reads as empty
// text.
std::string nodeString(plist_t node) {
    char* s = nullptr;
    plist_get_string_val(node, &s);
    std::string out = s ? s : "";
    std::free(s);
    return out;
}

// Converts a node; absent for types outside the model. Dictionaries drop such entries.
std::optional<PlistValue> fromNode(plist_t node, int depth) {
    // A null node is normal input here: a missing wrap key or a failed parse arrives as one. Each
    // nested dictionary adds one to depth, so the entries of a dictionary at depth 64 are left
    // out, which bounds the recursion on deeply nested input.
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
            // Undoes the cast in toNode: a pattern of 64 one bits comes back as -1.
            return std::optional<PlistValue>(std::in_place, static_cast<int64_t>(u));
        }
        case PLIST_REAL: {
            double d = 0;
            plist_get_real_val(node, &d);
            return std::optional<PlistValue>(std::in_place, d);
        }
        case PLIST_STRING:
            return std::optional<PlistValue>(std::in_place, nodeString(node));
        case PLIST_ARRAY: {
            PlistStringArray out;
            uint32_t n = plist_array_get_size(node);
            out.reserve(n);
            for (uint32_t i = 0; i < n; ++i) {
                plist_t item = plist_array_get_item(node, i);
                // The model has arrays of strings only, so one item of another type makes the
                // whole array absent; skipping it would shift the later indices.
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
                // A null value marks the end of the dictionary.
                if (!val) {
                    std::free(key);
                    break;
                }
                if (key) {
                    // An entry that cannot be converted is left out and its siblings stay. Should
                    // a key come twice, the later value wins.
                    if (auto v = fromNode(val, depth + 1)) out.insert_or_assign(key, std::move(*v));
                }
                std::free(key);
            }
            std::free(it);
            return std::optional<PlistValue>(std::in_place, std::move(out));
        }
        default:
            return std::nullopt;
    }
}

}  // namespace

// Checks keys as well as values, down through nested dictionaries; one bad string anywhere makes
// the whole value unencodable.
bool PlistValue::isEncodable() const {
    switch (type()) {
        case Type::String:
            return validUtf8WithoutNul(*getIf<std::string>());
        case Type::StringArray:
            for (const auto& s : *getIf<PlistStringArray>())
                if (!validUtf8WithoutNul(s)) return false;
            return true;
        case Type::Dictionary:
            for (const auto& [k, v] : *getIf<PlistDictionary>())
                if (!validUtf8WithoutNul(k) || !v.isEncodable()) return false;
            return true;
        default:
            return true;
    }
}

std::optional<std::string> PlistValue::toBinary() const {
    if (!isEncodable()) return std::nullopt;
    Node root(plist_new_dict());
    // The dictionary now owns the value's node, so freeing root frees both.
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
    // libplist takes 32-bit lengths: without this check, a size of 2^32 + 10 would be passed on as
    // 10.
    if (bytes.size() > std::numeric_limits<uint32_t>::max()) return std::nullopt;
    if (!plist_is_binary(bytes.data(), static_cast<uint32_t>(bytes.size()))) return std::nullopt;
    plist_t raw = nullptr;
    plist_from_bin(bytes.data(), static_cast<uint32_t>(bytes.size()), &raw);
    Node root(raw);
    if (!root || plist_get_node_type(root.get()) != PLIST_DICT) return std::nullopt;
    // The item is borrowed from root, which stays alive until fromNode has copied everything out.
    return fromNode(plist_dict_get_item(root.get(), kWrapKey), 0);
}

// Only containers are written, since there is no wrapping here: a lone number or string gives
// nothing.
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

// Accepts each format that libplist detects by itself. Nothing is unwrapped, so the toBinary bytes
// of the number 5 come back as a dictionary with 5 under kWrapKey.
std::optional<PlistValue> PlistValue::parse(const std::string& bytes) {
    if (bytes.empty() || bytes.size() > std::numeric_limits<uint32_t>::max()) return std::nullopt;
    plist_t raw = nullptr;
    plist_from_memory(bytes.data(), static_cast<uint32_t>(bytes.size()), &raw);
    Node root(raw);
    return fromNode(root.get(), 0);
}

}  // namespace norvia::platform
