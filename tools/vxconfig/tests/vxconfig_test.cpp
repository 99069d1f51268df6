// Runs the vxconfig binary as an operator would and checks its output and exit status.
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

namespace
{

struct ToolRun {
    int status;
    std::string out; // standard output and standard error together
};

ToolRun run(const std::string &arguments)
{
    std::string command = std::string(VXCONFIG_BINARY) + " " + arguments + " 2>&1";
    FILE *pipe = popen(command.c_str(), "r");
    ToolRun result{-1, {}};
    if (pipe == nullptr) {
        return result;
    }
    char buffer[4096];
    size_t n = 0;
    while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0) {
        result.out.append(buffer, n);
    }
    int status = pclose(pipe);
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return result;
}

class TempDir
{
  public:
    TempDir()
    {
        const char *base = getenv("TMPDIR");
        path_ = std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/vxcfgXXXXXX";
        if (mkdtemp(path_.data()) == nullptr) {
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
    EXPECT_NE(r.out.find("  default_host: *:8080, *:80, localhost:8443"), std::string::npos)
            << r.out;
    EXPECT_NE(r.out.find("  shop_cluster: Round Robin, retry interval 30 s"), std::string::npos)
            << r.out;
    // Weights 2 and 1 stay (their divisor is 1); each server shows its transport.
    EXPECT_NE(r.out.find("    server shop1, clone ID c9081, weight 2\n"
                         "      transport http://127.0.0.1:9081"),
              std::string::npos)
            << r.out;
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
    r = run("check " + file + " --log " + asked + " --level debug");
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_FALSE(exists(logPath));
    std::ifstream in(asked);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_NE(text.find("Config: <Config>"), std::string::npos) << text;
}

TEST(VxConfigCheck, NamesTheWlmLibraryWithoutLoadingIt)
{
    TempDir dir;
    std::string file = dir.write("wlm.xml", "<Config><Property Name=\"WLMLibrary\" "
                                            "Value=\"/first.so\"/><Property Name=\"wlmlibrary\" "
                                            "Value=\"/opt/x/libwlm.so\"/></Config>");
    ToolRun r = run("check " + file);
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_NE(r.out.find("custom WLM library: /opt/x/libwlm.so (not loaded by vxconfig)"),
              std::string::npos)
            << r.out;
    EXPECT_EQ(r.out.find("Failed to load wlm library"), std::string::npos) << r.out;
}

TEST(VxConfigCheck, InvalidFileListsEveryErrorAndFails)
{
    TempDir dir;
    std::string file =
            dir.write("bad.xml", "<Config>\n"
                                 "  <UriGroup Name=\"u\"><Uri Name=\"/a/*\"/></UriGroup>\n"
                                 "  <Route UriGroup=\"u\" ServerGroup=\"missing\"/>\n"
                                 "</Config>\n");
    ToolRun r = run("check " + file);
    EXPECT_EQ(r.status, 1) << r.out;
    EXPECT_NE(r.out.find("invalid (status 4)"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("Failed to find server group for missing"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("resolveConfigRoutes: Failed to set the server group"), std::string::npos)
            << r.out;
    EXPECT_NE(r.out.find("End element returned FALSE for Config. line 4"), std::string::npos)
            << r.out;

    r = run("check " + dir.path() + "/absent.xml");
    EXPECT_EQ(r.status, 1) << r.out;
    EXPECT_NE(r.out.find("invalid (status 3)"), std::string::npos) << r.out;
}

TEST(VxConfigCheck, NeverPrintsPasswords)
{
    TempDir dir;
    std::string file =
            dir.write("secret.xml",
                      "<Config SSLPKCSpassword=\"pkcs-s3cret\"><Property Value=\"prop-s3cret\" "
                      "Name=\"Password\"/><VirtualHostGroup Name=\"v\"><VirtualHost Name=\"*:80\"/>"
                      "</VirtualHostGroup></Config>");
    ToolRun r = run("check " + file + " --log " + dir.path() + "/t.log --level trace");
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(r.out.find("s3cret"), std::string::npos) << r.out;
    std::ifstream in(dir.path() + "/t.log");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_NE(text.find("Config: "), std::string::npos);
    EXPECT_EQ(text.find("s3cret"), std::string::npos) << text;
}

struct RouteCase {
    const char *arguments;
    int status;
    const char *expect; // a line the output holds
};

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

TEST(VxConfigUsage, WrongArgumentsGiveStatus2)
{
    EXPECT_EQ(run("").status, 2);
    EXPECT_EQ(run("check").status, 2);
    EXPECT_EQ(run("frobnicate x").status, 2);
    EXPECT_EQ(run(std::string("route ") + VX_SAMPLE_CONFIG + " http://x/ --port 0").status, 2);
}

} // namespace
