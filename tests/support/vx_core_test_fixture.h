// A small core rig for the request-path tests: a Config with one server group of loopback
// back ends built through the configuration API, and requests taken through the core's steps
// with the fake web server (vx_fake_server.h) on the browser's side.
//
//     VxCoreRig rig;                                 // also installs the fake callback table
//     rig.addServer("s1", backend.port());
//     rig.finish();
//     VxFakeExchange browser({.method = "POST", .body = "a=1"});
//     ASSERT_EQ(VxCoreRequest(rig, browser).run(), 0);
//     EXPECT_EQ(browser.reply().body, "s1\n");   // and, at the request's end, browser.clean()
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
#include "vx_fake_server.h"
#include "vx_list.h"
#include "vx_request.h"
#include "vx_request_info.h"
#include "vx_server.h"
#include "vx_server_group.h"
#include "vx_test_backend.h"
#include "vx_test_util.h"
#include "vx_transport.h"

// One Config with one group; servers are added with addServer before the first request.
class VxCoreRig
{
  public:
    VxCoreRig()
    {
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
    VxFakeCallbacksScope callbacks_;
    Config *config_;
    ServerGroup *group_;
    std::vector<Server *> servers_;
};

// One request of `browser` through the core, set up as varnexHandleRequest does after the
// route match. The exchange must outlive it; at its end the callbacks must have been used
// as their contract says.
class VxCoreRequest
{
  public:
    VxCoreRequest(VxCoreRig &rig, VxFakeExchange &browser)
        : browser_(browser), info_(browser.info())
    {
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
        EXPECT_TRUE(browser_.clean());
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
    VxFakeExchange &browser_;
    RequestInfo *info_;
    Request request_;
    bool ended_ = false;
};

#endif
