// Cache-ID rules: the rule language, the rules cache and the cache IDs the rules give.
//
// An ID is method "_" scheme "_" URL (URL rule) or path (PATH rule), or path "_" element IDs
// joined by ":" (generic rule). Every text taken from the request is escaped (escapeInto), so
// that "_", ":" and "=" appear raw only as separators and no request can produce the ID of
// another: query id="7:user=u1" gives id=7%3Auser%3Du1, never the ID of user u1.
#include "esiRules.h"

#include <array>
#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string_view>
#include <strings.h>
#include <type_traits>

#include "esiCache.h"
#include "esiList.h"
#include "esiRequest.h"
#include "esiUtil.h"

struct RuleEle {
    int32_t type;     // group: 0 query parameter, 1 cookie, 2 request header
    char *name;       // owned
    uint8_t optional; // written inside "[" "]"
    uint8_t nameOnly; // written inside "<" ">": only the name goes into the ID
    uint8_t matchIn;  // "=": the value must be listed; "!=": it must not be
    char **values;    // name list, none without a value list
};
static_assert(std::is_trivial_v<RuleEle>);

struct Rule {
    int32_t type;      // RULE_URL, RULE_PATH or RULE_GENERIC
    EsiList *elements; // of RuleEle, generic rules only
    int32_t textStart; // its text within the rules text, for explaining
    int32_t textLength;
};
static_assert(std::is_trivial_v<Rule>);

struct Rules {
    int32_t refs;           // changed only under the rules cache's lock
    char *path;             // owned; the key
    EsiList *rules;         // of Rule
    EsiCacheEle *cacheLink; // the element holding this object
    char *text;             // owned copy of the rules text
    int64_t size;           // bytes of path and text, charged by the cache
    int64_t expireTime;     // set before the object is shared, read-only after
};
static_assert(std::is_trivial_v<Rules>);

namespace
{

enum : int32_t {
    RULE_URL = 0,
    RULE_PATH = 1,
    RULE_GENERIC = 2
};
enum : int32_t {
    ELE_QUERY = 0,
    ELE_COOKIE = 1,
    ELE_HEADER = 2,
    ELE_GROUPS = 3
};

// A rules entry lives a day from its latest store.
constexpr int64_t rulesLifetime = 86400;
// 8 MB: some 25,000 paths of usual length (each charged its path, text and the cache's
// bookkeeping), so varying the path cannot grow the cache without bound.
constexpr int64_t rulesCacheDefaultMax = 8 * 1024 * 1024;

std::atomic<EsiCache *> rulesCache{nullptr};

// ---- ID text ----

// A growing text; `failed` once memory ran short (everything after is dropped).
struct IdBuffer {
    char *data = nullptr;
    size_t length = 0;
    size_t capacity = 0;
    bool failed = false;

    IdBuffer() = default;
    IdBuffer(const IdBuffer &) = delete;
    IdBuffer &operator=(const IdBuffer &) = delete;
    ~IdBuffer()
    {
        esiFree(data);
    }
    bool reserve(size_t more)
    {
        if (failed) {
            return false;
        }
        if (length + more + 1 <= capacity) {
            return true;
        }
        size_t wanted = capacity < 64 ? 64 : capacity;
        while (wanted < length + more + 1) {
            wanted *= 2;
        }
        auto *grown = static_cast<char *>(realloc(data, wanted));
        if (grown == nullptr) {
            ESI_ERROR("ESI: esiMalloc: malloc failure");
            failed = true;
            return false;
        }
        data = grown;
        capacity = wanted;
        return true;
    }
    void add(char c)
    {
        if (reserve(1)) {
            data[length++] = c;
            data[length] = '\0';
        }
    }
    void add(const char *text)
    {
        const size_t n = strlen(text);
        if (reserve(n)) {
            memcpy(data + length, text, n + 1);
            length += n;
        }
    }
    // The text, handed to the caller; none after a failure.
    char *take()
    {
        if (failed || !reserve(0)) {
            return nullptr;
        }
        char *out = data;
        data = nullptr;
        length = capacity = 0;
        return out;
    }
};

enum class Escape {
    Text,  // method, scheme, path, URL: "%", "_", space and control bytes
    Value, // names and values: also ":" and "="
};

bool mustEscape(unsigned char c, Escape kind)
{
    if (c <= 0x20 || c == 0x7F || c == '%' || c == '_') {
        return true;
    }
    return kind == Escape::Value && (c == ':' || c == '=');
}

void escapeInto(IdBuffer *id, const char *text, Escape kind)
{
    static constexpr char hex[] = "0123456789ABCDEF";
    for (const auto *p = reinterpret_cast<const unsigned char *>(text); *p != '\0'; ++p) {
        if (mustEscape(*p, kind)) {
            id->add('%');
            id->add(hex[*p >> 4]);
            id->add(hex[*p & 0x0F]);
        } else {
            id->add(static_cast<char>(*p));
        }
    }
}

// ---- Explaining ----

// Where the steps of a computation are told, for tools; none in the request path.
struct Explain {
    EsiRulesExplainFunc function;
    void *argument;
};

__attribute__((format(printf, 2, 3))) void explainf(const Explain *explain, const char *format, ...)
{
    if (explain == nullptr || explain->function == nullptr) {
        return;
    }
    char line[1024];
    va_list args;
    va_start(args, format);
    vsnprintf(line, sizeof line, format, args);
    va_end(args);
    explain->function(explain->argument, line);
}

const char *groupName(int32_t type)
{
    switch (type) {
    case ELE_QUERY:
        return "query parameter";
    case ELE_COOKIE:
        return "cookie";
    default:
        return "header";
    }
}

// ---- Parsing ----

void ruleEleDestroy(void *object)
{
    auto *ele = static_cast<RuleEle *>(object);
    if (ele == nullptr) {
        return;
    }
    esiFree(ele->name);
    esiNameListDestroy(ele->values);
    esiFree(ele);
}

void ruleDestroy(void *object)
{
    auto *rule = static_cast<Rule *>(object);
    if (rule == nullptr) {
        return;
    }
    esiListDestroy(rule->elements);
    esiFree(rule);
}

char *dupRange(const char *begin, const char *end)
{
    auto *copy = static_cast<char *>(esiMalloc(static_cast<size_t>(end - begin) + 1));
    if (copy != nullptr) {
        memcpy(copy, begin, static_cast<size_t>(end - begin));
    }
    return copy;
}

// The first `closing` at or after `text`, or none after the error line.
const char *findClosing(const char *text, char closing)
{
    const char *close = strchr(text, closing);
    if (close == nullptr) {
        ESI_ERROR("ESI: findClosing: no closing '%c' at '%.256s'", closing, text);
    }
    return close;
}

bool isNameChar(char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '_' || c == '*';
}

// The value list of `ele` from `text` (just after the operator). False on an error.
bool parseRuleEleValues(RuleEle *ele, const char *text)
{
    if (*text != '{') {
        ESI_ERROR("ESI: parseRuleEleValues: expecting '{' at '%.256s'", text);
        return false;
    }
    const char *close = findClosing(text + 1, '}');
    if (close == nullptr) {
        return false;
    }
    if (close[1] != '\0') {
        ESI_ERROR("ESI: parseRuleEleValues: invalid rule termination at '%.256s'", close + 1);
        return false;
    }
    char *words = dupRange(text + 1, close);
    if (words == nullptr) {
        return false;
    }
    ele->values = esiNameListCreate(words);
    esiFree(words);
    return ele->values != nullptr;
}

// One element of group `type` from its text. None on an error (logged).
RuleEle *ruleEleCreate(int32_t type, const char *text)
{
    auto *ele = static_cast<RuleEle *>(esiMalloc(sizeof(RuleEle)));
    if (ele == nullptr) {
        return nullptr;
    }
    ele->type = type;
    ele->matchIn = 1;
    char *content = nullptr;
    if (*text == '[') {
        ele->optional = 1;
        const char *close = findClosing(text + 1, ']');
        content = close != nullptr ? dupRange(text + 1, close) : nullptr;
    } else {
        content = esiStrDup(text);
    }
    if (content == nullptr) {
        ruleEleDestroy(ele);
        return nullptr;
    }
    const char *p = content;
    bool ok = true;
    if (*p == '<') {
        const char *close = findClosing(p + 1, '>');
        ok = close != nullptr;
        if (ok) {
            ele->nameOnly = 1;
            ele->name = dupRange(p + 1, close);
            p = close + 1;
        }
    } else {
        const char *end = p;
        while (isNameChar(*end)) {
            ++end;
        }
        ele->name = dupRange(p, end);
        p = end;
    }
    if (ok && ele->name != nullptr && ele->name[0] == '\0') {
        // An element must name what it reads.
        ESI_ERROR("ESI: ruleEleCreate: no name at '%.256s'", text);
        ok = false;
    }
    if (ok && ele->name != nullptr && *p != '\0') {
        if (p[0] == '=') {
            ok = parseRuleEleValues(ele, p + 1);
        } else if (p[0] == '!' && p[1] == '=') {
            ele->matchIn = 0;
            ok = parseRuleEleValues(ele, p + 2);
        } else {
            ESI_ERROR("ESI: parseRuleEleList: invalid operator at '%.256s'", p);
            ok = false;
        }
    }
    esiFree(content);
    if (!ok || ele->name == nullptr) {
        ruleEleDestroy(ele);
        return nullptr;
    }
    return ele;
}

bool isSpace(char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

// The end of the element starting at `p` (not white space) within [p, groupEnd).
const char *elementEnd(const char *p, const char *groupEnd)
{
    const char *word = p;
    while (word < groupEnd && !isSpace(*word)) {
        ++word;
    }
    for (const char *q = p; q < word; ++q) {
        if (*q == '[' || *q == '{') {
            const char closing = *q == '[' ? ']' : '}';
            const char *close = q + 1;
            while (close < groupEnd && *close != closing) {
                ++close;
            }
            if (close + 1 < groupEnd && isSpace(close[1])) {
                return close + 1;
            }
            return groupEnd;
        }
    }
    return word;
}

// The elements of the text between a generic rule's parentheses: groups split at ",", in
// the order query parameters, cookies, headers. None (logged) on an error, also for more
// than three groups.
EsiList *ruleEleListCreate(const char *text)
{
    ESI_DEBUG("ESI: ruleEleListCreate: '%.256s'", text);
    EsiList *list = esiListCreate(nullptr, ruleEleDestroy);
    if (list == nullptr) {
        return nullptr;
    }
    int32_t type = 0;
    for (const char *group = text;; ++type) {
        const char *groupEnd = strchr(group, ',');
        if (groupEnd == nullptr) {
            groupEnd = group + strlen(group);
        }
        if (type >= ELE_GROUPS) {
            ESI_ERROR("ESI: ruleEleListCreate: more than three groups at '%.256s'", group);
            esiListDestroy(list);
            return nullptr;
        }
        for (const char *p = group; p < groupEnd;) {
            if (isSpace(*p)) {
                ++p;
                continue;
            }
            const char *end = elementEnd(p, groupEnd);
            char *eleText = dupRange(p, end);
            if (eleText == nullptr) {
                esiListDestroy(list);
                return nullptr;
            }
            ESI_DEBUG("ESI: ruleEleListCreate: About to create '%.256s'", eleText);
            RuleEle *ele = ruleEleCreate(type, eleText);
            esiFree(eleText);
            if (ele == nullptr || esiListAddTail(list, ele) == nullptr) {
                esiListDestroy(list);
                return nullptr;
            }
            p = end;
        }
        if (*groupEnd == '\0') {
            break;
        }
        group = groupEnd + 1;
    }
    ESI_DEBUG("ESI: ruleEleListCreate: done");
    return list;
}

// A rule of `type`; a generic one with the elements of `text`. None on an error.
Rule *ruleCreate(int32_t type, const char *text)
{
    auto *rule = static_cast<Rule *>(esiMalloc(sizeof(Rule)));
    if (rule == nullptr) {
        return nullptr;
    }
    rule->type = type;
    if (type == RULE_GENERIC) {
        rule->elements = ruleEleListCreate(text);
        if (rule->elements == nullptr) {
            ruleDestroy(rule);
            return nullptr;
        }
    }
    return rule;
}

// The rules written one after the other in `text`. None on an error: the whole text is then
// invalid.
EsiList *ruleListCreate(const char *text)
{
    EsiList *list = esiListCreate(nullptr, ruleDestroy);
    if (list == nullptr) {
        return nullptr;
    }
    const char *p = text;
    while (*p != '\0') {
        const char *start = p;
        Rule *rule = nullptr;
        if (strncmp(p, "URL", 3) == 0) {
            ESI_DEBUG("ESI: ruleListCreate: adding URL rule");
            rule = ruleCreate(RULE_URL, nullptr);
            p += 3;
        } else if (strncmp(p, "()", 2) == 0) {
            ESI_DEBUG("ESI: ruleListCreate: adding PATH rule");
            rule = ruleCreate(RULE_PATH, nullptr);
            p += 2;
        } else if (*p == '(') {
            const char *close = findClosing(p + 1, ')');
            char *inner = close != nullptr ? dupRange(p + 1, close) : nullptr;
            if (inner != nullptr) {
                ESI_DEBUG("ESI: ruleListCreate: adding generic rule");
                rule = ruleCreate(RULE_GENERIC, inner);
                esiFree(inner);
                p = close + 1;
            }
        } else {
            ESI_ERROR("ESI: ruleListCreate: invalid start of rule at '%.256s'", p);
        }
        if (rule == nullptr || esiListAddTail(list, rule) == nullptr) {
            esiListDestroy(list);
            return nullptr;
        }
        rule->textStart = static_cast<int32_t>(start - text);
        rule->textLength = static_cast<int32_t>(p - start);
    }
    ESI_DEBUG("ESI: ruleListCreate: success");
    return list;
}

void rulesDestroy(Rules *rules)
{
    if (rules == nullptr) {
        return;
    }
    esiFree(rules->path);
    esiFree(rules->text);
    esiListDestroy(rules->rules);
    esiFree(rules);
}

// Rules for `path` from `rulesText`, with no reference yet. None on an error.
Rules *rulesCreate(const char *path, const char *rulesText)
{
    auto *rules = static_cast<Rules *>(esiMalloc(sizeof(Rules)));
    if (rules == nullptr) {
        return nullptr;
    }
    rules->path = esiStrDup(path);
    rules->text = esiStrDup(rulesText);
    rules->rules =
            rules->path != nullptr && rules->text != nullptr ? ruleListCreate(rulesText) : nullptr;
    if (rules->rules == nullptr) {
        rulesDestroy(rules);
        return nullptr;
    }
    rules->size = static_cast<int64_t>(strlen(path) + strlen(rulesText));
    esiUpdateCurTime();
    rules->expireTime = esiGetCurTime() + rulesLifetime;
    return rules;
}

// ---- The rules cache's object functions (called under its lock) ----

const char *rulesGetPath(void *object)
{
    return static_cast<Rules *>(object)->path;
}
int64_t rulesGetSize(void *object)
{
    return static_cast<Rules *>(object)->size;
}
int64_t rulesGetExpireTime(void *object)
{
    return static_cast<Rules *>(object)->expireTime;
}
void rulesIncr(void *object)
{
    ++static_cast<Rules *>(object)->refs;
}
void rulesDecr(void *object)
{
    auto *rules = static_cast<Rules *>(object);
    if (--rules->refs <= 0) {
        rulesDestroy(rules);
    }
}
void *rulesGetObject(void *object)
{
    return static_cast<Rules *>(object)->cacheLink;
}
void rulesSetObject(void *object, EsiCacheEle *element)
{
    static_cast<Rules *>(object)->cacheLink = element;
}

// ---- Computing ----

// True when the value passes the element's value list.
bool ruleEleValueListMatch(const RuleEle *ele, const char *value)
{
    if (ele->values == nullptr) {
        return true;
    }
    bool listed = false;
    for (char **v = ele->values; *v != nullptr && !listed; ++v) {
        listed = strcmp(*v, value) == 0;
    }
    return ele->matchIn != 0 ? listed : !listed;
}

const char *ruleEleValue(const RuleEle *ele, EsiRequest *request)
{
    switch (ele->type) {
    case ELE_QUERY:
        return strcmp(ele->name, "*") == 0 ? esiRequestGetQueryString(request)
                                           : esiRequestGetQueryValue(request, ele->name);
    case ELE_COOKIE:
        return esiRequestGetCookie(request, ele->name);
    default:
        return esiRequestGetHeader(request, ele->name);
    }
}

enum class EleId {
    None,
    Empty,
    Added
};

// Appends the element's ID to `id` (after a ":" when `separate`).
EleId ruleEleGetCacheId(const RuleEle *ele, EsiRequest *request, IdBuffer *id, bool separate,
                        const Explain *explain)
{
    const char *value = ruleEleValue(ele, request);
    if (value == nullptr) {
        if (ele->optional != 0) {
            ESI_DEBUG("ESI: ruleEleGetCacheId: null value, but optional");
            explainf(explain, "  %s '%s': absent, optional: adds nothing", groupName(ele->type),
                     ele->name);
            return EleId::Empty;
        }
        ESI_DEBUG("ESI: ruleEleGetCacheId: null value ... no match");
        explainf(explain, "  %s '%s': absent: the rule gives no ID", groupName(ele->type),
                 ele->name);
        return EleId::None;
    }
    if (!ruleEleValueListMatch(ele, value)) {
        if (ele->optional != 0) {
            ESI_DEBUG("ESI: ruleEleGetCacheId: value mismatch, but optional");
            explainf(explain, "  %s '%s' = '%s': fails its value list, optional: adds nothing",
                     groupName(ele->type), ele->name, value);
            return EleId::Empty;
        }
        ESI_DEBUG("ESI: ruleEleGetCacheId: value mismatch");
        explainf(explain, "  %s '%s' = '%s': fails its value list: the rule gives no ID",
                 groupName(ele->type), ele->name, value);
        return EleId::None;
    }
    if (separate) {
        id->add(':');
    }
    escapeInto(id, ele->name, Escape::Value);
    if (ele->nameOnly != 0) {
        ESI_DEBUG("ESI: ruleEleGetCacheId: return name only");
        explainf(explain, "  %s '%s' = '%s': adds its name only", groupName(ele->type), ele->name,
                 value);
    } else {
        ESI_DEBUG("ESI: ruleEleGetCacheId: return name and value");
        explainf(explain, "  %s '%s' = '%s': adds name and value", groupName(ele->type), ele->name,
                 value);
        id->add('=');
        escapeInto(id, value, Escape::Value);
    }
    return EleId::Added;
}

// Appends the element IDs joined by ":"; false when an element gives none.
bool ruleEleListGetCacheId(const EsiList *elements, EsiRequest *request, IdBuffer *id,
                           const Explain *explain)
{
    bool separate = false;
    for (EsiListElement *e = esiListGetHead(elements); e != nullptr; e = esiListGetNext(e)) {
        switch (ruleEleGetCacheId(static_cast<const RuleEle *>(esiListGetObj(e)), request, id,
                                  separate, explain)) {
        case EleId::None:
            return false;
        case EleId::Added:
            separate = true;
            break;
        case EleId::Empty:
            break;
        }
    }
    return true;
}

// The rule's ID, or none; *isGeneric tells whether a failure lets the next rule try.
char *ruleGetCacheId(const Rule *rule, EsiRequest *request, bool *isGeneric, const Explain *explain)
{
    *isGeneric = rule->type == RULE_GENERIC;
    const char *method = esiRequestGetMethod(request);
    const char *scheme = esiRequestGetScheme(request);
    IdBuffer id;
    escapeInto(&id, method != nullptr ? method : "", Escape::Text);
    id.add('_');
    escapeInto(&id, scheme != nullptr ? scheme : "", Escape::Text);
    id.add('_');
    switch (rule->type) {
    case RULE_URL: {
        ESI_DEBUG("ESI: ruleGetCacheId: full URL");
        const char *url = esiRequestGetFullUrl(request);
        if (url == nullptr) {
            explainf(explain, "  no URL");
            return nullptr;
        }
        escapeInto(&id, url, Escape::Text);
        break;
    }
    case RULE_PATH: {
        ESI_DEBUG("ESI: ruleGetCacheId: URL path");
        const char *path = esiRequestGetUrlPath(request);
        if (path == nullptr || *path == '\0') {
            explainf(explain, "  no URL path");
            return nullptr;
        }
        escapeInto(&id, path, Escape::Text);
        break;
    }
    case RULE_GENERIC: {
        ESI_DEBUG("ESI: ruleGetCacheId: generic rule");
        const char *path = esiRequestGetUrlPath(request);
        if (path == nullptr || *path == '\0') {
            explainf(explain, "  no URL path");
            return nullptr;
        }
        escapeInto(&id, path, Escape::Text);
        id.add('_');
        if (!ruleEleListGetCacheId(rule->elements, request, &id, explain)) {
            return nullptr;
        }
        break;
    }
    default:
        ESI_ERROR("ESI: ruleGetCacheId: invalid rule type");
        return nullptr;
    }
    return id.take();
}

const char *ruleTypeName(int32_t type)
{
    switch (type) {
    case RULE_URL:
        return "URL rule";
    case RULE_PATH:
        return "PATH rule";
    default:
        return "generic rule";
    }
}

// The first ID a rule gives, trying them in order; none when none does.
char *rulesGetCacheId(const Rules *rules, EsiRequest *request, const Explain *explain, int *matched)
{
    int number = 1;
    for (EsiListElement *e = esiListGetHead(rules->rules); e != nullptr;
         e = esiListGetNext(e), ++number) {
        const auto *rule = static_cast<const Rule *>(esiListGetObj(e));
        explainf(explain, "rule %d, %s: %.*s", number, ruleTypeName(rule->type),
                 static_cast<int>(rule->textLength), rules->text + rule->textStart);
        bool isGeneric = false;
        char *id = ruleGetCacheId(rule, request, &isGeneric, explain);
        if (id != nullptr) {
            ESI_DEBUG("ESI: rulesGetCacheId: matched rule number %d; cache id = '%.256s'", number,
                      id);
            explainf(explain, "rule %d gives the cache ID '%s'", number, id);
            if (matched != nullptr) {
                *matched = number;
            }
            return id;
        }
        if (!isGeneric) {
            explainf(explain, "rule %d gives no ID: the search ends", number);
            break;
        }
        explainf(explain, "rule %d gives no ID: the next rule is tried", number);
    }
    ESI_DEBUG("ESI: rulesGetCacheId: no matching rule found");
    explainf(explain, "no rule gives an ID");
    return nullptr;
}

// One bit per hash of a path that rules were stored for, never cleared: most pages never
// bring rules, and their lookups skip the cache's process-wide lock. A bit left by rules
// since evicted or invalidated only sends lookups of its paths to the cache again.
constexpr size_t kFilterBits = 1 << 16;
std::array<std::atomic<uint64_t>, kFilterBits / 64> rulesFilter{};

size_t filterBit(std::string_view path)
{
    uint64_t hash = 14695981039346656037ull; // FNV-1a
    for (const char c : path) {
        hash = (hash ^ static_cast<unsigned char>(c)) * 1099511628211ull;
    }
    return static_cast<size_t>(hash ^ (hash >> 32)) & (kFilterBits - 1);
}

bool filterHas(std::string_view path)
{
    const size_t bit = filterBit(path);
    return (rulesFilter[bit / 64].load(std::memory_order_acquire) >> (bit % 64) & 1u) != 0;
}

void filterAdd(std::string_view path)
{
    const size_t bit = filterBit(path);
    rulesFilter[bit / 64].fetch_or(uint64_t{1} << (bit % 64), std::memory_order_release);
}

// True when no rules can be stored for `path`, counted as the miss a lookup would be; the
// cache's lock is not taken (a store racing with this read only costs one miss).
bool surelyNoRules(EsiCache *cache, std::string_view path)
{
    if (esiCacheGetNumElements(cache) != 0 && filterHas(path)) {
        return false;
    }
    esiCacheCountMiss(cache);
    return true;
}

const char *requestPath(EsiRequest *request)
{
    const char *path = esiRequestGetUrlPath(request);
    return path != nullptr && *path != '\0' ? path : nullptr;
}

} // namespace

int esiRulesInit()
{
    EsiCache *cache = rulesCache.load(std::memory_order_acquire);
    if (cache != nullptr) {
        esiCacheInvalidate(cache);
        return 0;
    }
    cache = esiCacheCreate("rulesCache", rulesGetPath, rulesGetSize, nullptr, rulesGetExpireTime,
                           rulesIncr, rulesDecr, rulesGetObject, rulesSetObject,
                           rulesCacheDefaultMax);
    if (cache == nullptr) {
        ESI_ERROR("ESI: esiRulesInit: unable to create rules cache");
        return -1;
    }
    EsiCache *expected = nullptr;
    if (!rulesCache.compare_exchange_strong(expected, cache, std::memory_order_acq_rel)) {
        // Another initialisation won: use its cache, emptied.
        esiCacheDestroy(cache);
        esiCacheInvalidate(expected);
    }
    return 0;
}

char *esiRulesGetCacheId(EsiRequest *request)
{
    EsiCache *cache = rulesCache.load(std::memory_order_acquire);
    const char *path = requestPath(request);
    if (cache == nullptr || path == nullptr) {
        return nullptr;
    }
    // Most pages never bring rules: no lock for them.
    if (surelyNoRules(cache, path)) {
        ESI_DETAIL("ESI: esiRulesGetCacheId: cache miss; no rule for '%.256s'", path);
        return nullptr;
    }
    auto *rules = static_cast<Rules *>(esiCacheObtainObj(cache, path));
    if (rules == nullptr) {
        ESI_DETAIL("ESI: esiRulesGetCacheId: cache miss; no rule for '%.256s'", path);
        return nullptr;
    }
    char *id = rulesGetCacheId(rules, request, nullptr, nullptr);
    esiCacheReleaseObj(cache, rules);
    if (id != nullptr) {
        ESI_DETAIL("ESI: esiRulesGetCacheId: cache id is '%.256s'", id);
    }
    return id;
}

int esiRulesMayHaveRules(const char *path, size_t length)
{
    EsiCache *cache = rulesCache.load(std::memory_order_acquire);
    if (cache == nullptr || path == nullptr || length == 0) {
        return 0;
    }
    return surelyNoRules(cache, {path, length}) ? 0 : 1;
}

char *esiRulesAddAndGetCacheId(EsiRequest *request, const char *rulesText)
{
    EsiCache *cache = rulesCache.load(std::memory_order_acquire);
    const char *path = requestPath(request);
    ESI_DETAIL("ESI: esiRulesAddAndGetCacheId: URL = '%.256s', rules = '%.256s'",
               esiStrVal(esiRequestGetFullUrl(request)), esiStrVal(rulesText));
    if (cache == nullptr || path == nullptr || rulesText == nullptr) {
        return nullptr;
    }
    // Always the response's own rules, parsed anew: the ID it is stored under must be the
    // one they give, and the store refreshes the entry's expire time.
    Rules *rules = rulesCreate(path, rulesText);
    if (rules == nullptr) {
        return nullptr;
    }
    // Our own reference, taken before the cache can share it. The filter learns the path
    // before the store, so no lookup after the store can skip it.
    rulesIncr(rules);
    filterAdd(path);
    // Replaces the rules stored for the path; a failed store only costs a later miss.
    (void) esiCacheStoreObj(cache, rules);
    char *id = rulesGetCacheId(rules, request, nullptr, nullptr);
    esiCacheReleaseObj(cache, rules);
    if (id != nullptr) {
        ESI_DETAIL("ESI: esiRulesAddAndGetCacheId: cache id is '%.256s'", id);
    }
    return id;
}

char *esiRulesExplainCacheId(EsiRequest *request, const char *rulesText,
                             EsiRulesExplainFunc function, void *argument, int *matchedRule)
{
    if (matchedRule != nullptr) {
        *matchedRule = 0;
    }
    const char *path = requestPath(request);
    if (path == nullptr || rulesText == nullptr) {
        Explain explain{function, argument};
        explainf(&explain, "no URL path: no ID");
        return nullptr;
    }
    Rules *rules = rulesCreate(path, rulesText);
    if (rules == nullptr) {
        return nullptr;
    }
    Explain explain{function, argument};
    char *id = rulesGetCacheId(rules, request, &explain, matchedRule);
    rulesDestroy(rules);
    return id;
}

void esiRulesCacheInvalidate()
{
    esiCacheInvalidate(rulesCache.load(std::memory_order_acquire));
}

long long esiRulesCacheGetNumMisses()
{
    EsiCache *cache = rulesCache.load(std::memory_order_acquire);
    return cache != nullptr ? esiCacheGetNumMisses(cache) : 0;
}

void esiRulesCacheResetCounters()
{
    EsiCache *cache = rulesCache.load(std::memory_order_acquire);
    if (cache != nullptr) {
        esiCacheResetCounters(cache);
    }
}

void esiRulesCacheSetMaxSize(int64_t maxSize)
{
    EsiCache *cache = rulesCache.load(std::memory_order_acquire);
    if (cache != nullptr) {
        esiCacheSetMaxSize(cache, maxSize);
    }
}

int64_t esiRulesCacheGetNumElements()
{
    EsiCache *cache = rulesCache.load(std::memory_order_acquire);
    return cache != nullptr ? esiCacheGetNumElements(cache) : 0;
}

int64_t esiRulesCacheGetNumEvicts()
{
    EsiCache *cache = rulesCache.load(std::memory_order_acquire);
    return cache != nullptr ? esiCacheGetNumEvicts(cache) : 0;
}
