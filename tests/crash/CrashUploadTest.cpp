// The upload of stored crash records against a loopback server.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "ConsoleCapture.h"
#include "LoopbackServer.h"
#include "NorviaPlatform/Bundle.h"
#include "NorviaPlatform/FileManager.h"
#include "NorviaVaask/ZqCrashLogger.h"
#include "NorviaVaask/ZqCrashReporter.h"
#include "RefusingPort.h"
#include "TempAppGroup.h"
#include "UploadedForm.h"
#include "crash/CrashUpload.h"
#include "util/Base64.h"

namespace norvia {
namespace {

using platform::FileManager;
using test::LoopbackReply;
using test::LoopbackServer;
using test::RefusingPort;

// Builds the record the fixture tests store on disk. Its values are chosen to make encoding slips
// visible: an address wider than 32 bits, a negative code, and a version holding a space, "&" and
// "=". The reason stays unset, so the uploaded text carries the info alone.
ZqCrashLogFile record(const std::string& info) {
    ZqCrashLogFile r;
    r.type = 2;
    r.address = static_cast<std::uintptr_t>(0x1DEADBEEFULL);
    r.code = -6;
    r.info = info;
    r.callStack = std::vector<std::string>{"./app(+0x11) [0x5611]", "/lib/libc.so.6(raise+0x1) [0x7f]"};
    r.appVersion = "1.2 beta&x=1";
    r.buildVersion = "45";
    return r;
}

// The Base64 text the server must read back from the upload of record(info).
std::string expectedBase64(const std::string& info) {
    // The type and the two frames repeat what record() sets, so a change there has to be made here
    // too. Address, code and version are missing because they travel in the query, not in the
    // body.
    return *base64::base64StringWithData("type:2\n" + info +
                                         "\n./app(+0x11) [0x5611]\n/lib/libc.so.6(raise+0x1) [0x7f]");
}

// Points the report base at a server owned by the fixture. The base is a static setting that
// outlives a test, so TearDown clears it while the server member still exists.
class CrashUpload : public ::testing::Test {
protected:
    void SetUp() override {
        ZqCrashReporter::setReportBase(server_.baseURL());
        logDir_ = ZqCrashLogger::getLogPath();
    }
    void TearDown() override { ZqCrashReporter::setReportBase(std::nullopt); }

    // A failed ASSERT in a helper returns from the helper only. The calling test is marked as
    // failed but goes on to its own checks.
    static void uploadAndWait() {
        // Bounded, so an upload that blocks fails the test instead of hanging it.
        ASSERT_TRUE(crash::startCrashUploads()->waitUntilAllOperationsAreFinished(30.0)) << "the upload hung";
    }

    void store(const std::string& relativePath, const ZqCrashLogFile& r) {
        const std::string path = logDir_ + "/" + relativePath;
        // Creates the parent folder first, so a name such as "nested/6.zqcrash" works. The joined
        // path holds at least one slash, so rfind finds a cut point.
        ASSERT_TRUE(FileManager::defaultManager().createDirectory(path.substr(0, path.rfind('/')), true));
        ASSERT_TRUE(r.writeToFile(path));
    }
    bool exists(const std::string& relativePath) const {
        return FileManager::defaultManager().fileExists(logDir_ + "/" + relativePath);
    }

    test::TempAppGroup group_;
    test::ConsoleCapture console_;
    LoopbackServer server_;
    std::string logDir_;
};

TEST_F(CrashUpload, PostsEachRecordAndDeletesItOnHTTP200) {
    server_.on("POST", "/post.php", LoopbackReply::text(200, "ok"));
    std::set<std::string> expected;
    for (int k = 0; k < 6; ++k) {
        const std::string info = "signal:11\naddress:0xDEADBEEF\n[0x" + std::to_string(k) + "]";
        store("crash-" + std::to_string(k) + ".zqcrash", record(info));
        expected.insert(expectedBase64(info));
    }
    // Texts whose Base64 holds each of "+", "/" and "=", which a form must not read as they stand.
    for (const char* info : {"nested", "\xFB\xEF?>>~", "?\?>?"}) {
        // The file name comes from the size of the set before the insert, which gives nested/6,
        // nested/7 and nested/8 after the six records above. The infos must stay distinct, or the
        // set would stop growing and a name would be reused.
        store(std::string("nested/") + std::to_string(expected.size()) + ".zqcrash", record(info));
        expected.insert(expectedBase64(info));
    }
    std::string allBase64;
    for (const auto& text : expected) allBase64 += text;
    // Guards the test data itself: if an edit of the infos lost one of these characters, the
    // form-encoding check below would pass without testing it.
    for (char c : {'+', '/', '='}) ASSERT_NE(allBase64.find(c), std::string::npos) << c;
    ASSERT_TRUE(FileManager::defaultManager().writeFile(logDir_ + "/crash.txt", "FROM signal: Host\nTYPE: 2\n", true));

    uploadAndWait();

    const auto requests = server_.requests();
    // Nine requests are due. The count is checked separately because the set below would hide a
    // record that was sent twice.
    ASSERT_EQ(requests.size(), expected.size());  // the plain-text report and the folder send nothing
    std::set<std::string> received;
    for (const auto& r : requests) {
        EXPECT_EQ(r.method, "POST");
        EXPECT_EQ(r.path, "/post.php");
        // The version is percent-encoded; address and code are their low 32 bits, unsigned.
        EXPECT_EQ(r.rawQuery, "ver=1.2%20beta%26x%3D1&addr=3735928559&code=4294967290");
        EXPECT_EQ(r.header("Content-Type"), "application/x-www-form-urlencoded");
        const auto base64Text = test::uploadedBase64(r.body);
        ASSERT_TRUE(base64Text) << r.body;
        received.insert(*base64Text);
    }
    // Comparing sets leaves the order in which the uploads arrive open.
    EXPECT_EQ(received, expected);  // read as a form, each body gives back its Base64 text exactly

    // The uploaded records are gone, while the text report and the emptied subfolder stay.
    EXPECT_EQ(FileManager::defaultManager().enumerateDirectory(logDir_),
              (std::vector<std::string>{"crash.txt", "nested"}));
    // The console has to name each entry by its path relative to the log folder, including those
    // that send nothing.
    for (const char* entry : {"crash-0.zqcrash", "crash.txt", "nested", "nested/6.zqcrash"})
        EXPECT_TRUE(console_.contains(std::string(entry) + "\n")) << entry;
}

// One record goes through all the failing cases in turn, so each case relies on the previous one
// having kept it. Even 201 counts as a failure, since only 200 may delete.
TEST_F(CrashUpload, KeepsRecordsOnOtherStatusesAndTransportErrors) {
    store("a.zqcrash", record("a"));
    const RefusingPort refusing;
    const std::string closedBase = refusing.baseURL();
    struct Case {
        const char* name;
        std::function<void()> arrange;
        // The value 1 also shows that a failed upload is not retried within the same run. It is 0
        // where the base leads away from the loopback server.
        size_t requestsSeen;
    };
    const Case cases[] = {
        {"HTTP 500", [&] { server_.on("POST", "/post.php", LoopbackReply::text(500, "no")); }, 1},
        {"HTTP 201", [&] { server_.on("POST", "/post.php", LoopbackReply::empty(201)); }, 1},
        {"closed without answer", [&] { server_.on("POST", "/post.php", LoopbackReply::closeWithoutAnswer()); }, 1},
        {"connection refused", [&] { ZqCrashReporter::setReportBase(closedBase); }, 0},
        {"base that is not http", [&] { ZqCrashReporter::setReportBase("ftp://127.0.0.1"); }, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Requests add up over the runs, so they are dropped here to make the count belong to this
        // case alone.
        server_.clearRequests();
        c.arrange();
        uploadAndWait();
        EXPECT_TRUE(exists("a.zqcrash"));
        EXPECT_EQ(server_.requestCount(), c.requestsSeen);
        // The last two cases replace the base. It is restored after the checks, so that the next
        // case and the final upload reach the server again.
        ZqCrashReporter::setReportBase(server_.baseURL());
    }

    // The same record is now accepted and deleted, which shows that the earlier failures left it
    // fit for sending.
    server_.on("POST", "/post.php", LoopbackReply::empty(200));
    uploadAndWait();
    EXPECT_FALSE(exists("a.zqcrash"));
}

TEST_F(CrashUpload, SendsOnlyRegularFilesAndNeverWaitsOnAPipe) {
    server_.on("POST", "/post.php", LoopbackReply::empty(200));
    store("a.zqcrash", record("a"));
    // A record outside the folder, reachable only through a link in it.
    const std::string outside = group_.root() + "/outside.zqcrash";
    // The link's target is a valid record with the usual extension, so neither its content nor its
    // name can explain why it is not sent.
    ASSERT_TRUE(record("outside").writeToFile(outside));
    ASSERT_EQ(::symlink(outside.c_str(), (logDir_ + "/link.zqcrash").c_str()), 0);
    // Opening a FIFO for reading waits for a writer, which never comes.
    ASSERT_EQ(::mkfifo((logDir_ + "/pipe.zqcrash").c_str(), 0600), 0);

    // If the upload opened the pipe, this wait would run into its 30 second limit and fail.
    uploadAndWait();

    const auto requests = server_.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(test::uploadedBase64(requests[0].body), expectedBase64("a"));
    EXPECT_FALSE(exists("a.zqcrash"));
    for (const char* kept : {"link.zqcrash", "pipe.zqcrash"}) EXPECT_TRUE(exists(kept)) << kept;
    EXPECT_TRUE(FileManager::defaultManager().fileExists(outside));
}

TEST_F(CrashUpload, EmptyFolderSendsNothing) {
    // A queue comes back even when there is nothing to send, so callers can wait on it without a
    // special case.
    const auto queue = crash::startCrashUploads();
    queue->waitUntilAllOperationsAreFinished();
    EXPECT_EQ(queue->operationCount(), 0u);
    EXPECT_EQ(server_.requestCount(), 0u);
}

// Checks the decoded body without sending anything. The text is the type line, a middle part, a
// newline and the frames joined by newlines. The middle part holds a non-empty info, then
// "reason:" with the reason if one is set, even an empty one. With neither, it is empty and leaves
// a blank line.
TEST(CrashUploadRequest, StackTextCarriesTheInfoOrTheReason) {
    struct Case {
        const char* name;
        int type;
        std::optional<std::string> info, reason;
        const char* text;
    };
    const Case cases[] = {
        {"signal", 2, "signal:6\naddress:0x00000000\nsym", std::nullopt,
         "type:2\nsignal:6\naddress:0x00000000\nsym\nf1\nf2"},
        {"exception", 1, std::nullopt, "boom: no\nway", "type:1\nreason:boom: no\nway\nf1\nf2"},
        {"empty reason", 1, std::nullopt, "", "type:1\nreason:\nf1\nf2"},
        {"both", 1, "info", "why", "type:1\ninfo\nreason:why\nf1\nf2"},
        {"empty info and a reason", 1, "", "why", "type:1\nreason:why\nf1\nf2"},
        {"neither", 1, std::nullopt, std::nullopt, "type:1\n\nf1\nf2"},
    };
    // No request is built without a usable http base, so one is set although nothing connects to
    // it.
    ZqCrashReporter::setReportBase("http://127.0.0.1:8080");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ZqCrashLogFile r;
        r.type = c.type;
        r.info = c.info;
        r.reason = c.reason;
        r.callStack = std::vector<std::string>{"f1", "f2"};
        const auto request = crash::requestWithZqCrashLogFile(&r);
        ASSERT_TRUE(request);
        EXPECT_EQ(test::uploadedStackText(request->httpBody), c.text);
    }
    ZqCrashReporter::setReportBase(std::nullopt);
}

TEST(CrashUploadRequest, BaseSettingAndRequestShape) {
    // The default is the SDK bundle's setting, an https URL.
    ZqCrashReporter::setReportBase(std::nullopt);
    const auto base = ZqCrashReporter::reportBase();
    ASSERT_TRUE(base);
    EXPECT_EQ(base->rfind("https://", 0), 0u) << *base;

    // The default base is in force and was just found to be present, so it is the null record that
    // yields no request.
    EXPECT_FALSE(crash::requestWithZqCrashLogFile(nullptr));

    ZqCrashLogFile r;  // absent fields give empty texts, never "(null)"
    r.type = 1;
    ZqCrashReporter::setReportBase("http://127.0.0.1:8080/");
    const auto request = crash::requestWithZqCrashLogFile(&r);
    ASSERT_TRUE(request);
    // The slash ending the base is not doubled before "post.php".
    EXPECT_EQ(request->url.absoluteString(), "http://127.0.0.1:8080/post.php?ver=&addr=0&code=0");
    EXPECT_EQ(request->httpMethod, "POST");
    // With no info, reason or frames, only the type line and the newline after the empty middle
    // part remain.
    EXPECT_EQ(test::uploadedStackText(request->httpBody), "type:1\n\n");
    // The Content-Type that the server sees in the upload test is therefore not part of the
    // request built here.
    EXPECT_TRUE(request->headers.empty());

    for (const char* bad : {"ftp://127.0.0.1", "http://127.0.0.1/?q=1", "not a url", ""}) {
        ZqCrashReporter::setReportBase(bad);
        // The same record gave a request above, so the refusal comes from the base alone. A base
        // that already has a query is refused as well as one with a scheme other than http or
        // https.
        EXPECT_FALSE(crash::requestWithZqCrashLogFile(&r)) << bad;
    }
    ZqCrashReporter::setReportBase(std::nullopt);
}

}  // namespace
}  // namespace norvia
