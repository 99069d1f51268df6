// State-free string helpers for protocol lines, URIs and Host headers: the one toolkit for
// case-insensitive words, tokens, blanks and comma lists.
#ifndef LIB_UTIL_H
#define LIB_UTIL_H

#include <cstddef>
#include <cstdint>
#include <string_view>

struct MPool;
struct HtHeader;

// First byte that is not space, tab, CR or LF (the terminator if none).
const char *skipWS(const char *s);
char *skipWS(char *s);
// Cuts the string at its last LF, then at the last CR of what remains. Always 1.
int trim(char *s);
// 1 when every byte is space, tab, LF or CR (also for ""), else 0.
int isempty(const char *s);
// Percent-escapes the bytes of the encode table into a pool copy; none on failure.
[[nodiscard]] char *encodeURI(MPool *pool, const char *uri);
// Splits a Host header into host (cut to hostBufLen − 1 bytes) and port. Missing Host: the
// defaults. Missing port: by scheme (443 for https, else 80). A port outside 1..65535 or
// without digits: the default port. 1 on success, 0 for none arguments or a bad IPv6 literal.
int parseHostHeader(const char *host, const char *scheme, char *hostBuf, int hostBufLen, int *port,
                    const char *defaultHost, int defaultPort);

// Words of the protocol and the configuration. ASCII letters only fold, never by the locale:
// a word compares the same whatever locale the web server runs in. Header-only, so that the
// base library and the adapter's rules use them without linking this library.
constexpr char asciiLower(char c) noexcept
{
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

constexpr bool equalsIgnoreCase(std::string_view a, std::string_view b) noexcept
{
    if (a.size() != b.size()) {
        return false;
    }
    for (size_t i = 0; i < a.size(); ++i) {
        if (asciiLower(a[i]) != asciiLower(b[i])) {
            return false;
        }
    }
    return true;
}

// False when either is none. Stops at the first difference: header names are compared with
// every header of a request, and most differ in their first letters.
constexpr bool equalsIgnoreCase(const char *a, const char *b) noexcept
{
    if (a == nullptr || b == nullptr) {
        return false;
    }
    for (;; ++a, ++b) {
        if (asciiLower(*a) != asciiLower(*b)) {
            return false;
        }
        if (*a == '\0') {
            return true;
        }
    }
}

constexpr bool startsWithIgnoreCase(std::string_view text, std::string_view prefix) noexcept
{
    return text.size() >= prefix.size() && equalsIgnoreCase(text.substr(0, prefix.size()), prefix);
}

// First occurrence of `word` in `text` at or after `from`, case ignored; npos for none.
size_t findIgnoreCase(std::string_view text, std::string_view word, size_t from = 0);
// First occurrence of `needle` in `haystack`, letters compared without regard to case.
const char *PLG_strcasestr(const char *haystack, const char *needle);

// True for an HTTP token character: a letter, a digit or one of !#$%&'*+-.^_`|~.
constexpr bool isTokenChar(unsigned char c) noexcept
{
    constexpr std::string_view marks = "!#$%&'*+-.^_`|~";
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
           marks.find(static_cast<char>(c)) != std::string_view::npos;
}

// A method or a header name: one token character or more.
constexpr bool isToken(std::string_view text) noexcept
{
    if (text.empty()) {
        return false;
    }
    for (char c : text) {
        if (!isTokenChar(static_cast<unsigned char>(c))) {
            return false;
        }
    }
    return true;
}

// False for none.
constexpr bool isToken(const char *text) noexcept
{
    return text != nullptr && isToken(std::string_view(text));
}

// Space or tab: the optional white space around header values and list items.
constexpr bool isBlank(char c) noexcept
{
    return c == ' ' || c == '\t';
}

constexpr std::string_view trimBlanks(std::string_view text) noexcept
{
    while (!text.empty() && isBlank(text.front())) {
        text.remove_prefix(1);
    }
    while (!text.empty() && isBlank(text.back())) {
        text.remove_suffix(1);
    }
    return text;
}

// Comma-separated header lists; each item is compared trimmed of blanks. True when `list`
// holds `token`, case ignored.
bool listHasToken(std::string_view list, std::string_view token);
// The last item, trimmed: what follows the last comma (empty after a trailing comma).
std::string_view lastListItem(std::string_view list);

// Header fields that describe one connection and are never relayed, in either direction:
// Connection, Keep-Alive, Proxy-Connection, TE and Upgrade; Trailer, since trailer fields are
// never relayed and it would announce what never comes; Proxy-Authorization and
// Proxy-Authenticate, which are between the browser and a proxy, and the application server
// is neither. Transfer-Encoding is one too, but it frames the message and each side writes
// its own: the framing code handles it. Case is ignored.
bool isHopByHopHeader(std::string_view name);
// True when the Connection field value `connection` (several fields joined with commas)
// lists `name`: that field is then this connection's as well and is not relayed either.
// Content-Length and Transfer-Encoding never are: they frame the message, and each side
// writes its own.
bool isConnectionOption(std::string_view connection, std::string_view name);

// h = h × 33 + byte over the unsigned bytes, modulo 2^32.
uint32_t esiHashCompute(const char *s);
// 1 when a header with the same name and value (case-sensitive) is among the first
// `maxHeaders` slots, which end at the first empty one.
int isDuplicateHeader(HtHeader *const *headers, int maxHeaders, const char *name,
                      const char *value);

#endif
