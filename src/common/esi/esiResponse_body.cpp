// ESI responses, second part: reading a body into one buffer, splitting it into data and
// include elements, writing the assembled page, and the pass-through.
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "esiCache.h"
#include "esiCallBacks.h"
#include "esiControl.h"
#include "esiList.h"
#include "esiRequest.h"
#include "esiResponse.h"
#include "esiResponse_internal.h"
#include "esiUrl.h"
#include "esiUtil.h"
#include "lib_util.h"

namespace
{

// Log lines quote at most this much of a body.
constexpr int quoted = 256;

// A string_view has no terminating zero, so "%.*s" must be given a length, and as an int. A text
// of 1000 bytes gives 256, one of 40 gives 40.
int quoteLength(std::string_view text)
{
    return static_cast<int>(std::min<size_t>(text.size(), quoted));
}

// Unlike the library's isspace, this does not depend on the locale and accepts negative char
// values.
bool isSpace(char c)
{
    return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v';
}

// Digits, '-' and ':' are not letters, so an attribute name ends at them: "src2=" is read as the
// name "src" and then refused, because '2' stands where '=' must be.
bool isLetter(char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

// An include URL becomes the request line toward the back end: no control characters or
// spaces, and a path of its own after an optional http(s)://host.
bool isSafeIncludeUrl(std::string_view value)
{
    // The cast matters where char is signed: without it the bytes from 0x80 up would be negative
    // and be refused as control characters.
    for (const char c : value) {
        if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7F) {
            return false;
        }
    }
    std::string_view rest = value;
    for (std::string_view scheme : {std::string_view("http://"), std::string_view("https://")}) {
        if (startsWithIgnoreCase(rest, scheme)) {
            rest.remove_prefix(scheme.size());
            const size_t slash = rest.find('/');
            if (slash == 0 || slash == std::string_view::npos) {
                return false; // no host, or no path
            }
            rest.remove_prefix(slash);
            break;
        }
    }
    return !rest.empty() && rest.front() == '/';
}

// Only the type is set here. esiResponseAddEsiTag reads src and alt before it has set them, so it
// depends on esiMalloc returning zeroed memory.
EsiElement *eleCreate(int32_t type)
{
    auto *element = static_cast<EsiElement *>(esiMalloc(sizeof(EsiElement)));
    if (element != nullptr) {
        element->type = type;
    }
    return element;
}

// Stores the pointer, not a copy, so `data` must stay where it is for as long as the element is
// used. The size grows only once the element is in the list, because esiResponseWrite adds up
// these sizes for Content-Length.
int addData(EsiResponse *response, const char *data, int64_t length)
{
    EsiElement *element = eleCreate(ESI_ELEMENT_DATA);
    if (element == nullptr) {
        return -1;
    }
    element->data = data;
    element->length = length;
    if (esiListAddTail(response->elements, element) == nullptr) {
        return -1; // the list destroyed the element
    }
    response->size += length;
    ESI_DEBUG("ESI: esiResponseAddData: added %lld bytes", static_cast<long long>(length));
    return 0;
}

// Writes one recorded entry and, for each of its includes, the next entries in turn.
int writeBody(EsiRequest *request, const EsiResponse *response, EsiListElement **position,
              int level)
{
    const EsiCallBacks *cb = esiGetCallBacks();
    void *cbArg = esiRequestGetCbArg(request);
    // An entry may stand in the list without a response. It writes nothing, and esiResponseWrite
    // counts 0 bytes for it, so the announced length still agrees.
    if (response == nullptr) {
        ESI_DEBUG("ESI: esiResponseWriteBody (%d): no response to write", level);
        return 0;
    }
    // For a page with data A, an include and data B, this writes A, then the whole fragment
    // through the recursive call, then B.
    for (EsiListElement *e = esiListGetHead(response->elements); e != nullptr;
         e = esiListGetNext(e)) {
        const auto *element = static_cast<const EsiElement *>(esiListGetObj(e));
        if (element->type == ESI_ELEMENT_DATA) {
            ESI_DEBUG("ESI: esiResponseWriteBody (%d): writing %lld characters", level,
                      static_cast<long long>(element->length));
            // Pieces the writer takes in int-sized steps.
            for (int64_t done = 0; done < element->length;) {
                // The writer's length is an int, so a long element goes out in steps of 1 GiB: 2.5
                // GiB takes three calls.
                const int n = static_cast<int>(std::min<int64_t>(element->length - done, 1 << 30));
                if (const int rc = cb->writeResponseBody(cbArg, element->data + done, n); rc != 0) {
                    ESI_DEBUG("ESI: esiResponseWriteBody: write body error: rc = %d", rc);
                    return rc;
                }
                done += n;
            }
        } else {
            // All levels advance the same position, so the list must be in the order the includes
            // are met. If page P includes X and Y, and X includes Z, it has to read P, X, Z, Y.
            const EsiResponse *next = esiRequestGetNextResponse(request, position);
            // The position, not the response, tells the end of the list: a null response with a
            // valid position is an entry that writes nothing.
            if (*position == nullptr) {
                ESI_ERROR("ESI: esiResponseWriteBody (%d): no response for an include", level);
                return -1;
            }
            // The code is handed up unchanged through every level, so that a 7 from the writer
            // reaches the caller of esiResponseWrite as 7.
            if (const int rc = writeBody(request, next, position, level + 1); rc != 0) {
                ESI_DEBUG("ESI: esiResponseWriteBody (%d): failed", level);
                return rc;
            }
        }
    }
    ESI_DEBUG("ESI: esiResponseWriteBody (%d): success", level);
    return 0;
}

// `failed` is the log text up to and including "rc = "; the code is printed directly after it.
int send304(void *cbArg, const char *sending, const char *failed)
{
    const EsiCallBacks *cb = esiGetCallBacks();
    ESI_DETAIL("%s", sending);
    if (const int rc = cb->setResponseStatus(cbArg, 304); rc != 0) {
        ESI_ERROR("%s%d", failed, rc);
        return rc;
    }
    // A 304 has no body, so the headers that describe the length or coding of one must not go out
    // with it.
    cb->setResponseHeader(cbArg, "Content-Length", nullptr);
    cb->setResponseHeader(cbArg, "Transfer-Encoding", nullptr);
    return cb->writeResponseHeaders(cbArg);
}

// Stops at the first failure and leaves what was already set in place. esiResponseWrite runs it
// before it sets the 304 status or the computed Content-Length, since the saved values would
// otherwise overwrite them.
int hdrInfoCopy(void *cbArg, const EsiHdrInfo *info)
{
    const EsiCallBacks *cb = esiGetCallBacks();
    if (cb->setResponseStatus(cbArg, info->status) != 0) {
        ESI_ERROR("ESI: esiHdrInfoCopy: failed to set status");
        return -1;
    }
    if (cb->setResponseMessage(cbArg, info->reason) != 0) {
        ESI_ERROR("ESI: esiHdrInfoCopy: failed to set message");
        return -1;
    }
    for (EsiListElement *e = esiListGetHead(info->headers); e != nullptr; e = esiListGetNext(e)) {
        const auto *h = static_cast<const EsiHdr *>(esiListGetObj(e));
        if (cb->setResponseHeader(cbArg, h->name, h->value) != 0) {
            ESI_ERROR("ESI: esiHdrInfoCopy: failed to set header");
            return -1;
        }
    }
    return 0;
}

// Three ways in order of precedence: a bare 304, the plug-in's own relay, or the copy loop below
// when the old bypass is switched on or no relay is installed.
int passThru(void *cbArg, bool send304Instead)
{
    ESI_DEBUG("ESI: esiResponsePassThru");
    const EsiCallBacks *cb = esiGetCallBacks();
    if (send304Instead) {
        return send304(cbArg, "ESI: esiResponsePassThru: sending 304 (Not Modified)",
                       "ESI: esiResponsePassThru: failed to set status to 304: rc = ");
    }
    const EsiPluginCalls *plugin = esiResponsePluginCalls();
    if (esiResponseOldByPass() == 0 && plugin != nullptr && plugin->replyToBrowser != nullptr) {
        // The relay sends the headers as well, so this path must return before
        // writeResponseHeaders is reached.
        const int rc = plugin->replyToBrowser(cbArg);
        ESI_TRACE("ESI: esiResponsePassThru rc=%d\n", rc);
        return rc;
    }
    if (const int rc = cb->writeResponseHeaders(cbArg); rc != 0) {
        ESI_ERROR("ESI: esiResponsePassThru: failed to write headers: rc = %d", rc);
        return rc;
    }
    // Each piece is written before the next is read, so the page is never collected in memory and
    // the body cap does not apply here.
    for (;;) {
        int length = 0;
        const char *data = cb->readResponseBody(cbArg, &length);
        if (data == nullptr || length <= 0) {
            break;
        }
        if (const int rc = cb->writeResponseBody(cbArg, data, length); rc != 0) {
            // A browser that left is logged as a warning only; the code is returned like any other
            // failure.
            if (rc == 7) {
                ESI_WARN("ESI: esiResponsePassThru: failed to write body client closed "
                         "connection");
            } else {
                ESI_ERROR("ESI: esiResponsePassThru: failed to write body: rc = %d", rc);
            }
            return rc;
        }
    }
    ESI_DEBUG("ESI: esiResponsePassThru: success");
    return 0;
}

} // namespace

// Gathers the pieces into one contiguous buffer, since a tag may be split between two pieces and
// the elements later point into the body. The response receives the buffer only after the last
// piece; on failure it is freed here. An empty body leaves response->body as it was and still
// returns 0.
int esiResponseReadBody(EsiRequest *request, EsiResponse *response)
{
    ESI_DEBUG("ESI: responseReadBody");
    const EsiCallBacks *cb = esiGetCallBacks();
    void *cbArg = esiRequestGetCbArg(request);
    const int64_t cap = esiResponseGetBodyCap();
    char *buffer = nullptr;
    int64_t used = 0;
    int64_t capacity = 0;
    for (;;) {
        int length = 0;
        const char *piece = cb->readResponseBody(cbArg, &length);
        // This must come before the test for the end of the body: a failed read may also give no
        // piece, and a partial body would then pass for a complete one.
        if (length < 0) {
            ESI_DEBUG("ESI: responseReadBody not caching, read failed %d", length);
            free(buffer);
            return -1;
        }
        if (piece == nullptr || length == 0) {
            break;
        }
        // `used` never exceeds the cap, so the subtraction cannot go negative, and a body of
        // exactly the cap is accepted.
        if (length > cap - used) {
            ESI_ERROR("ESI: esiResponseReadBody: body larger than %lld bytes",
                      static_cast<long long>(cap));
            free(buffer);
            return -1;
        }
        // The extra byte is room for the terminator. With pieces of 10000 bytes the first
        // allocation is 10001 and the second 20002, double the first and just above the 20001
        // needed.
        if (used + length + 1 > capacity) {
            // Doubling, never beyond the cap and its terminator.
            int64_t wanted = std::max<int64_t>(
                    {capacity <= cap / 2 ? capacity * 2 : cap + 1, used + length + 1, 4096});
            // The clamp cannot cut below what is needed: used + length is at most the cap here, so
            // with the terminator it is at most cap + 1.
            wanted = std::min<int64_t>(wanted, cap + 1);
            auto *grown = static_cast<char *>(realloc(buffer, static_cast<size_t>(wanted)));
            // A failed realloc leaves the old block allocated, which is why the result goes to a
            // separate variable and `buffer` is freed here.
            if (grown == nullptr) {
                ESI_ERROR("ESI: esiResponseReadBody: out of memory");
                free(buffer);
                return -1;
            }
            buffer = grown;
            capacity = wanted;
        }
        memcpy(buffer + used, piece, static_cast<size_t>(length));
        used += length;
    }
    if (buffer != nullptr) {
        buffer[used] = '\0';
        response->body = buffer;
        response->bodyLength = used;
        // Compares with the room left in the cache, not with its maximum: with a maximum of 100 MB
        // and 95 MB in use, a body of 6 MB is not stored. The response itself is still used for
        // this request.
        if (EsiCache *cache = esiResponseCache();
            cache != nullptr && esiCacheGetMaxSize(cache) > 0 &&
            used > esiCacheGetMaxSize(cache) - esiCacheGetCurSize(cache)) {
            ESI_DEBUG("ESI: esiResponseReadBody: response is too big to get cached |%lld|",
                      static_cast<long long>(used));
            esiControlSetShouldCache(response->control, 0);
        }
    }
    ESI_DEBUG("ESI: esiResponseReadBody: success");
    return 0;
}

// `position` is where the search goes on, `dataStart` the first byte not yet in an element. A body
// ab<esi:include src="/x"/>cd becomes data "ab", an include of /x and data "cd", with a size of 4.
// Elements added before an error stay in the list.
int esiResponseProcessBody(EsiResponse *response)
{
    ESI_DEBUG("ESI: esiResponseProcessBody");
    const std::string_view body(response->body, static_cast<size_t>(response->bodyLength));
    if (esiControlShouldParse(response->control) == 0) {
        return body.empty() ? 0 : addData(response, body.data(), static_cast<int64_t>(body.size()));
    }
    size_t position = 0;
    size_t dataStart = 0;
    for (;;) {
        const size_t tag = body.find("<esi:", position);
        if (tag == std::string_view::npos) {
            break;
        }
        const size_t comment = body.find("<!--", position);
        // A comment that opens before the next tag is stepped over, so a tag inside it stays plain
        // text. Comments after the last tag are never examined, so an unterminated one there is no
        // error.
        if (comment != std::string_view::npos && comment < tag) {
            // Searching behind the four opening characters keeps "<!-->" from being closed by its
            // own dashes.
            const size_t end = body.find("-->", comment + 4);
            if (end == std::string_view::npos) {
                const std::string_view rest = body.substr(comment);
                ESI_ERROR("ESI: esiResponseProcessBody: non-terminated HTML comment: %.*s",
                          quoteLength(rest), rest.data());
                return -1;
            }
            // `dataStart` stays put, so the comment is sent to the browser as part of the
            // surrounding data.
            position = end + 3;
            continue;
        }
        const size_t close = body.find("/>", tag + 5);
        if (close == std::string_view::npos) {
            const std::string_view rest = body.substr(tag);
            ESI_ERROR("ESI: esiResponseProcessBody: no closing '/>': %.*s", quoteLength(rest),
                      rest.data());
            return -1;
        }
        // Two adjacent tags, or a tag at the very start of the body, have nothing between them,
        // and no empty element is added.
        if (tag > dataStart && addData(response, body.data() + dataStart,
                                       static_cast<int64_t>(tag - dataStart)) != 0) {
            return -1;
        }
        if (esiResponseAddEsiTag(response, body.data() + tag, close - tag) != 0) {
            return -1;
        }
        position = dataStart = close + 2;
    }
    if (body.size() > dataStart && addData(response, body.data() + dataStart,
                                           static_cast<int64_t>(body.size() - dataStart)) != 0) {
        return -1;
    }
    ESI_DEBUG("ESI: esiResponseProcessBody: success");
    return 0;
}

// Reads name=value pairs until the text ends, allowing white space around '='. The element belongs
// to this function until it is handed to the list. One refused tag makes esiResponseProcessBody
// fail for the whole body.
int esiResponseAddEsiTag(EsiResponse *response, const char *text, size_t length)
{
    const std::string_view tag(text, length);
    ESI_DEBUG("ESI: esiResponseAddEsiTag: '%.*s'", quoteLength(tag), tag.data());
    // The trailing space is part of the match, so a longer tag name such as "<esi:includes " is
    // refused.
    constexpr std::string_view include = "<esi:include ";
    if (tag.substr(0, include.size()) != include) {
        ESI_ERROR("ESI: esiResponseAddEsiTag: unsupported ESI tag: %.*s", quoteLength(tag),
                  tag.data());
        return -1;
    }
    EsiElement *element = eleCreate(ESI_ELEMENT_INCLUDE);
    if (element == nullptr) {
        return -1;
    }
    // Only for use before esiListAddTail: from then on the list owns the element, and releasing it
    // here would free it twice.
    auto fail = [element]() {
        esiUrlDestroy(element->src);
        esiUrlDestroy(element->alt);
        esiFree(element);
        return -1;
    };
    size_t i = include.size();
    const size_t n = tag.size();
    for (;;) {
        while (i < n && isSpace(tag[i])) {
            ++i;
        }
        if (i >= n) {
            break;
        }
        const size_t nameStart = i;
        while (i < n && isLetter(tag[i])) {
            ++i;
        }
        const std::string_view name = tag.substr(nameStart, i - nameStart);
        if (name.empty()) {
            const std::string_view rest = tag.substr(nameStart);
            ESI_ERROR("ESI: esiResponseAddEsiTag: bad attribute name: %.*s", quoteLength(rest),
                      rest.data());
            return fail();
        }
        while (i < n && isSpace(tag[i])) {
            ++i;
        }
        if (i >= n || tag[i] != '=') {
            ESI_ERROR("ESI: esiResponseAddEsiTag: no value for '%.*s'", quoteLength(name),
                      name.data());
            return fail();
        }
        ++i;
        while (i < n && isSpace(tag[i])) {
            ++i;
        }
        std::string_view value;
        if (i < n && tag[i] == '"') {
            size_t end = i + 1;
            // A quote after a backslash does not end the value, and the backslash stays in it. The
            // first look back lands on the opening quote, so it never reads before the value.
            while (end < n && (tag[end] != '"' || tag[end - 1] == '\\')) {
                ++end;
            }
            if (end >= n) {
                ESI_ERROR("ESI: esiResponseAddEsiTag: no closing \" for value '%.*s'",
                          quoteLength(name), name.data());
                return fail();
            }
            value = tag.substr(i + 1, end - i - 1);
            i = end + 1;
        } else {
            // An unquoted value ends at a comma, a space or the end of the tag. From src=/a,alt=/b
            // it takes "/a"; the comma is then skipped and "alt" is the next name.
            const size_t end = std::min(tag.find_first_of(", ", i), n);
            value = tag.substr(i, end - i);
            if (value.empty()) {
                ESI_ERROR("ESI: esiResponseAddEsiTag: no value found for '%.*s'", quoteLength(name),
                          name.data());
                return fail();
            }
            i = end < n && tag[end] == ',' ? end + 1 : end;
        }
        ESI_DEBUG("ESI: responseAddEsiTag: name='%.*s'; value='%.*s'", quoteLength(name),
                  name.data(), quoteLength(value), value.data());
        const bool isSrc = name == "src";
        if (isSrc || name == "alt") {
            if (!isSafeIncludeUrl(value)) {
                ESI_ERROR("ESI: responseAddEsiTag: unusable '%.*s' URL: '%.*s'", quoteLength(name),
                          name.data(), quoteLength(value), value.data());
                return fail();
            }
            // The value is a view into the tag without a zero byte after it, while esiUrlCreate
            // takes a C string.
            const std::string copy(value);
            EsiUrl *url = esiUrlCreate(copy.c_str(), nullptr, nullptr);
            if (url == nullptr) {
                return fail();
            }
            // When an attribute is repeated the last one wins; the earlier URL is destroyed first
            // so that it does not leak.
            EsiUrl *&slot = isSrc ? element->src : element->alt;
            esiUrlDestroy(slot);
            slot = url;
        } else if (name == "onerror") {
            if (value != "continue") {
                ESI_ERROR("ESI: responseAddEsiTag: unknown 'onerror' value: '%.*s'",
                          quoteLength(value), value.data());
                return fail();
            }
            element->continueOnError = 1;
        } else {
            // An unknown attribute is tolerated, but it has been through the same parsing, so one
            // without a value has already failed the tag.
            ESI_WARN("ESI: responseAddEsiTag: unknown tag name, '%.*s'; ignoring ...",
                     quoteLength(name), name.data());
        }
    }
    // An alt alone is not enough: each include element in the list has a src.
    if (element->src == nullptr) {
        ESI_ERROR("ESI: responseAddEsiTag: 'src' was not found in include tag: %.*s",
                  quoteLength(tag), tag.data());
        return fail();
    }
    if (esiListAddTail(response->elements, element) == nullptr) {
        return -1; // the list destroyed the element
    }
    response->hasIncludes = 1;
    ESI_DEBUG("ESI: responseAddEsiTag: success");
    return 0;
}

// For callers without an EsiRequest, so there is no 304 decision to take into account here.
int esiResponsePassThru(void *cbArg)
{
    return esiGetCallBacks() != nullptr ? passThru(cbArg, false) : -1;
}

// The order is fixed: choose the plug-in request, take the bypass if asked, copy the saved
// headers, answer 304 or set the length, then send headers and body. Once the headers are written
// the status and length can no longer change.
int esiResponseWrite(EsiRequest *request)
{
    const EsiCallBacks *cb = esiGetCallBacks();
    if (request == nullptr || cb == nullptr) {
        return -1;
    }
    // Must come before cbArg is read below, so that everything written goes to the original
    // plug-in request and not to one set in the meantime.
    if (void *orig = esiRequestGetOrigCbArg(request); orig != nullptr) {
        esiRequestSetCbArg(request, orig);
    }
    void *cbArg = esiRequestGetCbArg(request);
    // The bypass comes before the lookup of the first response because it relays the plug-in's
    // answer and needs no recorded entry.
    if (esiRequestByPassESI(request) != 0) {
        return passThru(cbArg, esiRequestShouldSend304(request) != 0);
    }
    ESI_DEBUG("ESI: esiResponseWrite");
    EsiListElement *position = nullptr;
    const EsiResponse *page = esiRequestGetFirstResponse(request, &position);
    if (page == nullptr) {
        return -1;
    }
    if (esiRequestShouldCopyHeaders(request) != 0 && page->hdrInfo != nullptr) {
        if (hdrInfoCopy(cbArg, page->hdrInfo) != 0) {
            return -1;
        }
    }
    // Placed after the header copy, so the saved headers go out with the 304 and its status
    // replaces the saved one.
    if (esiRequestShouldSend304(request) != 0) {
        return send304(cbArg, "ESI: esiResponseWrite: sending 304 (Not Modified)",
                       "ESI: esiResponseWrite: failed to set status to 304: rc = ");
    }
    // A HEAD answer keeps the length the application gave; any other page says exactly what
    // is written, 0 included.
    if (!equalsIgnoreCase(esiRequestGetMethod(request), "HEAD")) {
        // Adds up the entries with a cursor of its own, because `position` must still stand at the
        // page when writeBody starts. The loop ends on the cursor, as an entry may have no
        // response: a page of 300 bytes, a fragment of 50 and an entry without a response give
        // 350.
        int64_t total = 0;
        EsiListElement *at = nullptr;
        for (const EsiResponse *r = esiRequestGetFirstResponse(request, &at); at != nullptr;
             r = esiRequestGetNextResponse(request, &at)) {
            total += r != nullptr ? r->size : 0;
        }
        ESI_DETAIL("ESI: esiResponseWrite: Total response size %lld",
                   static_cast<long long>(total));
        char text[24];
        snprintf(text, sizeof text, "%lld", static_cast<long long>(total));
        // The length is known exactly, and a message must not carry both a transfer coding and a
        // Content-Length, so what the application or the saved headers set is cleared first.
        cb->setResponseHeader(cbArg, "Transfer-Encoding", nullptr);
        cb->setResponseHeader(cbArg, "Content-Length", nullptr);
        if (cb->setResponseHeader(cbArg, "Content-Length", text) != 0) {
            return -1;
        }
    }
    if (const int rc = cb->writeResponseHeaders(cbArg); rc != 0) {
        ESI_DEBUG("ESI: esiResponseWrite: failed to write headers: rc = %d", rc);
        return rc;
    }
    // One flush for the whole page, not one per piece: every piece is in memory already, so
    // nothing waits on a back end while the web server holds them.
    const EsiPluginCalls *plugin = esiResponsePluginCalls();
    const bool hold = plugin != nullptr && plugin->holdBody != nullptr;
    if (hold) {
        plugin->holdBody(cbArg, 1);
    }
    // `position` stands at the page's own entry, so the first include met takes the entry after
    // it.
    int rc = writeBody(request, page, &position, 1);
    if (hold) {
        // Runs after a failed write too, so that holding is always ended. The first error is the
        // one returned; if the writes succeeded but the flush gives 7, the result is 7.
        const int flushed = plugin->holdBody(cbArg, 0);
        rc = rc != 0 ? rc : flushed;
    }
    if (rc == 0) {
        ESI_DEBUG("ESI: esiResponseWrite: success");
    } else {
        ESI_DEBUG("ESI: esiResponseWrite: failed to write body");
    }
    return rc;
}
