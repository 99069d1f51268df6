// The status page written from a snapshot: an HTML page, JSON, or the Prometheus text format.
// Only the snapshot is read. Configuration texts are bytes (the file is read as such): a valid
// UTF-8 sequence is kept as it is, any other byte is taken as the ISO-8859-1 character of that
// value, and each format escapes what its syntax needs.
#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <iterator>
#include <string_view>

#include "vx_server_group.h"
#include "vx_status.h"

namespace
{

// The page in blocks: small pieces are gathered before they go to the writer.
struct Out {
    VxStatusWriteFunc write;
    void *arg;
    // Goes false at the first write the callback refuses and is never set back: put then copies
    // nothing and flush calls the writer no more. The render functions therefore need no error
    // checks; they run on to their end and their output is dropped.
    bool ok = true;
    // Bytes of the buffer that are filled. It stays below the buffer's size between calls, because
    // put flushes as soon as the buffer is full, so there is room for at least one byte on each
    // entry to put.
    size_t used = 0;
    char buffer[8192];

    Out(VxStatusWriteFunc w, void *a) : write(w), arg(a)
    {
    }

    // Hands the gathered bytes to the writer in one call. An empty buffer makes no call, so the
    // writer never sees a length of 0. The count is reset even after a refusal, which throws the
    // undelivered bytes away.
    void flush()
    {
        if (ok && used > 0) {
            ok = write(arg, buffer, used) != 0;
        }
        used = 0;
    }
    // Copies the text in as many pieces as the buffer needs. With an empty buffer, a text of 10000
    // bytes fills 8192, is flushed, and the other 1808 stay for a later flush. The bytes are
    // copied before this returns, so a view of a local character is enough for the caller.
    void put(std::string_view s)
    {
        while (ok && !s.empty()) {
            size_t n = std::min(s.size(), sizeof buffer - used);
            memcpy(buffer + used, s.data(), n);
            used += n;
            s.remove_prefix(n);
            if (used == sizeof buffer) {
                flush();
            }
        }
    }
    void put(char c)
    {
        put(std::string_view(&c, 1));
    }
    // For short pieces made of literals and numbers. Texts from the configuration go through html,
    // jsonString or labelValue instead, which escape them and have no length limit. The attribute
    // counts the implicit object as argument 1, so the format string is 2 and its values start at
    // 3.
    void format(const char *f, ...) __attribute__((format(printf, 2, 3)))
    {
        char piece[256];
        va_list args;
        va_start(args, f);
        int n = vsnprintf(piece, sizeof piece, f, args);
        va_end(args);
        if (n > 0) {
            // vsnprintf returns the length the full text would have had, which can exceed what was
            // stored. The length is therefore capped at 255, the characters that fit beside the
            // terminating null; a piece longer than that is cut there.
            put(std::string_view(piece, std::min(static_cast<size_t>(n), sizeof piece - 1)));
        }
    }
    void number(int64_t v)
    {
        format("%lld", static_cast<long long>(v));
    }
};

// Length of the valid UTF-8 sequence that starts `s` (1 for ASCII); 0 when none does.
size_t utf8Length(std::string_view s)
{
    auto at = [&](size_t i) { return static_cast<unsigned char>(s[i]); };
    unsigned char c = at(0);
    if (c < 0x80) {
        return 1;
    }
    size_t n = 0;
    // Limits for the second byte alone. Some lead bytes narrow them, which rules out overlong
    // forms: E0 80 80 fails because 0x80 is below the 0xA0 that E0 demands. Lead bytes C0 and C1
    // could only start overlong forms and fall to the final else.
    unsigned char low = 0x80;
    unsigned char high = 0xBF;
    if (c >= 0xC2 && c <= 0xDF) {
        n = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
        n = 3;
        low = c == 0xE0 ? 0xA0 : 0x80;
        high = c == 0xED ? 0x9F : 0xBF; // no surrogates
    } else if (c >= 0xF0 && c <= 0xF4) {
        n = 4;
        low = c == 0xF0 ? 0x90 : 0x80;
        high = c == 0xF4 ? 0x8F : 0xBF; // nothing above U+10FFFF
    } else {
        return 0;
    }
    // The size is tested first, so the second byte is read only when the whole sequence lies
    // within the text.
    if (s.size() < n || at(1) < low || at(1) > high) {
        return 0;
    }
    for (size_t i = 2; i < n; ++i) {
        if (at(i) < 0x80 || at(i) > 0xBF) {
            return 0;
        }
    }
    return n;
}

// Walks `text`: `ascii` for each byte below 0x80, `sequence` for each valid multi-byte UTF-8
// sequence, `latin1` for each other byte.
template <typename Ascii, typename Sequence, typename Latin1>
void eachCharacter(const char *text, Ascii ascii, Sequence sequence, Latin1 latin1)
{
    std::string_view s = text != nullptr ? text : "";
    while (!s.empty()) {
        size_t n = utf8Length(s);
        if (n == 1) {
            ascii(s[0]);
        } else if (n > 1) {
            sequence(s.substr(0, n));
        } else {
            // Only one byte is consumed after a failed match, and decoding starts afresh at the
            // next one. A sequence cut short such as E2 82 followed by "a" thus gives two single
            // bytes and then "a", and no byte that follows is swallowed.
            latin1(static_cast<unsigned char>(s[0]));
            n = 1;
        }
        s.remove_prefix(n);
    }
}

constexpr std::string_view REPLACEMENT = "\xEF\xBF\xBD"; // U+FFFD

// The cast matters where char is signed: a byte of 0x80 or more would be negative there and would
// pass for a control character.
bool isControl(char c)
{
    return static_cast<unsigned char>(c) < 0x20 || c == 0x7F;
}

// Text for HTML content and double-quoted attribute values.
void html(Out &o, const char *text)
{
    eachCharacter(
            text,
            [&](char c) {
                switch (c) {
                case '&':
                    o.put("&amp;");
                    break;
                case '<':
                    o.put("&lt;");
                    break;
                case '>':
                    o.put("&gt;");
                    break;
                case '"':
                    o.put("&quot;");
                    break;
                case '\'':
                    o.put("&#39;");
                    break;
                default:
                    // Tabs and line breaks are control characters here too, so they show as the
                    // replacement character and do not vanish into HTML white space.
                    o.put(isControl(c) ? REPLACEMENT : std::string_view(&c, 1));
                }
            },
            [&](std::string_view seq) { o.put(seq); },
            [&](unsigned char b) {
                if (b < 0xA0) {
                    o.put(REPLACEMENT); // C1 controls
                } else {
                    // A numeric reference keeps the page valid UTF-8 although the byte was not:
                    // 0xE9 is written as &#xE9;, which a browser shows as e with an acute accent.
                    o.format("&#x%02X;", b);
                }
            });
}

// A JSON string with its quotes, or null. "<", ">" and "&" are escaped too, so the text
// cannot close a script element or start markup wherever the JSON ends up.
void jsonString(Out &o, const char *text)
{
    // A missing text and an empty one stay distinct for the reader: null for the first, a pair of
    // quotes for the second.
    if (text == nullptr) {
        o.put("null");
        return;
    }
    o.put('"');
    eachCharacter(
            text,
            [&](char c) {
                if (c == '"' || c == '\\') {
                    o.put('\\');
                    o.put(c);
                } else if (isControl(c) || c == '<' || c == '>' || c == '&') {
                    o.format("\\u%04x", static_cast<unsigned>(static_cast<unsigned char>(c)));
                } else {
                    o.put(c);
                }
            },
            [&](std::string_view seq) { o.put(seq); },
            [&](unsigned char b) { o.format("\\u%04x", static_cast<unsigned>(b)); });
    o.put('"');
}

// A Prometheus label value without its quotes.
void labelValue(Out &o, const char *text)
{
    eachCharacter(
            text,
            [&](char c) {
                if (c == '\\') {
                    o.put("\\\\");
                } else if (c == '"') {
                    o.put("\\\"");
                } else if (c == '\n') {
                    o.put("\\n");
                } else {
                    o.put(isControl(c) ? REPLACEMENT : std::string_view(&c, 1));
                }
            },
            [&](std::string_view seq) { o.put(seq); },
            [&](unsigned char b) {
                // This format has no numeric escape, so the byte is re-encoded as two bytes of
                // UTF-8. For 0xE9 the top two bits give 0xC3 and the low six give 0xA9.
                o.put(static_cast<char>(0xC0 | (b >> 6)));
                o.put(static_cast<char>(0x80 | (b & 0x3F)));
            });
}

// These words are also CSS classes in the HTML page (".state.down", "tr.down") and values in the
// JSON, so changing one means changing the style sheet and whatever reads the JSON. A state
// outside the known ones is shown as down.
const char *stateName(int32_t state)
{
    switch (state) {
    case VX_STATUS_UP:
        return "up";
    case VX_STATUS_RETRYING:
        return "retrying";
    default:
        return "down";
    }
}

// The JSON writes these words as they are; the HTML table puts its own wording in place of "other"
// and "cluster". An unknown role reads as "server".
const char *roleName(int32_t role)
{
    switch (role) {
    case VX_STATUS_ROLE_PRIMARY:
        return "primary";
    case VX_STATUS_ROLE_BACKUP:
        return "backup";
    case VX_STATUS_ROLE_OTHER:
        return "other";
    case VX_STATUS_ROLE_CLUSTER:
        return "cluster";
    default:
        return "server";
    }
}

int32_t serverTotal(const VxStatus &s)
{
    int32_t n = 0;
    for (int32_t g = 0; g < s.serverGroupCount; ++g) {
        n += s.serverGroups[g].serverCount;
    }
    return n;
}

int32_t serversUp(const VxStatus &s)
{
    int32_t n = 0;
    for (int32_t g = 0; g < s.serverGroupCount; ++g) {
        n += s.serverGroups[g].serversUp;
    }
    return n;
}

// ---- HTML ----

// A time as "2025-01-31 12:00:05 UTC"; only "12:00:05 UTC" when it is the same day as `today`.
void utcTime(Out &o, int64_t seconds, int64_t today = 0)
{
    time_t t = static_cast<time_t>(seconds);
    time_t reference = static_cast<time_t>(today);
    struct tm parts {
    };
    struct tm referenceParts {
    };
    if (gmtime_r(&t, &parts) == nullptr) {
        o.number(seconds);
        return;
    }
    // Day of the year and year must both match: 31 January 2024 and 31 January 2025 have the same
    // tm_yday and would otherwise pass for one day. Both times are in UTC, so the day changes at
    // midnight UTC.
    bool sameDay = today != 0 && gmtime_r(&reference, &referenceParts) != nullptr &&
                   parts.tm_yday == referenceParts.tm_yday &&
                   parts.tm_year == referenceParts.tm_year;
    char text[40];
    if (strftime(text, sizeof text, sameDay ? "%H:%M:%S UTC" : "%Y-%m-%d %H:%M:%S UTC", &parts) ==
        0) {
        o.number(seconds);
        return;
    }
    o.put(text);
}

// The unit changes at two of the next larger one, which keeps small values precise. 119 is "119 s"
// and 120 is "2 min"; 7199 is still "119 min", since the division drops the rest; 7200 is "2.0 h"
// and 172800 is "2.0 d". A negative value is written in seconds.
void duration(Out &o, int64_t seconds)
{
    if (seconds < 120) {
        o.format("%lld&nbsp;s", static_cast<long long>(seconds));
    } else if (seconds < 7200) {
        o.format("%lld&nbsp;min", static_cast<long long>(seconds / 60));
    } else if (seconds < 172800) {
        o.format("%.1f&nbsp;h", static_cast<double>(seconds) / 3600);
    } else {
        o.format("%.1f&nbsp;d", static_cast<double>(seconds) / 86400);
    }
}

void bytes(Out &o, int64_t n)
{
    static constexpr const char *units[] = {"KiB", "MiB", "GiB", "TiB"};
    if (n < 1024) {
        o.format("%lld&nbsp;B", static_cast<long long>(n));
        return;
    }
    double v = static_cast<double>(n);
    size_t u = 0;
    // The first division, in the loop's initialiser, brings the value to KiB, which is index 0.
    // 1048576 becomes 1024, passes the test once and ends as "1.0 MiB". The bound on the index
    // stops at the last unit, so larger sizes are written as thousands of TiB.
    for (v /= 1024; v >= 1024 && u + 1 < std::size(units); v /= 1024) {
        ++u;
    }
    o.format("%.1f&nbsp;%s", v, units[u]);
}

// Digits in groups of three, so that large counters read at a glance.
void grouped(Out &o, int64_t n)
{
    // Holds the longest 64-bit value, 19 digits with a minus sign, and the terminating null.
    char digits[24];
    int length = snprintf(digits, sizeof digits, "%lld", static_cast<long long>(n));
    int start = digits[0] == '-' ? 1 : 0;
    if (start == 1) {
        o.put('-');
    }
    for (int i = start; i < length; ++i) {
        // Counts from the right: a separator goes before a digit when a multiple of three digits
        // remains. For 1234567 that is with 6 and with 3 left, giving 1 234 567. The test against
        // `start` keeps one from standing before the first digit. The separator is a narrow
        // no-break space, so a number is not split over two lines.
        if (i > start && (length - i) % 3 == 0) {
            o.put("&#8239;");
        }
        o.put(digits[i]);
    }
}

// A name from the configuration, or a grey dash for none.
void htmlName(Out &o, const char *text)
{
    if (text == nullptr) {
        o.put("<span class=\"none\">&mdash;</span>");
        return;
    }
    html(o, text);
}

// The style sheet travels inside the page, which then needs no second request. Its class names
// have to match those the functions below write; those for a server's state are built from
// stateName.
constexpr std::string_view STYLE = R"(<style>
body{font:14px/1.45 "DejaVu Sans",system-ui,sans-serif;margin:24px 32px;color:#1d2329;background:#f5f6f8}
h1{font-size:22px;margin:0 0 4px}
h2{font-size:17px;margin:28px 0 6px}
h2 .meta{font-weight:normal;font-size:13px;color:#56616b;margin-left:10px}
.who{color:#47525c;margin:2px 0}
nav{margin:10px 0 16px}
nav a{margin-right:14px;color:#1c5fb0}
.cards{display:flex;flex-wrap:wrap;gap:12px;margin:8px 0}
.card{background:#fff;border-radius:6px;padding:8px 16px;box-shadow:0 1px 2px rgba(0,0,0,.1)}
.card b{display:block;font-size:20px}
table{border-collapse:collapse;background:#fff;box-shadow:0 1px 2px rgba(0,0,0,.1);margin:4px 0 8px}
th,td{padding:5px 10px;border-bottom:1px solid #e4e7eb;text-align:left;vertical-align:top}
table.servers{width:100%}
table.servers td{white-space:nowrap}
th{background:#edf0f3;font-size:12px;font-weight:600;color:#39434c}
td.n{text-align:right;font-variant-numeric:tabular-nums;white-space:nowrap}
td small,th small{color:#67727c;font-weight:normal}
.state{display:inline-block;min-width:64px;text-align:center;padding:1px 8px;border-radius:10px;font-weight:600;font-size:12px}
.state.up{background:#d6f2dc;color:#17622b}
.state.down{background:#fbd9d9;color:#a61b1b}
.state.retrying{background:#ffefbf;color:#805300}
tr.down td{background:#fff6f6}
tr.retrying td{background:#fffbea}
.none{color:#9aa3ab}
.note{color:#56616b}
</style>
)";

// Writes everything above the first section and leaves the body element open for renderHtml to
// close. It runs with or without a configuration, so parts that need one are guarded by hasConfig.
void htmlHead(Out &o, const VxStatus &s, const VxStatusView &v)
{
    o.put("<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n");
    // The browser reloads the address it already has, query string included, so the view and the
    // interval carry over from one reload to the next.
    if (v.refresh > 0) {
        o.format("<meta http-equiv=\"refresh\" content=\"%d\">\n", v.refresh);
    }
    o.format("<title>mod_vxa_ap20_http status: process %lld</title>\n",
             static_cast<long long>(s.pid));
    o.put(STYLE);
    o.put("</head>\n<body>\n<h1>mod_vxa_ap20_http status</h1>\n");
    o.format("<p class=\"who\">Process <b>%lld</b>", static_cast<long long>(s.pid));
    if (s.webServerGeneration >= 0) {
        o.format(" of web server generation %d", s.webServerGeneration);
    }
    o.put(" &middot; module ");
    html(o, s.moduleVersion);
    o.put(" &middot; taken ");
    utcTime(o, s.takenAt);
    o.put("</p>\n<p class=\"who\">Configuration <code>");
    htmlName(o, s.configFile);
    o.put("</code>");
    if (s.hasConfig != 0) {
        o.put(", loaded ");
        utcTime(o, s.configLoadedAt);
        o.format(" (generation %lld), ", static_cast<long long>(s.configGeneration));
        if (s.refreshInterval < 0) {
            o.put("never checked for changes");
        } else {
            o.put("checked for changes every ");
            duration(o, s.refreshInterval);
        }
    }
    o.put("</p>\n<nav>");
    // The links hold only a query string, which a browser resolves against the page's own path, so
    // they work under whatever path the page is served. This link changes the detail view and
    // drops a refresh that was running.
    o.put(v.detail != 0 ? "<a href=\"?\">summary</a>" : "<a href=\"?detail=1\">details</a>");
    o.put("<a href=\"?format=json\">JSON</a><a href=\"?format=prometheus\">Prometheus</a>");
    // The prefix ends in an ampersand because refresh follows it: "?detail=1&amp;refresh=5". The
    // link that stops refreshing adds nothing after it and so spells out its own "detail=1"
    // without one.
    const char *detail = v.detail != 0 ? "detail=1&amp;" : "";
    if (v.refresh > 0) {
        o.format("<a href=\"?%s\">stop refreshing (every %d&nbsp;s)</a>",
                 v.detail != 0 ? "detail=1" : "", v.refresh);
    } else {
        o.format("<a href=\"?%srefresh=5\">refresh every 5&nbsp;s</a>", detail);
    }
    o.put("</nav>\n");
}

// The label is written without escaping, so it has to be a literal of this program and never a
// text from the configuration.
void card(Out &o, const char *label, int64_t value)
{
    o.put("<div class=\"card\"><b>");
    grouped(o, value);
    o.put("</b>");
    o.put(label);
    o.put("</div>");
}

void htmlSummary(Out &o, const VxStatus &s)
{
    o.put("<div class=\"cards\">");
    o.format("<div class=\"card\"><b>%d of %d</b>servers up</div>", serversUp(s), serverTotal(s));
    card(o, "server groups", s.serverGroupCount);
    card(o, "routes", s.routeCount);
    card(o, "virtual host groups", s.vhostGroupCount);
    card(o, "URI groups", s.uriGroupCount);
    o.put("</div>\n");
}

// `now` is the time the snapshot was taken, not the clock at rendering: ages and retry times then
// belong to the same moment as the states, however late the page is written.
void htmlState(Out &o, const VxStatusServer &sv, int64_t now)
{
    o.format("<span class=\"state %s\">%s</span>", stateName(sv.state), stateName(sv.state));
    if (sv.state == VX_STATUS_UP) {
        if (sv.alwaysUp != 0) {
            o.put(" <small>always up</small>");
        }
        // Returns before the times below: failedAt is 0 for a server that is up and would be shown
        // as a date in 1970.
        return;
    }
    o.put("<br><small>since ");
    utcTime(o, sv.failedAt, now);
    o.put(" (");
    // A failure time later than the snapshot's, as after the clock was set back, gives 0 and not a
    // negative age.
    duration(o, now > sv.failedAt ? now - sv.failedAt : 0);
    o.put(")");
    // Tested before the retry time, since a server being tried right now has no wait left to
    // report and would otherwise read "retry due".
    if (sv.state == VX_STATUS_RETRYING) {
        o.put(", a request is trying it");
    } else if (sv.retryIn > 0) {
        o.put(", retry in ");
        duration(o, sv.retryIn);
    } else {
        o.put(", retry due");
    }
    o.put("</small>");
}

// Writes one table row of ten cells, in the order of the header in htmlGroup. A column added here
// needs its heading there, and the colspan of the "no servers" row has to grow with it.
void htmlServer(Out &o, const VxStatusGroup &g, const VxStatusServer &sv, int64_t now)
{
    // The piece stops inside the opening quote of the attribute, because the group's name has to
    // pass through html before the quote can be closed.
    o.format("<tr class=\"server %s\" data-group=\"", stateName(sv.state));
    html(o, g.name);
    o.put("\" data-server=\"");
    html(o, sv.name);
    o.put("\"><td><b>");
    htmlName(o, sv.name);
    o.put("</b>");
    if (sv.cloneID != nullptr) {
        o.put("<br><small>clone ");
        html(o, sv.cloneID);
        o.put("</small>");
    }
    o.format("</td><td>%s</td><td>", sv.role == VX_STATUS_ROLE_CLUSTER ? "cluster address"
                                     : sv.role == VX_STATUS_ROLE_OTHER ? "not listed"
                                                                       : roleName(sv.role));
    htmlState(o, sv, now);
    o.format("</td><td class=\"n\">%d / %d</td><td class=\"n\">%u / ", sv.currentWeight,
             sv.maxWeight, sv.pending);
    // A limit of 0 means no limit and is shown as an infinity sign, since "3 / 0" would read as a
    // server over its limit.
    if (sv.maxConnections > 0) {
        o.number(sv.maxConnections);
    } else {
        o.put("&infin;");
    }
    o.put("</td><td class=\"n\">");
    grouped(o, sv.totalRequests);
    o.put("</td><td class=\"n\">");
    grouped(o, sv.failedRequests);
    o.put("</td><td class=\"n\">");
    grouped(o, sv.affinityRequests);
    o.put("</td><td class=\"n\">");
    grouped(o, sv.pooled);
    o.put("</td><td>");
    for (int32_t t = 0; t < sv.transportCount; ++t) {
        const VxStatusTransport &tr = sv.transports[t];
        o.put(t > 0 ? "<br>" : "");
        htmlName(o, tr.hostname);
        o.format(":%d <small>%s</small>", tr.port, tr.secure != 0 ? "https" : "http");
    }
    if (sv.transportCount == 0) {
        o.put("<span class=\"none\">none</span>");
    }
    o.put("</td></tr>\n");
}

void htmlGroup(Out &o, const VxStatusGroup &g, int64_t now)
{
    o.put("<section class=\"group\" data-group=\"");
    html(o, g.name);
    o.put("\">\n<h2>Server group ");
    htmlName(o, g.name);
    o.put("<span class=\"meta\">");
    html(o, getLoadSchemeString(g.loadBalance));
    o.put(" &middot; marked-down servers retried after ");
    duration(o, g.retryInterval);
    // the cluster address server, listed last, stands for the group and is not counted
    bool cluster = g.serverCount > 0 && g.servers[g.serverCount - 1].role == VX_STATUS_ROLE_CLUSTER;
    // serversUp leaves the cluster address server out, so the total must do so too. Three servers
    // and a cluster address make serverCount 4; with all three up this reads "3 of 3 up".
    o.format(" &middot; %d of %d up", g.serversUp, g.serverCount - (cluster ? 1 : 0));
    if (g.sessionAffinity != 0) {
        o.put(" &middot; session affinity");
    }
    if (g.partitionTable != 0) {
        o.put(" &middot; partition table ");
        // A group can use partition-table routing before it holds a table; the version is none
        // until then, and the page says so instead of showing 0 partitions.
        if (g.partitionVersion != nullptr) {
            o.put("version ");
            html(o, g.partitionVersion);
            o.format(" (%d partitions)", g.partitionPairs);
        } else {
            o.put("not fetched yet");
        }
    }
    o.put("</span></h2>\n<table class=\"servers\">\n<thead><tr><th>Server</th><th>Role</th>"
          "<th>State</th><th>Weight<br><small>current / configured</small></th>"
          "<th>Connections<br><small>pending / maximum</small></th><th>Requests</th>"
          "<th>Failures</th><th>Affinity<br><small>requests</small></th>"
          "<th>Pooled<br><small>kept alive</small></th><th>Transports</th></tr></thead>\n"
          "<tbody>\n");
    for (int32_t k = 0; k < g.serverCount; ++k) {
        htmlServer(o, g, g.servers[k], now);
    }
    // Gives an empty group a visible row, so that a header with nothing below it is not taken for
    // a page cut short.
    if (g.serverCount == 0) {
        o.put("<tr><td colspan=\"10\" class=\"note\">no servers</td></tr>\n");
    }
    o.put("</tbody>\n</table>\n</section>\n");
}

// Serves both virtual host groups and URI groups. The title and the column heading go into the
// format as they are and have to be literals; the names and members come from the configuration
// and are escaped.
void htmlNamedLists(Out &o, const char *title, const VxStatusNamedList *lists, int32_t count,
                    const char *members)
{
    o.format("<h2>%s</h2>\n<table class=\"lists\">\n<thead><tr><th>Name</th><th>%s</th>"
             "<th>Members</th></tr></thead>\n<tbody>\n",
             title, members);
    for (int32_t k = 0; k < count; ++k) {
        o.put("<tr><td>");
        htmlName(o, lists[k].name);
        o.format("</td><td class=\"n\">%d</td><td>", lists[k].count);
        // The pointer is tested along with the count: a snapshot without detail has the number of
        // members but no array, and the row then shows the number and an empty cell.
        for (int32_t m = 0; lists[k].items != nullptr && m < lists[k].count; ++m) {
            o.put(m > 0 ? ", " : "");
            o.put("<code>");
            htmlName(o, lists[k].items[m]);
            o.put("</code>");
        }
        o.put("</td></tr>\n");
    }
    o.put("</tbody>\n</table>\n");
}

void htmlRouting(Out &o, const VxStatus &s)
{
    // Goes by what the snapshot holds, not by what the view asks for. If the detail view is asked
    // of a snapshot taken without detail, the counts appear and no missing list is read.
    if (s.detail == 0) {
        o.format("<h2>Routing</h2>\n<p class=\"note\">%d routes, %d virtual host groups, %d URI "
                 "groups in force. <a href=\"?detail=1\">List them</a>.</p>\n",
                 s.routeCount, s.vhostGroupCount, s.uriGroupCount);
        return;
    }
    o.put("<h2>Routes</h2>\n<table class=\"routes\">\n<thead><tr><th>Virtual host group</th>"
          "<th>URI group</th><th>Server group</th></tr></thead>\n<tbody>\n");
    for (int32_t k = 0; s.routes != nullptr && k < s.routeCount; ++k) {
        o.put("<tr><td>");
        // In the first two columns a dash means that the route does not restrict the host or the
        // URI, not that a name is lacking.
        htmlName(o, s.routes[k].vhostGroup);
        o.put("</td><td>");
        htmlName(o, s.routes[k].uriGroup);
        o.put("</td><td>");
        htmlName(o, s.routes[k].serverGroup);
        o.put("</td></tr>\n");
    }
    o.put("</tbody>\n</table>\n");
    htmlNamedLists(o, "Virtual host groups", s.vhostGroups, s.vhostGroupCount, "Hosts");
    htmlNamedLists(o, "URI groups", s.uriGroups, s.uriGroupCount, "URIs");
}

// Neither argument is escaped. The callers pass literals or words from fixed tables, such as yesNo
// and the trace levels.
void row(Out &o, const char *label, const char *value)
{
    o.format("<tr><th>%s</th><td>%s</td></tr>\n", label, value);
}

const char *yesNo(int32_t flag)
{
    return flag != 0 ? "yes" : "no";
}

void htmlFacilities(Out &o, const VxStatus &s)
{
    static constexpr const char *traceLevels[] = {"NONE", "HOPS", "PERF_DEBUG", "DEBUG"};
    const VxStatusReqMetrics &rm = s.reqMetrics;
    o.put("<h2>Request metrics</h2>\n");
    if (rm.configured == 0) {
        o.put("<p class=\"note\">The configuration has no RequestMetrics element.</p>\n");
    } else {
        o.put("<table class=\"facts\">\n");
        row(o, "Enabled", yesNo(rm.enabled));
        // The range is checked before the level is used as an index, so a value outside 0 to 3
        // shows as "?" and does not read past the table.
        row(o, "Trace level",
            rm.traceLevel >= 0 && rm.traceLevel <= 3 ? traceLevels[rm.traceLevel] : "?");
        row(o, "Trace records written", yesNo(rm.logEnabled));
        row(o, "ARM reporting", yesNo(rm.armEnabled));
        o.format("<tr><th>URI filters</th><td>%d values, %s</td></tr>\n", rm.uriFilters,
                 rm.uriFiltersEnabled != 0 ? "enabled" : "disabled");
        o.format("<tr><th>Source address filters</th><td>%d values, %s</td></tr>\n",
                 rm.sourceFilters, rm.sourceFiltersEnabled != 0 ? "enabled" : "disabled");
        o.put("</table>\n");
    }
    o.put("<h2>Custom workload management</h2>\n<p class=\"note\">");
    if (s.wlm.configured == 0) {
        o.put("No library is configured: the server groups choose the servers.");
    } else {
        o.put("Library <code>");
        htmlName(o, s.wlm.library);
        // Both texts begin by closing the code element opened before the library's path; a third
        // wording would have to do the same.
        o.put(s.wlm.active != 0 ? "</code> is loaded and chooses the servers."
                                : "</code> is configured but not active: the server groups "
                                  "choose the servers.");
    }
    o.put("</p>\n");
}

void htmlEsi(Out &o, const VxStatusEsi &e)
{
    o.put("<h2>ESI cache</h2>\n");
    // The counters are all 0 without a cache. Leaving them out keeps that from looking like a
    // cache that has had no hits.
    if (e.active == 0) {
        o.put("<p class=\"note\">ESI page assembly is not active.</p>\n");
        return;
    }
    o.put("<table class=\"facts\">\n<tr><th>Size</th><td>");
    bytes(o, e.size);
    o.put(" of ");
    if (e.maxSize > 0) {
        bytes(o, e.maxSize);
    } else {
        o.put("unbounded");
    }
    o.put("</td></tr>\n");
    // Gives each counter the same row. The label is a literal and is not escaped; the value goes
    // through grouped and so has no length to fit into one piece.
    auto counter = [&](const char *label, int64_t value) {
        o.format("<tr><th>%s</th><td class=\"n\">", label);
        grouped(o, value);
        o.put("</td></tr>\n");
    };
    counter("Entries", e.entries);
    counter("Hits", e.hits);
    counter("Misses", e.misses);
    counter("Expired", e.expires);
    counter("Evicted", e.evictions);
    counter("Invalidation requests", e.invalidationRequests);
    counter("Entries invalidated", e.invalidatedEntries);
    counter("Invalidations that found nothing", e.invalidationMisses);
    o.put("</table>\n");
}

// Fixes the order of the sections. Those drawn from the configuration depend on hasConfig; the ESI
// section stands outside the test, because the cache is handed over by the web server's side and
// can exist without a configuration.
void renderHtml(Out &o, const VxStatus &s, const VxStatusView &v)
{
    htmlHead(o, s, v);
    if (s.hasConfig == 0) {
        o.put("<p class=\"note\">No configuration is loaded: the module leaves every request to "
              "the web server. The plug-in log says why.</p>\n");
    } else {
        htmlSummary(o, s);
        for (int32_t g = 0; g < s.serverGroupCount; ++g) {
            htmlGroup(o, s.serverGroups[g], s.takenAt);
        }
        htmlRouting(o, s);
        htmlFacilities(o, s);
    }
    htmlEsi(o, s.esi);
    o.format("<p class=\"note\">This page shows process %lld only: each child process of the web "
             "server keeps its own counters and mark-downs. It changes nothing.</p>\n"
             "</body>\n</html>\n",
             static_cast<long long>(s.pid));
}

// ---- JSON ----

// Members and elements separated by commas as they are written.
struct Json {
    Out &o;
    // True when a value has just been finished, so that whatever follows in the same object or
    // array needs a comma first. Opening a bracket clears it and closing one sets it, since the
    // closed object or array is itself a finished value.
    bool comma = false;

    // Called before a member or an element, never before a closing bracket, so no trailing comma
    // can arise. Writing {"a":1,"b":[2]} goes: brace, key without comma, value, comma and key,
    // bracket, 2, two closings.
    void separate()
    {
        if (comma) {
            o.put(',');
        }
        comma = false;
    }
    // Names are written without escaping and have to be literals. The comma flag is left false, so
    // the value that follows the colon gets no comma of its own.
    void key(const char *name)
    {
        separate();
        o.put('"');
        o.put(name);
        o.put("\":");
    }
    // Takes a name for a member of an object and none for an element of an array or for the
    // outermost object.
    void open(const char *name, char bracket)
    {
        if (name != nullptr) {
            key(name);
        } else {
            separate();
        }
        o.put(bracket);
        comma = false;
    }
    void close(char bracket)
    {
        o.put(bracket);
        comma = true;
    }
    void text(const char *name, const char *value)
    {
        key(name);
        jsonString(o, value);
        comma = true;
    }
    void number(const char *name, int64_t value)
    {
        key(name);
        o.number(value);
        comma = true;
    }
    void flag(const char *name, int32_t value)
    {
        key(name);
        o.put(value != 0 ? "true" : "false");
        comma = true;
    }
    void element(const char *value)
    {
        separate();
        jsonString(o, value);
        comma = true;
    }
};

void jsonServer(Json &j, const VxStatusServer &sv)
{
    j.open(nullptr, '{');
    j.text("name", sv.name);
    j.text("cloneID", sv.cloneID);
    j.text("role", roleName(sv.role));
    j.text("state", stateName(sv.state));
    // The two times are left out for a server that is up, so a reader of the JSON has to expect
    // them to be absent and go by "state".
    if (sv.state != VX_STATUS_UP) {
        j.number("markedDownAt", sv.failedAt);
        j.number("retryIn", sv.retryIn);
    }
    j.flag("alwaysUp", sv.alwaysUp);
    j.open("weight", '{');
    j.number("configured", sv.maxWeight);
    j.number("current", sv.currentWeight);
    j.close('}');
    j.open("connections", '{');
    j.number("pending", sv.pending);
    // A limit of 0 stands for no limit here as well; unlike the HTML page, the JSON passes the
    // number on and leaves its meaning to the reader.
    j.number("maximum", sv.maxConnections);
    j.number("pooled", sv.pooled);
    j.close('}');
    j.number("requests", sv.totalRequests);
    j.number("failures", sv.failedRequests);
    j.number("affinityRequests", sv.affinityRequests);
    j.open("transports", '[');
    for (int32_t t = 0; t < sv.transportCount; ++t) {
        const VxStatusTransport &tr = sv.transports[t];
        j.open(nullptr, '{');
        j.text("host", tr.hostname);
        j.number("port", tr.port);
        j.text("protocol", tr.secure != 0 ? "https" : "http");
        j.number("pooled", tr.pooled);
        j.close('}');
    }
    j.close(']');
    j.close('}');
}

void jsonGroup(Json &j, const VxStatusGroup &g)
{
    j.open(nullptr, '{');
    j.text("name", g.name);
    j.text("loadBalance", getLoadSchemeString(g.loadBalance));
    j.number("retryInterval", g.retryInterval);
    j.flag("sessionAffinity", g.sessionAffinity);
    j.number("serversUp", g.serversUp);
    j.open("partitionTable", '{');
    j.flag("used", g.partitionTable);
    // null while the group holds no table, whether or not it uses one; "used" tells the two cases
    // apart.
    j.text("version", g.partitionVersion);
    j.number("partitions", g.partitionPairs);
    j.close('}');
    j.open("servers", '[');
    for (int32_t k = 0; k < g.serverCount; ++k) {
        jsonServer(j, g.servers[k]);
    }
    j.close(']');
    j.close('}');
}

void jsonNamedLists(Json &j, const char *name, const char *members, const VxStatusNamedList *lists,
                    int32_t count)
{
    j.open(name, '[');
    for (int32_t k = 0; k < count; ++k) {
        j.open(nullptr, '{');
        j.text("name", lists[k].name);
        j.number("count", lists[k].count);
        // The array is written even when the snapshot has no members, so an empty array beside a
        // count above 0 means that they were not copied.
        j.open(members, '[');
        for (int32_t m = 0; lists[k].items != nullptr && m < lists[k].count; ++m) {
            j.element(lists[k].items[m]);
        }
        j.close(']');
        j.close('}');
    }
    j.close(']');
}

void renderJson(Out &o, const VxStatus &s)
{
    // Holds a reference to the output, so both write to one buffer and the plain put at the end
    // follows the last bracket in order.
    Json j{o};
    j.open(nullptr, '{');
    j.open("process", '{');
    j.number("pid", s.pid);
    j.text("moduleVersion", s.moduleVersion);
    j.number("webServerGeneration", s.webServerGeneration);
    j.number("takenAt", s.takenAt);
    j.close('}');
    j.open("configuration", '{');
    j.flag("loaded", s.hasConfig);
    j.text("file", s.configFile);
    if (s.hasConfig != 0) {
        j.number("loadedAt", s.configLoadedAt);
        j.number("generation", s.configGeneration);
        j.number("refreshInterval", s.refreshInterval);
    }
    // The counts are written in either view. They share names with the lists further down but sit
    // inside "configuration", so "routes" is a number here and an array at the top level.
    j.number("serverGroups", s.serverGroupCount);
    j.number("routes", s.routeCount);
    j.number("virtualHostGroups", s.vhostGroupCount);
    j.number("uriGroups", s.uriGroupCount);
    j.close('}');
    j.open("serverGroups", '[');
    for (int32_t g = 0; g < s.serverGroupCount; ++g) {
        jsonGroup(j, s.serverGroups[g]);
    }
    j.close(']');
    // Without detail these members are missing altogether and not empty arrays, so a reader can
    // tell "not listed" from "none configured".
    if (s.detail != 0) {
        j.open("routes", '[');
        for (int32_t k = 0; s.routes != nullptr && k < s.routeCount; ++k) {
            j.open(nullptr, '{');
            j.text("virtualHostGroup", s.routes[k].vhostGroup);
            j.text("uriGroup", s.routes[k].uriGroup);
            j.text("serverGroup", s.routes[k].serverGroup);
            j.close('}');
        }
        j.close(']');
        jsonNamedLists(j, "virtualHostGroups", "hosts", s.vhostGroups, s.vhostGroupCount);
        jsonNamedLists(j, "uriGroups", "uris", s.uriGroups, s.uriGroupCount);
    }
    const VxStatusReqMetrics &rm = s.reqMetrics;
    j.open("requestMetrics", '{');
    j.flag("configured", rm.configured);
    j.flag("enabled", rm.enabled);
    j.number("traceLevel", rm.traceLevel);
    j.flag("traceRecords", rm.logEnabled);
    j.flag("arm", rm.armEnabled);
    j.open("uriFilters", '{');
    j.flag("enabled", rm.uriFiltersEnabled);
    j.number("values", rm.uriFilters);
    j.close('}');
    j.open("sourceFilters", '{');
    j.flag("enabled", rm.sourceFiltersEnabled);
    j.number("values", rm.sourceFilters);
    j.close('}');
    j.close('}');
    j.open("customWlm", '{');
    j.flag("configured", s.wlm.configured);
    j.flag("active", s.wlm.active);
    j.text("library", s.wlm.library);
    j.close('}');
    const VxStatusEsi &e = s.esi;
    j.open("esi", '{');
    j.flag("active", e.active);
    if (e.active != 0) {
        j.number("cacheSize", e.size);
        j.number("cacheMaxSize", e.maxSize);
        j.number("entries", e.entries);
        j.number("hits", e.hits);
        j.number("misses", e.misses);
        j.number("expires", e.expires);
        j.number("evictions", e.evictions);
        j.number("invalidationRequests", e.invalidationRequests);
        j.number("invalidatedEntries", e.invalidatedEntries);
        j.number("invalidationMisses", e.invalidationMisses);
    }
    j.close('}');
    j.close('}');
    o.put('\n');
}

// ---- Prometheus ----

void family(Out &o, const char *name, const char *type, const char *help)
{
    o.format("# HELP %s %s\n# TYPE %s %s\n", name, help, name, type);
}

// For a metric with one sample and no labels: header and value in one call.
void metric(Out &o, const char *name, const char *type, const char *help, int64_t value)
{
    family(o, name, type, help);
    o.format("%s %lld\n", name, static_cast<long long>(value));
}

// One metric with a sample for each group. There is no type member because renderPrometheus writes
// these as gauges.
struct GroupMetric {
    const char *name;
    const char *help;
    int64_t (*value)(const VxStatusGroup &);
    bool (*shown)(const VxStatusGroup &); // none: every group
};

// A new entry is enough to add a metric, as renderPrometheus walks the table. The functions are
// lambdas without captures, which convert to plain function pointers and let the table be a
// compile-time constant.
constexpr GroupMetric groupMetrics[] = {
        {"vxa_group_servers", "Servers of the group, its cluster address server included.",
         [](const VxStatusGroup &g) -> int64_t { return g.serverCount; }, nullptr},
        {"vxa_group_servers_up", "Servers of the group that are marked up.",
         [](const VxStatusGroup &g) -> int64_t { return g.serversUp; }, nullptr},
        {"vxa_group_partition_table_partitions",
         "Partitions in the partition table the group holds (groups with GetDWLMTable).",
         [](const VxStatusGroup &g) -> int64_t { return g.partitionPairs; },
         [](const VxStatusGroup &g) { return g.partitionTable != 0; }},
};

// Like GroupMetric, but with the type spelled out, since servers have counters as well as gauges.
struct ServerMetric {
    const char *name;
    const char *type;
    const char *help;
    int64_t (*value)(const VxStatusServer &);
    bool (*shown)(const VxStatusServer &); // none: every server
};

// Counters carry names ending in "_total", as is the custom of this format. The failure time is
// limited to servers not marked up; for the others it is 0 and would be graphed as a moment in
// 1970.
constexpr ServerMetric serverMetrics[] = {
        {"vxa_server_up", "gauge", "1 while the server is marked up, 0 while marked down.",
         [](const VxStatusServer &s) -> int64_t { return s.state == VX_STATUS_UP ? 1 : 0; },
         nullptr},
        {"vxa_server_retrying", "gauge", "1 while a request is trying the marked-down server.",
         [](const VxStatusServer &s) -> int64_t { return s.state == VX_STATUS_RETRYING ? 1 : 0; },
         nullptr},
        {"vxa_server_marked_down_timestamp_seconds", "gauge",
         "When the server was marked down, in seconds since the epoch.",
         [](const VxStatusServer &s) -> int64_t { return s.failedAt; },
         [](const VxStatusServer &s) { return s.state != VX_STATUS_UP; }},
        {"vxa_server_weight", "gauge", "Configured load-balance weight of the server.",
         [](const VxStatusServer &s) -> int64_t { return s.maxWeight; }, nullptr},
        {"vxa_server_weight_current", "gauge",
         "Weight the server has left in this round of weighted round robin.",
         [](const VxStatusServer &s) -> int64_t { return s.currentWeight; }, nullptr},
        {"vxa_server_pending_connections", "gauge",
         "Requests given to the server that have not finished.",
         [](const VxStatusServer &s) -> int64_t { return s.pending; }, nullptr},
        {"vxa_server_max_connections", "gauge",
         "Most requests the server is given at once; 0 is no limit.",
         [](const VxStatusServer &s) -> int64_t { return s.maxConnections; }, nullptr},
        {"vxa_server_requests_total", "counter", "Requests the server was given that did not fail.",
         [](const VxStatusServer &s) -> int64_t { return s.totalRequests; }, nullptr},
        {"vxa_server_failures_total", "counter", "Requests that failed on the server.",
         [](const VxStatusServer &s) -> int64_t { return s.failedRequests; }, nullptr},
        {"vxa_server_affinity_requests_total", "counter",
         "Requests sent to the server by session affinity.",
         [](const VxStatusServer &s) -> int64_t { return s.affinityRequests; }, nullptr},
        {"vxa_server_pooled_connections", "gauge",
         "Kept-alive connections to the server waiting in its transports' pools.",
         [](const VxStatusServer &s) -> int64_t { return s.pooled; }, nullptr},
};

// Writes just the label, without braces, so that the caller can add further labels before closing
// them.
void groupLabel(Out &o, const VxStatusGroup &g)
{
    o.put("group=\"");
    labelValue(o, g.name);
    o.put('"');
}

void renderPrometheus(Out &o, const VxStatus &s)
{
    family(o, "vxa_module_info", "gauge", "The module's version and the process answering.");
    // The value is a constant 1 and the information is in the labels, the usual way to publish a
    // text in a format whose values are numbers.
    o.put("vxa_module_info{version=\"");
    labelValue(o, s.moduleVersion);
    o.format("\",pid=\"%lld\"} 1\n", static_cast<long long>(s.pid));
    // A generation that is not known is left out, where the JSON writes -1: as a gauge, -1 would
    // look like a real value.
    if (s.webServerGeneration >= 0) {
        metric(o, "vxa_web_server_generation", "gauge",
               "Configuration generation of the web server.", s.webServerGeneration);
    }
    metric(o, "vxa_config_loaded", "gauge", "1 while a configuration is loaded.", s.hasConfig);
    if (s.hasConfig != 0) {
        metric(o, "vxa_config_load_timestamp_seconds", "gauge",
               "When the configuration in force was loaded, in seconds since the epoch.",
               s.configLoadedAt);
        metric(o, "vxa_config_generation", "gauge",
               "Number of the configuration in force among the loads of this process.",
               s.configGeneration);
    }
    metric(o, "vxa_server_groups", "gauge", "Server groups in the configuration.",
           s.serverGroupCount);
    metric(o, "vxa_routes", "gauge", "Routes in the configuration.", s.routeCount);
    metric(o, "vxa_virtual_host_groups", "gauge", "Virtual host groups in the configuration.",
           s.vhostGroupCount);
    metric(o, "vxa_uri_groups", "gauge", "URI groups in the configuration.", s.uriGroupCount);

    // Metrics on the outside and groups on the inside, because samples of one name have to stand
    // together. Walking group by group would scatter them.
    for (const GroupMetric &m : groupMetrics) {
        bool first = true;
        for (int32_t g = 0; g < s.serverGroupCount; ++g) {
            const VxStatusGroup &group = s.serverGroups[g];
            if (m.shown != nullptr && !m.shown(group)) {
                continue;
            }
            // The header waits for the first group that has a sample. A metric that applies to no
            // group, such as the partition count where no group uses a table, thus leaves no
            // header without samples.
            if (first) {
                family(o, m.name, "gauge", m.help);
                first = false;
            }
            o.format("%s{", m.name);
            groupLabel(o, group);
            o.format("} %lld\n", static_cast<long long>(m.value(group)));
        }
    }
    // Written apart from the table above because it carries a text label, while the table's
    // entries yield only numbers. A group without a table is passed over.
    bool firstVersion = true;
    for (int32_t g = 0; g < s.serverGroupCount; ++g) {
        const VxStatusGroup &group = s.serverGroups[g];
        if (group.partitionVersion == nullptr) {
            continue;
        }
        if (firstVersion) {
            family(o, "vxa_group_partition_table_info", "gauge",
                   "The version of the partition table the group holds.");
            firstVersion = false;
        }
        o.put("vxa_group_partition_table_info{");
        groupLabel(o, group);
        o.put(",version=\"");
        labelValue(o, group.partitionVersion);
        o.put("\"} 1\n");
    }
    // The same arrangement one level deeper. `first` lives outside both inner loops, so the header
    // is written once for the metric and not once for each group.
    for (const ServerMetric &m : serverMetrics) {
        bool first = true;
        for (int32_t g = 0; g < s.serverGroupCount; ++g) {
            const VxStatusGroup &group = s.serverGroups[g];
            for (int32_t k = 0; k < group.serverCount; ++k) {
                const VxStatusServer &server = group.servers[k];
                if (m.shown != nullptr && !m.shown(server)) {
                    continue;
                }
                if (first) {
                    family(o, m.name, m.type, m.help);
                    first = false;
                }
                o.format("%s{", m.name);
                groupLabel(o, group);
                o.put(",server=\"");
                labelValue(o, server.name);
                o.format("\"} %lld\n", static_cast<long long>(m.value(server)));
            }
        }
    }
    // Left out without a configuration, since a 0 would claim that these facilities are configured
    // and switched off.
    if (s.hasConfig != 0) {
        metric(o, "vxa_request_metrics_enabled", "gauge", "1 while request metrics are on.",
               s.reqMetrics.enabled);
        metric(o, "vxa_arm_enabled", "gauge", "1 while request metrics are reported to ARM.",
               s.reqMetrics.armEnabled);
        metric(o, "vxa_custom_wlm_active", "gauge",
               "1 while a custom workload-management library chooses the servers.", s.wlm.active);
    }
    metric(o, "vxa_esi_active", "gauge", "1 while ESI page assembly has a cache set up.",
           s.esi.active);
    // Without a cache only vxa_esi_active appears, with 0. The counters are then absent, not 0,
    // which a monitoring system would take for a reset.
    if (s.esi.active == 0) {
        return;
    }
    const VxStatusEsi &e = s.esi;
    metric(o, "vxa_esi_cache_size_bytes", "gauge", "Bytes the ESI cache holds.", e.size);
    metric(o, "vxa_esi_cache_max_size_bytes", "gauge",
           "Most bytes the ESI cache may hold; 0 or less is unbounded.", e.maxSize);
    metric(o, "vxa_esi_cache_entries", "gauge", "Entries in the ESI cache.", e.entries);
    metric(o, "vxa_esi_cache_hits_total", "counter", "Lookups the ESI cache answered.", e.hits);
    metric(o, "vxa_esi_cache_misses_total", "counter", "Lookups the ESI cache did not answer.",
           e.misses);
    metric(o, "vxa_esi_cache_expirations_total", "counter", "ESI cache entries that expired.",
           e.expires);
    metric(o, "vxa_esi_cache_evictions_total", "counter", "ESI cache entries evicted to make room.",
           e.evictions);
    metric(o, "vxa_esi_cache_invalidation_requests_total", "counter",
           "Invalidation requests the ESI cache received.", e.invalidationRequests);
    metric(o, "vxa_esi_cache_invalidated_entries_total", "counter",
           "ESI cache entries removed by invalidation.", e.invalidatedEntries);
    metric(o, "vxa_esi_cache_invalidation_misses_total", "counter",
           "Invalidation requests that found no entry.", e.invalidationMisses);
}

// The value of `name` in a query string ("a=1&b=2"), or nothing; `found` says whether the
// parameter is there at all.
std::string_view queryValue(std::string_view query, std::string_view name, bool *found)
{
    *found = false;
    while (!query.empty()) {
        size_t amp = query.find('&');
        std::string_view item = query.substr(0, amp);
        // Moves past the item before it is examined. The last item has no ampersand after it, and
        // the query then becomes empty, which ends the loop.
        query = amp == std::string_view::npos ? std::string_view{} : query.substr(amp + 1);
        // After the name the item must end or go on with "=", so "refreshing=5" does not match
        // "refresh". A bare name without "=" counts as found, with an empty value.
        if (item.size() >= name.size() && item.starts_with(name) &&
            (item.size() == name.size() || item[name.size()] == '=')) {
            *found = true;
            return item.size() > name.size() ? item.substr(name.size() + 1) : std::string_view{};
        }
    }
    return {};
}

} // namespace

// Fills the whole view with defaults first, so it can be used even after a result of 0, when it
// asks for the plain HTML page. `view` must not be null; a null query is taken as an empty one.
int statusParseQuery(const char *query, VxStatusView *view)
{
    *view = {VX_STATUS_HTML, 0, 0};
    std::string_view q = query != nullptr ? query : "";
    bool found = false;
    std::string_view format = queryValue(q, "format", &found);
    if (format == "json") {
        view->format = VX_STATUS_JSON;
    } else if (format == "prometheus") {
        view->format = VX_STATUS_PROMETHEUS;
    } else if (found && format != "html") {
        return 0;
    }
    view->detail = queryValue(q, "detail", &found) == "1" ? 1 : 0;
    std::string_view refresh = queryValue(q, "refresh", &found);
    int seconds = 0;
    for (char c : refresh) {
        // The size is tested before the next digit is added, so the number cannot overflow: at
        // most 3600 is multiplied, giving no more than 36009. "99999" reaches 9999, and its fifth
        // digit ends the loop with 0.
        if (c < '0' || c > '9' || seconds > 3600) {
            seconds = 0;
            break;
        }
        seconds = seconds * 10 + (c - '0');
    }
    // Catches what the loop lets through: an empty value, 0, and a number that passes the limit
    // with its last digit, such as 3601.
    view->refresh = seconds >= 1 && seconds <= 3600 ? seconds : 0;
    return 1;
}

// An unknown format gets the type of HTML, which is also what statusRender writes for one, so
// header and body agree. JSON names no character set because it is UTF-8 by definition.
const char *statusContentType(int32_t format)
{
    switch (format) {
    case VX_STATUS_JSON:
        return "application/json";
    case VX_STATUS_PROMETHEUS:
        return "text/plain; version=0.0.4; charset=utf-8";
    default:
        return "text/html; charset=utf-8";
    }
}

int statusRender(const VxStatus *status, const VxStatusView *view, VxStatusWriteFunc write,
                 void *arg)
{
    // A missing snapshot, for instance when memory was short, gives 0 like a stopped writer does.
    // The callback has not been called in that case, so the caller can still send another answer.
    if (status == nullptr || view == nullptr || write == nullptr) {
        return 0;
    }
    Out out(write, arg);
    switch (view->format) {
    case VX_STATUS_JSON:
        renderJson(out, *status);
        break;
    case VX_STATUS_PROMETHEUS:
        renderPrometheus(out, *status);
        break;
    default:
        renderHtml(out, *status, *view);
    }
    // The renderers leave their last bytes in the buffer, and a page shorter than 8192 bytes
    // reaches the writer only here. It has to come before `ok` is read, because this write can be
    // refused too.
    out.flush();
    return out.ok ? 1 : 0;
}
