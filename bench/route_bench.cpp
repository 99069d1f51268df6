// The route decision (varnexFindServerGroup) as the number of URI patterns and virtual hosts
// grows, walked and indexed.
//
// The configuration has the shape of a generated one: applications with ten URI patterns
// each ("/appN/*", "/appN/*.jsp", "*.jsp", ...), one route per application, and virtual
// host groups of ten hosts; every route names one of the virtual host groups, so with 1,000
// hosts the routes spread over 100 groups. Requests go to an application in the middle of the
// list, to a host of its group.
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "vx_common.h"
#include "vx_config.h"
#include "vx_request.h"
#include "vx_request_info.h"
#include "vx_result.h"
#include "vx_route.h"
#include "vx_server_group.h"
#include "vx_uri.h"
#include "vx_uri_group.h"
#include "vx_uri_index.h"
#include "vx_vhost.h"
#include "vx_vhost_group.h"

namespace
{

// Sizes the shapes array in RouteConfig, and the inner loop there reads every slot: raising it
// without adding patterns leaves null pointers to be turned into std::string.
constexpr int URIS_PER_GROUP = 10;
// Must stay above 4, because hostOf asks for the host at offset 4 of a group.
constexpr int HOSTS_PER_GROUP = 10;

// Holds the configuration from constructor to destructor, so an instance must outlive every
// request that points at its config.
struct RouteConfig {
    Config *config = nullptr;
    int applications = 0;
    int vhostGroups = 0;

    RouteConfig(int uris, int hosts)
    {
        config = configCreate();
        // The division rounds down and the floor is one application: 1000 URIs give 100
        // applications, 15 give one, and 5 still give one with all ten patterns.
        applications = uris / URIS_PER_GROUP > 0 ? uris / URIS_PER_GROUP : 1;
        // Never zero, since groupOf and hostOf take a remainder by it.
        vhostGroups = hosts / HOSTS_PER_GROUP > 0 ? hosts / HOSTS_PER_GROUP : 1;
        for (int g = 0; g < vhostGroups; ++g) {
            VhostGroup *group = vhostGroupCreate();
            vhostGroupSetName(group, ("hosts" + std::to_string(g)).c_str());
            for (int h = 0; h < HOSTS_PER_GROUP; ++h) {
                Vhost *vhost = vhostCreate();
                // Numbers run on across the groups, so no host name appears twice: group 3 holds
                // www30 to www39.
                std::string name = "www" + std::to_string(g * HOSTS_PER_GROUP + h) + ".example.com";
                // Mostly plain names with their ports, a wildcard port now and then.
                name += h % 3 == 2 ? ":*" : ":80";
                vhostSetHostname(vhost, name.c_str());
                vhostGroupAddVhost(group, vhost);
            }
            configAddVhostGroup(config, group);
        }
        // The last pattern has no number, so every application's group repeats the same "*.jsp".
        const char *shapes[URIS_PER_GROUP] = {"/app%d/*",
                                              "/app%d/*.jsp",
                                              "/app%d/servlet/*",
                                              "/app%d/static/*.css",
                                              "/app%d/j_security",
                                              "/app%d/api/v1/*",
                                              "/app%d/api/v2/*",
                                              "/app%d/img/*.png",
                                              "/app%d",
                                              "*.jsp"};
        for (int a = 0; a < applications; ++a) {
            UriGroup *group = uriGroupCreate();
            std::string name = "app" + std::to_string(a);
            uriGroupSetName(group, name.c_str());
            for (int u = 0; u < URIS_PER_GROUP; ++u) {
                std::string text = shapes[u];
                // Replaces the first "%d" only; a pattern without one is used as it stands.
                if (size_t at = text.find("%d"); at != std::string::npos) {
                    text.replace(at, 2, std::to_string(a));
                }
                Uri *uri = uriCreate();
                uriSetName(uri, text.c_str());
                uriGroupAddUri(group, uri);
            }
            configAddUriGroup(config, group);
            ServerGroup *cluster = serverGroupCreate();
            serverGroupSetName(cluster, name.c_str());
            configAddServerGroup(config, cluster);
            Route *route = routeCreate();
            // The lookup goes by name, so the loop that adds the virtual host groups has to finish
            // before any route is made.
            routeSetVhostGroup(route, groupOf(a));
            routeSetUriGroup(route, group);
            routeSetServerGroup(route, cluster);
            configAddRoute(config, route);
        }
    }
    ~RouteConfig()
    {
        configDestroy(config);
    }
    // A copy would hold the same pointer, and both destructors would destroy one configuration.
    RouteConfig(const RouteConfig &) = delete;
    RouteConfig &operator=(const RouteConfig &) = delete;

    VhostGroup *groupOf(int application) const
    {
        // Applications wrap around the groups: with 100 groups, application 250 gets "hosts50".
        std::string name = "hosts" + std::to_string(application % vhostGroups);
        return configGetVhostGroup(config, name.c_str());
    }

    // A host of the application's virtual host group.
    std::string hostOf(int application) const
    {
        // Offset 4 is a host configured with ":80" (4 % 3 is 1), which agrees with the port
        // routeDecision sets. The upper-case "WWW" differs from the configured "www", so finding
        // the route depends on host names matching without regard to case.
        return "WWW" + std::to_string((application % vhostGroups) * HOSTS_PER_GROUP + 4) +
               ".example.com";
    }
};

// Shared by both variants, which differ only in whether an index is attached. All the setup
// happens before the timed loop.
void routeDecision(benchmark::State &state, bool indexed)
{
    const int uris = static_cast<int>(state.range(0));
    const int hosts = static_cast<int>(state.range(1));
    RouteConfig c(uris, hosts);
    if (indexed) {
        // Built only now, when the constructor has added every group and route.
        configSetUriIndex(c.config, uriIndexCreate(c.config));
    }
    // 10000 URIs make 1000 applications, so the target is 500; with 100 host groups its host is
    // WWW4.example.com.
    int target = c.applications / 2;
    std::string host = c.hostOf(target);
    std::string path = "/app" + std::to_string(target) + "/servlet/orders;jsessionid=0001:c1";
    RequestInfo info;
    requestInfoInit(&info);
    // host and path are named locals, not temporaries, so these pointers stay valid through the
    // whole loop.
    info.hostname = host.c_str();
    info.hostHeaderPort = 80;
    info.port = 80;
    info.uri = path.c_str();
    info.method = "GET";
    for (auto _ : state) {
        // A fresh request each time keeps one decision's result out of the next; its setup is
        // timed in both variants alike.
        Request request;
        requestInit(&request);
        requestSetConfig(&request, c.config);
        requestSetRequestInfo(&request, &info);
        if (varnexFindServerGroup(&request) != VX_OK) {
            // Marks the run as failed, so that the time of an unsuccessful search is not reported
            // as a result.
            state.SkipWithError("no route");
            break;
        }
        // Keeps the compiler from dropping the result as unused.
        benchmark::DoNotOptimize(requestGetServerGroup(&request));
    }
    // The patterns really built, which can differ from the argument after rounding: 15 URIs count
    // as 10.
    state.SetComplexityN(static_cast<int64_t>(c.applications) * URIS_PER_GROUP);
    state.counters["routes"] = c.applications;
}

void BM_RouteDecisionWalk(benchmark::State &state)
{
    routeDecision(state, false);
}

void BM_RouteDecisionIndexed(benchmark::State &state)
{
    routeDecision(state, true);
}

void routeArgs(benchmark::internal::Benchmark *b)
{
    b->ArgNames({"uris", "vhosts"});
    for (int hosts : {10, 1000}) {
        for (int uris : {10, 1000, 10000}) {
            // The order must match routeDecision, which reads URIs from range(0) and hosts from
            // range(1).
            b->Args({uris, hosts});
        }
    }
}

BENCHMARK(BM_RouteDecisionWalk)->Apply(routeArgs);
BENCHMARK(BM_RouteDecisionIndexed)->Apply(routeArgs);

// Growth with the URI count at a fixed 10 virtual hosts, for the complexity fit.
BENCHMARK(BM_RouteDecisionWalk)
        ->Name("BM_RouteDecisionWalk/growth")
        ->ArgNames({"uris", "vhosts"})
        ->ArgsProduct({{10, 100, 1000, 3000, 10000, 30000}, {10}})
        ->Complexity();
// The same sizes as the walk's growth run, so that the two fits can be compared.
BENCHMARK(BM_RouteDecisionIndexed)
        ->Name("BM_RouteDecisionIndexed/growth")
        ->ArgNames({"uris", "vhosts"})
        ->ArgsProduct({{10, 100, 1000, 3000, 10000, 30000}, {10}})
        ->Complexity();

// Building the index, paid once per configuration load.
void BM_RouteIndexBuild(benchmark::State &state)
{
    RouteConfig c(static_cast<int>(state.range(0)), 1000);
    for (auto _ : state) {
        UriIndex *index = uriIndexCreate(c.config);
        benchmark::DoNotOptimize(index);
        // Inside the timed loop, so the figure covers release as well as building; without it each
        // iteration would leave an index behind.
        uriIndexDestroy(index);
    }
    state.SetComplexityN(state.range(0));
}
BENCHMARK(BM_RouteIndexBuild)
        ->ArgName("uris")
        ->Arg(1000)
        ->Arg(10000)
        ->Unit(benchmark::kMillisecond)
        ->Complexity();

} // namespace
