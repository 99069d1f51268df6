/*
 * Works on header, Host and URI text and keeps no state between calls. The list and search
 * functions compare with equalsIgnoreCase from the header and answer with views, positions or
 * flags instead of copies. isConnectionOption builds on listHasToken, and PLG_strcasestr on
 * findIgnoreCase. Only encodeURI allocates, from the caller's pool, while parseHostHeader fills a
 * buffer the caller supplies.
 */
#include "lib_util.h"

#include <array>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "lib_htheader.h"
#include "lib_mpool.h"
#include "vx_log.h"

namespace
{

constexpr bool isLineSpace(unsigned char c)
{
    return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

// Bytes encodeURI escapes.
constexpr std::array<bool, 256> charEncode = [] {
    // Filled at compile time. "%" is in the set, so an escape already present is escaped again:
    // "%20" becomes "%2520". "/", "&" and "=" are not, so they pass unchanged.
    std::array<bool, 256> t{};
    for (int c = 0x01; c <= 0x20; ++c) {
        t[c] = true;
    }
    for (unsigned char c : std::string_view("\"#%<>?[\\]^`{|}")) {
        t[c] = true;
    }
    // The counter is an int because an unsigned char would wrap after 0xFF and the loop would not
    // end. A two-byte UTF-8 letter turns into two escapes: C3 A9 gives "%C3%A9".
    for (int c = 0x7F; c <= 0xFF; ++c) {
        t[c] = true;
    }
    return t;
}();

constexpr char hexDigitTab[] = "0123456789ABCDEF";

// The hop-by-hop fields of isHopByHopHeader.
constexpr std::string_view hopByHop[] = {
        "Connection", "Keep-Alive", "Proxy-Connection",    "TE",
        "Trailer",    "Upgrade",    "Proxy-Authorization", "Proxy-Authenticate"};

} // namespace

const char *skipWS(const char *s)
{
    while (*s != '\0' && isLineSpace(static_cast<unsigned char>(*s))) {
        ++s;
    }
    return s;
}

char *skipWS(char *s)
{
    // The cast only gives back the write access the caller's pointer already had.
    return const_cast<char *>(skipWS(static_cast<const char *>(s)));
}

int trim(char *s)
{
    // LF goes first, so that in "ab\r\n" the CR is then last and is cut as well. Text behind the
    // cut is lost: "ab\ncd" becomes "ab".
    if (char *lf = strrchr(s, '\n')) {
        *lf = '\0';
    }
    if (char *cr = strrchr(s, '\r')) {
        *cr = '\0';
    }
    return 1;
}

int isempty(const char *s)
{
    return *skipWS(s) == '\0' ? 1 : 0;
}

char *encodeURI(MPool *pool, const char *uri)
{
    if (pool == nullptr || uri == nullptr) {
        VX_ERROR("lib_util: encodeURI: Null memory pool or uri (%p, %p)", (void *) pool,
                 (const void *) uri);
        return nullptr;
    }
    size_t length = strlen(uri);
    // Each byte may grow to three, plus the terminator: "a b" reserves 10 bytes and uses 6 for
    // "a%20b".
    size_t worst = 3 * length + 1;
    char *out = nullptr;
    // Keeps `worst` within the int32_t size passed to mpoolAlloc. A longer text leaves `out` null
    // and takes the same error path as a failed allocation.
    if (length < (static_cast<size_t>(INT_MAX) - 1) / 3) {
        out = static_cast<char *>(mpoolAlloc(pool, static_cast<int32_t>(worst)));
    }
    if (out == nullptr) {
        VX_ERROR("lib_util: encodeURI: Failed to allocate memory for encoded URI.");
        return nullptr;
    }
    char *p = out;
    for (const char *in = uri; *in != '\0'; ++in) {
        auto c = static_cast<unsigned char>(*in);
        if (charEncode[c]) {
            *p++ = '%';
            *p++ = hexDigitTab[c >> 4];
            *p++ = hexDigitTab[c & 0xF];
        } else {
            *p++ = static_cast<char>(c);
        }
    }
    *p = '\0';
    return out;
}

int parseHostHeader(const char *host, const char *scheme, char *hostBuf, int hostBufLen, int *port,
                    const char *defaultHost, int defaultPort)
{
    if (scheme == nullptr || hostBuf == nullptr || defaultHost == nullptr || port == nullptr ||
        hostBufLen <= 0) {
        VX_ERROR("lib_util: parseHostHeader: Null pointer (%p, %p, %p, %p)", (const void *) scheme,
                 (void *) hostBuf, (const void *) defaultHost, (void *) port);
        return 0;
    }
    char work[512];
    const char *name = defaultHost;
    int portValue = defaultPort;
    if (host != nullptr) {
        // The parsing overwrites the bracket and the colon, so it needs a copy; a Host beyond 511
        // bytes is cut.
        strncpy(work, host, sizeof work - 1);
        work[sizeof work - 1] = '\0';
        char *colon = nullptr;
        name = work;
        if (work[0] == '[') {
            char *close = strchr(work, ']');
            if (close == nullptr) {
                VX_ERROR("lib_util: parseHostHeader: invalid IPv6 format |%s|", host);
                return 0;
            }
            // Searched from the bracket because the address has colons of its own, and before the
            // bracket becomes a terminator, which would end the search at once. "[::1]:8080" gives
            // "::1" and 8080.
            colon = strchr(close, ':');
            *close = '\0';
            name = work + 1;
        } else {
            colon = strchr(work, ':');
        }
        // With a Host but no port the scheme decides, and defaultPort is not used.
        if (colon == nullptr) {
            VX_DEBUG("lib_util: parseHostHeader: Defaulting port for scheme '%s'", scheme);
            if (equalsIgnoreCase(scheme, "https")) {
                portValue = 443;
            } else {
                if (!equalsIgnoreCase(scheme, "http")) {
                    VX_WARN("lib_util: parseHostHeader: Unrecognized scheme '%s'", scheme);
                }
                portValue = 80;
            }
        } else {
            *colon = '\0';
            // strtol reports overflow through errno and does not clear it on success, so an older
            // error would spoil the test below.
            errno = 0;
            long value = strtol(colon + 1, nullptr, 10);
            // No digits give 0; anything outside a TCP port takes the default.
            portValue = errno == 0 && value >= 1 && value <= 65535 ? static_cast<int>(value)
                                                                   : defaultPort;
        }
    }
    // strncpy leaves a name that is too long unterminated; the next line ends it.
    strncpy(hostBuf, name, static_cast<size_t>(hostBufLen - 1));
    hostBuf[hostBufLen - 1] = '\0';
    *port = portValue;
    VX_DEBUG("lib_util: parseHostHeader: Host: '%s', port %d", hostBuf, portValue);
    return 1;
}

size_t findIgnoreCase(std::string_view text, std::string_view word, size_t from)
{
    // `at` is checked first, so the unsigned subtraction cannot wrap. An empty word is found at
    // `from` itself.
    for (size_t at = from; at <= text.size() && word.size() <= text.size() - at; ++at) {
        if (equalsIgnoreCase(text.substr(at, word.size()), word)) {
            return at;
        }
    }
    return std::string_view::npos;
}

const char *PLG_strcasestr(const char *haystack, const char *needle)
{
    // An empty haystack holds nothing, not even the empty needle.
    if (haystack == nullptr || needle == nullptr || *haystack == '\0') {
        return nullptr;
    }
    size_t at = findIgnoreCase(haystack, needle);
    return at != std::string_view::npos ? haystack + at : nullptr;
}

bool listHasToken(std::string_view list, std::string_view token)
{
    while (!list.empty()) {
        size_t comma = list.find(',');
        // Without a comma, substr(0, npos) takes the whole rest. An empty token would match the
        // empty item in "a,,b".
        if (equalsIgnoreCase(trimBlanks(list.substr(0, comma)), token)) {
            return true;
        }
        list = comma == std::string_view::npos ? std::string_view{} : list.substr(comma + 1);
    }
    return false;
}

std::string_view lastListItem(std::string_view list)
{
    size_t comma = list.rfind(',');
    return trimBlanks(comma == std::string_view::npos ? list : list.substr(comma + 1));
}

bool isHopByHopHeader(std::string_view name)
{
    for (std::string_view hop : hopByHop) {
        if (equalsIgnoreCase(name, hop)) {
            return true;
        }
    }
    return false;
}

bool isConnectionOption(std::string_view connection, std::string_view name)
{
    // The empty name is ruled out first, because listHasToken can find it between two commas.
    return !name.empty() && !equalsIgnoreCase(name, "Content-Length") &&
           !equalsIgnoreCase(name, "Transfer-Encoding") && listHasToken(connection, name);
}

uint32_t esiHashCompute(const char *s)
{
    uint32_t h = 0;
    if (s == nullptr) {
        return h;
    }
    // Unsigned bytes make the hash independent of whether plain char is signed. "ab" gives 97 × 33
    // + 98 = 3299; null gives 0, as "" does.
    for (const unsigned char *p = reinterpret_cast<const unsigned char *>(s); *p != '\0'; ++p) {
        h = h * 33 + *p;
    }
    return h;
}

int isDuplicateHeader(HtHeader *const *headers, int maxHeaders, const char *name, const char *value)
{
    if (headers == nullptr || name == nullptr || value == nullptr) {
        return 0;
    }
    // At most 4000 slots are read, however many the caller announces; zero or a negative number
    // reads none.
    int bound = maxHeaders < 4000 ? maxHeaders : 4000;
    for (int i = 0; i < bound && headers[i] != nullptr; ++i) {
        const char *n = htheaderGetName(headers[i]);
        const char *v = htheaderGetValue(headers[i]);
        // A header without a name or value cannot match, but the search goes on behind it.
        if (n == nullptr || v == nullptr) {
            continue;
        }
        // The names differ at once for nearly every header: no need to hash them first.
        if (n[0] == name[0] && strcmp(n, name) == 0 && strcmp(v, value) == 0) {
            VX_DEBUG("lib_util: isDuplicateHeader: Name - Value pair already exists.");
            return 1;
        }
    }
    return 0;
}
