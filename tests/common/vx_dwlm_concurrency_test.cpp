// Request threads read a group's partition table (version copies, partition decisions)
// while others replace it from responses, with valid, repeated and malformed texts.
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "lib_mpool.h"
#include "lib_mutex.h"
#include "vx_core_test_fixture.h"
#include "vx_dwlm.h"

namespace
{

constexpr int writers = 3;
constexpr int readers = 5;
constexpr int rounds = 400;

TEST(DwlmConcurrency, UpdatesAndReadsOfOneTable)
{
    VxCoreRig rig;
    Server *a = rig.addServer("sA", 9, "cA");
    Server *b = rig.addServer("sB", 9, "cB");
    rig.setPrimary({a, b});
    rig.finish();
    ServerGroup *group = rig.group();
    // The readers need a table and a version before they start: a group without a version hands
    // out "-1", which they would count as bad.
    ASSERT_EQ(dwlmUpdateTable(group, "P1:cA;P2:cB", "0"), VX_DWLM_REPLACED);

    std::atomic<bool> go{false};
    std::atomic<int> badVersions{0};
    std::atomic<int> badServers{0};
    std::vector<std::thread> threads;
    for (int w = 0; w < writers; ++w) {
        // Everything but w is captured by reference, which holds because all threads are joined
        // before the test's locals go away. w is copied since the loop goes on changing it.
        threads.emplace_back([&, w] {
            while (!go.load()) {
                std::this_thread::yield();
            }
            for (int i = 0; i < rounds; ++i) {
                // Versions stay within the single digits 0 to 6, which the readers check for.
                // Round 0 of the three writers sends 0, 1 and 2, round 2 sends 6, 0 and 1, so
                // versions repeat and an update can meet the version already held.
                const std::string version = std::to_string((i * writers + w) % 7);
                switch (i % 3) {
                case 0:
                    dwlmUpdateTable(group, "P1:cA;P2:cB", version.c_str());
                    break;
                case 1:
                    // The owners swap here, yet both valid tables name only cA and cB, so a reader
                    // may get either server whichever table it meets.
                    dwlmUpdateTable(group, "P1:cB;P2:cA", version.c_str(), "varnexExecute");
                    break;
                default:
                    // Never replaces the table, whatever its version.
                    EXPECT_NE(dwlmUpdateTable(group, "P1cA;:", version.c_str()), VX_DWLM_REPLACED);
                    break;
                }
            }
        });
    }
    for (int r = 0; r < readers; ++r) {
        threads.emplace_back([&] {
            MPool *pool = mpoolCreate();
            Request request;
            requestInit(&request);
            while (!go.load()) {
                std::this_thread::yield();
            }
            for (int i = 0; i < rounds; ++i) {
                const char *v = dwlmGetVersionCopy(group, pool);
                // A good copy is exactly one digit and a terminator. v[1] is read only after v[0]
                // proved to be in range, so an empty text is not read past its end.
                if (v == nullptr || v[0] < '0' || v[0] > '6' || v[1] != '\0') {
                    badVersions.fetch_add(1);
                }
                List *ids = listCreate();
                listAddToTail(ids, const_cast<char *>(i % 2 == 0 ? "P1" : "P2"));
                int status = 0;
                int failover = 0;
                VxPartitionState dwlm = VX_PT_START;
                Server *s = serverGroupFindDwlmServer(group, ids, 1000000, &status, &dwlm,
                                                      &failover, &request);
                listDestroy(ids);
                if (s != a && s != b) {
                    badServers.fetch_add(1);
                }
                // The server's connection count is shared by all readers, so the selection is
                // given back under the group's mutex.
                if (s != nullptr) {
                    MutexGuard guard(serverGroupGetMutex(group));
                    serverReleaseConnection(s);
                }
                // Clears the pool at rounds 0, 64 and so on up to 384, after the round's last use
                // of v.
                if (i % 64 == 0) {
                    mpoolClear(pool);
                }
            }
            mpoolDestroy(pool);
        });
    }
    go.store(true);
    for (std::thread &t : threads) {
        t.join();
    }
    EXPECT_EQ(badVersions.load(), 0);
    EXPECT_EQ(badServers.load(), 0);
    EXPECT_EQ(serverGroupHasPartitionTable(group), 1);
}

// Many requests of a group without table arrive together: one fetch runs at a time.
TEST(DwlmConcurrency, OneTableFetchAtATime)
{
    VxTestBackend s1("s1");
    ASSERT_TRUE(s1.start());
    std::atomic<int> fetches{0};
    s1.setHandler([&](const VxTestRequest &r) {
        VxTestAnswer answer = VxTestAnswer::ok("s1\n");
        // The table request gets a 200 without table headers, so the one fetch brings no table and
        // the group still has none afterwards.
        if (r.target == "/_VX/PT") {
            fetches.fetch_add(1);
            answer.stallBeforeMs = 50; // the others arrive while it runs
        }
        return answer;
    });
    VxCoreRig rig;
    rig.addServer("s1", s1.port(), "c1");
    rig.finish();
    serverGroupSetDWLMTable(rig.group(), 1);
    std::vector<std::thread> threads;
    std::atomic<int> failures{0};
    for (int i = 0; i < 6; ++i) {
        threads.emplace_back([&] {
            VxFakeExchange browser({.headers = {{"Cookie", "JSESSIONID=0000abc:P1"}}});
            // Each thread owns its browser and its request; the threads share only the rig and the
            // counters.
            VxCoreRequest req(rig, browser);
            if (req.createClient() != 0 || req.handle() != 0 || browser.reply().status != 200) {
                failures.fetch_add(1);
            }
        });
    }
    for (std::thread &t : threads) {
        t.join();
    }
    EXPECT_EQ(failures.load(), 0);
    // While the fetch runs the others do not start one, and the failed round then backs the
    // group off for its retry interval.
    EXPECT_EQ(fetches.load(), 1);
}

} // namespace
