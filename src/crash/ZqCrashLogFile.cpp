// The crash record and its archive.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdint>
#include <set>
#include <string_view>
#include <variant>

#include "NorviaPlatform/FileManager.h"
#include "crash/CrashFormat.h"
#include "crash/ZqCrashLogFile.h"

namespace norvia {
namespace {

// Archives larger than this are not crash records.
constexpr size_t kMaxArchiveBytes = 1 << 20;
// The count comes from the file and readValue reserves room for it, so this limit refuses a header
// such as "callStack:l:99999999" before any memory is set aside.
constexpr size_t kMaxListItems = 4096;

// The result points into s, so the string must outlive it. An empty string stays present, which
// keeps it distinct from an absent one.
crash::OptText view(const std::optional<std::string>& s) { return s ? crash::OptText{true, *s} : crash::OptText{}; }

// Reads an archive; every malformation makes the whole archive invalid.
class ArchiveReader {
public:
    // Keeps a view, not a copy: the bytes must stay alive until read() returns. The record it
    // returns owns its strings.
    explicit ArchiveReader(std::string_view bytes) : rest_(bytes) {}

    using Value = std::variant<long long, unsigned long long, std::string, std::vector<std::string>>;

    // After the magic, entries are read until exactly "end\n" remains. Bytes after the end mark,
    // or a missing mark, make the next readHeader fail, so a cut-off archive never yields a
    // half-filled record. An archive with no entries gives a record with its defaults.
    std::optional<ZqCrashLogFile> read() {
        if (!consume(crash::kArchiveMagic)) return std::nullopt;
        ZqCrashLogFile record;
        std::set<std::string, std::less<>> seen;
        for (;;) {
            if (rest_ == "end\n") return record;
            std::string_view key;
            char tag = 0;
            std::string_view number;
            if (!readHeader(key, tag, number)) return std::nullopt;
            // A repeated key is refused even when assign would skip it, so no field is set twice.
            if (!seen.emplace(key).second) return std::nullopt;
            std::optional<Value> value = readValue(tag, number);
            if (!value) return std::nullopt;
            if (!assign(record, key, *value)) return std::nullopt;
        }
    }

private:
    // substr shortens itself when fewer bytes remain, so a short rest simply compares unequal.
    // Nothing is consumed on failure.
    bool consume(std::string_view text) {
        if (rest_.substr(0, text.size()) != text) return false;
        rest_.remove_prefix(text.size());
        return true;
    }

    // "<key>:<tag>:<number>\n"
    bool readHeader(std::string_view& key, char& tag, std::string_view& number) {
        const size_t eol = rest_.find('\n');
        if (eol == std::string_view::npos) return false;
        std::string_view line = rest_.substr(0, eol);
        rest_.remove_prefix(eol + 1);
        const size_t c1 = line.find(':');
        // For "code:i:-6", c1 is 4, the tag is at 5, the second colon at 6 and the number starts
        // at 7. The size test comes before line[c1 + 2] is read and keeps substr(c1 + 3) in range;
        // "code:i:" passes here and fails below on its empty number.
        if (c1 == std::string_view::npos || c1 == 0 || c1 + 3 > line.size() || line[c1 + 2] != ':') return false;
        key = line.substr(0, c1);
        tag = line[c1 + 1];
        number = line.substr(c1 + 3);
        return !number.empty();
    }

    // The whole text must be a number that fits T: "12x", a leading space and an overflowing value
    // all fail. from_chars ignores the locale.
    template <typename T>
    static bool parseNumber(std::string_view text, T& out) {
        const char* end = text.data() + text.size();
        auto [ptr, ec] = std::from_chars(text.data(), end, out);
        return ec == std::errc() && ptr == end;
    }

    // "<length>" already read; then <length> bytes and "\n".
    bool readString(std::string_view lengthText, std::string& out) {
        size_t length = 0;
        // The first comparison must come before length + 1, which would wrap to 0 for the largest
        // size_t and pass. With 5 bytes left, a length of 5 fails because the closing newline has
        // no room. The text ends by length, so it may itself contain newlines.
        if (!parseNumber(lengthText, length) || length > rest_.size() || length + 1 > rest_.size()) return false;
        if (rest_[length] != '\n') return false;
        out.assign(rest_.substr(0, length));
        rest_.remove_prefix(length + 1);
        return true;
    }

    // The number is the value itself for 'i' and 'u', the byte length for 's' and the item count
    // for 'l', whose items follow as "s:<length>\n<bytes>\n". An unknown tag fails even under an
    // unknown key, since there is no telling where its value ends.
    std::optional<Value> readValue(char tag, std::string_view number) {
        switch (tag) {
            case 'i': {
                long long v = 0;
                if (!parseNumber(number, v)) return std::nullopt;
                return Value{v};
            }
            case 'u': {
                // front() relies on readHeader having refused an empty number.
                if (number.front() == '-') return std::nullopt;
                unsigned long long v = 0;
                if (!parseNumber(number, v)) return std::nullopt;
                return Value{v};
            }
            case 's': {
                std::string s;
                if (!readString(number, s)) return std::nullopt;
                return Value{std::move(s)};
            }
            case 'l': {
                size_t count = 0;
                if (!parseNumber(number, count) || count > kMaxListItems) return std::nullopt;
                std::vector<std::string> items;
                items.reserve(count);
                for (size_t k = 0; k < count; ++k) {
                    const size_t eol = rest_.find('\n');
                    // Once the rest is known to start with "s:", the newline is at index 2 or
                    // later, so eol - 2 below cannot wrap.
                    if (eol == std::string_view::npos || rest_.substr(0, 2) != "s:") return std::nullopt;
                    const std::string_view lengthText = rest_.substr(2, eol - 2);
                    rest_.remove_prefix(eol + 1);
                    std::string s;
                    if (lengthText.empty() || !readString(lengthText, s)) return std::nullopt;
                    items.push_back(std::move(s));
                }
                return Value{std::move(items)};
            }
            default: return std::nullopt;
        }
    }

    // Known keys must carry their own kind of value; other keys are skipped.
    static bool assign(ZqCrashLogFile& r, std::string_view key, Value& v) {
        if (key == "type") {
            auto* n = std::get_if<long long>(&v);
            // Checked before the cast to int, which would otherwise silently change a larger
            // value.
            if (!n || *n < INT32_MIN || *n > INT32_MAX) return false;
            r.type = static_cast<int>(*n);
        } else if (key == "address") {
            auto* n = std::get_if<unsigned long long>(&v);
            // encode() stores only 32 bits of the address, so a larger number did not come from
            // it.
            if (!n || *n > UINT32_MAX) return false;
            r.address = static_cast<std::uintptr_t>(*n);
        } else if (key == "code") {
            auto* n = std::get_if<long long>(&v);
            if (!n || *n < INT32_MIN || *n > INT32_MAX) return false;
            r.code = static_cast<std::intptr_t>(static_cast<int32_t>(*n));
        } else if (key == "callStack") {
            auto* list = std::get_if<std::vector<std::string>>(&v);
            if (!list) return false;
            r.callStack = std::move(*list);
        } else if (key == "appVersion" || key == "info" || key == "buildVersion" || key == "reason") {
            auto* s = std::get_if<std::string>(&v);
            if (!s) return false;
            // buildVersion is the fallback of this chain: a key added to the condition above also
            // needs its own branch here, or its text lands in buildVersion.
            std::optional<std::string>& field = key == "appVersion" ? r.appVersion
                                                : key == "info"     ? r.info
                                                : key == "reason"   ? r.reason
                                                                    : r.buildVersion;
            field = std::move(*s);
        }
        return true;
    }

    std::string_view rest_;
};

}  // namespace

// The views borrow from this record and from lines, so both must stay unchanged until the archive
// is written.
std::string ZqCrashLogFile::encode() const {
    std::vector<std::string_view> lines;
    if (callStack) lines.assign(callStack->begin(), callStack->end());
    crash::RecordView v;
    v.type = type;
    // Keeps the low half: 0x7f0012345678 is stored as 0x12345678.
    v.address = static_cast<uint32_t>(address);
    // Reads the low 32 bits as signed, so 0xFFFFFFFA becomes -6; assign widens it back to -6.
    v.code = static_cast<int32_t>(static_cast<uint32_t>(code));
    // Tells an empty call stack from an absent one, as both have a count of 0.
    v.hasCallStack = callStack.has_value();
    v.callStack = lines.data();
    v.callStackCount = lines.size();
    v.appVersion = view(appVersion);
    v.info = view(info);
    v.buildVersion = view(buildVersion);
    v.reason = view(reason);
    std::string out;
    crash::TextWriter w(&out);
    crash::writeRecordArchive(w, v);
    return out;
}

// Exactly 1048576 bytes are still accepted; one more is refused before parsing starts.
std::optional<ZqCrashLogFile> ZqCrashLogFile::decode(const std::string& bytes) {
    if (bytes.size() > kMaxArchiveBytes) return std::nullopt;
    return ArchiveReader(bytes).read();
}

std::shared_ptr<ZqCrashLogFile> ZqCrashLogFile::createFromLogFileName(const std::string& path) {
    // Only a regular file is read. Anything else in the folder must neither be followed (a link) nor
    // make the upload wait (opening a FIFO for reading blocks until a writer comes): the path is opened
    // without following a final link and without blocking, and then checked for what it is.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY);
    if (fd < 0) return nullptr;
    struct stat st {};
    // Checks the opened descriptor, not the path, so the answer holds for the file that is read
    // even if the path is replaced meanwhile.
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        return nullptr;
    }
    // Read at most a little more than the largest archive, so a huge file is never loaded whole.
    std::string bytes;
    char chunk[16384];
    for (;;) {
        const ssize_t n = ::read(fd, chunk, sizeof chunk);
        if (n < 0 && errno == EINTR) continue;
        // A read error ends the loop just as the end of the file does; decode then refuses the
        // partial archive for its missing end mark.
        if (n <= 0) break;
        bytes.append(chunk, static_cast<size_t>(n));
        // At most one chunk beyond the limit is held, and decode refuses it by its size.
        if (bytes.size() > kMaxArchiveBytes) break;
    }
    ::close(fd);
    auto record = decode(bytes);
    if (!record) return nullptr;
    return std::make_shared<ZqCrashLogFile>(std::move(*record));
}

bool ZqCrashLogFile::writeToFile(const std::string& path) const {
    return platform::FileManager::defaultManager().writeFile(path, encode(), true);
}

}  // namespace norvia
