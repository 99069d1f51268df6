// HTTP date parsing for the ESI processor.
#include "esiDate.h"

#include <cstring>

#include "esiUtil.h"

namespace
{

// Turns HTTP date text into 64-bit epoch seconds in stages. esiParseDate steps over the weekday
// and tries the rest against three masks with esiCheckMask; the mask that matches fixes where each
// field stands, so the fields can be read at known offsets without further syntax checks.
// Range-checked fields then go to esiImplodeTime, which does the calendar arithmetic itself, with
// no use of the local time zone.
constexpr int maxMask = 256;

bool isUpper(unsigned char c)
{
    return c >= 'A' && c <= 'Z';
}
bool isLower(unsigned char c)
{
    return c >= 'a' && c <= 'z';
}
bool isDigit(unsigned char c)
{
    return c >= '0' && c <= '9';
}
bool isHex(unsigned char c)
{
    return isDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// The decimal value of `n` characters already checked to be digits.
int digits(const char *p, int n)
{
    // Neither non-digits nor overflow are checked, so a mask must have covered these characters
    // first; the callers ask for four digits at most.
    int value = 0;
    for (int i = 0; i < n; ++i) {
        value = value * 10 + (p[i] - '0');
    }
    return value;
}

bool isLeapYear(int year)
{
    return year % 4 == 0 && (year % 100 != 0 || year % 400 == 0);
}

constexpr const char *monthNames[12] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                        "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
// Days before each month in a year that starts in March.
constexpr int monthOffsets[12] = {306, 337, 0, 31, 61, 92, 122, 153, 184, 214, 245, 275};

} // namespace

// Walks the mask by index and the text by pointer, because the two drift apart at a "?" that meets
// a space. The text's terminator fits no character class or literal, so a short text fails there
// and t never moves past its end.
int esiCheckMask(const char *text, const char *mask)
{
    if (text == nullptr || mask == nullptr) {
        return 0;
    }
    const char *t = text;
    for (int i = 0;; ++i) {
        if (i >= maxMask) {
            ESI_ERROR("ESI: esiCheckMask: mask > 256");
            return 0;
        }
        const char m = mask[i];
        const auto c = static_cast<unsigned char>(*t);
        switch (m) {
        case '\0':
            if (c != '\0') {
                ESI_DEBUG("ESI: esiCheckMask: no end at %d", i);
                return 0;
            }
            ESI_DEBUG("ESI: esiCheckMask: match");
            return 1;
        case '*':
            ESI_DEBUG("ESI: esiCheckMask: match *");
            return 1;
        case '@':
            if (!isUpper(c)) {
                ESI_DEBUG("ESI: esiCheckMask: not upper at %d", i);
                return 0;
            }
            break;
        case '$':
            if (!isLower(c)) {
                ESI_DEBUG("ESI: esiCheckMask: not lower at %d", i);
                return 0;
            }
            break;
        case '#':
            if (!isDigit(c)) {
                ESI_DEBUG("ESI: esiCheckMask: not digit at %d", i);
                return 0;
            }
            break;
        case '&':
            if (!isHex(c)) {
                ESI_DEBUG("ESI: esiCheckMask: not hex at %d", i);
                return 0;
            }
            break;
        case '~':
            if (c != ' ' && !isDigit(c)) {
                ESI_DEBUG("ESI: esiCheckMask: no space or digit at %d", i);
                return 0;
            }
            break;
        case '?':
            // For "6 Nov" against "#? @$$" the "?" leaves the space for the mask's own space to
            // consume; for "06 Nov" it consumes the 6.
            if (c == ' ') {
                continue; // the mask moves on, the text stays
            }
            if (!isDigit(c)) {
                ESI_DEBUG("ESI: esiCheckMask: no optional space or digit at %d", i);
                return 0;
            }
            break;
        default:
            if (c != static_cast<unsigned char>(m)) {
                ESI_DEBUG("ESI: esiCheckMask: mismatch at %d; %c != %c", i, m, c);
                return 0;
            }
            break;
        }
        ++t;
    }
}

int64_t esiParseDate(const char *text)
{
    if (text == nullptr) {
        return 0;
    }
    const char *s = text + strspn(text, " \t\n\v\f\r");
    if (*s == '\0') {
        ESI_WARN("ESI: esiParseDate: empty string: '%.256s'", text);
        return -1;
    }
    const char *space = strchr(s, ' ');
    if (space == nullptr) {
        ESI_WARN("ESI: esiParseDate: no space after weekday: '%.256s'", text);
        return -1;
    }
    const char *d = space + 1;
    int day = 0;
    int year = 0;
    int hour = 0;
    int minute = 0;
    int second = 0;
    const char *month = nullptr;
    if (esiCheckMask(d, "#? @$$ #### ##:##:## *") != 0) {
        ESI_DEBUG("ESI: esiParseDate: RFC 1123 format");
        // A one-digit day shifts everything after it. For "6 Nov 1994 08:49:37 GMT" dayDigits is
        // 1, so p is d + 2 at "Nov", with the year at p + 4 and the hour at p + 9.
        const int dayDigits = d[1] == ' ' ? 1 : 2;
        day = digits(d, dayDigits);
        const char *p = d + dayDigits + 1;
        month = p;
        // Only the century is tested: 1894 gives 18 and stops here, while 1900 to 1969 pass and
        // are refused by esiImplodeTime.
        if (digits(p + 4, 2) < 19) {
            ESI_WARN("ESI: esiParseDate: RFC 1123 format: year < 0: '%.256s'", text);
            return -1;
        }
        year = digits(p + 4, 4);
        hour = digits(p + 9, 2);
        minute = digits(p + 12, 2);
        second = digits(p + 15, 2);
    } else if (esiCheckMask(d, "##-@$$-## ##:##:## *") != 0) {
        ESI_DEBUG("ESI: esiParseDate: RFC 850 format");
        day = digits(d, 2);
        month = d + 3;
        year = digits(d + 7, 2);
        // Two-digit years pivot at 70: 94 becomes 1994, 70 becomes 1970 and 69 becomes 2069.
        year += year < 70 ? 2000 : 1900;
        hour = digits(d + 10, 2);
        minute = digits(d + 13, 2);
        second = digits(d + 16, 2);
    } else if (esiCheckMask(d, "@$$ ~# ##:##:## ####*") != 0) {
        ESI_DEBUG("ESI: esiParseDate: asctime format");
        month = d;
        // This form pads a one-digit day with a space, so the later offsets hold for both "Nov  6"
        // and "Nov 16".
        day = d[4] == ' ' ? digits(d + 5, 1) : digits(d + 4, 2);
        hour = digits(d + 7, 2);
        minute = digits(d + 10, 2);
        second = digits(d + 13, 2);
        if (digits(d + 16, 2) < 19) {
            ESI_WARN("ESI: esiParseDate: asctime format: year < 0: '%.256s'", text);
            return -1;
        }
        year = digits(d + 16, 4);
    } else {
        ESI_WARN("ESI: esiParseDate: unrecognized date format: '%.256s'", text);
        return -1;
    }
    if (day < 1 || day > 31) {
        ESI_WARN("ESI: esiParseDate: day out of range: '%.256s'", text);
        return -1;
    }
    // Seconds 60 and 61 pass, which leaves room for leap seconds; the arithmetic carries them
    // over, so 23:59:60 equals 00:00:00 of the next day.
    if (hour >= 24 || minute >= 60 || second >= 62) {
        ESI_WARN("ESI: esiParseDate: hour/min/sec out of range: '%.256s'", text);
        return -1;
    }
    int monthIndex = 0;
    // The masks proved only the shape of the month, so a text such as "Abc" gets this far and ends
    // with index 12.
    while (monthIndex < 12 && strncmp(month, monthNames[monthIndex], 3) != 0) {
        ++monthIndex;
    }
    if (monthIndex == 12) {
        ESI_WARN("ESI: esiParseDate: invalid month: '%.256s'", text);
        return -1;
    }
    if (day == 31 && (monthIndex == 3 || monthIndex == 5 || monthIndex == 8 || monthIndex == 10)) {
        ESI_WARN("ESI: esiParseDate: day out of range: '%.256s'", text);
        return -1;
    }
    if (monthIndex == 1 && (day > 29 || (day == 29 && !isLeapYear(year)))) {
        ESI_WARN("ESI: esiParseDate: leapyear check failure: '%.256s'", text);
        return -1;
    }
    // Zero-initialised, so utcOffset is 0 and the time counts as UTC whatever zone text followed
    // it.
    EsiTimeParts parts{};
    parts.seconds = second;
    parts.minutes = minute;
    parts.hours = hour;
    parts.dayOfMonth = day;
    parts.month = monthIndex;
    parts.year = year - 1900;
    int64_t result = 0;
    return esiImplodeTime(&result, &parts) != 0 ? result : -1;
}

// Writes *result only on success. Day, hour, minute and second are not range-checked here; values
// too large carry into the next unit.
int esiImplodeTime(int64_t *result, const EsiTimeParts *parts)
{
    if (result == nullptr || parts == nullptr) {
        return 0;
    }
    int64_t year = parts->year;
    if (year < 70) {
        ESI_WARN("ESI: esiDate: esiImplodeTime: invalid year: %d", parts->year);
        return 0;
    }
    if (parts->month < 0 || parts->month > 11) {
        ESI_WARN("ESI: esiDate: esiImplodeTime: invalid month: %d", parts->month);
        return 0;
    }
    // March-based years put the leap day at the end of the year.
    if (parts->month < 2) {
        --year;
    }
    // The divisions count leap days since 1900, and 25508 moves the origin to 1 January 1970. For
    // that date year is 69 after the step back: 25185 + 17 - 0 + 0 + 306 + 1 - 1 - 25508 = 0. For
    // 1 March 2000 it stays 100: 36500 + 25 - 1 + 1 + 0 + 1 - 1 - 25508 = 11017.
    const int64_t days = year * 365 + year / 4 - year / 100 + (year / 100 + 3) / 4 +
                         monthOffsets[parts->month] + parts->dayOfMonth - 1 - 25508;
    const int64_t seconds =
            ((days * 24 + parts->hours) * 60 + parts->minutes) * 60 + parts->seconds;
    if (seconds < 0) {
        ESI_WARN("ESI: esiDate: esiImplodeTime: invalid days: %lld", static_cast<long long>(days));
        return 0;
    }
    *result = seconds - parts->utcOffset;
    return 1;
}
