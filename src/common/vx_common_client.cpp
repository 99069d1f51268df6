// The request sent to the application server: the client object, the browser's request
// line and headers, the private headers that carry what only the web server knows, the body
// rules, and the trusted-proxy check.
#include <cinttypes>
#include <cstdio>
#include <cstring>

#include "lib_htclient.h"
#include "lib_htrequest.h"
#include "lib_htresponse.h"
#include "lib_mpool.h"
#include "lib_util.h"
#include "vx_common.h"
#include "vx_config.h"
#include "vx_log.h"
#include "vx_reqmetrics_correlator.h"
#include "vx_request.h"
#include "vx_request_info.h"
#include "vx_result.h"
#include "vx_trusted_proxy_group.h"

namespace
{

// Names whose facts only the plug-in may state.
bool isPrivateHeader(const char *name)
{
    // The prefix test covers the whole "$VX" family, including "$VXFO". The other two names must
    // match in full; letter case is ignored in all three tests.
    return startsWithIgnoreCase(name, "$VX") || equalsIgnoreCase(name, "rmcorrelator") ||
           equalsIgnoreCase(name, "_VX_HAPRT_WLMVERSION");
}

// Removes every header for which `drop` holds. The number removed.
template <typename Pred>
int removeHeaders(HtRequest *request, Pred drop)
{
    int removed = 0;
    // Each round looks for the first matching name and removes it, then starts again from slot 0,
    // since a removal shifts the slots and would make a running index skip entries.
    for (;;) {
        HtHeader **headers = htrequestGetHeaders(request);
        const int max = htrequestGetMaxHeaders(request);
        const char *name = nullptr;
        for (int i = 0; i < max && headers != nullptr && headers[i] != nullptr && name == nullptr;
             ++i) {
            const char *candidate = htheaderGetName(headers[i]);
            if (candidate != nullptr && drop(candidate)) {
                name = candidate; // pool memory: stays valid while the slots are compacted
            }
        }
        int n = name != nullptr ? htrequestSetHeader(request, name, nullptr) : 0;
        // Ends the loop when nothing matched, and also when a matching name could not be removed.
        // Without the second case the same header would be found again forever.
        if (n <= 0) {
            return removed;
        }
        removed += n;
    }
}

// The writer tells a failed read of the browser by its own code for it.
static_assert(int{HTREQUEST_BROWSER_FAILED} == VX_BROWSER_IO);

// Matches the body reader type of the HTTP library. The context is the RequestInfo registered in
// varnexSetClientHooks; the cast is valid only as long as that function passes this type.
int bodyReader(void *context, char *buffer, int size, int *bytesRead)
{
    auto *info = static_cast<RequestInfo *>(context);
    // Without a web server callback the body cannot be read, and that is reported as a failed
    // browser read. The count is set to 0 so that the caller does not use an unset value.
    if (vxCallbacks == nullptr || vxCallbacks->readBody == nullptr) {
        *bytesRead = 0;
        return VX_BROWSER_IO;
    }
    return vxCallbacks->readBody(info, buffer, size, bytesRead);
}

// Forwards state changes of both the request and the response to varnexReportState. It returns 0
// whatever the state.
int statusReporter(void *context, int state)
{
    varnexReportState(static_cast<RequestInfo *>(context), state);
    return 0;
}

// Body bytes written to the application server, for the request's metrics (when they
// measure this request). Pieces are at most a post buffer, so they fit 32 bits.
void bodyCounter(void *context, int64_t count)
{
    auto *info = static_cast<RequestInfo *>(context);
    // The range check comes before the narrowing cast, so a count outside 1 to INT32_MAX is
    // ignored instead of being added with a wrong value.
    if (info != nullptr && count > 0 && count <= INT32_MAX) {
        reqMetricsDetailAddBytesIn(requestInfoGetReqMetricsDetail(info),
                                   static_cast<int32_t>(count));
    }
}

// A Content-Length value: digits only, within 63 bits. -1 otherwise.
int64_t parseContentLength(const char *text)
{
    if (text == nullptr || *text == '\0') {
        return -1;
    }
    int64_t value = 0;
    // A sign, a space or a list such as "5, 5" fails at its first non-digit.
    for (const char *p = text; *p != '\0'; ++p) {
        if (*p < '0' || *p > '9') {
            return -1;
        }
        int digit = *p - '0';
        // Tests before multiplying, since signed overflow is undefined. For 9223372036854775807
        // the last step compares 922337203685477580 with (INT64_MAX - 7) / 10, which is equal, and
        // passes. With a final 8 the bound drops to 922337203685477579 and the value is refused.
        if (value > (INT64_MAX - digit) / 10) {
            return -1;
        }
        value = value * 10 + digit;
    }
    return value;
}

// Adds one private header; 0, else 3 when the header list has no room or 6 when the value
// cannot be written safely.
int addPrivate(HtRequest *request, const char *name, const char *value)
{
    // A fact the web server did not supply is left out and counts as success.
    if (value == nullptr) {
        return VX_OK;
    }
    if (htrequestSetHeader(request, name, value) != 0) {
        return VX_OK;
    }
    VX_ERROR("vx_common: varnexAddSpecialHeaders: Failed to add the header %s", name);
    // The setter reports only that it failed. A full header list is taken as the cause when the
    // count has reached the maximum; otherwise the value itself is blamed.
    return htrequestGetNumHeaders(request) >= htrequestGetMaxHeaders(request) ? VX_NO_MEMORY
                                                                              : VX_NOT_ACCEPTABLE;
}

// The peer's own value for a header a trusted proxy may have set.
int addProxyFact(HtRequest *request, const char *name, const char *value, int keepProxyHeaders,
                 const char *peerHost, bool address)
{
    // An existing value is kept only when the caller vouches for the proxy. If the proxy sent
    // none, the peer's own value is used even then.
    if (keepProxyHeaders != 0 && htrequestGetHeader(request, name) != nullptr) {
        const char *shown = peerHost != nullptr ? peerHost : "(null)";
        if (address) {
            VX_DETAIL("vx_common: varnexAddSpecialHeaders: Request passed through a designated "
                      "proxy server. REMOTE ADDRESS $VXRA header already set by proxy server |%s|",
                      shown);
        } else {
            VX_DETAIL("vx_common: varnexAddSpecialHeaders: Request passed through a designated "
                      "proxy server. REMOTE HOSTNAME $VXRH header already set by proxy server "
                      "|%s|",
                      shown);
        }
        return VX_OK;
    }
    // The old value goes first, even when the new one is null. A request from anyone but a trusted
    // proxy therefore ends with the peer's value or with no such header.
    htrequestSetHeader(request, name, nullptr);
    return addPrivate(request, name, value);
}

// Decides whether the request may have a body and rewrites its framing headers to match. It reads
// the outgoing headers, so they must be complete before it runs. A negative postSizeLimit means no
// limit.
int applyBodyRules(Request *request, HtRequest *outgoing, int64_t postSizeLimit)
{
    const Config *config = requestGetConfig(request);
    const char *method = htrequestGetMethod(outgoing);
    const bool bodyMethod = equalsIgnoreCase(method, "POST") || equalsIgnoreCase(method, "PUT");
    // AcceptAllContent extends the permission to methods other than POST and PUT.
    const bool allowed = bodyMethod || configGetAcceptAllContent(config) != 0;

    // One framing header goes out, and it describes the bytes actually written.
    int64_t length = -1;
    bool haveLength = false;
    bool badLength = false;
    bool chunked = false;
    HtHeader **headers = htrequestGetHeaders(outgoing);
    // The whole list is scanned because a header may occur more than once. The first null slot
    // marks its end.
    for (int i = 0; i < htrequestGetMaxHeaders(outgoing) && headers[i] != nullptr; ++i) {
        const char *name = htheaderGetName(headers[i]);
        if (equalsIgnoreCase(name, "Transfer-Encoding")) {
            chunked = true;
        } else if (equalsIgnoreCase(name, "Content-Length")) {
            int64_t value = parseContentLength(htheaderGetValue(headers[i]));
            // Repeated lengths are fine when they agree: "5" and "5" go on as one header, "5" and
            // "6" are refused. badLength is never reset, so a good value after a bad one does not
            // help.
            if (value < 0 || (haveLength && value != length)) {
                badLength = true;
            }
            haveLength = true;
            length = value;
        }
    }
    // With chunked framing the length is discarded further down, so a bad one matters only without
    // it.
    if (badLength && !chunked) {
        VX_ERROR("vx_common: varnexCreateClient: Refusing a request with an invalid or "
                 "conflicting Content-Length");
        return VX_NOT_ACCEPTABLE;
    }
    if (!allowed) {
        // A Content-Length of 0 announces no body, so a GET carrying it is let through.
        if (chunked || length > 0) {
            VX_ERROR("vx_common: varnexCreateClient: Returning error, content found and "
                     "AcceptAllContent set to FALSE");
            return VX_NOT_ACCEPTABLE;
        }
        return VX_OK;
    }
    if (chunked) {
        // The web server hands the body on de-chunked; it goes out chunked again, and a
        // Content-Length beside it would let the back end frame it differently.
        htrequestSetHeader(outgoing, "Content-Length", nullptr);
        htrequestSetHeader(outgoing, "Transfer-Encoding", nullptr);
        if (!htrequestSetHeader(outgoing, "Transfer-Encoding", "chunked")) {
            return VX_NO_MEMORY;
        }
        htrequestSetContentLength(outgoing, 0);
        htrequestSetExpectContent(outgoing, 1);
        htrequestSetChunkedBody(outgoing, 1);
        return VX_OK;
    }
    // No framing header at all means no body is expected, even for a POST.
    if (!haveLength) {
        return VX_OK;
    }
    // The limit itself is still allowed: with a limit of 100, 100 bytes pass and 101 do not. A
    // limit of 0 admits only an empty body.
    if (postSizeLimit >= 0 && length > postSizeLimit) {
        VX_ERROR("vx_common: varnexCreateClient: POST (request content) greater than the size "
                 "limit; please adjust PostSizeLimit attribute for this server group if you wish "
                 "to allow for this. %" PRId64 " > %" PRId64 ".",
                 length, postSizeLimit);
        return VX_BODY_TOO_LARGE;
    }
    // The longest int64_t takes 20 characters with its sign, plus the terminator, so 24 bytes
    // suffice.
    char text[24];
    snprintf(text, sizeof text, "%" PRId64, length);
    // Duplicates are replaced by one header written from the parsed number, so "007" goes out as
    // "7".
    htrequestSetHeader(outgoing, "Content-Length", nullptr);
    if (!htrequestSetHeader(outgoing, "Content-Length", text)) {
        return VX_NO_MEMORY;
    }
    htrequestSetContentLength(outgoing, length);
    // For length 0 the header is still sent, but no content is announced that the writer would
    // have to read.
    if (length > 0) {
        htrequestSetExpectContent(outgoing, 1);
    }
    return VX_OK;
}

} // namespace

// Returns VX_OK, which is 0, for a trusted proxy, so the result must be compared with VX_OK and
// not used as a boolean.
int checkIfRequestIsFromTrustedProxy(Request *request) noexcept
{
    RequestInfo *info = requestGetRequestInfo(request);
    const char *address = info != nullptr ? info->extRequestInfo.remoteAddr : nullptr;
    const char *host = info != nullptr ? info->extRequestInfo.remoteHost : nullptr;
    // A host name alone passes this test but can never lead to trust, because the decision below
    // needs an address. The host name is used only in the log.
    if (address == nullptr && host == nullptr) {
        VX_ERROR("vx_common: checkIfRequestIsFromTrustedProxy: Proxy server IP Address or "
                 "hostname was not detected");
        return VX_NOT_TRUSTED_PROXY;
    }
    TproxyGroup *group = configGetTproxyGroup(requestGetConfig(request));
    if (group == nullptr) {
        VX_ERROR("vx_common: checkIfRequestIsFromTrustedProxy: Configuration error. No Trusted "
                 "Proxy Group is defined in plug-in configuration file, but TrustedProxyEnable "
                 "parameter is set to TRUE. To resolve, set TrustedProxyEnable= FALSE or define "
                 "Trusted proxy list");
        return VX_NOT_TRUSTED_PROXY;
    }
    // Addresses only: a peer's reverse-DNS name is whatever its owner publishes.
    if (address != nullptr && tproxyGroupContainsAddress(group, address) != 0) {
        VX_DETAIL("vx_common: checkIfRequestIsFromTrustedProxy: request sent from a trusted "
                  "proxy server |%s|",
                  host != nullptr ? host : address);
        return VX_OK;
    }
    return VX_NOT_TRUSTED_PROXY;
}

// Adds what the web server knows about the connection, one header per fact. The first failure is
// kept in rc and skips the remaining additions, so on an error the request holds only part of the
// headers.
int varnexAddSpecialHeaders(RequestInfo *info, HtRequest *request, int keepProxyHeaders,
                            const Config *config) noexcept
{
    if (info == nullptr || request == nullptr) {
        return VX_NOT_ACCEPTABLE;
    }
    const ExtRequestInfo &ext = info->extRequestInfo;
    int rc = addPrivate(request, "$VXAT", ext.authType);
    rc = rc != 0 ? rc : addPrivate(request, "$VXCC", ext.clientCert);
    rc = rc != 0 ? rc : addPrivate(request, "$VXCS", ext.cipherSuite);
    rc = rc != 0 ? rc : addPrivate(request, "$VXIS", ext.isSecure);
    // The scheme is derived from isSecure: "true" in any letter case gives "https", any other text
    // gives "http". Without isSecure no scheme is stated.
    if (rc == 0 && ext.isSecure != nullptr) {
        rc = addPrivate(request, "$VXSC",
                        equalsIgnoreCase(ext.isSecure, "true") ? "https" : "http");
    }
    rc = rc != 0 ? rc : addPrivate(request, "$VXPR", ext.protocol);
    rc = rc != 0 ? rc
                 : addProxyFact(request, "$VXRA", ext.remoteAddr, keepProxyHeaders, ext.remoteHost,
                                /*address=*/true);
    rc = rc != 0 ? rc
                 : addProxyFact(request, "$VXRH", ext.remoteHost, keepProxyHeaders, ext.remoteHost,
                                /*address=*/false);
    rc = rc != 0 ? rc : addPrivate(request, "$VXRU", ext.remoteUser);
    rc = rc != 0 ? rc : addPrivate(request, "$VXSN", ext.serverName);
    rc = rc != 0 ? rc : addPrivate(request, "$VXSP", varnexGetPortForAppServer(info, config));
    rc = rc != 0 ? rc : addPrivate(request, "$VXSI", ext.sslSessionID);
    rc = rc != 0 ? rc : addPrivate(request, "rmcorrelator", ext.rmCorrelator);
    return rc;
}

// The hooks keep a bare pointer to info and pass it back on each call, so info must stay alive for
// as long as the client can read, write or report.
void varnexSetClientHooks(HtClient *client, RequestInfo *info) noexcept
{
    HtRequest *outgoing = htclientGetRequest(client);
    htrequestSetBodyReader(outgoing, bodyReader, info);
    htrequestSetStatusFunc(outgoing, statusReporter, info);
    htrequestSetBodyCounter(outgoing, bodyCounter, info);
    htresponseSetStatusFunc(htclientGetResponse(client), statusReporter, info);
}

// Builds the outgoing request in a fixed order: request line, browser headers, removal of private
// names, Host, the plug-in's own private headers, body rules. Any failure returns at once with a
// code other than VX_OK.
int varnexCreateClient(Request *request, int removeSpecialHeaders, int64_t postSizeLimit) noexcept
{
    VX_TRACE("vx_common: varnexCreateClient: Creating the client");
    RequestInfo *info = requestGetRequestInfo(request);
    const Config *config = requestGetConfig(request);
    // The client comes from the request's pool, so it must not be used after that pool is gone.
    HtClient *client = info != nullptr && info->pool != nullptr
                               ? htclientCreate(info->pool, configGetMaximumHeaders(config))
                               : nullptr;
    if (client == nullptr) {
        VX_ERROR("vx_common: varnexCreateClient: Failed to create the client");
        return VX_NO_MEMORY;
    }
    // Recorded before the steps that can fail, so after a later error the request still refers to
    // the client.
    requestSetClient(request, client);
    HtRequest *outgoing = htclientGetRequest(client);
    htrequestSetRequestInfo(outgoing, info);
    htresponseSetRequestInfo(htclientGetResponse(client), info);
    htrequestSetShortenHandshake(outgoing, info->shortenHandshake);
    varnexSetClientHooks(client, info);

    // The encoded form is preferred, and the plain URI serves only when there is none. The query
    // string is optional; method and URI are not.
    const char *uri = info->encodedUri != nullptr ? info->encodedUri : info->uri;
    if (info->method == nullptr || uri == nullptr || !htrequestSetMethod(outgoing, info->method) ||
        !htrequestSetURL(outgoing, uri) ||
        (info->queryString != nullptr && !htrequestSetQueryString(outgoing, info->queryString))) {
        VX_ERROR("vx_common: varnexCreateClient: Failed to set the request line");
        return VX_NOT_ACCEPTABLE;
    }

    // The "$" headers tell the application server who the client is. Only a listed trusted
    // proxy in front (a TLS terminator passing the client certificate and cipher) may state
    // them, and only when the group does not remove them; from anyone else they are dropped.
    const bool keepProxyHeaders = removeSpecialHeaders == 0 &&
                                  configGetTrustedProxyEnable(config) != 0 &&
                                  checkIfRequestIsFromTrustedProxy(request) == VX_OK;
    if (vxCallbacks != nullptr && vxCallbacks->getHeaders != nullptr) {
        int rc = vxCallbacks->getHeaders(info, outgoing, keepProxyHeaders ? 0 : 1);
        if (rc != 0) {
            VX_ERROR("vx_common: varnexCreateClient: Failed to get the headers");
            return rc;
        }
    }
    // Must run after the browser's headers have been copied in and before varnexAddSpecialHeaders,
    // which would otherwise lose its own headers here. With a trusted proxy the "$VX" names stay,
    // while "rmcorrelator" and "_VX_HAPRT_WLMVERSION" are still dropped.
    removeHeaders(outgoing, [keepProxyHeaders](const char *name) {
        return isPrivateHeader(name) && !(keepProxyHeaders && name[0] == '$');
    });

    if (!htrequestHostHeaderIsSet(outgoing)) {
        // The whole name with its port, however long the name.
        const char *name = info->hostname != nullptr ? info->hostname : "localhost";
        // Room for the longest int as the port: the literal has 12 characters plus its terminator.
        // "localhost" thus reserves 9 + 13 = 22 bytes. The sum is checked against INT32_MAX
        // because the pool takes a 32-bit size.
        const size_t size = strlen(name) + sizeof ":-2147483648";
        auto *host =
                size <= INT32_MAX
                        ? static_cast<char *>(mpoolAlloc(info->pool, static_cast<int32_t>(size)))
                        : nullptr;
        if (host != nullptr) {
            snprintf(host, size, "%s:%d", name, static_cast<int>(info->port));
        }
        if (host == nullptr || !htrequestSetHeader(outgoing, "Host", host)) {
            VX_ERROR("vx_common: varnexCreateClient: Failed to add the Host header");
            return VX_NOT_ACCEPTABLE;
        }
    }

    int rc = varnexAddSpecialHeaders(info, outgoing, keepProxyHeaders ? 1 : 0, config);
    if (rc != 0) {
        VX_ERROR("vx_common: varnexCreateClient: Failed to add special headers");
        return rc;
    }
    // Comes last because a refusal or a rewritten Content-Length depends on the final set of
    // headers.
    return applyBodyRules(request, outgoing, postSizeLimit);
}
