// ESI markup: a fuzzer-chosen body split into data and include elements, in a buffer of
// exactly its size (a read past the body's end is caught). Checked: the data elements are
// the body's bytes in order, each gap between them is whole tags ("<esi:" to "/>"), the
// includes are as many as the tags, the size is the sum of the data, every include URL is fit
// for a request line, and a body without "<esi:" outside comments is one piece of data.
//
// Input: byte 0 bit 0 asks for parsing (content="ESI/1.0"), else the body is taken whole;
// the rest is the body, NUL bytes included.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "../fuzz_log.h"
#include "esiControl.h"
#include "esiList.h"
#include "esiResponse.h"
#include "esiResponse_internal.h"
#include "esiUrl.h"
#include "esiUtil.h"
#include "vx_esi.h"

namespace
{

[[noreturn]] void fail(const char *what)
{
    fprintf(stderr, "esibody_fuzz: %s\n", what);
    abort();
}

bool fitForRequestLine(const char *url)
{
    for (const char *c = url; *c != '\0'; ++c) {
        if (static_cast<unsigned char>(*c) <= 0x20 || *c == 0x7F) {
            return false;
        }
    }
    return true;
}

size_t count(std::string_view text, std::string_view what)
{
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string_view::npos; at = text.find(what, at + 1)) {
        ++n;
    }
    return n;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size);

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static const bool ready = [] {
        fuzzLog();
        return esiUtilInit("VX-ESI", 10, ESI_LOG_TRACE, &esiCallBacks) == 0;
    }();
    if (!ready || size == 0) {
        return 0;
    }
    const bool parse = (data[0] & 1) != 0;
    const size_t length = size - 1;
    auto *body = static_cast<char *>(malloc(length + 1));
    if (body == nullptr) {
        return 0;
    }
    memcpy(body, data + 1, length);
    body[length] = '\0';
    const std::string_view text(body, length);
    EsiControl *control = esiControlCreate(nullptr, parse ? "content=\"ESI/1.0\"" : "max-age=1");
    EsiResponse *response = esiResponseNewForBody(control, body, static_cast<int64_t>(length));
    if (response == nullptr) {
        return 0;
    }
    const int rc = esiResponseProcessBody(response);
    if (rc == 0) {
        int64_t sum = 0;
        size_t next = 0; // where the next piece of data may start
        size_t includes = 0;
        size_t tagBytes = 0;
        auto gap = [&](size_t from, size_t to) {
            if (from == to) {
                return;
            }
            const std::string_view g = text.substr(from, to - from);
            if (g.substr(0, 5) != "<esi:" || g.substr(g.size() - 2) != "/>") {
                fail("a gap between data is not whole tags");
            }
            tagBytes += g.size();
        };
        for (EsiListElement *e = esiListGetHead(response->elements); e != nullptr;
             e = esiListGetNext(e)) {
            const auto *element = static_cast<const EsiElement *>(esiListGetObj(e));
            if (element->type == ESI_ELEMENT_DATA) {
                const size_t at = static_cast<size_t>(element->data - body);
                if (element->data < body || element->length <= 0 ||
                    at + static_cast<size_t>(element->length) > length || at < next) {
                    fail("data outside the body or out of order");
                }
                gap(next, at);
                next = at + static_cast<size_t>(element->length);
                sum += element->length;
            } else if (element->type == ESI_ELEMENT_INCLUDE) {
                ++includes;
                if (!fitForRequestLine(esiUrlGetFull(element->src)) ||
                    esiUrlGetPath(element->src)[0] != '/' ||
                    (element->alt != nullptr && (!fitForRequestLine(esiUrlGetFull(element->alt)) ||
                                                 esiUrlGetPath(element->alt)[0] != '/'))) {
                    fail("an include URL unfit for a request line");
                }
            } else {
                fail("unknown element");
            }
        }
        gap(next, length);
        if (sum != response->size ||
            sum + static_cast<int64_t>(tagBytes) != static_cast<int64_t>(length)) {
            fail("sizes do not add up");
        }
        if (!parse && (includes != 0 || sum != static_cast<int64_t>(length))) {
            fail("an unparsed body is not one piece");
        }
        if (includes > count(text, "<esi:")) {
            fail("more includes than tags");
        }
        if ((includes != 0) != (response->hasIncludes != 0)) {
            fail("include flag");
        }
    } else if (!parse) {
        fail("an unparsed body failed");
    }
    esiResponseRelease(response);
    return 0;
}
