// The global settings of a Config: defaults, setters and readers, and the process-wide flags.
#include <climits>
#include <ctime>
#include <string>

#include <gtest/gtest.h>

#include "vx_config.h"
#include "vx_global_settings.h"
#include "vx_log_capture.h"
#include "vx_memory.h"

namespace
{

using OwnedConfig = VxOwned<Config, configDestroy>;

// A row ties a setting's setter and getter to its default. They share one signature, so a single
// loop can test every row; the name appears only in failure messages.
struct FlagSetting {
    const char *name;
    int (*set)(Config *, int);
    int (*get)(const Config *);
    int byDefault;
};

// AcceptAllContent, AutoSecurity and certificate_validation_strict_rfc5280 start at 1, the rest at
// 0. A setting added here needs a getter that answers 0 for a null Config even if its default is
// 1, because the loop checks that for each row.
const FlagSetting flagSettings[] = {
        {"VHostMatchingCompat", configSetUsePhysicalPortForMatching,
         configUsePhysicalPortForMatching, 0},
        {"ASDisableNagle", configSetShouldDisableASNagle, configShouldDisableASNagle, 0},
        {"IISDisableNagle", configSetShouldDisableIISNagle, configShouldDisableIISNagle, 0},
        {"IISDisableFlushFlag", configSetShouldDisableIISFlushFlag, configShouldDisableIISFlushFlag,
         0},
        {"AcceptAllContent", configSetAcceptAllContent, configGetAcceptAllContent, 1},
        {"ChunkedResponse", configSetChunkedResponse, configGetChunkedResponse, 0},
        {"AppServerPortPreference", configSetAppserverPortPref, configGetAppserverPortPref, 0},
        {"IISPluginPriority", configSetIISPriority, configGetIISPriority, 0},
        {"TrustedProxyEnable", configSetTrustedProxyEnable, configGetTrustedProxyEnable, 0},
        {"FailoverToNext", configSetFailoverToNext, configGetFailoverToNext, 0},
        {"MarkBusyDown", configSetBusyDown, configGetBusyDown, 0},
        {"SSLConsolidate", configSetSSLConsolidation, configGetSSLConsolidation, 0},
        {"StrictSecurity", configSetStrictSecurity, configGetStrictSecurity, 0},
        {"AutoSecurity", configSetAutoSecurity, configGetAutoSecurity, 1},
        {"certificate_validation_strict_rfc5280", configSetCertValidate, configGetCertValidate, 1},
        {"ZP900ConvertQueryStringToJobCCSID", configSetZP900ConvertQueryStringToJobCCSID,
         configGetZP900ConvertQueryStringToJobCCSID, 0},
};

TEST(ConfigSettings, FlagDefaultsAndRoundTrips)
{
    OwnedConfig config(configCreate());
    ASSERT_NE(config, nullptr);
    for (const FlagSetting &s : flagSettings) {
        // The default has to be read before the first set. Storing 1 and then 0 makes the value
        // change at least once whatever the default was, so a setter without effect is noticed.
        EXPECT_EQ(s.get(config.get()), s.byDefault) << s.name;
        EXPECT_EQ(s.set(config.get(), 1), 1) << s.name;
        EXPECT_EQ(s.get(config.get()), 1) << s.name;
        EXPECT_EQ(s.set(config.get(), 0), 1) << s.name;
        EXPECT_EQ(s.get(config.get()), 0) << s.name;
        EXPECT_EQ(s.get(nullptr), 0) << s.name; // readers answer 0 without a Config
    }
    // Setters ignore a none Config; only the busy-down setter reports it.
    EXPECT_EQ(configSetBusyDown(nullptr, 1), 0);
    // The same null Config gives 1 here, so a setter's result does not tell in general whether
    // anything was stored.
    EXPECT_EQ(configSetTrustedProxyEnable(nullptr, 1), 1);

    // The two word settings keep their numbers.
    EXPECT_EQ(configSetIISPriority(config.get(), 2), 1);
    EXPECT_EQ(configGetIISPriority(config.get()), 2);
    EXPECT_EQ(configSetAppserverPortPref(config.get(), 1), 1);
    EXPECT_EQ(configGetAppserverPortPref(config.get()), 1);
}

// The security switches count as on only for a stored 1.
TEST(ConfigSettings, SecuritySwitchesAreOnOnlyForOne)
{
    OwnedConfig config(configCreate());
    // Both values are non-zero and still read as off, because the getters ask for exactly 1. A
    // caller that passes some other non-zero number to mean "on" turns the switch off. Both
    // defaults are 1, so the 0 read back comes from the value stored here.
    for (int stored : {2, -1}) {
        configSetAutoSecurity(config.get(), stored);
        configSetCertValidate(config.get(), stored);
        EXPECT_EQ(configGetAutoSecurity(config.get()), 0) << stored;
        EXPECT_EQ(configGetCertValidate(config.get()), 0) << stored;
    }
}

// Each response allocates a buffer of this size: up to 2,000,000 KB used to be accepted.
TEST(ConfigSettings, ResponseChunkSize)
{
    OwnedConfig config(configCreate());
    EXPECT_EQ(configGetResponseChunkSize(config.get()), 0); // the reader's 64 KB applies
    // 16384 KB is the cap, 16 << 20 or 16777216 bytes. From 16385 to 2000000 the value is cut to
    // the cap with a warning. 2000001, INT_MAX and negative numbers are out of range and give 64
    // KB, or 65536 bytes, without that warning; 0 stays 0. The range has to be checked before
    // multiplying by 1024, since INT_MAX times 1024 does not fit an int.
    struct Case {
        int kilobytes;
        int bytes;
        bool warned; // capped, with a warning
    } cases[] = {{1, 1024, false},        {64, 65536, false},        {16384, 16 << 20, false},
                 {16385, 16 << 20, true}, {2000000, 16 << 20, true}, {2000001, 65536, false},
                 {-5, 65536, false},      {INT_MAX, 65536, false},   {0, 0, false}};
    for (const Case &c : cases) {
        // A new capture for each row, so that the warning of one row cannot satisfy the check of
        // the next.
        LogCapture log(LOG_WARN);
        // The setter answers 1 even when it caps or replaces the value; only the getter tells what
        // is in use.
        EXPECT_EQ(configSetResponseChunkSize(config.get(), c.kilobytes), 1);
        EXPECT_EQ(configGetResponseChunkSize(config.get()), c.bytes) << c.kilobytes;
        // Compared with the expected flag, so the row fails both when a warning is missing and
        // when there is one too many.
        EXPECT_EQ(log.contains("vx_config: configSetResponseChunkSize: ResponseChunkSize " +
                               std::to_string(c.kilobytes) +
                               " KB is above 16384 KB; using 16384 KB"),
                  c.warned)
                << c.kilobytes;
    }
    EXPECT_EQ(configGetResponseChunkSize(nullptr), 0);
}

TEST(ConfigSettings, MaximumHeaders)
{
    OwnedConfig config(configCreate());
    EXPECT_EQ(configGetMaximumHeaders(config.get()), 300);
    // The limit itself already logs: 3999 is stored silently, 4000 is stored and logged, and 5000
    // is cut to 4000 and logged.
    struct Case {
        int count;
        int stored;
        bool logged;
    } cases[] = {{3999, 3999, false}, {4000, 4000, true}, {5000, 4000, true}, {1, 1, false}};
    for (const Case &c : cases) {
        LogCapture log(LOG_ERROR);
        EXPECT_EQ(configSetMaximumHeaders(config.get(), c.count), 1);
        EXPECT_EQ(configGetMaximumHeaders(config.get()), c.stored) << c.count;
        EXPECT_EQ(log.contains("ERROR: vx_config: configSetMaximumHeaders: Maximum number of "
                               "headers is 4000"),
                  c.logged)
                << c.count;
    }
}

TEST(ConfigSettings, TracedSetters)
{
    OwnedConfig config(configCreate());
    // The messages checked here are written at trace level, so the capture has to be opened at
    // that level and before the setters run.
    LogCapture log(LOG_TRACE);
    configSetFailoverToNext(config.get(), 1);
    configSetZP900ConvertQueryStringToJobCCSID(config.get(), 1);
    EXPECT_TRUE(log.contains("TRACE: vx_config: configSetFailoverToNext: Setting failover to 1"));
    EXPECT_TRUE(log.contains("TRACE: vx_config: configSetZP900ConvertQueryStringToJobCCSID: "
                             "Setting ZP900ConvertQueryStringToJobCCSID to 1"));
}

TEST(ConfigSettings, PkcsTextsAreCopiesAndThePasswordIsNeverLogged)
{
    OwnedConfig config(configCreate());
    // A text that was never set reads as null and not as an empty string.
    EXPECT_EQ(configGetPKCSDriver(config.get()), nullptr);
    EXPECT_EQ(configGetPKCSPassword(config.get()), nullptr);
    LogCapture log(LOG_TRACE);
    std::string driver = "/usr/lib/pkcs11/token.so";
    std::string password = "s3cret-Token";
    ASSERT_EQ(configSetPKCSDriver(config.get(), driver.c_str()), 1);
    ASSERT_EQ(configSetPKCSPassword(config.get(), password.c_str()), 1);
    // Changing the caller's strings after the set would show up in the getters if the Config had
    // kept the pointers instead of copies.
    driver[0] = 'X';
    password[0] = 'X';
    EXPECT_STREQ(configGetPKCSDriver(config.get()), "/usr/lib/pkcs11/token.so");
    EXPECT_STREQ(configGetPKCSPassword(config.get()), "s3cret-Token");
    // A second set replaces the first text, and setting null takes the getter back to null.
    ASSERT_EQ(configSetPKCSPassword(config.get(), "other"), 1);
    EXPECT_STREQ(configGetPKCSPassword(config.get()), "other");
    ASSERT_EQ(configSetPKCSPassword(config.get(), nullptr), 1);
    EXPECT_EQ(configGetPKCSPassword(config.get()), nullptr);
    // The capture was opened at trace level before the first set, so these checks cover every
    // message logged while both passwords were set, read, replaced and removed.
    EXPECT_FALSE(log.contains("s3cret"));
    EXPECT_FALSE(log.contains("other"));
    EXPECT_EQ(configGetPKCSDriver(nullptr), nullptr);
}

// The kill and FIPS flags belong to the process: the module start-up asks after a failed
// parse, when there is no Config.
TEST(ConfigSettings, ProcessWideFlags)
{
    OwnedConfig config(configCreate());
    EXPECT_EQ(configSetShouldKillWebServerStartUp(config.get(), 1), 1);
    // The value is kept in a global and not in the Config, which is why the getter below can
    // answer 1 for a null Config. The getters in the flag table answer 0 in that case.
    EXPECT_EQ(killWebServerStartUpx.load(), 1);
    {
        LogCapture log(LOG_TRACE);
        EXPECT_EQ(configGetShouldKillWebServerStartUp(nullptr), 1);
        EXPECT_TRUE(log.contains("TRACE: vx_config: configGetShouldKillWebServerStartUp: "
                                 "returning killWebServer to 1"));
    }
    configSetShouldKillWebServerStartUp(nullptr, 0); // ignored
    // Still 1: the set with a null Config just above changed nothing.
    EXPECT_EQ(configGetShouldKillWebServerStartUp(config.get()), 1);
    // The flag outlives this Config, so it must go back to 0 or later tests in the same process
    // would see it set. The FIPS flag below is reset for the same reason.
    configSetShouldKillWebServerStartUp(config.get(), 0);
    EXPECT_EQ(killWebServerStartUpx.load(), 0);

    EXPECT_EQ(configSetFipsEnable(config.get(), 1), 1);
    EXPECT_EQ(fipsEnable.load(), 1);
    EXPECT_EQ(configGetFipsEnable(nullptr), 1);
    configSetFipsEnable(nullptr, 0); // ignored
    EXPECT_EQ(configGetFipsEnable(config.get()), 1);
    configSetFipsEnable(config.get(), 0);
    EXPECT_EQ(fipsEnable.load(), 0);
}

TEST(ConfigSettings, RefreshIntervalMovesTheNextCheck)
{
    OwnedConfig config(configCreate());
    EXPECT_EQ(configGetRefreshInterval(config.get()), 60);
    // Taken before the set, so that the next check must lie between this time plus 600 and the
    // current time plus 600. An exact comparison would fail whenever the clock moves on a second
    // in between.
    time_t before = time(nullptr);
    configSetRefreshInterval(config.get(), 600);
    EXPECT_EQ(configGetRefreshInterval(config.get()), 600);
    EXPECT_GE(configGetNextStatTime(config.get()), before + 600);
    EXPECT_LE(configGetNextStatTime(config.get()), time(nullptr) + 600);
}

} // namespace
