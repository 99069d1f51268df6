// The adapter's rules that need no web server: the HTTP status for a core result, which
// browser and application-server headers may cross, the TLS texts of the browser's
// connection. Kept apart from the hooks so that they are tested without Apache.
#ifndef MOD_VXA_AP20_HTTP_TEXT_H
#define MOD_VXA_AP20_HTTP_TEXT_H

#include <cstddef>
#include <string_view>

// The web server's handler return codes the result mapping uses (httpd.h: OK, DONE).
inline constexpr int AS_HANDLER_OK = 0;
inline constexpr int AS_HANDLER_DONE = -2;

// What the content handler does with a result of varnexHandleRequest.
struct AsResultAction {
    int handlerReturn;    // AS_HANDLER_OK, AS_HANDLER_DONE or an HTTP status
    int setStatus;        // > 0: the request's status becomes this first
    bool closeConnection; // no further response on the browser's connection
    bool notFound;        // write the "not found" warning to the web server's error log
};

// The HTTP answer to core result `result`:
//   0 -> DONE for a main request, OK for a subrequest; 1 -> 404; 8 -> 503; 9 -> 413;
//   12 -> 305 (there is no Location: a refusal, not a redirect); 6, 7 -> 400 (and status 400)
//   when `badRequestOnClientClose` or the status is still 200, else OK; any other -> 500.
// Once `responseStarted` (the application server's status and headers went to the browser)
// no error page can follow: every failure keeps the status (400 only when
// `badRequestOnClientClose` asks for it), closes the connection and returns DONE.
AsResultAction asActionForResult(int result, bool mainRequest, bool badRequestOnClientClose,
                                 int currentStatus, bool responseStarted);

// The cipher name in OpenSSL's naming for the web server's own TLS module's names; any other
// name (another prefix, other letter case) is returned as it is. None gives none.
const char *normalizeCipher(const char *name);

// The body of a PEM client certificate: every line that ends with a newline and holds no
// "-----" (the BEGIN and END lines), joined without line ends; a last line without a newline
// is dropped. A CR before the newline is not part of the line. Writes at most `size` - 1
// bytes and the terminator into `out`; returns the length of the whole result (more than
// `size` - 1 means it was cut).
size_t asPemCertificateBody(std::string_view pem, char *out, size_t size);

// The number of bytes of a client certificate body of `bodyLength` bytes to take for the
// length text `lengthText`: its decimal value, at most `bodyLength`. -1 (no certificate) for
// none, an empty, negative or non-numeric text, or one with trailing junk.
long asClientCertLength(const char *lengthText, size_t bodyLength);

// Browser headers that only the plug-in may set toward the application server, whatever the
// group's RemoveSpecialHeaders says: every "$VX" name except "$VXRA" and "$VXRH" (which a
// trusted proxy in front may set), "rmcorrelator", "arm_correlator" and
// "_VX_HAPRT_WLMVERSION". Case is ignored.
bool asIsPrivateHeader(std::string_view name);

// Replaces every control byte except TAB (bytes below 0x20, and 0x7F) by a blank, in place, so
// that text taken from an application server cannot split the browser's response. Returns
// the number replaced. None is accepted.
size_t asBlankControls(char *text);

// The path to forward for a request whose target is used as received: `rawPath` when it
// begins with "/" and holds no control byte or blank; "/" for none or empty (an absolute-form
// or "*" target); none when it must not be forwarded raw (the caller then re-encodes the
// decoded URI).
const char *asRawPathToForward(const char *rawPath);

#endif
