// What the hooks (mod_vxa_ap20_http.cpp) and the callbacks (mod_vxa_ap20_http_cb.cpp) of the
// Apache module share. Internal to the module; the web server finds only vxa_ap20_module.
#ifndef MOD_VXA_AP20_HTTP_H
#define MOD_VXA_AP20_HTTP_H

#ifdef VX_LOG_H
#error "include mod_vxa_ap20_http.h before vx_log.h"
#endif

// httpd.h must come first.
// clang-format off
#include <httpd.h>
#include <http_config.h>
#include <http_core.h>
#include <http_log.h>
#include <http_protocol.h>
#include <http_request.h>
#include <ap_mpm.h>
#include <apr_optional.h>
#include <apr_strings.h>
#include <apr_tables.h>
#include <apr_uri.h>
#include <util_filter.h>
// clang-format on

#include <cstdint>

// <syslog.h>, which http_log.h includes, defines LOG_DEBUG, a name of the plug-in's log
// levels. Apache's debug level is kept under its own name before the macro goes.
inline constexpr int AS_APLOG_DEBUG = APLOG_DEBUG;
#undef LOG_DEBUG

struct Config;
struct HtResponse;
struct RequestInfo;
struct VxCallbacks;
struct armInitArgs;

// The one name the module exports (it is built with hidden visibility).
extern "C" __attribute__((visibility("default"))) module AP_MODULE_DECLARE_DATA vxa_ap20_module;

inline constexpr const char *AS_MODULE_NAME = "mod_vxa_ap20_http";

// One per server_rec, zero-filled: no merge function, so a virtual host keeps its own.
struct AsServerConfig {
    const char *configFile; // the VarnexPluginConfig path (command pool); none until set
    armInitArgs *armHandle; // this child's ARM application handle; none until created
};

// The module's data of one request (request pool), stored in r->request_config.
struct AsRequestData {
    RequestInfo *info;    // zero-filled, from the request pool; its MPool made by the handler
    request_rec *r;       //
    int responseStarted;  // the application server's status and headers went to the web server
    int64_t bodyExpected; // the body length the browser was told, or -1
    int64_t bodyWritten;  // body bytes handed to the web server
    HtResponse *response; // the response being relayed; the core's, valid while it forwards
    // For the access log: the attempts begun (each exchange with an application server), when
    // the latest one began (steady clock, microseconds), and the server whose answer was
    // relayed, its status (0: none answered) and how long its attempt waited for the head.
    int32_t attempts;
    int64_t attemptStartedUs;
    int32_t answerStatus;
    int64_t answerWaitUs;
    char answeredBy[32];
    // The pieces of an ESI page waiting for their one flush: transient buckets over memory
    // the ESI request holds until the flush, so nothing is copied. None until the first.
    apr_bucket_brigade *heldBody;
    Config *armConfig; // a reference for the ARM steps, taken when ARM is on at the claim;
                       // released with the request pool
};

// Steady-clock microseconds, for the waits the access log shows.
int64_t asNowMicros();

// After forwarding: a response whose body stopped short of the length the browser was told
// is ended as broken, so that the browser does not wait for the rest or take the connection
// for reusable.
void asEndShortResponse(AsRequestData *data);

// The status module's optional function, when it offers one. The text must be copied by the
// status module: it lives only as long as the request.
APR_DECLARE_OPTIONAL_FN(void, oxr_save_module_status, (conn_rec *, int, const char *) );
// mod_ssl's variable lookup (the TLS facts without "SSLOptions +StdEnvVars").
typedef char *(*AsSslVarLookup)(apr_pool_t *, server_rec *, conn_rec *, request_rec *, char *);

// Set by as_init in the parent; children inherit them. None when the module is absent.
extern APR_OPTIONAL_FN_TYPE(oxr_save_module_status) * save_module_status;
extern AsSslVarLookup asSslVarLookup;

// The callback table the core calls (vxCallbacks points here once as_init ran).
extern VxCallbacks asCallbacks;

// The request of a RequestInfo, and the module's data of a request; none when missing.
request_rec *asRequestOf(const RequestInfo *info);
AsRequestData *asRequestData(request_rec *r);

// The status page's handler ("SetHandler vxa-status"; mod_vxa_ap20_http_status.cpp).
int as_status_handler(request_rec *r) noexcept;

#endif
