// HTTP dates for the ESI processor: the three forms of HTTP/1.1 to seconds since the epoch,
// 64-bit throughout (dates after 2038 parse and compare).
#ifndef ESI_DATE_H
#define ESI_DATE_H

#include <cstdint>

// A broken-down UTC time. Only seconds through years and the offset are read.
struct EsiTimeParts {
    int32_t microseconds;
    int32_t seconds;
    int32_t minutes;
    int32_t hours;
    int32_t dayOfMonth; // 1..31
    int32_t month;      // 0 = January
    int32_t year;       // since 1900
    int32_t dayOfWeek;
    int32_t dayOfYear;
    int32_t daylightSaving;
    int32_t utcOffset; // seconds east of UTC
};

// 1 when `text` matches `mask`, else 0. Mask characters: "@" upper-case letter, "$" lower-case
// letter, "#" digit, "&" hexadecimal digit, "~" space or digit, "?" a digit (consumed) or a
// space (not consumed), "*" anything from here on; any other character stands for itself, and
// the end of the mask needs the end of the text. A mask not decided within 256 characters
// fails.
int esiCheckMask(const char *text, const char *mask);
// Seconds since 1970-01-01 00:00:00 UTC of an RFC 1123, RFC 850 or asctime date (the weekday is
// skipped unread); 0 for none; −1 for an empty or invalid text (logged as a warning).
int64_t esiParseDate(const char *text);
// 1 with the time of `parts` in *result; 0 for a year before 1970 or a negative result.
int esiImplodeTime(int64_t *result, const EsiTimeParts *parts);

#endif
