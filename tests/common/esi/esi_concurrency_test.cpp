// Pages served by many threads at once through the shared response and rules caches, while
// the processor is re-initialised and cleaned, as a reload does beside running requests.
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "esi.h"
#include "esiResponse.h"
#include "esi_test_callbacks.h"

namespace
{

int noStream(void *)
{
    return 0;
}

// Passes a fetched response on unprocessed. The loop ends on a null piece, not on length 0, so an
// empty piece in the middle does not stop it.
int relay(void *r)
{
    FakePluginRequest *f = esitest::fake(r);
    int length = 0;
    while (const char *piece = esitest::readBody(f, &length)) {
        f->body.append(piece, static_cast<size_t>(length));
    }
    return 0;
}

const EsiPluginCalls plugin = {noStream, noStream, relay, nullptr, nullptr};

// Used for the first start and again by the reloader while pages are served; only the cache size
// differs between calls.
int init(int64_t cacheSize)
{
    esiResponseSetPluginCalls(&plugin);
    return esiInit("VX-ESI", 10, cacheSize, 0, ESI_LOG_ERROR, 0, esiSiteCallBacks(), 0, 0);
}

TEST(EsiConcurrency, PagesStayWholeAcrossReloadsAndCleans)
{
    ASSERT_EQ(init(1 << 20), 0);
    constexpr int threads = 8;
    constexpr int pages = 300;
    std::atomic<int> wrong{0};
    std::atomic<bool> done{false};
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t) {
        workers.emplace_back([t, &wrong] {
            // Each worker has its own site, because fetches append to its `sent` list without a
            // lock. Only the library's state is shared.
            FakeSite site;
            site.pages["/page"] =
                    FakeAnswer{200,
                               "OK",
                               {{"Surrogate-Control", "content=\"ESI/1.0\""}},
                               {"[<esi:include src=\"/a\"/>|<esi:include src=\"/b\"/>|<esi:include "
                                "src=\"/plain\"/>]"}};
            site.pages["/a"] = FakeAnswer{
                    200, "OK", {{"Surrogate-Control", "max-age=60, cacheid=\"URL\""}}, {"a"}};
            site.pages["/b"] = FakeAnswer{
                    200, "OK", {{"Surrogate-Control", "max-age=60, cacheid=\"(,user)\""}}, {"b"}};
            site.pages["/plain"] = FakeAnswer{200, "OK", {}, {"p"}};
            for (int i = 0; i < pages; ++i) {
                FakePluginRequest b;
                b.site = &site;
                b.url = "/page";
                b.headers["Host"] = "shop";
                // Cycles through u0, u1 and u2 from a different start per worker, so several
                // threads ask for the same user's fragment.
                b.cookies["user"] = "u" + std::to_string((t + i) % 3);
                if (esiHandleRequest(&b) != 0 || b.body != "[a|b|p]") {
                    ++wrong;
                }
            }
        });
    }
    std::thread reloader([&done] {
        for (int i = 0; !done.load(); ++i) {
            // Every fifth round cleans. The others reinitialise, even rounds with 1 MiB and odd
            // ones with 600 bytes, so the cache maximum keeps changing under the workers.
            if (i % 5 == 4) {
                esiClean();
            } else {
                init(i % 2 == 0 ? 1 << 20 : 600);
            }
            std::this_thread::yield();
        }
    });
    for (std::thread &w : workers) {
        w.join();
    }
    // Set after the workers have ended, so reloads continue for as long as pages are served; the
    // reloader's join would never return without it.
    done = true;
    reloader.join();
    EXPECT_EQ(wrong.load(), 0);
    esiClean();
    EsiTestLog::instance().take();
}

} // namespace
