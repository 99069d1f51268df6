// Threads computing cache IDs from the rules cache while others replace the rules of the same
// paths, the cache evicts under a small bound and a reload empties it. A Rules object a thread
// obtained must stay whole until it releases it, whatever replaced it meanwhile: a
// use-after-free is an ASan report, a torn or mixed rule an ID that no rules text gives.
#include <atomic>
#include <cstdlib>
#include <deque>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "esiRequest.h"
#include "esiRules.h"
#include "esi_test_callbacks.h"

namespace
{

constexpr int readers = 12;
constexpr int writers = 6;
constexpr int iterations = 4000;
constexpr int paths = 8;

const char *const texts[] = {"(id,user)", "(id [lang],user)", "()", "URL", "(,user)", "(zz)(<id>)"};

// Every ID the texts can give for path `p` of the test's requests.
std::set<std::string> validIds(const std::string &p)
{
    return {"GET_http_" + p + "_id=7:user=u1", "GET_http_" + p, "GET_http_" + p + "?id=7",
            "GET_http_" + p + "_user=u1", "GET_http_" + p + "_id"};
}

struct ThreadRequests {
    std::deque<FakePluginRequest> plugins;
    std::vector<EsiRequest *> requests;
    std::vector<std::string> pathTexts;

    ThreadRequests()
    {
        for (int i = 0; i < paths; ++i) {
            pathTexts.push_back("/frag/" + std::to_string(i));
        }
        for (int i = 0; i < paths; ++i) {
            FakePluginRequest &plugin = plugins.emplace_back();
            plugin.url = pathTexts[static_cast<size_t>(i)].c_str();
            plugin.query = "id=7";
            plugin.cookies = {{"user", "u1"}};
            requests.push_back(esiRequestCreate(&plugin));
        }
    }
    ~ThreadRequests()
    {
        for (EsiRequest *r : requests) {
            esiRequestDestroy(r);
        }
    }
    ThreadRequests(const ThreadRequests &) = delete;
    ThreadRequests &operator=(const ThreadRequests &) = delete;
};

TEST(EsiRulesConcurrency, RulesReplacedWhileInUseStayWhole)
{
    esiTestInit(ESI_LOG_ERROR);
    ASSERT_EQ(esiRulesInit(), 0);
    // Room for a few paths only: stores evict all the time.
    esiRulesCacheSetMaxSize(4 * 300);
    std::vector<std::set<std::string>> valid;
    for (int i = 0; i < paths; ++i) {
        valid.push_back(validIds("/frag/" + std::to_string(i)));
    }
    std::atomic<int> bad{0};
    std::atomic<int> hits{0};
    std::atomic<bool> stop{false};
    std::vector<std::thread> threads;
    for (int t = 0; t < writers; ++t) {
        threads.emplace_back([&, t] {
            ThreadRequests own;
            for (int i = 0; i < iterations; ++i) {
                const int p = (i + t) % paths;
                const char *text = texts[(i * 7 + t) % std::size(texts)];
                char *id = esiRulesAddAndGetCacheId(own.requests[static_cast<size_t>(p)], text);
                if (id == nullptr || valid[static_cast<size_t>(p)].count(id) == 0) {
                    bad.fetch_add(1);
                }
                free(id);
            }
        });
    }
    for (int t = 0; t < readers; ++t) {
        threads.emplace_back([&, t] {
            ThreadRequests own;
            for (int i = 0; i < iterations; ++i) {
                const int p = (i * 3 + t) % paths;
                char *id = esiRulesGetCacheId(own.requests[static_cast<size_t>(p)]);
                if (id != nullptr) {
                    hits.fetch_add(1);
                    if (valid[static_cast<size_t>(p)].count(id) == 0) {
                        bad.fetch_add(1);
                    }
                }
                free(id);
            }
        });
    }
    std::thread reloader([&] {
        for (int i = 0; !stop.load(); ++i) {
            if (i % 50 == 0) {
                esiRulesInit();
            } else {
                esiRulesCacheSetMaxSize((2 + i % 6) * 300);
            }
            std::this_thread::yield();
        }
    });
    for (std::thread &thread : threads) {
        thread.join();
    }
    stop.store(true);
    reloader.join();
    EXPECT_EQ(bad.load(), 0);
    EXPECT_GT(hits.load(), 0);
    EXPECT_GT(esiRulesCacheGetNumEvicts(), 0);
    esiRulesCacheSetMaxSize(8 * 1024 * 1024);
    esiRulesCacheInvalidate();
}

} // namespace
