/*
 * Checks the correlator, which identifies a request, and the detail record, which collects its
 * time, byte counts and return code. Both come from a memory pool and need no destroy call of
 * their own, whereas markers are allocated singly and freed by their owner. The tests set values,
 * read them back through the getters and then repeat calls with null arguments, which must answer
 * 0 or null.
 */
#include <gtest/gtest.h>

#include "lib_mpool.h"
#include "vx_log_capture.h"
#include "vx_memory.h"
#include "vx_reqmetrics_correlator.h"

namespace
{

using OwnedPool = VxOwned<MPool, mpoolDestroy>;

TEST(ReqMetricsCorrelator, FieldsAndEventCounter)
{
    OwnedPool pool(mpoolCreate());
    ASSERT_NE(pool, nullptr);
    ReqMetricsCorrelator *c =
            reqMetricsCorrelatorCreate(pool.get(), 1, "192.0.2.10", 4242, 1700000000123, 17);
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(reqMetricsCorrelatorGetVersion(c), 1);
    EXPECT_STREQ(reqMetricsCorrelatorGetIP(c), "192.0.2.10");
    EXPECT_EQ(reqMetricsCorrelatorGetPid(c), 4242);
    EXPECT_EQ(reqMetricsCorrelatorGetTime(c), 1700000000123);
    EXPECT_EQ(reqMetricsCorrelatorGetReqCtr(c), 17u);
    EXPECT_EQ(reqMetricsCorrelatorGetEventCtr(c), 0);
    // The increment returns the new count, not the one before it.
    EXPECT_EQ(reqMetricsCorrelatorIncEventCtr(c), 1);
    EXPECT_EQ(reqMetricsCorrelatorGetEventCtr(c), 1);

    // Without a pool there is nowhere to allocate from, so creation yields null.
    EXPECT_EQ(reqMetricsCorrelatorCreate(nullptr, 1, "x", 1, 1, 1), nullptr);
    EXPECT_EQ(reqMetricsCorrelatorGetVersion(nullptr), 0);
    EXPECT_EQ(reqMetricsCorrelatorGetIP(nullptr), nullptr);
    EXPECT_EQ(reqMetricsCorrelatorIncEventCtr(nullptr), 0);
}

// Markers are shared by every request of the process: requests never write them.
TEST(ReqMetricsCorrelator, MarkersStayReadOnly)
{
    for (int32_t version : {-1, -2, -3}) {
        // A marker has no pool behind it, so VxMalloced frees it at the end of each pass.
        VxMalloced<ReqMetricsCorrelator> m(reqMetricsCorrelatorCreateMarker(version));
        ASSERT_NE(m, nullptr);
        EXPECT_EQ(reqMetricsCorrelatorGetVersion(m.get()), version);
        EXPECT_STREQ(reqMetricsCorrelatorGetIP(m.get()), "n/a");
        // The 0 returned here means the increment was refused; on a correlator with version 1 the
        // first call returns 1. The getter then confirms that the count did not move.
        EXPECT_EQ(reqMetricsCorrelatorIncEventCtr(m.get()), 0);
        EXPECT_EQ(reqMetricsCorrelatorGetEventCtr(m.get()), 0);
    }
}

TEST(ReqMetricsDetail, CountsAndTrace)
{
    OwnedPool pool(mpoolCreate());
    ReqMetricsDetail *d = reqMetricsDetailCreate(pool.get());
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(reqMetricsDetailGetTime(d), 0);
    EXPECT_EQ(reqMetricsDetailGetBytesIn(d), 0);
    EXPECT_EQ(reqMetricsDetailGetBytesOut(d), 0);
    EXPECT_EQ(reqMetricsDetailGetRc(d), 0);

    LogCapture log(LOG_TRACE);
    EXPECT_EQ(reqMetricsDetailSetTime(d, 1700000000123), 1);
    EXPECT_EQ(reqMetricsDetailSetRc(d, 11), 1);
    // Sums go past 32 bits: a multi-gigabyte response is counted whole.
    for (int i = 0; i < 3; ++i) {
        // Three additions of 2000000000 make 6000000000, more than the 4294967295 that even an
        // unsigned 32-bit sum could hold.
        EXPECT_EQ(reqMetricsDetailAddBytesOut(d, 2000000000), 1);
    }
    EXPECT_EQ(reqMetricsDetailAddBytesIn(d, 512), 1);
    // The call still returns 1, because a negative count is ignored rather than reported, and the
    // total stays at 512.
    EXPECT_EQ(reqMetricsDetailAddBytesIn(d, -1), 1); // a failed write's result adds nothing
    EXPECT_EQ(reqMetricsDetailGetTime(d), 1700000000123);
    EXPECT_EQ(reqMetricsDetailGetRc(d), 11);
    EXPECT_EQ(reqMetricsDetailGetBytesOut(d), 6000000000);
    EXPECT_EQ(reqMetricsDetailGetBytesIn(d), 512);
    EXPECT_TRUE(log.contains("TRACE: vx_reqmetrics_correlator: reqMetricsDetailSetRc: rc=11"));
    // The message carries the total after the addition, so this text can only come from the third
    // call.
    EXPECT_TRUE(log.contains("TRACE: vx_reqmetrics_correlator: reqMetricsDetailAddBytesOut: "
                             "count=2000000000, bytesOut=6000000000"));

    // A missing detail record gives 0 instead of a crash. Requests that are not measured have
    // none, so callers can pass the pointer on unchecked.
    EXPECT_EQ(reqMetricsDetailSetRc(nullptr, 1), 0);
    EXPECT_EQ(reqMetricsDetailSetTime(nullptr, 1), 0);
    EXPECT_EQ(reqMetricsDetailAddBytesIn(nullptr, 1), 0);
    EXPECT_EQ(reqMetricsDetailAddBytesOut(nullptr, 1), 0);
    EXPECT_EQ(reqMetricsDetailCreate(nullptr), nullptr);
}

} // namespace
