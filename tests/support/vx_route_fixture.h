// A Config for route-decision tests, built in memory through the configuration API the way
// the file parser builds it: groups are named and added to the Config, routes store group
// names and are resolved by name once everything has been added.
//
//     RouteFixture f;
//     f.vhostGroup("hosts", {"*:80", "alpha:8080"});
//     f.uriGroup("app", {"/app/*", "/app/x.jsp"});
//     f.serverGroup("cluster");
//     f.route("hosts", "app", "cluster");   // a none name leaves that group none
#ifndef VX_ROUTE_FIXTURE_H
#define VX_ROUTE_FIXTURE_H

#include <initializer_list>

#include "vx_config.h"
#include "vx_request.h"
#include "vx_request_info.h"
#include "vx_route.h"
#include "vx_server_group.h"
#include "vx_uri.h"
#include "vx_uri_group.h"
#include "vx_vhost.h"
#include "vx_vhost_group.h"

class RouteFixture
{
  public:
    RouteFixture() : config_(configCreate())
    {
    }
    ~RouteFixture()
    {
        configDestroy(config_);
    }
    RouteFixture(const RouteFixture &) = delete;
    RouteFixture &operator=(const RouteFixture &) = delete;

    Config *config() const
    {
        return config_;
    }

    // A group of virtual hosts written as in the file ("host", "host:port", "*:*", ...),
    // added in the order given (so iterated in reverse). None when a host is rejected.
    VhostGroup *vhostGroup(const char *name, std::initializer_list<const char *> hosts)
    {
        VhostGroup *group = vhostGroupCreate();
        if (group == nullptr) {
            return nullptr;
        }
        vhostGroupSetName(group, name);
        configAddVhostGroup(config_, group);
        for (const char *text : hosts) {
            Vhost *vhost = vhostCreate();
            if (vhost == nullptr || vhostSetHostname(vhost, text) != 1) {
                vhostDestroy(vhost);
                return nullptr;
            }
            vhostGroupAddVhost(group, vhost);
        }
        return group;
    }

    // A group of URIs with the default affinity names, added in the order given.
    UriGroup *uriGroup(const char *name, std::initializer_list<const char *> uris)
    {
        UriGroup *group = uriGroupCreate();
        if (group == nullptr) {
            return nullptr;
        }
        uriGroupSetName(group, name);
        configAddUriGroup(config_, group);
        for (const char *text : uris) {
            if (addUri(group, text) == nullptr) {
                return nullptr;
            }
        }
        return group;
    }

    // One more URI in `group`; a none affinity name keeps the default.
    Uri *addUri(UriGroup *group, const char *text, const char *cookie = nullptr,
                const char *url = nullptr)
    {
        Uri *uri = uriCreate();
        if (uri == nullptr || uriSetName(uri, text) != 1) {
            uriDestroy(uri);
            return nullptr;
        }
        if (cookie != nullptr) {
            uriSetAffinityCookie(uri, cookie);
        }
        if (url != nullptr) {
            uriSetAffinityURL(uri, url);
        }
        uriGroupAddUri(group, uri);
        return uri;
    }

    ServerGroup *serverGroup(const char *name)
    {
        ServerGroup *group = serverGroupCreate();
        if (group == nullptr) {
            return nullptr;
        }
        serverGroupSetName(group, name);
        configAddServerGroup(config_, group);
        return group;
    }

    // A route resolved by group names; a none name (or one no group has) leaves that group
    // none, as a route written without it.
    Route *route(const char *vhostGroupName, const char *uriGroupName, const char *serverGroupName)
    {
        Route *route = routeCreate();
        if (route == nullptr) {
            return nullptr;
        }
        if (vhostGroupName != nullptr) {
            routeSetVhostGroupName(route, vhostGroupName);
            routeSetVhostGroup(route, configGetVhostGroup(config_, vhostGroupName));
        }
        if (uriGroupName != nullptr) {
            routeSetUriGroupName(route, uriGroupName);
            routeSetUriGroup(route, configGetUriGroup(config_, uriGroupName));
        }
        if (serverGroupName != nullptr) {
            routeSetServerGroupName(route, serverGroupName);
            routeSetServerGroup(route, configGetServerGroup(config_, serverGroupName));
        }
        configAddRoute(config_, route);
        return route;
    }

  private:
    Config *config_;
};

// A RequestInfo in the caller's frame, as the adapter fills one: the host and the port of
// the Host information, the listening port and the decoded path.
struct RouteRequest {
    RequestInfo info;

    RouteRequest(const char *host, int hostPort, const char *uri, int listenPort = -1)
    {
        requestInfoInit(&info);
        info.hostname = host;
        info.hostHeaderPort = hostPort;
        info.port = listenPort >= 0 ? listenPort : hostPort;
        info.uri = uri;
        info.method = "GET";
    }
};

// A Request on `config` for `info`, as the forwarding path holds one.
inline Request routeDecisionRequest(Config *config, RequestInfo *info)
{
    Request request;
    requestInit(&request);
    requestSetConfig(&request, config);
    requestSetRequestInfo(&request, info);
    return request;
}

#endif
