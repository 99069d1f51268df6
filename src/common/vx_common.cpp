// The route decision: does the plug-in handle a request, and which route serves it.
#include "vx_common.h"

#include <atomic>
#include <cstring>
#include <string_view>

#include "lib_pattern.h"
#include "vx_config.h"
#include "vx_list.h"
#include "vx_log.h"
#include "vx_request.h"
#include "vx_request_info.h"
#include "vx_result.h"
#include "vx_route.h"
#include "vx_uri.h"
#include "vx_uri_group.h"
#include "vx_uri_index.h"
#include "vx_vhost.h"
#include "vx_vhost_group.h"

namespace
{

constexpr const char *DEFAULT_AFFINITY_COOKIE = "JSESSIONID";
constexpr const char *DEFAULT_AFFINITY_URL = "jsessionid";
constexpr const char *DEFAULT_HOST = "localhost";

// The path that takes part in URI matching: the text before the first ";".
std::string_view matchedPath(const char *uri)
{
    std::string_view path(uri);
    return path.substr(0, path.find(';'));
}

// "." or "..", where with `encoded` a dot may also be written "%2e".
bool isDotSegment(std::string_view segment, bool encoded)
{
    int dots = 0;
    while (!segment.empty()) {
        if (segment[0] == '.') {
            segment.remove_prefix(1);
        } else if (encoded && segment.size() >= 3 && segment[0] == '%' && segment[1] == '2' &&
                   (segment[2] == 'e' || segment[2] == 'E')) {
            segment.remove_prefix(3);
        } else {
            return false;
        }
        if (++dots > 2) {
            return false;
        }
    }
    return dots > 0;
}

// True when a segment of the path, its path parameters removed, is "." or "..". The web
// server resolves such segments only when no parameters follow them, while the application
// server removes the parameters first and then resolves them: "/app/..;/admin" would be
// matched as a path under /app and served as /admin.
bool hasDotSegment(const char *path, bool encoded)
{
    if (path == nullptr) {
        return false;
    }
    std::string_view rest(path);
    for (;;) {
        size_t slash = rest.find('/');
        std::string_view segment = rest.substr(0, slash);
        if (isDotSegment(segment.substr(0, segment.find(';')), encoded)) {
            return true;
        }
        if (slash == std::string_view::npos) {
            return false;
        }
        rest.remove_prefix(slash + 1);
    }
}

// ---- The configuration the route decision reads ----
// The one place where varnexShouldHandleRequest obtains and releases its configuration
// (varnexFindServerGroup uses the one the Request holds): a counted reference to the current
// configuration, taken with the refresh check, unless a test handed one in with
// varnexSetConfigForTest (the test keeps that one alive; it is not counted).

std::atomic<Config *> configForTest{nullptr};

Config *routeDecisionGetConfig(RequestInfo *info)
{
    Config *config = configForTest.load(std::memory_order_acquire);
    return config != nullptr ? config : varnexTakeRequestConfig(info, "varnexShouldHandleRequest");
}

void routeDecisionReleaseConfig(Config *config)
{
    if (config != configForTest.load(std::memory_order_acquire)) {
        varnexReleaseConfig(config);
    }
}

} // namespace

void varnexSetConfigForTest(Config *config) noexcept
{
    configForTest.store(config, std::memory_order_release);
}

int varnexPortNumberForMatching(const RequestInfo *info, const Config *config) noexcept
{
    if (info == nullptr) {
        VX_ERROR("vx_common: varnexPortNumberForMatching: Null req info.");
        return 0;
    }
    if (configUsePhysicalPortForMatching(config) != 0) {
        VX_TRACE("vx_common: varnexPortNumberForMatching: Using physical.");
        return info->port;
    }
    VX_TRACE("vx_common: varnexPortNumberForMatching: Using logical.");
    return info->hostHeaderPort;
}

int varnexVhostMatch(const VhostGroup *group, const char *host, int port, int *score,
                     int *exact) noexcept
{
    if (host == nullptr) {
        host = DEFAULT_HOST;
    }
    if (group == nullptr) {
        VX_TRACE("vx_common: varnexVhostMatch: Found a match with no vhost group: %s", host);
        return 1;
    }
    const char *groupName = vhostGroupGetName(group);
    groupName = groupName != nullptr ? groupName : "(null)";
    ListElement *cursor = nullptr;
    const Vhost *vhost = vhostGroupGetFirstVhost(group, &cursor);
    if (vhost == nullptr) {
        VX_TRACE("vx_common: varnexVhostMatch: No vhosts in group: %s; Failed the match",
                 groupName);
        return 0;
    }
    int bestScore = 0;
    int bestExact = 0;
    for (; vhost != nullptr; vhost = vhostGroupGetNextVhost(group, &cursor)) {
        int vhostPort = vhostGetPort(vhost);
        bool portMatches = vhostPort == -1 || vhostPort == port;
        bool matches = false;
        const char *hostname = vhostGetHostname(vhost);
        if (hostname == nullptr) {
            VX_TRACE("vx_common: varnexVhostMatch: Comparing '*:%d' to '%s:%d' in VhostGroup: %s",
                     vhostPort, host, port, groupName);
            matches = portMatches;
            if (matches) {
                VX_TRACE("vx_common: varnexVhostMatch: Found a match '*:%d' to '%s:%d' in "
                         "VhostGroup: %s with score %d, exact match %d",
                         vhostPort, host, port, groupName, vhostGetScore(vhost),
                         vhostGetExactMatch(vhost));
            }
        } else {
            VX_TRACE("vx_common: varnexVhostMatch: Comparing '%s:%d' to '%s:%d' in VhostGroup: "
                     "%s (case 2)",
                     hostname, vhostPort, host, port, groupName);
            matches = portMatches && patternCaseMatch(vhostGetPattern(vhost), host) != nullptr;
            if (matches) {
                VX_TRACE("vx_common: varnexVhostMatch: Found a match '%s:%d' to '%s:%d' in "
                         "VhostGroup: %s with score %d, exact match %d",
                         hostname, vhostPort, host, port, groupName, vhostGetScore(vhost),
                         vhostGetExactMatch(vhost));
            }
        }
        if (!matches) {
            continue;
        }
        int vhostScore = vhostGetScore(vhost);
        int vhostExact = vhostGetExactMatch(vhost);
        // On a full tie the virtual host met first stays.
        if (vhostScore > bestScore || (vhostScore == bestScore && vhostExact > bestExact)) {
            bestScore = vhostScore;
            bestExact = vhostExact;
        }
    }
    if (bestScore == 0) {
        VX_TRACE("vx_common: varnexVhostMatch: Failed to match: %s:%d", host, port);
        return 0;
    }
    if (score != nullptr) {
        *score += bestScore;
    }
    if (exact != nullptr) {
        *exact += bestExact;
    }
    return 1;
}

int varnexUriMatch(const UriGroup *group, const char *uri, int *score, int *exact,
                   const char **affinityCookie, const char **affinityURL) noexcept
{
    if (group == nullptr) {
        VX_TRACE("vx_common: varnexUriMatch: Found a match with no uri group: %s",
                 uri != nullptr ? uri : "(null)");
        return 1;
    }
    const char *groupName = uriGroupGetName(group);
    groupName = groupName != nullptr ? groupName : "(null)";
    ListElement *cursor = nullptr;
    const Uri *candidate = uriGroupGetFirstUri(group, &cursor);
    if (candidate == nullptr) {
        VX_TRACE("vx_common: varnexUriMatch: No uris in group: %s; Failing the match", groupName);
        return 0;
    }
    if (uri == nullptr) {
        VX_TRACE("vx_common: varnexUriMatch: No uri to match");
        return 0;
    }
    // The cut-off compares the whole length, path parameters included; the match uses only
    // the path before them. Both as they always were: a URI's score cannot exceed either.
    size_t wholeLength = strlen(uri);
    std::string_view path = matchedPath(uri);
    int bestScore = 0;
    int bestExact = 0;
    const Uri *best = nullptr;
    for (; candidate != nullptr; candidate = uriGroupGetNextUri(group, &cursor)) {
        int uriScore = uriGetScore(candidate);
        if (uriScore > 0 && wholeLength < static_cast<size_t>(uriScore)) {
            VX_TRACE("vx_common: varnexUriMatch: uri length smaller than uri defs so skipping "
                     "the rest");
            break;
        }
        if (!patternMatchesText(uriGetPattern(candidate), path, false)) {
            continue;
        }
        int uriExact = uriGetExactMatch(candidate);
        const char *uriName = uriGetName(candidate);
        VX_TRACE("vx_common: varnexUriMatch: Found a match '%s' to '%.*s' in UriGroup: %s with "
                 "score %d, exact match %d",
                 uriName != nullptr ? uriName : "(null)", static_cast<int>(path.size()),
                 path.data(), groupName, uriScore, uriExact);
        // On a full tie the URI met first (added first among equal scores) stays.
        if (uriScore > bestScore || (uriScore == bestScore && uriExact > bestExact)) {
            bestScore = uriScore;
            bestExact = uriExact;
            best = candidate;
        }
    }
    if (bestScore == 0) {
        VX_TRACE("vx_common: varnexUriMatch: Failed to match: %.*s", static_cast<int>(path.size()),
                 path.data());
        return 0;
    }
    if (score != nullptr) {
        *score += bestScore;
    }
    if (exact != nullptr) {
        *exact += bestExact;
    }
    if (affinityCookie != nullptr) {
        *affinityCookie = uriGetAffinityCookie(best);
    }
    if (affinityURL != nullptr) {
        *affinityURL = uriGetAffinityURL(best);
    }
    return 1;
}

int varnexShouldHandleRequest(RequestInfo *info) noexcept
{
    if (info == nullptr) {
        VX_ERROR("vx_common: varnexShouldHandleRequest: Null req info.");
        return VX_NO_ROUTE;
    }
    if (info->hostname == nullptr) {
        VX_DEBUG("vx_common: varnexShouldHandleRequest: hostname NULL setting to localhost");
        info->hostname = DEFAULT_HOST;
    }
    Config *config = routeDecisionGetConfig(info);
    if (config == nullptr) {
        VX_ERROR("vx_common: varnexShouldHandleRequest: No configuration to match with");
        return VX_NO_ROUTE;
    }
    const char *uri = info->uri != nullptr ? info->uri : "(null)";
    VX_DETAIL("vx_common: varnexShouldHandleRequest: trying to match a route for: vhost='%s'; "
              "uri='%s'",
              info->hostname, uri);
    int result = VX_NO_ROUTE;
    if (hasDotSegment(info->uri, false)) {
        VX_WARN("vx_common: varnexShouldHandleRequest: Refusing a path with a dot segment: "
                "uri='%s'",
                uri);
    } else {
        int port = varnexPortNumberForMatching(info, config);
        UriIndexAnswer indexed{};
        bool decided = uriIndexFindRoute(configGetUriIndex(config), info->hostname, port, info->uri,
                                         &indexed) != 0;
        if (decided && indexed.score > 0) {
            result = VX_OK;
        }
        ListElement *cursor = nullptr;
        for (const Route *route = configGetFirstRoute(config, &cursor);
             !decided && route != nullptr; route = configGetNextRoute(config, &cursor)) {
            int score = 0;
            int exact = 0;
            if (varnexVhostMatch(routeGetVhostGroup(route), info->hostname, port, &score, &exact) !=
                        0 &&
                varnexUriMatch(routeGetUriGroup(route), info->uri, &score, &exact, nullptr,
                               nullptr) != 0 &&
                score > 0) {
                result = VX_OK;
                break;
            }
        }
    }
    if (result != VX_OK) {
        VX_DETAIL("vx_common: varnexShouldHandleRequest: Not Varnex Request.");
    }
    routeDecisionReleaseConfig(config);
    return result;
}

int varnexFindServerGroup(Request *request) noexcept
{
    Config *config = requestGetConfig(request);
    const RequestInfo *info = requestGetRequestInfo(request);
    if (config == nullptr || info == nullptr) {
        VX_ERROR("vx_common: varnexFindServerGroup: No configuration or request info");
        return VX_NOT_ACCEPTABLE;
    }
    const char *uri = info->uri != nullptr ? info->uri : "(null)";
    VX_TRACE("vx_common: varnexFindServerGroup: trying to match a route for: vhost='%s'; "
             "uri='%s'",
             info->hostname != nullptr ? info->hostname : DEFAULT_HOST, uri);
    if (hasDotSegment(info->uri, false) || hasDotSegment(info->encodedUri, true)) {
        VX_WARN("vx_common: varnexFindServerGroup: Refusing a path with a dot segment: uri='%s'; "
                "encoded uri='%s'",
                uri, info->encodedUri != nullptr ? info->encodedUri : "(null)");
        return VX_NO_ROUTE;
    }
    int port = varnexPortNumberForMatching(info, config);
    int highScore = 0;
    int highExact = 0;
    const Route *winner = nullptr;
    const char *winnerCookie = nullptr;
    const char *winnerURL = nullptr;
    // The index gives the walk's answer; it declines when only the walk can give it.
    UriIndexAnswer indexed{};
    bool decided = uriIndexFindRoute(configGetUriIndex(config), info->hostname, port, info->uri,
                                     &indexed) != 0;
    if (decided) {
        highScore = indexed.score;
        highExact = indexed.exact;
        winner = indexed.route;
        winnerCookie = indexed.affinityCookie;
        winnerURL = indexed.affinityURL;
    }
    ListElement *cursor = nullptr;
    for (const Route *route = configGetFirstRoute(config, &cursor); !decided && route != nullptr;
         route = configGetNextRoute(config, &cursor)) {
        int score = 0;
        int exact = 0;
        const char *cookie = nullptr;
        const char *url = nullptr;
        if (varnexVhostMatch(routeGetVhostGroup(route), info->hostname, port, &score, &exact) ==
                    0 ||
            varnexUriMatch(routeGetUriGroup(route), info->uri, &score, &exact, &cookie, &url) ==
                    0) {
            continue;
        }
        // On a full tie the route met first, the one added last, stays.
        if (score > highScore || (score == highScore && exact > highExact)) {
            if (routeGetServerGroup(route) == nullptr) {
                VX_ERROR("vx_common: varnexFindServerGroup: Failed to get the server group");
                return VX_NOT_ACCEPTABLE;
            }
            const char *name = routeGetServerGroupName(route);
            VX_TRACE("vx_common: varnexFindServerGroup: Setting the server group: %s; curScore "
                     "of %d greater than high of %d",
                     name != nullptr ? name : "(null)", score, highScore);
            highScore = score;
            highExact = exact;
            winner = route;
            winnerCookie = cookie;
            winnerURL = url;
        }
    }
    if (highScore == 0) {
        VX_TRACE("vx_common: varnexFindServerGroup: Not Varnex Request.");
        return VX_NO_ROUTE;
    }
    if (winnerCookie == nullptr) {
        winnerCookie = DEFAULT_AFFINITY_COOKIE;
    }
    if (winnerURL == nullptr) {
        winnerURL = DEFAULT_AFFINITY_URL;
    }
    const char *winnerName = routeGetServerGroupName(winner);
    VX_DETAIL("vx_common: varnexFindServerGroup: Setting the server group: %s; highScore: %d; "
              "highExactMatch: %d; affinityCookie: %s; affinityURL: %s",
              winnerName != nullptr ? winnerName : "(null)", highScore, highExact, winnerCookie,
              winnerURL);
    requestSetServerGroup(request, routeGetServerGroup(winner));
    requestSetVhostGroup(request, routeGetVhostGroup(winner));
    requestSetAffinityCookie(request, winnerCookie);
    requestSetAffinityURL(request, winnerURL);
    return VX_OK;
}
