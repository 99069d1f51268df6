// The adapter's rules that need no web server: status mapping, header rules, TLS texts.
#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "mod_vxa_ap20_http_text.h"
#include "vx_result.h"

namespace
{

// One row: the arguments of asActionForResult first, then the expected action. The rows are filled
// by position, so a new member in the middle shifts the meaning of every row.
struct MappingCase {
    int result;
    // False for a subrequest, which ends a successful response with AS_HANDLER_OK instead of
    // AS_HANDLER_DONE.
    bool main;
    // With VX_BROWSER_IO and an existing status of 302, true forces 400 while false leaves the 302
    // alone.
    bool badRequestOnClose;
    // The response's status before the mapping, not an expected value.
    int status;
    // Whether the response is already on its way. VX_MARK_DOWN gives 500 before that point, but
    // AS_HANDLER_DONE with the connection closed after it.
    bool started;
    // Either an AS_HANDLER code or an HTTP status.
    int expectReturn;
    // 0 means that no status is to be set. An unstarted VX_BROWSER_IO on status 200 expects 400
    // both here and as the return value, while VX_SERVER_BUSY expects 503 only as the return
    // value.
    int expectSetStatus;
    bool expectClose;
};

TEST(AsActionForResult, MapsEveryCoreResult)
{
    const MappingCase cases[] = {
            {VX_OK, true, false, 200, true, AS_HANDLER_DONE, 0, false},
            {VX_OK, false, false, 200, true, AS_HANDLER_OK, 0, false}, // subrequest
            {VX_WLM_DECLINED, true, false, 200, false, 404, 0, false},
            {VX_MARK_DOWN, true, false, 200, false, 500, 0, false},
            {VX_NO_MEMORY, true, false, 200, false, 500, 0, false},
            {VX_NO_SERVER, true, false, 200, false, 500, 0, false},
            {VX_NO_SOCKET, true, false, 200, false, 500, 0, false},
            {VX_NOT_ACCEPTABLE, true, false, 200, false, 400, 400, false},
            {VX_BROWSER_IO, true, false, 200, false, 400, 400, false},
            // status already changed by someone else: left alone
            {VX_BROWSER_IO, true, false, 302, false, AS_HANDLER_OK, 0, false},
            {VX_BROWSER_IO, true, true, 302, false, 400, 400, false},
            {VX_SERVER_BUSY, true, false, 200, false, 503, 0, false},
            {VX_BODY_TOO_LARGE, true, false, 200, false, 413, 0, false},
            {VX_TRY_OTHER, true, false, 200, false, 500, 0, false},
            {VX_BODY_CONSUMED, true, false, 200, false, 500, 0, false},
            {VX_NOT_TRUSTED_PROXY, true, false, 200, false, 305, 0, false}, // kept as is
            {VX_MARK_DOWN_FINAL, true, false, 200, false, 500, 0, false},
            {VX_TIMEOUT_FINAL, true, false, 200, false, 500, 0, false}, // not 504
            {VX_TIMEOUT_MARK_DOWN, true, false, 200, false, 500, 0, false},
            {VX_NO_ROUTE, true, false, 200, false, 500, 0, false},
            {99, true, false, 200, false, 500, 0, false},
            {-1, true, false, 200, false, 500, 0, false},
            // The browser went away after the application server's status went out: no error
            // page may follow the body already sent; the status stays.
            {VX_BROWSER_IO, true, false, 200, true, AS_HANDLER_DONE, 0, true},
            {VX_BROWSER_IO, true, true, 200, true, AS_HANDLER_DONE, 400, true},
            {VX_MARK_DOWN, true, false, 200, true, AS_HANDLER_DONE, 0, true},
    };
    for (const MappingCase &c : cases) {
        // The trace names only the result and whether the response had started. The unstarted
        // VX_BROWSER_IO rows therefore share one trace, and the compared values must tell them
        // apart.
        SCOPED_TRACE("result " + std::to_string(c.result) + (c.started ? " started" : ""));
        AsResultAction a =
                asActionForResult(c.result, c.main, c.badRequestOnClose, c.status, c.started);
        EXPECT_EQ(a.handlerReturn, c.expectReturn);
        EXPECT_EQ(a.setStatus, c.expectSetStatus);
        EXPECT_EQ(a.closeConnection, c.expectClose);
        // Derived rather than listed in the table: of the present rows only the VX_WLM_DECLINED
        // one, which returns 404, expects notFound.
        EXPECT_EQ(a.notFound, c.result == VX_WLM_DECLINED && !c.started);
    }
}

TEST(NormalizeCipher, MapsTheTableAndPassesOtherNamesUnchanged)
{
    EXPECT_STREQ(normalizeCipher("SSL_RSA_WITH_3DES_EDE_CBC_SHA"), "DES-CBC3-SHA");
    EXPECT_STREQ(normalizeCipher("TLS_RSA_WITH_AES_256_CBC_SHA"), "AES256-SHA");
    // Two different spellings lead to the same cipher name, so the mapping cannot be reversed.
    EXPECT_STREQ(normalizeCipher("SSL_RC4_128_WITH_MD5"), "RC4-MD5");
    EXPECT_STREQ(normalizeCipher("SSL_RSA_WITH_RC4_128_MD5"), "RC4-MD5");
    // The table is matched with regard to case, and a name differing only in its first letters is
    // no match. Names already in the target style and the empty text also come back with the same
    // characters.
    for (const char *unchanged : {"tls_rsa_with_aes_256_cbc_sha", "XSL_RSA_WITH_RC4_128_SHA",
                                  "TLS_AES_256_GCM_SHA384", "ECDHE-RSA-AES128-GCM-SHA256", ""}) {
        EXPECT_STREQ(normalizeCipher(unchanged), unchanged);
    }
    EXPECT_EQ(normalizeCipher(nullptr), nullptr);
}

std::string pemBody(const std::string &pem, size_t size = 4096)
{
    // Filled with X so that a missing terminator shows: the text is cut at the first zero byte,
    // and leftover X characters would make the comparison fail.
    std::string out(size, 'X');
    asPemCertificateBody(pem, out.data(), size);
    out.resize(strlen(out.c_str()));
    return out;
}

TEST(AsPemCertificateBody, JoinsTheBodyLinesWithoutMarkers)
{
    EXPECT_EQ(pemBody("-----BEGIN CERTIFICATE-----\nMIIB\nAbCd\n-----END CERTIFICATE-----\n"),
              "MIIBAbCd");
    // CR LF line ends, as a browser-side tool may have written them
    EXPECT_EQ(pemBody("-----BEGIN CERTIFICATE-----\r\nMIIB\r\nAbCd\r\n-----END "
                      "CERTIFICATE-----\r\n"),
              "MIIBAbCd");
    // a last line without newline is dropped
    EXPECT_EQ(pemBody("MIIB\nAbCd"), "MIIB");
    // Input without any body line must still write a terminator, or the X filling would be
    // returned.
    EXPECT_EQ(pemBody(""), "");
    EXPECT_EQ(pemBody("-----BEGIN X-----\n"), "");
    // the length is reported even when the buffer is short
    EXPECT_EQ(pemBody("AAAA\nBBBB\n", 5), "AAAA");
    // No buffer is needed to ask for the length: two lines of four characters give 8, counting
    // neither the newlines nor a terminator.
    EXPECT_EQ(asPemCertificateBody("AAAA\nBBBB\n", nullptr, 0), 8u);
}

// The declared length is capped at the body's size, and -1 stands for no usable length. That
// differs from 0, which is a valid answer for the text "0".
TEST(AsClientCertLength, NeverReachesBeyondTheBody)
{
    struct {
        const char *text;
        size_t body;
        long expect;
    } cases[] = {
            {"10", 20, 10},
            {"20", 20, 20},
            {"21", 20, 20},                      // longer than the text: the text
            {"99999999999999999999999", 20, 20}, // overflow
            {"-1", 20, -1},                      // negative: no certificate
            {"abc", 20, -1},                     // not a number
            {"", 20, -1},                        //
            {"12x", 20, -1},                     // trailing junk
            {"12 ", 20, 12},                     // trailing blank
            {nullptr, 20, -1},                   //
            {"0", 20, 0},                        //
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text != nullptr ? c.text : "(none)");
        EXPECT_EQ(asClientCertLength(c.text, c.body), c.expect);
    }
}

// The hop-by-hop names and the token rule are the library's (tests/common/lib/lib_util_test.cpp).
TEST(AsHeaderRules, PrivateNames)
{
    // The bare prefix "$VX" counts as private by itself, and lower-case spellings such as "$vxsc"
    // are recognised too.
    for (const char *h : {"$VXCC", "$vxsc", "$VXIS", "$VXRU", "$VXSI", "$VXFO", "$VX",
                          "rmcorrelator", "ARM_CORRELATOR", "_VX_HAPRT_WLMVERSION"}) {
        EXPECT_TRUE(asIsPrivateHeader(h)) << h;
    }
    // a trusted proxy's headers, and names that only look similar
    for (const char *h : {"$VXRA", "$vxrh", "$QZRA", "$V", "X-VXCC", "rmcorrelatorx", ""}) {
        // "$VXRA" and "$vxrh" begin with the private prefix and still must not match, so a plain
        // prefix test would fail here. "rmcorrelatorx" shows that the correlator name has to match
        // as a whole.
        EXPECT_FALSE(asIsPrivateHeader(h)) << h;
    }
}

TEST(AsBlankControls, LeavesNoLineBreakOrControlByte)
{
    // The literal is split because a hex escape takes in every hex digit that follows: unsplit,
    // the e and the f would become part of the escapes before them.
    char text[] = "a\rb\nc\td\x01"
                  "e\x7f"
                  "f";
    // Counts the replaced bytes: CR, LF, 0x01 and 0x7f make 4. The tab is kept and not counted,
    // and each replaced byte becomes one blank, so the length stays the same.
    EXPECT_EQ(asBlankControls(text), 4u);
    EXPECT_STREQ(text, "a b c\td e f");
    EXPECT_EQ(asBlankControls(nullptr), 0u);
    char utf8[] = "caf\xc3\xa9";
    // Bytes above 0x7f are no controls, so UTF-8 text passes untouched.
    EXPECT_EQ(asBlankControls(utf8), 0u);
}

TEST(AsRawPathToForward, EmptyIsRootAndUnsafeIsRefused)
{
    EXPECT_STREQ(asRawPathToForward(nullptr), "/");
    EXPECT_STREQ(asRawPathToForward(""), "/");
    // The escape must stay as it is: decoded, %2F would turn into a path separator and name a
    // different resource.
    EXPECT_STREQ(asRawPathToForward("/a%2Fb"), "/a%2Fb");
    // Refusal is a null result, distinct from the "/" that stands in for a missing or empty path.
    EXPECT_EQ(asRawPathToForward("*"), nullptr);
    // A blank ends the target in an HTTP request line, so a path containing one could not be
    // forwarded as a single piece.
    EXPECT_EQ(asRawPathToForward("/a b"), nullptr);
    EXPECT_EQ(asRawPathToForward("/a\tb"), nullptr);
    EXPECT_EQ(asRawPathToForward("/a\x7f"), nullptr);
}

} // namespace
