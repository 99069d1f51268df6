/*
 * Builds, changes and frees one URI record: a copied text, its compiled pattern with score and
 * exact-match number, and two affinity names. uriSetName fills the first four together, while
 * uriSetScore can override the score alone. Getters lend pointers the record still owns, so they
 * last only until that field is replaced or the record destroyed. On a null record, setters and
 * getters give 0 or null.
 */
#include "vx_uri.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <type_traits>

#include "lib_pattern.h"
#include "vx_log.h"
#include "vx_memory.h"

struct Uri {
    char *name;           // the pattern text, owned
    char *affinityCookie; // owned; "JSESSIONID" at creation
    int32_t score;
    int32_t exactMatch;
    Pattern *pattern;  // of the name
    char *affinityURL; // owned; "jsessionid" at creation
};
// calloc and free run no constructors or destructors, so a member such as std::string must not be
// added.
static_assert(std::is_trivial_v<Uri>);

namespace
{

int replaceText(char **field, const char *text)
{
    return text != nullptr ? vxReplaceCopy(field, text) : 0;
}

} // namespace

Uri *uriCreate()
{
    // Zeroed memory leaves every pointer null, so uriDestroy can take a half-built record.
    auto *uri = static_cast<Uri *>(calloc(1, sizeof(Uri)));
    if (uri != nullptr) {
        uri->affinityCookie = strdup("JSESSIONID");
        uri->affinityURL = strdup("jsessionid");
        if (uri->affinityCookie == nullptr || uri->affinityURL == nullptr) {
            uriDestroy(uri);
            uri = nullptr;
        }
    }
    if (uri == nullptr) {
        VX_ERROR("vx_uri: uriCreate: Failed to create uri");
    }
    return uri;
}

int uriSetName(Uri *uri, const char *text)
{
    if (uri == nullptr || text == nullptr) {
        return 0;
    }
    // The old state goes first, so a failure below never leaves an old pattern or score beside a
    // new text.
    free(uri->name);
    uri->name = nullptr;
    patternDestroy(uri->pattern);
    uri->pattern = nullptr;
    uri->score = 0;
    uri->exactMatch = 0;
    uri->name = strdup(text);
    if (uri->name == nullptr) {
        VX_ERROR("vx_uri: uriSetName: Failed to copy the name");
        return 0;
    }
    int score = 0;
    int exact = 0;
    uri->pattern = patternCreate(text, &score, &exact);
    // The name stays set here, with a null pattern and score 0.
    if (uri->pattern == nullptr) {
        return 0;
    }
    uri->score = score;
    uri->exactMatch = exact;
    VX_TRACE("vx_uri: uriSetName: Setting the name %s with score %d, exact match %d",
             text != nullptr ? text : "(null)", score, exact);
    return 1;
}

int uriSetAffinityCookie(Uri *uri, const char *name)
{
    return uri != nullptr ? replaceText(&uri->affinityCookie, name) : 0;
}

int uriSetAffinityURL(Uri *uri, const char *name)
{
    return uri != nullptr ? replaceText(&uri->affinityURL, name) : 0;
}

const char *uriGetName(const Uri *uri)
{
    return uri != nullptr ? uri->name : nullptr;
}

const char *uriGetAffinityCookie(const Uri *uri)
{
    return uri != nullptr ? uri->affinityCookie : nullptr;
}

const char *uriGetAffinityURL(const Uri *uri)
{
    return uri != nullptr ? uri->affinityURL : nullptr;
}

int uriGetScore(const Uri *uri)
{
    return uri != nullptr ? uri->score : 0;
}

int uriSetScore(Uri *uri, int score)
{
    if (uri == nullptr) {
        return 0;
    }
    // Lasts until the next uriSetName. A group holding the URI is not re-sorted, so set the score
    // before uriGroupAddUri.
    uri->score = score;
    return 1;
}

int uriGetExactMatch(const Uri *uri)
{
    return uri != nullptr ? uri->exactMatch : 0;
}

const Pattern *uriGetPattern(const Uri *uri)
{
    return uri != nullptr ? uri->pattern : nullptr;
}

int uriDestroy(Uri *uri)
{
    if (uri != nullptr) {
        free(uri->name);
        free(uri->affinityCookie);
        patternDestroy(uri->pattern);
        free(uri->affinityURL);
        free(uri);
    }
    return 1;
}
