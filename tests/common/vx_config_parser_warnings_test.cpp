// What the parser reports about a file beside loading it: a warning with file and line for
// every unknown element or attribute and every value it had to coerce (the file loading as
// before), errors under strict reading, every error of a file when errors are collected, and
// the diagnostics list that tools read.
#include <climits>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "vx_config.h"
#include "vx_config_parser.h"
#include "vx_global_settings.h"
#include "vx_log.h"
#include "vx_log_capture.h"
#include "vx_route.h"
#include "vx_server.h"
#include "vx_server_group.h"
#include "vx_test_config.h"
#include "vx_transport.h"

namespace
{

// One entry of the parser's diagnostics list, copied out so that tests can search and compare it
// freely. The level is a log level kept as an int; level 0 is reserved for "no such entry", as
// find() returns it.
struct Diag {
    int level;
    int line;
    std::string text;
};

// A parse of `text` as the module reads it, with errors collected and strict reading when
// asked; the parser lives as long as this object.
class Parse
{
  public:
    // The constructor does the whole parse: the switches are set between creating the parser and
    // parsing, because they have to be in force while the file is read. A test therefore gets a
    // finished result and can only query it.
    explicit Parse(const std::string &text, bool collect = false, bool strict = false) : file_(text)
    {
        parser_ = configParserCreate(file_.path().c_str());
        configParserSetUseFileLog(parser_, 0);
        configParserSetConsoleEcho(parser_, 0);
        configParserSetLoadLibraries(parser_, 0);
        configParserSetCollectErrors(parser_, collect ? 1 : 0);
        configParserSetStrict(parser_, strict ? 1 : 0);
        // configParserParse answers non-zero for success. The reason for a failure stays in the
        // parser and is read with status().
        ok_ = configParserParse(parser_) != 0;
    }
    ~Parse()
    {
        // The destructor body runs before the members are destroyed, so the parser goes first and
        // file_ after it.
        configParserDestroy(parser_, 1);
    }
    // A copy would hold the same parser_ pointer and destroy it a second time.
    Parse(const Parse &) = delete;
    Parse &operator=(const Parse &) = delete;

    bool ok() const
    {
        return ok_;
    }
    int status() const
    {
        return configParserGetStatus(parser_);
    }
    // The tests use this pointer only while the Parse lives and never destroy it themselves.
    Config *config() const
    {
        return configParserGetConfig(parser_);
    }
    const std::string &path() const
    {
        return file_.path();
    }
    ConfigParser *parser() const
    {
        return parser_;
    }
    // Builds a new vector at each call, in the order in which the parser lists its entries. The
    // getter returns the text and writes level and line through the pointers; the text is copied
    // into a std::string, so an entry does not depend on the parser afterwards.
    std::vector<Diag> diagnostics() const
    {
        std::vector<Diag> out;
        for (int i = 0; i < configParserGetDiagnosticCount(parser_); ++i) {
            Diag d{};
            d.text = configParserGetDiagnostic(parser_, i, &d.level, &d.line);
            out.push_back(d);
        }
        return out;
    }
    // The diagnostic whose text holds `part`; level 0 when there is none.
    Diag find(const std::string &part) const
    {
        // The first match in list order wins, so `part` has to be specific enough to fit one
        // message. The temporary vector lives until the loop ends, and the match is returned as a
        // copy.
        for (const Diag &d : diagnostics()) {
            if (d.text.find(part) != std::string::npos) {
                return d;
            }
        }
        return {0, 0, ""};
    }

  private:
    // Declared before parser_, so it is built first and destroyed last.
    TempConfigFile file_;
    ConfigParser *parser_ = nullptr;
    bool ok_ = false;
};

// Returns the first group of the iteration, which is the only one in files made by fileWith. The
// cursor is needed by the call and then dropped, since nothing iterates further.
ServerGroup *onlyGroup(Config *config)
{
    ListElement *cursor = nullptr;
    return configGetFirstServerGroup(config, &cursor);
}

// Goes through onlyGroup, so it relies on the file having been loaded with its group and server;
// the table calls it only after the parse was seen to succeed.
Server *onlyServer(Config *config)
{
    ListElement *cursor = nullptr;
    return serverGroupGetFirstServer(onlyGroup(config), &cursor);
}

Transport *onlyTransport(Config *config)
{
    ListElement *cursor = nullptr;
    return serverGetFirstTransport(onlyServer(config), &cursor);
}

// A file whose line 3 holds `group` (a ServerGroup start tag), line 4 `server` (a Server start
// tag), line 5 `transport` (a whole Transport element) and line 7 `extra`.
std::string fileWith(const std::string &config, const std::string &group, const std::string &server,
                     const std::string &transport, const std::string &extra = "")
{
    return "<Config " + config +
           ">\n"
           "<UriGroup Name=\"u\"><Uri Name=\"/a/*\"/></UriGroup>\n" +
           group + "\n" + server + "\n" + transport +
           "\n"
           "</Server></ServerGroup>\n" +
           extra + "\n<Route UriGroup=\"u\" ServerGroup=\"g\"/></Config>\n";
}

// The name "g" is the one the Route in fileWith refers to, so a case that replaces this tag keeps
// that name. These three parts are the unspoilt defaults; a case swaps out the one it is about.
const std::string GROUP = "<ServerGroup Name=\"g\">";
const std::string SERVER = "<Server Name=\"s\">";
const std::string TRANSPORT = "<Transport Hostname=\"127.0.0.1\" Port=\"9080\" Protocol=\"http\"/>";

// One row of the table. `warning` stops just before the path, because the path is known only once
// the file has been created; the test appends it. `taken` is a plain function pointer, so its
// lambdas cannot capture anything and get the Config as their argument.
struct Lenient {
    const char *name;
    std::string file;
    int line;
    const char *warning; // the message after "handleStartElement: " (file and line follow)
    bool (*taken)(Config *config); // what the file loads as, as it did before
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// Lenient. Without it a parameter would be printed as raw bytes.
void PrintTo(const Lenient &c, std::ostream *os)
{
    *os << c.name;
}

// Each row spoils one place in the file, and the expected line follows from the argument of
// fileWith that was replaced: `config` gives 1, `group` 3, `server` 4, `transport` 5 and `extra`
// 7. The last member checks the value the parser settled on, or just returns true where the row
// looks only at the message.
std::vector<Lenient> lenientCases()
{
    return {
            {"MisspeltAttribute",
             fileWith("", GROUP, "<Server Name=\"s\" LoadBalanceWieght=\"2\">", TRANSPORT), 4,
             "Unknown attribute LoadBalanceWieght of Server at line 4 of ",
             [](Config *c) { return serverGetWLBMaxWt(onlyServer(c)) == 1; }},
            {"UnknownElement",
             fileWith("", GROUP, SERVER, TRANSPORT, "<Propertee Name=\"a\" Value=\"b\"/>"), 7,
             "Unknown element Propertee at line 7 of ",
             [](Config *c) {
                 // A null first property shows that the misspelt element was skipped and not
                 // stored as a Property.
                 ListElement *cursor = nullptr;
                 return configGetFirstProperty(c, &cursor) == nullptr;
             }},
            {"PortWithTrailingText",
             fileWith("", GROUP, SERVER,
                      "<Transport Hostname=\"127.0.0.1\" Port=\"90x1\" Protocol=\"http\"/>"),
             5, "Port=\"90x1\" of Transport at line 5 of ",
             [](Config *c) { return transportGetPort(onlyTransport(c)) == 90; }},
            {"MisspeltLoadBalance",
             fileWith("", "<ServerGroup Name=\"g\" LoadBalance=\"Randon\">", SERVER, TRANSPORT), 3,
             "LoadBalance=\"Randon\" of ServerGroup at line 3 of ",
             [](Config *c) {
                 // No nearest match is tried: "Randon" is one letter away from Random, yet the
                 // group ends up with round robin.
                 return serverGroupGetLoadBalance(onlyGroup(c)) == VX_LB_ROUND_ROBIN;
             }},
            {"RetryIntervalInWords",
             fileWith("", "<ServerGroup Name=\"g\" RetryInterval=\"thirty\">", SERVER, TRANSPORT),
             3, "RetryInterval=\"thirty\" of ServerGroup at line 3 of ",
             [](Config *c) { return serverGroupGetRetryInterval(onlyGroup(c)) == 0; }},
            // "no" is not "False": the group keeps removing the headers.
            {"NoIsNotFalse",
             fileWith("", "<ServerGroup Name=\"g\" RemoveSpecialHeaders=\"no\">", SERVER,
                      TRANSPORT),
             3, "RemoveSpecialHeaders=\"no\" of ServerGroup at line 3 of ",
             [](Config *c) { return serverGroupRemoveSpecialHeaders(onlyGroup(c)) == 1; }},
            {"YesIsNotTrue",
             fileWith("", GROUP, "<Server Name=\"s\" WaitForContinue=\"yes\">", TRANSPORT), 4,
             "WaitForContinue=\"yes\" of Server at line 4 of ",
             [](Config *c) { return serverGetWaitForContinue(onlyServer(c)) == 0; }},
            {"UnknownConfigAttribute", fileWith("PostBufferSize=\"8\"", GROUP, SERVER, TRANSPORT),
             1, "Unknown attribute PostBufferSize of Config at line 1 of ",
             [](Config *) { return true; }},
            {"UnknownLogLevel",
             fileWith("", GROUP, SERVER, TRANSPORT,
                      "<Log Name=\"/tmp/x.log\" LogLevel=\"Verbose\"/>"),
             7, "LogLevel=\"Verbose\" of Log at line 7 of ", [](Config *) { return true; }},
            {"AttributeOfATrustedProxyGroup",
             fileWith("", GROUP, SERVER, TRANSPORT,
                      "<TrustedProxyGroup Name=\"p\"><TrustedProxy Name=\"127.0.0.1\"/>"
                      "</TrustedProxyGroup>"),
             7, "Unknown attribute Name of TrustedProxyGroup at line 7 of ",
             [](Config *c) { return configGetTproxyGroup(c) != nullptr; }},
            {"NumberWithLeadingSpace",
             fileWith("", GROUP, "<Server Name=\"s\" ConnectTimeout=\" 5\">", TRANSPORT), 4,
             "ConnectTimeout=\" 5\" of Server at line 4 of ",
             [](Config *c) { return serverGetConnectTimeout(onlyServer(c)) == 5; }},
    };
}

// The fixture is empty because each test builds its own Parse; it only carries the table row as
// its parameter.
class ConfigParserLenient : public testing::TestWithParam<Lenient>
{
};

// The file loads as it always did, with one warning naming the file and line, what was read
// and what was used; under strict reading the same line is an error and the file is refused.
TEST_P(ConfigParserLenient, WarnsWithFileAndLineAndLoadsAsBefore)
{
    const Lenient &c = GetParam();
    // One capture spans both parses, so the final check also sees the lines of the first. The
    // WARNING and ERROR prefixes keep the two apart.
    LogCapture log(LOG_WARN);
    {
        Parse p(c.file);
        ASSERT_TRUE(p.ok()) << p.status();
        EXPECT_TRUE(c.taken(p.config()));
        const std::string expected = std::string(c.warning) + p.path();
        Diag d = p.find(expected);
        EXPECT_EQ(d.level, static_cast<int>(LOG_WARN)) << expected;
        EXPECT_EQ(d.line, c.line);
        // A coerced value or an unknown name counts as a warning only, so a lenient parse that
        // succeeds has an error count of 0.
        EXPECT_EQ(configParserGetErrorCount(p.parser()), 0);
        EXPECT_TRUE(log.contains("WARNING: vx_config_parser: handleStartElement: " + expected))
                << expected;
    }
    // The row's same text is parsed again with strict reading as the only difference. The message
    // must stay the same while its level rises to LOG_ERROR and the parse ends with
    // VX_PARSE_INVALID.
    Parse strict(c.file, /*collect=*/false, /*strict=*/true);
    EXPECT_FALSE(strict.ok());
    EXPECT_EQ(strict.status(), VX_PARSE_INVALID);
    // The expected text is built anew from the path of this second parse instead of reusing the
    // one above.
    Diag d = strict.find(std::string(c.warning) + strict.path());
    EXPECT_EQ(d.level, static_cast<int>(LOG_ERROR));
    EXPECT_EQ(d.line, c.line);
    EXPECT_TRUE(log.contains("ERROR: vx_config_parser: handleStartElement: " +
                             std::string(c.warning) + strict.path()));
}

// The row's name becomes the last part of the test name, as in
// Table/ConfigParserLenient.<test>/MisspeltAttribute. GoogleTest requires these names to be unique
// and made of letters, digits and underscores, so a new row needs such a name.
INSTANTIATE_TEST_SUITE_P(Table, ConfigParserLenient, testing::ValuesIn(lenientCases()),
                         [](const testing::TestParamInfo<Lenient> &param) {
                             return std::string(param.param.name);
                         });

TEST(ConfigParserLenient, TheWarningSaysWhatWasReadAndWhatWasUsed)
{
    Parse p(fileWith("", "<ServerGroup Name=\"g\" LoadBalance=\"Randon\" RetryInterval=\"thirty\">",
                     SERVER,
                     "<Transport Hostname=\"127.0.0.1\" Port=\"90x1\" Protocol=\"http\"/>"));
    ASSERT_TRUE(p.ok());
    const std::string at = " of " + p.path();
    // find() gives level 0 when nothing matches, so a level other than 0 means that the whole
    // sentence is in the list.
    EXPECT_NE(p.find("Port=\"90x1\" of Transport at line 5" + at +
                     " is not a whole number; taken as 90")
                      .level,
              0);
    EXPECT_NE(p.find("LoadBalance=\"Randon\" of ServerGroup at line 3" + at +
                     " is not Round Robin or Random; taken as Round Robin")
                      .level,
              0);
    EXPECT_NE(p.find("RetryInterval=\"thirty\" of ServerGroup at line 3" + at +
                     " is not a whole number; taken as 0")
                      .level,
              0);
}

// The texts the parser wrote before stay, beside the new warning.
TEST(ConfigParserLenient, EarlierMessagesAreKept)
{
    LogCapture log(LOG_WARN);
    Parse p(fileWith("Bogus=\"1\" AppServerPortPreference=\"physical\" ResponseChunkSize=\"0\"",
                     GROUP, SERVER, TRANSPORT));
    ASSERT_TRUE(p.ok());
    EXPECT_TRUE(log.contains("WARNING: vx_config_parser: handleConfigStart: Unknown property "
                             "Bogus.  It will be ignored."));
    EXPECT_TRUE(log.contains("Unknown attribute Bogus of Config at line 1 of " + p.path()));
    EXPECT_TRUE(log.contains("WARNING: vx_config_parser: 'physical' is not a recognized "
                             "AppServerPortPreference, defaulting to 'HostHeader'"));
    EXPECT_TRUE(log.contains("AppServerPortPreference=\"physical\" of Config at line 1 of " +
                             p.path() +
                             " is not HostHeader or WebServerPort; taken as HostHeader"));
    EXPECT_TRUE(log.contains("ERROR: vx_config_parser: handleConfigStart: ResponseSizeChunk "
                             "invalid, using default value of 64k."));
    EXPECT_TRUE(log.contains("ResponseChunkSize=\"0\" of Config at line 1 of " + p.path() +
                             " is not between 1 and 2000000; taken as 64"));
    // The attribute counts kilobytes and the getter answers in bytes. The 0 lies outside 1 to
    // 2000000, so 64 is taken, which reads back as 65536. The older message is logged as an error,
    // yet the parse succeeds.
    EXPECT_EQ(configGetResponseChunkSize(p.config()), 64 * 1024);
}

// Every value written in its exact form reads without a word.
TEST(ConfigParserLenient, AFileWrittenExactlyGivesNoDiagnostic)
{
    // The values show how wide "exact" is: words and booleans may be in any letter case (TRUE,
    // false, low, random, HOPS), and whole numbers may carry a sign (-1, +30, -60). The Route
    // names its group with ServerCluster instead of ServerGroup, which is accepted without a
    // warning as well.
    Parse p("<Config RefreshInterval=\"-1\" FailoverToNext=\"TRUE\" IgnoreDNSFailures=\"false\" "
            "AppServerPortPreference=\"WebServerPort\" IISPluginPriority=\"low\" "
            "ResponseChunkSize=\"128\">\n"
            "<Log Name=\"/tmp/never-opened.log\" LogLevel=\"warn\"/>\n"
            "<Property Name=\"a\" Value=\"b\"/>\n"
            "<VirtualHostGroup Name=\"v\"><VirtualHost Name=\"*:80\"/></VirtualHostGroup>\n"
            "<UriGroup Name=\"u\"><Uri Name=\"/a/*\" AffinityCookie=\"C\"/></UriGroup>\n"
            "<ServerGroup Name=\"g\" LoadBalance=\"random\" RetryInterval=\"+30\" "
            "RemoveSpecialHeaders=\"false\" PostBufferSize=\"32\" GetDWLMTable=\"False\">\n"
            "<Server Name=\"s\" CloneID=\"c\" LoadBalanceWeight=\"3\" ServerIOTimeout=\"-60\" "
            "WaitForContinue=\"true\"><Transport Hostname=\"127.0.0.1\" Port=\"9080\" "
            "Protocol=\"HTTP\" ConnectionTTL=\"5\"><Property Name=\"x\" Value=\"y\"/></Transport>"
            "</Server>\n"
            "<Server Name=\"t\"><Transport Hostname=\"127.0.0.1\" Port=\"9081\"/></Server>\n"
            "<PrimaryServers><Server Name=\"s\"/></PrimaryServers>"
            "<BackupServers><Server Name=\"t\"/></BackupServers></ServerGroup>\n"
            "<Route VirtualHostGroup=\"v\" UriGroup=\"u\" ServerCluster=\"g\"/>\n"
            "<RequestMetrics rmEnabled=\"false\" loggingEnabled=\"True\" traceLevel=\"HOPS\">"
            "<filters type=\"URI\" enable=\"true\"><filterValues value=\"/a\" enable=\"false\"/>"
            "</filters></RequestMetrics>\n"
            "</Config>\n");
    ASSERT_TRUE(p.ok()) << p.status();
    // The loop should have nothing to visit. If it does, each entry is reported with its line and
    // text, which says more than a wrong count would.
    for (const Diag &d : p.diagnostics()) {
        ADD_FAILURE() << d.line << ": " << d.text;
    }
    EXPECT_EQ(configParserGetWarningCount(p.parser()), 0);
}

// The converters say whether the text was exactly one of their forms; the value is the one
// they always gave.
TEST(ConfigParserLenient, ConvertersTellAnExactText)
{
    struct Case {
        const char *text;
        int value;
        int exact;
    };
    // The value is the number at the start of the text, limited to the range of int. The text is
    // exact only if it is nothing but an optional sign and digits within that range: "12abc" gives
    // 12 but is not exact, a blank before or after the digits is enough to lose exactness, and
    // "2147483648", one above INT_MAX, is held at INT_MAX and is not exact either.
    for (const Case &c :
         {Case{"60", 60, 1}, Case{"-5", -5, 1}, Case{"+7", 7, 1}, Case{"  42", 42, 0},
          Case{"12abc", 12, 0}, Case{"abc", 0, 0}, Case{"", 0, 0}, Case{"-", 0, 0},
          Case{"2147483647", INT_MAX, 1}, Case{"2147483648", INT_MAX, 0},
          Case{"-2147483649", INT_MIN, 0}, Case{"5 ", 5, 0}}) {
        // Starts at -1, which is neither answer, so a converter that forgot to write the flag
        // would fail the check.
        int exact = -1;
        EXPECT_EQ(stringToInteger(c.text, &exact), c.value) << c.text;
        EXPECT_EQ(exact, c.exact) << c.text;
    }
    // Only True and False count as exact, in any letter case. Any other text here reads as 0, so
    // "yes" and "1" both mean off.
    for (const Case &c : {Case{"True", 1, 1}, Case{"fALSE", 0, 1}, Case{"yes", 0, 0},
                          Case{"1", 0, 0}, Case{"", 0, 0}}) {
        int exact = -1;
        EXPECT_EQ(stringToBoolean(c.text, &exact), c.value) << c.text;
        EXPECT_EQ(exact, c.exact) << c.text;
    }
    // The flag is shared by the four calls below, and their expected answers alternate 1, 0, 1, 0.
    // A call that left it unwritten would keep the previous answer and fail.
    int exact = -1;
    EXPECT_EQ(stringToPortSwitch("webserverport", &exact), 1);
    EXPECT_EQ(exact, 1);
    EXPECT_EQ(stringToPortSwitch("physical", &exact), 0);
    EXPECT_EQ(exact, 0);
    EXPECT_EQ(stringToIISPriority("Medium", &exact), 1);
    EXPECT_EQ(exact, 1);
    EXPECT_EQ(stringToIISPriority("urgent", &exact), 0);
    EXPECT_EQ(exact, 0);
}

// ---- Every error of a file ----

// Line 3: a server with a negative weight; line 5: a route to a group the file lacks; line 6:
// a VirtualHostGroup without name; line 7: a route to a missing URI group.
const std::string SEVERAL_ERRORS =
        "<Config>\n"
        "<UriGroup Name=\"u\"><Uri Name=\"/a/*\"/></UriGroup>\n"
        "<ServerGroup Name=\"g\"><Server Name=\"bad\" LoadBalanceWeight=\"-1\"><Transport "
        "Hostname=\"127.0.0.1\" Port=\"1\"/></Server>\n"
        "<Server Name=\"s\"><Transport Hostname=\"127.0.0.1\" Port=\"2\"/></Server></ServerGroup>\n"
        "<Route UriGroup=\"u\" ServerGroup=\"missing\"/>\n"
        "<VirtualHostGroup><VirtualHost Name=\"*:80\"/></VirtualHostGroup>\n"
        "<Route UriGroup=\"nope\" ServerGroup=\"g\"/>\n"
        "</Config>\n";

// Keeps line and text of the entries at error level and drops the warnings. The list's order is
// kept, which the tests below rely on when they compare by index.
std::vector<std::pair<int, std::string>> errorsOf(const Parse &p)
{
    std::vector<std::pair<int, std::string>> out;
    for (const Diag &d : p.diagnostics()) {
        if (d.level == static_cast<int>(LOG_ERROR)) {
            out.emplace_back(d.line, d.text);
        }
    }
    return out;
}

TEST(ConfigParserCollect, EveryErrorIsReportedAtItsOwnLine)
{
    // The same text is read twice, first stopping at the first error and then collecting. This
    // shows that collecting adds reports without changing the outcome or the status.
    Parse first(SEVERAL_ERRORS);
    Parse all(SEVERAL_ERRORS, /*collect=*/true);
    // The file fails as it did, with the status of its first error.
    EXPECT_FALSE(first.ok());
    EXPECT_FALSE(all.ok());
    EXPECT_EQ(all.status(), first.status());
    EXPECT_EQ(all.status(), VX_PARSE_INVALID);

    const auto one = errorsOf(first);
    ASSERT_EQ(one.size(), 1u); // the parse stops there
    EXPECT_EQ(one[0].first, 3);
    EXPECT_NE(one[0].second.find("LoadBalanceWeight must be a positive integer: -1"),
              std::string::npos);

    const auto every = errorsOf(all);
    std::vector<std::pair<int, std::string>> expected = {
            {3, "handleServerStart: LoadBalanceWeight must be a positive integer: -1"},
            {6, "handleVhostGroupStart: VirtualHostGroup without Name at line 6"},
            {7, "resolveConfigRoutes: Failed to set the uri group"},
            {5, "resolveConfigRoutes: Failed to set the server group"},
    };
    ASSERT_EQ(every.size(), expected.size());
    // Compared index by index, so a change in the order in which errors are reported fails here
    // even if the same errors are found.
    for (size_t i = 0; i < expected.size(); ++i) {
        EXPECT_EQ(every[i].first, expected[i].first) << every[i].second;
        EXPECT_NE(every[i].second.find(expected[i].second), std::string::npos) << every[i].second;
    }
    EXPECT_EQ(configParserGetErrorCount(all.parser()), 4);
}

// What fails inside an element left out is not reported again, nor what follows from it.
TEST(ConfigParserCollect, ConsequencesOfAnErrorAreNotReportedAgain)
{
    Parse p("<Config>\n"
            "<ServerGroup Name=\"g\"><Server Name=\"s\">\n"
            "<Transport Port=\"1\"/></Server></ServerGroup>\n"
            "<ServerGroup Name=\"h\"><Server Name=\"t\" LoadBalanceWeight=\"-3\">\n"
            "<Transport Hostname=\"127.0.0.1\" Port=\"1\"/></Server></ServerGroup>\n"
            "<Route ServerGroup=\"g\"/><Route ServerGroup=\"h\"/>\n"
            "</Config>\n",
            /*collect=*/true);
    EXPECT_FALSE(p.ok());
    const auto errors = errorsOf(p);
    ASSERT_EQ(errors.size(), 2u);
    EXPECT_EQ(errors[0].first, 3);
    EXPECT_NE(errors[0].second.find("Transport without Hostname at line 3"), std::string::npos);
    EXPECT_EQ(errors[1].first, 4);
    EXPECT_NE(errors[1].second.find("LoadBalanceWeight must be a positive integer: -3"),
              std::string::npos);
}

// Collecting or not, strict or not, every file of the fuzz corpus reads to the same result.
TEST(ConfigParserCollect, TheCorpusReadsToTheSameResult)
{
    // The path starts from __FILE__, so the source tree must be present where the test runs. If
    // the directory is missing, directory_iterator throws and the test fails.
    const std::filesystem::path corpus =
            std::filesystem::path(__FILE__).parent_path() / "../../fuzz/config/corpus";
    int files = 0;
    for (const auto &entry : std::filesystem::directory_iterator(corpus)) {
        // Binary mode hands the bytes of a corpus file to the parser without newline conversion.
        std::ifstream in(entry.path(), std::ios::binary);
        // The extra parentheses around the first argument keep this from being read as the
        // declaration of a function.
        std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        Parse once(text);
        Parse collected(text, /*collect=*/true);
        Parse strict(text, /*collect=*/true, /*strict=*/true);
        EXPECT_EQ(collected.ok(), once.ok()) << entry.path();
        EXPECT_EQ(collected.status(), once.status()) << entry.path();
        // This is an implication: strict reading may refuse a file that otherwise loads, but it
        // may not accept one that is otherwise refused.
        EXPECT_TRUE(!strict.ok() || once.ok()) << entry.path();
        // Collecting can only add errors, because the parse goes on where the other one stops.
        EXPECT_GE(errorsOf(collected).size(), errorsOf(once).size()) << entry.path();
        ++files;
    }
    // Without this an empty directory would pass with no file compared.
    EXPECT_GT(files, 5);
}

TEST(ConfigParserDiagnostics, AFileThatCannotBeOpenedHasNoLine)
{
    // Made by hand because Parse always supplies a file that exists. The test must therefore
    // destroy the parser itself at the end.
    ConfigParser *parser = configParserCreate("/nonexistent/plugin-cfg.xml");
    configParserSetConsoleEcho(parser, 0);
    EXPECT_EQ(configParserParse(parser), 0);
    ASSERT_EQ(configParserGetDiagnosticCount(parser), 1);
    int level = 0;
    // Starts at -1, so the 0 expected below shows that the parser wrote the line and that 0 stands
    // for "no line".
    int line = -1;
    const char *text = configParserGetDiagnostic(parser, 0, &level, &line);
    EXPECT_STREQ(text, "vx_config_parser: configParserParse: Failed to create the sxpParser "
                       "object for /nonexistent/plugin-cfg.xml");
    EXPECT_EQ(level, static_cast<int>(LOG_ERROR));
    EXPECT_EQ(line, 0);
    // Index 1 is one past the only entry and gives a null text. Callers that turn the text into a
    // std::string, as Parse::diagnostics() does, have to stay below the count.
    EXPECT_EQ(configParserGetDiagnostic(parser, 1, &level, &line), nullptr);
    EXPECT_EQ(configParserGetErrorCount(parser), 1);
    configParserDestroy(parser, 1);
}

TEST(ConfigParserDiagnostics, TheReadersErrorIsAtItsLine)
{
    Parse p("<Config>\n\n<Log Name \"x\"/></Config>");
    EXPECT_FALSE(p.ok());
    const auto errors = errorsOf(p);
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0].first, 3);
    EXPECT_NE(errors[0].second.find("configParserParse: Failed to parse the config file"),
              std::string::npos);
}

// A file with more problems than the list keeps still counts them all.
TEST(ConfigParserDiagnostics, TheListIsBoundedAndTheCountsAreNot)
{
    std::string many;
    // Goes 50 past the limit. Unknown elements only warn, so the parse still succeeds; the list
    // stops at VX_PARSE_MAX_DIAGNOSTICS while the warning count reaches the limit plus 50.
    for (int i = 0; i < VX_PARSE_MAX_DIAGNOSTICS + 50; ++i) {
        many += "<Unknown/>";
    }
    Parse p("<Config>" + many + "</Config>");
    ASSERT_TRUE(p.ok());
    EXPECT_EQ(static_cast<int>(p.diagnostics().size()), VX_PARSE_MAX_DIAGNOSTICS);
    EXPECT_EQ(configParserGetWarningCount(p.parser()), VX_PARSE_MAX_DIAGNOSTICS + 50);
    // A null parser has no diagnostics, so a loop up to the count does nothing.
    EXPECT_EQ(configParserGetDiagnosticCount(nullptr), 0);
}

} // namespace
