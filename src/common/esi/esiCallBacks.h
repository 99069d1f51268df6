// The table through which the ESI processor reaches the plug-in. The processor creates,
// copies and inspects the plug-in's requests, sends them to application servers, writes to
// the browser and logs only through these slots; a request is the plug-in's own object and
// stays opaque (void *) on this side.
//
// The layout is fixed: 45 function slots in this order, each always filled. The table is
// handed to esiUtilInit and never changed while the processor may read it.
//
// Unless a slot says otherwise, setters answer 0 on success and 1 on failure, and getters
// answer none (or 0) when the request lacks what they read. Every slot may be called from a
// request thread or from an invalidation monitor's thread.
#ifndef ESI_CALLBACKS_H
#define ESI_CALLBACKS_H

#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <type_traits>

// One log line, printf-style. The ESI library always passes a literal format; text from
// outside (headers, URLs, cache IDs, servlet strings) only as arguments, length-limited.
using EsiLogSlot = void (*)(const char *format, va_list args) noexcept;

struct EsiCallBacks {
    // 0: a new self-contained request, or none.
    void *(*requestCreate)() noexcept;
    // 1: a self-contained copy for a connection that outlives the request (the invalidation
    // monitor): it has its own request information, a reference to the current configuration
    // with its server group and virtual host group looked up there by name, and no reference
    // to the browser's request. None when a step fails (nothing is left behind).
    void *(*myRequestCopy)(void *request) noexcept;
    // 2: a duplicate in the request's pool sharing its request information and configuration,
    // for fetching includes. None when a step fails.
    void *(*myRequestDup)(void *request) noexcept;
    // 3: ends and releases a request made by requestCreate or myRequestCopy.
    void (*requestDestroy)(void *request) noexcept;
    // 4: gives the request's connection back: to its keep-alive queue only when the response
    // was read exactly to its end with no error, else the connection is closed.
    void (*requestStreamEnd)(void *request) noexcept;
    // 5: name of the request's server group.
    const char *(*getRequestServerGroup)(void *request) noexcept;
    // 6: finds the group by name in the request's own configuration: 0, or −1 when none.
    int (*setRequestServerGroup)(void *request, const char *name) noexcept;
    // 7: marked-up servers of the request's server group; 0 without a group.
    int (*getRequestServerGroupNumberOfMarkedUpServers)(void *request) noexcept;
    // 8: name of the request's current server.
    const char *(*getRequestServer)(void *request) noexcept;
    // 9, 10: the virtual host group (opaque, of the request's own configuration); the setter
    // answers 0.
    void *(*getRequestVHostGroup)(void *request) noexcept;
    int (*setRequestVHostGroup)(void *request, void *group) noexcept;
    // 11, 12: the method of the request information; the setter sets the outgoing request's.
    const char *(*getRequestMethod)(void *request) noexcept;
    int (*setRequestMethod)(void *request, const char *method) noexcept;
    // 13, 14: the scheme of the extended request information.
    const char *(*getRequestScheme)(void *request) noexcept;
    int (*setRequestScheme)(void *request, const char *scheme) noexcept;
    // 15, 16: the encoded URI of the request information; the outgoing request's URL.
    const char *(*getRequestUrl)(void *request) noexcept;
    int (*setRequestUrl)(void *request, const char *url) noexcept;
    // 17, 18: the query string of the request information; the outgoing request's (none
    // removes it).
    const char *(*getRequestQuery)(void *request) noexcept;
    int (*setRequestQuery)(void *request, const char *query) noexcept;
    // 19, 20: the outgoing request's content length.
    int64_t (*getRequestContentLength)(void *request) noexcept;
    int (*setRequestContentLength)(void *request, int64_t length) noexcept;
    // 21, 22: an outgoing request header; setting none removes it.
    const char *(*getRequestHeader)(void *request, const char *name) noexcept;
    int (*setRequestHeader)(void *request, const char *name, const char *value) noexcept;
    // 23, 24: first value of a cookie of the outgoing request; adds "name=value".
    const char *(*getRequestCookie)(void *request, const char *name) noexcept;
    int (*setRequestCookie)(void *request, const char *cookie) noexcept;
    // 25: the plug-in's failover loop: a result code (0 with the response head read).
    int (*varnexWriteRequestReadResponse)(void *request, int64_t ioTimeoutOverride,
                                          int useExistingStream) noexcept;
    // 26: body bytes to the application server.
    int (*writeRequestBody)(void *request, const char *data, int length) noexcept;
    // 27 to 31: the response's status, content length (−1 not counted) and reason phrase.
    int (*getResponseStatus)(void *request) noexcept;
    int (*setResponseStatus)(void *request, int status) noexcept;
    int64_t (*getResponseContentLength)(void *request) noexcept;
    const char *(*getResponseMessage)(void *request) noexcept;
    int (*setResponseMessage)(void *request, const char *message) noexcept;
    // 32, 33: a response header; setting none removes it.
    const char *(*getResponseHeader)(void *request, const char *name) noexcept;
    int (*setResponseHeader)(void *request, const char *name, const char *value) noexcept;
    // 34: name of the index-th response header with its value in *value, or none past the
    // last one.
    const char *(*getResponseHeaderAtIndex)(void *request, int index, const char **value) noexcept;
    // 35: the next piece of the response body: data with *length > 0; none with *length 0
    // at the end; none with *length < 0 on a read failure.
    const char *(*readResponseBody)(void *request, int *length) noexcept;
    // 36, 37: the response head, then body pieces, to the browser: a result code, 7 when the
    // browser has gone away.
    int (*writeResponseHeaders)(void *request) noexcept;
    int (*writeResponseBody)(void *request, const char *data, int length) noexcept;
    // 38: breaks a blocking connection (shutdown only; the close stays with the connection's
    // destruction). The shutdown's result; 0 without a connection. Called on the thread
    // that uses the request.
    int (*killESISocket)(void *request) noexcept;
    // 39 to 44: one log line at error, warning, stats, detail, debug and trace level.
    EsiLogSlot err;
    EsiLogSlot warn;
    EsiLogSlot stats;
    EsiLogSlot detail;
    EsiLogSlot debug;
    EsiLogSlot trace;
};

inline constexpr int ESI_CALLBACK_SLOTS = 45;
static_assert(std::is_standard_layout_v<EsiCallBacks> && std::is_trivial_v<EsiCallBacks>);
static_assert(sizeof(EsiCallBacks) == ESI_CALLBACK_SLOTS * sizeof(void (*)()));
static_assert(offsetof(EsiCallBacks, requestStreamEnd) == 4 * sizeof(void (*)()));
static_assert(offsetof(EsiCallBacks, varnexWriteRequestReadResponse) == 25 * sizeof(void (*)()));
static_assert(offsetof(EsiCallBacks, killESISocket) == 38 * sizeof(void (*)()));
static_assert(offsetof(EsiCallBacks, err) == 39 * sizeof(void (*)()));
static_assert(offsetof(EsiCallBacks, trace) == 44 * sizeof(void (*)()));

#endif
