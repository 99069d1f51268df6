// Wildcard patterns of host names and URIs: compiled once into a chain of literal segments,
// matched without allocation.
//
// Compiling "alpha*.beta": segment "alpha" anchored at the start, then ".beta" floating (it
// may start anywhere after "alpha"). Score 10 (literal characters), exact-match number 5
// (literal characters before the first star). A backslash takes the next character
// literally; it counts towards the score but not the exact-match number.
//
// Matching tries, for a floating segment, each occurrence of its text in turn, the next one
// searched from the end of the previous occurrence (so "*aa" does not match "aaa"). Each
// (segment, position) pair is tried at most once, so a pattern with many stars costs
// segments × subject length steps, never an exponential search.
#ifndef LIB_PATTERN_H
#define LIB_PATTERN_H

#include <cstddef>
#include <string_view>

// One segment of a chain; a pattern is its first segment.
struct Pattern;

// The first segment of a new chain compiled from `text`; the pattern's score and exact-match
// number are added to *score and *exact (either may be none). None for a none or empty text,
// or when memory is short. Release with patternDestroy.
[[nodiscard]] Pattern *patternCreate(const char *text, int *score, int *exact);
// `subject` when the whole subject matches, letters compared case-sensitively; none
// otherwise, and none when either argument is none.
const char *patternMatch(const Pattern *pattern, const char *subject);
// The same with letters compared without regard to case (ASCII).
const char *patternCaseMatch(const Pattern *pattern, const char *subject);
// The same over a subject given by pointer and length (it need not be terminated, and is
// never written). False for a none pattern.
bool patternMatchesText(const Pattern *pattern, std::string_view subject, bool ignoreCase);
// Releases every segment of the chain; none is accepted. Always 1.
int patternDestroy(Pattern *pattern);

// Segment accessors, for tests and diagnostics. None / 0 for a none segment.
const Pattern *patternGetNextSegment(const Pattern *segment);
// 1 when a star stands before the segment, 0 for an anchored first segment.
int patternSegmentIsFloating(const Pattern *segment);
const char *patternSegmentGetText(const Pattern *segment);
int patternSegmentGetLength(const Pattern *segment);

#endif
