// Cache IDs over requests chosen by the fuzzer: method, scheme, URL, query string, cookies,
// headers and the rules text all come from the input. Every ID must be an unambiguous record
// of facts of its own request (so that two requests with different facts cannot share one),
// stored and looked up alike; where a second request differs only in the value of a cookie
// or header the ID shows, the two IDs must differ. Every log line is formatted through the
// table's log slots.
//
// Input: byte 0 bit 0 gives a query string, bit 1 turns "esiCacheidFull" on; then LF
// separated fields: rules text, method, scheme, URL (a "/" is put in front, "?" cut off),
// query string, then any number of "c name=value" (cookie) and "h name: value" (header)
// lines. Fields are cut at their first NUL.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "../esi_fuzz_request.h"
#include "esiRequest.h"
#include "esiRules.h"
#include "esiUrl.h"

namespace
{

[[noreturn]] void fail(const char *what, const std::string &rules, const char *id)
{
    fprintf(stderr, "esicacheid_fuzz: %s\nrules: %s\nid: %s\n", what, rules.c_str(),
            id != nullptr ? id : "(none)");
    abort();
}

std::string field(std::string_view &rest)
{
    size_t lf = rest.find('\n');
    std::string_view f = rest.substr(0, lf);
    rest = lf == std::string_view::npos ? std::string_view() : rest.substr(lf + 1);
    return std::string(f.substr(0, f.find('\0')));
}

std::string text(const char *id)
{
    return id != nullptr ? id : "";
}

// The ID stored and the one looked up after, which must agree; none when the rules give none.
std::string idFor(FuzzRequest &facts, const std::string &rules)
{
    // Only this input's rules: an invalid text stores nothing and leaves what was stored.
    esiRulesCacheInvalidate();
    EsiRequest *request = esiRequestCreate(&facts);
    if (request == nullptr) {
        fail("request not created", rules, nullptr);
    }
    char *stored = esiRulesAddAndGetCacheId(request, rules.c_str());
    char *looked = esiRulesGetCacheId(request);
    if (text(stored) != text(looked)) {
        fail("lookup after store", rules, looked);
    }
    if (stored != nullptr) {
        if (const char *problem = fuzzesi::idProblem(stored, facts, request)) {
            fail(problem, rules, stored);
        }
    }
    const std::string out = text(stored);
    free(stored);
    free(looked);
    esiRequestDestroy(request);
    return out;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size);

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static const bool ready = fuzzesi::init() && esiRulesInit() == 0;
    if (!ready || size == 0) {
        return 0;
    }
    const uint8_t flags = data[0];
    std::string_view rest(reinterpret_cast<const char *>(data) + 1, size - 1);
    FuzzRequest facts;
    const std::string rules = field(rest);
    facts.method = field(rest);
    facts.scheme = field(rest);
    std::string url = field(rest);
    facts.url = "/" + url.substr(0, url.find('?'));
    facts.query = field(rest);
    facts.hasQuery = (flags & 1) != 0;
    esiCacheidUrlFullInit((flags & 2) != 0 ? 1 : 0);
    while (!rest.empty()) {
        const std::string line = field(rest);
        if (line.size() < 2 || line[1] != ' ') {
            continue;
        }
        const std::string_view body = std::string_view(line).substr(2);
        if (line[0] == 'c') {
            const size_t eq = body.find('=');
            facts.cookies.emplace_back(body.substr(0, eq),
                                       eq == std::string_view::npos ? "" : body.substr(eq + 1));
        } else if (line[0] == 'h') {
            const size_t colon = body.find(": ");
            facts.headers.emplace_back(body.substr(0, colon), colon == std::string_view::npos
                                                                      ? ""
                                                                      : body.substr(colon + 2));
        }
    }
    const std::string id = idFor(facts, rules);
    // A cookie value the ID shows, changed, where the cookie is the only source of its name:
    // the ID must change with it.
    if (id.empty() || facts.cookies.empty()) {
        return 0;
    }
    const auto &[name, value] = facts.cookies.front();
    EsiUrl *parsed = esiUrlCreate(facts.url.c_str(), facts.hasQuery ? facts.query.c_str() : nullptr,
                                  nullptr);
    const bool elsewhere = esiUrlGetQueryValue(parsed, name.c_str()) != nullptr || name == "*" ||
                           fuzzesi::find(facts.headers, name.c_str()) != nullptr;
    esiUrlDestroy(parsed);
    if (elsewhere || !fuzzesi::idShows(id, name, value)) {
        return 0;
    }
    FuzzRequest changed = facts;
    changed.cookies.front().second += ":x=y_%";
    if (idFor(changed, rules) == id) {
        fail("a changed cookie value kept the ID", rules, id.c_str());
    }
    return 0;
}
