/*
 * Maps core results to handler actions and checks or rewrites text that passes between browser,
 * web server and application server. The functions do not call one another and share just constant
 * tables, so they need no order of calls and no lock. Returned strings are the caller's own
 * pointer or static text, so the caller has nothing to free. Two functions write into memory the
 * caller supplies: the certificate copy and the blanking of control bytes.
 */
#include "mod_vxa_ap20_http_text.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "lib/lib_util.h" // header-only helpers: this unit links no library
#include "vx_result.h"

namespace
{

constexpr int HTTP_NOT_FOUND_ = 404;
constexpr int HTTP_USE_PROXY_ = 305;
constexpr int HTTP_BAD_REQUEST_ = 400;
constexpr int HTTP_ENTITY_TOO_LARGE_ = 413;
constexpr int HTTP_SERVER_ERROR_ = 500;
constexpr int HTTP_UNAVAILABLE_ = 503;

// Several names on the left share one on the right (two rows give RC4-MD5), so the table cannot be
// read backwards.
constexpr std::pair<const char *, const char *> cipherNames[] = {
        {"SSL_DES_192_EDE3_CBC_WITH_MD5", "DES-CBC3-MD5"},
        {"SSL_RC4_128_WITH_MD5", "RC4-MD5"},
        {"SSL_RC2_CBC_128_CBC_WITH_MD5", "RC2-MD5"},
        {"SSL_DES_64_CBC_WITH_MD5", "DES-CBC-MD5"},
        {"SSL_RC4_128_EXPORT40_WITH_MD5", "EXP-RC4-MD5"},
        {"SSL_RC2_CBC_128_CBC_EXPORT40_WITH_MD5", "EXP-RC2-MD5"},
        {"SSL_RSA_WITH_3DES_EDE_CBC_SHA", "DES-CBC3-SHA"},
        {"SSL_RSA_WITH_RC4_128_SHA", "RC4-SHA"},
        {"SSL_RSA_WITH_RC4_128_MD5", "RC4-MD5"},
        {"SSL_RSA_WITH_DES_CBC_SHA", "DES-CBC-SHA"},
        {"SSL_RSA_EXPORT_WITH_RC4_40_MD5", "EXP-RC4-MD5"},
        {"SSL_RSA_EXPORT_WITH_RC2_CBC_40_MD5", "EXP-RC2-CBC-MD5"},
        {"TLS_RSA_EXPORT1024_WITH_RC4_56_SHA", "EXP1024-RC4-SHA"},
        {"TLS_RSA_EXPORT1024_WITH_DES_CBC_SHA", "EXP1024-DES-CBC-SHA"},
        {"TLS_RSA_WITH_AES_128_CBC_SHA", "AES128-SHA"},
        {"TLS_RSA_WITH_AES_256_CBC_SHA", "AES256-SHA"},
};

constexpr std::string_view privateNames[] = {"rmcorrelator", "arm_correlator",
                                             "_vx_haprt_wlmversion"};

// The parameter is unsigned on purpose: as a signed char, bytes from 0x80 up would be negative and
// count as control bytes, which would damage UTF-8 text.
bool isControl(unsigned char c)
{
    return c < 0x20 || c == 0x7F;
}

} // namespace

AsResultAction asActionForResult(int result, bool mainRequest, bool badRequestOnClientClose,
                                 int currentStatus, bool responseStarted)
{
    AsResultAction a{AS_HANDLER_OK, 0, false, false};
    if (result == VX_OK) {
        a.handlerReturn = mainRequest ? AS_HANDLER_DONE : AS_HANDLER_OK;
        return a;
    }
    // Has to come before the switch: VX_SERVER_BUSY gives 503 before the response starts, but DONE
    // with a closed connection afterwards.
    if (responseStarted) {
        // The browser already has a status line: an error page now would be appended to
        // the body it is receiving.
        a.handlerReturn = AS_HANDLER_DONE;
        // Closing is what tells the browser that the body ended early; on a kept connection it
        // could take the next response for the rest of this one.
        a.closeConnection = true;
        if ((result == VX_NOT_ACCEPTABLE || result == VX_BROWSER_IO) && badRequestOnClientClose) {
            a.setStatus = HTTP_BAD_REQUEST_;
        }
        return a;
    }
    switch (result) {
    case VX_WLM_DECLINED:
        a.handlerReturn = HTTP_NOT_FOUND_;
        a.notFound = true;
        break;
    case VX_NOT_ACCEPTABLE:
    case VX_BROWSER_IO:
        // With the flag off and a status of, say, 404 already set, the result is OK with setStatus
        // 0, so the 404 stays.
        if (badRequestOnClientClose || currentStatus == 200) {
            a.setStatus = HTTP_BAD_REQUEST_;
            a.handlerReturn = HTTP_BAD_REQUEST_;
        } else {
            a.handlerReturn = AS_HANDLER_OK;
        }
        break;
    case VX_SERVER_BUSY:
        a.handlerReturn = HTTP_UNAVAILABLE_;
        break;
    case VX_BODY_TOO_LARGE:
        a.handlerReturn = HTTP_ENTITY_TOO_LARGE_;
        break;
    case VX_NOT_TRUSTED_PROXY:
        a.handlerReturn = HTTP_USE_PROXY_;
        break;
    default: // 2, 3, 4, 5, 10, 11 and every other code, 14 (time-out) included
        a.handlerReturn = HTTP_SERVER_ERROR_;
        break;
    }
    return a;
}

const char *normalizeCipher(const char *name)
{
    if (name == nullptr) {
        return nullptr;
    }
    for (const auto &[from, to] : cipherNames) {
        if (strcmp(name, from) == 0) {
            return to;
        }
    }
    return name;
}

size_t asPemCertificateBody(std::string_view pem, char *out, size_t size)
{
    size_t total = 0;
    // Counts each piece in full even when the buffer is full. With size 5 and the lines ABC and
    // DEF, ABCD is stored, the terminator goes to out[4] and the result is 6.
    auto put = [&](std::string_view piece) {
        // The test for 0 comes first because size - 1 would wrap to a huge value. With size 0
        // nothing is written, so a caller can ask for the length alone.
        if (size > 0 && total < size - 1) {
            size_t room = size - 1 - total;
            size_t n = piece.size() < room ? piece.size() : room;
            memcpy(out + total, piece.data(), n);
        }
        total += piece.size();
    };
    for (size_t nl = pem.find('\n'); nl != std::string_view::npos; nl = pem.find('\n')) {
        std::string_view line = pem.substr(0, nl);
        pem.remove_prefix(nl + 1);
        if (!line.empty() && line.back() == '\r') {
            line.remove_suffix(1);
        }
        if (line.find("-----") == std::string_view::npos) {
            put(line);
        }
    }
    if (size > 0) {
        out[total < size - 1 ? total : size - 1] = '\0';
    }
    return total;
}

long asClientCertLength(const char *lengthText, size_t bodyLength)
{
    // strtoull itself would skip leading blanks and accept a minus sign, turning -1 into a huge
    // number; demanding a digit first rules out both.
    if (lengthText == nullptr || *lengthText < '0' || *lengthText > '9') {
        return -1;
    }
    // strtoull sets errno on overflow but does not clear it on success, so an old ERANGE would be
    // mistaken for a new one.
    errno = 0;
    char *end = nullptr;
    unsigned long long value = strtoull(lengthText, &end, 10);
    // Trailing blanks and tabs are accepted: "12 " gives 12, while "12x" gives -1.
    while (*end == ' ' || *end == '\t') {
        ++end;
    }
    if (*end != '\0') {
        return -1;
    }
    // A number too large for the type is treated like one beyond the body: 5000 for a body of 1200
    // bytes gives 1200.
    if (errno == ERANGE || value > bodyLength) {
        return static_cast<long>(bodyLength);
    }
    return static_cast<long>(value);
}

bool asIsPrivateHeader(std::string_view name)
{
    if (startsWithIgnoreCase(name, "$vx")) {
        return !equalsIgnoreCase(name, "$vxra") && !equalsIgnoreCase(name, "$vxrh");
    }
    for (std::string_view p : privateNames) {
        if (equalsIgnoreCase(name, p)) {
            return true;
        }
    }
    return false;
}

size_t asBlankControls(char *text)
{
    size_t n = 0;
    // The text keeps its length, since one byte replaces one: a CR LF pair becomes two blanks and
    // counts as 2.
    for (char *p = text; p != nullptr && *p != '\0'; ++p) {
        auto c = static_cast<unsigned char>(*p);
        if (isControl(c) && c != '\t') {
            *p = ' ';
            ++n;
        }
    }
    return n;
}

const char *asRawPathToForward(const char *rawPath)
{
    if (rawPath == nullptr || *rawPath == '\0') {
        return "/";
    }
    if (*rawPath != '/') {
        return nullptr;
    }
    for (const char *p = rawPath; *p != '\0'; ++p) {
        auto c = static_cast<unsigned char>(*p);
        // TAB is refused here, although asBlankControls lets it through. Percent escapes and bytes
        // from 0x80 up pass unchanged.
        if (isControl(c) || c == ' ') {
            return nullptr;
        }
    }
    return rawPath;
}
