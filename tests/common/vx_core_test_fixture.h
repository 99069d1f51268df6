// A small core rig for the request-path tests: a Config with one server group of loopback
// back ends built through the configuration API, and a callback table standing in for the
// web server that records what the browser would receive.
#ifndef VX_CORE_TEST_FIXTURE_H
#define VX_CORE_TEST_FIXTURE_H

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "lib_htclient.h"
#include "lib_htrequest.h"
#include "lib_htresponse.h"
#include "vx_common.h"
#include "vx_config.h"
#include "vx_list.h"
#include "vx_request.h"
#include "vx_request_info.h"
#include "vx_server.h"
#include "vx_server_group.h"
#include "vx_test_backend.h"
#include "vx_test_util.h"
#include "vx_transport.h"

// What the browser side of one request sees and supplies.
struct VxFakeBrowser {
    VxTestHeaders headers;     // the browser's request headers
    std::string body;          // the browser's request body
    size_t bodyOffset = 0;     //
    int status = 0;            // written by writeHeaders
    VxTestHeaders respHeaders; //
    std::string respBody;      // unless countOnly
    bool countOnly = false;    // huge bodies: only count and checksum
    uint64_t respBytes = 0;
    uint64_t respChecksum = VX_TEST_CHECKSUM_INIT;
    std::vector<int> pieceSizes;
    int failWriteAfterBytes = -1; // writeBody answers 7 once this many bytes went out
    int headerCalls = 0;
    std::vector<int> states;
    // extended information
    const char *remoteAddr = "192.0.2.7";
    const char *remoteHost = nullptr;
    const char *scheme = "http";
    const char *isSecure = nullptr;
    const char *clientCert = nullptr;
    const char *serverPort = "80";
};

inline VxFakeBrowser *vxFakeOf(RequestInfo *info)
{
    return static_cast<VxFakeBrowser *>(info->callbackArg);
}

inline VxCallbacks *vxFakeCallbacks()
{
    static VxCallbacks table = {
            // getHeaders: the adapter drops "$" names when asked to
            [](RequestInfo *info, HtRequest *request, int removeSpecial) noexcept -> int {
                for (auto &[name, value] : vxFakeOf(info)->headers) {
                    if (removeSpecial != 0 && !name.empty() && name[0] == '$') {
                        continue;
                    }
                    htrequestSetHeader(request, name.c_str(), value.c_str());
                }
                return 0;
            },
            [](RequestInfo *info) noexcept -> int {
                VxFakeBrowser *b = vxFakeOf(info);
                info->extRequestInfo.remoteAddr = b->remoteAddr;
                info->extRequestInfo.remoteHost = b->remoteHost;
                info->extRequestInfo.scheme = b->scheme;
                info->extRequestInfo.isSecure = b->isSecure;
                info->extRequestInfo.clientCert = b->clientCert;
                info->extRequestInfo.serverPort = b->serverPort;
                return 0;
            },
            [](RequestInfo *info, char *buffer, int size, int *bytesRead) noexcept -> int {
                VxFakeBrowser *b = vxFakeOf(info);
                size_t n = std::min(static_cast<size_t>(size), b->body.size() - b->bodyOffset);
                memcpy(buffer, b->body.data() + b->bodyOffset, n);
                b->bodyOffset += n;
                *bytesRead = static_cast<int>(n);
                return 0;
            },
            [](RequestInfo *info, HtResponse *response) noexcept -> int {
                VxFakeBrowser *b = vxFakeOf(info);
                ++b->headerCalls;
                b->status = htresponseGetReturnCode(response);
                for (int i = 0; i < htresponseGetNumHeaders(response); ++i) {
                    HtHeader *h = htresponseGetHeaderAtIndex(response, i);
                    b->respHeaders.emplace_back(htheaderGetName(h), htheaderGetValue(h));
                }
                return 0;
            },
            [](RequestInfo *info, const char *data, int length) noexcept -> int {
                VxFakeBrowser *b = vxFakeOf(info);
                if (b->failWriteAfterBytes >= 0 &&
                    b->respBytes >= static_cast<uint64_t>(b->failWriteAfterBytes)) {
                    return 7;
                }
                b->pieceSizes.push_back(length);
                b->respBytes += static_cast<uint64_t>(length);
                b->respChecksum =
                        vxTestChecksum(b->respChecksum, data, static_cast<size_t>(length));
                if (!b->countOnly) {
                    b->respBody.append(data, static_cast<size_t>(length));
                }
                return 0;
            },
            [](RequestInfo *info, int state) noexcept -> int {
                vxFakeOf(info)->states.push_back(state);
                return 0;
            },
    };
    return &table;
}

// One Config with one group; servers are added with addServer before the first request.
class VxCoreRig
{
  public:
    VxCoreRig()
    {
        vxCallbacks = vxFakeCallbacks();
        config_ = configCreate();
        group_ = serverGroupCreate();
        serverGroupSetName(group_, "cluster");
        serverGroupSetRetryInterval(group_, 60);
        configAddServerGroup(config_, group_);
    }
    ~VxCoreRig()
    {
        configDestroy(config_);
    }
    VxCoreRig(const VxCoreRig &) = delete;
    VxCoreRig &operator=(const VxCoreRig &) = delete;

    // A server named `name` with a plain transport to 127.0.0.1:`port`.
    Server *addServer(const char *name, uint16_t port, const char *cloneID = nullptr)
    {
        Server *server = serverCreate();
        serverSetName(server, name);
        if (cloneID != nullptr) {
            serverSetCloneID(server, cloneID);
        }
        Transport *t = transportCreate();
        transportSetHostname(t, "127.0.0.1");
        transportSetPort(t, port);
        transportSetProtocol(t, "HTTP");
        transportSetConnectionTTL(t, 28);
        EXPECT_EQ(serverAddTransport(server, t, nullptr, 0, nullptr, nullptr, 0, 0, 0), 1);
        serverGroupAddServer(group_, server);
        servers_.push_back(server);
        return server;
    }
    // Primary list in the given order (references, no destroy function).
    void setPrimary(const std::vector<Server *> &servers)
    {
        List *list = listCreate();
        for (Server *s : servers) {
            listAddToTail(list, s);
        }
        serverGroupSetPrimaryServerList(group_, list);
    }
    void finish()
    {
        normalizeServerGroupWeights(group_);
        ensureLoneServerFailover(group_);
    }

    Config *config() const
    {
        return config_;
    }
    ServerGroup *group() const
    {
        return group_;
    }
    Transport *transportOf(Server *server)
    {
        ListElement *c = nullptr;
        return serverGetFirstTransport(server, &c);
    }

  private:
    Config *config_;
    ServerGroup *group_;
    std::vector<Server *> servers_;
};

// One request through the core, set up as varnexHandleRequest does after the route match.
class VxCoreRequest
{
  public:
    VxCoreRequest(VxCoreRig &rig, VxFakeBrowser &browser, const char *method = "GET",
                  const char *uri = "/app/x", time_t now = 1000000)
        : rig_(rig)
    {
        info_ = requestInfoCreate();
        info_->method = method;
        info_->uri = uri;
        info_->encodedUri = uri;
        info_->hostname = "apphost";
        info_->port = 80;
        info_->requestTime = now;
        info_->callbackArg = &browser;
        requestInit(&request_);
        requestSetRequestInfo(&request_, info_);
        requestSetConfig(&request_, rig.config());
        requestSetServerGroup(&request_, rig.group());
        requestSetAffinityCookie(&request_, "JSESSIONID");
        requestSetAffinityURL(&request_, "jsessionid");
        vxCallbacks->getExtendedInfo(info_);
    }
    ~VxCoreRequest()
    {
        end();
        requestInfoDestroy(info_);
    }
    VxCoreRequest(const VxCoreRequest &) = delete;
    VxCoreRequest &operator=(const VxCoreRequest &) = delete;

    int createClient(int removeSpecial = 1, int64_t postSizeLimit = -1)
    {
        return varnexCreateClient(&request_, removeSpecial, postSizeLimit);
    }
    // The request handler, then the close-on-failure rule of varnexHandleRequest.
    int handle()
    {
        int rc = varnexRequestHandler(&request_);
        if (rc != 0) {
            varnexCloseConnection(&request_);
        }
        return rc;
    }
    // Both steps with the defaults: the first non-zero result, else 0.
    int run()
    {
        int rc = createClient();
        return rc != 0 ? rc : handle();
    }
    void end()
    {
        if (!ended_) {
            // The rig owns the Config: no reference is held.
            requestSetConfig(&request_, nullptr);
            varnexEndRequest(&request_);
            ended_ = true;
        }
    }
    Request *request()
    {
        return &request_;
    }
    RequestInfo *info()
    {
        return info_;
    }
    HtRequest *outgoing()
    {
        return htclientGetRequest(requestGetClient(&request_));
    }

  private:
    VxCoreRig &rig_;
    RequestInfo *info_;
    Request request_;
    bool ended_ = false;
};

#endif
