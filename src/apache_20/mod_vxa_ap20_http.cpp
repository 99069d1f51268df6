// The Apache httpd 2.4 module: the directive, start-up in the parent, the hooks that claim a
// request and keep the web server's own mapping away from it, the content handler that
// forwards it, and the mapping of the core's result to an HTTP status.
#include "mod_vxa_ap20_http.h"

#include <cstring>
#include <unistd.h>

#include "lib_mpool.h"
#include "lib_util.h"
#include "mod_vxa_ap20_http_text.h"
#include "vx_build_stamp.h"
#include "vx_common.h"
#include "vx_global_settings.h"
#include "vx_log.h"
#include "vx_request_info.h"

APLOG_USE_MODULE(vxa_ap20);

static_assert(AS_HANDLER_OK == OK && AS_HANDLER_DONE == DONE);

APR_OPTIONAL_FN_TYPE(oxr_save_module_status) *save_module_status = nullptr;
AsSslVarLookup asSslVarLookup = nullptr;

namespace
{

constexpr int AS_HOST_BUFFER_SIZE = 512;

// The process that started the core; the clean-up runs there only.
pid_t asInitPid = 0;

const char *envValue(request_rec *r, const char *key)
{
    return r->subprocess_env != nullptr ? apr_table_get(r->subprocess_env, key) : nullptr;
}

// ARM reporting is not part of this build: no child ever creates an application handle, and
// the per-request ARM steps are never reached.
bool asArmEnabled()
{
    return false;
}

} // namespace

request_rec *asRequestOf(const RequestInfo *info)
{
    return info != nullptr ? static_cast<request_rec *>(info->callbackArg) : nullptr;
}

AsRequestData *asRequestData(request_rec *r)
{
    return r != nullptr ? static_cast<AsRequestData *>(
                                  ap_get_module_config(r->request_config, &vxa_ap20_module))
                        : nullptr;
}

static int getListeningPort(request_rec *r) noexcept
{
    if (r == nullptr || r->connection == nullptr || r->connection->local_addr == nullptr) {
        return 65535;
    }
    return r->connection->local_addr->port;
}

static int get_host_and_port(request_rec *r, char *host, int size, int *port) noexcept
{
    const char *scheme = ap_http_scheme(r);
    int defaultPort = getListeningPort(r);
    const char *hostHeader = apr_table_get(r->headers_in, "Host");
    const char *defaultHost = r->hostname != nullptr ? r->hostname : r->server->server_hostname;
    return parseHostHeader(hostHeader, scheme, host, size, port, defaultHost, defaultPort);
}

static void apache_log_header(server_rec *s) noexcept
{
    constexpr const char *prefix = "PLUGIN: mod_vxa_ap20_http: apache_log_header: ";
    ap_log_error(APLOG_MARK, APLOG_NOTICE, 0, s, "%sVarnex Plugins loaded.", prefix);
    ap_log_error(APLOG_MARK, APLOG_NOTICE, 0, s,
                 "%s--------------------Plugin Information-----------------------", prefix);
    ap_log_error(APLOG_MARK, APLOG_NOTICE, 0, s, "%sBld version: %s", prefix, vxBuildVersion);
    ap_log_error(APLOG_MARK, APLOG_NOTICE, 0, s, "%sBld date: %s, %s", prefix, vxBuildDate,
                 vxBuildTime);
    ap_log_error(APLOG_MARK, APLOG_NOTICE, 0, s, "%sWebserver: %s", prefix,
                 ap_get_server_description());
    ap_log_error(APLOG_MARK, APLOG_NOTICE, 0, s,
                 "%s--------------------------------------------------------------", prefix);
}

// At stop and restart, in the parent only: no request runs there, so the configuration is
// destroyed whatever its reference count. It goes first, while everything it closes through
// is still loaded; the log goes back to the initial log, never to none.
static apr_status_t as_plugin_cleanup(void * /*data*/) noexcept
{
    if (getpid() != asInitPid) {
        return APR_SUCCESS;
    }
    varnexTerminate();
    logCloseCurrent();
    return APR_SUCCESS;
}

static void *as_create_config(apr_pool_t *pool, server_rec * /*s*/) noexcept
{
    vxLog.store(&initialLog, std::memory_order_release);
    VX_DEBUG("%s: as_create_config: Creating as config", AS_MODULE_NAME);
    auto *config = static_cast<AsServerConfig *>(apr_pcalloc(pool, sizeof(AsServerConfig)));
    if (config == nullptr) {
        VX_ERROR("%s: as_create_config: memory allocation failed", AS_MODULE_NAME);
    }
    return config;
}

static const char *as_config(cmd_parms *cmd, void * /*mconfig*/, const char *arg) noexcept
{
    const char *error = ap_check_cmd_context(cmd, GLOBAL_ONLY);
    if (error != nullptr) {
        VX_ERROR("%s: as_config: Varnex plugin directives must be global", AS_MODULE_NAME);
        return error;
    }
    VX_DEBUG("%s: as_config: Setting the app server config", AS_MODULE_NAME);
    auto *config = static_cast<AsServerConfig *>(
            ap_get_module_config(cmd->server->module_config, &vxa_ap20_module));
    if (arg == nullptr) {
        return "mod_vxa_ap20_http: as_config : Null value passed for config file name";
    }
    if (config == nullptr) {
        return "mod_vxa_ap20_http: as_config : no module configuration";
    }
    config->configFile = apr_pstrdup(cmd->pool, arg);
    return nullptr;
}

static int as_init(apr_pool_t *pconf, apr_pool_t * /*plog*/, apr_pool_t * /*ptemp*/,
                   server_rec *s) noexcept
{
    VX_DEBUG("%s: as_init: In the initializer", AS_MODULE_NAME);
    void *seen = nullptr;
    apr_pool_userdata_get(&seen, "as_init", s->process->pool);
    if (seen == nullptr) {
        apr_pool_userdata_set(reinterpret_cast<const void *>(1), "as_init", apr_pool_cleanup_null,
                              s->process->pool);
        // The first reading of the configuration at start-up only checks it.
        if (ap_state_query(AP_SQ_CONFIG_GEN) <= 0) {
            return OK;
        }
    }
    auto *config =
            static_cast<AsServerConfig *>(ap_get_module_config(s->module_config, &vxa_ap20_module));
    if (config == nullptr) {
        VX_ERROR("%s: as_init: unable to get module config", AS_MODULE_NAME);
        return DONE;
    }
    vxCallbacks = &asCallbacks;
    asInitPid = getpid();
    VxStartInfo start{.configFilename = config->configFile,
                      .webServerVersion = ap_get_server_description()};
    if (varnexInit(&start) != 0) {
        VX_ERROR("%s: as_init: unable to initialize varnex", AS_MODULE_NAME);
        if (killWebServerStartUpx.load() != 0) {
            VX_ERROR("Parsing error detected.  Web server will not be started.");
            ap_log_error(APLOG_MARK, APLOG_ERR, 0, s,
                         "%s: as_init: unable to initialize varnex from %s; the web server "
                         "will not be started",
                         AS_MODULE_NAME, config->configFile ? config->configFile : "(none)");
            return HTTP_INTERNAL_SERVER_ERROR;
        }
        VX_ERROR("Parsing error detected.  Web server will be started.");
        ap_log_error(APLOG_MARK, APLOG_ERR, 0, s,
                     "%s: as_init: unable to initialize varnex from %s; every request is "
                     "left to the web server",
                     AS_MODULE_NAME, config->configFile ? config->configFile : "(none)");
        return DECLINED;
    }
    apache_log_header(s);
    if (varnexHasConfig()) {
        // The null child clean-up: a child exec'ing a program must not tear the core down.
        apr_pool_cleanup_register(pconf, nullptr, as_plugin_cleanup, apr_pool_cleanup_null);
    }
    save_module_status = APR_RETRIEVE_OPTIONAL_FN(oxr_save_module_status);
    if (save_module_status == nullptr) {
        VX_DEBUG("%s: as_init: OXR mod_status not available", AS_MODULE_NAME);
    }
    asSslVarLookup = reinterpret_cast<AsSslVarLookup>(apr_dynamic_fn_retrieve("ssl_var_lookup"));
    return OK;
}

static void as_arm_init(server_rec * /*s*/, apr_pool_t * /*pool*/) noexcept
{
    VX_DEBUG("%s: as_arm_init pid= %08X", AS_MODULE_NAME, currentProcessId());
}

static void as_child_init(apr_pool_t *pchild, server_rec *s) noexcept
{
    VX_DEBUG("%s: as_child_init pid= %08X", AS_MODULE_NAME, currentProcessId());
    // Every server_rec has its own configuration (no merge): a child inherits no handle, and
    // with ARM on creates one here, before any request thread runs, for all of them.
    for (server_rec *vs = s; vs != nullptr; vs = vs->next) {
        auto *config = static_cast<AsServerConfig *>(
                ap_get_module_config(vs->module_config, &vxa_ap20_module));
        if (config != nullptr) {
            config->armHandle = nullptr;
        }
    }
    if (asArmEnabled()) {
        VX_DEBUG("%s: as_child_init : Arm is enabled", AS_MODULE_NAME);
        as_arm_init(s, pchild);
    }
}

// Releases the core's memory of a request however the request ends (an internal redirect
// or a subrequest never reaches the log-transaction step with its own record).
static apr_status_t as_request_cleanup(void *data) noexcept
{
    auto *info = static_cast<RequestInfo *>(data);
    if (info->pool != nullptr) {
        mpoolDestroy(info->pool);
        info->pool = nullptr;
    }
    return APR_SUCCESS;
}

static int as_translate_name(request_rec *r) noexcept
{
    apr_table_set(r->notes, "varnex_processed", "1");
    if (envValue(r, "skipvxa") != nullptr) {
        return DECLINED;
    }
    auto *data = static_cast<AsRequestData *>(apr_pcalloc(r->pool, sizeof(AsRequestData)));
    auto *info = static_cast<RequestInfo *>(apr_pcalloc(r->pool, sizeof(RequestInfo)));
    requestInfoInit(info);
    data->info = info;
    data->r = r;
    ap_set_module_config(r->request_config, &vxa_ap20_module, data);
    apr_pool_cleanup_register(r->pool, info, as_request_cleanup, apr_pool_cleanup_null);

    char host[AS_HOST_BUFFER_SIZE];
    if (!get_host_and_port(r, host, sizeof host, &info->hostHeaderPort)) {
        return DECLINED;
    }
    info->port = getListeningPort(r);
    info->requestTime = static_cast<time_t>(apr_time_sec(r->request_time));
    info->hostname = apr_pstrdup(r->pool, host);
    info->uri = r->uri;
    info->queryString = r->args;
    info->method = r->method;
    info->callbackArg = r;

    // Without a current configuration the route decision answers 16: nothing is claimed.
    if (r->main == nullptr && asArmEnabled()) {
        auto *config = static_cast<AsServerConfig *>(
                ap_get_module_config(r->server->module_config, &vxa_ap20_module));
        if (config != nullptr && config->armHandle != nullptr) {
            info->armHandle = config->armHandle;
        }
    }
    if (varnexShouldHandleRequest(info) != 0) {
        return DECLINED;
    }
    const char *clientPort = "unknown";
    if (r->connection != nullptr && r->connection->client_addr != nullptr) {
        clientPort = apr_itoa(r->pool, r->connection->client_addr->port);
    }
    VX_DEBUG("%s: as_translate_name: Varnex will handle: %s (client port is %s)", AS_MODULE_NAME,
             r->uri != nullptr ? r->uri : "(null)", clientPort);
    apr_table_set(r->notes, "varnex_request", "1");
    return OK;
}

// When another module's translate step answered first (mod_alias, mod_rewrite), the plug-in
// still claims the request by r->uri, never by the file name that module chose.
static int as_map_to_location(request_rec *r) noexcept
{
    if (apr_table_get(r->notes, "varnex_request") != nullptr) {
        return OK;
    }
    if (apr_table_get(r->notes, "varnex_processed") == nullptr) {
        return as_translate_name(r) == OK ? OK : DECLINED;
    }
    return DECLINED;
}

static int as_type_checker(request_rec *r) noexcept
{
    return apr_table_get(r->notes, "varnex_request") != nullptr ? OK : DECLINED;
}

static int as_fixups(request_rec *r) noexcept
{
    if (r->main != nullptr || !asArmEnabled()) {
        return OK;
    }
    VX_DEBUG("%s: as_fixups", AS_MODULE_NAME);
    return OK;
}

// The path to forward for a request whose target is used as received ("varnex-nocanon").
// None when it cannot be used raw.
static const char *nocanonPath(request_rec *r) noexcept
{
    VX_TRACE("mod_vxa_ap20_http: as_handler: varnex-nocanon present do not call encodeURI use "
             "unparsed uri.");
    apr_uri_t parsed;
    memset(&parsed, 0, sizeof parsed);
    apr_status_t rv = apr_uri_parse(r->pool, r->unparsed_uri, &parsed);
    if (rv != APR_SUCCESS) {
        ap_log_rerror(APLOG_MARK, AS_APLOG_DEBUG, 0, r, " Error parsing url [%s] status %d",
                      r->unparsed_uri, rv);
    }
    ap_log_rerror(APLOG_MARK, AS_APLOG_DEBUG, 0, r,
                  "req->uri [%s] req->parsed_uri.path [%s] local parsed_uri.path [%s] unparsed "
                  "uri [%s]",
                  r->uri, r->parsed_uri.path ? r->parsed_uri.path : "(null)",
                  parsed.path ? parsed.path : "(null)", r->unparsed_uri);
    if (rv != APR_SUCCESS) {
        return nullptr;
    }
    return asRawPathToForward(parsed.path);
}

static int as_handler(request_rec *r) noexcept
{
    VX_DEBUG("%s: as_handler: In the app server handler", AS_MODULE_NAME);
    if (apr_table_get(r->notes, "varnex_request") == nullptr) {
        return DECLINED;
    }
    apr_table_unset(r->notes, "varnex_request");
    AsRequestData *data = asRequestData(r);
    if (data == nullptr || data->info == nullptr) {
        VX_ERROR("%s: as_handler: no request information for %s", AS_MODULE_NAME, r->uri);
        return DECLINED;
    }
    RequestInfo *info = data->info;
    if (info->pool == nullptr) {
        info->pool = mpoolCreate();
        if (info->pool == nullptr) {
            VX_ERROR("%s: as_handler: failed to create pool", AS_MODULE_NAME);
            return HTTP_INTERNAL_SERVER_ERROR;
        }
    }
    const char *path = nullptr;
    if (envValue(r, "varnex-nocanon") != nullptr) {
        path = nocanonPath(r);
    }
    info->encodedUri = path != nullptr ? path : encodeURI(info->pool, r->uri);
    if (info->encodedUri == nullptr) {
        VX_ERROR("%s: as_handler: failed to encode the URI", AS_MODULE_NAME);
        return HTTP_INTERNAL_SERVER_ERROR;
    }
    if (const char *v = envValue(r, "varnex-serveriotimeout")) {
        info->serverIOTimeout = stringToInteger(v);
        info->hasServerIOTimeout = 1;
    }
    if (const char *v = envValue(r, "varnex-serveriotimeoutretry")) {
        info->serverIOTimeoutRetry = stringToInteger(v);
        info->hasServerIOTimeoutRetry = 1;
    }
    if (envValue(r, "varnex-shorten-handshake") != nullptr) {
        info->shortenHandshake = 1;
    }

    int result = varnexHandleRequest(info);
    data->response = nullptr; // ended with the request
    asEndShortResponse(data);

    apr_table_set(r->subprocess_env, "VXA", info->transportInfo);
    VX_DEBUG("%s: as_handler: set env VXA \"%s\"", AS_MODULE_NAME, info->transportInfo);

    AsResultAction action = asActionForResult(
            result, r->main == nullptr, envValue(r, "varnex-badrequest-on-clientclose") != nullptr,
            r->status, data->responseStarted != 0);
    if (action.notFound) {
        ap_log_rerror(APLOG_MARK, APLOG_WARNING, 0, r, "%s: %s not found", AS_MODULE_NAME, r->uri);
    }
    if (action.setStatus > 0) {
        r->status = action.setStatus;
    }
    if (action.closeConnection && r->connection != nullptr) {
        r->connection->keepalive = AP_CONN_CLOSE;
    }
    return action.handlerReturn;
}

static int as_logger(request_rec *r) noexcept
{
    VX_DEBUG("%s: in as_logger", AS_MODULE_NAME);
    AsRequestData *data = asRequestData(r);
    if (data != nullptr && data->info != nullptr) {
        as_request_cleanup(data->info);
    }
    return OK;
}

static void as_register_hooks(apr_pool_t * /*p*/) noexcept
{
    static const char *const beforeCore[] = {"core.c", nullptr};
    ap_hook_fixups(as_fixups, nullptr, nullptr, APR_HOOK_REALLY_FIRST);
    ap_hook_post_config(as_init, nullptr, nullptr, APR_HOOK_MIDDLE);
    ap_hook_handler(as_handler, nullptr, nullptr, APR_HOOK_MIDDLE);
    // Before as_handler: a route that matches the status page's URI does not forward it.
    ap_hook_handler(as_status_handler, nullptr, nullptr, APR_HOOK_FIRST);
    ap_hook_translate_name(as_translate_name, nullptr, beforeCore, APR_HOOK_LAST);
    ap_hook_map_to_storage(as_map_to_location, nullptr, nullptr, APR_HOOK_FIRST);
    ap_hook_type_checker(as_type_checker, nullptr, nullptr, APR_HOOK_FIRST);
    ap_hook_log_transaction(as_logger, nullptr, nullptr, APR_HOOK_LAST);
    ap_hook_child_init(as_child_init, nullptr, nullptr, APR_HOOK_MIDDLE);
}

static const command_rec as_commands[] = {
        // cmd_func is declared without parameters for C++; void (*)() converts to any type.
        AP_INIT_TAKE1("VarnexPluginConfig",
                      reinterpret_cast<cmd_func>(reinterpret_cast<void (*)()>(as_config)), nullptr,
                      RSRC_CONF, "Varnex module config file"),
        {nullptr, nullptr, nullptr, 0, RAW_ARGS, nullptr},
};

extern "C" {
module AP_MODULE_DECLARE_DATA vxa_ap20_module = {
        STANDARD20_MODULE_STUFF,
        nullptr,           // per-directory configuration: none
        nullptr,           // merge per-directory: none
        as_create_config,  // server configuration
        nullptr,           // merge server configurations: none
        as_commands,       // the directive
        as_register_hooks, // hooks
        0,                 // flags
};
}
