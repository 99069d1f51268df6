// Result codes of the request path and the rules the failover loop and the server
// bookkeeping apply to them, in one table the compiler checks; the results of the
// configuration lifecycle. The partition-table states are not results: VxPartitionState
// (vx_dwlm.h).
#ifndef VX_RESULT_H
#define VX_RESULT_H

#include <iterator>

enum : int {
    VX_OK = 0,                 // success (also: a last 503 that is relayed)
    VX_WLM_DECLINED = 1,       // the custom WLM library declined the request
    VX_MARK_DOWN = 2,          // mark the server down, try another
    VX_NO_MEMORY = 3,          // out of memory
    VX_NO_SERVER = 4,          // no server chosen, or no transport fits
    VX_NO_SOCKET = 5,          // no socket could be created
    VX_NOT_ACCEPTABLE = 6,     // the browser's request is not acceptable
    VX_BROWSER_IO = 7,         // reading from or writing to the browser failed
    VX_SERVER_BUSY = 8,        // 503 that can go elsewhere, or every server at its limit
    VX_BODY_TOO_LARGE = 9,     // body over the group's post size limit
    VX_TRY_OTHER = 10,         // failed, not marked down; may go to another server
    VX_BODY_CONSUMED = 11,     // failed after body bytes were consumed; cannot resend
    VX_NOT_TRUSTED_PROXY = 12, // did not come through a trusted proxy
    VX_MARK_DOWN_FINAL = 13,   // mark down, do not retry
    VX_TIMEOUT_FINAL = 14,     // I/O time-out at the retry limit
    VX_TIMEOUT_MARK_DOWN = 15, // the same, and mark the server down
    VX_NO_ROUTE = 16,          // no route matches
    VX_TABLE_FETCHED = 17,     // the attempt fetched a partition table instead of carrying the
                               // request; the request's partition state says whether one came
};

// Results of the configuration lifecycle (varnexInit, varnexUpdateConfig), not of the request
// path: there the same numbers mean other things (4 is no server, not an invalid
// configuration). 3 and 4 are also the parser's statuses, which a load passes on as they are.
enum : int {
    VX_CONFIG_OK = 0,
    VX_CONFIG_NO_RESOURCE = 3, // a copy, the file's status or the parser could not be had
    VX_CONFIG_INVALID = 4,     // no file name, or the configuration is invalid
    VX_CONFIG_NO_MUTEX = 5,    // a mutex cannot be created
};

// name: for log lines; final: the failover loop stops (8 only when no server is left);
// marksDown: the server's bookkeeping marks it down for this attempt.
struct VxResultInfo {
    int code;
    const char *name;
    bool final;
    bool marksDown;
};

inline constexpr VxResultInfo vxResults[] = {
        {VX_OK, "OK", true, false},
        {VX_WLM_DECLINED, "WLM_DECLINED", false, false},
        {VX_MARK_DOWN, "MARK_DOWN", false, true},
        {VX_NO_MEMORY, "NO_MEMORY", false, false},
        {VX_NO_SERVER, "NO_SERVER", false, false},
        {VX_NO_SOCKET, "NO_SOCKET", false, false},
        {VX_NOT_ACCEPTABLE, "NOT_ACCEPTABLE", true, false},
        {VX_BROWSER_IO, "BROWSER_IO", true, false},
        {VX_SERVER_BUSY, "SERVER_BUSY", true, false},
        {VX_BODY_TOO_LARGE, "BODY_TOO_LARGE", true, false},
        {VX_TRY_OTHER, "TRY_OTHER", false, false},
        {VX_BODY_CONSUMED, "BODY_CONSUMED", true, false},
        {VX_NOT_TRUSTED_PROXY, "NOT_TRUSTED_PROXY", false, false},
        {VX_MARK_DOWN_FINAL, "MARK_DOWN_FINAL", true, true},
        {VX_TIMEOUT_FINAL, "TIMEOUT_FINAL", true, false},
        {VX_TIMEOUT_MARK_DOWN, "TIMEOUT_MARK_DOWN", true, true},
        {VX_NO_ROUTE, "NO_ROUTE", false, false},
        {VX_TABLE_FETCHED, "TABLE_FETCHED", false, false},
};
static_assert(std::size(vxResults) == VX_TABLE_FETCHED + 1);
static_assert(
        [] {
            for (int i = 0; i < static_cast<int>(std::size(vxResults)); ++i) {
                if (vxResults[i].code != i) {
                    return false;
                }
            }
            return true;
        }(),
        "rows must be in code order");

inline const VxResultInfo *vxResultInfo(int code)
{
    return code >= 0 && code < static_cast<int>(std::size(vxResults)) ? &vxResults[code] : nullptr;
}

// The failover loop stops on this code.
inline bool vxResultIsFinal(int code)
{
    const VxResultInfo *info = vxResultInfo(code);
    return info != nullptr && info->final;
}

// The attempt's server is marked down for this code.
inline bool vxResultMarksDown(int code)
{
    const VxResultInfo *info = vxResultInfo(code);
    return info != nullptr && info->marksDown;
}

// The attempt's server is marked up again for this code. A failed attempt that does not mark
// down (10: a dead kept-alive connection, a time-out) proves nothing about the server: it
// keeps its mark, so that it cannot undo the mark-down of a connect that just failed.
inline bool vxResultMarksUp(int code)
{
    return !vxResultMarksDown(code) && code != VX_TRY_OTHER;
}

#endif
