// Request threads calling a workload-management library while reloads swap the library, drop
// it and name it again: every request is served by the server it asked for (or, while the
// configuration has no library, by the group), and no call ever finds the entry points empty.
#include <atomic>
#include <dlfcn.h>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "vx_common.h"
#include "vx_fake_server.h"
#include "vx_log_capture.h"
#include "vx_test_backend.h"
#include "vx_test_config.h"
#include "vx_wlm.h"

namespace
{

// Opening a library that is already loaded yields the same instance, so this reads the counters
// that the plug-in's own calls advance. The handle is not closed, which keeps the library and its
// counts in memory. A missing library or function gives -1.
int libraryCounter(const char *path, const char *name)
{
    void *handle = dlopen(path, RTLD_LAZY | RTLD_GLOBAL);
    auto counter = handle != nullptr ? reinterpret_cast<int (*)()>(dlsym(handle, name)) : nullptr;
    return counter != nullptr ? counter() : -1;
}

// The generation number in the trailing comment makes each text differ from the others, even when
// the library is the same. An empty library name leaves the property out altogether.
std::string configText(const std::string &library, uint16_t groupPort, int generation)
{
    std::string property =
            library.empty() ? "" : "<Property Name=\"WLMLibrary\" Value=\"" + library + "\"/>";
    return "<Config RefreshInterval=\"-1\">" + property +
           "<VirtualHostGroup Name=\"v\"><VirtualHost Name=\"*:80\"/></VirtualHostGroup>"
           "<UriGroup Name=\"u\"><Uri Name=\"/app/*\"/></UriGroup>"
           "<ServerGroup Name=\"g\"><Server Name=\"grp\"><Transport Hostname=\"127.0.0.1\" "
           "Port=\"" +
           std::to_string(groupPort) +
           "\" Protocol=\"http\"/></Server></ServerGroup>"
           "<Route VirtualHostGroup=\"v\" UriGroup=\"u\" ServerGroup=\"g\"/></Config><!-- " +
           std::to_string(generation) + " -->";
}

TEST(WlmConcurrency, RequestsCallTheLibraryWhileReloadsSwapIt)
{
    varnexTerminate();
    VxFakeCallbacksScope callbacks;
    VxTestBackend group("grp"), a("a"), b("b");
    ASSERT_TRUE(group.start());
    ASSERT_TRUE(a.start());
    ASSERT_TRUE(b.start());
    TempConfigFile file(configText(VX_WLM_STEER_LIB, group.port(), 0));
    VxStartInfo start{file.path().c_str(), "test web server"};
    ASSERT_EQ(varnexInit(&start), 0);
    // The counters belong to the process and may already have advanced, so only the difference
    // from this sum is meaningful.
    const int before = libraryCounter(VX_WLM_STEER_LIB, "vplTestCallCount") +
                       libraryCounter(VX_WLM_STEER2_LIB, "vplTestCallCount");

    constexpr int THREADS = 4;
    constexpr int REQUESTS = 25;
    constexpr int RELOADS = 30;
    std::atomic<bool> reloading{true};
    std::atomic<int> wrong{0};
    std::atomic<int> byLibrary{0};
    std::vector<std::thread> workers;
    for (int t = 0; t < THREADS; ++t) {
        // The thread number is captured by value because the loop goes on changing it; the rest
        // can be captured by reference since the threads are joined before those variables go
        // away.
        workers.emplace_back([&, t] {
            // At least REQUESTS each, and on until the reloads are done.
            for (int i = 0; i < REQUESTS || reloading.load(); ++i) {
                // At the same step, neighbouring threads ask for different servers, so an answer
                // meant for another thread's request would show up as wrong.
                VxTestBackend &target = (t + i) % 2 == 0 ? a : b;
                VxFakeExchange browser(
                        VxFakeRequest{.uri = "/app/x",
                                      .headers = {{"X-Wlm-Servers",
                                                   "127.0.0.1:" + std::to_string(target.port())}}});
                int rc = varnexHandleRequest(browser.info());
                const std::string &body = browser.reply().body;
                if (rc != 0 || (body != target.name() + "\n" && body != "grp\n")) {
                    wrong.fetch_add(1);
                }
                byLibrary.fetch_add(body == target.name() + "\n" ? 1 : 0);
            }
        });
    }
    // Reloads: the other library, none, this one again; and direct re-binding in between.
    const std::string libraries[] = {VX_WLM_STEER2_LIB, "", VX_WLM_STEER_LIB};
    // Remainder 1 drops the library, 2 names the first one and 0 the second, so thirty reloads use
    // each state ten times.
    for (int generation = 1; generation <= RELOADS; ++generation) {
        EXPECT_TRUE(file.replace(configText(libraries[generation % 3], group.port(), generation)));
        EXPECT_EQ(varnexUpdateConfig(), 0);
        // Odd generations bind the second library here and even ones the first. In generation 1 a
        // library is therefore bound although the configuration names none.
        EXPECT_EQ(wlmInit(generation % 2 == 0 ? VX_WLM_STEER_LIB : VX_WLM_STEER2_LIB,
                          file.path().c_str()),
                  0);
    }
    // The flag has to be cleared before the joins, or the workers would keep looping and the joins
    // would never return.
    reloading.store(false);
    for (std::thread &w : workers) {
        w.join();
    }
    EXPECT_EQ(wrong.load(), 0);
    const int after = libraryCounter(VX_WLM_STEER_LIB, "vplTestCallCount") +
                      libraryCounter(VX_WLM_STEER2_LIB, "vplTestCallCount");
    EXPECT_GE(after - before, byLibrary.load());
    EXPECT_EQ(libraryCounter(VX_WLM_STEER_LIB, "vplTestViolations"), 0);
    EXPECT_EQ(libraryCounter(VX_WLM_STEER2_LIB, "vplTestViolations"), 0);
    varnexTerminate();
}

} // namespace
