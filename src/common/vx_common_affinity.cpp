// Session affinity: the session identifiers of a request, their clone IDs, and the choice of
// the session's server for an attempt.
#include <cstdio>
#include <cstring>
#include <string_view>

#include "lib_htclient.h"
#include "lib_htrequest.h"
#include "lib_mpool.h"
#include "vx_common.h"
#include "vx_dwlm.h"
#include "vx_list.h"
#include "vx_log.h"
#include "vx_request.h"
#include "vx_request_info.h"
#include "vx_server.h"
#include "vx_server_group.h"

namespace
{

// The SSL cookie's name is fixed. The two names below it are fallbacks, used only when the request
// supplies no cookie or URL name of its own.
constexpr const char *SSL_COOKIE = "SSLJSESSION";
constexpr const char *DEFAULT_AFFINITY_COOKIE = "JSESSIONID";
constexpr const char *DEFAULT_AFFINITY_URL = "jsessionid";
constexpr const char *FAILOVER_HEADER = "$VXFO";
// The client decides how many identifiers and clone IDs a request carries, and every one is
// searched under the group's lock: bound the work one request can cause.
constexpr int MAX_CLONE_IDS = 32;
// Counted separately for each list of values, so one pass over the SSL, cookie and URL values
// looks at no more than 3 x 16 = 48 identifiers.
constexpr int MAX_SESSION_VALUES = 16;

// A session identifier is a credential: log lines show "(hidden)" and then only its clone
// part, from the first separator on.
const char *clonePart(const char *id, char separator)
{
    // With ':' the id "abc:c1:c2" gives ":c1:c2". A null id, or one without the separator, gives
    // an empty string, so the result can always be passed to a "%s" in a log line.
    const char *clones = id != nullptr ? strchr(id, separator) : nullptr;
    return clones != nullptr ? clones : "";
}

// Returns a NUL-terminated copy that lives in the pool, or null when the pool has no room. The
// copy is needed because a string_view is only a window on a longer string and has no terminator
// at its end.
char *poolCopy(MPool *pool, std::string_view text)
{
    auto *copy = static_cast<char *>(mpoolAlloc(pool, static_cast<int32_t>(text.size() + 1)));
    if (copy != nullptr) {
        memcpy(copy, text.data(), text.size());
        copy[text.size()] = '\0';
    }
    return copy;
}

// The session's server from the identifiers in `values`, or none. *failover is the flag
// of the last search made.
Server *searchValues(Request *request, List *values, char separator, const char *what,
                     int *failover)
{
    // A source that was absent from the request yields a null list. *failover is left alone here,
    // so the flag of an earlier source's search survives.
    if (values == nullptr) {
        return nullptr;
    }
    ServerGroup *group = requestGetServerGroup(request);
    RequestInfo *info = requestGetRequestInfo(request);
    // Counts identifiers looked at, not searches made. The increment sits in the loop header, so
    // an identifier skipped by `continue` uses up the budget too.
    int taken = 0;
    ListElement *cursor = nullptr;
    for (auto *value = static_cast<const char *>(listGetHead(values, &cursor));
         value != nullptr && taken < MAX_SESSION_VALUES;
         value = static_cast<const char *>(listGetNext(values, &cursor)), ++taken) {
        VX_DEBUG("vx_common: varnexHandleSessionAffinity: Checking the JSESSIONID in %s: "
                 "(hidden)%s",
                 what, clonePart(value, separator));
        List *clones = varnexParseCloneIDs(info->pool, value, separator);
        if (clones == nullptr || listGetHeadElement(clones) == nullptr) {
            // No clone ID names no server: there is nothing to fail over from.
            listDestroy(clones);
            continue;
        }
        // Each search starts from the usable status. What comes back in it is not passed on; the
        // caller sees only the server and the failover flag.
        int status = VX_SERVER_USABLE;
        Server *server = serverGroupFindClone(group, clones, requestInfoGetTime(info), &status,
                                              failover, request);
        listDestroy(clones);
        // The first identifier that yields a server wins, so the order of the values in the
        // request decides between several sessions.
        if (server != nullptr) {
            return server;
        }
    }
    return nullptr;
}

// The partition-ID branch: the server the group's partition table gives for the session
// identifiers of the three sources (fetching a table first when the group may and holds
// none), or none. *failover is the flag of the last search made.
Server *searchPartitions(Request *request, List *sslValues, List *cookieValues, List *urlValues,
                         char separator, int *failover)
{
    ServerGroup *group = requestGetServerGroup(request);
    RequestInfo *info = requestGetRequestInfo(request);
    const bool anyValues = sslValues != nullptr || cookieValues != nullptr || urlValues != nullptr;
    // A table is fetched only when there is an identifier to look up, the group's DWLM setting
    // allows it and no table is stored yet. Requests without a session therefore never cause a
    // fetch from here.
    if (anyValues && serverGroupGetDWLMTable(group) != 0 &&
        serverGroupHasPartitionTable(group) == 0) {
        VX_DEBUG("vx_common: varnexHandleSessionAffinity: Retrieving partition table for server "
                 "group");
        getPartitionTableForServerGroup(request);
    }
    // Asked again because the fetch above may or may not have stored a table. Without one,
    // *failover keeps the result of the clone searches.
    if (serverGroupHasPartitionTable(group) == 0) {
        VX_DEBUG("vx_common: varnexHandleSessionAffinity: Bypassing check for partitionID "
                 "cookie affinity.  No stored partition table.");
        return nullptr;
    }
    // One row per place an identifier can come from. The row order is the search order, SSL cookie
    // first and URL last, the same as in the clone search; the two strings serve only the log.
    struct Source {
        List *values;
        const char *look;
        const char *check;
    };
    const Source sources[] = {
            {sslValues,
             "vx_common: varnexHandleSessionAffinity: Look for partitionID in ssl "
             "affinity cookie",
             "SSL cookie JSESSIONID"},
            {cookieValues,
             "vx_common: varnexHandleSessionAffinity: Look for partitionID in "
             "affinity cookie",
             "cookie JSESSIONID"},
            {urlValues,
             "vx_common: varnexHandleSessionAffinity: Look for partitionID in url "
             "affinity cookie",
             "url cookie JSESSIONID"},
    };
    for (const Source &source : sources) {
        VX_DEBUG("%s", source.look);
        // Reset for each source, so a long list of SSL cookies cannot use up the share of the URL
        // values.
        int taken = 0;
        ListElement *cursor = nullptr;
        for (auto *value = static_cast<const char *>(listGetHead(source.values, &cursor));
             value != nullptr && taken < MAX_SESSION_VALUES;
             value = static_cast<const char *>(listGetNext(source.values, &cursor)), ++taken) {
            VX_DEBUG("vx_common: varnexHandleSessionAffinity: Checking the partitionID in %s: "
                     "(hidden)%s",
                     source.check, clonePart(value, separator));
            // Partition IDs sit where clone IDs do in an identifier, so the same parser splits
            // them: "abc:p1" gives the one entry "p1".
            List *ids = varnexParseCloneIDs(info->pool, value, separator);
            if (ids == nullptr || listGetHeadElement(ids) == nullptr) {
                listDestroy(ids);
                continue;
            }
            // The partition result goes to info->dwlmStatus rather than to a local, because
            // varnexHandleSessionAffinity reads it after this function has returned.
            int status = VX_SERVER_USABLE;
            Server *server =
                    serverGroupFindDwlmServer(group, ids, requestInfoGetTime(info), &status,
                                              &info->dwlmStatus, failover, request);
            listDestroy(ids);
            // VX_PT_NO_SERVER ends the search across all sources, not just this one. The server
            // returned with it may be null or not, so the caller must look at the status before it
            // uses the server.
            if (server != nullptr || info->dwlmStatus == VX_PT_NO_SERVER) {
                return server;
            }
        }
    }
    return nullptr;
}

} // namespace

// Splits the part of a session identifier behind its first separator into clone IDs. With ':' the
// id "abc:c1*x:c2" gives "c1" and "c2"; "abc" is dropped. An id without a separator gives an empty
// list, while null means a null id or a failed allocation, so callers test for both. The caller
// destroys the list; the strings are pool memory.
List *varnexParseCloneIDs(MPool *pool, const char *id, char separator) noexcept
{
    if (id == nullptr) {
        return nullptr;
    }
    VX_DEBUG("vx_common: varnexParseCloneID: Parsing clone ids from '(hidden)%s'",
             clonePart(id, separator));
    List *clones = listCreate();
    if (clones == nullptr) {
        VX_ERROR("vx_common: varnexParseCloneID: Failed to allocate space for clone id from pool");
        return nullptr;
    }
    std::string_view rest(id);
    size_t at = rest.find(separator);
    int count = 0;
    // On entry `at` is the separator in front of the next clone ID. For "abc:c1*x:c2" it is first
    // 3, and after the prefix is cut it is 4, the end of "c1*x". At the last segment it becomes
    // npos, which makes substr take the remainder and then ends the loop.
    while (at != std::string_view::npos && count < MAX_CLONE_IDS) {
        rest.remove_prefix(at + 1);
        at = rest.find(separator);
        std::string_view segment = rest.substr(0, at);
        // Whatever follows a '*' is not part of the clone ID. Without a '*', find gives npos and
        // the segment stays whole. An empty segment, as in "abc:", is still added as an empty
        // string.
        segment = segment.substr(0, segment.find('*'));
        char *copy = poolCopy(pool, segment);
        if (copy == nullptr || !listAddToTail(clones, copy)) {
            VX_ERROR("vx_common: varnexParseCloneID: Failed to allocate space for clone id from "
                     "pool");
            // A partly filled list is not returned: one failed allocation drops the clone IDs
            // already collected.
            listDestroy(clones);
            return nullptr;
        }
        VX_DEBUG("vx_common: varnexParseCloneID: Adding clone id '%s'", copy);
        ++count;
    }
    VX_DEBUG("vx_common: varnexParseCloneID: Returning list of clone ids");
    return clones;
}

// Collects the path parameters called `name` from a URL, in order. "/a;jsessionid=abc:c1;v=2"
// gives "jsessionid=abc:c1", with the name still in front; varnexParseCloneIDs discards everything
// before the first separator, so the name does no harm there. The comparison is case-sensitive.
// Null means no match, bad arguments or a failed allocation.
List *varnexParseSessionID(MPool *pool, const char *url, const char *name) noexcept
{
    if (url == nullptr || name == nullptr || name[0] == '\0') {
        return nullptr;
    }
    // Only the length of the URL is logged, since its text can contain the session identifier.
    VX_DEBUG("vx_common: varnexParseSessionID: Parsing session id from '(%zu bytes)'", strlen(url));
    const std::string_view text(url);
    const std::string_view wanted(name);
    List *found = nullptr;
    int count = 0;
    size_t from = 0;
    while (count < MAX_CLONE_IDS) {
        size_t at = text.find(wanted, from);
        if (at == std::string_view::npos) {
            break;
        }
        size_t after = at + wanted.size();
        // The name must be followed directly by '='. In "jsessionidx=1" the next character is 'x',
        // so the scan resumes there. A name at the very end of the URL fails the size test before
        // text[after] is read.
        if (after >= text.size() || text[after] != '=') {
            from = after; // not a parameter of that name: search on past it
            continue;
        }
        // A value runs up to the next ';' or, without one, to the end of the URL.
        size_t semi = text.find(';', at);
        char *copy = poolCopy(pool, text.substr(at, semi == std::string_view::npos
                                                            ? std::string_view::npos
                                                            : semi - at));
        // The list is created at the first match only, which is why a URL without a session
        // returns null rather than an empty list.
        if (copy == nullptr || (found == nullptr && (found = listCreate()) == nullptr) ||
            !listAddToTail(found, copy)) {
            VX_ERROR("vx_common: varnexParseSessionID: Failed to allocate the list of session "
                     "ids");
            listDestroy(found);
            return nullptr;
        }
        ++count;
        // The group's separator is not known here, so ':' is assumed for the log line. An
        // identifier such as "abc+c1" is logged as just "(hidden)".
        VX_DEBUG("vx_common: varnexParseSessionID: Parsed session id '(hidden)%s'",
                 clonePart(copy, ':'));
        if (semi == std::string_view::npos) {
            break;
        }
        from = semi + 1;
    }
    if (found == nullptr) {
        VX_DEBUG("vx_common: varnexParseSessionID: No session found for %s", name);
    }
    return found;
}

// Tries the clone IDs of the SSL cookie, the affinity cookie and the URL in turn, then the
// partition table, and stops at the first server. UNDECIDED leaves the choice of a server to the
// caller, FAILED reports that the partition search ended in VX_PT_NO_SERVER, and SET means the
// server is recorded on the request.
VxAffinityOutcome varnexHandleSessionAffinity(Request *request) noexcept
{
    VX_DEBUG("vx_common: varnexHandleSessionAffinity: Checking for session affinity");
    ServerGroup *group = requestGetServerGroup(request);
    RequestInfo *info = requestGetRequestInfo(request);
    HtRequest *outgoing = htclientGetRequest(requestGetClient(request));
    if (group == nullptr || info == nullptr || outgoing == nullptr || info->pool == nullptr) {
        return VX_AFFINITY_UNDECIDED;
    }
    // Exactly one separator applies per group. With '+', the id "abc+c1:x" has the single clone ID
    // "c1:x".
    const char separator = serverGroupUsesAlternateCloneSeparator(group) != 0 ? '+' : ':';
    const char *cookieName = requestGetAffinityCookie(request);
    if (cookieName == nullptr) {
        cookieName = DEFAULT_AFFINITY_COOKIE;
    }
    const char *urlName = requestGetAffinityURL(request);
    if (urlName == nullptr) {
        urlName = DEFAULT_AFFINITY_URL;
    }

    // No search run leaves no failover to report: a "$VXFO" from an earlier attempt goes.
    int failover = 0;
    VX_DEBUG("vx_common: varnexHandleSessionAffinity: Checking the SSL cookie affinity: %s",
             SSL_COOKIE);
    List *sslValues = htrequestGetCookieValue(outgoing, SSL_COOKIE);
    Server *server = searchValues(request, sslValues, separator, "SSL cookie", &failover);

    List *cookieValues = nullptr;
    // Later sources are read only while no server is known. Their lists stay null otherwise, and
    // the partition search runs only after all three have been tried.
    if (server == nullptr) {
        VX_DEBUG("vx_common: varnexHandleSessionAffinity: Checking the cookie affinity: %s",
                 cookieName);
        cookieValues = htrequestGetCookieValue(outgoing, cookieName);
        server = searchValues(request, cookieValues, separator, "cookie", &failover);
    }

    List *urlValues = nullptr;
    if (server == nullptr) {
        VX_DEBUG("vx_common: varnexHandleSessionAffinity: Checking the url rewrite affinity: %s",
                 urlName);
        const char *url = htrequestGetURL(outgoing);
        // A missing URL or a failed copy is not an error: the URL source is skipped and the
        // partition search still runs.
        char *copy = url != nullptr ? mpoolStrdup(info->pool, url) : nullptr;
        if (copy != nullptr) {
            urlValues = varnexParseSessionID(info->pool, copy, urlName);
            server = searchValues(request, urlValues, separator, "url", &failover);
        }
    }

    if (server == nullptr) {
        server =
                searchPartitions(request, sslValues, cookieValues, urlValues, separator, &failover);
    }
    listDestroy(sslValues);
    listDestroy(cookieValues);
    listDestroy(urlValues);

    // The header must agree with this attempt, because the outgoing request can be used for more
    // than one. It is added once when a failover happened and removed when none did.
    if (failover != 0) {
        VX_DEBUG("vx_common: varnexHandleSessionAffinity: Affinity server not available, "
                 "retrying another server");
        if (htrequestGetHeader(outgoing, FAILOVER_HEADER) == nullptr) {
            htrequestSetHeader(outgoing, FAILOVER_HEADER, "TRUE");
            VX_DEBUG("vx_common: varnexHandleSessionAffinity: Original affinity server was not "
                     "available. Failover occurred. Added $VXFO : TRUE header");
        }
    } else if (htrequestGetHeader(outgoing, FAILOVER_HEADER) != nullptr) {
        htrequestSetHeader(outgoing, FAILOVER_HEADER, nullptr);
        VX_DEBUG("vx_common: varnexHandleSessionAffinity: Another affinity server in the "
                 "cluster's Partition Table was found");
    }

    if (info->dwlmStatus == VX_PT_NO_SERVER) {
        if (server != nullptr) {
            // Not taken: give its pending connection back.
            requestSetServer(request, server);
            requestSetHeldServer(request, server);
            varnexReleaseServer(request);
        }
        return VX_AFFINITY_FAILED;
    }
    if (server == nullptr) {
        return VX_AFFINITY_UNDECIDED;
    }
    const char *name = serverGetName(server);
    VX_DEBUG("vx_common: varnexHandleSessionAffinity: Setting server to %s",
             name != nullptr ? name : "(null)");
    requestSetServer(request, server);
    requestSetHeldServer(request, server);
    serverGroupDecrementAffinityServer(group, server);
    return VX_AFFINITY_SET;
}
