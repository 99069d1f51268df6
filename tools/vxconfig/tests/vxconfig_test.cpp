// Runs the vxconfig binary as an operator would and checks its output and exit status.
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

namespace
{

// Starts the vxconfig program through the shell and compares its exit status and printed text with
// what an operator is to see. A helper returns both values as a ToolRun, and the tests assert on
// them. Tests that need their own configuration write it into a TempDir, which is removed when the
// test ends; others read the sample file named by VX_SAMPLE_CONFIG. Route and cache ID decisions
// are table driven, with one parameterised test body per command and a list of cases. Expected
// texts are literal, so rewording the tool's output means changing them here as well.
struct ToolRun {
    // The tool's exit status, or -1 when the pipe could not be opened or the command did not exit
    // normally. No test expects -1, so such a run fails its status check.
    int status;
    std::string out; // standard output and standard error together
};

// The arguments are pasted into a shell command line, so a case must quote what the shell would
// interpret itself, such as ';', '&', parentheses or '*'.
ToolRun run(const std::string &arguments)
{
    // The redirection merges standard error into the pipe, which popen would otherwise leave out.
    // The tool prints diagnostics there and summaries on standard output, and the tests look for
    // both in one string.
    std::string command = std::string(VXCONFIG_BINARY) + " " + arguments + " 2>&1";
    FILE *pipe = popen(command.c_str(), "r");
    ToolRun result{-1, {}};
    if (pipe == nullptr) {
        return result;
    }
    char buffer[4096];
    size_t n = 0;
    // Reads until end of file before pclose is called. Closing earlier would cut the output short
    // and could end a tool that is still writing. The length from fread is passed on because the
    // buffer is not null-terminated.
    while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0) {
        result.out.append(buffer, n);
    }
    int status = pclose(pipe);
    // pclose gives a wait status, not the exit code: an exit code of 3 has to be taken out with
    // WEXITSTATUS, which is meaningful only when WIFEXITED holds.
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return result;
}

// A directory that lives as long as the object. Declare it before the runs that use its files, and
// do not copy it: the destructor of a copy would remove the directory while the other object still
// refers to it.
class TempDir
{
  public:
    TempDir()
    {
        const char *base = getenv("TMPDIR");
        // An unset and an empty TMPDIR both fall back to /tmp. The six X characters must stay at
        // the end, because mkdtemp replaces them, in place, with a unique suffix; data() gives it
        // the writable characters of path_.
        path_ = std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/vxcfgXXXXXX";
        if (mkdtemp(path_.data()) == nullptr) {
            // An empty path marks that no directory was created, and it keeps the destructor from
            // running rm.
            path_.clear();
        }
    }
    ~TempDir()
    {
        if (!path_.empty()) {
            std::string command = "rm -rf '" + path_ + "'";
            if (system(command.c_str()) != 0) {
                perror("rm");
            }
        }
    }
    // Returns the full path, ready to be used as a command argument. The stream is a temporary, so
    // it is flushed and closed at the end of its statement, and the tool started afterwards reads
    // the complete text.
    std::string write(const std::string &name, const std::string &text) const
    {
        std::string file = path_ + "/" + name;
        std::ofstream(file) << text;
        return file;
    }
    const std::string &path() const
    {
        return path_;
    }

  private:
    std::string path_;
};

// False means that stat failed for whatever reason, not just that the file is absent. The tests
// use it on paths inside their own directory, where absence is the expected reason.
bool exists(const std::string &path)
{
    struct stat info {
    };
    return stat(path.c_str(), &info) == 0;
}

TEST(VxConfigCheck, SampleIsValidAndSummarised)
{
    ToolRun r = run(std::string("check ") + VX_SAMPLE_CONFIG);
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_NE(r.out.find(": valid"), std::string::npos) << r.out;
    // The hosts are expected in the order of the file, although the tool's lists hold the newest
    // first.
    EXPECT_NE(r.out.find("  default_host: *:8080, *:80, localhost:8443"), std::string::npos)
            << r.out;
    EXPECT_NE(r.out.find("  shop_cluster: Round Robin, retry interval 30 s"), std::string::npos)
            << r.out;
    // Weights 2 and 1 stay (their divisor is 1); each server shows its transport.
    EXPECT_NE(r.out.find("    server shop1, clone ID c9081, weight 2\n"
                         "      transport http://127.0.0.1:9081"),
              std::string::npos)
            << r.out;
    // The line break inside the expected text makes the two lists adjacent: the backup line must
    // directly follow the primary line.
    EXPECT_NE(r.out.find("    primary: shop1, shop2\n    backup: shop3"), std::string::npos)
            << r.out;
    EXPECT_NE(r.out.find("  VirtualHostGroup default_host, UriGroup shop_uris -> ServerGroup "
                         "shop_cluster"),
              std::string::npos)
            << r.out;
    // The exact-match URIs derived from "/x/*" are part of the group.
    EXPECT_NE(r.out.find("/shop, "), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("properties: ESIEnable"), std::string::npos) << r.out;
}

TEST(VxConfigCheck, WritesNoLogFileUnlessAsked)
{
    TempDir dir;
    std::string logPath = dir.path() + "/module.log";
    // The configuration names a log inside the temporary directory at the most verbose level, so
    // if the tool opened that file its presence would show at once.
    std::string file = dir.write("cfg.xml", "<Config><Log Name=\"" + logPath +
                                                    "\" LogLevel=\"Trace\"/>"
                                                    "<VirtualHostGroup Name=\"v\"><VirtualHost "
                                                    "Name=\"*:80\"/></VirtualHostGroup></Config>");
    ToolRun r = run("check " + file);
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_FALSE(exists(logPath)) << "the file's own log must not be created";
    EXPECT_NE(r.out.find("log: " + logPath + " at level TRACE (not opened"), std::string::npos)
            << r.out;

    std::string asked = dir.path() + "/asked.log";
    // The second run asks for a log of its own. The path given on the command line must be
    // written, while the one named in the configuration must still not appear.
    r = run("check " + file + " --log " + asked + " --level debug");
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_FALSE(exists(logPath));
    std::ifstream in(asked);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // A line from the parsing of the root element shows that debug lines reach the file. At the
    // default level, warn, lines of debug level are not copied.
    EXPECT_NE(text.find("Config: <Config>"), std::string::npos) << text;
}

TEST(VxConfigCheck, NamesTheWlmLibraryWithoutLoadingIt)
{
    TempDir dir;
    // Two properties differ only in the case of their names. Finding the second path shows that
    // the name is compared without regard to case and that the last one in the file wins.
    std::string file = dir.write("wlm.xml", "<Config><Property Name=\"WLMLibrary\" "
                                            "Value=\"/first.so\"/><Property Name=\"wlmlibrary\" "
                                            "Value=\"/opt/x/libwlm.so\"/></Config>");
    ToolRun r = run("check " + file);
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_NE(r.out.find("custom WLM library: /opt/x/libwlm.so (not loaded by vxconfig)"),
              std::string::npos)
            << r.out;
    // Neither library exists for the test, so an attempt to load one would be expected to leave
    // this message. Its absence is the evidence that no loading took place.
    EXPECT_EQ(r.out.find("Failed to load wlm library"), std::string::npos) << r.out;
}

// Every error as FILE:LINE: error: message, in the order of the file, the route's at the
// Route's own line; what another unit logged about it below it; then the verdict.
TEST(VxConfigCheck, InvalidFileListsEveryErrorAtItsLineAndFails)
{
    TempDir dir;
    std::string file =
            dir.write("bad.xml", "<Config>\n"
                                 "  <UriGroup Name=\"u\"><Uri Name=\"/a/*\"/></UriGroup>\n"
                                 "  <Route UriGroup=\"u\" ServerGroup=\"missing\"/>\n"
                                 "  <ServerGroup Name=\"g\"><Server Name=\"s\" "
                                 "LoadBalanceWeight=\"-2\"/></ServerGroup>\n"
                                 "  <VirtualHostGroup/>\n"
                                 "  <Route UriGroup=\"nope\"/>\n"
                                 "</Config>\n");
    ToolRun r = run("check " + file);
    EXPECT_EQ(r.status, 1) << r.out;
    const std::string expected =
            file +
            ":3: error: Failed to set the server group\n"
            "    vx_config: configGetServerGroup: Failed to find server group for missing\n"
            "    vx_route: routeSetServerGroup: Attempted to set a NULL server group for "
            "route\n" +
            file + ":4: error: LoadBalanceWeight must be a positive integer: -2\n" + file +
            ":5: error: VirtualHostGroup without Name\n" + file +
            ":6: warning: Route names no ServerGroup: the requests it claims fail\n" + file +
            ":6: error: Failed to set the uri group\n";
    EXPECT_NE(r.out.find(expected), std::string::npos) << r.out;
    EXPECT_NE(r.out.find(file + ": invalid (status 4: the configuration is invalid): 4 errors, 1 "
                                "warning; the module refuses it"),
              std::string::npos)
            << r.out;
    EXPECT_EQ(r.out.find("routes:"), std::string::npos) << "no summary of a refused file";

    // A file that cannot be read ends with the same exit status, 1, as an invalid one. The
    // difference shows in the text: the parser's status is 3 here and 4 above, and the system's
    // reason is printed.
    r = run("check " + dir.path() + "/absent.xml");
    EXPECT_EQ(r.status, 1) << r.out;
    EXPECT_NE(r.out.find(dir.path() + "/absent.xml: error: cannot be read: No such file or "
                                      "directory"),
              std::string::npos)
            << r.out;
    EXPECT_NE(r.out.find("invalid (status 3: the file cannot be read"), std::string::npos) << r.out;
}

// A syntax error names its line and the reader's reason.
TEST(VxConfigCheck, SyntaxErrorNamesItsLineAndWhy)
{
    TempDir dir;
    std::string file = dir.write("syntax.xml", "<Config>\n\n  <Log Name \"x\"/>\n</Config>\n");
    ToolRun r = run("check " + file);
    EXPECT_EQ(r.status, 1) << r.out;
    EXPECT_NE(r.out.find(file + ":3: error: Failed to parse the config file " + file +
                         "\n    lib_sxp: sxpParse: Expected '=' token; got"),
              std::string::npos)
            << r.out;
}

// Unknown names and coerced values are warnings (the module loads the file as before);
// --strict makes them errors.
TEST(VxConfigCheck, StrictTurnsLenientReadingsIntoErrors)
{
    TempDir dir;
    // The misspelt names and the values "Randon", "thirty" and "90x1" are the subject of the test
    // and must not be corrected.
    std::string file =
            dir.write("lenient.xml",
                      "<Config>\n"
                      "<Propertee Name=\"a\"/>\n"
                      "<ServerGroup Name=\"g\" LoadBalance=\"Randon\" RetryInterval=\"thirty\">\n"
                      "<Server Name=\"s\" LoadBalanceWieght=\"2\">\n"
                      "<Transport Hostname=\"127.0.0.1\" Port=\"90x1\" Protocol=\"http\"/>\n"
                      "</Server></ServerGroup><Route ServerGroup=\"g\"/>\n"
                      "</Config>\n");
    // The five lenient readings, with %s where the kind of message stands. The same list thus
    // serves both runs, as warnings in the first and as errors under --strict.
    const std::string lines[] = {
            ":2: %s: Unknown element Propertee is ignored\n",
            ":3: %s: RetryInterval=\"thirty\" of ServerGroup is not a whole number; taken as 0\n",
            ":3: %s: LoadBalance=\"Randon\" of ServerGroup is not Round Robin or Random; taken as "
            "Round Robin\n",
            ":4: %s: Unknown attribute LoadBalanceWieght of Server is ignored\n",
            ":5: %s: Port=\"90x1\" of Transport is not a whole number; taken as 90\n",
    };
    auto expect = [&](const ToolRun &r, const char *kind) {
        for (const std::string &line : lines) {
            std::string shown = line;
            // Replaces the two characters of %s by the kind, so that ":2: %s: Unknown" becomes
            // ":2: warning: Unknown". Every entry must contain the placeholder, because find's
            // result is used unchecked.
            shown.replace(shown.find("%s"), 2, kind);
            EXPECT_NE(r.out.find(file + shown), std::string::npos) << shown << r.out;
        }
    };
    ToolRun r = run("check " + file);
    EXPECT_EQ(r.status, 0) << r.out;
    expect(r, "warning");
    // The sixth: a route that names no group claims every request (not a lenient reading).
    EXPECT_NE(r.out.find(file + ": valid, 6 warnings"), std::string::npos) << r.out;
    // The coerced port is what the module would really use: "90x1" is read as far as its digits
    // go, giving 90.
    EXPECT_NE(r.out.find("      transport http://127.0.0.1:90\n"), std::string::npos) << r.out;

    r = run("check " + file + " --strict");
    EXPECT_EQ(r.status, 1) << r.out;
    expect(r, "error");
    // Of the 6 warnings of the first run, 5 turn into errors, and that is enough for the file to
    // be refused. The one about the route stays a warning, because it is not a lenient reading.
    EXPECT_NE(r.out.find("invalid (status 4: the configuration is invalid): 5 errors, 1 "
                         "warning;"),
              std::string::npos)
            << r.out;
}

// A group whose servers all lack a usable HTTPS transport: the module loads the file, but
// that part cannot work.
TEST(VxConfigCheck, AGroupWithoutAUsableServerLoadsWithAnError)
{
    TempDir dir;
    std::string file = dir.write(
            "tls.xml", "<Config>\n"
                       "<ServerGroup Name=\"plain\"><Server Name=\"p\"><Transport "
                       "Hostname=\"127.0.0.1\" Port=\"9080\"/></Server></ServerGroup>\n"
                       "<ServerGroup Name=\"secure\"><Server Name=\"s\">\n"
                       "<Transport Hostname=\"127.0.0.1\" Port=\"9443\" Protocol=\"https\"/>\n"
                       "</Server></ServerGroup>\n"
                       "<Route ServerGroup=\"plain\"/><Route ServerGroup=\"secure\"/>\n"
                       "</Config>\n");
    ToolRun r = run("check " + file);
    // Status 3 sets this apart from a refused file, which gives 1. The group "plain" still works,
    // so the configuration loads although errors are printed.
    EXPECT_EQ(r.status, 3) << r.out;
    EXPECT_NE(r.out.find(file + ":4: error: The HTTPS transport 127.0.0.1:9443 of server s is left "
                                "out: its security could not be set up\n"),
              std::string::npos)
            << r.out;
    EXPECT_NE(r.out.find(file + ":5: error: Server group secure has no usable server: the HTTPS "
                                "transports of its servers could not be set up; its routes "
                                "answer as when every server is down\n"),
              std::string::npos)
            << r.out;
    EXPECT_NE(r.out.find(file + ": loads, but a part of it cannot work: 3 errors, 2 warnings"),
              std::string::npos)
            << r.out;
    // The file sets neither a retry interval nor a weight, so 60 s and weight 1 are the defaults.
    // The server stays listed, without a transport line of its own.
    EXPECT_NE(r.out.find("  secure: Round Robin, retry interval 60 s; unusable: no server can be "
                         "used\n    server s, no usable transport, weight 1\n"),
              std::string::npos)
            << r.out;
}

TEST(VxConfigCheck, NeverPrintsPasswords)
{
    TempDir dir;
    // In the Property element the value comes before the name, so when the value is read nothing
    // has yet said that it is a password. Both secrets contain "s3cret", which lets one search
    // cover them.
    std::string file =
            dir.write("secret.xml",
                      "<Config SSLPKCSpassword=\"pkcs-s3cret\"><Property Value=\"prop-s3cret\" "
                      "Name=\"Password\"/><VirtualHostGroup Name=\"v\"><VirtualHost Name=\"*:80\"/>"
                      "</VirtualHostGroup></Config>");
    // Trace is the most talkative level, so this run covers the log lines of the less detailed
    // levels as well.
    ToolRun r = run("check " + file + " --log " + dir.path() + "/t.log --level trace");
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(r.out.find("s3cret"), std::string::npos) << r.out;
    std::ifstream in(dir.path() + "/t.log");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // Proves that the log was written and has content. Without this check the search for the
    // secret below would also pass on an empty or absent file.
    EXPECT_NE(text.find("Config: "), std::string::npos);
    EXPECT_EQ(text.find("s3cret"), std::string::npos) << text;
}

struct RouteCase {
    // What follows the file name on the command line: the URL and, where needed, options. It
    // passes through the shell, hence the inner quotes of the case whose path has a ';'.
    const char *arguments;
    int status;
    const char *expect; // a line the output holds
};

// GoogleTest finds this overload by the type of its argument, so it must stay in the same
// namespace as RouteCase. A failing case is then shown by its arguments instead of by the bytes of
// the struct.
void PrintTo(const RouteCase &c, std::ostream *os)
{
    *os << c.arguments;
}

class VxConfigRoute : public testing::TestWithParam<RouteCase>
{
};

TEST_P(VxConfigRoute, ExplainsTheDecision)
{
    const RouteCase &c = GetParam();
    ToolRun r = run(std::string("route ") + VX_SAMPLE_CONFIG + " " + c.arguments);
    EXPECT_EQ(r.status, c.status) << r.out;
    EXPECT_NE(r.out.find(c.expect), std::string::npos) << r.out;
}

INSTANTIATE_TEST_SUITE_P(
        Sample, VxConfigRoute,
        testing::Values(
                RouteCase{"http://localhost:8080/shop/cart", 0,
                          "claimed by route 1 -> server group shop_cluster (score 7, exact 6)"},
                RouteCase{"http://localhost:8080/shop/cart", 0, "  uri /shop/*: score 6, exact 6"},
                RouteCase{"http://localhost:8080/shop/cart", 0,
                          "  virtual host *:8080: score 1, exact 0"},
                // "/shop" itself is claimed through the URI derived from "/shop/*".
                RouteCase{"localhost:8080/shop", 0, "  uri /shop: score 5, exact 5"},
                RouteCase{"http://localhost:8080/admin/users", 0, "-> server group admin_cluster"},
                RouteCase{"http://localhost:8080/admin/users", 0, "affinity cookie ADMINSESSION"},
                // The admin host group scores higher than the wildcard port group.
                RouteCase{"http://admin.localhost:9999/admin/x", 0, "claimed by route 3"},
                RouteCase{"http://localhost:8080/other", 1, "not claimed: no route matches"},
                RouteCase{"http://localhost:8080/other", 1, "  no uri matches /other"},
                RouteCase{"http://localhost:7000/shop/x", 1,
                          "  no virtual host matches localhost:7000"},
                RouteCase{"'http://localhost:8080/shop/..;/admin'", 1,
                          "the path has a \".\" or \"..\" segment"},
                // Percent-encoded paths are matched decoded, as the web server hands them on.
                RouteCase{"http://localhost:8080/%73hop/x", 0, "-> server group shop_cluster"},
                // Host-header port 80 matches *:80; --port is where the request arrived.
                RouteCase{"http://localhost/a.jsp --port 8080", 0,
                          "; virtual hosts are matched on port 80"}));

struct CacheIdCase {
    const char *arguments;
    int status;
    // The order matters, and other lines may stand in between. An entry has to reach the end of
    // its output line but need not begin at the start of one.
    std::vector<std::string> expect; // lines the output holds, in this order
};

void PrintTo(const CacheIdCase &c, std::ostream *os)
{
    *os << c.arguments;
}

class VxConfigCacheId : public testing::TestWithParam<CacheIdCase>
{
};

// The request of the worked examples: GET over http of /shop/item?id=7&x=1 with the cookie
// user=u1 and the header Accept-Language: de.
TEST_P(VxConfigCacheId, ExplainsTheId)
{
    const CacheIdCase &c = GetParam();
    // The common options come first and those of the case after them. A second --url therefore
    // replaces the first, while a further --cookie is added behind user=u1, and the first cookie
    // of a name counts.
    ToolRun r = run(std::string("cacheid --url '/shop/item?id=7&x=1' --cookie user=u1 ") +
                    "--header 'Accept-Language: de' " + c.arguments);
    EXPECT_EQ(r.status, c.status) << r.out;
    size_t at = 0;
    for (const std::string &line : c.expect) {
        // The search begins where the previous line ended, which enforces the order. The appended
        // line break makes "cache id: GET_http_/shop/item" fail when the tool prints "cache id:
        // GET_http_/shop/item_id=7".
        const size_t found = r.out.find(line + "\n", at);
        EXPECT_NE(found, std::string::npos) << line << "\n" << r.out;
        // After a miss the position stays where it was, so the remaining lines are still looked
        // for and one failure does not make them all fail.
        at = found == std::string::npos ? at : found + line.size();
    }
}

// The request has id=7 and the cookie user=u1. The rule (id [lang],user) thus gives
// GET_http_/shop/item_id=7:user=u1, the absent lang being optional. The list {1 2} lacks 7, so "="
// makes the rule fail and "!=" lets it pass. In an escaped value ':' becomes %3A and '=' becomes
// %3D.
INSTANTIATE_TEST_SUITE_P(
        Examples, VxConfigCacheId,
        testing::Values(
                CacheIdCase{"--rules '(id [lang],user)'",
                            0,
                            {"request: GET http /shop/item?id=7&x=1", "  cookie user=u1",
                             "  header Accept-Language: de", "rules: (id [lang],user)",
                             "rule 1, generic rule: (id [lang],user)",
                             "  query parameter 'id' = '7': adds name and value",
                             "  query parameter 'lang': absent, optional: adds nothing",
                             "  cookie 'user' = 'u1': adds name and value",
                             "cache id: GET_http_/shop/item_id=7:user=u1",
                             "produced by rule 1: (id [lang],user)"}},
                CacheIdCase{"--rules '(id={1 2})'",
                            1,
                            {"  query parameter 'id' = '7': fails its value list: the rule "
                             "gives no ID",
                             "no cache id: no rule gives one, so the fragment is not cached"}},
                CacheIdCase{
                        "--rules '(id!={1 2})URL'",
                        0,
                        {"cache id: GET_http_/shop/item_id=7", "produced by rule 1: (id!={1 2})"}},
                CacheIdCase{"--rules '(<id>)'",
                            0,
                            {"  query parameter 'id' = '7': adds its name only",
                             "cache id: GET_http_/shop/item_id"}},
                CacheIdCase{"--rules '(id={1 2})(,nobody)()'",
                            0,
                            {"rule 1 gives no ID: the next rule is tried",
                             "  cookie 'nobody': absent: the rule gives no ID",
                             "rule 3, PATH rule: ()", "cache id: GET_http_/shop/item",
                             "produced by rule 3: ()"}},
                CacheIdCase{"--rules '(,,Accept-Language={en de})' --method HEAD --scheme https",
                            0,
                            {"cache id: HEAD_https_/shop/item_Accept-Language=de"}},
                CacheIdCase{"--rules URL --host shop.example --full",
                            0,
                            {"cache id: GET_http_shop.example:/shop/item?id=7&x=1"}},
                // A value that holds separators is escaped: it cannot pose as user u1's ID.
                CacheIdCase{"--rules '(id,[nobody])' --url '/shop/item?id=7:user=u1'",
                            0,
                            {"cache id: GET_http_/shop/item_id=7%3Auser%3Du1"}},
                CacheIdCase{"--rules '(,user)' --cookie 'a=1; user=u2'",
                            0,
                            {"  cookie a=1", "cache id: GET_http_/shop/item_user=u1"}},
                CacheIdCase{"--rules X",
                            2,
                            {"rules: error: invalid start of rule at 'X'",
                             "no cache id: the rules text is invalid, so the fragment is not "
                             "cached"}},
                CacheIdCase{
                        "--rules '(a,b,c,d)'", 2, {"rules: error: more than three groups at 'd'"}},
                CacheIdCase{"--rules '(a={1}x)'",
                            2,
                            {"rules: error: invalid rule termination at 'x'"}}));

TEST(VxConfigCacheIdUsage, MissingOrBadArgumentsGiveStatus2)
{
    EXPECT_EQ(run("cacheid --url /x").status, 2);
    EXPECT_EQ(run("cacheid --rules URL").status, 2);
    EXPECT_EQ(run("cacheid --rules URL --url /x --header nocolon").status, 2);
    EXPECT_EQ(run("cacheid --rules URL --url").status, 2);
    EXPECT_EQ(run("cacheid extra --rules URL --url /x").status, 2);
    // The counterpart of the cases above: with both required options and nothing extra the same
    // command succeeds, so the failures come from what was left out or added.
    EXPECT_EQ(run("cacheid --rules URL --url /x").status, 0);
}

TEST(VxConfigUsage, WrongArgumentsGiveStatus2)
{
    EXPECT_EQ(run("").status, 2);
    EXPECT_EQ(run("check").status, 2);
    EXPECT_EQ(run("frobnicate x").status, 2);
    // Port 0 is just below the accepted range of 1 to 65535. The rest of this command line is
    // complete, so the port alone causes the status.
    EXPECT_EQ(run(std::string("route ") + VX_SAMPLE_CONFIG + " http://x/ --port 0").status, 2);
}

// The help is asked for, not a mistake; it says what each exit status means.
TEST(VxConfigUsage, HelpExplainsTheExitStatusesAndSucceeds)
{
    // "check --help" lacks the file that check requires, yet it must succeed: the request for help
    // is answered before the arguments of the command are counted.
    for (const char *asked : {"--help", "-h", "check --help"}) {
        ToolRun r = run(asked);
        EXPECT_EQ(r.status, 0) << asked << r.out;
        for (const char *line :
             {"exit status:\n", "  0  check: the module loads the file as written",
              "  1  check: the module refuses the file and routes nothing",
              "  2  a usage error; route: the module refuses the file",
              "  3  check: the module loads the file, but a part of it cannot work", "--strict",
              "     cacheid: a rule gives a cache ID\n",
              "     cacheid: the rules text is invalid"}) {
            EXPECT_NE(r.out.find(line), std::string::npos) << line << r.out;
        }
    }
}

} // namespace
