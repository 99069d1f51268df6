#include <gtest/gtest.h>

#include "lib_nvpair.h"
#include "vx_memory.h"

namespace
{

using Pair = VxOwned<NVPair, nvpairDestroy>;

TEST(NVPair, StartsEmptyAndStoresCopies)
{
    Pair pair(nvpairCreate());
    ASSERT_NE(pair, nullptr);
    EXPECT_EQ(nvpairGetName(pair.get()), nullptr);
    EXPECT_EQ(nvpairGetValue(pair.get()), nullptr);

    char name[] = "Name";
    char value[] = "plugin-cfg.xml";
    EXPECT_EQ(nvpairSetName(pair.get(), name), 1);
    EXPECT_EQ(nvpairSetValue(pair.get(), value), 1);
    name[0] = 'X'; // the pair keeps its own copies
    value[0] = 'X';
    EXPECT_STREQ(nvpairGetName(pair.get()), "Name");
    EXPECT_STREQ(nvpairGetValue(pair.get()), "plugin-cfg.xml");
    EXPECT_NE(nvpairGetName(pair.get()), name);
}

TEST(NVPair, SetReplacesAndReleasesTheOldString)
{
    // The old strings are released (the leak checker of the ASan build sees it otherwise).
    Pair pair(nvpairCreate());
    EXPECT_EQ(nvpairSetName(pair.get(), "first"), 1);
    EXPECT_EQ(nvpairSetName(pair.get(), "second"), 1);
    EXPECT_EQ(nvpairSetValue(pair.get(), ""), 1);
    EXPECT_EQ(nvpairSetValue(pair.get(), "v"), 1);
    EXPECT_STREQ(nvpairGetName(pair.get()), "second");
    EXPECT_STREQ(nvpairGetValue(pair.get()), "v");
    // A none text is not a copy that succeeded: the old string stays.
    EXPECT_EQ(nvpairSetName(pair.get(), nullptr), 0);
    EXPECT_STREQ(nvpairGetName(pair.get()), "second");
}

TEST(NVPair, NoneIsAccepted)
{
    EXPECT_EQ(nvpairSetName(nullptr, "x"), 0);
    EXPECT_EQ(nvpairSetValue(nullptr, "x"), 0);
    EXPECT_EQ(nvpairGetName(nullptr), nullptr);
    EXPECT_EQ(nvpairGetValue(nullptr), nullptr);
    EXPECT_EQ(nvpairDestroy(nullptr), 1);
    NVPair *pair = nvpairCreate();
    EXPECT_EQ(nvpairDestroy(pair), 1); // both strings none
}

} // namespace
