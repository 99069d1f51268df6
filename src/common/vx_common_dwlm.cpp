// Partition tables of a server group: the table text, the locked update with its version
// rule, the table request, the fetch made for the affinity step, and the table that an
// ordinary response carries.
#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "lib_htclient.h"
#include "lib_htresponse.h"
#include "lib_mpool.h"
#include "lib_mutex.h"
#include "lib_rio.h"
#include "lib_stream.h"
#include "lib_util.h"
#include "vx_common.h"
#include "vx_dwlm.h"
#include "vx_list.h"
#include "vx_log.h"
#include "vx_request.h"
#include "vx_request_info.h"
#include "vx_result.h"
#include "vx_server.h"
#include "vx_server_group.h"
#include "vx_transport.h"

namespace
{

// The two headers are read as a pair: the table text and the version that names it. The update
// must copy what it needs from them, because the response is reset or loses both headers soon
// after.
constexpr const char *TABLE_HEADER = "$VXPT";
constexpr const char *VERSION_HEADER = "_VX_HAPRT_WLMVERSION";
// Sent as the version when there is none to offer: no group, no stored version, a failed copy, or
// a text that must not enter a request head.
constexpr const char *NO_VERSION = "-1";
// The table fetch has bounds of its own: it runs on a request's thread before the request.
constexpr int64_t FETCH_CONNECT_TIMEOUT = 5;
constexpr int64_t FETCH_IO_TIMEOUT = 10;

// `at` is the offset where the refused piece begins, counted before its blanks are trimmed; for an
// overlong text it is the size limit itself.
void malformed(const char *why, size_t at)
{
    VX_WARN("vx_common: ParsePartitionIDs: Partition table refused (%s at byte %zu); the "
            "group keeps its table",
            why, at);
}

// A version goes back to the servers inside a request head: no control characters.
bool printable(const char *text)
{
    for (const char *p = text; *p != '\0'; ++p) {
        // Where char is signed, bytes from 0x80 up would be negative and fail the test below as
        // control characters. The cast lets them pass.
        const auto c = static_cast<unsigned char>(*p);
        if ((c < 0x20 && c != '\t') || c == 0x7f) {
            return false;
        }
    }
    return true;
}

int writeAll(Stream *stream, std::string_view text)
{
    // A short count is a failure like any other: a request head cut in the middle is of no use to
    // the server.
    return writeBuffer(stream, text.data(), static_cast<int>(text.size())) ==
           static_cast<int>(text.size());
}

// 1 when the group holds `version` (both present, byte for byte). Caller holds the mutex.
bool holdsVersion(ServerGroup *group, const char *version)
{
    // The stored pointer may be used only under the mutex, since an update frees the old text
    // after its swap. A null on either side is no match, so a table that comes without a version
    // is parsed and stored each time.
    const char *stored = serverGroupGetDWLMVersion(group);
    return stored != nullptr && version != nullptr && strcmp(stored, version) == 0;
}

// The fetch gate of the group: 1 when this request may fetch now (the flag is then set).
bool beginFetch(ServerGroup *group)
{
    MutexGuard guard(serverGroupGetMutex(group));
    // Test and set happen under one lock; otherwise two requests could both see the flag clear and
    // both fetch.
    if (serverGroupGetDWLMFetching(group) != 0 ||
        serverCurrentTime() < serverGroupGetDWLMFetchAfter(group)) {
        return false;
    }
    // Whoever gets true must reach endFetch on every path, or the flag stays set and the group
    // never fetches again.
    serverGroupSetDWLMFetching(group, 1);
    return true;
}

// Ends the fetch; a round that left the group without table waits out the retry interval.
bool endFetch(ServerGroup *group)
{
    MutexGuard guard(serverGroupGetMutex(group));
    serverGroupSetDWLMFetching(group, 0);
    // The test is for a table in the group, not for the success of this round: one stored
    // meanwhile from an ordinary response counts too.
    const bool held = serverGroupGetPartitionList(group) != nullptr;
    if (!held) {
        // With the clock at 1000 and an interval of 60, beginFetch refuses while the time is below
        // 1060 and lets a request through at 1060.
        serverGroupSetDWLMFetchAfter(group,
                                     serverCurrentTime() + serverGroupGetRetryInterval(group));
    }
    return held;
}

} // namespace

// All or nothing: one bad piece discards the whole table, and null means refused or out of memory.
// "p1:c1; p2 : c2;" gives two pairs without blanks around the IDs. An empty text gives an empty
// list, not null. The caller owns the list.
List *ParsePartitionIDs(const char *text) noexcept
{
    if (text == nullptr) {
        return nullptr;
    }
    VX_DEBUG("vx_common: ParsePartitionIDs: Parsing partitionID pair from '%s'", text);
    const std::string_view all(text);
    if (all.size() > VX_DWLM_MAX_TABLE_BYTES) {
        malformed("too long", VX_DWLM_MAX_TABLE_BYTES);
        return nullptr;
    }
    List *pairs = listCreate();
    if (pairs == nullptr) {
        VX_ERROR("vx_common: ParsePartitionIDs: Failed to allocate space for clone id from pool");
        return nullptr;
    }
    // Set before the first pair goes in, so that destroying the list on an error path also frees
    // the pairs added so far.
    listSetDestroyFunc(pairs, pcPairDestroy);
    int count = 0;
    size_t from = 0;
    while (from <= all.size()) {
        // For "a:b;c:d" the first end is 3 and the next search starts at 4; it finds no ';', so
        // the end is clipped to 7 and `from` becomes 8, which stops the loop. For "a:b;" the last
        // pass starts at 4, the size itself, which substr allows, and yields an empty piece.
        const size_t end = std::min(all.find(';', from), all.size());
        const std::string_view piece = trimBlanks(all.substr(from, end - from));
        // Keeps the start of the piece for the log, as `from` moves on before the checks so that
        // `continue` cannot repeat a piece.
        const size_t at = from;
        from = end + 1;
        if (piece.empty()) {
            continue; // ";;" or a trailing ";"
        }
        // Exactly one colon is accepted, so neither ID can contain one: "a:b:c" is refused, not
        // split at the first colon.
        const size_t colon = piece.find(':');
        const char *why = nullptr;
        if (colon == std::string_view::npos) {
            why = "a pair without ':'";
        } else if (piece.find(':', colon + 1) != std::string_view::npos) {
            why = "a pair with a second ':'";
        } else if (trimBlanks(piece.substr(0, colon)).empty() ||
                   trimBlanks(piece.substr(colon + 1)).empty()) {
            why = "an empty partition or clone ID";
        } else if (count == VX_DWLM_MAX_PAIRS) {
            why = "too many pairs";
        }
        if (why != nullptr) {
            malformed(why, at);
            listDestroy(pairs);
            return nullptr;
        }
        const std::string_view partition = trimBlanks(piece.substr(0, colon));
        const std::string_view clone = trimBlanks(piece.substr(colon + 1));
        PcPair *pair = pcPairCreate(partition, clone);
        if (pair == nullptr || listAddToTail(pairs, pair) == 0) {
            VX_ERROR("vx_common: ParsePartitionIDs: Failed to allocate space for clone id from "
                     "pool");
            // A pair that could not be added does not belong to the list and is destroyed
            // separately. When its creation failed, the pointer passed here is null.
            pcPairDestroy(pair);
            listDestroy(pairs);
            return nullptr;
        }
        // Counts stored pairs only, so empty pieces use up nothing: pair number VX_DWLM_MAX_PAIRS
        // is accepted and the next one refuses the table.
        ++count;
        VX_DEBUG("vx_common: ParsePartitionIDs: Adding partitionID / clone pair '%s' : '%s'",
                 vxLogText(pcPairGetPartitionID(pair), "null"),
                 vxLogText(pcPairGetCloneID(pair), "null"));
    }
    VX_DEBUG("vx_common: ParsePartitionIDs: Returning partitionID / cloneid pair list");
    return pairs;
}

// Checks the version, parses without the lock, then checks again and swaps under it. The rule is
// equality, not order: any version that differs from the stored one replaces it, even a lower
// number. VX_DWLM_REJECTED leaves the group as it was.
int dwlmUpdateTable(ServerGroup *group, const char *text, const char *version,
                    const char *caller) noexcept
{
    if (group == nullptr || text == nullptr) {
        return VX_DWLM_REJECTED;
    }
    if (caller == nullptr) {
        caller = "dwlmUpdateTable";
    }
    // Most responses repeat the table the group holds: skip the parse for those.
    {
        MutexGuard guard(serverGroupGetMutex(group));
        if (holdsVersion(group, version)) {
            VX_TRACE("vx_common: %s: Not updating table. Current version %s, obtained version %s",
                     caller, vxLogText(version, "null"), vxLogText(version, "null"));
            return VX_DWLM_SAME_VERSION;
        }
    }
    List *pairs = ParsePartitionIDs(text);
    if (pairs == nullptr) {
        return VX_DWLM_REJECTED;
    }
    char *copy = nullptr;
    // The copy is made before the lock is taken, so running out of memory here leaves the old
    // table and its version together in place.
    if (version != nullptr && (copy = strdup(version)) == nullptr) {
        VX_ERROR("vx_common: dwlmUpdateTable: Failed to copy the partition table version");
        listDestroy(pairs);
        return VX_DWLM_REJECTED;
    }
    List *oldPairs = nullptr;
    char *oldVersion = nullptr;
    int result = VX_DWLM_REPLACED;
    {
        MutexGuard guard(serverGroupGetMutex(group));
        // Another request may have stored this version while the text was parsed.
        if (holdsVersion(group, version)) {
            result = VX_DWLM_SAME_VERSION;
            // The losing list and copy take the place of the old ones, so the cleanup below frees
            // the right pair in both cases.
            oldPairs = pairs;
            oldVersion = copy;
        } else {
            VX_DEBUG("%s: %s: stored: '%s' new: '%s'", " vx_common", caller,
                     vxLogText(serverGroupGetDWLMVersion(group), "null"),
                     vxLogText(version, "null"));
            // The list and its version change hands in one step under the mutex, so a reader that
            // holds it cannot see a new table with an old version.
            serverGroupSetPartitionTable(group, pairs, copy, &oldPairs, &oldVersion);
        }
    }
    // Released outside the lock: a large table takes a while to free.
    listDestroy(oldPairs);
    free(oldVersion);
    return result;
}

// Never returns null. The copy lives in the pool, so it stays valid after the lock is released and
// the group's version is replaced; the caller does not free it.
const char *dwlmGetVersionCopy(ServerGroup *group, MPool *pool) noexcept
{
    if (group == nullptr) {
        return NO_VERSION;
    }
    char *copy = nullptr;
    {
        MutexGuard guard(serverGroupGetMutex(group));
        const char *stored = serverGroupGetDWLMVersion(group);
        // A version goes back to the servers in a request head: none that could split it.
        if (stored != nullptr && printable(stored)) {
            // Copied while the lock is still held: after it, an update could free the stored text.
            copy = mpoolStrdup(pool, stored);
        }
    }
    return copy != nullptr ? copy : NO_VERSION;
}

// The answer is a snapshot; the lock is gone on return, so the table may have been replaced or
// added by then.
int serverGroupHasPartitionTable(ServerGroup *group) noexcept
{
    if (group == nullptr) {
        return 0;
    }
    MutexGuard guard(serverGroupGetMutex(group));
    return serverGroupGetPartitionList(group) != nullptr ? 1 : 0;
}

// VX_OK means the request was written, not that it was answered: the caller reads the response.
// The stream stays the caller's to destroy, also after a failure.
int varnexGetDWLMTable(Stream *stream, const char *version) noexcept
{
    VX_DEBUG("vx_common: varnexGetDWLMTable: Sending request to get updated partition table");
    // The null test must come first, as the others read the text. An unfit version is replaced by
    // "-1" rather than failing the request.
    if (version == nullptr || version[0] == '\0' || !printable(version) || strlen(version) > 4096) {
        version = NO_VERSION;
    }
    const bool written = stream != nullptr &&
                         writeAll(stream, "GET /_VX/PT HTTP/1.1\r\nHost: _VX_HAPART_WLMUPD:\r\n"
                                          "_VX_HAPRT_WLMVERSION: ") != 0 &&
                         writeAll(stream, version) != 0 && writeAll(stream, "\r\n\r\n") != 0;
    if (written) {
        flushStream(stream);
    }
    // The flush is where a buffered write meets the socket.
    if (!written || (rerror(streamGetRio(stream)) &
                     (RIO_WRITE_FAILED | RIO_HARD_FAILURE | RIO_TIMED_OUT)) != 0) {
        VX_ERROR("vx_common: varnexGetDWLMTable: Failed writing the partition table request");
        return VX_TRY_OTHER;
    }
    return VX_OK;
}

// Returns 1 when the group holds a table at the end, whoever brought it. It borrows the client's
// response object to read each answer and resets it, so that the browser's own exchange starts
// with an empty one.
int getPartitionTableForServerGroup(Request *request) noexcept
{
    ServerGroup *group = requestGetServerGroup(request);
    RequestInfo *info = requestGetRequestInfo(request);
    HtResponse *response = htclientGetResponse(requestGetClient(request));
    if (group == nullptr || info == nullptr || response == nullptr) {
        return 0;
    }
    if (!beginFetch(group)) {
        VX_DEBUG("vx_common: getPartitionTableForServerGroup: A table fetch for the group is "
                 "running or failed lately; not fetching");
        return serverGroupHasPartitionTable(group);
    }
    // From here on, each way out goes through endFetch, which reopens the gate.
    if (serverGroupHasPartitionTable(group) != 0) {
        endFetch(group); // a fetch that ended while this request waited brought one
        return 1;
    }
    const time_t now = requestInfoGetTime(info);
    // A group that counts no servers still gets one try. A selection that yields none also spends
    // a try, so the loop ends even when no server is usable.
    const int attempts = std::max(1, static_cast<int>(serverGroupGetNumServers(group)));
    for (int attempt = 0; attempt < attempts; ++attempt) {
        int status = VX_SERVER_USABLE;
        Server *server = NewserverGroupSelectServer(group, now, &status, request);
        if (server == nullptr) {
            continue;
        }
        // Held until reported: every selection is given back on every path below.
        requestSetServer(request, server);
        requestSetHeldServer(request, server);
        if (varnexFindTransport(request) != 0) {
            // No connection was tried, so nothing was learnt about the server: it is given back
            // without a report.
            varnexReleaseServer(request);
            continue;
        }
        Transport *transport = requestGetTransport(request);
        int code = VX_OK;
        int isNew = 1;
        Stream *stream =
                varnexGetStream(transport, info, &code, &isNew, FETCH_CONNECT_TIMEOUT,
                                FETCH_IO_TIMEOUT, /*useExtendedHandshake=*/0,
                                transportGetConnectionTTL(transport), requestGetConfig(request));
        // The report rests on the connection alone and comes before the table request, so a server
        // that connects but sends no table is not marked down here. A missing stream without a
        // code counts as VX_MARK_DOWN.
        varnexReportServerStatus(request,
                                 stream != nullptr ? VX_OK : (code != 0 ? code : VX_MARK_DOWN));
        if (stream == nullptr) {
            continue;
        }
        const char *name = vxLogText(serverGetName(server), "null");
        if (varnexGetDWLMTable(stream, NO_VERSION) != VX_OK) {
            VX_DEBUG("%s  :getPartitionTableForServerGroup : Failed to retrieved dwlmTable for "
                     "server group from server %s.Trying another server",
                     "vx_common", name);
            destroyStream(stream);
            continue;
        }
        htresponseSetRequestMethod(response, "GET");
        const int read = htresponseRead(response, stream);
        const char *table = read != 0 ? htresponseGetHeader(response, TABLE_HEADER) : nullptr;
        if (read != 0 && table == nullptr) {
            VX_ERROR("vx_common: getPartitionTableForServerGroup: No table version found in "
                     "partition table update. Requesting from another server.");
        }
        if (table != nullptr) {
            dwlmUpdateTable(group, table, htresponseGetHeader(response, VERSION_HEADER),
                            "getPartitionTableForServerGroup");
            VX_DEBUG("%s : getPartitionTableForServerGroup : Retrieved dwlmTable for server group "
                     "from server %s",
                     "vx_common", name);
        }
        // The answer's body is never read: the connection can carry nothing more.
        destroyStream(stream);
        // Reset only after the update has read its texts from the response; below, `table` serves
        // merely as a flag.
        htresponseInit(response);
        if (table != nullptr) {
            // A table that the update refused ends the loop too; endFetch then finds none in the
            // group and starts the wait.
            break;
        }
    }
    return endFetch(group) ? 1 : 0;
}

// Returns 1 when the response carried a table header, even if the update refused the table or the
// group already held that version.
int varnexTakePartitionTable(Request *request, HtResponse *response) noexcept
{
    if (response == nullptr) {
        return 0;
    }
    const char *table = htresponseGetHeader(response, TABLE_HEADER);
    ServerGroup *group = requestGetServerGroup(request);
    if (table != nullptr && group != nullptr) {
        // Must come before the headers are removed below, as both texts are read from the
        // response.
        dwlmUpdateTable(group, table, htresponseGetHeader(response, VERSION_HEADER),
                        "varnexExecute");
    }
    // The plug-in's own headers: neither reaches the browser.
    htresponseSetHeader(response, TABLE_HEADER, nullptr);
    htresponseSetHeader(response, VERSION_HEADER, nullptr);
    return table != nullptr ? 1 : 0;
}
