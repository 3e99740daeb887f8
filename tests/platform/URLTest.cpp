/*
 * Checks how URL splits, refuses, edits and re-escapes text, and how percentEncodeQueryValue
 * escapes a value. The larger tests run a table or list through one loop, where SCOPED_TRACE names
 * the input that failed. URL::make returns an optional, which some tests assert before use and
 * others dereference directly for literals that must parse. Several expectations rest on one
 * split: path() and lastPathComponent() give decoded text, while absoluteString() keeps the
 * escapes.
 */
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "NorviaPlatform/URL.h"
#include "NorviaPlatform/URLSession.h"

using norvia::platform::percentEncodeQueryValue;
using norvia::platform::URL;

TEST(URL, ParsesComponentsOfAbsoluteURLs) {
    struct Case {
        const char* text;
        const char* scheme;
        const char* host;
        // Empty when the text names no port: an https URL yields nullopt here, not the scheme's
        // default.
        std::optional<int> port;
        const char* path;
        const char* query;
        const char* fragment;
    };
    // Paths are expected decoded but queries raw: "/tmp/a%20b.png" gives "/tmp/a b.png", while
    // "y=%20" stays as it is. The brackets of "[::1]" are not part of the host, and without "//"
    // the rest after the scheme is the path, as in "tel:123456".
    const Case cases[] = {
        {"https://cdn.example.com/tag/key.json", "https", "cdn.example.com", std::nullopt, "/tag/key.json", "", ""},
        {"http://127.0.0.1:8080", "http", "127.0.0.1", 8080, "", "", ""},
        // The scheme stays as written; the URL is still a web URL.
        {"HTTP://Example.com/a/b?x=1&y=%20#top", "HTTP", "Example.com", std::nullopt, "/a/b", "x=1&y=%20", "top"},
        {"HTTPS://x", "HTTPS", "x", std::nullopt, "", "", ""},
        {"MyApp:Item", "MyApp", "", std::nullopt, "Item", "", ""},
        {"http://[::1]:9/x", "http", "::1", 9, "/x", "", ""},
        {"myapp://open/item?id=7", "myapp", "open", std::nullopt, "/item", "id=7", ""},
        {"file:///tmp/a%20b.png", "file", "", std::nullopt, "/tmp/a b.png", "", ""},
        {"tel:123456", "tel", "", std::nullopt, "123456", "", ""},
        {"/var/data/file.txt", "", "", std::nullopt, "/var/data/file.txt", "", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        auto url = URL::make(c.text);
        // Must be an ASSERT, since the lines below dereference the optional; a failure also skips
        // the remaining cases.
        ASSERT_TRUE(url.has_value());
        EXPECT_EQ(url->absoluteString(), c.text);
        EXPECT_EQ(url->scheme(), c.scheme);
        EXPECT_EQ(url->host(), c.host);
        EXPECT_EQ(url->port(), c.port);
        EXPECT_EQ(url->path(), c.path);
        EXPECT_EQ(url->query(), c.query);
        EXPECT_EQ(url->fragment(), c.fragment);
    }
    EXPECT_TRUE(URL::make("HTTPS://x")->isHTTP());
    EXPECT_TRUE(URL::make("hTtP://x")->isHTTP());
    EXPECT_TRUE(URL::make("FILE:///tmp/a")->isFileURL());
    // The scheme has to match as a whole, so starting with "http" is not enough.
    EXPECT_FALSE(URL::make("httpx://x")->isHTTP());
}

TEST(URL, RejectsUnparsableText) {
    // "relative/path" is refused although the absolute "/var/data/file.txt" parses in the test
    // above, and "//host/path" is refused despite its leading slash.
    for (const char* text : {"", " ", "http://", "http://a b.com/", "http://host/a b", "no scheme here",
                             "relative/path", "//host/path", "http://host:99999999/", "http://\x01/"}) {
        SCOPED_TRACE(text);
        EXPECT_FALSE(URL::make(text).has_value());
    }
}

TEST(URL, PathComponentsAndExtensions) {
    auto u = *URL::make("https://h/images/photo.large.png?w=2");
    EXPECT_EQ(u.lastPathComponent(), "photo.large.png");
    EXPECT_EQ(u.pathExtension(), "png");
    // The slash before the removed component stays, and so does the query.
    EXPECT_EQ(u.deletingLastPathComponent().absoluteString(), "https://h/images/?w=2");
    // A trailing slash does not count as an empty component, so "/dir/" ends in "dir"; the root
    // gives "/" and an empty path gives "".
    EXPECT_EQ(URL::make("https://h/dir/")->lastPathComponent(), "dir");
    EXPECT_EQ(URL::make("https://h/")->lastPathComponent(), "/");
    EXPECT_EQ(URL::make("https://h")->lastPathComponent(), "");
    // A leading dot starts a hidden name, not an extension.
    EXPECT_EQ(URL::make("https://h/.hidden")->pathExtension(), "");
    EXPECT_EQ(URL::make("https://h/README")->pathExtension(), "");
    EXPECT_EQ(URL::make("https://h/a/")->deletingLastPathComponent().path(), "/");
}

TEST(URL, AppendingPathComponentJoinsWithOneSlash) {
    for (const char* base : {"https://cdn.example.com/tag", "https://cdn.example.com/tag/"}) {
        SCOPED_TRACE(base);
        EXPECT_EQ(URL::make(base)->appendingPathComponent("KEY-1.json").absoluteString(),
                  "https://cdn.example.com/tag/KEY-1.json");
    }
    // With an empty base path the joining slash has to be added, or the component would run into
    // the port.
    EXPECT_EQ(URL::make("http://127.0.0.1:9")->appendingPathComponent("a").absoluteString(), "http://127.0.0.1:9/a");
    // The component is text, not URL syntax: "?" and "#" and spaces are escaped and the query stays.
    auto u = URL::make("https://h/base?q=1")->appendingPathComponent("a b?#.json");
    EXPECT_EQ(u.absoluteString(), "https://h/base/a%20b%3F%23.json?q=1");
    EXPECT_EQ(u.lastPathComponent(), "a b?#.json");
    EXPECT_EQ(u.query(), "q=1");
    EXPECT_EQ(URL::make("/tmp")->appendingPathComponent("x.png").absoluteString(), "/tmp/x.png");
}

TEST(URL, FileURLsEscapeThePath) {
    auto u = URL::fileURL("/tmp/my dir/a#1?.png");
    EXPECT_TRUE(u.isFileURL());
    EXPECT_FALSE(u.isHTTP());
    // Unescaped, "#" and "?" would end the path when the string is parsed again, which the reparse
    // below checks.
    EXPECT_EQ(u.absoluteString(), "file:///tmp/my%20dir/a%231%3F.png");
    EXPECT_EQ(u.path(), "/tmp/my dir/a#1?.png");
    EXPECT_EQ(u.lastPathComponent(), "a#1?.png");
    EXPECT_EQ(u.pathExtension(), "png");
    auto reparsed = URL::make(u.absoluteString());
    ASSERT_TRUE(reparsed);
    EXPECT_EQ(reparsed->path(), u.path());
    // Only the leading slash is checked, so the directory put in front of a relative path is left
    // open.
    EXPECT_EQ(URL::fileURL("relative.txt").path().front(), '/');
}

TEST(URL, QueryItemsAreDecodedInOrder) {
    auto u = URL::make("myapp://x?utm_source=news%20letter&flag&b=2&utm_source=again&e=");
    ASSERT_TRUE(u);
    // A vector of pairs rather than a map, because order and the repeated "utm_source" must both
    // survive. "flag" without "=" and "e=" with nothing after it both give an empty value.
    std::vector<std::pair<std::string, std::string>> expected = {
        {"utm_source", "news letter"}, {"flag", ""}, {"b", "2"}, {"utm_source", "again"}, {"e", ""}};
    EXPECT_EQ(u->queryItems(), expected);
    EXPECT_TRUE(URL::make("https://h/p")->queryItems().empty());
}

TEST(PercentEncoding, KeepsOnlyUnreservedCharacters) {
    // Escaping works byte by byte, so the two bytes C3 BC become "%C3%BC". A space becomes "%20"
    // and a literal plus "%2B". The NUL case passes its length, as a bare literal would end at the
    // NUL.
    const std::pair<std::string, std::string> cases[] = {
        {"", ""},
        {"AZaz09-._~", "AZaz09-._~"},
        {"a b", "a%20b"},
        {"a+b&c=d/e?f#g%h", "a%2Bb%26c%3Dd%2Fe%3Ff%23g%25h"},
        {"\xC3\xBC", "%C3%BC"},
        {std::string("\0x", 2), "%00x"},
        {"\r\n", "%0D%0A"},
    };
    for (const auto& [raw, encoded] : cases) {
        SCOPED_TRACE(raw);
        EXPECT_EQ(percentEncodeQueryValue(raw), encoded);
    }
}
