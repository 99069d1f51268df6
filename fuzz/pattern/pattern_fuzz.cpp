// The wildcard compiler and matcher with a fuzzer-chosen pattern and subject, checked against
// the plain reference implementation of the same rules: segments, score and exact-match
// number of the compiled pattern, and the match result with and without regard to case.
//
// Input: byte 0 bit 0 chooses case-insensitive matching; then the pattern text up to the
// first LF (cut at a NUL, as a configuration text would be); the rest is the subject, which
// may hold NULs when matched by pointer and length.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "../../tests/support/vx_pattern_reference.h"
#include "lib_pattern.h"

namespace
{

// The reference tries occurrences by linear search: keep its inputs small enough to stay
// fast (the matcher's own long-subject costs are a unit test's).
constexpr size_t MAX_PATTERN = 64;
constexpr size_t MAX_SUBJECT = 256;

[[noreturn]] void fail(const char *what, std::string_view pattern, std::string_view subject)
{
    fprintf(stderr, "pattern_fuzz: %s\npattern: %.*s\nsubject: %.*s\n", what,
            static_cast<int>(pattern.size()), pattern.data(), static_cast<int>(subject.size()),
            subject.data());
    abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size);

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size == 0) {
        return 0;
    }
    bool ignoreCase = (data[0] & 1) != 0;
    std::string_view rest(reinterpret_cast<const char *>(data) + 1, size - 1);
    size_t lf = rest.find('\n');
    std::string pattern(rest.substr(0, lf));
    std::string_view subject =
            lf == std::string_view::npos ? std::string_view() : rest.substr(lf + 1);
    pattern = pattern.substr(0, pattern.find('\0'));
    if (pattern.size() > MAX_PATTERN) {
        pattern.resize(MAX_PATTERN);
    }
    if (subject.size() > MAX_SUBJECT) {
        subject = subject.substr(0, MAX_SUBJECT);
    }

    int score = 3; // the counters are added to
    int exact = 4;
    Pattern *compiled = patternCreate(pattern.c_str(), &score, &exact);
    ReferencePattern reference = referenceCompile(pattern);
    if ((compiled != nullptr) != !reference.segments.empty()) {
        fail("compiled pattern exists differently", pattern, subject);
    }
    if (compiled == nullptr) {
        if (score != 3 || exact != 4) {
            fail("counters changed without a pattern", pattern, subject);
        }
        return 0;
    }
    if (score != 3 + reference.score || exact != 4 + reference.exact) {
        fail("score or exact-match number", pattern, subject);
    }
    const Pattern *segment = compiled;
    for (const ReferenceSegment &want : reference.segments) {
        if (segment == nullptr || (patternSegmentIsFloating(segment) != 0) != want.floating ||
            std::string_view(patternSegmentGetText(segment),
                             static_cast<size_t>(patternSegmentGetLength(segment))) != want.text) {
            fail("segments", pattern, subject);
        }
        segment = patternGetNextSegment(segment);
    }
    if (segment != nullptr) {
        fail("extra segment", pattern, subject);
    }

    bool expected = ReferenceMatcher(reference, subject, ignoreCase).run();
    if (patternMatchesText(compiled, subject, ignoreCase) != expected) {
        fail("match result by length", pattern, subject);
    }
    // By pointer: the subject ends at its first NUL.
    std::string terminated(subject.substr(0, subject.find('\0')));
    bool expectedTerminated = ReferenceMatcher(reference, terminated, ignoreCase).run();
    const char *got = ignoreCase ? patternCaseMatch(compiled, terminated.c_str())
                                 : patternMatch(compiled, terminated.c_str());
    if ((got != nullptr) != expectedTerminated || (got != nullptr && got != terminated.c_str())) {
        fail("match result by pointer", pattern, terminated);
    }
    patternDestroy(compiled);
    return 0;
}
