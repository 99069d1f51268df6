/*
 * Keeps a host name, its compiled pattern and a port together as one object. vhostCreate starts it
 * as the wildcard host on port 80; vhostSetHostname then splits a text into host and port and
 * rebuilds name, pattern, score and exact-match number as a unit. The getters lend pointers that
 * the object still owns, so these end with the next vhostSetHostname or with vhostDestroy. No
 * function locks, so callers must not change a vhost while other threads read it.
 */
#include "vx_vhost.h"

#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <type_traits>

#include "lib_pattern.h"
#include "vx_log.h"
#include "vx_memory.h"

struct Vhost {
    char *hostname;   // owned; none for the wildcard host "*"
    int32_t port;     // -1: any port
    Pattern *pattern; // of the host name; none for the wildcard host
    // 1 for the wildcard, the pattern's score for a named host, or whatever vhostSetScore stored
    // last; setting a host name overwrites it.
    int32_t score;
    int32_t exactMatch;
};
// Objects come from calloc and go with free, so a member that needed a constructor or destructor
// would never get it run.
static_assert(std::is_trivial_v<Vhost>);

namespace
{

// Decimal value of the leading digits (sign and leading blanks allowed), 0 without digits or
// when it does not fit in 32 bits.
int32_t portFromText(const char *text)
{
    // strtol does not clear errno, so an ERANGE left by an earlier call would be taken for this
    // one. "8080x" gives 8080; "x", or the empty text after "host:", gives 0.
    errno = 0;
    char *end = nullptr;
    long value = strtol(text, &end, 10);
    if (end == text) {
        return 0;
    }
    if (errno == ERANGE || value < INT32_MIN || value > INT32_MAX) {
        VX_WARN("vx_vhost: vhostSetHostname: Port out of range; using 0");
        return 0;
    }
    return static_cast<int32_t>(value);
}

} // namespace

Vhost *vhostCreate()
{
    auto *vhost = static_cast<Vhost *>(calloc(1, sizeof(Vhost)));
    if (vhost == nullptr) {
        VX_ERROR("vx_vhost: vhostCreate: Failed to create vhost");
        return nullptr;
    }
    vhost->port = 80;
    vhost->score = 1;
    return vhost;
}

int vhostSetHostname(Vhost *vhost, const char *text)
{
    if (vhost == nullptr || text == nullptr) {
        return 0;
    }
    // The old name goes before the text is copied, so text must not point into this vhost's own
    // name.
    free(vhost->hostname);
    vhost->hostname = nullptr;
    patternDestroy(vhost->pattern);
    vhost->pattern = nullptr;
    // Until a named host is compiled the vhost scores as the wildcard does; a second call
    // starts again from there.
    vhost->score = 1;
    vhost->exactMatch = 0;

    VxMalloced<char> copy(strdup(text));
    if (!copy) {
        VX_ERROR("vx_vhost: vhostSetHostname: Failed to copy the host name");
        return 0;
    }
    char *host = copy.get();
    char *separator = nullptr;
    // "[::1]:9080" is cut at the bracket to "::1", and the separator is searched only behind it,
    // so the address's own colons are not taken for the start of a port.
    if (host[0] == '[') {
        char *close = strchr(host, ']');
        if (close == nullptr) {
            VX_ERROR("vx_vhost: vhostSetHostname: invalid IPv6 format |%s|", text);
            return 0;
        }
        *close = '\0';
        separator = strchr(close + 1, ':');
        ++host;
    } else {
        separator = strchr(host, ':');
    }
    if (separator != nullptr) {
        *separator = '\0';
        vhost->port = separator[1] == '*' ? -1 : portFromText(separator + 1);
    }

    if (strcmp(host, "*") != 0) {
        vhost->hostname = strdup(host);
        if (vhost->hostname == nullptr) {
            VX_ERROR("vx_vhost: vhostSetHostname: Failed to copy the host name");
            return 0;
        }
        // Locals, so that score 1 and exact match 0 stay in place when the pattern cannot be
        // compiled.
        int score = 0;
        int exact = 0;
        vhost->pattern = patternCreate(host, &score, &exact);
        if (vhost->pattern == nullptr) {
            VX_ERROR("vx_vhost: vhostSetHostname: Failed to compile the host name |%s|", text);
            return 0;
        }
        vhost->score = score;
        vhost->exactMatch = exact;
    }
    VX_TRACE("vx_vhost: vhostSetHostname: Setting the hostname: |%s|; score: %d; exact match: %d",
             vhost->hostname != nullptr ? host : "*", vhost->score, vhost->exactMatch);
    return 1;
}

int vhostSetPort(Vhost *vhost, int port)
{
    if (vhost != nullptr) {
        vhost->port = port;
    }
    return 1;
}

const char *vhostGetHostname(const Vhost *vhost)
{
    return vhost != nullptr ? vhost->hostname : nullptr;
}

int vhostGetPort(const Vhost *vhost)
{
    return vhost != nullptr ? vhost->port : 0;
}

int vhostGetScore(const Vhost *vhost)
{
    return vhost != nullptr ? vhost->score : 0;
}

int vhostSetScore(Vhost *vhost, int score)
{
    if (vhost == nullptr) {
        return 0;
    }
    vhost->score = score;
    return 1;
}

int vhostGetExactMatch(const Vhost *vhost)
{
    return vhost != nullptr ? vhost->exactMatch : 0;
}

const Pattern *vhostGetPattern(const Vhost *vhost)
{
    return vhost != nullptr ? vhost->pattern : nullptr;
}

// A VhostGroup's list uses this as its destroy function, so a vhost that a group owns must not be
// destroyed separately.
int vhostDestroy(Vhost *vhost)
{
    if (vhost != nullptr) {
        free(vhost->hostname);
        patternDestroy(vhost->pattern);
        free(vhost);
    }
    return 1;
}
