/*
 * Works on HTTP/1.x request bytes held by the caller, without any I/O. A request passes through in
 * order: appFindHeadEnd locates the blank line that ends the head, appParseHead fills an AppHead
 * from those bytes, appBodyStart picks the body framing from that head, and appBodyFeed is then
 * called with each piece of input until the body is done. Body bytes are not kept; AppBody carries
 * only the decoder state, a byte count and a running CRC between calls. The cookie, session ID and
 * path parameter helpers at the end are independent of that sequence.
 */
#include "vx_appserver_http.h"

#include <array>
#include <cstring>

namespace
{

// Values of AppBody's state. BODY_LENGTH and CH_DATA consume runs of bytes counted down in `left`;
// the other CH_ states consume one byte at a time, so input may be split anywhere, even between a
// CR and its LF.
enum : int {
    BODY_DONE,
    BODY_LENGTH,
    CH_SIZE0, // first hex digit of a chunk size
    CH_SIZE,
    CH_EXT,     // chunk extension, ignored
    CH_SIZE_LF, // CR seen at the end of the size line
    CH_DATA,
    CH_DATA_CR,
    CH_DATA_LF,
    CH_TRAILER_START,
    CH_TRAILER,
    CH_END_LF,
};

// Each entry is the result of eight shift steps on its index, so appCrcUpdate needs one lookup per
// byte instead of eight steps. For index 0x80, seven shifts bring it down to 1 and the eighth
// gives 0xEDB88320.
constexpr std::array<uint32_t, 256> crcTable = [] {
    std::array<uint32_t, 256> t{};
    for (uint32_t i = 0; i < 256; ++i) {
        uint32_t c = i;
        for (int k = 0; k < 8; ++k) {
            c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
        }
        t[i] = c;
    }
    return t;
}();

// RFC 9110 token characters.
constexpr std::array<bool, 256> tcharTable = [] {
    std::array<bool, 256> t{};
    for (int c = '0'; c <= '9'; ++c) {
        t[c] = true;
    }
    for (int c = 'a'; c <= 'z'; ++c) {
        t[c] = true;
        t[c - 'a' + 'A'] = true;
    }
    for (char c : std::string_view("!#$%&'*+-.^_`|~")) {
        t[static_cast<unsigned char>(c)] = true;
    }
    return t;
}();

// An empty string is not a token. The cast matters because plain char may be signed, and a byte of
// 0x80 or above would then index before the table.
bool isToken(std::string_view s)
{
    if (s.empty()) {
        return false;
    }
    for (char c : s) {
        if (!tcharTable[static_cast<unsigned char>(c)]) {
            return false;
        }
    }
    return true;
}

// Folds ASCII letters only, so the result does not depend on the process locale.
bool equalsNoCase(std::string_view a, std::string_view b)
{
    if (a.size() != b.size()) {
        return false;
    }
    for (size_t i = 0; i < a.size(); ++i) {
        char x = a[i];
        char y = b[i];
        if (x >= 'A' && x <= 'Z') {
            x = static_cast<char>(x - 'A' + 'a');
        }
        if (y >= 'A' && y <= 'Z') {
            y = static_cast<char>(y - 'A' + 'a');
        }
        if (x != y) {
            return false;
        }
    }
    return true;
}

std::string_view trimBlanks(std::string_view s)
{
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) {
        s.remove_prefix(1);
    }
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) {
        s.remove_suffix(1);
    }
    return s;
}

// Next line of the head from *p (before end), without its CR LF or LF; false when no LF.
bool nextLine(const char **p, const char *end, std::string_view *line)
{
    // Lines are delimited by LF alone, which is why bare LF line ends are accepted as well as CR
    // LF.
    const char *nl = static_cast<const char *>(memchr(*p, '\n', static_cast<size_t>(end - *p)));
    if (nl == nullptr) {
        return false;
    }
    // The nl > *p test keeps an empty line from looking at the byte before it. One CR at most is
    // dropped; any other stays in the line for appParseHead to refuse.
    const char *stop = (nl > *p && nl[-1] == '\r') ? nl - 1 : nl;
    *line = std::string_view(*p, static_cast<size_t>(stop - *p));
    *p = nl + 1;
    return true;
}

// A field value may hold TAB, visible ASCII and obs-text, nothing else.
bool isFieldValue(std::string_view s)
{
    for (char ch : s) {
        auto c = static_cast<unsigned char>(ch);
        if ((c < 0x20 && c != '\t') || c == 0x7f) {
            return false;
        }
    }
    return true;
}

int parseRequestLine(std::string_view line, AppHead *head)
{
    size_t sp1 = line.find(' ');
    if (sp1 == std::string_view::npos) {
        return APP_HEAD_BAD;
    }
    // Everything after the second space counts as the version, so a line with a third space fails
    // the version comparison below and is bad.
    size_t sp2 = line.find(' ', sp1 + 1);
    if (sp2 == std::string_view::npos) {
        return APP_HEAD_BAD;
    }
    head->method = line.substr(0, sp1);
    head->target = line.substr(sp1 + 1, sp2 - sp1 - 1);
    std::string_view version = line.substr(sp2 + 1);
    if (!isToken(head->method) || head->target.empty()) {
        return APP_HEAD_BAD;
    }
    for (char ch : head->target) {
        auto c = static_cast<unsigned char>(ch);
        if (c <= 0x20 || c == 0x7f) {
            return APP_HEAD_BAD;
        }
    }
    if (version == "HTTP/1.1") {
        head->minor = 1;
    } else if (version == "HTTP/1.0") {
        // A well-formed version other than 1.0 and 1.1 gets its own result: "HTTP/2.0" gives
        // APP_HEAD_VERSION, while "HTTP/2" has the wrong length and is APP_HEAD_BAD.
        head->minor = 0;
    } else if (version.size() == 8 && version.starts_with("HTTP/") && version[6] == '.' &&
               version[5] >= '0' && version[5] <= '9' && version[7] >= '0' && version[7] <= '9') {
        return APP_HEAD_VERSION;
    } else {
        return APP_HEAD_BAD;
    }
    return APP_HEAD_OK;
}

// Accepts digits only, so a sign, a blank or a list such as "5, 5" is bad. Leading zeros count
// towards the 18 digits.
int parseContentLength(std::string_view value, AppHead *head)
{
    if (value.empty() || value.size() > 18) { // 18 digits cannot overflow 64 bits
        return APP_HEAD_BAD;
    }
    uint64_t n = 0;
    for (char c : value) {
        if (c < '0' || c > '9') {
            return APP_HEAD_BAD;
        }
        n = n * 10 + static_cast<uint64_t>(c - '0');
    }
    // A repeated header is tolerated when it gives the same number; two different lengths would
    // leave the end of the body ambiguous.
    if (head->hasLength && head->contentLength != n) {
        return APP_HEAD_BAD;
    }
    head->hasLength = true;
    head->contentLength = n;
    return APP_HEAD_OK;
}

// Marks "close" and "keep-alive" among the comma-separated tokens of a Connection header.
void parseConnection(std::string_view value, bool *close, bool *keepAlive)
{
    while (!value.empty()) {
        size_t comma = value.find(',');
        std::string_view item = trimBlanks(value.substr(0, comma));
        // Without a comma the rest becomes empty and the loop ends. The flags are only ever set
        // here, so several Connection headers add up.
        value = comma == std::string_view::npos ? std::string_view{} : value.substr(comma + 1);
        if (equalsNoCase(item, "close")) {
            *close = true;
        } else if (equalsNoCase(item, "keep-alive")) {
            *keepAlive = true;
        }
    }
}

// Records one header line and applies those that affect framing or connection handling. The line
// must not be empty, because front() is read at once; appParseHead stops at the empty line before
// calling this.
int parseHeader(std::string_view line, AppHead *head, bool *close, bool *keepAlive)
{
    if (line.front() == ' ' || line.front() == '\t') {
        return APP_HEAD_BAD; // folded lines are refused, not joined
    }
    size_t colon = line.find(':');
    if (colon == std::string_view::npos) {
        return APP_HEAD_BAD;
    }
    std::string_view name = line.substr(0, colon);
    std::string_view value = trimBlanks(line.substr(colon + 1));
    // A blank before the colon, as in "Host : x", makes the name fail the token test.
    if (!isToken(name) || !isFieldValue(value)) {
        return APP_HEAD_BAD;
    }
    // Tested before the store, so the array is never written past its last slot; header number
    // appHeaderMax + 1 is the one refused.
    if (head->headerCount == appHeaderMax) {
        return APP_HEAD_TOO_LARGE;
    }
    head->headers[head->headerCount++] = AppHeader{name, value};

    if (equalsNoCase(name, "Content-Length")) {
        return parseContentLength(value, head);
    }
    if (equalsNoCase(name, "Transfer-Encoding")) {
        if (head->chunked) {
            return APP_HEAD_BAD; // chunked applied twice
        }
        // The whole value must be "chunked"; a list such as "gzip, chunked" is answered as not
        // implemented because no other coding is decoded here.
        if (!equalsNoCase(value, "chunked")) {
            return APP_HEAD_NOT_IMPLEMENTED;
        }
        head->chunked = true;
    } else if (equalsNoCase(name, "Connection")) {
        parseConnection(value, close, keepAlive);
    } else if (equalsNoCase(name, "Expect")) {
        if (equalsNoCase(value, "100-continue")) {
            head->expectContinue = true;
        }
    }
    return APP_HEAD_OK;
}

} // namespace

// Returns the offset just past the blank line that ends the head, or 0 while there is none. `from`
// is how many bytes earlier calls have already searched. For "GET / HTTP/1.0\r\n\r\n" the first LF
// is at 15, followed by CR LF, so the result is 18.
size_t appFindHeadEnd(const char *buf, size_t len, size_t from)
{
    // Line ends before the request line are skipped, else two of them would pass for the end of a
    // head. appParseHead skips the same bytes.
    size_t start = 0;
    while (start < len && (buf[start] == '\r' || buf[start] == '\n')) {
        ++start;
    }
    // The ending LF CR LF may straddle two reads, so the search steps back two bytes to see an LF
    // whose CR had already arrived.
    size_t i = from > 2 ? from - 2 : 0;
    if (i < start) {
        i = start;
    }
    while (i < len) {
        const char *nl = static_cast<const char *>(memchr(buf + i, '\n', len - i));
        if (nl == nullptr) {
            return 0;
        }
        size_t k = static_cast<size_t>(nl - buf);
        if (k + 1 < len && buf[k + 1] == '\n') {
            return k + 2;
        }
        if (k + 2 < len && buf[k + 1] == '\r' && buf[k + 2] == '\n') {
            return k + 3;
        }
        i = k + 1;
    }
    return 0;
}

// Stops at the first problem and returns its code; the fields of `head` are then only partly
// filled.
int appParseHead(const char *buf, size_t len, AppHead *head)
{
    // Clears what an earlier request may have left in a reused AppHead. A stale hasLength, for
    // instance, would make the next Content-Length look like a conflict. Header slots are not
    // cleared, so only the first headerCount are valid.
    head->method = {};
    head->target = {};
    head->minor = 1;
    head->keepAlive = false;
    head->chunked = false;
    head->hasLength = false;
    head->expectContinue = false;
    head->contentLength = 0;
    head->headerCount = 0;

    if (len > appHeadMax) {
        return APP_HEAD_TOO_LARGE;
    }
    const char *p = buf;
    const char *end = buf + len;
    while (p < end && (*p == '\r' || *p == '\n')) {
        ++p;
    }
    std::string_view line;
    if (!nextLine(&p, end, &line)) {
        return APP_HEAD_INCOMPLETE;
    }
    if (line.find('\r') != std::string_view::npos) {
        return APP_HEAD_BAD;
    }
    int rc = parseRequestLine(line, head);
    if (rc != APP_HEAD_OK) {
        return rc;
    }
    bool close = false;
    bool keepAlive = false;
    for (;;) {
        if (!nextLine(&p, end, &line)) {
            return APP_HEAD_INCOMPLETE;
        }
        if (line.empty()) {
            break;
        }
        if (line.find('\r') != std::string_view::npos) {
            return APP_HEAD_BAD; // a bare CR inside a line
        }
        rc = parseHeader(line, head, &close, &keepAlive);
        if (rc != APP_HEAD_OK) {
            return rc;
        }
    }
    if (head->chunked && head->hasLength) {
        return APP_HEAD_BAD; // two framings: the request cannot be delimited safely
    }
    // The 100-continue exchange does not exist in HTTP/1.0, so the expectation is ignored there.
    if (head->minor == 0) {
        head->expectContinue = false;
    }
    // HTTP/1.1 connections persist unless "close" is given; HTTP/1.0 ones need an explicit
    // "keep-alive". "close" wins when both appear.
    head->keepAlive = head->minor == 1 ? !close : keepAlive && !close;
    return APP_HEAD_OK;
}

// Takes and returns the raw register, without the final inversion, so a body can be summed in
// pieces of any size.
uint32_t appCrcUpdate(uint32_t state, const char *data, size_t len)
{
    for (size_t i = 0; i < len; ++i) {
        state = crcTable[(state ^ static_cast<unsigned char>(data[i])) & 0xFF] ^ (state >> 8);
    }
    return state;
}

// Must run before the first appBodyFeed of each request. A head with neither framing, or with
// length 0, starts out done, so the feed then returns APP_BODY_DONE and uses no bytes.
void appBodyStart(AppBody *body, const AppHead *head)
{
    body->length = 0;
    body->crc = 0xFFFFFFFFu;
    body->left = 0;
    if (head->chunked) {
        body->state = CH_SIZE0;
    } else if (head->hasLength && head->contentLength > 0) {
        body->state = BODY_LENGTH;
        body->left = head->contentLength;
    } else {
        body->state = BODY_DONE;
    }
}

// Inverts a copy and leaves the state alone, so it can be read at any point. An empty body gives
// 0.
uint32_t appBodyCrc(const AppBody *body)
{
    return ~body->crc;
}

// Consumes input until the body ends or the data runs out. Bytes after the body are left alone,
// and *used tells the caller where they start; on a bad byte it is that byte's offset. For
// "5\r\nhello\r\n0\r\n\r\n" all 15 bytes are used and length ends at 5.
int appBodyFeed(AppBody *body, const char *data, size_t len, size_t *used)
{
    size_t i = 0;
    while (body->state != BODY_DONE) {
        // Payload is taken in one run, limited by both the input and `left`, and is the only part
        // that enters the length and the CRC.
        if (body->state == BODY_LENGTH || body->state == CH_DATA) {
            size_t n = len - i;
            if (n > body->left) {
                n = static_cast<size_t>(body->left);
            }
            body->crc = appCrcUpdate(body->crc, data + i, n);
            body->length += n;
            body->left -= n;
            i += n;
            if (body->left > 0) {
                break; // the input is used up
            }
            body->state = body->state == BODY_LENGTH ? BODY_DONE : CH_DATA_CR;
            continue;
        }
        // Checked after the payload branch, so a body whose last payload byte ends the input is
        // still reported done in the same call.
        if (i == len) {
            break;
        }
        char c = data[i++];
        int digit = -1;
        if (c >= '0' && c <= '9') {
            digit = c - '0';
        } else if (c >= 'a' && c <= 'f') {
            digit = c - 'a' + 10;
        } else if (c >= 'A' && c <= 'F') {
            digit = c - 'A' + 10;
        }
        bool sizeLineEnd = false;
        switch (body->state) {
        case CH_SIZE0:
            if (digit < 0) {
                *used = i - 1;
                return APP_BODY_BAD;
            }
            body->left = static_cast<uint64_t>(digit);
            body->state = CH_SIZE;
            break;
        case CH_SIZE:
            if (digit >= 0) {
                if (body->left >> 59) { // a further digit would overflow
                    *used = i - 1;
                    return APP_BODY_BAD;
                }
                // `left` is below 2^59 here, so the result is at most 2^63 - 1. Size "1A" gives 1,
                // then 1 * 16 + 10 = 26.
                body->left = body->left * 16 + static_cast<uint64_t>(digit);
            } else if (c == ';' || c == ' ' || c == '\t') {
                body->state = CH_EXT;
            } else if (c == '\r') {
                body->state = CH_SIZE_LF;
            } else if (c == '\n') {
                sizeLineEnd = true;
            } else {
                *used = i - 1;
                return APP_BODY_BAD;
            }
            break;
        case CH_EXT:
            if (c == '\r') {
                body->state = CH_SIZE_LF;
            } else if (c == '\n') {
                sizeLineEnd = true;
            }
            break;
        case CH_SIZE_LF:
            if (c != '\n') {
                *used = i - 1;
                return APP_BODY_BAD;
            }
            sizeLineEnd = true;
            break;
        case CH_DATA_CR:
            if (c == '\r') {
                body->state = CH_DATA_LF;
            } else if (c == '\n') {
                body->state = CH_SIZE0;
            } else {
                *used = i - 1;
                return APP_BODY_BAD;
            }
            break;
        case CH_DATA_LF:
            if (c != '\n') {
                *used = i - 1;
                return APP_BODY_BAD;
            }
            body->state = CH_SIZE0;
            break;
        // At the start of a line after the last chunk: an empty line ends the body, anything else
        // is a trailer line, which is skipped up to its LF.
        case CH_TRAILER_START:
            if (c == '\r') {
                body->state = CH_END_LF;
            } else if (c == '\n') {
                body->state = BODY_DONE;
            } else {
                body->state = CH_TRAILER;
            }
            break;
        case CH_TRAILER:
            if (c == '\n') {
                body->state = CH_TRAILER_START;
            }
            break;
        case CH_END_LF:
            if (c != '\n') {
                *used = i - 1;
                return APP_BODY_BAD;
            }
            body->state = BODY_DONE;
            break;
        default:
            *used = i - 1;
            return APP_BODY_BAD;
        }
        // Common end of the size line, whether it came by CR LF, a bare LF or after an extension.
        // Size 0 marks the last chunk, so no data follows, only trailers.
        if (sizeLineEnd) {
            body->state = body->left == 0 ? CH_TRAILER_START : CH_DATA;
        }
    }
    *used = i;
    return body->state == BODY_DONE ? APP_BODY_DONE : APP_BODY_MORE;
}

// Finds the next cookie called `name`, matching case. Start with *pos at 0 and call again with the
// same *pos to get further cookies of that name. With "id=1; sid=2" and "sid", the first item
// moves *pos to 5, the second matches, and the call returns 1 with "2" and *pos at 11.
int appCookieNext(std::string_view header, std::string_view name, size_t *pos,
                  std::string_view *value)
{
    while (*pos < header.size()) {
        std::string_view rest = header.substr(*pos);
        size_t semi = rest.find(';');
        std::string_view item = trimBlanks(rest.substr(0, semi));
        *pos = semi == std::string_view::npos ? header.size() : *pos + semi + 1;
        // The size test comes first because it makes the index valid; the '=' test keeps a longer
        // name with the same beginning from matching.
        if (item.size() > name.size() && item[name.size()] == '=' && item.starts_with(name)) {
            std::string_view v = item.substr(name.size() + 1);
            if (v.size() >= 2 && v.front() == '"' && v.back() == '"') {
                v = v.substr(1, v.size() - 2);
            }
            *value = v;
            return 1;
        }
    }
    return 0;
}

// Tells whether `clone` is among the colon-separated segments of a session ID. Text before the
// first colon is never compared.
int appSessionNamesClone(std::string_view id, std::string_view clone)
{
    size_t sep = id.find(':');
    while (sep != std::string_view::npos) {
        std::string_view rest = id.substr(sep + 1);
        size_t next = rest.find(':');
        std::string_view segment = rest.substr(0, next);
        // Anything from a '*' on is not part of the compared name, so segment "c1*x" matches "c1".
        segment = segment.substr(0, segment.find('*'));
        if (segment == clone) {
            return 1;
        }
        // `next` is relative to `rest`, so it is shifted back to an offset in `id`. In "s1:c1:c2",
        // sep 2 and next 2 give 5, the second colon.
        sep = next == std::string_view::npos ? std::string_view::npos : sep + 1 + next;
    }
    return 0;
}

// Returns the value of a ";name=value" parameter in the path, so "/a;v=1;id=7/b?x" with "id" gives
// "7". An absent parameter and one with an empty value both give an empty view.
std::string_view appPathParameter(std::string_view target, std::string_view name)
{
    // The query and fragment are cut off first, so a ';' in them cannot supply the parameter.
    std::string_view path = target.substr(0, target.find_first_of("?#"));
    size_t at = 0;
    while ((at = path.find(';', at)) != std::string_view::npos) {
        std::string_view param = path.substr(at + 1);
        if (param.size() > name.size() && param[name.size()] == '=' && param.starts_with(name)) {
            std::string_view v = param.substr(name.size() + 1);
            return v.substr(0, v.find_first_of(";/"));
        }
        ++at;
    }
    return {};
}
