// A second, deliberately plain implementation of the wildcard rules, used as the oracle of
// the pattern tests and the pattern fuzz target. It reads the pattern text directly and tries
// every occurrence recursively, with a memo only to stay usable on long inputs.
#ifndef VX_PATTERN_REFERENCE_H
#define VX_PATTERN_REFERENCE_H

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

// Decides whether a subject matches a wildcard pattern, favouring plainness over speed.
// referenceCompile cuts the pattern at each '*' into literal pieces, and ReferenceMatcher places
// the pieces from left to right until the last one ends exactly at the subject's end. Only the
// first piece can be anchored (floating false); a piece after a '*' may start anywhere from the
// current position on. referenceMatch does both steps in one call.
struct ReferenceSegment {
    bool floating;
    std::string text;
};

struct ReferencePattern {
    std::vector<ReferenceSegment> segments; // empty: no pattern (empty text)
    // Literal characters in the whole pattern, escaped ones included.
    int score = 0;
    // Unescaped literal characters before the first '*'.
    int exact = 0;
};

// For example, /a\*b* gives the anchored piece "/a*b" and an empty floating one, with score 4 and
// exact 3. A backslash that ends the pattern stands for a newline, and adjacent stars act as one.
inline ReferencePattern referenceCompile(std::string_view text)
{
    ReferencePattern p;
    std::string buffer;
    bool floating = false;
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\\') {
            buffer += i + 1 < text.size() ? text[++i] : '\n';
            ++p.score;
        } else if (text[i] == '*') {
            if (!buffer.empty()) {
                p.segments.push_back({floating, buffer});
                buffer.clear();
            }
            floating = true;
        } else {
            buffer += text[i];
            ++p.score;
            if (!floating) {
                ++p.exact;
            }
        }
    }
    if (!buffer.empty() || floating) {
        p.segments.push_back({floating, buffer});
    }
    return p;
}

inline char referenceFold(char c, bool ignoreCase)
{
    return ignoreCase && c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

inline bool referenceStartsWith(std::string_view s, size_t at, std::string_view t, bool ic)
{
    if (at + t.size() > s.size()) {
        return false;
    }
    for (size_t i = 0; i < t.size(); ++i) {
        if (referenceFold(s[at + i], ic) != referenceFold(t[i], ic)) {
            return false;
        }
    }
    return true;
}

class ReferenceMatcher
{
  public:
    ReferenceMatcher(const ReferencePattern &p, std::string_view s, bool ic)
        : p_(p), s_(s), ic_(ic), failed_((p.segments.size() + 1) * (s.size() + 1), false)
    {
    }
    bool run()
    {
        return !p_.segments.empty() && match(0, 0);
    }

  private:
    bool match(size_t k, size_t at)
    {
        if (k == p_.segments.size()) {
            return at == s_.size();
        }
        size_t slot = k * (s_.size() + 1) + at;
        if (failed_[slot]) {
            return false;
        }
        const ReferenceSegment &seg = p_.segments[k];
        bool ok = false;
        if (!seg.floating) {
            ok = seg.text.empty() ? at == s_.size()
                                  : referenceStartsWith(s_, at, seg.text, ic_) &&
                                            match(k + 1, at + seg.text.size());
        } else if (seg.text.empty()) {
            // A trailing '*' takes whatever is left, even nothing.
            ok = true;
        } else {
            // Each occurrence in turn, the next searched from the end of the previous one.
            for (size_t from = at; !ok && from + seg.text.size() <= s_.size();) {
                size_t found = std::string_view::npos;
                for (size_t i = from; i + seg.text.size() <= s_.size(); ++i) {
                    if (referenceStartsWith(s_, i, seg.text, ic_)) {
                        found = i;
                        break;
                    }
                }
                if (found == std::string_view::npos) {
                    break;
                }
                ok = match(k + 1, found + seg.text.size());
                // Occurrences do not overlap: for "*aa" on "aaa", the one at 0 leaves an 'a' over,
                // the search resumes at 2, and there is no match.
                from = found + seg.text.size();
            }
        }
        // A success ends the whole search, so remembering the failed (k, at) pairs is enough to
        // avoid repeated work.
        if (!ok) {
            failed_[slot] = true;
        }
        return ok;
    }

    // The pattern and the subject's bytes are borrowed and must outlive the matcher.
    const ReferencePattern &p_;
    std::string_view s_;
    bool ic_;
    std::vector<bool> failed_;
};

inline bool referenceMatch(std::string_view pattern, std::string_view subject, bool ignoreCase)
{
    ReferencePattern p = referenceCompile(pattern);
    return ReferenceMatcher(p, subject, ignoreCase).run();
}

#endif
