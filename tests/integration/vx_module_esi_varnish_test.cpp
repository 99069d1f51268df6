// The module's ESI page assembly against an independent processor: Debian's varnishd, with
// ESI processing on and caching off, in front of the same application server. Where the two
// share a rule the browser gets the same bytes from both; where they differ by design, the
// table below says what each writes and why. A missing varnishd fails the test.
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "vx_test_backend.h"
#include "vx_test_http.h"
#include "vx_test_site.h"
#include "vx_test_util.h"
#include "vx_test_varnish.h"

namespace
{

using namespace std::string_literals;

// Value of the Surrogate-Control header that parsed() puts on a page. The module assembles a
// response only when it carries this header, while varnishd goes by the VCL; the last check of the
// second test also expects varnishd to pass this exact string on.
const std::string PARSE = "content=\"ESI/1.0\"";
// The same include depth for both: the page is depth 0, a fragment at depth d may include
// others while d is below the limit.
constexpr int DEPTH = 3;

// The result answers as VxTestAnswer::ok does but asks for ESI processing. Fragments built with
// plain ok() lack the header, so the module copies their bytes without looking for tags in them.
VxTestAnswer parsed(std::string body)
{
    VxTestAnswer a = VxTestAnswer::ok(std::move(body));
    // Assigned, not appended: whatever header list ok() set is replaced by this single field.
    a.headers = {{"Surrogate-Control", PARSE}};
    return a;
}

// The src goes in unescaped, so a case can pass a faulty one such as "/app/f1 x" and have it reach
// both processors as written. For "/app/f1" the tag is 28 bytes long.
std::string include(std::string_view src)
{
    return "<esi:include src=\"" + std::string(src) + "\"/>";
}

// A page of `size` bytes of text lines with an include of f1, f2, f3 in turn every 10 KB,
// and what it assembles to.
std::pair<std::string, std::string> largePage(size_t size)
{
    // Both strings start with '<', which varnishd needs before it parses a body at all.
    std::string page = "<html>\n", expected = page;
    int n = 0;
    // The size is measured on the page with its tags, not on the assembled text. The last line,
    // and a tag that may follow it, can take the page a little past the limit.
    while (page.size() < size) {
        std::string line = "line " + std::to_string(n) + " of the large page, plain text\n";
        page += line;
        expected += line;
        // An include follows every 180th line: n = 180 gives 1 + 1 % 3 = 2, so f2 comes first,
        // then f3 at 360 and f1 at 540. Appending the bare digit to expected works only because
        // SetUp gives each of these fragments its own number as body.
        if (++n % 180 == 0) {
            const std::string which = std::to_string(1 + (n / 180) % 3);
            page += include("/app/f" + which);
            expected += which;
        }
    }
    return {page, expected};
}

// A page including itself, as varnishd writes it: expanded while the depth allows.
std::string selfExpanded(int levels)
{
    // Level 0 is the deepest copy, whose own include is dropped, leaving its two letters side by
    // side. selfExpanded(1) is "<p>s<p>sss"; the test passes DEPTH, which gives the page itself
    // plus three nested copies.
    return levels == 0 ? "<p>ss" : "<p>s" + selfExpanded(levels - 1) + "s";
}

// Holds one application server and the two processors in front of it. SetUp starts the server with
// the common fragments, each test then adds its pages and calls startBoth, and finally the same
// target is fetched through both ports and compared.
class ModuleEsiVarnishTest : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        // A fatal failure in SetUp keeps the test body from running, so a machine without varnishd
        // reports a failure here instead of a row of failed requests.
        ASSERT_TRUE(VxTestVarnish::installed());
        // One-character bodies make the place of each fragment readable in the expected strings.
        // They do not start with '<', so varnishd leaves them alone although the VCL marks every
        // response.
        app.setPage("/app/f1", VxTestAnswer::ok("1"));
        app.setPage("/app/f2", VxTestAnswer::ok("2"));
        app.setPage("/app/f3", VxTestAnswer::ok("3"));
        app.setPage("/app/empty", VxTestAnswer::ok(""));
        app.setPage("/app/missing", VxTestAnswer::withStatus(404, "gone"));
        // Referenced only from inside an HTML comment; the first test checks that it is never
        // requested.
        app.setPage("/app/hidden", VxTestAnswer::ok("never"));
        ASSERT_TRUE(app.start());
    }

    // Starts both processors once the pages are set.
    void startBoth()
    {
        site.apache.setOneProcess();
        VxTestXml o = vxTestOneCluster({&app});
        // The module's limit and varnishd's max_esi_depth below come from the same constant. If
        // they drifted apart, the nesting boundary case would no longer compare like with like.
        o.properties = {{"esiMaxIncludeDepth", std::to_string(DEPTH)}};
        ASSERT_TRUE(site.start(o));
        // The application server's port is written into the VCL, so it has to be started before
        // this point, as SetUp does. do_esi is set for every response, whatever its headers say,
        // which is why varnishd also parses fragments without Surrogate-Control.
        const std::string vcl = "vcl 4.1;\n"
                                "backend app { .host = \"127.0.0.1\"; .port = \"" +
                                std::to_string(app.port()) +
                                "\"; }\n"
                                // Nothing cached: every page and include is fetched.
                                "sub vcl_recv { return (pass); }\n"
                                "sub vcl_backend_response { set beresp.do_esi = true; }\n";
        ASSERT_TRUE(varnish.start(vcl, {"max_esi_depth=" + std::to_string(DEPTH)}))
                << varnish.log();
    }

    // Declared first and so destroyed last, after the two processors that fetch from it.
    VxTestBackend app{"app"};
    VxTestSite site{"event"};
    VxTestVarnish varnish;
};

// Every page is fetched through both processors and must match byte for byte, then match a written
// expectation too, so that a mistake shared by both would still show.
TEST_F(ModuleEsiVarnishTest, BothWriteTheSameBytesWhereTheirRulesAgree)
{
    struct Case {
        const char *what;
        VxTestAnswer page;
        std::string expected;
    };
    // Used whole by the first case and in pieces by the two chunked ones; all three must assemble
    // to the same text.
    const std::string order =
            "<p>a" + include("/app/f1") + "b" + include("/app/f2") + "c" + include("/app/f3") + "d";
    // With pieces of 7 or 5 bytes, no 28-byte include tag fits in one chunk, so the parser has to
    // carry a half-read tag from one piece to the next.
    auto chunked = [](std::string body, size_t piece, int trickleMs) {
        VxTestAnswer a = parsed(std::move(body));
        a.chunked = true;
        a.chunkSize = piece;
        a.trickleMs = trickleMs;
        return a;
    };
    const auto [large, largeAssembled] = largePage(100 * 1024);
    // Page bodies start with '<' so that varnishd parses them. The NUL case needs the s suffix on
    // its literals: as plain C strings they would end at the first NUL and the case would test
    // nothing. In the error page case the 404 body "gone" is inserted while the page itself stays
    // 200.
    std::vector<Case> cases = {
            {"includes in document order", parsed(order), "<p>a1b2c3d"},
            {"depth first", parsed("<p>[" + include("/app/n1") + "|" + include("/app/f3") + "]"),
             "<p>[<i>(1,<b>{2})|3]"},
            {"the nesting boundary", parsed("<p>0" + include("/app/d1") + "0"), "<p>0<p>1<p>21210"},
            {"comments",
             parsed("<p>a<!-- " + include("/app/hidden") + " -->b" + include("/app/f2") +
                    "<!---->c"),
             "<p>a<!-- " + include("/app/hidden") + " -->b2<!---->c"},
            {"NUL bytes", parsed("<p>\0a"s + include("/app/nul") + "\0b"s), "<p>\0ax\0y\0b"s},
            {"UTF-8", parsed("<p>héllo ✓ " + include("/app/utf") + " 日本語"),
             "<p>héllo ✓ ü€𝄞 日本語"},
            {"a chunked page", chunked(order, 7, 0), "<p>a1b2c3d"},
            {"tags split across chunks", chunked(order, 5, 10), "<p>a1b2c3d"},
            {"a 100 KB page", parsed(large), largeAssembled},
            {"an empty fragment", parsed("<p>a" + include("/app/empty") + "b"), "<p>ab"},
            {"a fragment's error page, without alt", parsed("<p>a" + include("/app/missing") + "b"),
             "<p>agoneb"},
            {"the same fragment twice", parsed("<p>" + include("/app/f1") + include("/app/f1")),
             "<p>11"},
            {"blanks inside the tag", parsed("<p><esi:include  src=\"/app/f2\"  />"), "<p>2"},
    };
    // n1 includes f1 and then n2, which includes f2. The page's own f3 must come after all of
    // that, giving (1,<b>{2}) before |3.
    app.setPage("/app/n1", parsed("<i>(" + include("/app/f1") + "," + include("/app/n2") + ")"));
    app.setPage("/app/n2", parsed("<b>{" + include("/app/f2") + "}"));
    // The page is depth 0, d1 is 1, d2 is 2 and f1 is 3. The include in d2 is the last one
    // allowed, since 2 is below DEPTH.
    app.setPage("/app/d1", parsed("<p>1" + include("/app/d2") + "1"));
    app.setPage("/app/d2", parsed("<p>2" + include("/app/f1") + "2"));
    app.setPage("/app/nul", VxTestAnswer::ok("x\0y"s));
    app.setPage("/app/utf", VxTestAnswer::ok("ü€𝄞"));
    // The index in the path ties each page to its row; the request loop builds the same path
    // again.
    for (size_t i = 0; i < cases.size(); ++i) {
        app.setPage("/app/shared" + std::to_string(i), cases[i].page);
    }
    startBoth();

    for (size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(cases[i].what);
        const std::string target = "/app/shared" + std::to_string(i);
        VxTestHttpResponse ours = vxTestHttpGet(site.apache.port(), target);
        VxTestHttpResponse theirs = vxTestHttpGet(varnish.port(), target);
        ASSERT_TRUE(ours.ok) << ours.error;
        ASSERT_TRUE(theirs.ok) << theirs.error;
        EXPECT_EQ(ours.status, 200);
        EXPECT_EQ(theirs.status, 200);
        // Compared with == inside EXPECT_TRUE so that a mismatch prints sizes and the first 200
        // bytes, not two bodies of 100 KB.
        EXPECT_TRUE(ours.body == theirs.body)
                << "module:  " << ours.body.size() << " bytes: " << ours.body.substr(0, 200)
                << "\nvarnish: " << theirs.body.size() << " bytes: " << theirs.body.substr(0, 200);
        EXPECT_TRUE(ours.body == cases[i].expected) << ours.body.substr(0, 200);
    }
    // Both processors fetch from this one server, so a count of zero clears both of them.
    EXPECT_EQ(app.requestCountFor("/app/hidden"), 0) << "an include inside a comment";
    EXPECT_TRUE(varnish.stop());
    EXPECT_TRUE(site.stopClean());
}

// Where the two differ by design. "module" is what the browser gets from us (a failed page
// is the module's 500), "varnish" what varnishd 7.1 writes with its defaults.
TEST_F(ModuleEsiVarnishTest, TheDifferencesByDesignAreTheExpectedOnes)
{
    // For a 500 the module field stays empty and is not compared, while varnishd is expected to
    // answer 200 in every row.
    struct Case {
        const char *what;
        VxTestAnswer page;
        int moduleStatus;
        std::string module; // the module's body when it assembles the page
        std::string varnish;
        const char *reason;
    };
    // Row order matters: the self-including page names its own path, /app/diff5, and the header
    // check at the end asks for /app/diff2. Inserting a row before either one shifts those
    // numbers.
    const std::vector<Case> cases = {
            {"esi:remove", parsed("<p>a<esi:remove>" + include("/app/f1") + "</esi:remove>b"), 500,
             "", "<p>ab", "only esi:include is supported here; any other ESI tag fails the page"},
            {"another ESI tag", parsed("<p>a<esi:foo/>b"), 500, "", "<p>ab",
             "varnishd drops tags it does not know; here they fail the page"},
            {"a page that does not start with <", parsed("A" + include("/app/f1") + "B"), 200,
             "A1B", "A" + include("/app/f1") + "B",
             "varnishd parses only bodies starting with '<' unless feature esi_disable_xml_check "
             "is set; here Surrogate-Control decides"},
            {"alt", parsed("<p>a<esi:include src=\"/app/missing\" alt=\"/app/f1\"/>b"), 200,
             "<p>a1b", "<p>agoneb",
             "varnishd ignores alt and writes the src's error page; here a src with an alt must "
             "answer 200 or 304, else the alt is fetched"},
            {"one level past the depth limit", parsed("<p>0" + include("/app/x1") + "0"), 500, "",
             "<p>0<p>1<p>2<p>33210",
             "varnishd leaves out the include that goes too deep; here the page fails"},
            {"a page including itself", parsed("<p>s" + include("/app/diff5") + "s"), 500, "",
             selfExpanded(DEPTH),
             "varnishd expands it to the depth limit; here an include already on the URL stack "
             "fails the page (fetch amplification)"},
            {"an ESI comment", parsed("<p>a<!--esi " + include("/app/f1") + " -->b"), 200,
             "<p>a<!--esi " + include("/app/f1") + " -->b", "<p>a 1 b",
             "<!--esi ... --> is an HTML comment here, copied as it stands"},
            {"a space in src", parsed("<p>a" + include("/app/f1 x") + "b"), 500, "", "<p>ab",
             "a src or alt with a blank or control character fails the page here (it would "
             "split the request line toward the back end)"},
            {"no closing />", parsed("<p>a<esi:include src=\"/app/f1\">b"), 500, "", "<p>a1b",
             "an include tag must end with '/>' here"},
            {"a fragment without Surrogate-Control", parsed("<p>a" + include("/app/raw") + "b"),
             200, "<p>a<i>" + include("/app/f1") + "b", "<p>a<i>1b",
             "here only responses whose Surrogate-Control asks for it are parsed; varnishd "
             "parses every response the VCL marks"},
    };
    // One link longer than the d1 chain: x3 sits at depth 3, where 3 is no longer below DEPTH, so
    // its include of f1 is one too many. varnishd then writes the two 3s with nothing between
    // them.
    app.setPage("/app/x1", parsed("<p>1" + include("/app/x2") + "1"));
    app.setPage("/app/x2", parsed("<p>2" + include("/app/x3") + "2"));
    app.setPage("/app/x3", parsed("<p>3" + include("/app/f1") + "3"));
    // Starts with '<' but has no Surrogate-Control, so varnishd expands the inner include and the
    // module copies the tag as text.
    app.setPage("/app/raw", VxTestAnswer::ok("<i>" + include("/app/f1")));
    for (size_t i = 0; i < cases.size(); ++i) {
        app.setPage("/app/diff" + std::to_string(i), cases[i].page);
    }
    startBoth();

    for (size_t i = 0; i < cases.size(); ++i) {
        const Case &c = cases[i];
        SCOPED_TRACE(std::string(c.what) + ": " + c.reason);
        const std::string target = "/app/diff" + std::to_string(i);
        VxTestHttpResponse ours = vxTestHttpGet(site.apache.port(), target);
        VxTestHttpResponse theirs = vxTestHttpGet(varnish.port(), target);
        ASSERT_TRUE(ours.ok) << ours.error;
        ASSERT_TRUE(theirs.ok) << theirs.error;
        EXPECT_EQ(ours.status, c.moduleStatus) << ours.body.substr(0, 200);
        if (c.moduleStatus == 200) {
            EXPECT_EQ(ours.body, c.module);
        } else {
            // The body is then an error page whose wording is not checked; it only must not leak
            // an unprocessed tag.
            EXPECT_EQ(ours.body.find("<esi:"), std::string::npos) << ours.body;
        }
        EXPECT_EQ(theirs.status, 200);
        EXPECT_EQ(theirs.body, c.varnish);
        // Guards the table itself: a row where both give the same bytes does not belong among the
        // differences.
        EXPECT_NE(ours.body, theirs.body);
    }

    // Surrogate-Control is meant for the surrogate: we take it off, varnishd passes it on.
    VxTestHttpResponse ours = vxTestHttpGet(site.apache.port(), "/app/diff2");
    // diff2 is the page starting with "A", which the module answers with 200. A row ending in 500
    // would say nothing about the header, as its reply is not the page.
    VxTestHttpResponse theirs = vxTestHttpGet(varnish.port(), "/app/diff2");
    EXPECT_FALSE(ours.hasHeader("Surrogate-Control"));
    EXPECT_EQ(theirs.header("Surrogate-Control"), PARSE);

    EXPECT_TRUE(varnish.stop());
    // Six of the ten rows end in the module's 500, so stopClean is given two log texts here, where
    // the first test passes none.
    EXPECT_TRUE(site.stopClean({"ESI: ", "Failed to handle request"}));
}

} // namespace
