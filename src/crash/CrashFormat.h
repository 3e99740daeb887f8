// Text building shared by the crash handlers and the record archive. Everything here works on
// caller-provided buffers and allocates nothing when the writer is a fixed buffer, so the signal
// handler can use it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <string>
#include <string_view>

namespace norvia::crash {

// The most call-stack lines a report holds (frames 1 to 19).
constexpr int kMaxCallStackLines = 19;
// The most return addresses captured.
constexpr int kMaxFrames = 128;

// Index one past the last frame reported for a capture of `count` addresses (frame 0 is the
// reporter itself and is skipped): frames 1 .. min(count - 1, 19).
constexpr int callStackEnd(int count) { return count - 1 < kMaxCallStackLines ? count : kMaxCallStackLines + 1; }

// Appends text to a fixed buffer (silently truncating, with overflowed() set) or to a std::string.
class TextWriter {
public:
    TextWriter(char* buffer, size_t capacity) : buffer_(buffer), capacity_(capacity) {}
    explicit TextWriter(std::string* out) : out_(out) {}

    void append(const char* text, size_t length);
    void append(std::string_view text) { append(text.data(), text.size()); }
    void append(char c) { append(&c, 1); }
    void appendSigned(long long value);
    void appendUnsigned(unsigned long long value);
    // Upper-case hexadecimal, at least minDigits digits.
    void appendHexUpper(unsigned long long value, int minDigits);

    const char* data() const { return out_ ? out_->data() : buffer_; }
    size_t size() const { return out_ ? out_->size() : length_; }
    bool overflowed() const { return overflowed_; }

private:
    char* buffer_ = nullptr;
    size_t capacity_ = 0;
    size_t length_ = 0;
    bool overflowed_ = false;
    std::string* out_ = nullptr;
};

// A text that may be absent.
struct OptText {
    bool present = false;
    std::string_view text;
};

// The archived fields of a crash record, as views.
struct RecordView {
    int type = 0;
    uint32_t address = 0;
    int32_t code = 0;
    bool hasCallStack = false;
    const std::string_view* callStack = nullptr;
    size_t callStackCount = 0;
    OptText appVersion;
    OptText info;
    OptText buildVersion;
    OptText reason;  // exception records; archives from before it was kept have none
};

// The archive of a record: a self-describing text of keyed, length-prefixed values.
//   ZqCrashLogFile/1\n  then  <key>:<tag>:<number>\n  lines, tag i (signed), u (unsigned),
//   s (string: <number> bytes then \n), l (list: <number> items, each "s:<length>\n<bytes>\n"),
//   closed by "end\n". Readers skip keys they do not know, so a key can be added without a new
//   version: "reason" came later, and a reader older than it still reads the rest.
void writeRecordArchive(TextWriter& w, const RecordView& record);
constexpr std::string_view kArchiveMagic = "ZqCrashLogFile/1\n";

// The text form of a list of strings: a parenthesised list, one quoted entry per line.
void writeListDescription(TextWriter& w, const std::string_view* items, size_t count);

// "yyyy-MM-dd HH:mm:ss" of the time at the given offset from UTC, without the C library's time zone
// code (usable in a signal handler).
void writeCivilTime(TextWriter& w, time_t secondsSince1970, long utcOffsetSeconds);

// The fields of a crash report text.
struct ReportView {
    OptText bundleName;
    OptText appVersion;
    OptText buildVersion;
    int type = 0;
    long long code = 0;
    const std::string_view* callStack = nullptr;
    size_t callStackCount = 0;
    OptText info;    // signal reports
    OptText reason;  // exception reports
    OptText osVersion;
    OptText deviceModel;
    std::string_view time;
};

// The nine-line report of a signal (each line ended by a line feed).
void writeSignalReport(TextWriter& w, const ReportView& report);
// The nine-line report of an uncaught exception (no line feed after the last line).
void writeExceptionReport(TextWriter& w, const ReportView& report);

}  // namespace norvia::crash
