// Rule texts chosen by the fuzzer, over one fixed request: the text is parsed (or refused)
// without reading past it, the ID stored with it is the one explained and the one a later
// lookup gives, and it is an unambiguous record of the request's own facts. Every log line
// is formatted through the table's log slots.
//
// Input: the rules text (cut at its first NUL).
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "../esi_fuzz_request.h"
#include "esiRequest.h"
#include "esiRules.h"

namespace
{

[[noreturn]] void fail(const char *what, const std::string &rules, const char *id)
{
    fprintf(stderr, "esirules_fuzz: %s\nrules: %s\nid: %s\n", what, rules.c_str(),
            id != nullptr ? id : "(none)");
    abort();
}

std::string text(const char *id)
{
    return id != nullptr ? id : "";
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size);

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static FuzzRequest facts = [] {
        FuzzRequest f;
        f.url = "/p/q";
        f.query = "id=7&lang=de&x=_:%&a=b=c&*=s";
        f.hasQuery = true;
        f.cookies = {{"user", "u1"}, {"c", "a:b=c_d"}, {"JSESSIONID", "0001"}};
        f.headers = {{"Accept-Language", "de"}, {"d", "4 5"}, {"X-Dev", "\x01\x7f"}};
        return f;
    }();
    static EsiRequest *request = [] {
        return fuzzesi::init() && esiRulesInit() == 0 ? esiRequestCreate(&facts) : nullptr;
    }();
    if (request == nullptr) {
        return 0;
    }
    std::string rules(reinterpret_cast<const char *>(data), size);
    rules.resize(rules.find('\0') == std::string::npos ? rules.size() : rules.find('\0'));

    int matched = -1;
    char *explained = esiRulesExplainCacheId(request, rules.c_str(), nullptr, nullptr, &matched);
    char *stored = esiRulesAddAndGetCacheId(request, rules.c_str());
    if (text(explained) != text(stored) || (matched > 0) != (stored != nullptr)) {
        fail("explained and stored IDs differ", rules, stored);
    }
    if (stored != nullptr) {
        char *looked = esiRulesGetCacheId(request);
        if (text(looked) != stored) {
            fail("lookup after store", rules, looked);
        }
        free(looked);
        if (const char *problem = fuzzesi::idProblem(stored, facts, request)) {
            fail(problem, rules, stored);
        }
    }
    free(explained);
    free(stored);
    return 0;
}
