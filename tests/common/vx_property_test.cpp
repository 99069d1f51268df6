/*
 * Exercises a name/value property object and the process-wide plug-in install root that it
 * publishes once it holds both the name PluginInstallRoot and a value. The tests drive the two
 * setters in differing orders, then read back the global, the property's own fields and the
 * captured log. The global outlives the property that set it, so the fixture clears it around each
 * test and also supplies a fresh temporary directory. The last two tests call the directory check
 * directly, on paths built under that directory.
 */
#include <cstdlib>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "vx_global_settings.h"
#include "vx_log_capture.h"
#include "vx_memory.h"
#include "vx_property.h"

namespace
{

using OwnedProperty = VxOwned<Property, propertyDestroy>;

class PropertyTest : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        clearPluginInstallRootForTest();
        // mkdtemp writes the chosen name over the six X's, so the pattern has to be a writable
        // array rather than a pointer to a literal.
        char pattern[] = "/tmp/vxpropXXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir_ = pattern;
    }
    void TearDown() override
    {
        clearPluginInstallRootForTest();
        // rmdir removes only an empty directory. A test that creates something under dir_ has to
        // delete it itself, or the directory stays behind in /tmp.
        rmdir(dir_.c_str());
    }
    std::string dir_;
};

// The parser sets attributes in reverse document order, so both orders occur.
TEST_F(PropertyTest, InstallRootIsTakenWhicheverTextArrivesFirst)
{
    for (bool valueFirst : {true, false}) {
        // SetUp runs once for both passes. Without this the root from the first pass would still
        // be set, and the nullptr check halfway through the second would fail.
        clearPluginInstallRootForTest();
        LogCapture log;
        OwnedProperty p(propertyCreate());
        ASSERT_NE(p, nullptr);
        if (valueFirst) {
            ASSERT_EQ(propertySetValue(p.get(), dir_.c_str()), 1);
            // One half of the pair publishes nothing; the setter that completes it does, whichever
            // that is.
            EXPECT_EQ(pluginInstallRoot.load(), nullptr);
            ASSERT_EQ(propertySetName(p.get(), "PluginInstallRoot"), 1);
        } else {
            ASSERT_EQ(propertySetName(p.get(), "PluginInstallRoot"), 1);
            EXPECT_EQ(pluginInstallRoot.load(), nullptr);
            ASSERT_EQ(propertySetValue(p.get(), dir_.c_str()), 1);
        }
        ASSERT_NE(pluginInstallRoot.load(), nullptr) << valueFirst;
        EXPECT_STREQ(pluginInstallRoot.load(), dir_.c_str());
        // The message names propertySetValue in both passes, also when propertySetName is the call
        // that completes the pair.
        EXPECT_TRUE(log.contains("vx_property: propertySetValue: PluginInstallRoot : " + dir_));
        EXPECT_TRUE(log.contains("vx_property: checkDirExists: " + dir_ + " path is valid. "));
        EXPECT_FALSE(log.contains("non existent location"));
    }
}

// The install root used to point into the Property, which a reload frees.
TEST_F(PropertyTest, InstallRootOutlivesItsProperty)
{
    OwnedProperty p(propertyCreate());
    propertySetValue(p.get(), dir_.c_str());
    propertySetName(p.get(), "PluginInstallRoot");
    const char *root = pluginInstallRoot.load();
    // Differing pointers show that the global holds its own copy. If they were equal, the
    // comparison after p.reset() would read freed memory.
    ASSERT_NE(root, propertyGetValue(p.get()));
    p.reset();
    EXPECT_STREQ(pluginInstallRoot.load(), dir_.c_str());
}

TEST_F(PropertyTest, InstallRootNameIsCaseSensitive)
{
    OwnedProperty p(propertyCreate());
    propertySetValue(p.get(), dir_.c_str());
    propertySetName(p.get(), "plugininstallroot");
    EXPECT_EQ(pluginInstallRoot.load(), nullptr);
}

TEST_F(PropertyTest, MissingInstallDirectoryIsKeptAndLogged)
{
    LogCapture log;
    std::string missing = dir_ + "/nothing-here";
    OwnedProperty p(propertyCreate());
    propertySetValue(p.get(), missing.c_str());
    propertySetName(p.get(), "PluginInstallRoot");
    EXPECT_STREQ(pluginInstallRoot.load(), missing.c_str());
    EXPECT_TRUE(log.contains("ERROR: vx_property: propertySetValue: PluginInstallRoot has been set "
                             "to a non existent location"));
    EXPECT_TRUE(log.contains("vx_property: checkDirExists: " + missing + " path is not valid. "));
}

TEST_F(PropertyTest, ValuesNeverReachTheLog)
{
    LogCapture log(LOG_TRACE);
    OwnedProperty p(propertyCreate());
    // The value is set once before the name is known and once after it, so both situations are
    // covered. Both values contain "s3cr3t", which lets the single search at the end find either
    // of them.
    ASSERT_EQ(propertySetValue(p.get(), "s3cr3t-value"), 1);
    ASSERT_EQ(propertySetName(p.get(), "Password"), 1);
    ASSERT_EQ(propertySetValue(p.get(), "an0ther-s3cr3t"), 1);
    EXPECT_STREQ(propertyGetName(p.get()), "Password");
    EXPECT_STREQ(propertyGetValue(p.get()), "an0ther-s3cr3t");
    EXPECT_TRUE(log.contains("vx_property: propertySetName: Setting the property name Password"));
    EXPECT_FALSE(log.contains("s3cr3t"));
}

TEST_F(PropertyTest, SettersReplaceAndDestroyAcceptsNone)
{
    OwnedProperty p(propertyCreate());
    EXPECT_EQ(propertyGetName(p.get()), nullptr);
    EXPECT_EQ(propertyGetValue(p.get()), nullptr);
    propertySetName(p.get(), "a");
    propertySetName(p.get(), "b");
    EXPECT_STREQ(propertyGetName(p.get()), "b");
    EXPECT_EQ(propertySetName(nullptr, "x"), 0);
    EXPECT_EQ(propertyDestroy(nullptr), 1);
}

// The check used to change into the directory, which every other thread would see.
TEST_F(PropertyTest, CheckDirExistsLeavesTheWorkingDirectoryAlone)
{
    char before[4096];
    ASSERT_NE(getcwd(before, sizeof before), nullptr);
    // A regular file exists but cannot be entered, so its expected 0 shows that existence alone is
    // not enough.
    std::string file = dir_ + "/plain";
    FILE *f = fopen(file.c_str(), "w");
    ASSERT_NE(f, nullptr);
    fclose(f);
    struct Case {
        std::string path;
        int expected;
    } cases[] = {{dir_, 1}, {file, 0}, {dir_ + "/missing", 0}, {"", 0}};
    for (const Case &c : cases) {
        EXPECT_EQ(checkDirExists(c.path.c_str()), c.expected) << c.path;
        char after[4096];
        ASSERT_NE(getcwd(after, sizeof after), nullptr);
        EXPECT_STREQ(after, before);
    }
    EXPECT_EQ(checkDirExists(nullptr), 0);
    // Needed before TearDown, whose rmdir fails on a directory that still holds a file.
    unlink(file.c_str());
}

TEST_F(PropertyTest, CheckDirExistsNeedsSearchPermission)
{
    if (geteuid() == 0) {
        GTEST_SKIP() << "root enters any directory";
    }
    std::string closed = dir_ + "/closed";
    // Mode 0600 gives the owner read and write but no search bit: the directory can be listed but
    // not entered, so a check of its type alone would wrongly answer 1.
    ASSERT_EQ(mkdir(closed.c_str(), 0600), 0);
    EXPECT_EQ(checkDirExists(closed.c_str()), 0);
    rmdir(closed.c_str());
}

} // namespace
