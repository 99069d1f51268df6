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

// A text made safe for one log line: control bytes written as \xNN, cut to the buffer.
class LogText
{
  public:
    explicit LogText(const char *text) noexcept : str_(logEscape(buffer_, sizeof buffer_, text))
    {
    }
    // A text given by pointer and length: copied (cut) before it is escaped.
    explicit LogText(std::string_view text) noexcept
    {
        char copy[sizeof buffer_ / 4];
        size_t length = text.size() < sizeof copy - 1 ? text.size() : sizeof copy - 1;
        memcpy(copy, text.data(), length);
        copy[length] = '\0';
        str_ = logEscape(buffer_, sizeof buffer_, copy);
    }
    const char *str() const noexcept
    {
        return str_;
    }

  private:
    char buffer_[1024];
    const char *str_;
};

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
    bool trace = vxLogEnabled(LOG_TRACE);
    if (group == nullptr) {
        if (trace) {
            VX_TRACE("vx_common: varnexVhostMatch: Found a match with no vhost group: %s",
                     LogText(host).str());
        }
        return 1;
    }
    ListElement *cursor = nullptr;
    const Vhost *vhost = vhostGroupGetFirstVhost(group, &cursor);
    if (vhost == nullptr) {
        if (trace) {
            VX_TRACE("vx_common: varnexVhostMatch: No vhosts in group: %s; Failed the match",
                     LogText(vhostGroupGetName(group)).str());
        }
        return 0;
    }
    int bestScore = 0;
    int bestExact = 0;
    for (; vhost != nullptr; vhost = vhostGroupGetNextVhost(group, &cursor)) {
        int vhostPort = vhostGetPort(vhost);
        bool portMatches = vhostPort == -1 || vhostPort == port;
        bool matches = false;
        if (vhostGetHostname(vhost) == nullptr) {
            if (trace) {
                VX_TRACE("vx_common: varnexVhostMatch: Comparing '*:%d' to '%s:%d' in "
                         "VhostGroup: %s",
                         vhostPort, LogText(host).str(), port,
                         LogText(vhostGroupGetName(group)).str());
            }
            matches = portMatches;
            if (matches && trace) {
                VX_TRACE("vx_common: varnexVhostMatch: Found a match '*:%d' to '%s:%d' in "
                         "VhostGroup: %s with score %d, exact match %d",
                         vhostPort, LogText(host).str(), port,
                         LogText(vhostGroupGetName(group)).str(), vhostGetScore(vhost),
                         vhostGetExactMatch(vhost));
            }
        } else {
            if (trace) {
                VX_TRACE("vx_common: varnexVhostMatch: Comparing '%s:%d' to '%s:%d' in "
                         "VhostGroup: %s (case 2)",
                         LogText(vhostGetHostname(vhost)).str(), vhostPort, LogText(host).str(),
                         port, LogText(vhostGroupGetName(group)).str());
            }
            matches = portMatches && patternCaseMatch(vhostGetPattern(vhost), host) != nullptr;
            if (matches && trace) {
                VX_TRACE("vx_common: varnexVhostMatch: Found a match '%s:%d' to '%s:%d' in "
                         "VhostGroup: %s with score %d, exact match %d",
                         LogText(vhostGetHostname(vhost)).str(), vhostPort, LogText(host).str(),
                         port, LogText(vhostGroupGetName(group)).str(), vhostGetScore(vhost),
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
        if (trace) {
            VX_TRACE("vx_common: varnexVhostMatch: Failed to match: %s:%d", LogText(host).str(),
                     port);
        }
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
    bool trace = vxLogEnabled(LOG_TRACE);
    if (group == nullptr) {
        if (trace) {
            VX_TRACE("vx_common: varnexUriMatch: Found a match with no uri group: %s",
                     LogText(uri).str());
        }
        return 1;
    }
    ListElement *cursor = nullptr;
    const Uri *candidate = uriGroupGetFirstUri(group, &cursor);
    if (candidate == nullptr) {
        if (trace) {
            VX_TRACE("vx_common: varnexUriMatch: No uris in group: %s; Failing the match",
                     LogText(uriGroupGetName(group)).str());
        }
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
        if (trace) {
            VX_TRACE("vx_common: varnexUriMatch: Found a match '%s' to '%s' in UriGroup: %s with "
                     "score %d, exact match %d",
                     LogText(uriGetName(candidate)).str(), LogText(path).str(),
                     LogText(uriGroupGetName(group)).str(), uriScore, uriExact);
        }
        // On a full tie the URI met first (added first among equal scores) stays.
        if (uriScore > bestScore || (uriScore == bestScore && uriExact > bestExact)) {
            bestScore = uriScore;
            bestExact = uriExact;
            best = candidate;
        }
    }
    if (bestScore == 0) {
        if (trace) {
            VX_TRACE("vx_common: varnexUriMatch: Failed to match: %s", LogText(path).str());
        }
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
    if (vxLogEnabled(LOG_DETAIL)) {
        VX_DETAIL("vx_common: varnexShouldHandleRequest: trying to match a route for: "
                  "vhost='%s'; uri='%s'",
                  LogText(info->hostname).str(), LogText(info->uri).str());
    }
    int result = VX_NO_ROUTE;
    if (hasDotSegment(info->uri, false)) {
        if (vxLogEnabled(LOG_WARN)) {
            VX_WARN("vx_common: varnexShouldHandleRequest: Refusing a path with a dot segment: "
                    "uri='%s'",
                    LogText(info->uri).str());
        }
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
    if (vxLogEnabled(LOG_TRACE)) {
        VX_TRACE("vx_common: varnexFindServerGroup: trying to match a route for: vhost='%s'; "
                 "uri='%s'",
                 LogText(info->hostname != nullptr ? info->hostname : DEFAULT_HOST).str(),
                 LogText(info->uri).str());
    }
    if (hasDotSegment(info->uri, false) || hasDotSegment(info->encodedUri, true)) {
        if (vxLogEnabled(LOG_WARN)) {
            VX_WARN("vx_common: varnexFindServerGroup: Refusing a path with a dot segment: "
                    "uri='%s'; encoded uri='%s'",
                    LogText(info->uri).str(), LogText(info->encodedUri).str());
        }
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
            if (vxLogEnabled(LOG_TRACE)) {
                VX_TRACE("vx_common: varnexFindServerGroup: Setting the server group: %s; "
                         "curScore of %d greater than high of %d",
                         LogText(routeGetServerGroupName(route)).str(), score, highScore);
            }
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
    if (vxLogEnabled(LOG_DETAIL)) {
        VX_DETAIL("vx_common: varnexFindServerGroup: Setting the server group: %s; highScore: "
                  "%d; highExactMatch: %d; affinityCookie: %s; affinityURL: %s",
                  LogText(routeGetServerGroupName(winner)).str(), highScore, highExact,
                  LogText(winnerCookie).str(), LogText(winnerURL).str());
    }
    requestSetServerGroup(request, routeGetServerGroup(winner));
    requestSetVhostGroup(request, routeGetVhostGroup(winner));
    requestSetAffinityCookie(request, winnerCookie);
    requestSetAffinityURL(request, winnerURL);
    return VX_OK;
}
