// The toolkit binding against our toolkit built in-tree: loading and binding, environments,
// protocol policy, the key database expiry reset, path checks and sharing rules.
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "bxt8_test_support.h"
#include "lib_security.h"
#include "lib_security_config.h"
#include "vx_global_settings.h"
#include "vx_log_capture.h"

namespace
{

// The directory handed to loadSecurityLibrary; the shared libraries themselves sit in lib64 below
// it.
std::string toolkitDir()
{
    return std::string(VX_TEST_INSTALL_ROOT) + "/bxt8/bxt8_64";
}

// Each test starts from an unloaded binding and the default reset settings.
class Security : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        // The binding lives in globals shared by the whole process, so it is cleared before the
        // test as well as after, whatever ran earlier.
        securityResetForTest();
    }
    void TearDown() override
    {
        securityResetForTest();
        // Set back separately, because a FIPS request left on would change the environments that
        // later tests open.
        fipsEnable.store(0);
    }
};

// Owns one configuration for a scope, so it is destroyed even when an ASSERT leaves the test
// early.
struct ConfigPtr {
    HtSecurityConfig *p = htsecurityConfigCreate();
    ~ConfigPtr()
    {
        htsecurityConfigDestroy(p);
    }
};

// No line of the log holds the secret.
void expectNotLogged(const LogCapture &log, const std::string &secret)
{
    // Searches for the secret anywhere in a line, so a value embedded in a longer message is found
    // too.
    for (const std::string &line : log.lines()) {
        EXPECT_EQ(line.find(secret), std::string::npos) << line;
    }
}

} // namespace

TEST_F(Security, LoadsBothLibrariesOnceAndBindsEveryFunction)
{
    LogCapture log;
    ASSERT_TRUE(loadSecurityLibrary(toolkitDir().c_str()));
    EXPECT_EQ(securityLibraryLoaded.load(), 1);
    // The casts bring entry points of different types into one array for a single null check.
    const void *required[] = {
            reinterpret_cast<void *>(r_bxt_environment_open),
            reinterpret_cast<void *>(r_bxt_environment_close),
            reinterpret_cast<void *>(r_bxt_environment_init),
            reinterpret_cast<void *>(r_bxt_secure_soc_open),
            reinterpret_cast<void *>(r_bxt_secure_soc_init),
            reinterpret_cast<void *>(r_bxt_secure_soc_close),
            reinterpret_cast<void *>(r_bxt_secure_soc_read),
            reinterpret_cast<void *>(r_bxt_secure_soc_write),
            reinterpret_cast<void *>(r_bxt_attribute_set_buffer),
            reinterpret_cast<void *>(r_bxt_attribute_get_buffer),
            reinterpret_cast<void *>(r_bxt_attribute_set_numeric_value),
            reinterpret_cast<void *>(r_bxt_attribute_get_numeric_value),
            reinterpret_cast<void *>(r_bxt_attribute_set_callback),
            reinterpret_cast<void *>(r_bxt_strerror),
            reinterpret_cast<void *>(r_bxt_attribute_get_cert_info),
            // optional ones our toolkit has as well
            reinterpret_cast<void *>(r_bxt_secure_soc_misc),
            reinterpret_cast<void *>(r_bxt_get_last_validation_error),
            reinterpret_cast<void *>(r_bxt_attribute_set_enum),
            reinterpret_cast<void *>(r_bxt_attribute_get_enum),
            reinterpret_cast<void *>(r_bxt_changepw),
            reinterpret_cast<void *>(r_bxt_kminit),
            reinterpret_cast<void *>(r_bxt_checkexpiry),
    };
    for (const void *f : required) {
        EXPECT_NE(f, nullptr);
    }
    EXPECT_TRUE(log.contains("lib_security: loadSecurityLibrary: In load security library"));
    // Already loaded: answered at once, even for a directory that holds nothing.
    EXPECT_TRUE(loadSecurityLibrary("/nonexistent"));
    EXPECT_STREQ(securityErrorText(502), "the socket I/O timed out (would block)");
}

TEST_F(Security, MissingLibrariesFailWithTheirOwnMessageAndLeaveNothingBound)
{
    TempDir empty;
    LogCapture log;
    EXPECT_FALSE(loadSecurityLibrary(empty.path.c_str()));
    EXPECT_TRUE(log.contains("lib_security: loadSecurityLibrary: Failed to load bxt library from " +
                             empty.path));
    // Only the toolkit there: the key-management library is missing.
    TempDir half;
    // This directory gets a link to the real toolkit library, so the first load succeeds and the
    // second is the one that fails.
    ASSERT_EQ(mkdir(half.file("lib64").c_str(), 0700), 0);
    ASSERT_EQ(symlink((toolkitDir() + "/lib64/libbxt8ssl_64.so").c_str(),
                      half.file("lib64/libbxt8ssl_64.so").c_str()),
              0);
    EXPECT_FALSE(loadSecurityLibrary(half.path.c_str()));
    EXPECT_TRUE(log.contains("lib_security: loadSecurityLibrary: Failed to load key management "
                             "library from " +
                             half.path));
    EXPECT_EQ(securityLibraryLoaded.load(), 0);
    // The toolkit library was found in the second attempt, yet no entry point from it may stay set
    // once the load as a whole has failed.
    EXPECT_EQ(r_bxt_environment_open, nullptr);
    // A later attempt with the right directory still works.
    EXPECT_TRUE(loadSecurityLibrary(toolkitDir().c_str()));
}

TEST_F(Security, LibraryWithoutARequiredFunctionIsRefusedAndNothingStaysBound)
{
    // A library that has the key-management entry points only, under the toolkit's name.
    TempDir dir;
    ASSERT_EQ(mkdir(dir.file("lib64").c_str(), 0700), 0);
    // Both names lead to the key-management library. Both files therefore open, and the failure
    // comes later, when a required function is looked up.
    std::string km = toolkitDir() + "/lib64/libbxt8km_64.so";
    ASSERT_EQ(symlink(km.c_str(), dir.file("lib64/libbxt8km_64.so").c_str()), 0);
    ASSERT_EQ(symlink(km.c_str(), dir.file("lib64/libbxt8ssl_64.so").c_str()), 0);
    LogCapture log;
    EXPECT_FALSE(loadSecurityLibrary(dir.path.c_str()));
    EXPECT_TRUE(log.contains(
            "lib_security: loadSecurityLibrary: bxt_environment_open function undefined"));
    EXPECT_EQ(securityLibraryLoaded.load(), 0);
    // This function does exist in the linked library, so a null here shows that a refused load
    // also clears pointers it could have bound.
    EXPECT_EQ(r_bxt_changepw, nullptr);
    EXPECT_EQ(r_bxt_environment_open, nullptr);
    // The flag stayed 0, so an HTTPS set-up now loads afresh instead of calling none pointers.
    EXPECT_TRUE(loadSecurityLibrary(toolkitDir().c_str()));
    EXPECT_NE(r_bxt_environment_open, nullptr);
}

TEST_F(Security, LibraryPathIsSetOnceAndNeverGrows)
{
    const char *saved = getenv("LD_LIBRARY_PATH");
    // Copied because setenv may invalidate the pointer that getenv returned.
    std::string keep = saved != nullptr ? saved : "";
    setenv("LD_LIBRARY_PATH", "/opt/other", 1);
    updateOSLibpath("/opt/p/bxt8/bxt8_64");
    // The new value is the directory plus "/lib64", then "/usr/lib:/lib", then what was there
    // before.
    EXPECT_STREQ(getenv("LD_LIBRARY_PATH"), "/opt/p/bxt8/bxt8_64/lib64:/usr/lib:/lib:/opt/other");
    updateOSLibpath("/opt/p/bxt8/bxt8_64");
    // Even a different directory changes nothing now: the first call decides until
    // securityResetForTest clears that state.
    updateOSLibpath("/opt/q/bxt8/bxt8_64");
    EXPECT_STREQ(getenv("LD_LIBRARY_PATH"), "/opt/p/bxt8/bxt8_64/lib64:/usr/lib:/lib:/opt/other");
    securityResetForTest();
    // Already in the value: left as it is.
    setenv("LD_LIBRARY_PATH", "/a:/opt/p/bxt8/bxt8_64/lib64:/b", 1);
    // The entry stands in the middle of the value, so the search must cover the whole list and not
    // just its start.
    updateOSLibpath("/opt/p/bxt8/bxt8_64");
    EXPECT_STREQ(getenv("LD_LIBRARY_PATH"), "/a:/opt/p/bxt8/bxt8_64/lib64:/b");
    securityResetForTest();
    unsetenv("LD_LIBRARY_PATH");
    updateOSLibpath("/opt/p/bxt8/bxt8_64");
    // With no earlier value there must be no trailing colon, because the loader reads an empty
    // entry as the current directory.
    EXPECT_STREQ(getenv("LD_LIBRARY_PATH"), "/opt/p/bxt8/bxt8_64/lib64:/usr/lib:/lib");
    // An unset variable and an empty one are different states, so the one found at the start is
    // put back exactly.
    if (saved != nullptr) {
        setenv("LD_LIBRARY_PATH", keep.c_str(), 1);
    } else {
        unsetenv("LD_LIBRARY_PATH");
    }
}

TEST_F(Security, EnvironmentFromKeyDatabaseAndPasswordNeverLogsThePassword)
{
    ASSERT_TRUE(loadSecurityLibrary(toolkitDir().c_str()));
    LogCapture log;
    ConfigPtr c;
    ASSERT_TRUE(htsecurityConfigSetKeyring(c.p, sharedKeyDb().c_str()));
    ASSERT_TRUE(htsecurityConfigSetPassword(c.p, kKeyDbPassword));
    ASSERT_TRUE(htsecurityConfigSetCertLabel(c.p, "client-a"));
    // The last three arguments are strict security, automatic security and strict validation, in
    // the order the policy table below passes them.
    EXPECT_TRUE(initializeSecurity(c.p, 0, nullptr, nullptr, 0, 1, 1));
    // Success leaves the opened environment in the configuration itself, where callers fetch it.
    EXPECT_NE(htsecurityConfigGetEnvHandle(c.p), nullptr);
    EXPECT_TRUE(log.contains("lib_security: setBxtEnvironment: show Bxtlib version =bxt8 1.0.0"));
    EXPECT_TRUE(log.contains("lib_security: setBxtEnvironment: BXT_KEYRING_PW rc=0"));
    EXPECT_TRUE(log.contains("lib_security: setBxtEnvironment: BXT_KEYRING_LABEL=client-a"));
    EXPECT_TRUE(log.contains("lib_security: initializeSecurity: Finished performing SSL setup"));
    // Automatic security took: no one-by-one enabling, and no signature list.
    EXPECT_TRUE(log.contains("lib_security: bxt_vaccinate rc=0"));
    EXPECT_FALSE(log.contains("TLSv10"));
    EXPECT_FALSE(log.contains("TLS 1.0 and 1.1 are enabled"));
    // The log does mention the password attribute, but with its return code and not its value.
    expectNotLogged(log, kKeyDbPassword);
}

TEST_F(Security, ProtocolPolicyWithoutAutomaticSecurity)
{
    ASSERT_TRUE(loadSecurityLibrary(toolkitDir().c_str()));
    // One policy per row. In these rows oneByOne is the reverse of autoSecurity: protocols are
    // enabled singly just when automatic security is off.
    struct Case {
        int autoSecurity;
        int strictValidation;
        int strictSecurity;
        bool validationModeSet;
        bool oneByOne;
    } cases[] = {
            {1, 1, 1, false, false},
            {1, 0, 0, true, false},
            {0, 1, 1, false, true},
            {0, 0, 0, false, true}, // the validation mode only goes with automatic security
    };
    for (const Case &k : cases) {
        // A fresh capture for each row, since a message from an earlier row would upset the checks
        // that a line is absent.
        LogCapture log;
        ConfigPtr c;
        htsecurityConfigSetKeyring(c.p, sharedTrustOnlyKeyDb().c_str());
        // This database is opened through a stash file, so the row needs no password.
        htsecurityConfigSetStashfile(c.p, sharedStash().c_str());
        EXPECT_TRUE(initializeSecurity(c.p, 0, nullptr, nullptr, k.strictSecurity, k.autoSecurity,
                                       k.strictValidation));
        // Comparing with the flag checks both ways: the line must appear when it is true and must
        // be missing when it is false.
        EXPECT_EQ(log.contains("lib_security: certificate_validation_strict_rfc5280 rc=0"),
                  k.validationModeSet);
        EXPECT_EQ(log.contains("TLS 1.0 and 1.1 are enabled"), k.oneByOne);
        EXPECT_FALSE(log.contains("lib_security: TLS12 set attributes failed"));
        EXPECT_TRUE(
                log.contains("lib_security: initializeSecurity: Finished performing SSL setup"));
    }
}

TEST_F(Security, MissingKeyDatabaseOrPasswordFailsTheEnvironmentWithTheToolkitsText)
{
    ASSERT_TRUE(loadSecurityLibrary(toolkitDir().c_str()));
    LogCapture log;
    ConfigPtr wrong;
    htsecurityConfigSetKeyring(wrong.p, sharedKeyDb().c_str());
    // The database itself exists and is readable, so error 104 below can come from the password
    // alone.
    htsecurityConfigSetPassword(wrong.p, "not-the-password");
    EXPECT_FALSE(initializeSecurity(wrong.p, 0, nullptr, nullptr, 0, 1, 1));
    EXPECT_TRUE(log.contains("lib_security: logSSLError: str_security (bxt error 104):  the key "
                             "database password is not correct"));
    EXPECT_TRUE(log.contains("lib_security: initializeSecurity: Failed to initialize BXT "
                             "environment. Secure transports are not possible."));
    expectNotLogged(log, "not-the-password");
    // PKCS#11 needs a provider this machine does not have.
    ConfigPtr token;
    // Keyring and password are valid this time, which leaves the PKCS#11 driver argument as the
    // cause of the failure.
    htsecurityConfigSetKeyring(token.p, sharedKeyDb().c_str());
    htsecurityConfigSetPassword(token.p, kKeyDbPassword);
    EXPECT_FALSE(initializeSecurity(token.p, 0, "/usr/lib/pkcs11/driver.so", "token-pin", 0, 1, 1));
    EXPECT_TRUE(log.contains("(bxt error 120)"));
    // The token's PIN is a secret of its own and gets the same check as the database password.
    expectNotLogged(log, "token-pin");
}

TEST_F(Security, FipsRequestedButUnavailableFailsInsteadOfRunningWithoutIt)
{
    ASSERT_TRUE(loadSecurityLibrary(toolkitDir().c_str()));
    // Has to be set before initializeSecurity, which acts on the request while it opens the
    // environment. TearDown clears it again.
    fipsEnable.store(1);
    LogCapture log;
    ConfigPtr c;
    htsecurityConfigSetKeyring(c.p, sharedKeyDb().c_str());
    htsecurityConfigSetPassword(c.p, kKeyDbPassword);
    bool ok = initializeSecurity(c.p, 0, nullptr, nullptr, 0, 1, 1);
    // Whether FIPS mode is available depends on the machine, so either result is accepted, but it
    // must match the log. Success without the FIPS message would mean running without the
    // requested mode.
    if (ok) {
        EXPECT_TRUE(log.contains("FIPS support for SSL  successfully enabled"));
    } else {
        EXPECT_TRUE(log.contains("lib_security: initializeSecurity: Failed to enable FIPS support "
                                 "for SSL with code 121"));
    }
}

// The reset of the shipped key database's password expiry.
class KeyDbReset : public Security
{
  protected:
    // The expiry stamp that marks a database as the shipped one. The tests pass it to
    // securitySetKeyDbReset and write it with stamp(), so what counts is whether the two are
    // equal.
    static constexpr int64_t shipped = 1700000000;
    std::string keyDb;
    TempDir dir;
    void SetUp() override
    {
        // The base set-up comes first because it unloads the binding; after the load below it
        // would undo it.
        Security::SetUp();
        ASSERT_TRUE(loadSecurityLibrary(toolkitDir().c_str()));
        keyDb = dir.file("shipped.p12");
        // Works on a private copy, since the reset rewrites the database and other tests share the
        // original.
        writeFile(keyDb, readFile(sharedKeyDb()), 0600);
    }
    void stamp(int64_t expiry)
    {
        // The stamp is a text file beside the database: for shipped.p12 it is shipped.p12.pwexp,
        // holding the number and a line feed.
        writeFile(keyDb + ".pwexp", std::to_string(expiry) + "\n", 0600);
    }
    int64_t expiry(const char *password)
    {
        int64_t e = -1;
        // A refused query gives -1, so a wrong password is not mistaken for 0, which means no
        // expiry.
        return r_bxt_checkexpiry(keyDb.c_str(), password, &e) == 0 ? e : -1;
    }
    bool setUp()
    {
        ConfigPtr c;
        htsecurityConfigSetKeyring(c.p, keyDb.c_str());
        htsecurityConfigSetPassword(c.p, kKeyDbPassword);
        // Goes straight to the step that contains the reset. A new configuration per call means
        // that nothing is carried over in it from one call to the next.
        return setBxtEnvironment(c.p, nullptr, nullptr);
    }
};

TEST_F(KeyDbReset, ShippedStampIsRemovedOnceOnTheStartUpPass)
{
    // The arguments are the known password, a temporary one and the stamp to look for.
    ASSERT_EQ(securitySetKeyDbReset(kKeyDbPassword, "tmp-pass9", shipped), 1);
    securitySetStartupPass(1);
    // Written before setUp, because the stamp is examined while the environment is being opened.
    stamp(shipped);
    LogCapture log;
    EXPECT_TRUE(setUp());
    EXPECT_TRUE(log.contains("CHGPW: resetting expiry on " + keyDb));
    // The query uses the original password, so it fails with -1 if the temporary one were still in
    // force.
    EXPECT_EQ(expiry(kKeyDbPassword), 0); // no expiry, and the known password again
    // Once per process: a stamp that comes back is not reset again.
    stamp(shipped);
    EXPECT_TRUE(setUp());
    // The environment still opens, but the stamp stays. The record that a reset was done is
    // process state, not something kept in the database.
    EXPECT_EQ(expiry(kKeyDbPassword), shipped);
    expectNotLogged(log, kKeyDbPassword);
    expectNotLogged(log, "tmp-pass9");
}

TEST_F(KeyDbReset, OtherDatabasesAndReloadsAreLeftAlone)
{
    ASSERT_EQ(securitySetKeyDbReset(kKeyDbPassword, "tmp-pass9", shipped), 1);
    // Another stamp: not the shipped database.
    securitySetStartupPass(1);
    // One second off is enough to count as another database: the stamp must match exactly.
    stamp(shipped + 1);
    LogCapture log;
    // Leaving the expiry alone is not a failure, so the environment must open as usual.
    EXPECT_TRUE(setUp());
    EXPECT_TRUE(log.contains("CHGPW: No expiry change needed on " + keyDb));
    EXPECT_EQ(expiry(kKeyDbPassword), shipped + 1);
    // The shipped stamp, but a reload (not the start-up pass).
    securityResetForTest();
    // The reset above dropped the binding, the settings and the start-up mark. Binding and
    // settings are restored and the mark is left off, so it is the one thing missing.
    ASSERT_TRUE(loadSecurityLibrary(toolkitDir().c_str()));
    ASSERT_EQ(securitySetKeyDbReset(kKeyDbPassword, "tmp-pass9", shipped), 1);
    stamp(shipped);
    EXPECT_TRUE(setUp());
    EXPECT_EQ(expiry(kKeyDbPassword), shipped);
    // A known password that does not open the database: the question fails, nothing changes.
    securitySetStartupPass(1);
    // The configuration still carries the right password. Just the reset's own known password is
    // wrong, so the environment opens while the expiry query fails.
    ASSERT_EQ(securitySetKeyDbReset("other", "tmp-pass9", shipped), 1);
    // The whole file is compared, which would also reveal a password change that left the expiry
    // as it was.
    std::string before = readFile(keyDb);
    EXPECT_TRUE(setUp());
    EXPECT_TRUE(log.contains("CHGPW: Couldn't determine expiry for " + keyDb));
    EXPECT_EQ(readFile(keyDb), before);
    // No settings (the default): never.
    securityResetForTest();
    ASSERT_TRUE(loadSecurityLibrary(toolkitDir().c_str()));
    // Start-up mark and shipped stamp are both present now; the absent settings alone must prevent
    // the reset.
    securitySetStartupPass(1);
    EXPECT_TRUE(setUp());
    // The stamp written before the second reset is still on disk, since securityResetForTest
    // clears process state and not files.
    EXPECT_EQ(expiry(kKeyDbPassword), shipped);
}

TEST(SecurityCallbacks, ReadWaitsTheUserDataTimeOutThenWouldBlock)
{
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    unsigned char block[16] = {};
    int64_t seconds = 1;
    // The callback finds its time-out in seconds as a 64-bit value at byte 8 of the user data.
    // memcpy puts it there without assuming the array's alignment.
    memcpy(block + 8, &seconds, sizeof seconds);
    char buf[16];
    LogCapture log;
    // Cleared first, so the EAGAIN checked below must come from this call.
    errno = 0;
    EXPECT_EQ(plugin_ssl_read(sv[0], buf, sizeof buf, block), -1); // blocking socket, bounded
    EXPECT_EQ(errno, EAGAIN);
    EXPECT_TRUE(log.contains("returning NATIVE_WOULDBLOCK [timed out]"));
    ASSERT_EQ(write(sv[1], "abc", 3), 3);
    EXPECT_EQ(plugin_ssl_read(sv[0], buf, sizeof buf, block), 3);
    ASSERT_EQ(write(sv[1], "d", 1), 1);
    // Without user data there is no limit to the wait, so the byte is sent beforehand to keep the
    // test from blocking.
    EXPECT_EQ(plugin_ssl_read(sv[0], buf, sizeof buf, nullptr), 1); // no block yet: no time-out
    EXPECT_EQ(plugin_ssl_write(sv[0], "xyz", 3, block), 3);
    ASSERT_EQ(read(sv[1], buf, sizeof buf), 3);
    close(sv[1]);
    // Zero for a closed peer stays distinct from the -1 of a time-out, where errno is EAGAIN.
    EXPECT_EQ(plugin_ssl_read(sv[0], buf, sizeof buf, block), 0); // end of file
    EXPECT_EQ(plugin_ssl_write(sv[0], "x", 1, block), -1);        // no SIGPIPE, just -1
    // The first element is the switch: non-zero asks for non-blocking mode.
    int on[2] = {1, 0};
    EXPECT_EQ(setsocketoptions_callback(sv[0], BXT_SOCKOPT_NONBLOCKING, on), 0);
    EXPECT_NE(fcntl(sv[0], F_GETFL) & O_NONBLOCK, 0);
    // A null option value is accepted and reported as success.
    EXPECT_EQ(setsocketoptions_callback(sv[0], BXT_SOCKOPT_NONBLOCKING, nullptr), 0);
    close(sv[0]);
}

TEST(SecurityConfig, CompareByKeyringAndLabelOnly)
{
    // Builds a configuration that the caller must destroy. A null keyring or label is passed on as
    // it is, to cover values that are not set.
    auto make = [](const char *keyring, const char *label, const char *password) {
        HtSecurityConfig *c = htsecurityConfigCreate();
        htsecurityConfigSetKeyring(c, keyring);
        htsecurityConfigSetCertLabel(c, label);
        htsecurityConfigSetPassword(c, password);
        return c;
    };
    struct Case {
        const char *k1, *l1, *k2, *l2;
        // 0 means the same environment, 1 a different one. Two null labels match, but two null
        // keyrings do not, and letter case counts in the path.
        int expected;
    } cases[] = {
            {"/k.p12", nullptr, "/k.p12", nullptr, 0}, {"/k.p12", "a", "/k.p12", "a", 0},
            {"/k.p12", "a", "/k.p12", "b", 1},         {"/k.p12", "a", "/k.p12", nullptr, 1},
            {"/k.p12", nullptr, "/K.p12", nullptr, 1}, {nullptr, nullptr, nullptr, nullptr, 1},
    };
    for (const Case &k : cases) {
        // The passwords differ in each pair, so a comparison that included them would break the
        // rows expecting 0.
        HtSecurityConfig *a = make(k.k1, k.l1, "one");
        HtSecurityConfig *b = make(k.k2, k.l2, "two"); // passwords take no part
        EXPECT_EQ(SSLenv_compare(a, b), k.expected)
                << (k.k1 ? k.k1 : "-") << " " << (k.l1 ? k.l1 : "-");
        htsecurityConfigDestroy(a);
        htsecurityConfigDestroy(b);
    }
    // Missing configurations count as different, so a caller does not take them for a shared
    // environment.
    EXPECT_EQ(SSLenv_compare(nullptr, nullptr), 1);
    EXPECT_EQ(htsecurityConfigGetCommon(nullptr), -1);
}

TEST(SecurityConfig, DirectoryCheckAsksTheFileSystemOnly)
{
    // The working directory is recorded because changing into a directory would be another way to
    // test for it, and that would affect the whole process.
    char before[4096];
    ASSERT_NE(getcwd(before, sizeof before), nullptr);
    std::string longPath(1500, 'a');
    // The part before the last slash is what must be a directory: "/kdb" needs "/", while
    // "/etc/passwd/x" fails because /etc/passwd is a file. A bare "key.p12" names no directory and
    // passes.
    struct Case {
        std::string path;
        bool expected;
    } cases[] = {
            {"/kdb", true},
            {"/etc/key.p12", true},
            {"/no/such/dir/key.p12", false},
            {"key.p12", true},
            {"/etc/passwd/x", false},
            {"/" + longPath, true},
            {"C:\\no\\key.kdb", false},
    };
    LogCapture log;
    for (const Case &c : cases) {
        EXPECT_EQ(lib_checkDirExists(c.path.c_str()), c.expected) << c.path;
    }
    EXPECT_TRUE(log.contains("lib_security_config: lib_checkDirExists: /no/such/dir path was not "
                             "found."));
    char after[4096];
    ASSERT_NE(getcwd(after, sizeof after), nullptr);
    EXPECT_STREQ(before, after);
    // The setters keep the path all the same: the check only logs.
    HtSecurityConfig *c = htsecurityConfigCreate();
    // The directory is missing, yet the setter succeeds. A bad path is not rejected when it is
    // stored.
    EXPECT_TRUE(htsecurityConfigSetKeyring(c, "/no/such/dir/key.p12"));
    EXPECT_STREQ(htsecurityConfigGetKeyring(c), "/no/such/dir/key.p12");
    EXPECT_TRUE(htsecurityConfigSetStashfile(c, ""));
    EXPECT_TRUE(htsecurityConfigSetPassword(c, "pw-secret"));
    htsecurityConfigDestroy(c);
    // The capture has been active since before the setters ran, so it covers what
    // htsecurityConfigSetPassword and the destroy call write.
    expectNotLogged(log, "pw-secret");
}
