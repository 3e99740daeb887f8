// The crash record's archive and the texts of the crash reports.
#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "NorviaPlatform/FileManager.h"
#include "NorviaVaask/ZqCrashLogger.h"
#include "TempAppGroup.h"
#include "crash/CrashFormat.h"
#include "crash/CrashWriter.h"
#include "crash/ZqCrashLogFile.h"

namespace norvia {
namespace {

// Checks the crash record's archive and the readable reports without crashing anything. The
// archive tests encode one filled-in record, decode it, then compare it, cut it short, extend it
// or send it through a file; hand-written archives supply older, unknown and malformed input. The
// report tests fill a view by hand and compare the writer's whole output, and the rest cover
// numbers, dates and the call stack limit. The sample is built to expose loss: an address wider
// than 32 bits, a negative code, stack entries with quotes, a line feed or no text, and an OS
// version that decoding leaves absent.
ZqCrashLogFile sampleRecord() {
    ZqCrashLogFile r;
    r.type = 2;
    r.address = static_cast<std::uintptr_t>(0x7F12DEADBEEFULL);
    r.code = -6;
    r.callStack = std::vector<std::string>{"./app(+0x11) [0x5611]", "line with \"quotes\"\nand a line feed", ""};
    r.appVersion = "1.2.3";
    r.info = "signal:11\naddress:0xDEADBEEF\n[0x7f12deadbeef]";
    r.buildVersion = "45";
    r.reason = "what() of the exception";
    r.osVersion = "not archived";
    return r;
}

TEST(CrashRecord, ArchiveKeepsItsFieldsWith32BitNumbers) {
    const auto decoded = ZqCrashLogFile::decode(sampleRecord().encode());
    ASSERT_TRUE(decoded);
    const ZqCrashLogFile expected = sampleRecord();
    EXPECT_EQ(decoded->type, 2);
    // The upper part 0x7F12 is lost. The top bit of what remains is set, so a sign-extending read
    // would give a different, much larger address on a 64-bit build.
    EXPECT_EQ(decoded->address, 0xDEADBEEFu);  // low 32 bits, unsigned
    EXPECT_EQ(decoded->code, -6);              // low 32 bits, sign-extended
    EXPECT_EQ(decoded->callStack, expected.callStack);
    EXPECT_EQ(decoded->appVersion, "1.2.3");
    EXPECT_EQ(decoded->info, expected.info);
    EXPECT_EQ(decoded->buildVersion, "45");
    EXPECT_EQ(decoded->reason, "what() of the exception");
    EXPECT_FALSE(decoded->osVersion);

    ZqCrashLogFile sparse;  // absent fields stay absent, a large code keeps its low 32 bits
    sparse.type = 1;
    // 0x100000005 is 2^32 + 5, so only the 5 survives the cut to 32 bits.
    sparse.code = static_cast<std::intptr_t>(0x100000005LL);
    const auto back = ZqCrashLogFile::decode(sparse.encode());
    ASSERT_TRUE(back);
    EXPECT_EQ(back->code, 5);
    EXPECT_FALSE(back->callStack);
    EXPECT_FALSE(back->appVersion);
    EXPECT_FALSE(back->info);
    EXPECT_FALSE(back->buildVersion);
    EXPECT_FALSE(back->reason);
}

TEST(CrashRecord, ReadsArchivesWrittenBeforeTheReasonWasKept) {
    // Byte for byte what the crash handlers wrote before the reason was added.
    const std::string older = std::string(crash::kArchiveMagic) +
                              "type:i:1\naddress:u:4096\ncode:i:0\ncallStack:l:1\ns:5\nframe\n"
                              "appVersion:s:3\n1.0\nbuildVersion:s:1\n7\nend\n";
    // Each text follows its own length, so s:5 covers "frame", and l:1 announces a list of one
    // entry. The info and reason keys do not occur at all, which must leave those fields absent
    // rather than fail the decoding.
    const auto record = ZqCrashLogFile::decode(older);
    ASSERT_TRUE(record);
    EXPECT_EQ(record->type, 1);
    EXPECT_EQ(record->address, 4096u);
    EXPECT_EQ(record->callStack, std::vector<std::string>{"frame"});
    EXPECT_EQ(record->appVersion, "1.0");
    EXPECT_EQ(record->buildVersion, "7");
    EXPECT_FALSE(record->reason);
    EXPECT_FALSE(record->info);
}

TEST(CrashRecord, RejectsAnythingButAWholeArchive) {
    const std::string archive = sampleRecord().encode();
    // Starts with the empty string and ends one byte short of the whole, so even a lost final line
    // feed has to be noticed.
    for (size_t n = 0; n < archive.size(); ++n)
        EXPECT_FALSE(ZqCrashLogFile::decode(archive.substr(0, n))) << "prefix of " << n << " bytes";
    EXPECT_FALSE(ZqCrashLogFile::decode(archive + "x"));
    EXPECT_FALSE(ZqCrashLogFile::decode("FROM signal: App\nVERSION: 1BUILD: 2\nTYPE: 2\n"));

    const std::string head(crash::kArchiveMagic);
    EXPECT_FALSE(ZqCrashLogFile::decode(head + "type:s:1\n2\nend\n"));  // known key, wrong kind
    EXPECT_FALSE(ZqCrashLogFile::decode(head + "reason:i:1\nend\n"));
    EXPECT_FALSE(ZqCrashLogFile::decode(head + "address:u:4294967296\nend\n"));  // beyond 32 bits
    EXPECT_FALSE(ZqCrashLogFile::decode(head + "type:i:1\ntype:i:2\nend\n"));    // repeated key
    // The list announces 99999999 entries and holds none; the count alone must not be believed.
    EXPECT_FALSE(ZqCrashLogFile::decode(head + "callStack:l:99999999\nend\n"));
    // A key the decoder does not know is stepped over by its stated length, and the known key
    // after it is still read.
    const auto withUnknown = ZqCrashLogFile::decode(head + "later:s:3\nabc\ntype:i:1\nend\n");
    ASSERT_TRUE(withUnknown);
    EXPECT_EQ(withUnknown->type, 1);
}

TEST(CrashRecord, FileRoundTripAndNonRecords) {
    test::TempAppGroup group;
    const std::string dir = group.documentsDirectory();
    const std::string path = dir + "/one.zqcrash";
    ASSERT_TRUE(sampleRecord().writeToFile(path));
    const auto loaded = ZqCrashLogFile::createFromLogFileName(path);
    ASSERT_TRUE(loaded);
    EXPECT_EQ(loaded->info, sampleRecord().info);

    // The readable report shares a folder with the records, so loading it, a directory or a
    // missing path must simply yield no record.
    ASSERT_TRUE(platform::FileManager::defaultManager().writeFile(dir + "/crash.txt", "FROM signal: x\n", true));
    EXPECT_FALSE(ZqCrashLogFile::createFromLogFileName(dir + "/crash.txt"));
    EXPECT_FALSE(ZqCrashLogFile::createFromLogFileName(dir));
    EXPECT_FALSE(ZqCrashLogFile::createFromLogFileName(dir + "/missing"));
}

TEST(CrashReportText, SignalAndExceptionReportsHaveTheirExactLines) {
    const std::vector<std::string_view> stack = {"frame one", "frame \"two\""};
    crash::ReportView r;
    r.bundleName = {true, "Host"};
    r.appVersion = {true, "1.2"};
    r.buildVersion = {true, "7"};
    r.code = -6;
    // The view only points at the array, so the stack vector has to outlive each write.
    r.callStack = stack.data();
    r.callStackCount = stack.size();
    r.osVersion = {true, "6.1.0"};
    r.deviceModel = {true, "x86_64"};
    r.time = "2024-01-02 03:04:05";

    std::string text;
    crash::TextWriter w(&text);
    r.type = 2;
    r.info = {true, "signal:11\naddress:0x0000BEEF\n[0xbeef]"};
    crash::writeSignalReport(w, r);
    EXPECT_EQ(text,
              "FROM signal: Host\nVERSION: 1.2BUILD: 7\nTYPE: 2\nCODE: -6\n"
              "STACK: (\n    \"frame one\",\n    \"frame \\\"two\\\"\"\n)\n"
              "Info: signal:11\naddress:0x0000BEEF\n[0xbeef]\nOS: 6.1.0\nDEVICE: x86_64\nTIME: 2024-01-02 03:04:05\n");

    // The writer appends to this same string, so emptying it is enough to reuse the writer. The
    // info set for the signal report stays in the view, and the exception report must not print
    // it.
    text.clear();
    r.type = 1;
    r.code = 0;
    r.reason = {true, "boom"};
    r.callStackCount = 0;
    crash::writeExceptionReport(w, r);
    EXPECT_EQ(text,
              "From exception: Host\nVersion: 1.2 build: 7\nType: 1\nReason: boom\nCallStack: (\n)\nCode: 0\n"
              "Device:x86_64\nOS:6.1.0\nTime :2024-01-02 03:04:05");
}

TEST(CrashReportText, FixedBufferWriterTruncatesAndFormatsNumbers) {
    char buffer[8];
    crash::TextWriter w(buffer, sizeof buffer);
    // Eight digits fill the eight bytes exactly, which does not count as overflow; the -1 that
    // follows finds no room and the size stays at 8.
    w.appendHexUpper(0xBEEF, 8);
    EXPECT_EQ(std::string(w.data(), w.size()), "0000BEEF");
    EXPECT_FALSE(w.overflowed());
    w.appendSigned(-1);
    EXPECT_TRUE(w.overflowed());
    EXPECT_EQ(w.size(), sizeof buffer);

    std::string out;
    crash::TextWriter s(&out);
    // The magnitude of INT64_MIN is one more than INT64_MAX, so plain negation in 64 signed bits
    // could not print it.
    s.appendSigned(INT64_MIN);
    s.append(' ');
    s.appendUnsigned(UINT64_MAX);
    EXPECT_EQ(out, "-9223372036854775808 18446744073709551615");
}

TEST(CrashReportText, CivilTimeWithoutTheTimeZoneCode) {
    struct Case {
        time_t seconds;
        long offset;
        const char* text;
    };
    // The offset is added before the date is split: 1700000000 is 22:13:20 UTC and 3600 makes it
    // 23:13:20. The others cover a time before 1970, the leap day of 2000 and the last second of
    // 2099.
    const Case cases[] = {
        {0, 0, "1970-01-01 00:00:00"},          {0, -3600, "1969-12-31 23:00:00"},
        {951782400, 0, "2000-02-29 00:00:00"},  {1700000000, 3600, "2023-11-14 23:13:20"},
        {4102444799, 0, "2099-12-31 23:59:59"},
    };
    for (const auto& c : cases) {
        std::string out;
        crash::TextWriter w(&out);
        crash::writeCivilTime(w, c.seconds, c.offset);
        EXPECT_EQ(out, c.text);
    }
}

TEST(CrashCallStack, SkipsFrameZeroAndKeepsAtMostNineteen) {
    std::vector<void*> frames(40, reinterpret_cast<void*>(&sampleRecord));
    // A count of 2 leaves one line once frame zero is dropped, 20 leaves exactly 19, and 21 and 40
    // are held at 19.
    for (int count : {0, 1, 2, 5, 20, 21, 40}) {
        const auto lines = crash::getCallStackStringArray(frames.data(), count);
        EXPECT_EQ(static_cast<int>(lines.size()), count < 2 ? 0 : std::min(count - 1, 19)) << count;
    }
}

}  // namespace
}  // namespace norvia
