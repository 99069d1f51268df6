// The invalidation monitor's message reader with fuzzer-chosen servlet bytes, checked against a
// plain model of the byte format: the same actions in the same order, with the same strings,
// the same reply bytes, and the same reason to end. Every log line is formatted through the
// plug-in's log slots.
//
// Input: byte 0 gives the size of the pieces the bytes arrive in (0: one piece; else 1 to 255);
// the rest is what the servlet sends.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "../fuzz_log.h"
#include "esiMonitorWire.h"
#include "esiUtil.h"
#include "vx_esi.h"

namespace
{

// Feeds the fuzzer's bytes to esiMonitorServe through feedRead, gathers its replies through
// feedWrite, and lets fuzzActions note the actions it calls. model reads the same bytes without
// splitting them and predicts actions, reply and end code, which the entry point compares. The
// action callbacks get no context pointer, so their record is this global, which has to be emptied
// before each run.
std::string actions; // what the reader did, one line per action
// The 40000-byte ID does not fit a signed 16-bit length and must be left out of replies; the empty
// one must still be sent.
const std::vector<std::string> ids = {"GET_http_/a", std::string(40000, 'L'), "", "b"};

const EsiMonitorActions fuzzActions = {
        []() -> int64_t { return 4242; },
        [] { actions += "reset\n"; },
        [] { actions += "all\n"; },
        [](const char *id) { actions += "group " + std::string(id) + "\n"; },
        [](int tag) -> long long { return 0x300000000LL + tag; },
        [](std::vector<std::string> *out) { *out = ids; },
};

struct Feed {
    std::string_view rest;
    size_t piece;
    std::string out;
};

const char *feedRead(void *context, int *length)
{
    auto *f = static_cast<Feed *>(context);
    const size_t n = f->piece == 0 ? f->rest.size() : std::min(f->piece, f->rest.size());
    *length = static_cast<int>(n);
    // Taken before remove_prefix moves the view on; at the end of the input the reader gets null
    // with length 0.
    const char *data = n > 0 ? f->rest.data() : nullptr;
    f->rest.remove_prefix(n);
    return data;
}

int feedWrite(void *context, const char *data, int length)
{
    static_cast<Feed *>(context)->out.append(data, static_cast<size_t>(length));
    return 0;
}

// Most significant byte first: 4242 becomes 00 00 10 92.
void put32(std::string *out, uint32_t v)
{
    for (int shift = 24; shift >= 0; shift -= 8) {
        out->push_back(static_cast<char>((v >> shift) & 0xFF));
    }
}

bool take(std::string_view *in, size_t n, uint32_t *v)
{
    if (in->size() < n) {
        return false;
    }
    uint32_t x = 0;
    for (size_t i = 0; i < n; ++i) {
        x = (x << 8) | static_cast<unsigned char>((*in)[i]);
    }
    in->remove_prefix(n);
    *v = x;
    return true;
}

struct Model {
    std::string actions;
    std::string out;
    // Stays so when the bytes run out, whether between messages or inside one; only an unknown
    // type changes it.
    int end = ESI_MONITOR_END_STOPPED;
};

Model model(std::string_view in)
{
    Model m;
    uint32_t type = 0;
    while (take(&in, 4, &type)) {
        const auto t = static_cast<int32_t>(type);
        uint32_t v = 0;
        if (t == 1) {
            put32(&m.out, 4242);
        } else if (t == 2) {
            if (!take(&in, 4, &v)) {
                break;
            }
            put32(&m.out, 2);
            // The table fixes the reply order whatever the mask: 0x180 gives 7, 7, 8, 8 and then
            // the closing 6.
            const std::pair<uint32_t, uint32_t> bits[] = {{0x80, 7},   {0x100, 8},  {0x200, 9},
                                                          {0x400, 10}, {0x800, 11}, {0x4000, 14},
                                                          {0x8000, 15}};
            for (const auto &[bit, tag] : bits) {
                if ((v & bit) != 0) {
                    put32(&m.out, tag);
                    // The value: the callback gives 0x300000000 + tag, of which the model expects
                    // only the low 32 bits.
                    put32(&m.out, tag);
                }
            }
            // IDs follow the counters, each framed as 12, a two-byte length, the bytes and 6; the
            // 6 after the loop closes the whole reply.
            if ((v & 0x1000) != 0) {
                for (const std::string &id : ids) {
                    if (id.size() > 32767) {
                        continue;
                    }
                    put32(&m.out, 12);
                    m.out.push_back(static_cast<char>(id.size() >> 8));
                    m.out.push_back(static_cast<char>(id.size() & 0xFF));
                    m.out += id;
                    put32(&m.out, 6);
                }
            }
            put32(&m.out, 6);
        } else if (t == 3) {
            m.actions += "reset\n";
        } else if (t == 4) {
            m.actions += "all\n";
        } else if (t == 5) {
            // take zero-extends the two bytes, so a length of 0x8000 or more turns negative only
            // through the cast.
            if (!take(&in, 2, &v) || static_cast<int16_t>(v) < 0 || in.size() < v) {
                break;
            }
            const std::string_view id = in.substr(0, v);
            m.actions += "group " + std::string(id.substr(0, id.find('\0'))) + "\n"; // as C text
            // Drops all v bytes, even those after a NUL that the action text leaves out, so the
            // next type is read from the right place.
            in.remove_prefix(v);
        } else {
            m.end = ESI_MONITOR_END_INVALID;
            break;
        }
    }
    return m;
}

[[noreturn]] void fail(const char *what)
{
    fprintf(stderr, "esimonitor_fuzz: %s\n", what);
    abort();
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
    Feed feed{std::string_view(reinterpret_cast<const char *>(data) + 1, size - 1), data[0], {}};
    // Has to run before esiMonitorServe, because feedRead uses up feed.rest.
    const Model want = model(feed.rest);
    actions.clear();
    auto *wire = new EsiMonitorWire;
    esiMonitorWireInit(wire, feedRead, feedWrite, &feed, &fuzzActions);
    const int end = esiMonitorServe(wire);
    // Read before the wire is cleaned and deleted; the bound is the longest accepted length,
    // 32767, plus one.
    if (wire->strCap > 32768) {
        fail("string buffer beyond its bound");
    }
    esiMonitorWireClean(wire);
    delete wire;
    if (end != want.end) {
        fail("end");
    }
    if (actions != want.actions) {
        fail("actions");
    }
    if (feed.out != want.out) {
        fail("reply bytes");
    }
    return 0;
}
