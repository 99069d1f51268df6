// The agent as the plug-in sees it through dlopen: its exports, correlators, record lines,
// call log, fail switch, error results, and the build without arm_report_transaction.
#include <array>
#include <cstdio>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "arm4_test_support.h"

namespace
{

constexpr const char *allFunctions[] = {
        "arm_register_application",  "arm_destroy_application",  "arm_start_application",
        "arm_stop_application",      "arm_register_transaction", "arm_start_transaction",
        "arm_stop_transaction",      "arm_update_transaction",   "arm_discard_transaction",
        "arm_block_transaction",     "arm_unblock_transaction",  "arm_bind_thread",
        "arm_unbind_thread",         "arm_report_transaction",   "arm_generate_correlator",
        "arm_get_correlator_length", "arm_get_correlator_flags", "arm_get_arrival_time",
        "arm_get_error_message",     "arm_is_charset_supported"};

std::set<std::string> exportedSymbols(const char *library)
{
    std::set<std::string> out;
    std::string command = std::string("nm -D --defined-only ") + library;
    FILE *pipe = popen(command.c_str(), "r");
    EXPECT_NE(pipe, nullptr);
    if (pipe == nullptr) {
        return out;
    }
    char line[512];
    while (fgets(line, sizeof line, pipe) != nullptr) {
        std::string text(line);
        text.erase(text.find_last_not_of("\r\n") + 1);
        // "<address> <type> <name>"; an absolute symbol such as the version node has no
        // address worth keeping either.
        size_t space = text.rfind(' ');
        if (space != std::string::npos) {
            out.insert(text.substr(space + 1));
        }
    }
    EXPECT_EQ(pclose(pipe), 0) << command;
    return out;
}

std::string hexOf(const arm_correlator_t &c, int length)
{
    static constexpr char digits[] = "0123456789ABCDEF";
    std::string out;
    for (int i = 0; i < length; ++i) {
        out += digits[c.opaque[i] >> 4];
        out += digits[c.opaque[i] & 15];
    }
    return out;
}

// A transaction context as the plug-in passes it.
struct Context {
    const char *values[9] = {
            "shop.example.com", "80", "192.0.2.7", "HTTP/1.1", "http", "q=1", nullptr,
            "shop.example.com", ""};
    arm_subbuffer_tran_context_t sub{{ARM_SUBBUFFER_TRAN_CONTEXT}, 9, values, "/shop/cart"};
    arm_subbuffer_arrival_time_t arrival{{ARM_SUBBUFFER_ARRIVAL_TIME}, 0};
    arm_subbuffer_t *subs[2] = {&sub.header, &arrival.header};
    arm_buffer4_t buffer{1, subs};

    void withArrival(arm_arrival_time_t time)
    {
        arrival.opaque_time = time;
        buffer.count = 2;
    }
};

TEST(Arm4Exports, OnlyTheArmEntryPointsAreExported)
{
    std::set<std::string> symbols = exportedSymbols(ARM4_LIB);
    for (const char *name : allFunctions) {
        EXPECT_EQ(symbols.count(name), 1U) << name;
    }
    for (const std::string &name : symbols) {
        EXPECT_EQ(name.rfind("arm_", 0), 0U) << "exported: " << name;
    }
}

TEST(Arm4Exports, TheSecondBuildLacksOnlyReportTransaction)
{
    std::set<std::string> symbols = exportedSymbols(ARM4_NOREPORT_LIB);
    for (const char *name : allFunctions) {
        EXPECT_EQ(symbols.count(name), std::string(name) == "arm_report_transaction" ? 0U : 1U)
                << name;
    }
    // Loaded beside the full build, its handle resolves every other function from itself.
    Arm4Api second(ARM4_NOREPORT_LIB);
    ASSERT_NE(second.handle, nullptr);
    EXPECT_NE(second.handle, arm4().handle);
    EXPECT_EQ(second.report_transaction, nullptr);
    ASSERT_NE(second.start_transaction, nullptr);
    EXPECT_NE(reinterpret_cast<void *>(second.start_transaction),
              reinterpret_cast<void *>(arm4().start_transaction));
}

TEST(Arm4Correlator, LengthInTheFirstTwoBytesThenProcessAndSequence)
{
    AgentFiles files;
    const Arm4Api &api = arm4();
    WebApplication web;
    arm_tran_start_handle_t t1 = 0;
    arm_tran_start_handle_t t2 = 0;
    arm_correlator_t c1{};
    arm_correlator_t c2{};
    ASSERT_EQ(api.start_transaction(web.app, &web.tranId, nullptr, ARM_FLAG_BIND_THREAD, nullptr,
                                    &t1, &c1),
              0);
    ASSERT_EQ(api.start_transaction(web.app, &web.tranId, nullptr, ARM_FLAG_TRACE_REQUEST, nullptr,
                                    &t2, &c2),
              0);
    EXPECT_NE(t1, t2);
    // Network order: 0x00 0x14 is 20 bytes.
    EXPECT_EQ(c1.opaque[0], 0);
    EXPECT_EQ(c1.opaque[1], 20);
    arm_correlator_length_t length = 0;
    ASSERT_EQ(api.get_correlator_length(&c1, &length), 0);
    EXPECT_EQ(length, 20);
    uint32_t pid = (uint32_t{c1.opaque[4]} << 24) | (uint32_t{c1.opaque[5]} << 16) |
                   (uint32_t{c1.opaque[6]} << 8) | c1.opaque[7];
    EXPECT_EQ(pid, static_cast<uint32_t>(getpid()));
    EXPECT_NE(hexOf(c1, 20), hexOf(c2, 20));
    EXPECT_EQ(c2.opaque[15], static_cast<uint8_t>(c1.opaque[15] + 1)); // the sequence number

    arm_boolean_t traced = ARM_TRUE;
    ASSERT_EQ(api.get_correlator_flags(&c1, ARM_CORR_FLAGNUM_APP_TRACE, &traced), 0);
    EXPECT_EQ(traced, ARM_FALSE);
    ASSERT_EQ(api.get_correlator_flags(&c2, ARM_CORR_FLAGNUM_APP_TRACE, &traced), 0);
    EXPECT_EQ(traced, ARM_TRUE);
    EXPECT_LT(api.get_correlator_flags(&c2, 7, &traced), 0);

    // A correlator whose first six bytes are zero has length 0.
    memset(c1.opaque, 0, 6);
    ASSERT_EQ(api.get_correlator_length(&c1, &length), 0);
    EXPECT_EQ(length, 0);
    // Any stated length is reported as stated; the caller compares it with what it holds.
    c1.opaque[0] = 0x02;
    c1.opaque[1] = 0x58;
    ASSERT_EQ(api.get_correlator_length(&c1, &length), 0);
    EXPECT_EQ(length, 600);
    EXPECT_EQ(api.stop_transaction(t1, ARM_STATUS_GOOD, 0, nullptr), 0);
    EXPECT_EQ(api.stop_transaction(t2, ARM_STATUS_GOOD, 0, nullptr), 0);
}

TEST(Arm4Record, OneLinePerStoppedTransactionWithContextParentAndBlockedTime)
{
    AgentFiles files;
    const Arm4Api &api = arm4();
    WebApplication web;
    arm_tran_start_handle_t parentTran = 0;
    arm_correlator_t parent{};
    ASSERT_EQ(
            api.start_transaction(web.app, &web.tranId, nullptr, 0, nullptr, &parentTran, &parent),
            0);

    Context context;
    arm_arrival_time_t arrival = 0;
    ASSERT_EQ(api.get_arrival_time(&arrival), 0);
    context.withArrival(arrival);
    arm_tran_start_handle_t tran = 0;
    arm_correlator_t current{};
    ASSERT_EQ(api.start_transaction(web.app, &web.tranId, &parent, ARM_FLAG_BIND_THREAD,
                                    &context.buffer, &tran, &current),
              0);
    for (int attempt = 0; attempt < 2; ++attempt) { // a failover: two exchanges
        arm_tran_block_handle_t block = 0;
        ASSERT_EQ(api.block_transaction(tran, 0, nullptr, &block), 0);
        usleep(2000);
        ASSERT_EQ(api.unblock_transaction(tran, block, 0, nullptr), 0);
    }
    ASSERT_EQ(api.stop_transaction(tran, ARM_STATUS_FAILED, 0, nullptr), 0);
    // A stopped transaction is gone.
    EXPECT_LT(api.stop_transaction(tran, ARM_STATUS_GOOD, 0, nullptr), 0);

    std::vector<std::string> lines = files.recordLines();
    ASSERT_EQ(lines.size(), 1U); // the parent is still running
    const std::string &line = lines[0];
    for (const std::string &part : {
                 std::string("\"application\":\"Zalvo Webserving Plugin\""),
                 std::string("\"group\":\"Apache/2.4\""),
                 std::string("\"instance\":\"web7/PID=0000004711\""),
                 std::string("\"transaction\":\"WebRequest\""),
                 // absent values (RemoteUser) are left out, empty ones kept
                 std::string("\"context\":{\"HostInfo\":\"shop.example.com\",\"Port\":\"80\","
                             "\"RemoteAddress\":\"192.0.2.7\",\"Protocol\":\"HTTP/1.1\","
                             "\"Scheme\":\"http\",\"QueryString\":\"q=1\","
                             "\"ServerName\":\"shop.example.com\",\"ServerVersion\":\"\"}"),
                 std::string("\"uri\":\"/shop/cart\""),
                 "\"parent\":\"" + hexOf(parent, 20) + "\"",
                 "\"correlator\":\"" + hexOf(current, 20) + "\"",
                 std::string("\"blocks\":2"),
                 std::string("\"status\":\"FAILED\""),
                 "\"pid\":" + std::to_string(getpid()) + ",",
         }) {
        EXPECT_NE(line.find(part), std::string::npos) << part << "\n in " << line;
    }
    long long response = recordNumber(line, "response_us");
    long long blocked = recordNumber(line, "blocked_us");
    EXPECT_GE(blocked, 4000);
    EXPECT_GE(response, blocked);
    EXPECT_EQ(recordNumber(line, "stop_us") - recordNumber(line, "start_us"), response);
    EXPECT_EQ(api.stop_transaction(parentTran, ARM_STATUS_GOOD, 0, nullptr), 0);
}

TEST(Arm4Record, TextsAreEscapedSoEveryLineIsOneJsonObject)
{
    AgentFiles files;
    const Arm4Api &api = arm4();
    WebApplication web;
    Context context;
    context.values[5] = "a\"b\\c\nd\x01\xff";
    arm_tran_start_handle_t tran = 0;
    ASSERT_EQ(api.start_transaction(web.app, &web.tranId, nullptr, 0, &context.buffer, &tran,
                                    nullptr),
              0);
    ASSERT_EQ(api.stop_transaction(tran, ARM_STATUS_GOOD, 0, nullptr), 0);
    std::vector<std::string> lines = files.recordLines();
    ASSERT_EQ(lines.size(), 1U);
    EXPECT_NE(lines[0].find("\"QueryString\":\"a\\\"b\\\\c\\u000ad\\u0001\\u00ff\""),
              std::string::npos)
            << lines[0];
    EXPECT_NE(lines[0].find("\"parent\":null"), std::string::npos);
}

TEST(Arm4Record, OpenBlocksEndWithTheStopAndStatusesHaveNames)
{
    AgentFiles files;
    const Arm4Api &api = arm4();
    WebApplication web;
    const char *names[] = {"GOOD", "ABORTED", "FAILED", "UNKNOWN"};
    for (arm_tran_status_t status = 0; status <= 3; ++status) {
        arm_tran_start_handle_t tran = 0;
        arm_tran_block_handle_t block = 0;
        ASSERT_EQ(api.start_transaction(web.app, &web.tranId, nullptr, 0, nullptr, &tran, nullptr),
                  0);
        ASSERT_EQ(api.block_transaction(tran, 0, nullptr, &block), 0);
        ASSERT_EQ(api.stop_transaction(tran, status, 0, nullptr), 0);
    }
    arm_tran_start_handle_t tran = 0;
    ASSERT_EQ(api.start_transaction(web.app, &web.tranId, nullptr, 0, nullptr, &tran, nullptr), 0);
    EXPECT_LT(api.stop_transaction(tran, 4, 0, nullptr), 0);
    EXPECT_EQ(api.discard_transaction(tran, 0, nullptr), 0); // no line for a discarded one
    std::vector<std::string> lines = files.recordLines();
    ASSERT_EQ(lines.size(), 4U);
    for (int i = 0; i < 4; ++i) {
        EXPECT_NE(lines[i].find(std::string("\"status\":\"") + names[i] + "\""), std::string::npos);
        EXPECT_EQ(recordNumber(lines[i], "blocks"), 1);
        EXPECT_LE(recordNumber(lines[i], "blocked_us"), recordNumber(lines[i], "response_us"));
    }
}

TEST(Arm4Record, AnUnusableParentIsIgnoredWithAWarning)
{
    AgentFiles files;
    const Arm4Api &api = arm4();
    WebApplication web;
    struct Row {
        uint8_t high, low;
        const char *what;
    };
    for (const Row &row : {Row{0x02, 0x58, "600 bytes stated"}, Row{0, 0, "zero length"},
                           Row{0, 3, "shorter than a length and two bytes"}}) {
        arm_correlator_t parent{};
        parent.opaque[0] = row.high;
        parent.opaque[1] = row.low;
        arm_tran_start_handle_t tran = 0;
        EXPECT_GT(api.start_transaction(web.app, &web.tranId, &parent, 0, nullptr, &tran, nullptr),
                  0)
                << row.what;
        ASSERT_EQ(api.stop_transaction(tran, ARM_STATUS_GOOD, 0, nullptr), 0);
    }
    for (const std::string &line : files.recordLines()) {
        EXPECT_NE(line.find("\"parent\":null"), std::string::npos) << line;
    }
}

TEST(Arm4Calls, TheLogShowsEachCallInOrderWithItsResult)
{
    AgentFiles files;
    const Arm4Api &api = arm4();
    WebApplication web;
    arm_arrival_time_t arrival = 0;
    ASSERT_EQ(api.get_arrival_time(&arrival), 0);
    Context context;
    context.withArrival(arrival);
    arm_tran_start_handle_t tran = 0;
    arm_correlator_t current{};
    ASSERT_EQ(api.start_transaction(web.app, &web.tranId, nullptr, ARM_FLAG_BIND_THREAD,
                                    &context.buffer, &tran, &current),
              0);
    arm_correlator_length_t length = 0;
    ASSERT_EQ(api.get_correlator_length(&current, &length), 0);
    arm_tran_block_handle_t block = 0;
    ASSERT_EQ(api.block_transaction(tran, 0, nullptr, &block), 0);
    ASSERT_EQ(api.unblock_transaction(tran, block, 0, nullptr), 0);
    ASSERT_EQ(api.stop_transaction(tran, ARM_STATUS_ABORTED, 0, nullptr), 0);
    ASSERT_EQ(api.destroy_application(&web.appId, 0, nullptr), 0);

    std::vector<std::string> lines = files.callLines();
    EXPECT_EQ(callNames(lines),
              (std::vector<std::string>{"arm_register_application", "arm_start_application",
                                        "arm_register_transaction", "arm_get_arrival_time",
                                        "arm_start_transaction", "arm_get_correlator_length",
                                        "arm_block_transaction", "arm_unblock_transaction",
                                        "arm_stop_transaction", "arm_destroy_application"}));
    ASSERT_EQ(lines.size(), 10U);
    for (const std::string &line : lines) {
        EXPECT_EQ(callField(line, "rc"), "0") << line;
        EXPECT_EQ(callField(line, "pid"), std::to_string(getpid())) << line;
    }
    EXPECT_EQ(callField(lines[0], "name"), "Zalvo%20Webserving%20Plugin");
    EXPECT_EQ(callField(lines[0], "identity"), "PluginType=Varnex;");
    EXPECT_EQ(callField(lines[1], "instance"), "web7/PID=0000004711");
    EXPECT_EQ(callField(lines[2], "context"),
              "HostInfo,Port,RemoteAddress,Protocol,Scheme,QueryString,RemoteUser,ServerName,"
              "ServerVersion,");
    EXPECT_EQ(callField(lines[4], "tran"), std::to_string(tran));
    EXPECT_EQ(callField(lines[4], "flags"), "2");
    EXPECT_EQ(callField(lines[4], "arrival"), "1");
    EXPECT_EQ(callField(lines[4], "uri"), "/shop/cart");
    EXPECT_EQ(callField(lines[4], "ctx.HostInfo"), "shop.example.com");
    EXPECT_EQ(callField(lines[4], "ctx.ServerVersion"), "%00"); // empty, but present
    EXPECT_EQ(callField(lines[4], "correlator"), hexOf(current, 20));
    EXPECT_EQ(callField(lines[5], "length"), "20");
    EXPECT_EQ(callField(lines[6], "block"), std::to_string(block));
    EXPECT_EQ(callField(lines[7], "block"), std::to_string(block));
    EXPECT_EQ(callField(lines[8], "status"), "1");
    // The destroyed application cannot be started again, nor its instances used.
    arm_app_start_handle_t app = 0;
    EXPECT_LT(api.start_application(&web.appId, "g", "i", 0, nullptr, &app), 0);
    EXPECT_LT(api.start_transaction(web.app, &web.tranId, nullptr, 0, nullptr, &tran, nullptr), 0);
    // A transaction still running when its application is destroyed ends with it.
    WebApplication again;
    arm_tran_start_handle_t running = 0;
    ASSERT_EQ(
            api.start_transaction(again.app, &again.tranId, nullptr, 0, nullptr, &running, nullptr),
            0);
    ASSERT_EQ(api.destroy_application(&again.appId, 0, nullptr), 0);
    EXPECT_LT(api.stop_transaction(running, ARM_STATUS_GOOD, 0, nullptr), 0);
}

TEST(Arm4Calls, RegisteringTheSameDefinitionGivesTheSameIds)
{
    AgentFiles files;
    WebApplication first;
    WebApplication second;
    EXPECT_EQ(memcmp(&first.appId, &second.appId, sizeof(arm_id_t)), 0);
    EXPECT_EQ(memcmp(&first.tranId, &second.tranId, sizeof(arm_id_t)), 0);
    EXPECT_NE(first.app, second.app); // two started instances
    arm_id_t zero{};
    EXPECT_NE(memcmp(&first.appId, &zero, sizeof(arm_id_t)), 0);
    EXPECT_NE(memcmp(&first.appId, &first.tranId, sizeof(arm_id_t)), 0);
}

TEST(Arm4FailSwitch, ANegativeResultDoesNothingAPositiveOneDoesTheWork)
{
    AgentFiles files;
    const Arm4Api &api = arm4();
    WebApplication web;
    struct Row {
        const char *switches;
        arm_error_t expected;
        size_t records; // lines after one start and stop
    };
    for (const Row &row : {
                 Row{"arm_start_transaction:-1", -1, 0},
                 Row{"arm_start_transaction:+1", 1, 1},
                 Row{"arm_block_transaction:-1,arm_start_transaction:+3", 3, 1},
                 Row{"arm_stop_transaction:-7", 0, 0}, // start is not named
                 Row{"other:-1", 0, 1},
         }) {
        AgentFiles perRow;
        setenv("VX_ARM4_FAIL", row.switches, 1);
        arm_tran_start_handle_t tran = 0;
        arm_error_t rc =
                api.start_transaction(web.app, &web.tranId, nullptr, 0, nullptr, &tran, nullptr);
        EXPECT_EQ(rc, row.expected) << row.switches;
        if (rc >= 0) {
            api.stop_transaction(tran, ARM_STATUS_GOOD, 0, nullptr);
        } else {
            EXPECT_EQ(tran, 0) << row.switches; // nothing was written
        }
        EXPECT_EQ(perRow.recordLines().size(), row.records) << row.switches;
        std::vector<std::string> lines = perRow.callLines();
        ASSERT_FALSE(lines.empty()) << row.switches;
        EXPECT_EQ(callField(lines[0], "rc"), std::to_string(row.expected)) << row.switches;
    }

    // Registration steps fail the same way, each on its own.
    setenv("VX_ARM4_FAIL", "arm_register_transaction:-1", 1);
    arm_id_t tranId{};
    EXPECT_EQ(api.register_transaction(&web.appId, "WebRequest", nullptr, 0, nullptr, &tranId), -1);
    arm_app_start_handle_t app = 0;
    EXPECT_EQ(api.start_application(&web.appId, "g", "i", 0, nullptr, &app), 0);
}

TEST(Arm4Errors, BadArgumentsAndUnknownHandlesAreNegativeWithATextForEach)
{
    AgentFiles files;
    const Arm4Api &api = arm4();
    WebApplication web;
    arm_id_t unknown{};
    unknown.id_u.uint64[0] = 42;
    arm_id_t id{};
    arm_app_start_handle_t app = 0;
    arm_tran_start_handle_t tran = 0;
    arm_tran_block_handle_t block = 0;
    arm_correlator_length_t length = 0;
    arm_arrival_time_t arrival = 0;
    std::string longName(ARM_NAME_MAX_CHARS + 1, 'n');
    std::vector<arm_error_t> results = {
            api.register_application(nullptr, nullptr, 0, nullptr, &id),
            api.register_application("", nullptr, 0, nullptr, &id),
            api.register_application(longName.c_str(), nullptr, 0, nullptr, &id),
            api.register_application("a", nullptr, 0, nullptr, nullptr),
            api.start_application(&unknown, "g", "i", 0, nullptr, &app),
            api.register_transaction(&unknown, "t", nullptr, 0, nullptr, &id),
            api.start_transaction(web.app + 1000, &web.tranId, nullptr, 0, nullptr, &tran, nullptr),
            api.start_transaction(web.app, &unknown, nullptr, 0, nullptr, &tran, nullptr),
            api.start_transaction(web.app, &web.tranId, nullptr, 0, nullptr, nullptr, nullptr),
            api.stop_transaction(123456, ARM_STATUS_GOOD, 0, nullptr),
            api.block_transaction(123456, 0, nullptr, &block),
            api.unblock_transaction(123456, 1, 0, nullptr),
            api.update_transaction(123456, 0, nullptr),
            api.bind_thread(123456, 0, nullptr),
            api.unbind_thread(123456, 0, nullptr),
            api.get_correlator_length(nullptr, &length),
            api.get_arrival_time(nullptr),
            api.destroy_application(&unknown, 0, nullptr),
            api.stop_application(123456, 0, nullptr),
    };
    for (size_t i = 0; i < results.size(); ++i) {
        EXPECT_LT(results[i], 0) << "row " << i;
        arm_message_buffer_t message{};
        ASSERT_EQ(api.get_error_message(ARM_CHARSET_UTF8, results[i], message), 0);
        EXPECT_STRNE(message, "unknown result code") << "row " << i;
    }
    ASSERT_EQ(api.get_arrival_time(&arrival), 0);
    EXPECT_GT(arrival, 0);
    arm_message_buffer_t message{};
    EXPECT_LT(api.get_error_message(ARM_CHARSET_UTF16, 0, message), 0);
    arm_boolean_t supported = ARM_FALSE;
    ASSERT_EQ(api.is_charset_supported(ARM_CHARSET_ASCII, &supported), 0);
    EXPECT_EQ(supported, ARM_TRUE);
    ASSERT_EQ(api.is_charset_supported(ARM_CHARSET_UTF16, &supported), 0);
    EXPECT_EQ(supported, ARM_FALSE);
    // A block ends once only.
    ASSERT_EQ(api.start_transaction(web.app, &web.tranId, nullptr, 0, nullptr, &tran, nullptr), 0);
    ASSERT_EQ(api.block_transaction(tran, 0, nullptr, &block), 0);
    EXPECT_EQ(api.unblock_transaction(tran, block, 0, nullptr), 0);
    EXPECT_LT(api.unblock_transaction(tran, block, 0, nullptr), 0);
    EXPECT_EQ(api.update_transaction(tran, 0, nullptr), 0);
    EXPECT_EQ(api.bind_thread(tran, 0, nullptr), 0);
    EXPECT_EQ(api.unbind_thread(tran, 0, nullptr), 0);
    EXPECT_EQ(api.stop_transaction(tran, ARM_STATUS_GOOD, 0, nullptr), 0);
}

TEST(Arm4Report, AReportedTransactionGetsALineWithTheGivenTimes)
{
    AgentFiles files;
    const Arm4Api &api = arm4();
    WebApplication web;
    arm_correlator_t current{};
    ASSERT_EQ(api.report_transaction(web.app, &web.tranId, ARM_STATUS_GOOD, 2500000, 1700000000123,
                                     nullptr, &current, 0, nullptr),
              0);
    arm_correlator_t generated{};
    ASSERT_EQ(api.generate_correlator(web.app, &web.tranId, nullptr, 0, nullptr, &generated), 0);
    EXPECT_EQ(generated.opaque[1], 20);
    std::vector<std::string> lines = files.recordLines();
    ASSERT_EQ(lines.size(), 1U);
    EXPECT_EQ(recordNumber(lines[0], "response_us"), 2500);
    EXPECT_EQ(recordNumber(lines[0], "stop_us"), 1700000000123000LL);
    EXPECT_NE(lines[0].find("\"correlator\":\"" + hexOf(current, 20) + "\""), std::string::npos);
}

TEST(Arm4Reader, TheToolReadsTheAgentsRecords)
{
    AgentFiles files;
    const Arm4Api &api = arm4();
    WebApplication web;
    Context context;
    for (int i = 0; i < 3; ++i) {
        arm_tran_start_handle_t tran = 0;
        ASSERT_EQ(api.start_transaction(web.app, &web.tranId, nullptr, 0, &context.buffer, &tran,
                                        nullptr),
                  0);
        ASSERT_EQ(api.stop_transaction(tran, ARM_STATUS_GOOD, 0, nullptr), 0);
    }
    std::string command = std::string(VX_PYTHON) + " " + VXARM_READER + " " + files.records();
    FILE *pipe = popen(command.c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    std::string output;
    char buffer[512];
    while (fgets(buffer, sizeof buffer, pipe) != nullptr) {
        output += buffer;
    }
    ASSERT_EQ(pclose(pipe), 0) << output;
    EXPECT_NE(output.find("WebRequest"), std::string::npos) << output;
    EXPECT_NE(output.find("shop.example.com"), std::string::npos) << output;
    EXPECT_NE(output.find(" 3 "), std::string::npos) << output;
}

} // namespace
