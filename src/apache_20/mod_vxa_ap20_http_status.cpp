// The status page: "SetHandler vxa-status" in a <Location> that the operator protects. It
// answers for the child process that serves it, from a snapshot the core takes and lets go
// of every lock and reference before the first byte goes to the browser. Read-only: GET and
// HEAD only.
#include <cstring>

#include <http_main.h>

#include "mod_vxa_ap20_http.h"
#include "vx_log.h"
#include "vx_memory.h"
#include "vx_status.h"

namespace
{

constexpr const char *AS_STATUS_HANDLER = "vxa-status";

int writeToBrowser(void *arg, const char *data, size_t length)
{
    // Pieces are at most the renderer's block (8 KB).
    return ap_rwrite(data, static_cast<int>(length), static_cast<request_rec *>(arg)) >= 0 ? 1 : 0;
}

// The directive is global only: the main server's record holds the file name.
const char *configuredFile(request_rec *r)
{
    for (server_rec *s : {r->server, ap_server_conf}) {
        auto *config = s != nullptr ? static_cast<AsServerConfig *>(ap_get_module_config(
                                              s->module_config, &vxa_ap20_module))
                                    : nullptr;
        if (config != nullptr && config->configFile != nullptr) {
            return config->configFile;
        }
    }
    return nullptr;
}

} // namespace

int as_status_handler(request_rec *r) noexcept
{
    if (r->handler == nullptr || strcmp(r->handler, AS_STATUS_HANDLER) != 0) {
        return DECLINED;
    }
    VX_DEBUG("%s: as_status_handler: Status page for %s", AS_MODULE_NAME, r->uri);
    ap_allow_methods(r, REPLACE_ALLOW, "GET", static_cast<const char *>(nullptr));
    if (r->method_number != M_GET) { // HEAD is a GET without body
        return HTTP_METHOD_NOT_ALLOWED;
    }
    VxStatusView view{};
    if (statusParseQuery(r->args, &view) == 0) {
        return HTTP_BAD_REQUEST;
    }
    // The ESI processor is not part of this build: no cache to show.
    VxStatusOrigin origin{.configFile = configuredFile(r),
                          .webServerGeneration = ap_state_query(AP_SQ_CONFIG_GEN),
                          .detail = view.detail,
                          .esiCache = nullptr};
    VxOwned<VxStatus, statusDestroy> status(statusTake(&origin));
    if (!status) {
        return HTTP_INTERNAL_SERVER_ERROR;
    }
    ap_set_content_type(r, statusContentType(view.format));
    apr_table_setn(r->headers_out, "Cache-Control", "no-store");
    apr_table_setn(r->headers_out, "X-Content-Type-Options", "nosniff");
    // No script, frame or form: a name that escaped the escaping would still be inert.
    apr_table_setn(r->headers_out, "Content-Security-Policy",
                   "default-src 'none'; style-src 'unsafe-inline'; frame-ancestors 'none'; "
                   "form-action 'none'");
    if (r->header_only) {
        return OK;
    }
    if (statusRender(status.get(), &view, writeToBrowser, r) == 0) {
        VX_DEBUG("%s: as_status_handler: The browser went away", AS_MODULE_NAME);
    }
    return OK;
}
