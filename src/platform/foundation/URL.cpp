/*
 * Parses, inspects and edits URLs kept as text together with their split parts. URL::make splits
 * bare paths and "scheme:rest" forms by hand and leaves forms with an authority to libcurl, while
 * fileURL fills the parts directly. The path and query are stored percent-encoded and are decoded
 * only when path() or queryItems() reads them. The editing methods assemble new text in withPath
 * and send it back through make, so an edit gives either a newly parsed URL or an unchanged copy
 * when make refuses the text.
 */
#include "NorviaPlatform/URL.h"

#include <curl/curl.h>
#include <unistd.h>

#include <memory>

#include "NorviaPlatform/URLSession.h"
#include "platform/foundation/NetInternal.h"

namespace norvia::platform {

namespace {

using CurlUrl = std::unique_ptr<CURLU, decltype(&curl_url_cleanup)>;

CurlUrl newCurlUrl() { return CurlUrl(curl_url(), &curl_url_cleanup); }

// libcurl allocates the string it returns, so it is copied and then released with curl_free. A
// part that is absent and a call that fails both come back as nullopt.
std::optional<std::string> getPart(CURLU* u, CURLUPart part, unsigned flags = 0) {
    char* value = nullptr;
    if (curl_url_get(u, part, &value, flags) != CURLUE_OK || !value) return std::nullopt;
    std::string s(value);
    curl_free(value);
    return s;
}

bool isAlpha(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }
bool isDigit(char c) { return c >= '0' && c <= '9'; }

// Characters that may stand in a path without escaping (RFC 3986 pchar and "/", without "%").
bool isPathChar(char c) {
    if (isAlpha(c) || isDigit(c)) return true;
    switch (c) {
        case '-':
        case '.':
        case '_':
        case '~':  // unreserved
        case '!':
        case '$':
        case '&':
        case '\'':
        case '(':
        case ')':
        case '*':
        case '+':
        case ',':
        case ';':
        case '=':  // sub-delims
        case ':':
        case '@':
        case '/': return true;
        default: return false;
    }
}

// A "%" is escaped like any other byte outside the set, so text that is already encoded must not
// pass through here again: "%20" would become "%2520".
std::string encodePath(const std::string& raw) {
    static const char* hex = "0123456789ABCDEF";
    std::string out;
    out.reserve(raw.size());
    for (char c : raw) {
        if (isPathChar(c)) {
            out += c;
        } else {
            // Where char is signed, bytes above 0x7F are negative and would index outside hex
            // without this cast. 0xC3 gives "%C3".
            unsigned char b = static_cast<unsigned char>(c);
            out += '%';
            out += hex[b >> 4];
            out += hex[b & 0xF];
        }
    }
    return out;
}

// Length of a leading "scheme:" (the scheme's length), or 0 when the text has none.
size_t schemeLength(const std::string& text) {
    // A scheme must start with a letter, so "1a:b" has none. A character that no scheme may hold
    // ends the search, so "a/b:c" gives 0 at the slash.
    if (text.empty() || !isAlpha(text[0])) return 0;
    for (size_t i = 1; i < text.size(); ++i) {
        char c = text[i];
        if (c == ':') return i;
        if (!(isAlpha(c) || isDigit(c) || c == '+' || c == '-' || c == '.')) return 0;
    }
    return 0;
}

}  // namespace

std::optional<URL> URL::make(const std::string& text) {
    if (text.empty()) return std::nullopt;
    for (char c : text) {
        unsigned char b = static_cast<unsigned char>(c);
        if (b <= 0x20 || b == 0x7F) return std::nullopt;  // spaces and control characters are never valid
    }
    net_detail::ensureCurlGlobalInit();

    URL url;
    url.absolute_ = text;
    size_t schemeLen = schemeLength(text);

    // Forms without an authority: a bare absolute path, or "scheme:rest".
    bool barePath = text[0] == '/' && (text.size() < 2 || text[1] != '/');
    // "mailto:bob" has a scheme length of 6 and no "://" at that place, so it is opaque. "//h" is
    // neither bare nor opaque and is refused below because it has no scheme.
    bool opaque = schemeLen > 0 && text.compare(schemeLen, 3, "://") != 0;
    if (barePath || opaque) {
        std::string rest = barePath ? text : text.substr(schemeLen + 1);
        url.scheme_ = barePath ? "" : text.substr(0, schemeLen);
        url.opaque_ = true;
        // The fragment is cut off before the query is looked for, because a "?" after "#" belongs
        // to the fragment: "/a#b?c" has the fragment "b?c" and no query.
        size_t hash = rest.find('#');
        if (hash != std::string::npos) {
            url.fragment_ = rest.substr(hash + 1);
            url.hasFragment_ = true;
            rest.resize(hash);
        }
        size_t question = rest.find('?');
        if (question != std::string::npos) {
            url.query_ = rest.substr(question + 1);
            url.hasQuery_ = true;
            rest.resize(question);
        }
        url.path_ = rest;
        return url;
    }
    if (schemeLen == 0) return std::nullopt;  // relative references other than a bare path

    CurlUrl u = newCurlUrl();
    if (!u) return std::nullopt;
    // The flags let libcurl accept schemes it cannot transfer and stop it from resolving "." and
    // ".." segments in the path.
    if (curl_url_set(u.get(), CURLUPART_URL, text.c_str(), CURLU_NON_SUPPORT_SCHEME | CURLU_PATH_AS_IS) != CURLUE_OK)
        return std::nullopt;
    // libcurl reports the scheme in lower case; the URL keeps it as written.
    url.scheme_ = text.substr(0, schemeLen);
    std::string host = getPart(u.get(), CURLUPART_HOST).value_or("");
    // libcurl returns an IPv6 host with its brackets; host_ holds it without them, so "[::1]"
    // becomes "::1".
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
    url.host_ = host;
    if (auto port = getPart(u.get(), CURLUPART_PORT)) {
        try {
            url.port_ = std::stoi(*port);
        } catch (...) {
            return std::nullopt;
        }
    }
    url.path_ = getPart(u.get(), CURLUPART_PATH).value_or("");
    // libcurl writes "/" for an empty path; keep the path empty when the text had none.
    if (url.path_ == "/") {
        size_t afterAuthority = text.find_first_of("/?#", schemeLen + 3);
        if (afterAuthority == std::string::npos || text[afterAuthority] != '/') url.path_.clear();
    }
    if (auto query = getPart(u.get(), CURLUPART_QUERY)) {
        url.query_ = *query;
        url.hasQuery_ = true;
    } else if (text.find('?') != std::string::npos && text.find('?') < text.find('#')) {
        url.hasQuery_ = true;  // "?" with nothing after it
    }
    if (auto fragment = getPart(u.get(), CURLUPART_FRAGMENT)) {
        url.fragment_ = *fragment;
        url.hasFragment_ = true;
    }
    return url;
}

URL URL::fileURL(const std::string& path) {
    std::string absolute = path;
    if (absolute.empty() || absolute[0] != '/') {
        char buffer[PATH_MAX];
        std::string cwd = getcwd(buffer, sizeof buffer) ? buffer : "/";
        if (cwd.empty() || cwd.back() != '/') cwd += '/';
        absolute = cwd + absolute;
    }
    URL url;
    url.scheme_ = "file";
    url.path_ = encodePath(absolute);
    url.absolute_ = "file://" + url.path_;
    return url;
}

bool URL::isFileURL() const { return net_detail::equalsIgnoringCase(scheme_, "file"); }

bool URL::isHTTP() const {
    return net_detail::equalsIgnoringCase(scheme_, "http") || net_detail::equalsIgnoringCase(scheme_, "https");
}

std::string URL::path() const { return net_detail::percentDecode(path_); }

// Items are split before they are decoded, so an encoded "&" or "=" stays inside its name or
// value. "a=1&&b&c=d=e" gives ("a","1"), ("b","") and ("c","d=e"): empty items are skipped and
// only the first "=" separates.
std::vector<std::pair<std::string, std::string>> URL::queryItems() const {
    std::vector<std::pair<std::string, std::string>> items;
    size_t start = 0;
    while (start <= query_.size() && !query_.empty()) {
        size_t end = query_.find('&', start);
        if (end == std::string::npos) end = query_.size();
        std::string item = query_.substr(start, end - start);
        if (!item.empty()) {
            size_t eq = item.find('=');
            if (eq == std::string::npos) items.emplace_back(net_detail::percentDecode(item), "");
            else
                items.emplace_back(net_detail::percentDecode(item.substr(0, eq)),
                                   net_detail::percentDecode(item.substr(eq + 1)));
        }
        start = end + 1;
    }
    return items;
}

std::string URL::lastPathComponent() const {
    std::string p = path();
    if (p.empty()) return "";
    // Trailing slashes do not count, so "/a/b/" gives "b". A path made of nothing but slashes
    // gives "/".
    size_t end = p.find_last_not_of('/');
    if (end == std::string::npos) return "/";
    size_t slash = p.rfind('/', end);
    return p.substr(slash == std::string::npos ? 0 : slash + 1, end - (slash == std::string::npos ? 0 : slash + 1) + 1);
}

std::string URL::pathExtension() const {
    std::string last = lastPathComponent();
    if (last == "/") return "";
    // A dot in first or last place starts no extension: ".profile" and "a." give "", while
    // "a.tar.gz" gives "gz".
    size_t dot = last.rfind('.');
    if (dot == std::string::npos || dot == 0 || dot + 1 == last.size()) return "";
    return last.substr(dot + 1);
}

// The new path goes in as it stands, so callers must have encoded it already. A "?" in it would
// start a query when make parses the text.
URL URL::withPath(const std::string& rawPath) const {
    std::string text;
    if (opaque_) {
        text = (scheme_.empty() ? "" : scheme_ + ":") + rawPath;
        if (hasQuery_) text += "?" + query_;
        if (hasFragment_) text += "#" + fragment_;
    } else {
        // Replace the path between the authority and the query or fragment; the rest stays as written.
        size_t authority = absolute_.find("://");
        if (authority == std::string::npos) return *this;
        size_t pathStart = absolute_.find_first_of("/?#", authority + 3);
        if (pathStart == std::string::npos) pathStart = absolute_.size();
        size_t pathEnd = absolute_.find_first_of("?#", pathStart);
        if (pathEnd == std::string::npos) pathEnd = absolute_.size();
        std::string path = rawPath;
        if (!path.empty() && path[0] != '/') path.insert(0, "/");
        text = absolute_.substr(0, pathStart) + path + absolute_.substr(pathEnd);
    }
    if (auto made = make(text)) return *made;
    return *this;
}

URL URL::appendingPathComponent(const std::string& component) const {
    std::string encoded = encodePath(component);
    size_t first = encoded.find_first_not_of('/');
    if (first == std::string::npos) return *this;  // nothing but slashes: nothing to append
    encoded = encoded.substr(first);
    // path_ is still encoded, so only the component goes through encodePath. "/a/" with "/b c"
    // gives "/a/b%20c".
    std::string base = path_;
    while (!base.empty() && base.back() == '/') base.pop_back();
    // An opaque URL with an empty path, such as "mailto:", takes the component without a slash
    // before it.
    if (opaque_ && !scheme_.empty() && base.empty() && path_.empty()) return withPath(encoded);
    return withPath(base + "/" + encoded);
}

URL URL::deletingLastPathComponent() const {
    std::string p = path_;
    size_t end = p.find_last_not_of('/');
    // An empty or all-slash path becomes "/", except after an opaque scheme, where it stays as it
    // is. Otherwise the slash before the last component is kept, so "/a/b/" gives "/a/".
    if (end == std::string::npos) return withPath(opaque_ && !scheme_.empty() ? p : "/");
    size_t slash = p.rfind('/', end);
    if (slash == std::string::npos) return withPath("");
    return withPath(p.substr(0, slash + 1));
}

}  // namespace norvia::platform
