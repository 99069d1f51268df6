#include "lib_pattern.h"

#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <type_traits>

#include "lib_util.h"
#include "vx_log.h"
#include "vx_memory.h"

struct Pattern {
    int32_t floating; // 1: a star stands before the segment; 0: anchored at the start
    char *text;       // owned, terminated; may be empty
    int32_t length;   // of text
    Pattern *next;    // following segment, none at the end
};
static_assert(std::is_trivial_v<Pattern>);

namespace
{

// Longest subject that can be matched: the two position sets below live on the stack. The
// web server's request-line limit keeps URIs far below it, and host names are shorter still.
constexpr size_t MAX_SUBJECT = 65535;
constexpr size_t SET_WORDS = (MAX_SUBJECT + 1 + 63) / 64;

bool sameText(const char *a, const char *b, size_t length, bool ignoreCase)
{
    std::string_view x(a, length);
    std::string_view y(b, length);
    return ignoreCase ? equalsIgnoreCase(x, y) : x == y;
}

// First occurrence of `text` in `subject` at or after `from`; npos when there is none.
size_t findFrom(std::string_view subject, size_t from, std::string_view text, bool ignoreCase)
{
    return ignoreCase ? findIgnoreCase(subject, text, from) : subject.find(text, from);
}

// A set of subject positions 0..n, one bit each.
struct PositionSet {
    uint64_t words[SET_WORDS];

    void clear(size_t count)
    {
        memset(words, 0, count * sizeof(uint64_t));
    }
    void add(size_t position)
    {
        words[position / 64] |= uint64_t{1} << (position % 64);
    }
    bool has(size_t position) const
    {
        return (words[position / 64] >> (position % 64) & 1) != 0;
    }
    // Smallest member >= from and <= last; npos when there is none.
    size_t next(size_t from, size_t last) const
    {
        while (from <= last) {
            uint64_t word = words[from / 64] >> (from % 64);
            if (word != 0) {
                size_t found = from + static_cast<size_t>(__builtin_ctzll(word));
                return found <= last ? found : std::string_view::npos;
            }
            from = (from / 64 + 1) * 64;
        }
        return std::string_view::npos;
    }
};

void destroyChain(Pattern *segment)
{
    while (segment != nullptr) {
        Pattern *next = segment->next;
        free(segment->text);
        free(segment);
        segment = next;
    }
}

// Appends a segment holding a copy of buffer[0, length) at *tail; false when memory is short.
bool appendSegment(Pattern **&tail, int32_t floating, const char *buffer, size_t length)
{
    auto *segment = static_cast<Pattern *>(calloc(1, sizeof(Pattern)));
    if (segment == nullptr) {
        return false;
    }
    segment->text = static_cast<char *>(malloc(length + 1));
    if (segment->text == nullptr) {
        free(segment);
        return false;
    }
    memcpy(segment->text, buffer, length);
    segment->text[length] = '\0';
    segment->length = static_cast<int32_t>(length);
    segment->floating = floating;
    *tail = segment;
    tail = &segment->next;
    return true;
}

} // namespace

Pattern *patternCreate(const char *text, int *score, int *exact)
{
    if (text == nullptr || *text == '\0') {
        return nullptr;
    }
    size_t length = strlen(text);
    if (length > INT32_MAX) {
        VX_ERROR("lib_pattern: patternCreate: Pattern of %zu bytes is too long", length);
        return nullptr;
    }
    // A segment is never longer than the text it comes from.
    VxMalloced<char> buffer(static_cast<char *>(malloc(length + 1)));
    if (!buffer) {
        VX_ERROR("lib_pattern: patternCreate: Failed to allocate the segment buffer");
        return nullptr;
    }
    Pattern *head = nullptr;
    Pattern **tail = &head;
    size_t used = 0;
    int32_t floating = 0;
    int addScore = 0;
    int addExact = 0;
    bool ok = true;
    for (size_t i = 0; i < length && ok; ++i) {
        char c = text[i];
        if (c == '\\') {
            // A backslash at the very end stands for a newline.
            buffer.get()[used++] = i + 1 < length ? text[++i] : '\n';
            ++addScore;
        } else if (c == '*') {
            if (used > 0) {
                ok = appendSegment(tail, floating, buffer.get(), used);
                used = 0;
            }
            floating = 1;
        } else {
            buffer.get()[used++] = c;
            ++addScore;
            if (floating == 0) {
                ++addExact;
            }
        }
    }
    if (ok && (used > 0 || floating == 1)) {
        ok = appendSegment(tail, floating, buffer.get(), used);
    }
    if (!ok) {
        VX_ERROR("lib_pattern: patternCreate: Failed to allocate a segment");
        destroyChain(head);
        return nullptr;
    }
    if (score != nullptr) {
        *score += addScore;
    }
    if (exact != nullptr) {
        *exact += addExact;
    }
    return head;
}

// The positions from which segment k may start are computed from those of segment k - 1,
// one segment at a time. That is the backtracking search of the matching rules with every
// (segment, position) pair tried once: a pair reached a second time would give the same
// result again. Worked example, "*aa" against "aaa": segment "aa" may start at 0; its search
// finds 0 (end 2), then resumes at 2 and finds nothing; the end positions {2} do not include
// 3, so there is no match. Against "baa" the end positions are {3}: a match.
bool patternMatchesText(const Pattern *pattern, std::string_view subject, bool ignoreCase)
{
    if (pattern == nullptr) {
        return false;
    }
    size_t n = subject.size();
    if (n > MAX_SUBJECT) {
        VX_WARN("lib_pattern: patternMatchesText: Subject of %zu bytes is longer than %zu; no "
                "match",
                n, MAX_SUBJECT);
        return false;
    }
    size_t words = n / 64 + 1;
    PositionSet sets[2];
    PositionSet *starts = &sets[0];
    PositionSet *ends = &sets[1];
    starts->clear(words);
    starts->add(0);
    for (const Pattern *segment = pattern; segment != nullptr; segment = segment->next) {
        auto length = static_cast<size_t>(segment->length);
        std::string_view text(segment->text, length);
        if (segment->floating != 0 && length == 0) {
            return true; // a trailing star takes any rest; `starts` is never empty here
        }
        if (segment->floating == 0 && length == 0) {
            return starts->has(n); // matches only an empty rest
        }
        ends->clear(words);
        bool any = false;
        if (segment->floating == 0) {
            for (size_t at = starts->next(0, n); at != std::string_view::npos;
                 at = at < n ? starts->next(at + 1, n) : std::string_view::npos) {
                if (at + length <= n &&
                    sameText(subject.data() + at, text.data(), length, ignoreCase)) {
                    ends->add(at + length);
                    any = true;
                }
            }
        } else {
            // Each occurrence found from a start gives an end, and the search resumes at that
            // end: the end joins the starts. A start at or before the last occurrence found
            // would find that occurrence again, so the sweep skips past it.
            size_t last = std::string_view::npos;
            size_t from = 0;
            for (size_t at = starts->next(from, n); at != std::string_view::npos;
                 at = starts->next(from, n)) {
                size_t found = findFrom(subject, at, text, ignoreCase);
                if (found == std::string_view::npos) {
                    break; // a later start searches less of the subject
                }
                last = found;
                ends->add(found + length);
                starts->add(found + length);
                any = true;
                from = last + 1;
                if (from > n) {
                    break;
                }
            }
        }
        if (!any) {
            return false;
        }
        PositionSet *swap = starts;
        starts = ends;
        ends = swap;
    }
    return starts->has(n);
}

const char *patternMatch(const Pattern *pattern, const char *subject)
{
    if (pattern == nullptr || subject == nullptr) {
        return nullptr;
    }
    return patternMatchesText(pattern, subject, false) ? subject : nullptr;
}

const char *patternCaseMatch(const Pattern *pattern, const char *subject)
{
    if (pattern == nullptr || subject == nullptr) {
        return nullptr;
    }
    return patternMatchesText(pattern, subject, true) ? subject : nullptr;
}

int patternDestroy(Pattern *pattern)
{
    destroyChain(pattern);
    return 1;
}

const Pattern *patternGetNextSegment(const Pattern *segment)
{
    return segment != nullptr ? segment->next : nullptr;
}

int patternSegmentIsFloating(const Pattern *segment)
{
    return segment != nullptr ? segment->floating : 0;
}

const char *patternSegmentGetText(const Pattern *segment)
{
    return segment != nullptr ? segment->text : nullptr;
}

int patternSegmentGetLength(const Pattern *segment)
{
    return segment != nullptr ? segment->length : 0;
}
