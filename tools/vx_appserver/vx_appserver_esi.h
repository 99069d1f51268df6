#ifndef VX_APPSERVER_ESI_H
#define VX_APPSERVER_ESI_H

// The ESI side of the sample application server: the invalidation servlet that the module's
// monitors connect to, and an admin listener on loopback that sends the servlet's messages to
// every connected monitor and shows what the module replied.
//
// The byte format: big-endian integers; a string is a 16-bit length and its bytes. The
// servlet sends an int message type (1 pid, 2 gather with an int bit set, 3 reset counters,
// 4 invalidate all, 5 invalidate a dependency ID given as a string); the module answers 1
// with an int pid and 2 with int 2, (tag, value) pairs, (12, string, 6) per cache entry and
// int 6.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

inline constexpr std::string_view appServletPath = "/_OstrelleEsi/esiInvalidator";

// ---- The byte format (no I/O; unit tested) ----

void appEsiPut32(std::string *out, int32_t value);
// One message from the servlet: type, then for 2 the bit set, for 5 the string (at most
// 32767 bytes; longer ones are cut).
std::string appEsiMessage(int32_t type, int32_t gatherWhat, std::string_view id);

// A reply being decoded from the module's bytes.
struct AppEsiReply {
    bool gather;      // a gather reply is expected, else a pid
    std::string raw;  // the reply's bytes as they came
    std::string text; // decoded, one "name: value" line per item
    int state;        // internal
    int32_t tag;      // internal
    uint32_t need;    // internal: bytes still wanted for the current item
    std::string item; // internal: the current item's bytes
};

void appEsiReplyStart(AppEsiReply *reply, bool gather);
// Takes data[0, len); *used is how many belonged to the reply. 1 when the reply is complete,
// 0 when more is needed, -1 when the bytes are not a valid reply.
int appEsiReplyFeed(AppEsiReply *reply, const char *data, size_t len, size_t *used);

// ---- The servlet and the admin listener ----

// Status the servlet answers with (200 unless a test asks for a failure).
void appEsiSetServletStatus(int status);
// Takes over a connection whose request head for the servlet path was read: `pending` holds
// the bytes read after the head, `headers` the request's header lines. The connection must
// be blocking. False when no thread could be started (the caller closes fd).
bool appEsiServletTake(int fd, std::string_view pending, std::string headers);
// Starts the admin listener on 127.0.0.1:port (0 picks one); its address is printed as
// "admin listening on ADDRESS". False on failure (printed).
bool appEsiAdminStart(int port);
// Closes every servlet connection and stops the admin listener.
void appEsiStop();

// ---- ESI pages ----

// For a target under /esi/: 1 with the body and the Surrogate-Control value filled in; 0
// for other targets. /esi/page includes the fragments news and weather; /esi/frag/ID is a
// fragment of dependency ID ID, cached under its URL, whose body counts the fetches.
int appEsiPage(std::string_view target, std::string_view server, std::string *body,
               std::string *surrogateControl);

#endif
