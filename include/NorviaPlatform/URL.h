// URL: a parsed uniform resource locator (parsing by libcurl's URL API).
//
// make() accepts any scheme that has the "scheme://authority" form (http, https, file, ftp, deep links such as
// "myapp://open"), the opaque "scheme:rest" form ("tel:123", "mailto:a@b.c") and a bare absolute path ("/tmp/a"),
// which stays a scheme-less reference. Text that cannot be parsed (empty, spaces, no host where one is needed)
// gives nullopt. Parsing says nothing about fetching: URLSession fetches only http and https.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "NorviaPlatform/Export.h"

namespace norvia::platform {

class NORVIA_PLATFORM_API URL {
public:
    static std::optional<URL> make(const std::string& text);
    // A file URL for a local path ("file:///tmp/a%20b.png"); a relative path is taken from the working directory.
    static URL fileURL(const std::string& path);

    // The text the URL was made from (derived URLs: that text with the path replaced).
    const std::string& absoluteString() const { return absolute_; }
    // The scheme as written ("https", "HTTPS"), "" for a bare path. Compare it exactly only where the
    // case matters; isHTTP() and isFileURL() ignore it, as fetching does.
    const std::string& scheme() const { return scheme_; }
    // Host without IPv6 brackets, "" when there is none.
    const std::string& host() const { return host_; }
    // The explicit port, if the text gave one.
    std::optional<int> port() const { return port_; }
    // Percent-decoded path ("/a b/c.png"); for an opaque URL the part after the scheme.
    std::string path() const;
    // The raw (still percent-encoded) path.
    const std::string& percentEncodedPath() const { return path_; }
    // The raw query without "?", "" when there is none.
    const std::string& query() const { return query_; }
    bool hasQuery() const { return hasQuery_; }
    // The query as decoded name/value pairs in their order ("a=1&b&c=%20" -> (a,1) (b,"") (c," ")).
    std::vector<std::pair<std::string, std::string>> queryItems() const;
    // The raw fragment without "#", "" when there is none.
    const std::string& fragment() const { return fragment_; }

    // Last path component, decoded; "/" for the root path, "" for an empty path.
    std::string lastPathComponent() const;
    // Extension of the last path component without the dot ("gz" for "a.tar.gz"), "" when there is none.
    std::string pathExtension() const;
    // Appends one component (percent-encoded as needed) with exactly one "/" before it; query and fragment stay.
    URL appendingPathComponent(const std::string& component) const;
    // Removes the last component, keeping the trailing "/" ("/a/b.png" -> "/a/"); the root stays the root.
    URL deletingLastPathComponent() const;

    // The scheme without regard to case.
    bool isFileURL() const;
    bool isHTTP() const;

    bool operator==(const URL& other) const { return absolute_ == other.absolute_; }

private:
    URL() = default;
    URL withPath(const std::string& rawPath) const;

    std::string absolute_;
    std::string scheme_;
    std::string host_;
    std::optional<int> port_;
    std::string path_;
    std::string query_;
    bool hasQuery_ = false;
    std::string fragment_;
    bool hasFragment_ = false;
    bool opaque_ = false;  // "scheme:rest" or a bare path: no authority
};

}  // namespace norvia::platform
