// The status page of one process: a snapshot of what its core is doing (each server group's
// servers with their run-time state, the routing objects in force, request metrics, the
// custom WLM library, the ESI cache), and that snapshot written as an HTML page, as JSON or
// in the Prometheus text format.
//
// Taking the snapshot reads the configuration the way a request does: a counted reference
// (varnexGetConfig), then per server group the group's mutex while its servers' run-time
// fields are copied, then per transport the queue's own lock for its length (never two of
// these at once). Everything shown is copied into the snapshot's pool before the reference is
// released; rendering reads only the snapshot, so a slow reader of the page holds nothing a
// request waits for. Nothing is changed.
//
// Nothing secret is copied: no property value (but the path of the custom WLM library), no
// password, key database, stash file or certificate label.
#ifndef VX_STATUS_H
#define VX_STATUS_H

#include <cstddef>
#include <cstdint>
#include <type_traits>

struct Config;
struct EsiCache;
struct MPool;

// A server's state.
enum : int32_t {
    VX_STATUS_UP = 0,       // marked up
    VX_STATUS_DOWN = 1,     // marked down, left alone until its retry interval has passed
    VX_STATUS_RETRYING = 2, // marked down, one request is trying it again now
};

// Where a server stands in its group.
enum : int32_t {
    VX_STATUS_ROLE_SERVER = 0,  // the group names no primary servers: every server is one
    VX_STATUS_ROLE_PRIMARY = 1, //
    VX_STATUS_ROLE_BACKUP = 2,  //
    VX_STATUS_ROLE_OTHER = 3,   // listed neither as primary nor as backup: never selected
    VX_STATUS_ROLE_CLUSTER = 4, // the group's cluster address server
};

// Texts below are copies in the snapshot's pool; none where the configuration has none.

struct VxStatusTransport {
    const char *hostname; //
    int32_t port;         //
    int32_t secure;       // HTTPS
    int32_t pooled;       // kept-alive connections in its queue
};

struct VxStatusServer {
    const char *name;              //
    const char *cloneID;           //
    int32_t role;                  // VX_STATUS_ROLE_*
    int32_t state;                 // VX_STATUS_UP, _DOWN or _RETRYING
    int64_t failedAt;              // seconds since the epoch when marked down; 0 when up
    int64_t retryIn;               // seconds until a retry is due; 0 when due or up
    int32_t alwaysUp;              // a group's only server: never marked down
    int32_t maxWeight;             // configured weight (after normalisation)
    int32_t currentWeight;         // weight left in this round of round robin
    uint32_t pending;              // requests given this server that have not reported
    int32_t maxConnections;        // 0: no limit
    int64_t totalRequests;         //
    int64_t failedRequests;        //
    int64_t affinityRequests;      //
    int32_t pooled;                // kept-alive connections over all its transports
    int32_t transportCount;        //
    VxStatusTransport *transports; // plain ones first, then the secure ones
};

struct VxStatusGroup {
    const char *name;             //
    int32_t loadBalance;          // VX_LB_ROUND_ROBIN or VX_LB_RANDOM (vx_server_group.h)
    int32_t retryInterval;        // seconds
    int32_t sessionAffinity;      // a server has a clone ID
    int32_t partitionTable;       // "GetDWLMTable": partition-table routing is used
    const char *partitionVersion; // version of the table held; none while none is held
    int32_t partitionPairs;       // pairs in that table
    int32_t serversUp;            // servers not marked down (the cluster address one aside)
    int32_t serverCount;          //
    VxStatusServer *servers;      // primary, backup, then other servers in configured order;
                                  // the cluster address server last
};

struct VxStatusRoute {
    const char *vhostGroup;  // none: every host
    const char *uriGroup;    // none: every URI
    const char *serverGroup; //
};

// A virtual host group ("host:port" items) or a URI group (URI patterns).
struct VxStatusNamedList {
    const char *name;   //
    int32_t count;      // members
    const char **items; // `count` of them on a detail snapshot, else none
};

struct VxStatusReqMetrics {
    int32_t configured;        // the file has a RequestMetrics element
    int32_t enabled;           //
    int32_t traceLevel;        // 0 none .. 3 debug
    int32_t logEnabled;        // trace records are written
    int32_t armEnabled;        // ARM reporting (the agent library was loaded)
    int32_t uriFiltersEnabled; //
    int32_t uriFilters;        // values in the URI filter set
    int32_t sourceFiltersEnabled;
    int32_t sourceFilters; // values in the source-address filter set
};

struct VxStatusWlm {
    int32_t configured;  // the configuration names a library ("WLMLibrary")
    int32_t active;      // it was loaded and initialised: it chooses the servers
    const char *library; // the path the configuration names
};

// The ESI cache's counters; every number 0 while ESI page assembly is not active.
struct VxStatusEsi {
    int32_t active;               // a cache is set up
    int64_t maxSize;              // bytes; 0 or less: unbounded
    int64_t size;                 // bytes charged now
    int64_t entries;              //
    int64_t hits;                 //
    int64_t misses;               //
    int64_t expires;              //
    int64_t evictions;            //
    int64_t invalidationRequests; //
    int64_t invalidatedEntries;   //
    int64_t invalidationMisses;   //
};

struct VxStatus {
    MPool *pool;                 // owns every copy below
    int64_t pid;                 // the process that took it
    int64_t takenAt;             // seconds since the epoch
    const char *moduleVersion;   //
    const char *configFile;      // as the web server names it; none when not known
    int32_t webServerGeneration; // the web server's configuration generation; -1 not known
    int32_t detail;              // the lists of routes and group members were copied
    int32_t hasConfig;           // a configuration is current; the rest is empty without
    int64_t configLoadedAt;      // seconds since the epoch
    int64_t configGeneration;    // its number among this process's loads
    int32_t refreshInterval;     // seconds between checks of the file; -1 never
    int32_t serverGroupCount;    //
    VxStatusGroup *serverGroups; // in configured order
    int32_t routeCount;          //
    VxStatusRoute *routes;       // in configured order, on a detail snapshot; else none
    int32_t vhostGroupCount;     //
    VxStatusNamedList *vhostGroups;
    int32_t uriGroupCount; //
    VxStatusNamedList *uriGroups;
    VxStatusReqMetrics reqMetrics;
    VxStatusWlm wlm;
    VxStatusEsi esi;
};
static_assert(std::is_trivial_v<VxStatus> && std::is_trivial_v<VxStatusServer>);

// What the web server knows that the core does not.
struct VxStatusOrigin {
    const char *configFile;      // the configuration file the directive names; may be none
    int32_t webServerGeneration; // -1 when not known
    int32_t detail;              // copy the routes and the members of each group as well
    const EsiCache *esiCache;    // the ESI processor's cache; none while ESI is not active
};

// A snapshot of the current configuration: a reference is taken and released inside. With
// no current configuration, a snapshot with hasConfig 0. None when memory is short (logged).
// Release it with statusDestroy.
[[nodiscard]] VxStatus *statusTake(const VxStatusOrigin *origin);
// The same of `config`, which the caller keeps alive (none gives hasConfig 0).
[[nodiscard]] VxStatus *statusTakeOf(Config *config, const VxStatusOrigin *origin);
// Releases the snapshot and all its copies; none is accepted.
void statusDestroy(VxStatus *status);

// ---- Rendering ----

enum : int32_t {
    VX_STATUS_HTML = 0,
    VX_STATUS_JSON = 1,
    VX_STATUS_PROMETHEUS = 2,
};

// How a request asks for the page.
struct VxStatusView {
    int32_t format;  // VX_STATUS_HTML, _JSON or _PROMETHEUS
    int32_t detail;  // the detail view: routes and group members listed
    int32_t refresh; // HTML: reload every so many seconds; 0 never
};

// The view the query string asks for: "format=html|json|prometheus", "detail=1" and
// "refresh=N" (1 to 3600 seconds; anything else is no refresh), in any order, other
// parameters ignored; none is the plain HTML page. 1; 0 for a format it does not know.
int statusParseQuery(const char *query, VxStatusView *view);
// The Content-Type of a format.
const char *statusContentType(int32_t format);

// Takes `length` bytes of the page; 1 to go on, 0 to stop (the reader went away).
using VxStatusWriteFunc = int (*)(void *arg, const char *data, size_t length);

// Writes the page of `status` in the view's format through `write`, in pieces. Every text
// from the configuration is escaped for where it stands: HTML text and attributes, JSON
// strings, Prometheus label values. 1 when the whole page was written, 0 when `write`
// stopped.
int statusRender(const VxStatus *status, const VxStatusView *view, VxStatusWriteFunc write,
                 void *arg);

#endif
