/*
 * Ties a request, its response and the stream between them into one object taken from a memory
 * pool, and counts the retries spent on it. Creation builds the request and the response before
 * filling in the rest, so a client that is returned has both. The caller attaches a stream
 * afterwards and can replace or detach it between attempts. The retry calls only keep count: the
 * caller asks whether another attempt is allowed and increments the count itself.
 */
#include "lib_htclient.h"

#include <type_traits>

#include "lib_htrequest.h"
#include "lib_htresponse.h"
#include "lib_mpool.h"
#include "lib_stream.h"
#include "vx_log.h"

struct HtClient {
    HtRequest *request;
    HtResponse *response;
    Stream *stream; // owned while set
    MPool *pool;
    int retryLimit;
    int retryCount;
};
// The zeroed bytes from mpoolCalloc must already form a valid client: no constructor runs, and the
// null stream and zero count are relied on.
static_assert(std::is_trivial_v<HtClient>);

HtClient *htclientCreate(MPool *pool, int maxHeaders)
{
    VX_TRACE("lib_htclient: htclientCreate: Creating the client with no stream");
    auto *client = static_cast<HtClient *>(mpoolCalloc(pool, 1, sizeof(HtClient)));
    if (client == nullptr) {
        return nullptr;
    }
    client->request = htrequestCreate(pool, maxHeaders);
    client->response = htresponseCreate(pool, maxHeaders);
    if (client->request == nullptr || client->response == nullptr) {
        return nullptr;
    }
    client->pool = pool;
    client->retryLimit = -1;
    return client;
}

// The retry count starts at 0 again, as the zeroed allocation leaves it; only the limit is
// inherited.
HtClient *htclientDup(const HtClient *existing)
{
    VX_DEBUG("lib_htclient: htclientCreate: Creating the client with no stream");
    if (existing == nullptr) {
        return nullptr;
    }
    auto *client = static_cast<HtClient *>(mpoolCalloc(existing->pool, 1, sizeof(HtClient)));
    if (client == nullptr) {
        return nullptr;
    }
    client->request = htrequestDup(existing->request);
    client->response = htresponseCreate(existing->pool, htrequestGetMaxHeaders(existing->request));
    if (client->request == nullptr || client->response == nullptr) {
        return nullptr;
    }
    VX_DEBUG("lib_htclient: Initializing response object from ESI inherited request object");
    client->pool = existing->pool;
    client->retryLimit = existing->retryLimit;
    return client;
}

HtRequest *htclientGetRequest(const HtClient *client)
{
    return client != nullptr ? client->request : nullptr;
}

HtResponse *htclientGetResponse(const HtClient *client)
{
    return client != nullptr ? client->response : nullptr;
}

Stream *htclientGetStream(const HtClient *client)
{
    return client != nullptr ? client->stream : nullptr;
}

int htclientSetStream(HtClient *client, Stream *stream)
{
    if (client == nullptr) {
        return 0;
    }
    if (client->stream == stream) {
        return 1; // destroying it would leave the client holding a dangling stream
    }
    // Passing none here destroys the held stream; call htclientDetachStream first to keep the
    // connection.
    destroyStream(client->stream);
    client->stream = stream;
    return 1;
}

Stream *htclientDetachStream(HtClient *client)
{
    if (client == nullptr) {
        return nullptr;
    }
    Stream *stream = client->stream;
    client->stream = nullptr;
    return stream;
}

int htclientGetRetryLimit(const HtClient *client)
{
    return client != nullptr ? client->retryLimit : 0;
}

void htclientSetRetryLimit(HtClient *client, int limit)
{
    if (client != nullptr) {
        client->retryLimit = limit;
    }
}

int htclientRetryAllowed(const HtClient *client)
{
    if (client == nullptr || client->retryLimit < 0) {
        return 1;
    }
    if (client->retryLimit == 0) {
        return 0;
    }
    // With limit 2, counts 0 and 1 allow a retry and count 2 refuses it, provided the caller
    // increments once per retry.
    return client->retryCount < client->retryLimit ? 1 : 0;
}

int htclientGetRetryCount(const HtClient *client)
{
    return client != nullptr ? client->retryCount : 0;
}

int htclientIncrementRetryCount(HtClient *client)
{
    if (client == nullptr) {
        return 0;
    }
    return ++client->retryCount;
}
