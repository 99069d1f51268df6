// A sample workload-management library: the place to start when writing one's own.
//
// Rule: the servers are listed in a text file, one per line ("host port", optionally followed
// by "https"; '#' starts a comment). A client always goes to the same server: the one at
// position hash(client address) mod N, followed by the others in list order as fail-over
// choices. A request without a client address, or any request while the list is empty, is
// declined (the plug-in answers 404).
//
// The list file is named by the environment variable VX_WLM_SERVERS, or else is
// "wlm-servers.conf" beside the plug-in's configuration file. It is read again at every
// configuration load (vplInit); a file that cannot be read fails the initialisation, and the
// plug-in then routes that configuration without this library.
//
// The plug-in calls vplGetServerList from many threads at once, while a reload may be calling
// vplInit: the list is immutable once published, and a reload publishes a new one.
//
// Build: a shared object exporting only the three entry points (see platform/CMakeLists.txt);
// name it with an absolute path in the configuration:
//   <Property Name="WLMLibrary" Value="/opt/plugin/wlm/libvxwlmsample.so"/>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <memory>
#include <string>
#include <vector>

#include "vx_wlm.h"

// What the plug-in guarantees of each header record it hands over: a name text address
// followed by a value text address. This sample does not read them; a library that routes by
// a header or cookie would walk info->headers[0 .. info->numHeaders).
struct HtHeader {
    char *name;
    char *value;
};

namespace
{

struct Server {
    std::string host;
    int32_t port;
    int32_t protocol; // WLM_PROTOCOL_HTTPS or 1
};
struct ServerList {
    std::vector<Server> servers;
    const ServerList *replaced; // the list before this one
};

// The list in use. A list replaced by a reload is never freed (only chained behind the new
// one): a request on another thread may still be reading it. One small list per reload.
std::atomic<const ServerList *> currentList{nullptr};

std::string listFileFor(const char *configFile)
{
    const char *fromEnvironment = getenv("VX_WLM_SERVERS");
    if (fromEnvironment != nullptr && fromEnvironment[0] != '\0') {
        return fromEnvironment;
    }
    std::string path = configFile != nullptr ? configFile : "";
    size_t slash = path.rfind('/');
    return (slash == std::string::npos ? std::string(".") : path.substr(0, slash)) +
           "/wlm-servers.conf";
}

// Reads "host port [https]" lines. False when the file cannot be opened.
bool readList(const std::string &path, std::vector<Server> *servers, WlmLogFunction log)
{
    FILE *file = fopen(path.c_str(), "r");
    if (file == nullptr) {
        return false;
    }
    char line[512];
    int lineNumber = 0;
    while (fgets(line, sizeof line, file) != nullptr) {
        ++lineNumber;
        if (char *hash = strchr(line, '#')) {
            *hash = '\0';
        }
        char host[256];
        char protocol[16] = "http";
        int port = 0;
        int fields = sscanf(line, "%255s %d %15s", host, &port, protocol);
        if (fields <= 0) {
            continue; // blank line or comment
        }
        if (fields < 2 || port < 1 || port > 65535) {
            log(2, "wlm sample: %s line %d: expected \"host port [https]\"", path.c_str(),
                lineNumber);
            continue;
        }
        bool https = strcmp(protocol, "https") == 0;
        servers->push_back({host, port, https ? WLM_PROTOCOL_HTTPS : 1});
    }
    fclose(file);
    return true;
}

// FNV-1a: simple, stable across processes, and spreads nearby addresses.
uint32_t hashText(const char *text)
{
    uint32_t hash = 2166136261u;
    for (const char *p = text; *p != '\0'; ++p) {
        hash = (hash ^ static_cast<unsigned char>(*p)) * 16777619u;
    }
    return hash;
}

} // namespace

extern "C" {

VX_WLM_EXPORT void vplInit(WlmHttpInfo *info)
{
    info->rc = 1; // until the list is in place
    try {
        std::string path = listFileFor(info->configFile);
        auto list = std::make_unique<ServerList>();
        if (!readList(path, &list->servers, info->log)) {
            info->log(2, "wlm sample: cannot read the server list %s", path.c_str());
            return;
        }
        info->log(2, "wlm sample: %d servers from %s", static_cast<int>(list->servers.size()),
                  path.c_str());
        // vplInit calls do not overlap (one configuration load at a time).
        list->replaced = currentList.load(std::memory_order_acquire);
        currentList.store(list.release(), std::memory_order_release);
        info->rc = 0;
    } catch (const std::exception &) {
        // Nothing may be thrown into the plug-in: out of memory fails the initialisation.
        info->log(2, "wlm sample: out of memory while reading the server list");
    }
}

VX_WLM_EXPORT void vplGetServerList(WlmHttpInfo *info)
{
    const ServerList *list = currentList.load(std::memory_order_acquire);
    const std::vector<Server> *servers = list != nullptr ? &list->servers : nullptr;
    if (servers == nullptr || servers->empty() || info->remoteAddr == nullptr ||
        info->remoteAddr[0] == '\0') {
        info->log(1, "wlm sample: declining %s: no server or no client address",
                  info->uri != nullptr ? info->uri : "");
        info->rc = WLM_RC_DECLINE;
        return;
    }
    const size_t count = servers->size() < WLM_MAX_SERVERS ? servers->size() : WLM_MAX_SERVERS;
    const size_t first = hashText(info->remoteAddr) % servers->size();
    for (size_t i = 0; i < count; ++i) {
        const Server &server = (*servers)[(first + i) % servers->size()];
        info->servers[i].host = const_cast<char *>(server.host.c_str());
        info->servers[i].port = server.port;
        info->servers[i].protocol = server.protocol;
    }
    info->numServers = static_cast<int32_t>(count);
    info->rc = 0;
    info->log(1, "wlm sample: client %s goes to %s:%d", info->remoteAddr, info->servers[0].host,
              static_cast<int>(info->servers[0].port));
}

VX_WLM_EXPORT int vplHelloWorld(void)
{
    return 1; // the sample's version
}

} // extern "C"
