// Surrogate-Control parsing with a fuzzer-chosen header value, checked against a plain model
// of the same rules: rejection, ESI parsing, caching, the lifetime (max-age saturating at a
// year), the rules text and the dependency IDs in order. Targets are compared whole with the
// device name "VX-ESI". Every log line is formatted through the table's log slots.
//
// Input: the header value (cut at its first NUL).
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "../esi_fuzz_request.h"
#include "esiControl.h"
#include "esiGroup.h"
#include "esiList.h"
#include "esiUtil.h"

namespace
{

// Checks esiControlCreate against an independent reading of the same header: model walks the text
// once and fills a Model, then the entry point has the plug-in parse that text and compares the
// getters' answers with the Model's fields. The first difference goes to fail, which aborts so
// that the fuzzer records a crash. The clock is fixed at now before the first parse, so times
// compare exactly.
constexpr int64_t now = 1800000000;
constexpr std::string_view space = " \t\n\r\v\f";

struct Model {
    bool rejected = false;
    bool parse = false;
    bool noStore = false;
    int64_t lifetime = 86400;
    std::optional<std::string> rules;
    std::vector<std::string> dependencies;
};

[[noreturn]] void fail(const char *what, const std::string &header)
{
    fprintf(stderr, "esicontrol_fuzz: %s\nheader: %s\n", what, header.c_str());
    abort();
}

size_t skip(std::string_view s, size_t i)
{
    while (i < s.size() && space.find(s[i]) != std::string_view::npos) {
        ++i;
    }
    return i;
}

size_t until(std::string_view s, size_t i, std::string_view stops)
{
    while (i < s.size() && stops.find(s[i]) == std::string_view::npos) {
        ++i;
    }
    return i;
}

// Each turn of the loop takes one directive: a name, an optional =value, an optional ;target and
// an optional comma. For content="x";VX-ESI, max-age=60 the first turn sets parse and the second
// sets lifetime to 60.
Model model(std::string_view s)
{
    Model m;
    // An empty name means s[i] is '=', ';' or ',', which the steps below consume, so every turn
    // advances.
    for (size_t i = skip(s, 0); i < s.size(); i = skip(s, i)) {
        size_t nameEnd = until(s, i, "=,; \t\n\r\v\f");
        std::string name(s.substr(i, nameEnd - i));
        std::optional<std::string> value;
        std::optional<std::string> target;
        i = skip(s, nameEnd);
        if (i < s.size() && s[i] == '=') {
            i = skip(s, i + 1);
            if (i < s.size() && s[i] == '"') {
                size_t close = i + 1;
                // Only the character just before a quote decides whether it is escaped, and the
                // backslash stays in the value. An empty pair of quotes closes at once.
                while (close < s.size() && !(s[close] == '"' && s[close - 1] != '\\')) {
                    ++close;
                }
                if (close >= s.size()) {
                    m.rejected = true;
                    return m;
                }
                value = std::string(s.substr(i + 1, close - i - 1));
                i = close + 1;
            } else if (i < s.size()) {
                // An empty value still counts as present here: "max-age=," gives a lifetime of 0,
                // whereas "max-age=" at the very end leaves value unset and is rejected.
                size_t end = until(s, i, ",; \t\n\r\v\f");
                value = std::string(s.substr(i, end - i));
                i = end;
            }
            i = skip(s, i);
        }
        if (i < s.size() && s[i] == ';') {
            i = skip(s, i + 1);
            // A second ';' does not end the target, so no-store;VX-ESI;x has the target VX-ESI;x
            // and is skipped.
            size_t end = until(s, i, ", \t\n\r\v\f");
            target = std::string(s.substr(i, end - i));
            i = skip(s, end);
        }
        if (i < s.size() && s[i] == ',') {
            ++i;
        }
        if (name.empty() && !value && !target) {
            continue;
        }
        // Comes before the check for a missing value, so a bare max-age;other is ignored and does
        // not reject the header.
        if (target && *target != "VX-ESI") {
            continue;
        }
        const bool needsValue =
                name == "cacheid" || name == "depid" || name == "max-age" || name == "content";
        if (needsValue && !value) {
            m.rejected = true;
            return m;
        }
        if (name == "cacheid") {
            // A later cacheid replaces an earlier one, while each depid adds to the list, repeats
            // included.
            m.rules = value;
        } else if (name == "depid") {
            m.dependencies.push_back(*value);
        } else if (name == "no-store") {
            m.noStore = true;
        } else if (name == "max-age") {
            int64_t seconds = 0;
            for (char c : *value) {
                if (c < '0' || c > '9') {
                    break;
                }
                seconds = seconds * 10 + (c - '0');
                // Clamping inside the loop keeps the next multiplication by ten far below the
                // int64_t limit, however many digits follow.
                if (seconds > 31536000) {
                    seconds = 31536000;
                    break;
                }
            }
            m.lifetime = seconds;
        } else if (name == "content") {
            m.parse = true;
        }
    }
    return m;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size);

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static const bool ready = [] {
        esiSetTimeForTest(now);
        return fuzzesi::init();
    }();
    if (!ready) {
        return 0;
    }
    std::string header(reinterpret_cast<const char *>(data), size);
    header.resize(header.find('\0') == std::string::npos ? header.size() : header.find('\0'));
    const Model want = model(header);
    EsiControl *control = esiControlCreate(nullptr, header.c_str());
    if ((control == nullptr) != want.rejected) {
        fail(want.rejected ? "accepted" : "rejected", header);
    }
    if (control == nullptr) {
        return 0;
    }
    if (esiControlShouldParse(control) != (want.parse ? 1 : 0)) {
        fail("shouldParse", header);
    }
    // no-store wins over cacheid in either order, because the model keeps both facts and combines
    // them only here.
    if (esiControlGetShouldCache(control) != (want.rules && !want.noStore ? 1 : 0)) {
        fail("shouldCache", header);
    }
    if (esiControlGetCreateTime(control) != now ||
        esiControlGetExpireTime(control) != now + want.lifetime) {
        fail("times", header);
    }
    const char *rules = esiControlGetRules(control);
    if (want.rules.has_value() != (rules != nullptr) ||
        (rules != nullptr && *want.rules != rules)) {
        fail("rules", header);
    }
    size_t i = 0;
    for (EsiListElement *e = esiListGetHead(esiControlGetDependencies(control)); e != nullptr;
         e = esiListGetNext(e), ++i) {
        const char *name = esiGroupRefGetName(static_cast<EsiGroupRef *>(esiListGetObj(e)));
        // The bound is tested before the index is used. Surplus entries fail here, missing ones at
        // the count below.
        if (i >= want.dependencies.size() || want.dependencies[i] != name) {
            fail("dependency", header);
        }
    }
    if (i != want.dependencies.size()) {
        fail("dependency count", header);
    }
    esiControlDestroy(control);
    return 0;
}
