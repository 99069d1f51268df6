/*
 * Resolves a proxy's configured name once into binary addresses, then decides whether a peer is
 * that proxy by comparing bytes. Setting the name reduces each IPv4 or IPv6 answer to a family and
 * its bytes, and the match brings the peer's text into the same form, so spelling differences do
 * not count. The name has to be set first: a record without addresses matches nobody. Each record
 * owns its texts and its address array, and a new name discards those of the earlier one. Nothing
 * here takes a lock, so callers must keep a name change apart from matches on the same record.
 */
#include "vx_trusted_proxy.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <type_traits>

#include "vx_log.h"
#include "vx_memory.h"

namespace
{

// A resolved address in comparable form: 4 bytes for IPv4 (mapped IPv6 included), 16 for IPv6.
struct TproxyAddress {
    // AF_INET or AF_INET6; decides how many of the bytes count.
    int family;
    // In network order; an IPv4 address fills the first 4 and leaves the rest zero.
    uint8_t bytes[16];
};
// Records are made with calloc and cleared with memset, so no constructor runs; a member that
// needs one must not be added.
static_assert(std::is_trivial_v<TproxyAddress>);

} // namespace

struct Tproxy {
    char *hostname;
    // Text form of the resolver's first result; can be null although `addresses` has entries.
    char *address;
    TproxyAddress *addresses;
    // Slots filled, which can be fewer than were allocated.
    int addressCount;
};
static_assert(std::is_trivial_v<Tproxy>);

namespace
{

// Reads 12 bytes of a 16-byte address: ten zeros and two 0xff mark an IPv4 address carried in
// IPv6.
bool isV4Mapped(const uint8_t *b)
{
    static constexpr uint8_t prefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    return memcmp(b, prefix, sizeof prefix) == 0;
}

void setV6(TproxyAddress *out, const uint8_t *b)
{
    if (isV4Mapped(b)) {
        out->family = AF_INET;
        memcpy(out->bytes, b + 12, 4);
    } else {
        out->family = AF_INET6;
        memcpy(out->bytes, b, 16);
    }
}

// Numeric text to comparable form; false for anything that is not a numeric address.
bool parseNumeric(const char *text, TproxyAddress *out)
{
    memset(out, 0, sizeof *out);
    in_addr v4;
    // inet_pton returns 1 only for a complete numeric address and asks no resolver, so "proxy1" or
    // "10.1" fails both attempts.
    if (inet_pton(AF_INET, text, &v4) == 1) {
        out->family = AF_INET;
        memcpy(out->bytes, &v4, 4);
        return true;
    }
    in6_addr v6;
    if (inet_pton(AF_INET6, text, &v6) == 1) {
        setV6(out, v6.s6_addr);
        return true;
    }
    return false;
}

// Leaves the host name alone. The pointers are nulled so that a later call or the destruction does
// not free them twice.
void clearAddresses(Tproxy *tproxy)
{
    free(tproxy->address);
    tproxy->address = nullptr;
    free(tproxy->addresses);
    tproxy->addresses = nullptr;
    tproxy->addressCount = 0;
}

struct AddrInfoFree {
    void operator()(addrinfo *ai) const noexcept
    {
        freeaddrinfo(ai);
    }
};

} // namespace

Tproxy *tproxyCreate()
{
    VX_DEBUG("vx_trusted_proxy: tproxyCreate: Creating trusted proxy server");
    auto *tproxy = static_cast<Tproxy *>(calloc(1, sizeof(Tproxy)));
    if (tproxy == nullptr) {
        VX_ERROR("vx_trusted_proxy: tproxyCreate: Failed to create trusted proxy server");
    }
    return tproxy;
}

// May block while the resolver works. The old name and addresses go before the new ones are known,
// so a failed change does not leave the earlier proxy matching; a null text returns before that
// and changes nothing.
int tproxySetHostname(Tproxy *tproxy, const char *text)
{
    if (tproxy == nullptr) {
        return 0;
    }
    VX_DEBUG("vx_trusted_proxy: tproxySetHostname: setting proxy server hostname |%s|",
             text != nullptr ? text : "(null)");
    if (text == nullptr) {
        VX_DEBUG("vx_trusted_proxy: tproxySetHostname: hostname is NULL");
        return 0;
    }
    free(tproxy->hostname);
    tproxy->hostname = nullptr;
    clearAddresses(tproxy);

    // A private copy, because cutting the brackets writes into the text.
    VxMalloced<char> copy(strdup(text));
    if (!copy) {
        return 0;
    }
    char *name = copy.get();
    // "[2001:db8::1]:80" becomes "2001:db8::1": the start moves past '[' and the ']' is
    // overwritten, which also drops what follows it. The resolver does not take the brackets.
    if (name[0] == '[') {
        ++name;
        char *close = strchr(name, ']');
        if (close == nullptr) {
            VX_ERROR("vx_trusted_proxy: tproxySetHostname: invalid IPv6 format |%s|", text);
            return 0;
        }
        *close = '\0';
    }
    // Copied again because `name` may point one character into `copy`, which is freed on return.
    tproxy->hostname = strdup(name);
    if (tproxy->hostname == nullptr) {
        return 0;
    }

    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    // One socket type keeps the resolver from repeating an address for each type.
    hints.ai_socktype = SOCK_STREAM;
    addrinfo *found = nullptr;
    int rc = getaddrinfo(tproxy->hostname, nullptr, &hints, &found);
    std::unique_ptr<addrinfo, AddrInfoFree> results(found);
    if (rc != 0) {
        VX_ERROR("vx_trusted_proxy: tproxySetHostname: Failed to resolve address [%s], error %d",
                 text, rc);
        return 0;
    }
    // Counts results of any family, so it is an upper bound for the slots needed.
    int count = 0;
    for (addrinfo *ai = found; ai != nullptr; ai = ai->ai_next) {
        ++count;
    }
    tproxy->addresses = static_cast<TproxyAddress *>(calloc(count, sizeof(TproxyAddress)));
    if (tproxy->addresses == nullptr) {
        return 0;
    }
    for (addrinfo *ai = found; ai != nullptr; ai = ai->ai_next) {
        // The next free slot; the count moves only after a slot is filled. With results IPv4,
        // another family, IPv6, slots 0 and 1 are used and the third stays empty.
        TproxyAddress *slot = &tproxy->addresses[tproxy->addressCount];
        if (ai->ai_family == AF_INET) {
            const auto *sin = reinterpret_cast<const sockaddr_in *>(ai->ai_addr);
            slot->family = AF_INET;
            memcpy(slot->bytes, &sin->sin_addr, 4);
        } else if (ai->ai_family == AF_INET6) {
            setV6(slot, reinterpret_cast<const sockaddr_in6 *>(ai->ai_addr)->sin6_addr.s6_addr);
        } else {
            continue;
        }
        ++tproxy->addressCount;
    }

    // The presentation form of the first result; absent when it is of another family.
    char text46[INET6_ADDRSTRLEN] = "";
    // Taken from the resolver's result, so a mapped address keeps its IPv6 spelling here although
    // its slot holds the IPv4 form.
    const void *first = nullptr;
    if (found->ai_family == AF_INET) {
        first = &reinterpret_cast<const sockaddr_in *>(found->ai_addr)->sin_addr;
    } else if (found->ai_family == AF_INET6) {
        first = &reinterpret_cast<const sockaddr_in6 *>(found->ai_addr)->sin6_addr;
    }
    if (first != nullptr) {
        if (inet_ntop(found->ai_family, first, text46, sizeof text46) == nullptr) {
            VX_ERROR("vx_trusted_proxy: tproxySetHostname : Failed to resolve hostname [%s] to "
                     "IP, error=%d",
                     text, errno);
            // Drops the addresses already stored, so a call that returns 0 leaves nothing to
            // match.
            clearAddresses(tproxy);
            return 0;
        }
        tproxy->address = strdup(text46);
        if (tproxy->address == nullptr) {
            clearAddresses(tproxy);
            return 0;
        }
    }
    VX_DEBUG("vx_trusted_proxy: tproxySetHostname : Proxy server hostname/IP : [%s] | [%s]", text,
             tproxy->address != nullptr ? tproxy->address : "(null)");
    return 1;
}

const char *tproxyGetHostname(const Tproxy *tproxy)
{
    return tproxy != nullptr ? tproxy->hostname : nullptr;
}

const char *tproxyGetAddress(const Tproxy *tproxy)
{
    return tproxy != nullptr ? tproxy->address : nullptr;
}

int tproxyMatchesAddress(const Tproxy *tproxy, const char *remoteAddr)
{
    if (tproxy == nullptr || remoteAddr == nullptr) {
        return 0;
    }
    TproxyAddress peer;
    if (!parseNumeric(remoteAddr, &peer)) {
        return 0;
    }
    // Only the bytes of the peer's family are compared. "2001:DB8:0::1" and "2001:db8::1" parse to
    // the same 16 bytes and so are equal.
    size_t length = peer.family == AF_INET ? 4 : 16;
    for (int i = 0; i < tproxy->addressCount; ++i) {
        const TproxyAddress &a = tproxy->addresses[i];
        if (a.family == peer.family && memcmp(a.bytes, peer.bytes, length) == 0) {
            return 1;
        }
    }
    return 0;
}

int tproxyDestroy(Tproxy *tproxy)
{
    if (tproxy == nullptr) {
        return 1;
    }
    VX_DEBUG("vx_trusted_proxy: tproxyDestroy: Destroying tproxy : |%s|",
             tproxy->hostname != nullptr ? tproxy->hostname : "(null)");
    free(tproxy->hostname);
    clearAddresses(tproxy);
    free(tproxy);
    VX_DEBUG("vx_trusted_proxy: tproxyDestroy: Destroyed trusted proxy.");
    return 1;
}
