// Partition-table routing: the table an application-server cluster publishes (which clone
// owns each partition), its text format and version rule, the table request, and the
// partition decision of one attempt.
//
// Three source files share this header, by the unit their log lines belong to:
// vx_common_dwlm.cpp (parsing, update, fetching, the response headers), vx_server_group_dwlm.cpp
// (the decision on a group) and vx_server_pcpair.cpp (the pair record).
//
// Locking: the group's partition list and stored version are read and replaced only under
// the group's mutex (serverGroupGetMutex). Nothing here holds it across network I/O.
#ifndef VX_DWLM_H
#define VX_DWLM_H

#include <cstdint>
#include <ctime>
#include <string_view>

struct HtResponse;
struct List;
struct MPool;
struct Request;
struct Server;
struct ServerGroup;
struct Stream;

// The partition state of a request (RequestInfo::dwlmStatus), moved along by the partition
// decision and the attempt that fetches a table. A state, never a result code: it travels in
// the request information, not in a return value. The numbers appear in log lines.
enum VxPartitionState : int32_t {
    VX_PT_START = 20,         // no partition decision made yet
    VX_PT_OWNER = 21,         // the owner was chosen (or is down and no fresh table is in hand)
    VX_PT_FETCH_WANTED = 22,  // the next attempt fetches a table instead of sending the request
    VX_PT_UPDATED = 23,       // that attempt brought a table
    VX_PT_NONE_RECEIVED = 24, // that attempt was answered without a table
    VX_PT_NO_SERVER = 25,     // no server for the request: the attempt fails (VX_MARK_DOWN)
    VX_PT_RETRY_OTHER = 26,   // normal selection chose the server
};

// Limits of a table text: longer texts, or more pairs, are refused as a whole.
inline constexpr size_t VX_DWLM_MAX_TABLE_BYTES = 131072;
inline constexpr int VX_DWLM_MAX_PAIRS = 4096;

// ---- The pair record (vx_server_pcpair.cpp) ----

struct PcPair;
// A pair owning copies of both texts; none when memory is short.
[[nodiscard]] PcPair *pcPairCreate(std::string_view partitionID, std::string_view cloneID);
// Releases both texts and the pair; none is accepted. 1 (a List destroy function).
int pcPairDestroy(void *pair);
const char *pcPairGetPartitionID(const PcPair *pair);
const char *pcPairGetCloneID(const PcPair *pair);

// ---- Table text, update and fetching (vx_common_dwlm.cpp) ----

// Pairs of a table text "P1:cloneA;P2:cloneB" in order (destroy function pcPairDestroy).
// Pairs are separated by ";"; blanks around an ID and empty pieces between ";" are ignored.
// An empty text (or one of only ";" and blanks) gives an empty list. None when the text is
// malformed: a piece without ":", or with a second ":" ("P1:a:b" is refused, not guessed at),
// an empty partition or clone ID, more than VX_DWLM_MAX_PAIRS pairs or more than
// VX_DWLM_MAX_TABLE_BYTES bytes; none also when memory is short. `text` is left unchanged.
[[nodiscard]] List *ParsePartitionIDs(const char *text) noexcept;

// Results of dwlmUpdateTable.
enum : int {
    VX_DWLM_REJECTED = 0,     // the text was malformed (or memory short): the table stays
    VX_DWLM_REPLACED = 1,     // the group holds the new table and version
    VX_DWLM_SAME_VERSION = 2, // the group already holds that version: nothing changed
};
// Replaces the group's table with the pairs of `text` and a copy of `version` (none: the
// table is held without version). The "same version" test (both present and equal byte for
// byte) and the swap are made together under the group's mutex; parsing runs outside it.
// `caller` names the function in the log lines (none: "dwlmUpdateTable").
int dwlmUpdateTable(ServerGroup *group, const char *text, const char *version,
                    const char *caller = nullptr) noexcept;
// A copy, in `pool`, of the group's stored version taken under its mutex; the constant "-1"
// when the group holds none (or the copy cannot be made).
[[nodiscard]] const char *dwlmGetVersionCopy(ServerGroup *group, MPool *pool) noexcept;
// 1 when the group holds a partition list (possibly empty), else 0. Takes the group's mutex.
int serverGroupHasPartitionTable(ServerGroup *group) noexcept;

// Writes and flushes the table request "GET /_VX/PT HTTP/1.1" with "_VX_HAPRT_WLMVERSION:
// <version>" ("-1" for none, or for a version holding control characters). 0, or 10 when the
// request could not be written completely.
[[nodiscard]] int varnexGetDWLMTable(Stream *stream, const char *version) noexcept;

// Fetches a table for the Request's group from its servers, one server per attempt and at
// most as many attempts as the group has servers, each on a connection of its own that is
// closed after the attempt (connect time-out 5 s, I/O time-out 10 s). Every selection is
// reported for its server: the connection outcome, or a release when no transport fits.
// One fetch at a time per group: while one runs, or for the group's retry interval after a
// round that brought no table, the call returns at once. 1 when the group holds a table
// afterwards, else 0. The Request's server is left on the last server tried (not held).
int getPartitionTableForServerGroup(Request *request) noexcept;

// A response head from the Request's group: when it carries "$VXPT", the table is offered to
// dwlmUpdateTable with its "_VX_HAPRT_WLMVERSION". Both headers are removed whatever their
// content, so that neither reaches the browser. 1 when "$VXPT" was present, else 0.
int varnexTakePartitionTable(Request *request, HtResponse *response) noexcept;

// ---- The partition decision (vx_server_group_dwlm.cpp) ----

// The clone ID of the first pair whose partition ID equals (byte for byte) one of `ids`,
// taken from the head of `ids` in order: the IDs looked at are removed from the list (the
// list's items are not released). None when no ID matches. The text belongs to the group's
// table: use it only while holding the group's mutex. Caller holds the group's mutex.
const char *serverGroupMatchPartitionID(ServerGroup *group, List *ids);
// The run-time server, then the backup server, whose clone ID is `cloneID`; none otherwise.
Server *serverGroupGetServerByID(ServerGroup *group, const char *cloneID);
// The server for partition IDs `ids` (texts; consumed as serverGroupMatchPartitionID does)
// at `now`, moving *dwlmStatus along the partition states: the owner when it is usable (21),
// else normal selection, which either fetches a fresh table there (22) or carries the request
// (26); none with 25 when no server can be chosen, and none with the status unchanged when
// no ID names a partition of the table. A server returned has one pending connection counted
// (for `request`). *failover is 0 when a server is returned, else 1.
Server *serverGroupFindDwlmServer(ServerGroup *group, List *ids, time_t now, int *status,
                                  VxPartitionState *dwlmStatus, int *failover, Request *request);

#endif
