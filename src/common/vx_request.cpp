/*
 * Clears a Request and gives access to its fields one at a time. Setters overwrite the field and
 * nothing else: texts and objects are not copied, the old value is not released, and related
 * fields are not adjusted. They answer 1 even for a none request, so the result does not tell
 * whether anything was stored. Getters answer none or 0 in that case. A Request in a stack frame
 * holds indeterminate values until requestInit has run, so that call comes first.
 */
#include "vx_request.h"

#include <cstring>

int requestInit(Request *request)
{
    if (request != nullptr) {
        // Clearing bytes is allowed because the header asserts that Request is trivial. It only
        // forgets pointers: on a request already in use, the configuration reference and the held
        // server would be lost without being given back.
        memset(request, 0, sizeof(Request));
    }
    return 1;
}

int requestSetRequestInfo(Request *request, RequestInfo *info)
{
    if (request != nullptr) {
        request->requestInfo = info;
    }
    return 1;
}

int requestSetVhostGroup(Request *request, VhostGroup *group)
{
    if (request != nullptr) {
        request->vhostGroup = group;
    }
    return 1;
}

int requestSetServerGroup(Request *request, ServerGroup *group)
{
    if (request != nullptr) {
        request->serverGroup = group;
    }
    return 1;
}

int requestSetConfig(Request *request, Config *config)
{
    if (request != nullptr) {
        // No reference is counted or given back here. Whoever replaces a configuration must still
        // have the old pointer if its reference is to be released.
        request->config = config;
    }
    return 1;
}

int requestSetAffinityCookie(Request *request, const char *name)
{
    if (request != nullptr) {
        // Only the pointer is kept, so the text must stay valid for as long as the request may
        // read it.
        request->affinityCookie = name;
    }
    return 1;
}

int requestSetAffinityURL(Request *request, const char *name)
{
    if (request != nullptr) {
        request->affinityURL = name;
    }
    return 1;
}

RequestInfo *requestGetRequestInfo(const Request *request)
{
    return request != nullptr ? request->requestInfo : nullptr;
}

VhostGroup *requestGetVhostGroup(const Request *request)
{
    return request != nullptr ? request->vhostGroup : nullptr;
}

ServerGroup *requestGetServerGroup(const Request *request)
{
    return request != nullptr ? request->serverGroup : nullptr;
}

Config *requestGetConfig(const Request *request)
{
    return request != nullptr ? request->config : nullptr;
}

const char *requestGetAffinityCookie(const Request *request)
{
    return request != nullptr ? request->affinityCookie : nullptr;
}

const char *requestGetAffinityURL(const Request *request)
{
    return request != nullptr ? request->affinityURL : nullptr;
}

int requestSetServer(Request *request, Server *value)
{
    if (request != nullptr) {
        // Leaves transport and heldServer as they were; a caller moving to another server has to
        // update those itself.
        request->server = value;
    }
    return 1;
}

Server *requestGetServer(const Request *request)
{
    return request != nullptr ? request->server : nullptr;
}

int requestSetTransport(Request *request, Transport *value)
{
    if (request != nullptr) {
        request->transport = value;
    }
    return 1;
}

Transport *requestGetTransport(const Request *request)
{
    return request != nullptr ? request->transport : nullptr;
}

int requestSetClient(Request *request, HtClient *value)
{
    if (request != nullptr) {
        request->client = value;
    }
    return 1;
}

HtClient *requestGetClient(const Request *request)
{
    return request != nullptr ? request->client : nullptr;
}

int requestSetWLMInfo(Request *request, WlmHttpInfo *value)
{
    if (request != nullptr) {
        request->wlmInfo = value;
    }
    return 1;
}

WlmHttpInfo *requestGetWLMInfo(const Request *request)
{
    // None means either no request or no information stored; the two cannot be told apart here.
    return request != nullptr ? request->wlmInfo : nullptr;
}

int requestSetRoundRobinCursor(Request *request, ListElement *value)
{
    if (request != nullptr) {
        request->roundRobinCursor = value;
    }
    return 1;
}

ListElement *requestGetRoundRobinCursor(const Request *request)
{
    return request != nullptr ? request->roundRobinCursor : nullptr;
}

int requestSetRoundRobinCount(Request *request, int32_t value)
{
    if (request != nullptr) {
        // Stores the number as given; counting one more choice takes a get, an addition and a set.
        request->roundRobinCount = value;
    }
    return 1;
}

int32_t requestGetRoundRobinCount(const Request *request)
{
    // With a none request the count stays 0 however often it is set, so a limit based on it would
    // never be reached.
    return request != nullptr ? request->roundRobinCount : 0;
}

int requestSetHeldServer(Request *request, Server *value)
{
    if (request != nullptr) {
        // Changes the pointer alone, not the server's pending count. Settle the old server's
        // pending connection before overwriting or clearing it, or the request no longer knows
        // which server to report on.
        request->heldServer = value;
    }
    return 1;
}

Server *requestGetHeldServer(const Request *request)
{
    return request != nullptr ? request->heldServer : nullptr;
}

int requestSetHoldBody(Request *request, int hold)
{
    if (request != nullptr) {
        // Any nonzero value is stored as 1, so 5 and -1 both read back as 1.
        request->holdBody = hold != 0 ? 1 : 0;
    }
    return 1;
}

int requestGetHoldBody(const Request *request)
{
    // A none request reads as not holding its body writes.
    return request != nullptr ? request->holdBody : 0;
}
