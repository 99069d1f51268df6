/*
 * Checks the wildcard patterns in two stages: how a text compiles into a chain of literal segments
 * with its two counters, and which subjects the chain then matches. Tables of hand-written cases
 * fix the rules, and the same rows are put to an independent reference matcher, which then serves
 * as the judge for the guard-page subjects and for 20000 random pairs. Subjects go in either as C
 * strings (patternMatch, patternCaseMatch) or by length (patternMatchesText), and the tests cover
 * where the two differ. OwnedPattern destroys each compiled chain at the end of its scope.
 */
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "lib_pattern.h"
#include "vx_guard_page.h"
#include "vx_memory.h"
#include "vx_pattern_reference.h"

namespace
{

using OwnedPattern = VxOwned<Pattern, patternDestroy>;

// One literal stretch of a compiled pattern, with escapes already resolved. Floating is 1 when a
// star stands before it, so it may start later in the subject, and 0 when it must start right at
// the beginning: "ab*cd" gives {0, "ab"} and {1, "cd"}. The defaulted comparison lets whole
// vectors be compared in one EXPECT_EQ.
struct Segment {
    int floating;
    std::string text;
    bool operator==(const Segment &) const = default;
};

// Copies the chain into a vector by following patternGetNextSegment until null. Each text is taken
// by its stated length, not up to a terminator, and a null pattern gives an empty vector.
std::vector<Segment> segmentsOf(const Pattern *p)
{
    std::vector<Segment> out;
    for (; p != nullptr; p = patternGetNextSegment(p)) {
        out.push_back({patternSegmentIsFloating(p),
                       std::string(patternSegmentGetText(p),
                                   static_cast<size_t>(patternSegmentGetLength(p)))});
    }
    return out;
}

// In these rows the score is the number of literal bytes after unescaping, and exact counts the
// unescaped ones before the first star. For "a\*b" the literal text is "a*b", so the score is 3,
// but the escaped star is left out of exact, which is 2. A trailing star adds an empty floating
// segment, which lets the subject end anywhere.
TEST(Pattern, CompilesSegmentsScoreAndExactMatch)
{
    struct Case {
        const char *text;
        std::vector<Segment> segments;
        int score;
        int exact;
    } cases[] = {
            {"a\\*b", {{0, "a*b"}}, 3, 2}, // escaped star: literal, not exact
            {"ab*cd", {{0, "ab"}, {1, "cd"}}, 4, 2},
            {"*", {{1, ""}}, 0, 0},
            {"***", {{1, ""}}, 0, 0}, // consecutive stars make no empty segments
            {"/app/*", {{0, "/app/"}, {1, ""}}, 5, 5},
            {"/app/x.jsp", {{0, "/app/x.jsp"}}, 10, 10},
            {"*.jsp", {{1, ".jsp"}}, 4, 0},
            {"alpha*.beta", {{0, "alpha"}, {1, ".beta"}}, 10, 5},
            {"a**b*", {{0, "a"}, {1, "b"}, {1, ""}}, 2, 1},
            {"a\\", {{0, "a\n"}}, 2, 1},   // a backslash at the end stands for a newline
            {"\\\\x", {{0, "\\x"}}, 2, 1}, // escaped backslash
    };
    for (const Case &c : cases) {
        int score = 0;
        int exact = 0;
        OwnedPattern p(patternCreate(c.text, &score, &exact));
        ASSERT_NE(p, nullptr) << c.text;
        EXPECT_EQ(segmentsOf(p.get()), c.segments) << c.text;
        EXPECT_EQ(score, c.score) << c.text;
        EXPECT_EQ(exact, c.exact) << c.text;
    }
}

TEST(Pattern, AddsToTheCallersCountersAndRejectsEmptyText)
{
    // The counters start at nonzero values to show that patternCreate adds to them: "ab*c" has 3
    // literal bytes, 2 of them before the star, giving 13 and 22.
    int score = 10;
    int exact = 20;
    OwnedPattern p(patternCreate("ab*c", &score, &exact));
    EXPECT_EQ(score, 13);
    EXPECT_EQ(exact, 22);
    EXPECT_EQ(patternCreate("", &score, &exact), nullptr);
    EXPECT_EQ(patternCreate(nullptr, &score, &exact), nullptr);
    EXPECT_EQ(score, 13);
    OwnedPattern q(patternCreate("x", nullptr, nullptr));
    EXPECT_NE(q, nullptr);
    EXPECT_EQ(patternDestroy(nullptr), 1);
}

// The pattern has to account for the subject from its first byte to its last. Each star segment
// takes its first occurrence and is not tried again at an overlapping one: for "*aa" on "aaa" the
// match at offset 0 leaves a byte over, the search goes on at offset 2, and one "a" is not enough.
// On "baa" the first occurrence already ends the subject.
TEST(Pattern, MatchesTheWholeSubject)
{
    struct Case {
        const char *pattern;
        const char *subject;
        bool caseSensitive;
        bool ignoringCase;
    } cases[] = {
            {"/app/*", "/app/", true, true},
            {"/app/*", "/app/x/y", true, true},
            {"/app/*", "/app", false, false},
            {"*.jsp", "/a/b.jsp", true, true},
            {"*.jsp", "/a/b.jsp/x", false, false}, // the last segment must end the subject
            {"alpha*.beta", "alpha7.beta", true, true},
            {"***", "", true, true},
            {"***", "anything", true, true},
            {"*aa", "aaa", false, false}, // the search resumes after the first occurrence
            {"*aa", "baa", true, true},
            {"*//", "a///", false, false}, // the same rule
            {"/App/*", "/app/x", false, true},
            {"ALPHA.BETA", "alpha.beta", false, true},
            {"abc", "abcd", false, false},
            {"abc", "ab", false, false},
            {"a*", "a", true, true},
            {"a\\*b", "a*b", true, true},
            {"a\\*b", "axb", false, false},
            {"*a*b*c", "xaybzc", true, true},
            {"*a*b*c", "xaybzcq", false, false},
            {"*ab*ab", "abab", true, true},
            {"*ab*ab", "ababx", false, false},
            {"x*y*z", "xyz", true, true},
            {"\xc3\x84*", "\xc3\xa4x", false, false}, // only ASCII letters fold
    };
    for (const Case &c : cases) {
        OwnedPattern p(patternCreate(c.pattern, nullptr, nullptr));
        ASSERT_NE(p, nullptr) << c.pattern;
        EXPECT_EQ(patternMatch(p.get(), c.subject) != nullptr, c.caseSensitive)
                << c.pattern << " vs " << c.subject;
        EXPECT_EQ(patternCaseMatch(p.get(), c.subject) != nullptr, c.ignoringCase)
                << c.pattern << " vs " << c.subject;
        // The reference has to give the same answers as the table, since later tests take its word
        // where no expected value is written down.
        EXPECT_EQ(referenceMatch(c.pattern, c.subject, false), c.caseSensitive) << c.pattern;
        EXPECT_EQ(referenceMatch(c.pattern, c.subject, true), c.ignoringCase) << c.pattern;
    }
}

TEST(Pattern, NoneArgumentsAndTheReturnedSubject)
{
    OwnedPattern p(patternCreate("a*", nullptr, nullptr));
    const char *subject = "abc";
    // A match returns the subject pointer itself, not the place where a segment was found.
    EXPECT_EQ(patternMatch(p.get(), subject), subject);
    EXPECT_EQ(patternCaseMatch(p.get(), subject), subject);
    EXPECT_EQ(patternMatch(p.get(), nullptr), nullptr);
    EXPECT_EQ(patternMatch(nullptr, subject), nullptr);
    EXPECT_EQ(patternCaseMatch(nullptr, subject), nullptr);
    EXPECT_FALSE(patternMatchesText(nullptr, "a", false));
}

TEST(Pattern, ViewSubjectIsReadOnlyUpToItsLength)
{
    // The subject ends at a PROT_NONE page and is not terminated: a read past it crashes.
    GuardedBytes bytes("/app/x.jsp", /*terminate=*/false);
    ASSERT_NE(bytes.data(), nullptr);
    std::string_view subject(bytes.data(), 10);
    // "*.jspx" is the telling case: ".jsp" sits at the very end, so comparing a fifth byte would
    // touch the guard page.
    for (const char *text : {"/app/*", "*.jsp", "*x.jsp", "/app/x.jsp", "*.jspx", "*p*"}) {
        OwnedPattern p(patternCreate(text, nullptr, nullptr));
        EXPECT_EQ(patternMatchesText(p.get(), subject, false), referenceMatch(text, subject, false))
                << text;
        EXPECT_EQ(patternMatchesText(p.get(), subject, true), referenceMatch(text, subject, true))
                << text;
    }
    // A view that stops before a ";" matches as the shorter text.
    OwnedPattern exact(patternCreate("/app/x.jsp", nullptr, nullptr));
    EXPECT_TRUE(patternMatchesText(exact.get(), std::string_view("/app/x.jsp;id=1", 10), false));
}

// The failing subjects are the costly ones, because a matcher that retries would go through all
// combinations before giving up. The lengths stay below the 65535 limit, so a null result here
// comes from the matching and not from the size check.
TEST(Pattern, ManyStarsOnALongSubjectStayPolynomial)
{
    // Backtracking over every occurrence would take about 20000^7 steps here.
    OwnedPattern p(patternCreate("/*/*/*/*/*/*/*/*.jsp", nullptr, nullptr));
    std::string slashes(20000, '/');
    EXPECT_EQ(patternMatch(p.get(), (slashes + "x").c_str()), nullptr);
    EXPECT_NE(patternMatch(p.get(), (slashes + "a.jsp").c_str()), nullptr);

    OwnedPattern q(patternCreate("*a*a*a*a*a*a*a*a*b", nullptr, nullptr));
    std::string as(30000, 'a');
    EXPECT_EQ(patternCaseMatch(q.get(), as.c_str()), nullptr);
    EXPECT_NE(patternCaseMatch(q.get(), (as + "B").c_str()), nullptr);
}

TEST(Pattern, SubjectsBeyondTheLimitDoNotMatch)
{
    OwnedPattern p(patternCreate("*", nullptr, nullptr));
    std::string atLimit(65535, 'x');
    EXPECT_NE(patternMatch(p.get(), atLimit.c_str()), nullptr);
    // "x*" would match both lengths by its text, so the refusal of 65536 bytes can come only from
    // the limit.
    OwnedPattern q(patternCreate("x*", nullptr, nullptr));
    EXPECT_NE(patternMatch(q.get(), atLimit.c_str()), nullptr);
    std::string beyond(65536, 'x');
    EXPECT_EQ(patternMatch(q.get(), beyond.c_str()), nullptr);
}

TEST(Pattern, CaseFoldingTouchesAsciiLettersOnly)
{
    // Pairs that differ only in bit 0x20 but are not letters: a fold by "| 0x20" would
    // equate them.
    struct Case {
        const char *pattern;
        const char *subject;
        bool ignoringCase;
    } cases[] = {
            {"a[b", "a{b", false}, {"a@b", "a`b", false}, {"x^", "x~", false},
            {"*]", "a}", false},   {"Z*", "zed", true},   {"*Q", "aq", true},
    };
    for (const Case &c : cases) {
        OwnedPattern p(patternCreate(c.pattern, nullptr, nullptr));
        EXPECT_EQ(patternCaseMatch(p.get(), c.subject) != nullptr, c.ignoringCase)
                << c.pattern << " vs " << c.subject;
        EXPECT_EQ(referenceMatch(c.pattern, c.subject, true), c.ignoringCase) << c.pattern;
    }
}

TEST(Pattern, LongTextsCompileWhole)
{
    // Configuration tokens may be thousands of bytes: the segment buffer follows the text.
    std::string literal(5000, 'h');
    std::string text = literal + "*" + literal + "\\*";
    int score = 0;
    int exact = 0;
    OwnedPattern p(patternCreate(text.c_str(), &score, &exact));
    ASSERT_NE(p, nullptr);
    // 5000 + 5000 literal bytes and the escaped star make 10001; the 5000 before the first star
    // are exact.
    EXPECT_EQ(score, 10001);
    EXPECT_EQ(exact, 5000);
    EXPECT_EQ(segmentsOf(p.get()), (std::vector<Segment>{{0, literal}, {1, literal + "*"}}));
    EXPECT_NE(patternMatch(p.get(), (literal + "-" + literal + "*").c_str()), nullptr);
    // The second segment needs 5001 bytes, but only 5000 are left after the first.
    EXPECT_EQ(patternMatch(p.get(), (literal + literal).c_str()), nullptr);
}

TEST(Pattern, SubjectByLengthMayHoldNul)
{
    OwnedPattern p(patternCreate("*.jsp", nullptr, nullptr));
    // The length is given explicitly, because a view built from the pointer alone would stop at
    // the NUL.
    std::string_view withNul("/a\0b.jsp", 8);
    EXPECT_TRUE(patternMatchesText(p.get(), withNul, false));
    EXPECT_EQ(patternMatch(p.get(), withNul.data()), nullptr); // by pointer it ends at "/a"
    OwnedPattern empty(patternCreate("*", nullptr, nullptr));
    // A default view has a null data pointer and length 0. It counts as an empty subject, unlike
    // the null C string, which matches nothing.
    EXPECT_TRUE(patternMatchesText(empty.get(), std::string_view(), false));
    OwnedPattern anchored(patternCreate("a", nullptr, nullptr));
    EXPECT_FALSE(patternMatchesText(anchored.get(), std::string_view(), false));
    EXPECT_EQ(patternMatch(anchored.get(), ""), nullptr);
}

TEST(Pattern, AgreesWithTheReferenceOnRandomInputs)
{
    // The fixed seed, together with plain remainders instead of a library distribution, makes
    // every run produce the same inputs, so a failing round can be repeated.
    std::mt19937 rng(12345);
    const char patternBytes[] = "ab*\\A";
    const char subjectBytes[] = "abAB";
    for (int round = 0; round < 20000; ++round) {
        std::string pattern;
        std::string subject;
        // Counts down to 0 inclusive, so a pattern has 1 to 9 bytes and is never empty; the
        // subject loop below stops earlier and gives 0 to 11. The index stays below 5 to leave out
        // the array's terminator.
        for (int i = static_cast<int>(rng() % 9); i >= 0; --i) {
            pattern += patternBytes[rng() % 5];
        }
        for (int i = static_cast<int>(rng() % 12); i > 0; --i) {
            subject += subjectBytes[rng() % 4];
        }
        int score = 0;
        int exact = 0;
        OwnedPattern p(patternCreate(pattern.c_str(), &score, &exact));
        ReferencePattern ref = referenceCompile(pattern);
        // The reference reports a rejected pattern as one without segments, so both sides must
        // accept or reject together. ASSERT ends the test at the first disagreement instead of
        // repeating it for thousands of rounds.
        ASSERT_EQ(p != nullptr, !ref.segments.empty()) << pattern;
        if (!p) {
            continue;
        }
        ASSERT_EQ(score, ref.score) << pattern;
        ASSERT_EQ(exact, ref.exact) << pattern;
        for (bool ic : {false, true}) {
            ASSERT_EQ(patternMatchesText(p.get(), subject, ic),
                      referenceMatch(pattern, subject, ic))
                    << "'" << pattern << "' vs '" << subject << "' ignoreCase " << ic;
        }
    }
}

} // namespace
