// One exchange with an application server: the request, the response, the stream it runs on
// and the retry accounting. Lives in the request's pool and is never freed on its own.
#ifndef LIB_HTCLIENT_H
#define LIB_HTCLIENT_H

struct HtClient;
struct HtRequest;
struct HtResponse;
struct MPool;
struct Stream;

// New client with a request and a response of `maxHeaders` headers each, no stream, no
// retry limit. None when any of them cannot be created.
[[nodiscard]] HtClient *htclientCreate(MPool *pool, int maxHeaders);
// Client for an ESI sub-request in the same pool: a duplicate of the request (without its
// post buffer), a new response, no stream, the retry limit copied. None on failure.
[[nodiscard]] HtClient *htclientDup(const HtClient *existing);

HtRequest *htclientGetRequest(const HtClient *client);
HtResponse *htclientGetResponse(const HtClient *client);
Stream *htclientGetStream(const HtClient *client);
// Stores `stream`; the client owns it from now on. A different stream held before is
// destroyed (its connection closed); setting the one it already holds changes nothing.
// 0 for a null client, else 1.
int htclientSetStream(HtClient *client, Stream *stream);
// Hands the stream back without destroying it (to the keep-alive queue) and forgets it, so
// no later call can destroy a connection another request may already be using. The
// stream, or none.
Stream *htclientDetachStream(HtClient *client);

// −1 unlimited (the initial value), 0 none, n > 0 at most n; 0 for a null client.
int htclientGetRetryLimit(const HtClient *client);
void htclientSetRetryLimit(HtClient *client, int limit);
// 1 when another retry may be made (a null client or a negative limit always), else 0.
int htclientRetryAllowed(const HtClient *client);
int htclientGetRetryCount(const HtClient *client);
// The new count; 0 for a null client.
int htclientIncrementRetryCount(HtClient *client);

#endif
