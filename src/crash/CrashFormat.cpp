/*
 * Turns crash data into text through a TextWriter. Numbers are built digit by digit in small stack
 * arrays, and text of either kind ends up in the one append that stores bytes. On top of it sit
 * the keyed archive of a record and the two readable reports, which share the list description.
 * The writers return nothing, so a caller with a fixed buffer learns of a cut text only by asking
 * overflowed() afterwards.
 */
#include "crash/CrashFormat.h"

#include <cstring>

namespace norvia::crash {

// With capacity 8 and 6 bytes held, appending 5 copies 2 and sets overflowed_. From then on the
// room is 0, so no later piece can land after the gap. No terminating NUL is added.
void TextWriter::append(const char* text, size_t length) {
    if (out_) {
        out_->append(text, length);
        return;
    }
    // length_ never exceeds capacity_, so this unsigned subtraction cannot wrap.
    const size_t room = capacity_ - length_;
    if (length > room) {
        overflowed_ = true;
        length = room;
    }
    std::memcpy(buffer_ + length_, text, length);
    length_ += length;
}

void TextWriter::appendUnsigned(unsigned long long value) {
    // Filled from the end, as the lowest digit comes first; a 64-bit value needs at most 20. The
    // do-while makes 0 print as "0".
    char digits[24];
    size_t n = 0;
    do {
        digits[sizeof digits - 1 - n++] = static_cast<char>('0' + value % 10);
        value /= 10;
    } while (value != 0);
    append(digits + sizeof digits - n, n);
}

void TextWriter::appendSigned(long long value) {
    if (value < 0) {
        append('-');
        // Negate in unsigned arithmetic so the most negative value works too.
        appendUnsigned(0ULL - static_cast<unsigned long long>(value));
    } else {
        appendUnsigned(static_cast<unsigned long long>(value));
    }
}

// Padding stops at the array's 24 digits, whatever minDigits asks for. 0x1F with minDigits 8 gives
// "0000001F".
void TextWriter::appendHexUpper(unsigned long long value, int minDigits) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    char digits[24];
    int n = 0;
    do {
        digits[sizeof digits - 1 - n++] = kHex[value & 15];
        value >>= 4;
    } while (value != 0);
    while (n < minDigits && n < static_cast<int>(sizeof digits)) digits[sizeof digits - 1 - n++] = '0';
    append(digits + sizeof digits - n, static_cast<size_t>(n));
}

namespace {

void writeKey(TextWriter& w, std::string_view key, char tag) {
    w.append(key);
    w.append(':');
    w.append(tag);
    w.append(':');
}

// The byte count comes first, so the text may itself hold line feeds: "a\nb" is written as
// "3\na\nb\n".
void writeStringValue(TextWriter& w, std::string_view text) {
    w.appendUnsigned(text.size());
    w.append('\n');
    w.append(text);
    w.append('\n');
}

void writeOptionalString(TextWriter& w, std::string_view key, const OptText& value) {
    // An absent value leaves out its key, while a present empty one is written with length 0, so a
    // reader can tell them apart.
    if (!value.present) return;
    writeKey(w, key, 's');
    writeStringValue(w, value.text);
}

void writeText(TextWriter& w, const OptText& value) {
    if (value.present) w.append(value.text);
}

}  // namespace

void writeRecordArchive(TextWriter& w, const RecordView& record) {
    w.append(kArchiveMagic);
    writeKey(w, "type", 'i');
    w.appendSigned(record.type);
    w.append('\n');
    writeKey(w, "address", 'u');
    w.appendUnsigned(record.address);
    w.append('\n');
    writeKey(w, "code", 'i');
    w.appendSigned(record.code);
    w.append('\n');
    if (record.hasCallStack) {
        writeKey(w, "callStack", 'l');
        w.appendUnsigned(record.callStackCount);
        w.append('\n');
        for (size_t k = 0; k < record.callStackCount; ++k) {
            w.append("s:");
            writeStringValue(w, record.callStack[k]);
        }
    }
    writeOptionalString(w, "appVersion", record.appVersion);
    writeOptionalString(w, "info", record.info);
    writeOptionalString(w, "buildVersion", record.buildVersion);
    writeOptionalString(w, "reason", record.reason);
    w.append("end\n");
}

void writeListDescription(TextWriter& w, const std::string_view* items, size_t count) {
    w.append("(\n");
    for (size_t k = 0; k < count; ++k) {
        w.append("    \"");
        for (char c : items[k]) {
            // Only quotes and backslashes are escaped; a line feed inside an item passes through
            // unchanged.
            if (c == '"' || c == '\\') w.append('\\');
            w.append(c);
        }
        w.append('"');
        if (k + 1 < count) w.append(',');
        w.append('\n');
    }
    w.append(')');
}

void writeCivilTime(TextWriter& w, time_t secondsSince1970, long utcOffsetSeconds) {
    const long long local = static_cast<long long>(secondsSince1970) + utcOffsetSeconds;
    long long days = local / 86400;
    long long secs = local % 86400;
    // Division truncates toward zero, so times before 1970 need a borrow: local -1 becomes day -1,
    // second 86399, which is 23:59:59 on 1969-12-31.
    if (secs < 0) {
        secs += 86400;
        --days;
    }
    // Civil date from days since 1970-01-01 (proleptic Gregorian calendar).
    const long long z = days + 719468;
    // Eras are 400-year blocks of 146097 days counted from 0000-03-01; the adjustment rounds down
    // for negative z. Day 0 gives z 719468, era 4, doe 135080, yoe 369, doy 306, mp 10, hence
    // 1970-01-01.
    const long long era = (z >= 0 ? z : z - 146096) / 146097;
    const long long doe = z - era * 146097;
    const long long yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const long long doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const long long mp = (5 * doy + 2) / 153;
    const long long day = doy - (153 * mp + 2) / 5 + 1;
    // Months count from March, which puts the leap day last in the year. January and February are
    // mp 10 and 11 and belong to the next calendar year.
    const long long month = mp < 10 ? mp + 3 : mp - 9;
    const long long year = yoe + era * 400 + (month <= 2 ? 1 : 0);

    const auto two = [&](long long v) {
        w.append(static_cast<char>('0' + v / 10));
        w.append(static_cast<char>('0' + v % 10));
    };
    // Pads to four digits: year 33 gets two zeros. Negative years are not padded.
    if (year >= 0 && year < 1000) {
        for (long long p = 1000; p > 1 && year < p; p /= 10) w.append('0');
    }
    w.appendSigned(year);
    w.append('-');
    two(month);
    w.append('-');
    two(day);
    w.append(' ');
    two(secs / 3600);
    w.append(':');
    two(secs / 60 % 60);
    w.append(':');
    two(secs % 60);
}

void writeSignalReport(TextWriter& w, const ReportView& r) {
    w.append("FROM signal: ");
    writeText(w, r.bundleName);
    w.append("\nVERSION: ");
    writeText(w, r.appVersion);
    w.append("BUILD: ");
    writeText(w, r.buildVersion);
    w.append("\nTYPE: ");
    w.appendSigned(r.type);
    w.append("\nCODE: ");
    w.appendSigned(r.code);
    w.append("\nSTACK: ");
    writeListDescription(w, r.callStack, r.callStackCount);
    w.append("\nInfo: ");
    writeText(w, r.info);
    w.append("\nOS: ");
    writeText(w, r.osVersion);
    w.append("\nDEVICE: ");
    writeText(w, r.deviceModel);
    w.append("\nTIME: ");
    w.append(r.time);
    w.append('\n');
}

// A fixed buffer loses text from the end, so the reason, written ahead of the stack, outlasts the
// device, system and time lines.
void writeExceptionReport(TextWriter& w, const ReportView& r) {
    w.append("From exception: ");
    writeText(w, r.bundleName);
    w.append("\nVersion: ");
    writeText(w, r.appVersion);
    w.append(" build: ");
    writeText(w, r.buildVersion);
    w.append("\nType: ");
    w.appendSigned(r.type);
    w.append("\nReason: ");
    writeText(w, r.reason);
    w.append("\nCallStack: ");
    writeListDescription(w, r.callStack, r.callStackCount);
    w.append("\nCode: ");
    w.appendSigned(r.code);
    w.append("\nDevice:");
    writeText(w, r.deviceModel);
    w.append("\nOS:");
    writeText(w, r.osVersion);
    w.append("\nTime :");
    w.append(r.time);
}

}  // namespace norvia::crash
