// The routing state of one request the plug-in handles: its RequestInfo, the Config it is
// routed with, and what the route decision chose.
//
// Defined here, not opaque: the forwarding path keeps a Request in its own frame and
// initialises it in place with requestInit.
#ifndef VX_REQUEST_H
#define VX_REQUEST_H

#include <cstdint>
#include <type_traits>

struct Config;
struct HtClient;
struct ListElement;
struct RequestInfo;
struct Server;
struct ServerGroup;
struct Transport;
struct VhostGroup;
struct WlmHttpInfo;

// Every field is a reference; the Request owns none of the objects.
struct Request {
    RequestInfo *requestInfo;
    VhostGroup *vhostGroup;        // of the winning route
    ServerGroup *serverGroup;      // of the winning route
    Server *server;                // of the current attempt
    Config *config;                // the request holds a reference to it
    Transport *transport;          // of the current attempt
    HtClient *client;              // talks to the application server; in the request's pool
    WlmHttpInfo *wlmInfo;          // filled by a custom WLM library; none without one
    const char *affinityCookie;    // points into the winning Uri, or a constant default
    const char *affinityURL;       // points into the winning Uri, or a constant default
    ListElement *roundRobinCursor; // the request's own position among the run-time servers
    int32_t roundRobinCount;       // round-robin choices made for this request
    // The server whose pending connection this request holds: counted by selection, not yet
    // reported. A retrying mark this request set is recorded with the server itself.
    Server *heldServer;
    // Set while the ESI processor writes an assembled page: body writes through its callback
    // table are held by the web server until the end of the page.
    int32_t holdBody;
};
static_assert(std::is_trivial_v<Request> && std::is_standard_layout_v<Request>);

// Every field none. Always 1.
int requestInit(Request *request);

// ---- Self-contained requests and duplicates (vx_request_create.cpp) ----

// A new request with its own RequestInfo and pool, a counted reference to the current Config
// and a client in that pool; none (logged) when a step fails, leaving nothing behind (also
// when no configuration is loaded). Release with requestDestroy.
[[nodiscard]] Request *requestCreate();
// A request in the source's pool that shares its RequestInfo and Config (no reference is
// taken) and has a copy of its client; server group, server, transport and affinity names are
// none: the caller sets group, server and transport before using it. It goes away with the
// source's pool: never pass it to requestDestroy or varnexEndRequest, and give its connection
// back before the source request ends. None when memory is short.
[[nodiscard]] Request *requestDup(const Request *source);
// Ends a request made by requestCreate (varnexEndRequest), then destroys its RequestInfo and
// the record; none is accepted.
void requestDestroy(Request *request);

int requestSetRequestInfo(Request *request, RequestInfo *info);
int requestSetVhostGroup(Request *request, VhostGroup *group);
int requestSetServerGroup(Request *request, ServerGroup *group);
int requestSetConfig(Request *request, Config *config);
int requestSetAffinityCookie(Request *request, const char *name);
int requestSetAffinityURL(Request *request, const char *name);
int requestSetServer(Request *request, Server *server);
int requestSetTransport(Request *request, Transport *transport);
int requestSetClient(Request *request, HtClient *client);
int requestSetWLMInfo(Request *request, WlmHttpInfo *info);

RequestInfo *requestGetRequestInfo(const Request *request);
VhostGroup *requestGetVhostGroup(const Request *request);
ServerGroup *requestGetServerGroup(const Request *request);
Config *requestGetConfig(const Request *request);
const char *requestGetAffinityCookie(const Request *request);
const char *requestGetAffinityURL(const Request *request);
Server *requestGetServer(const Request *request);
Transport *requestGetTransport(const Request *request);
HtClient *requestGetClient(const Request *request);
WlmHttpInfo *requestGetWLMInfo(const Request *request);

// Round-robin state of server selection (vx_server_group).
ListElement *requestGetRoundRobinCursor(const Request *request);
int requestSetRoundRobinCursor(Request *request, ListElement *cursor);
int32_t requestGetRoundRobinCount(const Request *request);
int requestSetRoundRobinCount(Request *request, int32_t count);
// Failover bookkeeping of server selection (vx_common_select.cpp): the server whose pending
// connection the request holds; none when none.
Server *requestGetHeldServer(const Request *request);
int requestSetHeldServer(Request *request, Server *server);
// Whether the ESI processor's body writes are held for one flush (vx_esi.cpp); 0 at start.
int requestSetHoldBody(Request *request, int hold);
int requestGetHoldBody(const Request *request);

#endif
