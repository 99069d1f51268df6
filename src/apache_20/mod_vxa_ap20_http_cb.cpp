// The callbacks through which the core reads the browser's request from Apache and writes
// the application server's response to it. Each runs on the request's thread and touches
// only that request, apart from the TLS module kind, which is only ever set to one value.
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>

#include "lib_htrequest.h"
#include "lib_htresponse.h"
#include "lib_mpool.h"
#include "lib_util.h"
#include "mod_vxa_ap20_http.h"
#include "mod_vxa_ap20_http_text.h"
#include "vx_arm.h"
#include "vx_log.h"
#include "vx_request_info.h"
#include "vx_result.h"

APLOG_USE_MODULE(vxa_ap20);

namespace
{

// Set once a request showed an OpenSSL-based TLS module; never set back. Requests that show
// nothing decide for themselves, so one vhost without the variables cannot hide the client
// certificates of the others.
std::atomic<bool> tlsIsOpenSSL{false};

constexpr const char *READ_BODY_KEY = "VXA_CB_READ_BODY";

// A TLS variable of the request: from the request environment (mod_ssl's StdEnvVars, or the
// web server's own TLS module), else from mod_ssl itself. None when absent or empty.
const char *sslVariable(request_rec *r, const char *name)
{
    const char *v = r->subprocess_env != nullptr ? apr_table_get(r->subprocess_env, name) : nullptr;
    if ((v == nullptr || *v == '\0') && asSslVarLookup != nullptr) {
        v = asSslVarLookup(r->pool, r->server, r->connection, r, const_cast<char *>(name));
    }
    return v != nullptr && *v != '\0' ? v : nullptr;
}

char *poolCopy(MPool *pool, const char *text)
{
    return text != nullptr ? mpoolStrdup(pool, text) : nullptr;
}

// Tells Apache that the response broke off: the chunked encoding then writes no last chunk
// and the connection closes, so the browser cannot take the body for complete.
void abortResponse(request_rec *r)
{
    conn_rec *c = r->connection;
    c->keepalive = AP_CONN_CLOSE;
    r->no_cache = 1;
    if (r->eos_sent) {
        return;
    }
    apr_bucket_brigade *bb = apr_brigade_create(r->pool, c->bucket_alloc);
    APR_BRIGADE_INSERT_TAIL(
            bb, ap_bucket_error_create(HTTP_BAD_GATEWAY, nullptr, r->pool, c->bucket_alloc));
    APR_BRIGADE_INSERT_TAIL(bb, apr_bucket_eos_create(c->bucket_alloc));
    ap_pass_brigade(r->output_filters, bb);
    apr_brigade_cleanup(bb);
}

} // namespace

static int cb_get_headers(RequestInfo *info, HtRequest *request, int removeSpecialHeaders) noexcept
{
    VX_DEBUG("%s: cb_get_headers: In the get headers callback", AS_MODULE_NAME);
    request_rec *r = asRequestOf(info);
    if (r == nullptr || request == nullptr) {
        return VX_OK;
    }
    const apr_array_header_t *entries = apr_table_elts(r->headers_in);
    const auto *e = reinterpret_cast<const apr_table_entry_t *>(entries->elts);
    // What the browser's Connection fields list is this connection's too, wherever it stands.
    const char *connection = "";
    for (int i = 0; i < entries->nelts; ++i) {
        if (e[i].val != nullptr && equalsIgnoreCase(e[i].key, "Connection")) {
            connection = apr_pstrcat(r->pool, connection, ",", e[i].val, nullptr);
        }
    }
    for (int i = 0; i < entries->nelts; ++i) {
        const char *name = e[i].key;
        if (name == nullptr || e[i].val == nullptr) {
            continue;
        }
        // "$" names only when the core lets them through (a trusted proxy in front states
        // them); the plug-in's other names never come from the browser.
        if (name[0] == '$' ? removeSpecialHeaders != 0 : asIsPrivateHeader(name)) {
            VX_DETAIL("%s: cb_get_headers: Skipping header name '%s'; This is a restricted Varnex "
                      "header",
                      AS_MODULE_NAME, name);
            continue;
        }
        if (isHopByHopHeader(name) || isConnectionOption(connection, name)) {
            continue;
        }
        if (htrequestSetHeader(request, name, e[i].val) == 0) {
            VX_DEBUG("%s: cb_get_headers: header '%s' not forwarded", AS_MODULE_NAME, name);
        }
    }
    // The one "arm_correlator" the application server gets: our transaction's, which its own
    // transaction takes as parent.
    if (const armReqArgs *arm = info->armReq;
        arm != nullptr && arm->started != 0 && arm->correlatorText[0] != '\0') {
        htrequestSetHeader(request, "arm_correlator", arm->correlatorText);
    }
    return VX_OK;
}

// The OpenSSL form of a client certificate: the PEM body on one line.
static const char *opensslClientCert(MPool *pool, const char *pem)
{
    if (pem == nullptr) {
        return nullptr;
    }
    size_t need = asPemCertificateBody(pem, nullptr, 0);
    if (need > static_cast<size_t>(INT32_MAX) - 1) {
        return nullptr;
    }
    auto *out = static_cast<char *>(mpoolAlloc(pool, static_cast<int32_t>(need + 1)));
    if (out == nullptr) {
        return nullptr;
    }
    asPemCertificateBody(pem, out, need + 1);
    return out;
}

// The web server's own TLS module gives the body and its length apart; the length is never
// trusted beyond the body.
static const char *ownModuleClientCert(MPool *pool, const char *body, const char *lengthText)
{
    if (body == nullptr || lengthText == nullptr) {
        return nullptr;
    }
    long length = asClientCertLength(lengthText, strlen(body));
    if (length < 0 || length > INT32_MAX - 1) {
        return nullptr;
    }
    auto *out = static_cast<char *>(mpoolAlloc(pool, static_cast<int32_t>(length) + 1));
    if (out == nullptr) {
        return nullptr;
    }
    memcpy(out, body, static_cast<size_t>(length));
    out[length] = '\0';
    return out;
}

static int cb_get_extended_info(RequestInfo *info) noexcept
{
    request_rec *r = asRequestOf(info);
    if (info == nullptr || r == nullptr) {
        return VX_OK;
    }
    MPool *pool = info->pool;
    if (pool == nullptr) {
        VX_ERROR("%s: cb_get_extended_info: NULL pool.", AS_MODULE_NAME);
        return VX_OK;
    }
    ExtRequestInfo *ext = &info->extRequestInfo;
    ext->authType = poolCopy(pool, ap_auth_type(r));
    ext->protocol = poolCopy(pool, r->protocol);
    ext->remoteAddr = poolCopy(pool, r->useragent_ip);
    ext->remoteHost = poolCopy(pool, ap_get_useragent_host(r, REMOTE_HOST, nullptr));
    ext->remoteUser = poolCopy(pool, r->user);
    ext->serverName = poolCopy(pool, info->hostname);
    char port[64];
    int n = snprintf(port, sizeof port, "%d", info->hostHeaderPort);
    if (n < 0 || static_cast<size_t>(n) >= sizeof port) {
        VX_ERROR("%s: cb_get_extended_info: Buffer overflow. (%s)", AS_MODULE_NAME, port);
    }
    ext->serverPort = poolCopy(pool, port);
    const char *scheme = ap_http_scheme(r);
    ext->scheme = poolCopy(pool, scheme);
    if (scheme == nullptr || strcmp(scheme, "https") != 0) {
        ext->isSecure = poolCopy(pool, "false");
        ext->cipherSuite = nullptr;
        ext->clientCert = nullptr;
        ext->sslSessionID = nullptr;
        return VX_OK;
    }
    ext->isSecure = poolCopy(pool, "true");
    bool openssl = tlsIsOpenSSL.load(std::memory_order_relaxed);
    if (!openssl) {
        const char *library = sslVariable(r, "SSL_VERSION_LIBRARY");
        openssl = library != nullptr && strncmp(library, "OpenSSL", 7) == 0;
        if (openssl) {
            tlsIsOpenSSL.store(true, std::memory_order_relaxed);
        }
    }
    if (openssl) {
        ext->cipherSuite = poolCopy(pool, sslVariable(r, "SSL_CIPHER"));
        ext->sslSessionID = poolCopy(pool, sslVariable(r, "SSL_SESSION_ID"));
        ext->clientCert = opensslClientCert(pool, sslVariable(r, "SSL_CLIENT_CERT"));
    } else {
        ext->cipherSuite = poolCopy(pool, normalizeCipher(sslVariable(r, "SSL_CIPHER")));
        ext->sslSessionID = poolCopy(pool, sslVariable(r, "SSL_CLIENT_SESSIONID"));
        ext->clientCert = ownModuleClientCert(pool, sslVariable(r, "SSL_CLIENT_CERTBODY"),
                                              sslVariable(r, "SSL_CLIENT_CERTBODYLEN"));
    }
    return VX_OK;
}

// 0 with *bytesRead > 0: data; 0 with *bytesRead 0: the end of the body; VX_BROWSER_IO when
// the browser's body could not be read; the web server's refusal (413, 400...) from the
// set-up as it is.
static int cb_read_body(RequestInfo *info, char *buffer, int size, int *bytesRead) noexcept
{
    VX_DEBUG("%s: cb_read_body: In the read body callback", AS_MODULE_NAME);
    *bytesRead = 0;
    request_rec *r = asRequestOf(info);
    if (r == nullptr || size <= 0) {
        return VX_BROWSER_IO;
    }
    void *started = nullptr;
    apr_pool_userdata_get(&started, READ_BODY_KEY, r->pool);
    if (started == nullptr) {
        apr_pool_userdata_setn(reinterpret_cast<const void *>(1), READ_BODY_KEY, nullptr, r->pool);
        int rc = ap_setup_client_block(r, REQUEST_CHUNKED_DECHUNK);
        if (rc != OK) {
            return rc;
        }
        if (!ap_should_client_block(r)) {
            return VX_OK;
        }
        VX_DEBUG("%s: cb_read_body: Read from OXR client %d - available %lld\n", AS_MODULE_NAME,
                 size, static_cast<long long>(r->remaining));
    }
    long got = ap_get_client_block(r, buffer, static_cast<apr_size_t>(size));
    if (got < 0) {
        VX_DEBUG("%s: cb_read_body: Failed to read the full body from the browser. just_read = "
                 "%ld of the expected %d",
                 AS_MODULE_NAME, got, size);
        return VX_BROWSER_IO;
    }
    // 0 is the end of the body (a counted body that ends early is caught by the writer).
    *bytesRead = static_cast<int>(got);
    return VX_OK;
}

static int cb_write_headers(RequestInfo *info, HtResponse *response) noexcept
{
    VX_DEBUG("%s: cb_write_headers: In the write headers callback", AS_MODULE_NAME);
    request_rec *r = asRequestOf(info);
    if (r == nullptr || response == nullptr) {
        return VX_NO_MEMORY;
    }
    r->status = htresponseGetReturnCode(response);
    if (r->status != 200) {
        const char *reason = htresponseGetMessage(response);
        size_t length = reason != nullptr ? strlen(reason) : 0;
        auto *line = static_cast<char *>(apr_pcalloc(r->pool, length + 20));
        if (line == nullptr) {
            VX_ERROR("%s: cb_write_headers: Failed to allocate the buffer for the status line",
                     AS_MODULE_NAME);
            return VX_NO_MEMORY;
        }
        snprintf(line, length + 20, "%d %s", r->status, reason != nullptr ? reason : "");
        asBlankControls(line);
        r->status_line = line;
    }
    // A chunked body has no length of its own; the web server frames what it relays.
    const bool chunked = htresponseGetChunked(response) != 0 ||
                         htresponseGetHeader(response, "Transfer-Encoding") != nullptr;
    const int count = htresponseGetNumHeaders(response);
    for (int i = 0, seen = 0; seen < count && i < HTRESPONSE_MAX_HEADERS; ++i) {
        HtHeader *h = htresponseGetHeaderAtIndex(response, i);
        if (h == nullptr) {
            continue;
        }
        ++seen;
        const char *name = htheaderGetName(h);
        const char *raw = htheaderGetValue(h);
        if (name == nullptr || raw == nullptr || !isToken(name)) {
            continue;
        }
        char *value = apr_pstrdup(r->pool, raw);
        asBlankControls(value);
        if (equalsIgnoreCase(name, "Content-Type")) {
            VX_DEBUG("%s: cb_write_headers: Setting Content-type to %s", AS_MODULE_NAME, value);
            ap_set_content_type(r, value);
        } else if (equalsIgnoreCase(name, "Content-Language")) {
            if (r->content_languages == nullptr) {
                r->content_languages = apr_array_make(r->pool, 2, sizeof(const char *));
            }
            *static_cast<const char **>(apr_array_push(r->content_languages)) = value;
        } else if (equalsIgnoreCase(name, "Content-Encoding")) {
            VX_DEBUG("%s: cb_write_headers: Setting Content-encoding to %s", AS_MODULE_NAME, value);
            r->content_encoding = value;
        } else if (equalsIgnoreCase(name, "Transfer-Encoding")) {
            VX_DEBUG("%s: cb_write_headers: Skipping the transfer-encoding header", AS_MODULE_NAME);
        } else if (isHopByHopHeader(name) ||
                   (chunked && equalsIgnoreCase(name, "Content-Length"))) {
            VX_DEBUG("%s: cb_write_headers: Skipping the header %s", AS_MODULE_NAME, name);
        } else {
            VX_DEBUG("%s: cb_write_headers: Adding header %s value is %s", AS_MODULE_NAME, name,
                     value);
            apr_table_add(r->headers_out, name, value);
        }
    }
    if (AsRequestData *data = asRequestData(r)) {
        data->answerStatus = r->status;
        data->answerWaitUs = asNowMicros() - data->attemptStartedUs;
        static_assert(sizeof data->answeredBy == sizeof info->transportInfo);
        memcpy(data->answeredBy, info->transportInfo, sizeof data->answeredBy);
        data->responseStarted = 1;
        const int status = r->status;
        const bool noBody = r->header_only || status < 200 || status == 204 || status == 304;
        data->bodyExpected = chunked || noBody ? -1 : htresponseGetContentLength(response);
        data->bodyWritten = 0;
        data->response = response;
    }
    if (info->armReq != nullptr) {
        info->armReq->responseStatus = r->status;
    }
    return VX_OK;
}

// A piece of the body, flushed to the browser at once or held for the next flushBody. A
// negative length says that the application server's body broke off: the browser must see a
// broken response, never a complete one.
static int writeBodyPiece(RequestInfo *info, const char *buffer, int length, bool flush)
{
    request_rec *r = asRequestOf(info);
    if (length == 0) {
        VX_DEBUG("%s: cb_write_body: Returning because write called with 0 length", AS_MODULE_NAME);
        return VX_OK;
    }
    if (r == nullptr) {
        return VX_BROWSER_IO;
    }
    if (length < 0) {
        VX_DEBUG("%s: cb_write_body: The response body broke off; closing the browser "
                 "connection",
                 AS_MODULE_NAME);
        abortResponse(r);
        return VX_OK;
    }
    VX_DEBUG("%s: cb_write_body: In the write body callback writing %d", AS_MODULE_NAME, length);
    AsRequestData *data = asRequestData(r);
    if (!flush && data != nullptr) {
        // Measured a little cheaper than ap_rwrite, which copies every piece into its buffer.
        conn_rec *c = r->connection;
        if (data->heldBody == nullptr) {
            data->heldBody = apr_brigade_create(r->pool, c->bucket_alloc);
        }
        APR_BRIGADE_INSERT_TAIL(data->heldBody,
                                apr_bucket_transient_create(buffer, length, c->bucket_alloc));
        data->bodyWritten += length;
        return VX_OK;
    }
    int result = VX_OK;
    int written = ap_rwrite(buffer, length, r);
    if (data != nullptr && written > 0) {
        data->bodyWritten += written;
    }
    if (written < length) {
        VX_WARN("%s: cb_write_body: write failed , %d attempted, %d actual.", AS_MODULE_NAME,
                length, written);
        result = VX_BROWSER_IO;
    }
    if (flush && ap_rflush(r) < 0) {
        VX_WARN("%s: cb_write_body: response flush failed.", AS_MODULE_NAME);
        result = VX_BROWSER_IO;
    }
    return result;
}

static int cb_write_body(RequestInfo *info, const char *buffer, int length) noexcept
{
    return writeBodyPiece(info, buffer, length, true);
}

static int cb_write_body_held(RequestInfo *info, const char *buffer, int length) noexcept
{
    return writeBodyPiece(info, buffer, length, false);
}

// The held pieces and a flush bucket in one pass down the filters: one write to the browser.
static int cb_flush_body(RequestInfo *info) noexcept
{
    request_rec *r = asRequestOf(info);
    if (r == nullptr) {
        return VX_BROWSER_IO;
    }
    AsRequestData *data = asRequestData(r);
    apr_bucket_brigade *held = data != nullptr ? data->heldBody : nullptr;
    if (held == nullptr || APR_BRIGADE_EMPTY(held)) {
        if (ap_rflush(r) < 0) {
            VX_WARN("%s: cb_flush_body: response flush failed.", AS_MODULE_NAME);
            return VX_BROWSER_IO;
        }
        return VX_OK;
    }
    APR_BRIGADE_INSERT_TAIL(held, apr_bucket_flush_create(r->connection->bucket_alloc));
    const apr_status_t rv = ap_pass_brigade(r->output_filters, held);
    apr_brigade_cleanup(held);
    if (rv != APR_SUCCESS || r->connection->aborted) {
        VX_WARN("%s: cb_flush_body: response flush failed.", AS_MODULE_NAME);
        return VX_BROWSER_IO;
    }
    return VX_OK;
}

void asEndShortResponse(AsRequestData *data)
{
    if (data == nullptr || !data->responseStarted || data->bodyExpected < 0 ||
        data->bodyWritten >= data->bodyExpected || data->r->connection->aborted) {
        return;
    }
    VX_DEBUG("%s: asEndShortResponse: %lld of %lld body bytes; closing the browser connection",
             AS_MODULE_NAME, static_cast<long long>(data->bodyWritten),
             static_cast<long long>(data->bodyExpected));
    abortResponse(data->r);
}

int64_t asNowMicros()
{
    return std::chrono::duration_cast<std::chrono::microseconds>(
                   std::chrono::steady_clock::now().time_since_epoch())
            .count();
}

static int cb_set_status(RequestInfo *info, int status) noexcept
{
    request_rec *r = asRequestOf(info);
    // State 2 begins an attempt: a server and its transport are chosen, the exchange starts.
    if (AsRequestData *data = asRequestData(r); status == 2 && data != nullptr) {
        ++data->attempts;
        data->attemptStartedUs = asNowMicros();
    }
    // State 0 ends the relay, while the response is still the core's: a chunked body that
    // stopped before its last chunk must not get one from Apache.
    if (AsRequestData *data = asRequestData(r);
        status == 0 && data != nullptr && data->response != nullptr) {
        if (htresponseGetChunked(data->response) != 0 &&
            htresponseBodyComplete(data->response) == 0 && !r->header_only &&
            !r->connection->aborted) {
            VX_DEBUG("%s: cb_set_status: The chunked response body broke off; closing the "
                     "browser connection",
                     AS_MODULE_NAME);
            abortResponse(r);
        }
        data->response = nullptr;
    }
    if (save_module_status == nullptr) {
        return VX_OK;
    }
    if (info == nullptr || r == nullptr) {
        VX_DEBUG("cb_set_status: reqInfo is %s, cbArg is %s", info != nullptr ? "OK" : "<NULL>",
                 r != nullptr ? "OK" : "<Null>");
        return VX_OK;
    }
    save_module_status(r->connection, status, status != 0 ? info->transportInfo : nullptr);
    return VX_OK;
}

VxCallbacks asCallbacks = {
        cb_get_headers, cb_get_extended_info, cb_read_body,       cb_write_headers,
        cb_write_body,  cb_set_status,        cb_write_body_held, cb_flush_body,
};
