/*
 * Checks a transport on its own, without opening a connection: its initial state, its setters, the
 * properties it owns and the resolving of host name and port into a server address. Resolving
 * works on what the setters stored earlier, so host and port have to be set first and a later
 * change takes effect only when it is repeated. Each transport sits in an owning pointer, which
 * releases its strings, properties and address at the end of the test. Failures are checked
 * through the return value and the captured log line together.
 */
#include <arpa/inet.h>
#include <cstdint>
#include <netdb.h>
#include <netinet/in.h>
#include <string>

#include <gtest/gtest.h>

#include "vx_list.h"
#include "vx_log_capture.h"
#include "vx_memory.h"
#include "vx_property.h"
#include "vx_transport.h"

namespace
{

using TransportPtr = VxOwned<Transport, transportDestroy>;

TEST(Transport, StartsEmptyWithQueueAndLock)
{
    TransportPtr t(transportCreate());
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(transportGetHostname(t.get()), nullptr);
    EXPECT_EQ(transportGetProtocol(t.get()), nullptr);
    EXPECT_EQ(transportGetServerAddress(t.get()), nullptr);
    EXPECT_EQ(transportGetSecurityConfig(t.get()), nullptr);
    EXPECT_NE(transportGetStreamQueue(t.get()), nullptr);
    EXPECT_NE(transportGetStreamQueueMutex(t.get()), nullptr);
    ListElement *cursor = nullptr;
    EXPECT_EQ(transportGetFirstProperty(t.get(), &cursor), nullptr);
}

TEST(Transport, SettersCopyAndReplace)
{
    TransportPtr t(transportCreate());
    std::string host = "app1.example";
    ASSERT_EQ(transportSetHostname(t.get(), host.c_str()), 1);
    // Changes the caller's buffer after the call: the transport must have kept a copy and not the
    // pointer.
    host[0] = 'X';
    EXPECT_STREQ(transportGetHostname(t.get()), "app1.example");
    ASSERT_EQ(transportSetProtocol(t.get(), "https"), 1);
    // Whether a transport is secure follows the protocol set last, in either case of letters:
    // "https" gives 1, and replacing it by "HTTP" gives 0 again.
    EXPECT_EQ(transportIsSecure(t.get()), 1);
    ASSERT_EQ(transportSetProtocol(t.get(), "HTTP"), 1);
    EXPECT_EQ(transportIsSecure(t.get()), 0);
    EXPECT_EQ(transportSetPort(t.get(), 9080), 1);
    EXPECT_EQ(transportGetPort(t.get()), 9080);
    EXPECT_EQ(transportSetConnectionTTL(t.get(), 28), 1);
    EXPECT_EQ(transportGetConnectionTTL(t.get()), 28);
}

TEST(Transport, PropertiesAreOwnedNewestFirst)
{
    TransportPtr t(transportCreate());
    for (const char *name : {"Keyring", "Stashfile"}) {
        Property *p = propertyCreate();
        ASSERT_NE(p, nullptr);
        ASSERT_EQ(propertySetName(p, name), 1);
        // From here the transport owns the property, so the test does not destroy it.
        ASSERT_EQ(transportAddProperty(t.get(), p), 1);
    }
    ListElement *cursor = nullptr;
    // The property added last comes first, so code that stops at the first match finds the newest
    // one. The cursor carries the position from one call to the next.
    Property *first = transportGetFirstProperty(t.get(), &cursor);
    ASSERT_NE(first, nullptr);
    EXPECT_STREQ(propertyGetName(first), "Stashfile");
    Property *second = transportGetNextProperty(t.get(), &cursor);
    ASSERT_NE(second, nullptr);
    EXPECT_STREQ(propertyGetName(second), "Keyring");
    EXPECT_EQ(transportGetNextProperty(t.get(), &cursor), nullptr);
    // Released with the transport: ASan reports a leak otherwise.
}

struct ResolveCase {
    const char *host; // none: no host name set
    int32_t port;
    int expected;
    const char *message; // part of the error line, or none
};

TEST(Transport, ResolvesOnlyAHostNameAndAValidPort)
{
    // The ports lie on both sides of each limit: 1 and 65535 resolve, 0, -1 and 65536 do not. A
    // missing and an empty host name are refused with the same message.
    const ResolveCase cases[] = {
            {"127.0.0.1", 8080, 1, nullptr},
            {"127.0.0.1", 1, 1, nullptr},
            {"127.0.0.1", 65535, 1, nullptr},
            {"localhost", 80, 1, nullptr},
            // Without a host the resolver would hand out the loopback address.
            {nullptr, 80, 0, "Transport has no host name"},
            {"", 80, 0, "Transport has no host name"},
            {"127.0.0.1", 0, 0, "is not in 1..65535"},
            {"127.0.0.1", 65536, 0, "is not in 1..65535"},
            {"127.0.0.1", -1, 0, "is not in 1..65535"},
            {"no-such-host.invalid", 80, 0,
             "Failed to resolve address [no-such-host.invalid] "
             "and port [80], error "},
    };
    for (const ResolveCase &c : cases) {
        // Made anew for each case, so that a message from an earlier row cannot satisfy this one.
        LogCapture capture(LOG_ERROR);
        TransportPtr t(transportCreate());
        if (c.host != nullptr) {
            transportSetHostname(t.get(), c.host);
        }
        // The result is not checked here, because the range is enforced when the address is
        // resolved.
        transportSetPort(t.get(), c.port);
        EXPECT_EQ(transportSetServerAddress(t.get()), c.expected) << c.host << ":" << c.port;
        if (c.expected == 1) {
            const addrinfo *address = transportGetServerAddress(t.get());
            ASSERT_NE(address, nullptr);
            EXPECT_EQ(address->ai_socktype, SOCK_STREAM);
        } else {
            // A failed attempt must leave no address behind that a caller could connect to.
            EXPECT_EQ(transportGetServerAddress(t.get()), nullptr);
            EXPECT_TRUE(capture.contains(c.message)) << c.message;
        }
    }
}

TEST(Transport, ResolvingAgainReplacesTheAddress)
{
    TransportPtr t(transportCreate());
    transportSetHostname(t.get(), "127.0.0.1");
    transportSetPort(t.get(), 8080);
    ASSERT_EQ(transportSetServerAddress(t.get()), 1);
    // Setting the port does not alter the address already resolved; the second resolving brings
    // 8081 into it and replaces the first address.
    transportSetPort(t.get(), 8081);
    ASSERT_EQ(transportSetServerAddress(t.get()), 1);
    const addrinfo *address = transportGetServerAddress(t.get());
    ASSERT_NE(address, nullptr);
    // The cast below is valid for IPv4 addresses alone, so the family is asserted first. The port
    // is stored in network byte order, hence ntohs.
    ASSERT_EQ(address->ai_family, AF_INET);
    EXPECT_EQ(ntohs(reinterpret_cast<const sockaddr_in *>(address->ai_addr)->sin_port), 8081);
}

TEST(Transport, HostNamesAreEscapedInLogLines)
{
    // Captures from trace level up, as the line that reports the new host name is not an error.
    LogCapture capture(LOG_TRACE);
    TransportPtr t(transportCreate());
    transportSetHostname(t.get(), "evil\nERROR: forged");
    // The line feed is written as the four characters \x0a, so the host name stays on one log line
    // and "ERROR: forged" cannot pass for an entry of its own.
    EXPECT_TRUE(capture.contains("Setting the hostname evil\\x0aERROR: forged"));
}

} // namespace
