/*
 * Feeds small XML texts to the parser and checks its result, the handler calls it makes and the
 * errors it logs. parse() is the common path: it writes the text to a temporary file, creates a
 * parser on it, installs onStart and onEnd with a Recorder as their argument, and runs it once.
 * The handlers turn their calls into text events and can refuse a chosen name, which must stop the
 * parse. The Outcome brings back result, events and error messages, with the changing file name
 * replaced so that the tables can hold fixed strings. The last two tests call the parser's
 * functions directly.
 */
#include <cstdio>
#include <cstdlib>
#include <string>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

#include "lib_nvpair.h"
#include "lib_sxp.h"
#include "vx_list.h"
#include "vx_log_capture.h"
#include "vx_memory.h"

namespace
{

using Events = std::vector<std::string>;

// State shared between a test and the two handlers, which receive it through the parser's callback
// argument.
struct Recorder {
    Events events;
    std::string failStartOn; // a start handler for this name answers 0
    // The same for the end handler, so a test can let an element start and refuse its end.
    std::string failEndOn;
};

// Builds one event from the name and the attributes in list order, such as "start B x=1".
int onStart(const char *name, List *attributes, void *arg)
{
    auto *r = static_cast<Recorder *>(arg);
    std::string e = std::string("start ") + name;
    ListElement *cursor = nullptr;
    for (auto *p = static_cast<NVPair *>(listGetHead(attributes, &cursor)); p != nullptr;
         p = static_cast<NVPair *>(listGetNext(attributes, &cursor))) {
        e += std::string(" ") + nvpairGetName(p) + "=" + nvpairGetValue(p);
    }
    // Recorded before the answer is given, so a refused element still appears among the events.
    r->events.push_back(e);
    // 1 lets the parse go on, 0 stops it.
    return r->failStartOn != name;
}

int onEnd(const char *name, void *arg)
{
    auto *r = static_cast<Recorder *>(arg);
    EXPECT_NE(name, nullptr); // an end without an open element would be a crash in the parser
    r->events.push_back(std::string("end ") + (name != nullptr ? name : "(none)"));
    return r->failEndOn != name;
}

// Owns a file on disk for as long as the object lives. It cannot be copied, because the first of
// two copies to be destroyed would delete the file under the other.
class TempFile
{
  public:
    explicit TempFile(const std::string &content)
    {
        // A writable array, since mkstemp() replaces the X's in place. The path is therefore taken
        // from it only after the call.
        char pattern[] = "/tmp/vxsxpXXXXXX";
        int fd = mkstemp(pattern);
        path_ = pattern;
        if (fd >= 0) {
            // EXPECT and not ASSERT: the latter returns from the function, which a constructor
            // does not allow.
            EXPECT_EQ(write(fd, content.data(), content.size()),
                      static_cast<ssize_t>(content.size()));
            close(fd);
        }
    }
    ~TempFile()
    {
        unlink(path_.c_str());
    }
    TempFile(const TempFile &) = delete;
    TempFile &operator=(const TempFile &) = delete;
    const std::string &path() const
    {
        return path_;
    }

  private:
    std::string path_;
};

struct Outcome {
    int result;
    Events events;
    std::vector<std::string> errors; // "ERROR: ..." messages with the file name cut to FILE
};

// Takes the recorder by value, so the handlers fill this copy and the caller's object keeps only
// its settings.
Outcome parse(const std::string &content, Recorder recorder = {})
{
    TempFile file(content);
    LogCapture log(LOG_ERROR);
    VxOwned<Sxp, sxpDestroy> sxp(sxpCreate(file.path().c_str()));
    EXPECT_NE(sxp, nullptr);
    if (!sxp) {
        // The same result as a failed parse but with no error message, so tests that expect
        // exactly one message still fail.
        return {0, {}, {}};
    }
    sxpSetStartFunc(sxp.get(), onStart);
    sxpSetEndFunc(sxp.get(), onEnd);
    sxpSetCallbackArg(sxp.get(), &recorder);
    // The members of a braced list are evaluated from left to right: the parse runs first and
    // fills the events, and only then are they moved out. Swapping the two members of Outcome
    // would move an empty list.
    Outcome out{sxpParse(sxp.get()), std::move(recorder.events), {}};
    // Each message is copied, because the file name is replaced inside it.
    for (std::string m : log.messages()) {
        size_t at = m.find(file.path());
        if (at != std::string::npos) {
            m.replace(at, file.path().size(), "FILE");
        }
        out.errors.push_back(m);
    }
    return out;
}

// Declarations, instructions and comments yield no event, and attributes arrive in the reverse of
// their written order. A root closed by an end tag ends the parse at its name, so what follows is
// not read. An empty-tag root does not end it: `<A/><B></B>` reports both elements, which is why
// `<A/>` alone fails in the next test.
TEST(Sxp, AcceptsTheSubset)
{
    struct Case {
        const char *name;
        std::string input;
        Events events;
    } cases[] = {
            {"declaration, comment, attributes last first",
             "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<!-- generated -->\n"
             "<Config a=\"1\" b=\"2\">\n</Config>\n",
             {"start Config b=2 a=1", "end Config"}},
            {"nesting and the three ways to close",
             "<A>\n  <B x=\"1\"/>\n  <C></C>\n  <D></>\n</A>",
             {"start A", "start B x=1", "end B", "start C", "end C", "start D", "end D", "end A"}},
            {"end name ignores case", "<Config></config>", {"start Config", "end Config"}},
            {"single dash inside a comment", "<!-- a - b --><A></A>", {"start A", "end A"}},
            {"comment between elements",
             "<A><!-- one --><B/><!----></A>",
             {"start A", "start B", "end B", "end A"}},
            {"single quotes are skipped bytes", "<A v='word'></A>", {"start A v=word", "end A"}},
            {"no entity decoding", "<A v=\"a&amp;b\"></A>", {"start A v=a&amp;b", "end A"}},
            {"unquoted value", "<A v=word></A>", {"start A v=word", "end A"}},
            {"question marks inside an instruction",
             "<?pi a ? b ?"
             "?><A></A>",
             {"start A", "end A"}},
            {"nothing after the root's end name is read",
             "<A></A>junk \"unterminated",
             {"start A", "end A"}},
            {"a second root after an empty-tag root",
             "<A/><B></B>",
             {"start A", "end A", "start B", "end B"}},
            {"newlines in quoted values", "<A v=\"1\n2\"\n></A>", {"start A v=1\n2", "end A"}},
            // a quote inside a comment runs past "-->": the element after it is swallowed
            {"quote inside a comment",
             "<A><!-- say \"--><B/>\" --><C/></A>",
             {"start A", "start C", "end C", "end A"}},
    };
    for (const Case &c : cases) {
        Outcome o = parse(c.input);
        EXPECT_EQ(o.result, 1) << c.name;
        EXPECT_EQ(o.events, c.events) << c.name;
        EXPECT_TRUE(o.errors.empty()) << c.name << ": " << (o.errors.empty() ? "" : o.errors[0]);
    }
}

TEST(Sxp, RejectsWithMessageAndLine)
{
    struct Case {
        const char *name;
        std::string input;
        std::string error;
    } cases[] = {
            {"empty file", "", "File Lexer returned NULL. line 1 of FILE"},
            {"only an empty-tag root", "<A/>\n", "File Lexer returned NULL. line 2 of FILE"},
            {"truncated", "<A>\n<B>\n", "File Lexer returned NULL. line 3 of FILE"},
            {"end of file after the root's end name", "<A></A",
             "File Lexer returned NULL. line 1 of FILE"},
            {"text between tags", "<A>\n  hello world\n</A>",
             "Expected '<' token; got 'hello'. line 2 of FILE"},
            {"mismatched end tag", "<A>\n<B></C></A>",
             "Expected '>' token or B; got 'C'. line 2 of FILE"},
            {"two dashes inside a comment", "<!-- a -- b --><A></A>",
             "Expected comment end; got 'b'. line 1 of FILE"},
            {"document type", "<!DOCTYPE x><A></A>",
             "Expected first dash of comment start; got 'DOCTYPE'. line 1 of FILE"},
            {"one dash", "<!-x--><A></A>",
             "Expected second dash of comment start; got 'x'. line 1 of FILE"},
            {"missing equals", "<A b c=\"1\"></A>", "Expected '=' token; got 'c'. line 1 of FILE"},
            {"garbage after end name", "<A><B></B x></A>",
             "Expected '>' token; got 'x'. line 1 of FILE"},
            {"line counts newlines in values", "<A v=\"x\ny\">\n<B></C>",
             "Expected '>' token or B; got 'C'. line 3 of FILE"},
            {"token too long", "<A v=\"" + std::string(4096, 'x') + "\"></A>",
             "File Lexer returned NULL. line 1 of FILE"},
            {"value missing at end", "<A b=", "File Lexer returned NULL. line 1 of FILE"},
    };
    for (const Case &c : cases) {
        Outcome o = parse(c.input);
        EXPECT_EQ(o.result, 0) << c.name;
        // ASSERT, because the next check reads element 0. Exactly one message also shows that a
        // failure is not reported twice.
        ASSERT_EQ(o.errors.size(), 1u) << c.name;
        EXPECT_EQ(o.errors[0], "ERROR: lib_sxp: sxpParse: " + c.error) << c.name;
    }
}

// An end tag with nothing open used to reach the end handler with no name.
TEST(Sxp, EndTagWithoutOpenElementFails)
{
    struct Case {
        std::string input;
        Events events;
    } cases[] = {
            {"</A>", {}},
            {"</>", {}},
            {"<a/></a>", {"start a", "end a"}},
            {"<a></a junk", {"start a", "end a"}}, // succeeds: root closed at its name
    };
    for (const Case &c : cases) {
        Outcome o = parse(c.input);
        // Events are compared for failing inputs too: with `<a/></a>` the element starts and ends
        // normally before the stray end tag is met.
        EXPECT_EQ(o.events, c.events) << c.input;
        if (c.input == "<a></a junk") {
            EXPECT_EQ(o.result, 1);
            continue;
        }
        EXPECT_EQ(o.result, 0) << c.input;
        ASSERT_EQ(o.errors.size(), 1u) << c.input;
        // With no element open, a '/' after '<' is not taken as an end tag, so the parser reports
        // it where a name should be. In `<a/></a>` the first tag has already closed its element.
        EXPECT_EQ(o.errors[0],
                  "ERROR: lib_sxp: sxpParse: Expected an element name; got '/'. line 1 of FILE");
    }
}

TEST(Sxp, HandlerRefusalStopsTheParse)
{
    Recorder start;
    start.failStartOn = "B";
    Outcome o = parse("<A>\n<B x=\"1\"/></A>", start);
    EXPECT_EQ(o.result, 0);
    // Neither B nor the enclosing A gets an end event once B's start is refused.
    EXPECT_EQ(o.events, (Events{"start A", "start B x=1"}));
    ASSERT_EQ(o.errors.size(), 1u);
    EXPECT_EQ(o.errors[0],
              "ERROR: lib_sxp: sxpParse: Start element returned FALSE for B. line 2 of FILE");

    Recorder end;
    end.failEndOn = "A";
    o = parse("<A>\n<B/>\n</A>", end);
    EXPECT_EQ(o.result, 0);
    ASSERT_EQ(o.errors.size(), 1u);
    EXPECT_EQ(o.errors[0],
              "ERROR: lib_sxp: sxpParse: End element returned FALSE for A. line 3 of FILE");
}

TEST(Sxp, ErrorsEscapeControlBytes)
{
    Outcome o = parse("<A>\x01x\x02</A>");
    ASSERT_EQ(o.errors.size(), 1u);
    // The control bytes on both sides of the x do not show up in the quoted token.
    EXPECT_EQ(o.errors[0], "ERROR: lib_sxp: sxpParse: Expected '<' token; got 'x'. line 1 of FILE");
    // The empty-tag root leaves the parse running, so the trailing x raises an error after a value
    // with an escape byte has been read. No raw escape byte may reach the message.
    o = parse("<A v=\"a\x1b[31m\"/>x");
    ASSERT_EQ(o.errors.size(), 1u);
    EXPECT_EQ(o.errors[0].find('\x1b'), std::string::npos);
}

TEST(Sxp, CreateReportsAMissingFile)
{
    LogCapture log(LOG_ERROR);
    EXPECT_EQ(sxpCreate("/nonexistent/dir/plugin-cfg.xml"), nullptr);
    // The file is opened when the parser is created, so a missing one is reported here and not by
    // sxpParse(). Error 2 is ENOENT.
    EXPECT_TRUE(log.contains("ERROR: lib_sxp: sxpCreate: Can't open "
                             "'/nonexistent/dir/plugin-cfg.xml', OS Err: 2"));
    EXPECT_EQ(sxpDestroy(nullptr), 1);
}

TEST(Sxp, Accessors)
{
    // Declared before the parser and so destroyed after it: the file outlives its reader.
    TempFile file("<A>\n</A>");
    VxOwned<Sxp, sxpDestroy> sxp(sxpCreate(file.path().c_str()));
    ASSERT_NE(sxp, nullptr);
    EXPECT_EQ(sxpGetFilename(sxp.get()), file.path());
    EXPECT_NE(sxpGetLexer(sxp.get()), nullptr);
    // Counting starts at 1, before anything is parsed. The single newline in the text brings it to
    // 2 by the end.
    EXPECT_EQ(sxpGetLineNumber(sxp.get()), 1);
    Recorder r;
    sxpSetStartFunc(sxp.get(), onStart);
    sxpSetEndFunc(sxp.get(), onEnd);
    sxpSetCallbackArg(sxp.get(), &r);
    EXPECT_EQ(sxpParse(sxp.get()), 1);
    EXPECT_EQ(sxpGetLineNumber(sxp.get()), 2);
}

} // namespace
