// The ARM binding against our agent: loading, the library search variable, the application's
// registration and its retries, the transaction start with its context and parent, the stop
// status, blocks, correlator text and the two logging helpers.
#include <cerrno>
#include <cstring>
#include <dlfcn.h>
#include <iterator>
#include <memory>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

#include "lib_mpool.h"
#include "vx_arm.h"
#include "vx_arm_test_fixture.h"
#include "vx_config.h"
#include "vx_core_test_fixture.h"
#include "vx_dwlm.h"
#include "vx_global_settings.h"
#include "vx_log_capture.h"
#include "vx_reqmetrics.h"
#include "vx_reqmetrics_correlator.h"
#include "vx_request_info.h"
#include "vx_result.h"
#include "vx_test_config.h"

namespace
{

// Restores "LD_LIBRARY" and lets the next test prepare it again.
class LibpathGuard
{
  public:
    // Whether the variable was set is kept apart from its value, because an unset variable and an
    // empty one must be restored differently. The reset makes the next armUpdateOSLibpath() act as
    // it would in a new process.
    LibpathGuard()
    {
        const char *value = getenv("LD_LIBRARY");
        had_ = value != nullptr;
        saved_ = had_ ? value : "";
        armResetOSLibpathForTest();
    }
    ~LibpathGuard()
    {
        if (had_) {
            setenv("LD_LIBRARY", saved_.c_str(), 1);
        } else {
            unsetenv("LD_LIBRARY");
        }
        armResetOSLibpathForTest();
    }
    // A copy would restore the variable a second time, possibly over a value set in between.
    LibpathGuard(const LibpathGuard &) = delete;
    LibpathGuard &operator=(const LibpathGuard &) = delete;

  private:
    bool had_ = false;
    std::string saved_;
};

// The marker text lets a test compare an unset variable with EXPECT_EQ, since building a
// std::string from a null pointer is undefined.
std::string libpath()
{
    const char *value = getenv("LD_LIBRARY");
    return value != nullptr ? value : "(unset)";
}

// Request-metrics settings for the trace-dependent lines.
struct Settings {
    // Created by the member initialiser, so it exists before the constructor body sets the trace
    // level. Requests hold this pointer while they start, so a test declares its Settings before
    // the requests that use it.
    ReqMetrics *rm = reqMetricsCreate();
    explicit Settings(const char *traceLevel = "NONE")
    {
        reqMetricsSetTraceLevel(rm, traceLevel);
    }
    ~Settings()
    {
        reqMetricsDestroy(rm);
    }
    Settings(const Settings &) = delete;
    Settings &operator=(const Settings &) = delete;
};

// Writes the high four bits first, so the byte 0x1B becomes "1B". The caller keeps `bytes` within
// the size of `opaque`; the correlator's own stated length is not consulted, which lets a test
// compare it with text produced from that length.
std::string hexOf(const arm_correlator_t &c, int bytes)
{
    static constexpr char digits[] = "0123456789ABCDEF";
    std::string out;
    for (int i = 0; i < bytes; ++i) {
        out += digits[c.opaque[i] >> 4];
        out += digits[c.opaque[i] & 15];
    }
    return out;
}

std::string idHex(const arm_id_t &id)
{
    // The id is copied into a correlator only to reuse hexOf(); the bytes behind it are zero and
    // are not printed.
    arm_correlator_t bytes{};
    memcpy(bytes.opaque, id.id_u.uint8, sizeof id.id_u.uint8);
    return hexOf(bytes, sizeof id.id_u.uint8);
}

// ---- Loading ----

TEST(ArmLoad, TheFullAgentIsBoundAndOneMissingFunctionRefusesALibrary)
{
    LogCapture log(LOG_TRACE);
    armSetLibraryForTest(VX_ARM4_LIB);
    EXPECT_EQ(loadArmLibrary(), 1);
    EXPECT_TRUE(log.contains("TRACE: lib_arm: loadArmLibrary: In load armlibrary"));
    EXPECT_TRUE(log.contains("DEBUG: lib_arm: loadArmLibrary: arm library loaded successfully"));
    EXPECT_EQ(loadArmLibrary(), 1); // every configuration load opens it again

    // This library lacks one function, and that is enough to refuse it as a whole. The error names
    // the missing function.
    armSetLibraryForTest(VX_ARM4_NOREPORT_LIB);
    EXPECT_EQ(loadArmLibrary(), 0);
    EXPECT_TRUE(log.contains(
            "ERROR: vx_arm: loadArmLibrary: r_arm_report_transaction function undefined"));

    armSetLibraryForTest("/nonexistent/libarm4.so");
    EXPECT_EQ(loadArmLibrary(), 0);
    EXPECT_TRUE(log.contains("ERROR: lib_arm: loadArmLibrary: Failed to load arm library"));

    // A refused library leaves the functions bound before: the agent still answers.
    ArmAgentFiles files;
    armInitArgs *handle = vxArmNewHandle();
    _armInitialize(handle, 1000);
    EXPECT_EQ(armIsInitialized(handle), 1);
    EXPECT_EQ(files.count("arm_register_application"), 1U);
    _armUnInitialize(handle);
    armDestroy(handle);
    // The library named last was the nonexistent one, so the real agent is loaded again before
    // other tests run.
    vxArmLoadAgent();
}

// An install root whose arm4/lib/libarm4.so is a link to `library` (none: no file there).
class InstallRoot
{
  public:
    // Builds a temporary directory tree and makes the library lookup use it. The checks are EXPECT
    // because the ASSERT macros return from the function, which googletest does not support in a
    // constructor.
    explicit InstallRoot(const char *library)
    {
        const char *tmp = getenv("TMPDIR");
        dir_ = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/vxarmrootXXXXXX";
        // mkdtemp() replaces the six X characters in place, so it needs the string's writable
        // buffer, and `dir_` holds the real name only after this call. The paths below are built
        // from it.
        EXPECT_NE(mkdtemp(dir_.data()), nullptr);
        EXPECT_EQ(mkdir((dir_ + "/arm4").c_str(), 0755), 0);
        EXPECT_EQ(mkdir((dir_ + "/arm4/lib").c_str(), 0755), 0);
        if (library != nullptr) {
            EXPECT_EQ(symlink(library, file().c_str()), 0);
        }
        EXPECT_EQ(setPluginInstallRoot(dir_.c_str()), 1);
        // Drops the library chosen by an earlier test; otherwise that choice could win over the
        // install root.
        armSetLibraryForTest(nullptr);
    }
    // Removes the contents before the directories, from the innermost outwards, because rmdir()
    // takes only empty ones. Without a link the unlink() simply fails and nothing depends on it.
    // Loading the agent again comes last, once the install root has been cleared.
    ~InstallRoot()
    {
        clearPluginInstallRootForTest();
        unlink(file().c_str());
        rmdir((dir_ + "/arm4/lib").c_str());
        rmdir((dir_ + "/arm4").c_str());
        rmdir(dir_.c_str());
        vxArmLoadAgent();
    }
    InstallRoot(const InstallRoot &) = delete;
    InstallRoot &operator=(const InstallRoot &) = delete;

    std::string file() const
    {
        return dir_ + "/arm4/lib/libarm4.so";
    }

  private:
    std::string dir_;
};

TEST(ArmLoad, OurAgentUnderTheInstallRootComesBeforeThePlainName)
{
    LogCapture log(LOG_DEBUG);
    {
        // Each case has its own scope, so one root is removed and cleared before the next is set.
        InstallRoot root(VX_ARM4_LIB);
        EXPECT_EQ(loadArmLibrary(), 1);
        EXPECT_TRUE(log.contains("DEBUG: lib_arm: loadArmLibrary: loaded " + root.file()));
    }
    {
        // The file found there is the one judged: no fall-back past a library it refused.
        InstallRoot root(VX_ARM4_NOREPORT_LIB);
        EXPECT_EQ(loadArmLibrary(), 0);
        EXPECT_TRUE(log.contains(
                "ERROR: vx_arm: loadArmLibrary: r_arm_report_transaction function undefined"));
    }
    {
        // Nothing there: the plain name, as the dynamic loader finds it (on this machine,
        // normally nowhere).
        InstallRoot root(nullptr);
        // The test asks the dynamic loader itself, so the expected result fits a machine with a
        // system libarm4.so as well as one without.
        void *system = dlopen("libarm4.so", RTLD_LAZY | RTLD_GLOBAL);
        EXPECT_EQ(loadArmLibrary(), system != nullptr ? 1 : 0);
        // The log still holds the "loaded" line of the first case, but that names another
        // temporary directory, so it cannot match here.
        EXPECT_FALSE(log.contains("loaded " + root.file()));
    }
}

TEST(ArmLoad, TheSearchVariableIsPreparedOnceAndNeverGrows)
{
    struct Row {
        const char *before; // none: unset
        const char *after;
    };
    // An unset variable becomes the system part alone, without a leading colon. An existing path
    // stays in front and gets the system part appended. The last two values already end in it and
    // must stay as they are.
    for (const Row &row :
         {Row{nullptr, "/usr/lib:/lib"}, Row{"/opt/agent/lib", "/opt/agent/lib:/usr/lib:/lib"},
          Row{"/opt/agent/lib:/usr/lib:/lib", "/opt/agent/lib:/usr/lib:/lib"},
          Row{"/usr/lib:/lib", "/usr/lib:/lib"}}) {
        // Made anew for each row, so every row begins with the preparation not yet done and the
        // original value comes back before the next one.
        LibpathGuard guard;
        if (row.before != nullptr) {
            setenv("LD_LIBRARY", row.before, 1);
        } else {
            unsetenv("LD_LIBRARY");
        }
        armUpdateOSLibpath();
        EXPECT_EQ(libpath(), row.after) << (row.before != nullptr ? row.before : "(unset)");
        // Again in the same process (every reload with ARM on): nothing more.
        armUpdateOSLibpath();
        EXPECT_EQ(libpath(), row.after);
        // Even a fresh start on the prepared value does not append again.
        armResetOSLibpathForTest();
        armUpdateOSLibpath();
        EXPECT_EQ(libpath(), row.after);
    }
    LibpathGuard guard;
    setenv("LD_LIBRARY", "/a", 1);
    // Here the variable is prepared by loadArmLibrary() itself. Five loads must append once;
    // appending on each load would leave five copies of the system part.
    for (int load = 0; load < 5; ++load) {
        armSetLibraryForTest(VX_ARM4_LIB);
        EXPECT_EQ(loadArmLibrary(), 1);
    }
    EXPECT_EQ(libpath(), "/a:/usr/lib:/lib");
}

TEST(ArmLoad, EnabledOnlyByTheRequestMetricsOfTheGivenConfig)
{
    // No configuration counts as ARM off.
    EXPECT_EQ(isArmEnabledIn(nullptr), 0);
    ParsedConfig without("<Config><Log LogLevel=\"Error\" Name=\"/dev/null\"/></Config>");
    ASSERT_TRUE(without.ok());
    EXPECT_EQ(isArmEnabledIn(without.config()), 0);
    // Whatever configuration is current in this process, it does not switch ARM on.
    EXPECT_EQ(isArmEnabled(), 0);

    // A file asking for ARM: on once the parse loaded the agent, off when it cannot.
    const std::string asking = "<Config><Log LogLevel=\"Error\" Name=\"/dev/null\"/>"
                               "<RequestMetrics rmEnabled=\"true\" armEnabled=\"true\"/>"
                               "</Config>";
    // The library must be chosen before the configuration is built, because the parse itself loads
    // the agent.
    armSetLibraryForTest(VX_ARM4_LIB);
    ParsedConfig with(asking);
    ASSERT_TRUE(with.ok());
    EXPECT_EQ(isArmEnabledIn(with.config()), 1);
    armSetLibraryForTest(VX_ARM4_NOREPORT_LIB);
    ParsedConfig refused(asking);
    // A library that cannot be used does not make the configuration invalid: the parse succeeds
    // and only ARM stays off.
    ASSERT_TRUE(refused.ok());
    EXPECT_EQ(isArmEnabledIn(refused.config()), 0);
    vxArmLoadAgent();
}

TEST(ArmLoad, AParentCorrelatorIsTrustedOnlyFromATrustedProxy)
{
    // The two texts differ only in the enable attribute and list the same proxy, so a different
    // answer for that peer can come only from the switch.
    auto text = [](const char *enable) {
        return std::string("<Config TrustedProxyEnable=\"") + enable + "\">\n" +
               "  <Log LogLevel=\"Error\" Name=\"/dev/null\"/>\n"
               "  <TrustedProxyGroup><TrustedProxy Name=\"127.0.0.1\"/></TrustedProxyGroup>\n"
               "</Config>";
    };
    std::string on = text("true");
    std::string off = text("false");
    ParsedConfig trusting(on);
    ParsedConfig notTrusting(off);
    ASSERT_TRUE(trusting.ok());
    ASSERT_TRUE(notTrusting.ok());
    // The peer is trusted when the switch is on and its address is in the group. An unlisted peer,
    // a missing peer address, the switch turned off and a missing configuration each give 0.
    EXPECT_EQ(armIsParentTrusted(trusting.config(), "127.0.0.1"), 1);
    EXPECT_EQ(armIsParentTrusted(trusting.config(), "192.0.2.1"), 0);
    EXPECT_EQ(armIsParentTrusted(trusting.config(), nullptr), 0);
    EXPECT_EQ(armIsParentTrusted(notTrusting.config(), "127.0.0.1"), 0);
    EXPECT_EQ(armIsParentTrusted(nullptr, "127.0.0.1"), 0);
}

// ---- Application ----

TEST(ArmApplication, ChildStartRegistersStartsAndRegistersTheTransactionType)
{
    vxArmLoadAgent();
    ArmAgentFiles files;
    LogCapture log(LOG_DEBUG);
    armInitArgs *handle = vxArmNewHandle();
    EXPECT_EQ(armIsInitialized(handle), 0);
    _armInitialize(handle, 1000);
    EXPECT_EQ(armIsInitialized(handle), 1);
    // `steps` is a set of bits, one for each step that succeeded. The handle counts as initialised
    // only with all of them.
    EXPECT_EQ(handle->steps, ARM_STEPS_ALL);

    std::vector<std::string> calls = files.callLines();
    // The order matters: registering yields the application id that the other two steps build on.
    ASSERT_EQ(files.callNames(),
              (std::vector<std::string>{"arm_register_application", "arm_start_application",
                                        "arm_register_transaction"}));
    // The call log writes a space as %20, so the expected values are in that form.
    EXPECT_EQ(armCallField(calls[0], "name"), "Zalvo%20Webserving%20Plugin");
    EXPECT_EQ(armCallField(calls[0], "identity"), "PluginType=Varnex;");
    EXPECT_EQ(armCallField(calls[0], "flags"), "0");
    EXPECT_EQ(armCallField(calls[1], "group"), "Apache/2.4.57%20(Debian)");
    char host[256] = {};
    // gethostname() need not terminate a name it had to cut. At most 231 bytes go into a zeroed
    // buffer of 256, so the text always ends.
    gethostname(host, 231);
    // The process number is padded with zeros to ten digits, so 4711 appears as 0000004711.
    EXPECT_EQ(armCallField(calls[1], "instance"), std::string(host) + "/PID=0000004711");
    EXPECT_EQ(armCallField(calls[1], "app"), std::to_string(handle->appHandle));
    EXPECT_EQ(armCallField(calls[2], "name"), "WebRequest");
    EXPECT_EQ(armCallField(calls[2], "context"),
              "HostInfo,Port,RemoteAddress,Protocol,Scheme,QueryString,RemoteUser,ServerName,"
              "ServerVersion,");
    // The ids in the agent's log must equal those kept in the handle; the later calls use the kept
    // ones.
    EXPECT_EQ(armCallField(calls[2], "tran_id"), idHex(handle->tranId));
    EXPECT_EQ(armCallField(calls[0], "app_id"), idHex(handle->appId));
    EXPECT_TRUE(log.contains("DEBUG: vx_arm: _armInitialize: 11: Application Name: Zalvo "
                             "Webserving Plugin"));
    EXPECT_TRUE(log.contains("DEBUG: vx_arm: _armInitialize: 12: Application Identity: "
                             "PluginType=Varnex"));
    EXPECT_TRUE(log.contains("DEBUG: vx_arm: _armInitialize: 100: 0"));

    // Initialising again does nothing more.
    _armInitialize(handle, 1001);
    EXPECT_EQ(files.callLines().size(), 3U);
    // Child exit: destroyed, never stopped.
    _armUnInitialize(handle);
    EXPECT_EQ(armIsInitialized(handle), 0);
    EXPECT_EQ(files.callNames().back(), "arm_destroy_application");
    EXPECT_EQ(files.count("arm_stop_application"), 0U);
    armDestroy(handle);
    // Null is accepted, so a caller needs no check for a handle that was never made.
    armDestroy(nullptr);
}

TEST(ArmApplication, InitialisedOnlyWhenAllThreeStepsSucceededAndRetriedOnceAMinute)
{
    vxArmLoadAgent();
    ArmAgentFiles files;
    LogCapture log(LOG_DEBUG);
    armInitArgs *handle = vxArmNewHandle();
    // Only the third step fails. The first two stay recorded in `steps`, which is what lets a
    // later retry skip them.
    files.fail("arm_register_transaction:-1");
    _armInitialize(handle, 1000);
    // Before: one success was enough, and every request then started with a zero type id.
    EXPECT_EQ(armIsInitialized(handle), 0);
    EXPECT_EQ(handle->steps, ARM_STEP_REGISTER_APPLICATION | ARM_STEP_START_APPLICATION);
    EXPECT_TRUE(log.contains("ERROR: vx_arm: _armInitialize: 25: -1"));

    Settings settings;
    // Requests before the minute is over start nothing and try nothing.
    for (time_t now : {1000, 1030, 1059}) {
        ArmRequest request(handle, settings.rm, now);
        armStart(request.info(), nullptr, settings.rm);
        ASSERT_NE(request.req(), nullptr); // the record stays, unstarted
        EXPECT_EQ(request.req()->started, 0);
    }
    EXPECT_EQ(files.count("arm_register_transaction"), 1U);
    EXPECT_EQ(files.count("arm_start_transaction"), 0U);
    EXPECT_TRUE(log.contains("DEBUG: vx_arm: armStart: Secondary Initialization not due yet: 4"));
    EXPECT_FALSE(log.contains("armStart: Secondary Initialization Failed"));

    // At the minute one request retries, still failing.
    {
        // Exactly 60 seconds after the first attempt counts as due.
        ArmRequest request(handle, settings.rm, 1060);
        armStart(request.info(), nullptr, settings.rm);
        EXPECT_EQ(request.req()->started, 0);
    }
    EXPECT_EQ(files.count("arm_register_transaction"), 2U);
    EXPECT_TRUE(log.contains("ERROR: vx_arm: armStart: Secondary Initialization Failed: 3"));

    // The agent recovers: the next due request registers only the missing type and starts.
    files.fail(nullptr);
    {
        // The failed retry at 1060 began a new minute, so 1119 is 59 seconds into it and still too
        // early, although it is 119 seconds after child start. The request at 1120 is due.
        ArmRequest request(handle, settings.rm, 1119);
        armStart(request.info(), nullptr, settings.rm);
        EXPECT_EQ(request.req()->started, 0);
    }
    ArmRequest request(handle, settings.rm, 1120);
    armStart(request.info(), nullptr, settings.rm);
    EXPECT_EQ(armIsInitialized(handle), 1);
    ASSERT_NE(request.req(), nullptr);
    EXPECT_EQ(request.req()->started, 1);
    // The first two steps ran once, at child start. The third ran at 1000, 1060 and 1120, and only
    // the last of these succeeded.
    EXPECT_EQ(files.count("arm_register_application"), 1U);
    EXPECT_EQ(files.count("arm_start_application"), 1U);
    EXPECT_EQ(files.count("arm_register_transaction"), 3U);
    EXPECT_EQ(files.count("arm_start_transaction"), 1U);
    armStop(request.req()->tranHandle, 200);
    _armUnInitialize(handle);
    armDestroy(handle);
}

TEST(ArmApplication, WithoutARegisteredApplicationNothingDependsOnItsId)
{
    vxArmLoadAgent();
    ArmAgentFiles files;
    LogCapture log(LOG_DEBUG);
    armInitArgs *handle = vxArmNewHandle();
    files.fail("arm_register_application:-1");
    _armInitialize(handle, 1000);
    EXPECT_EQ(armIsInitialized(handle), 0);
    // The first failure ends the attempt: without an application id there is nothing to start and
    // nothing to register a transaction type for.
    EXPECT_EQ(files.callNames(), std::vector<std::string>{"arm_register_application"});
    EXPECT_TRUE(log.contains("ERROR: vx_arm: _armInitialize: 5: -1"));
    // Nothing registered: nothing to destroy at child exit.
    _armUnInitialize(handle);
    EXPECT_EQ(files.count("arm_destroy_application"), 0U);

    // A warning is logged and otherwise a success.
    files.fail("arm_register_application:+1,arm_start_application:+2");
    _armInitialize(handle, 2000);
    EXPECT_EQ(armIsInitialized(handle), 1);
    EXPECT_TRUE(log.contains("WARNING: vx_arm: _armInitialize: 6: 1"));
    EXPECT_TRUE(log.contains("WARNING: vx_arm: _armInitialize: 16: 2"));
    // This replaces the earlier list.
    files.fail("arm_destroy_application:-1");
    _armUnInitialize(handle);
    EXPECT_TRUE(log.contains("ERROR: vx_arm: _armUnInitialize: 15: -1"));
    // The handle stops counting as initialised even when the agent refuses to destroy the
    // application.
    EXPECT_EQ(armIsInitialized(handle), 0);
    armDestroy(handle);
}

// ---- Transactions ----

class ArmTransaction : public ::testing::Test
{
  protected:
    // Gives each test an application that is already running. The agent's files are created after
    // the initialisation and dropped in TearDown before the application is destroyed, so they
    // cover the transactions only.
    void SetUp() override
    {
        vxArmLoadAgent();
        handle_ = vxArmNewHandle();
        _armInitialize(handle_, 1000);
        ASSERT_EQ(armIsInitialized(handle_), 1);
        files_ = std::make_unique<ArmAgentFiles>();
    }
    void TearDown() override
    {
        files_.reset();
        _armUnInitialize(handle_);
        armDestroy(handle_);
    }
    // Starts a request with `parent` and stops it with 200; the start's call-log line.
    std::string startLine(const char *parent, int32_t *hasParent = nullptr)
    {
        // The log keeps growing during a test. Checking that exactly one start was added proves
        // that the last line belongs to this request.
        size_t before = files_->count("arm_start_transaction");
        ArmRequest request(handle_, settings_.rm);
        armStart(request.info(), parent, settings_.rm);
        // EXPECT with an explicit return, because ASSERT cannot be used in a function that returns
        // a value.
        EXPECT_NE(request.req(), nullptr);
        if (request.req() == nullptr) {
            return {};
        }
        EXPECT_EQ(request.req()->started, 1);
        if (hasParent != nullptr) {
            *hasParent = request.req()->hasParent;
        }
        armStop(request.req()->tranHandle, 200);
        std::vector<std::string> starts = files_->callsOf("arm_start_transaction");
        EXPECT_EQ(starts.size(), before + 1);
        return starts.empty() ? std::string() : starts.back();
    }

    armInitArgs *handle_ = nullptr;
    std::unique_ptr<ArmAgentFiles> files_;
    // At this trace level the lines that depend on the request-metrics trace are written; several
    // tests look for them.
    Settings settings_{"DEBUG"};
};

TEST_F(ArmTransaction, StartReportsTheNineContextValuesTheUriAndTheArrivalTime)
{
    LogCapture log(LOG_DEBUG);
    ArmRequest request(handle_, settings_.rm);
    // Longer than the 255 characters that are reported, and in upper case, so one value shows both
    // the cut and the change to lower case.
    std::string longHost(300, 'H');
    request.info()->hostname = longHost.c_str();
    ASSERT_NE(request.req(), nullptr);
    // The arrival time is already taken when the record is created, before armStart() is called.
    EXPECT_EQ(request.req()->hasArrivalTime, 1);
    EXPECT_EQ(request.req()->arrivalTime.header.format, ARM_SUBBUFFER_ARRIVAL_TIME);
    EXPECT_EQ(armReqCanStart(request.req()), 1);
    armStart(request.info(), nullptr, settings_.rm);
    ASSERT_NE(request.req(), nullptr);
    EXPECT_EQ(request.req()->started, 1);
    // A record can be started once: the answer goes from 1 to 0 as soon as its transaction runs.
    EXPECT_EQ(armReqCanStart(request.req()), 0);

    std::vector<std::string> starts = files_->callsOf("arm_start_transaction");
    ASSERT_EQ(starts.size(), 1U);
    const std::string &line = starts[0];
    EXPECT_EQ(armCallField(line, "app"), std::to_string(handle_->appHandle));
    EXPECT_EQ(armCallField(line, "flags"), "2");
    EXPECT_EQ(armCallField(line, "arrival"), "1");
    EXPECT_EQ(armCallField(line, "parent"), "-");
    EXPECT_EQ(armCallField(line, "uri"), "/shop/cart");
    struct Row {
        const char *name;
        std::string value;
    };
    // A missing value and an empty one must stay distinct. The request has no remote user, so that
    // field is absent, while the empty server version is still passed on.
    for (const Row &row :
         {Row{"HostInfo", std::string(255, 'h')}, // lower case, 255 at most
          Row{"Port", "8080"}, Row{"RemoteAddress", "192.0.2.7"}, Row{"Protocol", "HTTP/1.1"},
          Row{"Scheme", "https"}, Row{"QueryString", "item=7"}, Row{"RemoteUser", "(absent)"},
          Row{"ServerName", "shop.example.com"}, Row{"ServerVersion", "%00"}}) { // empty, but given
        EXPECT_EQ(armCallField(line, std::string("ctx.") + row.name), row.value) << row.name;
    }
    // The correlator the agent wrote, as upper-case text for the forwarded header.
    EXPECT_EQ(armCallField(line, "correlator"), request.req()->correlatorText);
    // 20 bytes at two digits each.
    EXPECT_EQ(strlen(request.req()->correlatorText), 40U);
    EXPECT_TRUE(log.contains("DEBUG: vx_arm: armStart: 12: item=7"));
    EXPECT_TRUE(log.contains("DEBUG: vx_arm: armStart: 16: /shop/cart"));
    EXPECT_TRUE(log.contains(std::string("DEBUG: vx_arm: _stringifyCorrelator: arm_correlator: ") +
                             request.req()->correlatorText));
    EXPECT_FALSE(log.contains("armStart: 13:")); // no remote user
    armStop(request.req()->tranHandle, 200);
}

TEST_F(ArmTransaction, AParentIsUsedOnlyWhenItsTextAndStatedLengthHold)
{
    LogCapture log(LOG_DEBUG);
    // A correlator of a transaction upstream, as another tier would send it.
    std::string upstream;
    {
        ArmRequest request(handle_, settings_.rm);
        armStart(request.info(), nullptr, settings_.rm);
        // Copied out of the record, because the request ends with this block while the text is
        // needed below.
        upstream = request.req()->correlatorText;
        armStop(request.req()->tranHandle, 200);
    }
    ASSERT_EQ(upstream.size(), 40U);
    std::string lower = upstream;
    for (char &c : lower) {
        // The cast to unsigned char is required: tolower() is undefined for negative values, which
        // a plain char can have.
        c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
    }
    struct Row {
        std::string text;
        bool used;
        const char *why;
    };
    // The first four digits state the length in bytes, high byte first, counting those two bytes
    // as well. "0004ABCD" states 4 and decodes to 4, so it is used. "0014" followed by 32 zeros
    // states 20, but its 36 digits give only 18 bytes. 0x0258 is 600, while 1024 digits give 512.
    // The other refused texts are empty, state no length or cannot be decoded.
    const Row rows[] = {
            {upstream, true, "a correlator of 20 bytes"},
            {lower, true, "lower-case digits are the same bytes"},
            {"0004ABCD", true, "stated length equal to the bytes decoded"},
            {"0014", false, "states 20 bytes, 2 decoded: the agent would read past them"},
            {"0014" + std::string(32, '0'), false, "states 20 bytes, 18 decoded"},
            {"0258" + std::string(1020, 'A'), false, "states 600 bytes, 512 decoded"},
            {"000000000000", false, "length 0"},
            {"", false, "empty"},
            {"ABC", false, "odd length"},
            {std::string(1026, 'A'), false, "more than 512 bytes"},
            {"0004ABZZ", false, "not hexadecimal"},
            {"0004AB\nX", false, "a control byte"},
            {"00-4ABCD", false, "a sign"},
    };
    for (const Row &row : rows) {
        // Neither of the two valid answers, so a start that never reported back would fail the
        // check.
        int32_t hasParent = -1;
        std::string line = startLine(row.text.c_str(), &hasParent);
        EXPECT_EQ(hasParent, row.used ? 1 : 0) << row.why;
        // The agent's log shows upper case, so the lower-case row must come out exactly like the
        // first one.
        std::string upper = row.text;
        for (char &c : upper) {
            c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
        }
        EXPECT_EQ(armCallField(line, "parent"), row.used ? upper : "-") << row.why;
    }
    EXPECT_TRUE(log.contains("DEBUG: vx_arm: armStart: 18: Valid Parent Correlator: " + upstream));
    EXPECT_TRUE(log.contains("WARNING: vx_arm: armStart: 19: Invalid Parent Correlator: 0014"));
    EXPECT_TRUE(
            log.contains("ERROR: vx_arm: _deStringifyCorrelator: 10: 3: Odd length correlator"));
    EXPECT_TRUE(log.contains(
            "ERROR: vx_arm: _deStringifyCorrelator: 20: 1026: Incoming Correlator too large"));
    // The number is the length of the text. All three rows that are not hexadecimal have 8
    // characters, so they share this message.
    EXPECT_TRUE(log.contains(
            "ERROR: vx_arm: _deStringifyCorrelator: 30: 8: Incoming Correlator not hexadecimal"));
}

TEST_F(ArmTransaction, AFailedStartReleasesTheRecordAWarningStarts)
{
    LogCapture log(LOG_DEBUG);
    files_->fail("arm_start_transaction:-1");
    {
        ArmRequest request(handle_, settings_.rm);
        armStart(request.info(), nullptr, settings_.rm);
        // An error drops the record altogether, unlike an application that is not ready, where the
        // record stays with `started` at 0.
        EXPECT_EQ(request.info()->armReq, nullptr); // released: nothing to block or stop
    }
    EXPECT_TRUE(log.contains("ERROR: vx_arm: armStart: 27: -1"));
    files_->fail("arm_start_transaction:+1");
    ArmRequest request(handle_, settings_.rm);
    armStart(request.info(), nullptr, settings_.rm);
    ASSERT_NE(request.req(), nullptr);
    EXPECT_EQ(request.req()->started, 1);
    EXPECT_TRUE(log.contains("WARNING: vx_arm: armStart: 28: 1"));
    armStop(request.req()->tranHandle, 200);
}

TEST_F(ArmTransaction, WithoutArrivalTimeTheStartPassesOnlyTheContext)
{
    LogCapture log(LOG_DEBUG);
    // The failure is needed only while the request is created, since the arrival time is fetched
    // there. It is lifted before the start, which therefore succeeds.
    files_->fail("arm_get_arrival_time:-1");
    ArmRequest request(handle_, settings_.rm);
    files_->fail(nullptr);
    ASSERT_NE(request.req(), nullptr);
    EXPECT_EQ(request.req()->hasArrivalTime, 0);
    EXPECT_EQ(armReqCanStart(request.req()), 0); // the adapter does not start it
    EXPECT_TRUE(log.contains("ERROR: vx_arm: armReqCreate: 15: -1"));
    // armStart() does not apply the check of armReqCanStart() itself. Called directly it still
    // starts the transaction, only without the arrival time and with a warning.
    armStart(request.info(), nullptr, settings_.rm);
    std::vector<std::string> starts = files_->callsOf("arm_start_transaction");
    ASSERT_EQ(starts.size(), 1U);
    EXPECT_EQ(armCallField(starts[0], "arrival"), "0");
    EXPECT_TRUE(log.contains("WARNING: vx_arm: armStart: 25: Invalid Arrival Time Buffer; "
                             "Response time may be truncated"));
    armStop(request.req()->tranHandle, 200);
}

TEST_F(ArmTransaction, StopStatusFollowsTheHttpStatus)
{
    struct Row {
        int http;
        int arm;
    };
    // The values sit at the edges of the ranges: below 400 is good, including 0, 400 to 499 is
    // failed, and 500 to 503 are aborted. An unknown status has its own constant and must not fall
    // into one of these.
    const Row rows[] = {{200, ARM_STATUS_GOOD},    {399, ARM_STATUS_GOOD},
                        {0, ARM_STATUS_GOOD},      {400, ARM_STATUS_FAILED},
                        {404, ARM_STATUS_FAILED},  {499, ARM_STATUS_FAILED},
                        {500, ARM_STATUS_ABORTED}, {502, ARM_STATUS_ABORTED},
                        {503, ARM_STATUS_ABORTED}, {ARM_HTTP_STATUS_UNKNOWN, ARM_STATUS_UNKNOWN}};
    for (const Row &row : rows) {
        // The mapping is checked twice, by direct call and then through the value that reaches the
        // agent.
        EXPECT_EQ(armStopStatus(row.http), row.arm) << row.http;
        ArmRequest request(handle_, settings_.rm);
        armStart(request.info(), nullptr, settings_.rm);
        armStop(request.req()->tranHandle, row.http);
        std::vector<std::string> stops = files_->callsOf("arm_stop_transaction");
        ASSERT_FALSE(stops.empty());
        EXPECT_EQ(armCallField(stops.back(), "status"), std::to_string(row.arm)) << row.http;
        EXPECT_EQ(armCallField(stops.back(), "tran"), std::to_string(request.req()->tranHandle));
        EXPECT_EQ(armCallField(stops.back(), "rc"), "0");
    }
    // Each row leaves one finished transaction, so the records number as many as the rows.
    EXPECT_EQ(files_->recordLines().size(), std::size(rows));
    LogCapture log(LOG_ERROR);
    armStop(987654321, 200); // not a transaction of the agent
    EXPECT_TRUE(log.contains("ERROR: vx_arm: armStop: 15: "));
}

TEST_F(ArmTransaction, BlocksOnlyForRequestsThatPassedTheFilters)
{
    LogCapture log(LOG_DEBUG);
    Settings made; // makes the three markers
    MPool *pool = mpoolCreate();
    // Allocated from the pool, so the pool must live until the last row has used it; it is
    // destroyed at the end of the test.
    ReqMetricsCorrelator *own = reqMetricsCorrelatorCreate(pool, 1, "192.0.2.10", 4711, 1, 1);
    struct Row {
        const ReqMetricsCorrelator *correlator;
        int pairs; // block/unblock pairs expected for two exchanges
        const char *why;
    };
    const Row rows[] = {
            {own, 2, "a correlator of this request"},
            {reqMetricsGetMarkerForTest(-2), 2, "passed the filters, log off"},
            {reqMetricsGetMarkerForTest(-1), 0, "not in the filters"},
            {reqMetricsGetMarkerForTest(-3), 0, "not in the filters, log off"},
            {nullptr, 0, "no request metrics"},
    };
    for (const Row &row : rows) {
        // The counts before the row are subtracted afterwards, because the log carries on from one
        // row to the next.
        size_t blocks = files_->count("arm_block_transaction");
        size_t unblocks = files_->count("arm_unblock_transaction");
        ArmRequest request(handle_, settings_.rm);
        request.info()->reqMetricsCorrelator = const_cast<ReqMetricsCorrelator *>(row.correlator);
        armStart(request.info(), nullptr, settings_.rm);
        for (int attempt = 0; attempt < 2; ++attempt) { // a failover: two exchanges
            armBlock(request.info());
            armUnBlock(request.info());
        }
        armStop(request.req()->tranHandle, 502);
        EXPECT_EQ(files_->count("arm_block_transaction") - blocks, size_t(row.pairs)) << row.why;
        EXPECT_EQ(files_->count("arm_unblock_transaction") - unblocks, size_t(row.pairs))
                << row.why;
        std::vector<std::string> records = files_->recordLines();
        ASSERT_FALSE(records.empty());
        EXPECT_NE(records.back().find("\"blocks\":" + std::to_string(row.pairs)), std::string::npos)
                << row.why;
        EXPECT_NE(records.back().find("\"status\":\"ABORTED\""), std::string::npos);
    }
    // The unblock closes the block the block opened.
    std::vector<std::string> blocks = files_->callsOf("arm_block_transaction");
    std::vector<std::string> unblocks = files_->callsOf("arm_unblock_transaction");
    ASSERT_EQ(blocks.size(), unblocks.size());
    // The calls come from one thread and each block is closed before the next opens, so the i-th
    // unblock belongs to the i-th block. Matching block handles show that the right one was
    // closed.
    for (size_t i = 0; i < blocks.size(); ++i) {
        EXPECT_EQ(armCallField(blocks[i], "block"), armCallField(unblocks[i], "block"));
        EXPECT_EQ(armCallField(unblocks[i], "rc"), "0");
    }
    EXPECT_TRUE(log.contains("DEBUG: vx_arm: armBlock: 30: -1"));
    EXPECT_TRUE(log.contains("DEBUG: vx_arm: armUnBlock: 30: -1"));
    mpoolDestroy(pool);
}

TEST_F(ArmTransaction, TheForwardingLoopBlocksOnlyWithArmOnAndAStartedTransaction)
{
    ArmRequest request(handle_, settings_.rm);
    // ARM off in these settings (the request's configuration), or no settings at all.
    EXPECT_EQ(startArmBlock(settings_.rm, request.info()), 0);
    EXPECT_EQ(stopArmBlock(settings_.rm, request.info()), 0);
    EXPECT_EQ(startArmBlock(nullptr, request.info()), 0);
    EXPECT_EQ(stopArmBlock(nullptr, nullptr), 0);
    EXPECT_EQ(files_->count("arm_block_transaction"), 0U);
    armStart(request.info(), nullptr, settings_.rm);
    armStop(request.req()->tranHandle, 200);
}

// The forwarding loop through the core, as the adapter hands it a started transaction: one
// block per try on an application server, none for fetching a partition table.
TEST_F(ArmTransaction, TheForwardingLoopBlocksEachTryAndNoPartitionTableFetch)
{
    // Separate settings with ARM switched on, because the fixture's own leave it off and the
    // forwarding loop would then make no blocks.
    ReqMetrics *rm = reqMetricsCreate();
    ASSERT_EQ(reqMetricsSetRmEnabled(rm, "true"), 1);
    ASSERT_EQ(reqMetricsSetArmEnabled(rm, "true"), 1);
    ASSERT_EQ(reqMetricsLoadArm(rm), 1);
    VxTestBackend s1("s1");
    VxTestBackend s2("s2");
    ASSERT_TRUE(s1.start());
    ASSERT_TRUE(s2.start());
    // s1 takes the whole request and then closes the connection without an answer, which makes the
    // loop try s2.
    s1.setDefaultAnswer(VxTestAnswer::misbehave(VxTestAction::CloseAfterBody));
    VxCoreRig rig;
    configSetReqMetrics(rig.config(), rm);
    Server *a = rig.addServer("s1", s1.port(), "c1");
    Server *b = rig.addServer("s2", s2.port(), "c2");
    rig.setPrimary({a, b});
    rig.finish();

    struct Row {
        const char *what;
        VxTestHeaders headers;
        VxPartitionState dwlmStatus;
        int pairs; // block/unblock pairs
        int s1Requests, s2Requests;
    };
    // The rows depend on their order. The first leaves s1 marked down, so the second sends its
    // request straight to s2 and needs one pair instead of two.
    const Row rows[] = {
            {"s1 first (its session), which closes: then s2",
             {{"Cookie", "JSESSIONID=0000abcd:c1"}},
             VX_PT_START,
             2,
             1,
             1},
            {"a partition table first, then the request (s1 is down now)",
             {},
             VX_PT_FETCH_WANTED,
             1,
             0,
             1},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.what);
        // Clears the request counts, so the expected numbers hold for one row only.
        s1.reset();
        s2.reset();
        const size_t blocks = files_->count("arm_block_transaction");
        const size_t unblocks = files_->count("arm_unblock_transaction");
        VxFakeExchange browser({.headers = row.headers});
        {
            VxCoreRequest request(rig, browser);
            RequestInfo *info = request.info();
            // The test fills in what the adapter would: the handle, a new record, a marker that
            // passed the filters and the partition state. All of this must be in place before the
            // start and before run() enters the loop.
            info->armHandle = handle_;
            info->armReq = armReqCreate(rm);
            info->reqMetricsCorrelator =
                    const_cast<ReqMetricsCorrelator *>(reqMetricsGetMarkerForTest(-2));
            info->dwlmStatus = row.dwlmStatus;
            armStart(info, nullptr, rm);
            ASSERT_NE(info->armReq, nullptr);
            EXPECT_EQ(request.run(), 0);
            EXPECT_EQ(browser.reply().body, "s2\n");
            armStop(info->armReq->tranHandle, 200);
            armReqDestroy(info->armReq);
            // The record has just been destroyed, so the request must not keep a pointer to it
            // when it ends.
            info->armReq = nullptr;
        }
        EXPECT_EQ(files_->count("arm_block_transaction") - blocks, size_t(row.pairs));
        EXPECT_EQ(files_->count("arm_unblock_transaction") - unblocks, size_t(row.pairs));
        EXPECT_EQ(s1.requestCount(), row.s1Requests);
        // Fetching the table is a request to s2 as well. In the second row s2 therefore sees 1 + 1
        // = 2 requests, while the agent sees a single block.
        EXPECT_EQ(s2.requestCount(), row.s2Requests + (row.dwlmStatus == VX_PT_FETCH_WANTED));
        std::vector<std::string> records = files_->recordLines();
        ASSERT_FALSE(records.empty());
        EXPECT_NE(records.back().find("\"blocks\":" + std::to_string(row.pairs) + ","),
                  std::string::npos)
                << records.back();
    }
}

// ---- Correlator text ----

TEST_F(ArmTransaction, CorrelatorTextIsTwoUpperCaseDigitsPerByteOfTheStatedLength)
{
    LogCapture log(LOG_DEBUG);
    arm_correlator_t correlator{};
    // The first two bytes hold the length, high byte first: 0x00 and 20 state 20 bytes in all,
    // these two included.
    correlator.opaque[0] = 0x00;
    correlator.opaque[1] = 20;
    for (int i = 2; i < 20; ++i) {
        // Gives 0xA2 to 0xB3. The values all differ, so a swapped or skipped byte shows, and they
        // are above 0x7F, so a signed conversion would show too.
        correlator.opaque[i] = static_cast<uint8_t>(0xA0 + i);
    }
    correlator.opaque[20] = 0xEE; // beyond the stated length
    char text[ARM_CORR_TEXT_SIZE];
    EXPECT_EQ(_stringifyCorrelator(&correlator, text, 0), 20);
    EXPECT_EQ(std::string(text), hexOf(correlator, 20));
    EXPECT_EQ(strlen(text), 40U);
    EXPECT_TRUE(log.contains("DEBUG: vx_arm: _stringifyCorrelator: arm_correlator: 100"));

    arm_correlator_t back{};
    // The way back yields the same 20 bytes. The 0xEE behind them was never part of the text, so
    // that byte stays 0.
    EXPECT_EQ(_deStringifyCorrelator(&back, text), 20);
    EXPECT_EQ(memcmp(back.opaque, correlator.opaque, 20), 0);
    EXPECT_EQ(back.opaque[20], 0);

    // Stated 600 bytes: refused, the text stays.
    correlator.opaque[0] = 0x02;
    // 0x0258 is 600, more than the 512 bytes allowed.
    correlator.opaque[1] = 0x58;
    EXPECT_EQ(_stringifyCorrelator(&correlator, text, 0), -1);
    // `correlator` now holds the changed length, so the expected text comes from `back`, which
    // still has the earlier bytes.
    EXPECT_EQ(std::string(text), hexOf(back, 20));
    EXPECT_TRUE(log.contains("ERROR: vx_arm: _stringifyCorrelator: 10: Correlator length > "
                             "ARM_CORR_MAX_LENGTH: : 600"));
    // Stated 0: empty text.
    memset(correlator.opaque, 0, 6);
    EXPECT_EQ(_stringifyCorrelator(&correlator, text, 1), 0);
    EXPECT_STREQ(text, "");
}

TEST(ArmCorrelatorText, DecodingTakesEitherCaseAndRefusesWhatIsNotHexadecimal)
{
    LogCapture log(LOG_ERROR);
    arm_correlator_t a{};
    arm_correlator_t b{};
    // Decoding does not compare the stated length with the result: these bytes would state 0x0A1B
    // = 2587, yet 2 is returned. That comparison matters only when a parent is used.
    EXPECT_EQ(_deStringifyCorrelator(&a, "0A1b"), 2);
    EXPECT_EQ(_deStringifyCorrelator(&b, "0A1B"), 2);
    EXPECT_EQ(a.opaque[0], 0x0A);
    EXPECT_EQ(a.opaque[1], 0x1B);
    EXPECT_EQ(memcmp(a.opaque, b.opaque, sizeof a.opaque), 0);
    // The cast is needed because the element type of the list cannot be deduced from a mix of
    // string literals and a bare nullptr.
    for (const char *bad : {"ABC", "0G", "0A1B ", "+1", static_cast<const char *>(nullptr)}) {
        // A non-zero fill, so the zeros found below must have been written by the refusing call.
        // Bytes left from an earlier use would otherwise look like a length.
        memset(a.opaque, 0x55, sizeof a.opaque);
        EXPECT_EQ(_deStringifyCorrelator(&a, bad), -1) << (bad != nullptr ? bad : "(none)");
        for (int i = 0; i < 6; ++i) {
            EXPECT_EQ(a.opaque[i], 0) << i; // the agent reads length 0
        }
    }
    // 1024 digits are exactly the 512 bytes allowed; two digits more make 513 and are refused.
    std::string longest(2 * ARM_CORR_MAX_LENGTH, 'f');
    EXPECT_EQ(_deStringifyCorrelator(&a, longest.c_str()), ARM_CORR_MAX_LENGTH);
    EXPECT_EQ(_deStringifyCorrelator(&a, (longest + "ff").c_str()), -1);
}

// ---- Logging helpers ----

TEST(ArmLogging, LevelForIsSilentOnlyForTheBrowserSide)
{
    // Only 7 is mapped to another level. Its neighbours 6 and 8, a negative code and a large one
    // all keep level 1.
    for (int rc : {0, 1, 2, 6, 8, 11, 16, -1, 100}) {
        EXPECT_EQ(levelFor(rc), 1) << rc;
    }
    EXPECT_EQ(levelFor(7), 42);
}

TEST(ArmLogging, HandleShortageIsLoggedForTooManyOpenFilesOnly)
{
    struct Row {
        int error;
        uint32_t level;
        bool logged;
    };
    // The error number decides first: EMFILE and ENFILE are reported, other errors are not even at
    // a level that would show them. The last row has a matching error, but its log level
    // suppresses the line.
    for (const Row &row :
         {Row{EMFILE, LOG_ERROR, true}, Row{ENFILE, LOG_TRACE, true}, Row{EINTR, LOG_TRACE, false},
          Row{ECONNRESET, LOG_ERROR, false}, Row{EMFILE, LOG_PLUGIN, false}}) {
        LogCapture log(row.level);
        logIfHandleShortage(log.log(), row.error, "[127.0.0.1:/x] vx_common: varnexExecute:");
        EXPECT_EQ(log.contains("ERROR: [127.0.0.1:/x] vx_common: varnexExecute: Out of "
                               "file/socket handles during request."),
                  row.logged)
                << row.error << " at level " << row.level;
    }
}

} // namespace
