// Surrogate-Control parsing: directives with optional values and targets, cut in place in a
// private copy of the header value.
#include "esiControl.h"

#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <type_traits>

#include "esiGroup.h"
#include "esiList.h"
#include "esiUtil.h"

struct EsiControl {
    int64_t createTime;    // seconds since the epoch
    int64_t expireTime;    // create time + 86400 unless "max-age" says otherwise
    char *rules;           // owned; the "cacheid" value, none when absent
    EsiList *dependencies; // of EsiGroupRef, destroy function esiGroupRefDestroy
    uint8_t shouldParse;
    uint8_t shouldCache;
};
static_assert(std::is_trivial_v<EsiControl>);

namespace
{

constexpr int64_t defaultLifetime = 86400;
// A longer max-age is taken as this: a fragment kept for more than a year is a mistake, and
// the sum with the create time can never overflow.
constexpr int64_t maxLifetime = 31536000;

bool isSpace(char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

char *skipSpace(char *p)
{
    while (isSpace(*p)) {
        ++p;
    }
    return p;
}

// The leading decimal digits of `text`, saturating at maxLifetime; 0 without digits.
int64_t lifetimeOf(const char *text)
{
    int64_t seconds = 0;
    for (const char *p = text; *p >= '0' && *p <= '9'; ++p) {
        seconds = seconds * 10 + (*p - '0');
        if (seconds > maxLifetime) {
            return maxLifetime;
        }
    }
    return seconds;
}

// One directive, cut out of the work copy: name, value (none when absent) and target (none
// when absent).
struct Directive {
    const char *name;
    const char *value;
    const char *target;
};

// Reads the directive starting at *position (white space skipped) and moves past it and its
// ",". False for an unclosed quote.
bool nextDirective(char **position, Directive *directive)
{
    char *p = skipSpace(*position);
    char *nameEnd = p + strcspn(p, "=,; \t\n\r\v\f");
    directive->name = p;
    directive->value = nullptr;
    directive->target = nullptr;
    char *valueEnd = nullptr;
    char *targetEnd = nullptr;
    p = skipSpace(nameEnd);
    if (*p == '=') {
        p = skipSpace(p + 1);
        if (*p == '"') {
            char *close = p + 1;
            while (*close != '\0' && !(*close == '"' && close[-1] != '\\')) {
                ++close;
            }
            if (*close == '\0') {
                return false;
            }
            directive->value = p + 1;
            valueEnd = close;
            p = close + 1;
        } else if (*p != '\0') {
            directive->value = p;
            p += strcspn(p, ",; \t\n\r\v\f");
            valueEnd = p;
        }
        p = skipSpace(p);
    }
    if (*p == ';') {
        p = skipSpace(p + 1);
        directive->target = p;
        // The whole target, so that a device name such as "VX-ESI" matches as one word.
        p += strcspn(p, ", \t\n\r\v\f");
        targetEnd = p;
        p = skipSpace(p);
    }
    if (*p == ',') {
        ++p;
    }
    // Everything cut here lies before the scan position.
    *nameEnd = '\0';
    if (valueEnd != nullptr) {
        *valueEnd = '\0';
    }
    if (targetEnd != nullptr) {
        *targetEnd = '\0';
    }
    *position = p;
    return true;
}

// 1 applied or ignored; 0 when the header is to be rejected.
bool applyDirective(EsiControl *control, const Directive &d, bool *noStore)
{
    const bool needsValue = strcmp(d.name, "cacheid") == 0 || strcmp(d.name, "depid") == 0 ||
                            strcmp(d.name, "max-age") == 0 || strcmp(d.name, "content") == 0;
    if (needsValue && d.value == nullptr) {
        ESI_ERROR("ESI: esiControlCreate: no value for '%s'", d.name);
        return false;
    }
    ESI_DEBUG("ESI: esiControlCreate: name='%.256s', value='%.256s'", d.name, esiStrVal(d.value));
    if (strcmp(d.name, "cacheid") == 0) {
        char *rules = esiStrDup(d.value);
        if (rules == nullptr) {
            return false;
        }
        esiFree(control->rules);
        control->rules = rules;
    } else if (strcmp(d.name, "depid") == 0) {
        EsiGroupRef *ref = esiGroupRefCreate(d.value);
        if (ref == nullptr || esiListAddTail(control->dependencies, ref) == nullptr) {
            return false;
        }
    } else if (strcmp(d.name, "no-store") == 0) {
        ESI_DEBUG("ESI: esiControlCreate: no store");
        *noStore = true;
    } else if (strcmp(d.name, "max-age") == 0) {
        control->expireTime = control->createTime + lifetimeOf(d.value);
        if (esiLogEnabled(ESI_LOG_DEBUG)) {
            char text[24];
            snprintf(text, sizeof text, "%" PRId64, control->expireTime);
            esiLog(ESI_LOG_DEBUG, "ESI: esiControlCreate: expire time: %s", text);
        }
    } else if (strcmp(d.name, "content") == 0) {
        ESI_DEBUG("ESI: esiControlCreate: content: %.256s", d.value);
        control->shouldParse = 1;
    } else if (strcmp(d.name, "serial") == 0) {
        ESI_DEBUG("ESI: esiControlCreate: serial");
    } else {
        ESI_WARN("ESI: esiControlCreate: unknown directive: %.256s", d.name);
    }
    return true;
}

} // namespace

EsiControl *esiControlCreate(const void *response, const char *headerValue)
{
    ESI_DEBUG("ESI: esiControlCreate: response=0x%p, header value = %.256s", response,
              esiStrVal(headerValue));
    if (headerValue == nullptr) {
        return nullptr;
    }
    char *work = esiStrDup(headerValue);
    auto *control = static_cast<EsiControl *>(esiMalloc(sizeof(EsiControl)));
    if (control != nullptr) {
        control->dependencies = esiListCreate(nullptr, esiGroupRefDestroy);
    }
    if (work == nullptr || control == nullptr || control->dependencies == nullptr) {
        esiFree(work);
        esiControlDestroy(control);
        return nullptr;
    }
    esiUpdateCurTime();
    control->createTime = esiGetCurTime();
    control->expireTime = control->createTime + defaultLifetime;
    const char *device = esiGetMyName();
    bool noStore = false;
    bool ok = true;
    for (char *p = skipSpace(work); ok && *p != '\0'; p = skipSpace(p)) {
        Directive d;
        if (!nextDirective(&p, &d)) {
            ESI_ERROR("ESI: esiControlCreate: no closing \" in Surrogate-Control header value");
            ok = false;
        } else if (d.name[0] == '\0' && d.value == nullptr && d.target == nullptr) {
            // a stray "," or ";": nothing to apply
        } else if (d.target != nullptr && (device == nullptr || strcmp(d.target, device) != 0)) {
            ESI_DEBUG("ESI: esiControlCreate: skipping '%.256s'; targetted for '%.256s'", d.name,
                      d.target);
        } else {
            ok = applyDirective(control, d, &noStore);
        }
    }
    esiFree(work);
    if (!ok) {
        esiControlDestroy(control);
        return nullptr;
    }
    control->shouldCache = control->rules != nullptr && !noStore ? 1 : 0;
    if (control->shouldCache != 0) {
        ESI_DEBUG("ESI: esiControlCreate: do cache it");
    } else {
        ESI_DEBUG("ESI: esiControlCreate: don't cache it");
    }
    ESI_DEBUG("ESI: esiControlCreate: success");
    return control;
}

void esiControlDestroy(EsiControl *control)
{
    if (control == nullptr) {
        return;
    }
    esiFree(control->rules);
    esiListDestroy(control->dependencies);
    esiFree(control);
}

int esiControlShouldParse(const EsiControl *control)
{
    return control != nullptr && control->shouldParse != 0 ? 1 : 0;
}

int esiControlGetShouldCache(const EsiControl *control)
{
    return control != nullptr && control->shouldCache != 0 ? 1 : 0;
}

void esiControlSetShouldCache(EsiControl *control, int flag)
{
    if (control != nullptr) {
        control->shouldCache = flag != 0 ? 1 : 0;
    }
}

int64_t esiControlGetCreateTime(const EsiControl *control)
{
    return control != nullptr ? control->createTime : 0;
}

int64_t esiControlGetExpireTime(const EsiControl *control)
{
    return control != nullptr ? control->expireTime : 0;
}

const char *esiControlGetRules(const EsiControl *control)
{
    return control != nullptr ? control->rules : nullptr;
}

EsiList *esiControlGetDependencies(const EsiControl *control)
{
    return control != nullptr ? control->dependencies : nullptr;
}
