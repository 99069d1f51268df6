// The Apache httpd 2.4 module: the directive, start-up in the parent, the hooks that claim a
// request and keep the web server's own mapping away from it, the content handler that
// forwards it, and the mapping of the core's result to an HTTP status.
#include "mod_vxa_ap20_http.h"

#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <mutex>
#include <string>
#include <string_view>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>
#include <vector>

#include <http_main.h>

#include "lib_mpool.h"
#include "lib_util.h"
#include "mod_vxa_ap20_http_text.h"
#include "vx_arm.h"
#include "vx_build_stamp.h"
#include "vx_common.h"
#include "vx_config.h"
#include "vx_config_parser.h"
#include "vx_esi.h"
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

// The log in force when a restart began, that of the configuration the restart keeps: the
// next pass writes to it while it reads the file, and closes it once a new log took over.
Log *asKeptLog = nullptr;

// While the parent reads the file, no request runs and this is the current log: every line
// goes on to `through` (a restart's kept log) and the error lines are kept, so that a failure
// reaches Apache's error log with its reason and line. A log function has no argument of its
// own, hence one capture for the process.
struct AsLoadCapture {
    Log log;
    Log *through;
    std::vector<std::string> errors;
};
AsLoadCapture asCapture{};
constexpr size_t AS_CAPTURED_ERRORS = 64;

void asWriteLine(Log *log, int level, const char *format, ...)
        __attribute__((format(printf, 3, 4)));
void asWriteLine(Log *log, int level, const char *format, ...)
{
    va_list args;
    va_start(args, format);
    logLog(log, level, format, args);
    va_end(args);
}

void asCaptureLine(int level, const char *format, va_list args)
{
    char line[2048];
    vsnprintf(line, sizeof line, format, args);
    Log *through = asCapture.through;
    if (through != nullptr && static_cast<uint32_t>(level) <= through->level) {
        asWriteLine(through, level, "%s", line);
    }
    if (level == LOG_ERROR && asCapture.errors.size() < AS_CAPTURED_ERRORS) {
        try {
            asCapture.errors.emplace_back(line);
        } catch (...) {
            // out of memory: the line is still in the kept log, if any
        }
    }
}

void asBeginCapture(Log *through)
{
    asCapture.errors.clear();
    asCapture.through = through;
    const uint32_t level =
            through != nullptr && through->level > LOG_ERROR ? through->level : LOG_ERROR;
    asCapture.log = Log{nullptr, level, nullptr, asCaptureLine};
    vxLog.store(&asCapture.log, std::memory_order_release);
}

// When the load made no log of its own current, `fallback` (none: the initial log) becomes
// the current log again.
void asEndCapture(Log *fallback)
{
    if (vxCurrentLog() == &asCapture.log) {
        vxLog.store(fallback != nullptr ? fallback : &initialLog, std::memory_order_release);
    }
    asCapture.through = nullptr;
}

// The line number a message names ("line 12", "at line 12"); 0 when none.
int asLineNamed(std::string_view text)
{
    for (size_t at = text.find("line "); at != std::string_view::npos;
         at = text.find("line ", at + 1)) {
        int line = 0;
        for (size_t d = at + 5; d < text.size() && text[d] >= '0' && text[d] <= '9'; ++d) {
            line = line < 100000000 ? line * 10 + (text[d] - '0') : line;
        }
        if (line > 0) {
            return line;
        }
    }
    return 0;
}

// "file:line: reason" of a failed load, from its error lines. The place is the first line
// number named. The reason is that message, unless it is the XML reader's report that an
// element's handler refused it: then the handler's own last message, just before. Earlier
// error lines may be about conditions that were handled; without a line, the first error.
std::string asFailureSummary(const char *file, const std::vector<std::string> &errors)
{
    int line = 0;
    size_t reasonAt = 0;
    for (size_t i = 0; i < errors.size() && line == 0; ++i) {
        line = asLineNamed(errors[i]);
        if (line > 0) {
            const bool refused = errors[i].find(" returned FALSE for ") != std::string::npos;
            reasonAt = refused && i > 0 ? i - 1 : i;
        }
    }
    std::string_view reason = "the file could not be read";
    if (!errors.empty()) {
        reason = errors[reasonAt];
        // Without its "unit: function: " prefix.
        for (int prefix = 0; prefix < 2; ++prefix) {
            size_t colon = reason.find(": ");
            if (colon == std::string_view::npos || colon == 0 ||
                reason.substr(0, colon).find_first_not_of(
                        "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789_") !=
                        std::string_view::npos) {
                break;
            }
            reason.remove_prefix(colon + 2);
        }
    }
    std::string summary = file != nullptr ? file : "(none)";
    if (line > 0) {
        summary.append(":").append(std::to_string(line));
    }
    return summary.append(": ").append(reason);
}

// The error lines of a failed load, then its summary, in Apache's error log.
void asLogFailure(server_rec *s, const char *function, const std::string &summary,
                  const char *outcome)
{
    for (const std::string &e : asCapture.errors) {
        ap_log_error(APLOG_MARK, APLOG_ERR, 0, s, "%s", e.c_str());
    }
    ap_log_error(APLOG_MARK, APLOG_ERR, 0, s, "%s: %s: %s; %s", AS_MODULE_NAME, function,
                 summary.c_str(), outcome);
}

const char *envValue(request_rec *r, const char *key)
{
    return r->subprocess_env != nullptr ? apr_table_get(r->subprocess_env, key) : nullptr;
}

// ---- ARM ----
// One ARM application per child process, shared by every server_rec's configuration: made at
// child start when ARM is on there, else by the first claimed request that finds it on after
// a reload. Requests read the handle without a lock; it is written under asArmMutex only.
std::mutex asArmMutex;

AsServerConfig *serverConfig(server_rec *s)
{
    return s != nullptr ? static_cast<AsServerConfig *>(
                                  ap_get_module_config(s->module_config, &vxa_ap20_module))
                        : nullptr;
}

std::atomic_ref<armInitArgs *> armHandleOf(AsServerConfig *config)
{
    return std::atomic_ref<armInitArgs *>(config->armHandle);
}

void setArmHandle(server_rec *s, armInitArgs *handle)
{
    for (server_rec *vs = s; vs != nullptr; vs = vs->next) {
        if (AsServerConfig *config = serverConfig(vs)) {
            armHandleOf(config).store(handle, std::memory_order_release);
        }
    }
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

// At stop and restart, in the parent only. A restart keeps the configuration and its log:
// the next pass reads the file again and goes on with them when the file does not load (the
// module is built to stay mapped across Apache's unload, so they are still there). At stop
// no request runs, so the configuration is destroyed whatever its reference count. It goes
// first, while everything it closes through is still loaded; the log goes back to the
// initial log, never to none.
static apr_status_t as_plugin_cleanup(void * /*data*/) noexcept
{
    if (getpid() != asInitPid) {
        return APR_SUCCESS;
    }
    if (ap_state_query(AP_SQ_MAIN_STATE) == AP_SQ_MS_DESTROY_CONFIG) {
        Log *current = vxCurrentLog();
        asKeptLog = current != &initialLog ? current : nullptr;
        return APR_SUCCESS;
    }
    varnexTerminate();
    logCloseCurrent();
    asKeptLog = nullptr;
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
    // Only the first pass that starts the core is the web server's start; every later one
    // restarts a server that runs, which a broken file must never stop (also when the module
    // was added to it by the restart: its generation tells).
    void *started = nullptr;
    apr_pool_userdata_get(&started, "as_init_started", s->process->pool);
    const bool restart = started != nullptr || ap_state_query(AP_SQ_CONFIG_GEN) > 1;
    if (!restart) {
        apr_pool_userdata_set(reinterpret_cast<const void *>(1), "as_init_started",
                              apr_pool_cleanup_null, s->process->pool);
    }
    Log *kept = std::exchange(asKeptLog, nullptr);
    VxStartInfo start{.configFilename = config->configFile,
                      .webServerVersion = ap_get_server_description()};
    asBeginCapture(kept);
    const int rc = varnexInit(&start);
    asEndCapture(rc == 0 ? nullptr : kept);
    if (kept != nullptr && vxCurrentLog() != kept) {
        logClose(kept); // the new file's log, or none, took over
    } else if (kept != nullptr) {
        logOpen(kept); // opened anew, so that a restart after a log rotation writes a new file
    }
    if (rc == 0) {
        // A file that loads may still have a part that cannot work (a group without a usable
        // server): its error lines were written before the file's own log was in force.
        for (const std::string &e : asCapture.errors) {
            ap_log_error(APLOG_MARK, APLOG_ERR, 0, s, "%s", e.c_str());
        }
    } else {
        const std::string summary = asFailureSummary(config->configFile, asCapture.errors);
        if (varnexHasConfig()) {
            VX_ERROR("%s: as_init: unable to load %s; going on with the configuration loaded "
                     "before",
                     AS_MODULE_NAME, summary.c_str());
            asLogFailure(s, "as_init", summary,
                         "going on with the configuration loaded before; the file is read "
                         "again when it changes");
        } else {
            VX_ERROR("%s: as_init: unable to initialize varnex", AS_MODULE_NAME);
            if (!restart && killWebServerStartUpx.load() != 0) {
                VX_ERROR("Parsing error detected.  Web server will not be started.");
                asLogFailure(s, "as_init", summary,
                             "unable to initialize varnex; the web server will not be started");
                return HTTP_INTERNAL_SERVER_ERROR;
            }
            VX_ERROR("Parsing error detected.  Web server will be started.");
            asLogFailure(s, "as_init", summary,
                         restart && killWebServerStartUpx.load() != 0
                                 ? "unable to initialize varnex; every request is left to the "
                                   "web server (KillWebServerStartUpOnParseErr stops only the "
                                   "first start)"
                                 : "unable to initialize varnex; every request is left to the "
                                   "web server");
            return DECLINED;
        }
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

// `apache2 -t` (apache2ctl configtest): the file is read as a start reads it, without its
// log, console copies or libraries, so that a broken file fails the test rather than the
// next restart. Nothing is done outside the test.
static int as_check_config(apr_pool_t * /*pconf*/, apr_pool_t * /*plog*/, apr_pool_t * /*ptemp*/,
                           server_rec *s) noexcept
{
    if (ap_state_query(AP_SQ_RUN_MODE) != AP_SQ_RM_CONFIG_TEST) {
        return OK;
    }
    auto *config =
            static_cast<AsServerConfig *>(ap_get_module_config(s->module_config, &vxa_ap20_module));
    const char *file = config != nullptr ? config->configFile : nullptr;
    if (file == nullptr) {
        ap_log_error(APLOG_MARK, APLOG_ERR, 0, s,
                     "%s: as_check_config: no VarnexPluginConfig names the plug-in "
                     "configuration file; the module would route nothing",
                     AS_MODULE_NAME);
        return HTTP_INTERNAL_SERVER_ERROR;
    }
    struct stat info {
    };
    if (stat(file, &info) != 0) {
        ap_log_error(APLOG_MARK, APLOG_ERR, errno, s,
                     "%s: as_check_config: %s: the plug-in configuration file cannot be read",
                     AS_MODULE_NAME, file);
        return HTTP_INTERNAL_SERVER_ERROR;
    }
    asBeginCapture(nullptr);
    ConfigParser *parser = configParserCreate(file);
    int parsed = 0;
    if (parser != nullptr) {
        configParserSetUseFileLog(parser, 0);
        configParserSetConsoleEcho(parser, 0);
        configParserSetLoadLibraries(parser, 0);
        parsed = configParserParse(parser);
    }
    configParserDestroy(parser, 1);
    asEndCapture(nullptr);
    if (parsed != 0) {
        return OK;
    }
    asLogFailure(s, "as_check_config", asFailureSummary(file, asCapture.errors),
                 "the plug-in configuration is not valid");
    return HTTP_INTERNAL_SERVER_ERROR;
}

// The child's ARM application for `s` and its virtual hosts: registered and started at the
// agent as "<web server version>", "<host>/PID=<pid>". The caller holds asArmMutex, or runs
// before any request thread.
static void as_arm_init(server_rec *s) noexcept
{
    VX_DEBUG("%s: as_arm_init pid= %08X", AS_MODULE_NAME, currentProcessId());
    armInitArgs *handle = armCreate();
    if (handle == nullptr) {
        return;
    }
    char pid[16];
    snprintf(pid, sizeof pid, "%.10d", armGetPID());
    if (armInitArgsSetGroupName(handle, ap_get_server_description()) == 0 ||
        armInitArgsSetProcessId(handle, pid) == 0) {
        armDestroy(handle);
        return;
    }
    _armInitialize(handle, time(nullptr));
    setArmHandle(s, handle);
}

// At child exit (the child pool's clean-up, after the request threads ended): the application
// is destroyed at the agent. Under prefork this runs in the signal handler that ends the
// child, which may have interrupted the creation: then the exit goes on without it.
static apr_status_t as_arm4_cleanup(void *data) noexcept
{
    auto *s = static_cast<server_rec *>(data);
    std::unique_lock<std::mutex> guard(asArmMutex, std::try_to_lock);
    if (!guard.owns_lock()) {
        return APR_SUCCESS;
    }
    AsServerConfig *config = serverConfig(s);
    armInitArgs *handle = config != nullptr ? armHandleOf(config).load() : nullptr;
    if (handle != nullptr) {
        VX_DEBUG("%s: as_child_exit", AS_MODULE_NAME);
        setArmHandle(s, nullptr);
        _armUnInitialize(handle);
        armDestroy(handle);
    }
    return APR_SUCCESS;
}

// The child's ARM application for a claimed request; made now when ARM was off at child start.
static armInitArgs *as_arm_handle(request_rec *r) noexcept
{
    AsServerConfig *config = serverConfig(r->server);
    if (config == nullptr) {
        return nullptr;
    }
    if (armInitArgs *handle = armHandleOf(config).load(std::memory_order_acquire)) {
        return handle;
    }
    std::lock_guard<std::mutex> guard(asArmMutex);
    if (armHandleOf(config).load() == nullptr) {
        as_arm_init(ap_server_conf);
    }
    return armHandleOf(config).load();
}

// At child exit, after the request threads ended: the invalidation monitors are stopped and
// their threads waited for (a few seconds at most), so that none runs while the child is
// torn down.
static apr_status_t as_esi_monitor_cleanup(void * /*data*/) noexcept
{
    esiMonitorCleanAtExit();
    return APR_SUCCESS;
}

static void as_child_init(apr_pool_t *pchild, server_rec *s) noexcept
{
    VX_DEBUG("%s: as_child_init pid= %08X", AS_MODULE_NAME, currentProcessId());
    // Every server_rec has its own configuration (no merge): a child inherits no handle, and
    // with ARM on creates one here, before any request thread runs, for all of them. The
    // agent is initialised here, in the child: what it starts does not survive a fork.
    setArmHandle(s, nullptr);
    apr_pool_cleanup_register(pchild, nullptr, as_esi_monitor_cleanup, apr_pool_cleanup_null);
    apr_pool_cleanup_register(pchild, s, as_arm4_cleanup, apr_pool_cleanup_null);
    if (armIsLoaded() != 0 && isArmEnabled() != 0) {
        VX_DEBUG("%s: as_child_init : Arm is enabled", AS_MODULE_NAME);
        as_arm_init(s);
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

// Stops the request's transaction, when it was started, with `status` (none known: 0 or
// less), and releases its ARM record.
static void as_arm_end(RequestInfo *info, int status) noexcept
{
    if (armReqArgs *req = info->armReq) {
        if (req->started != 0) {
            armStop(req->tranHandle, status > 0 ? status : ARM_HTTP_STATUS_UNKNOWN);
        }
        armReqDestroy(req);
        info->armReq = nullptr;
    }
}

// However the request ends: a transaction the logger did not stop (a request that never got
// there) is stopped with the status its response had, and the Config reference goes.
static apr_status_t as_arm_request_cleanup(void *p) noexcept
{
    auto *data = static_cast<AsRequestData *>(p);
    RequestInfo *info = data->info;
    as_arm_end(info, info->armReq != nullptr ? info->armReq->responseStatus : 0);
    varnexReleaseConfig(data->armConfig);
    data->armConfig = nullptr;
    return APR_SUCCESS;
}

// A claimed main request while ARM may be on: its ARM record (arrival time now) and the
// child's application, when the current configuration switches ARM on. The request keeps a
// reference to that Config for its ARM steps; the request pool releases it.
static void as_arm_claim(request_rec *r, AsRequestData *data) noexcept
{
    RequestInfo *info = data->info;
    Config *config = varnexGetConfig();
    armInitArgs *handle = isArmEnabledIn(config) != 0 ? as_arm_handle(r) : nullptr;
    armReqArgs *req = handle != nullptr ? armReqCreate(configGetReqMetrics(config)) : nullptr;
    if (req == nullptr) {
        varnexReleaseConfig(config);
        return;
    }
    info->armReq = req;
    info->armHandle = handle;
    data->armConfig = config;
    apr_pool_cleanup_register(r->pool, data, as_arm_request_cleanup, apr_pool_cleanup_null);
}

// The facts the transaction start reports, as texts that live as long as the request. The
// core fills the whole record again when it forwards.
static void get_arm_extended_info(request_rec *r, RequestInfo *info) noexcept
{
    ExtRequestInfo &ext = info->extRequestInfo;
    ext.protocol = r->protocol;
    ext.remoteAddr = r->useragent_ip;
    ext.remoteUser = r->user;
    ext.serverName = info->hostname;
    ext.scheme = ap_http_scheme(r);
}

// Starts the request's transaction. A browser's "arm_correlator" is its parent only when it
// comes from a trusted proxy ("TrustedProxyEnable"): anyone else could pose as the parent of
// our transactions. Once started, "arm_correlator" carries our correlator on to the
// application server.
static void as_armStart(request_rec *r, AsRequestData *data) noexcept
{
    VX_DEBUG("%s: as_armStart", AS_MODULE_NAME);
    RequestInfo *info = data->info;
    get_arm_extended_info(r, info);
    const char *incoming = apr_table_get(r->headers_in, "arm_correlator");
    const char *parent = nullptr;
    if (incoming == nullptr) {
        VX_DEBUG("%s: as_armStart: incoming arm_correlator header not found", AS_MODULE_NAME);
    } else {
        VX_DEBUG("%s: as_armStart: incoming arm_correlator header found. arm_correlator : %s",
                 AS_MODULE_NAME, incoming);
        if (armIsParentTrusted(data->armConfig, info->extRequestInfo.remoteAddr) != 0) {
            parent = incoming;
        } else {
            VX_DEBUG("%s: as_armStart: arm_correlator ignored: %s is not a trusted proxy",
                     AS_MODULE_NAME,
                     info->extRequestInfo.remoteAddr != nullptr ? info->extRequestInfo.remoteAddr
                                                                : "(null)");
        }
    }
    armStart(info, parent, configGetReqMetrics(data->armConfig));
    const armReqArgs *req = info->armReq; // a failed start released it
    if (req != nullptr && req->started != 0 && req->correlatorText[0] != '\0') {
        VX_DEBUG("%s: as_armStart: Adding header arm_correlator: %s", AS_MODULE_NAME,
                 req->correlatorText);
        apr_table_set(r->headers_in, "arm_correlator", req->correlatorText);
    }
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
    if (varnexShouldHandleRequest(info) != 0) {
        return DECLINED;
    }
    if (r->main == nullptr && armIsLoaded() != 0) {
        as_arm_claim(r, data);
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
    AsRequestData *data = r->main == nullptr ? asRequestData(r) : nullptr;
    if (data == nullptr || data->info == nullptr || data->info->armReq == nullptr) {
        return OK;
    }
    VX_DEBUG("%s: as_fixups", AS_MODULE_NAME);
    if (armReqCanStart(data->info->armReq) != 0) {
        as_armStart(r, data);
    }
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

// What LogFormat's %{...}e shows of the forwarding: attempts always; the server that answered,
// its status and how long it was waited for, when one answered.
static void setUpstreamEnv(request_rec *r, const AsRequestData *data) noexcept
{
    apr_table_set(r->subprocess_env, "VXA_ATTEMPTS", apr_itoa(r->pool, data->attempts));
    if (data->answerStatus <= 0) {
        return;
    }
    apr_table_set(r->subprocess_env, "VXA_SERVER", data->answeredBy);
    apr_table_set(r->subprocess_env, "VXA_STATUS", apr_itoa(r->pool, data->answerStatus));
    apr_table_set(r->subprocess_env, "VXA_WAIT_US",
                  apr_psprintf(r->pool, "%" APR_INT64_T_FMT,
                               data->answerWaitUs > 0 ? data->answerWaitUs : 0));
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
    setUpstreamEnv(r, data);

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
        RequestInfo *info = data->info;
        if (info->armReq != nullptr && armReqCanStart(info->armReq) != 0) {
            as_armStart(r, data); // not started in fixups: now, to be stopped at once
        }
        as_arm_end(info, r->status);
        as_request_cleanup(info);
    }
    return OK;
}

static void as_register_hooks(apr_pool_t * /*p*/) noexcept
{
    static const char *const beforeCore[] = {"core.c", nullptr};
    ap_hook_fixups(as_fixups, nullptr, nullptr, APR_HOOK_REALLY_FIRST);
    ap_hook_post_config(as_init, nullptr, nullptr, APR_HOOK_MIDDLE);
    ap_hook_check_config(as_check_config, nullptr, nullptr, APR_HOOK_MIDDLE);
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
