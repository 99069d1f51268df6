/*
 * Creates, initialises and releases the record that describes one browser request, and answers
 * reads of its fields that tolerate a null record. A record from requestInfoCreate lives on the C
 * heap and owns a memory pool; requestInfoDestroy gives back the pool and then the record. A
 * record allocated elsewhere needs just requestInfoInit, which leaves its pool pointer null. The
 * getters hand out the stored pointers without copying, so a text lasts no longer than the memory
 * behind it.
 */
#include "vx_request_info.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "lib_mpool.h"
#include "vx_dwlm.h"
#include "vx_log.h"

VxCallbacks *vxCallbacks = nullptr;

RequestInfo *requestInfoCreate()
{
    auto *info = static_cast<RequestInfo *>(calloc(1, sizeof(RequestInfo)));
    if (info == nullptr) {
        VX_ERROR("vx_request_info: requestInfoCreate: malloc failed");
        return nullptr;
    }
    // Must come before the pool is created: it clears the whole record and would wipe the pool
    // pointer.
    requestInfoInit(info);
    info->pool = mpoolCreate();
    if (info->pool == nullptr) {
        VX_ERROR("vx_request_info: requestInfoCreate: unable to create mpool");
        requestInfoDestroy(info);
        return nullptr;
    }
    return info;
}

int requestInfoInit(RequestInfo *info)
{
    if (info == nullptr) {
        return 1;
    }
    memset(info, 0, sizeof(RequestInfo));
    // The start state is 20, not 0, so the zero fill alone would leave the wrong routing state.
    info->dwlmStatus = VX_PT_START;
    extRequestInfoInit(&info->extRequestInfo);
    return 1;
}

int extRequestInfoInit(ExtRequestInfo *ext)
{
    if (ext != nullptr) {
        memset(ext, 0, sizeof(ExtRequestInfo));
    }
    return 1;
}

void requestInfoDestroy(RequestInfo *info)
{
    if (info == nullptr) {
        return;
    }
    // The pool goes first because its pointer is read from the record. Texts allocated from it
    // become invalid here too.
    mpoolDestroy(info->pool);
    free(info);
}

void requestInfoSetTransportInfo(RequestInfo *info, const char *host, int port)
{
    if (info == nullptr) {
        return;
    }
    if (host == nullptr) {
        host = "";
    }
    char digits[16];
    int digitCount = snprintf(digits, sizeof digits, "%d", port);
    // Host, colon and port in 31 characters: the host gets what the port leaves.
    constexpr size_t room = REQUEST_INFO_TRANSPORT_SIZE - 2;
    // Cannot wrap: an int prints as at most 11 characters ("-2147483648"), which leaves the host
    // at least 19 of the 30.
    size_t hostRoom = room - static_cast<size_t>(digitCount);
    // Looking one character past the limit is enough to see that the host is too long. With port
    // 9443 the limit is 26, so a 40-character host yields 27 and is cut to 26; 26 + 1 + 4
    // characters and the terminator fill the 32 bytes exactly.
    size_t hostLength = strnlen(host, hostRoom + 1);
    if (hostLength > hostRoom) {
        hostLength = hostRoom;
    }
    snprintf(info->transportInfo, sizeof info->transportInfo, "%.*s:%s",
             static_cast<int>(hostLength), host, digits);
}

const char *requestInfoGetHostname(const RequestInfo *info)
{
    return info != nullptr ? info->hostname : nullptr;
}

int requestInfoGetPort(const RequestInfo *info)
{
    return info != nullptr ? info->port : 0;
}

const char *requestInfoGetMethod(const RequestInfo *info)
{
    return info != nullptr ? info->method : nullptr;
}

const char *requestInfoGetUri(const RequestInfo *info)
{
    return info != nullptr ? info->uri : nullptr;
}

const char *requestInfoGetEncodedUri(const RequestInfo *info)
{
    return info != nullptr ? info->encodedUri : nullptr;
}

const char *requestInfoGetQueryString(const RequestInfo *info)
{
    return info != nullptr ? info->queryString : nullptr;
}

time_t requestInfoGetTime(const RequestInfo *info)
{
    return info != nullptr ? info->requestTime : 0;
}

void *requestInfoGetCallbackArg(const RequestInfo *info)
{
    return info != nullptr ? info->callbackArg : nullptr;
}

ExtRequestInfo *requestInfoGetExtRequestInfo(RequestInfo *info)
{
    return info != nullptr ? &info->extRequestInfo : nullptr;
}

ReqMetricsDetail *requestInfoGetReqMetricsDetail(const RequestInfo *info)
{
    return info != nullptr ? info->reqMetricsDetail : nullptr;
}

// Generates a getter that maps a null record to a null text; a field not yet filled reads as null
// too, so callers cannot tell the two apart.
#define VX_EXT_GETTER(fn, field)                                                                   \
    const char *fn(const ExtRequestInfo *ext)                                                      \
    {                                                                                              \
        return ext != nullptr ? ext->field : nullptr;                                              \
    }

VX_EXT_GETTER(extRequestInfoGetAuthType, authType)
VX_EXT_GETTER(extRequestInfoGetClientCert, clientCert)
VX_EXT_GETTER(extRequestInfoGetCipherSuite, cipherSuite)
VX_EXT_GETTER(extRequestInfoGetIsSecure, isSecure)
VX_EXT_GETTER(extRequestInfoGetProtocol, protocol)
VX_EXT_GETTER(extRequestInfoGetRemoteAddr, remoteAddr)
VX_EXT_GETTER(extRequestInfoGetRemoteHost, remoteHost)
VX_EXT_GETTER(extRequestInfoGetRemoteUser, remoteUser)
VX_EXT_GETTER(extRequestInfoGetServerName, serverName)
VX_EXT_GETTER(extRequestInfoGetServerPort, serverPort)
VX_EXT_GETTER(extRequestInfoGetScheme, scheme)
VX_EXT_GETTER(extRequestInfoGetSSLSessionID, sslSessionID)
VX_EXT_GETTER(extRequestInfoGetRMCorrelator, rmCorrelator)

#undef VX_EXT_GETTER
