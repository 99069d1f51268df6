/*
 * Holds process-wide settings in atomics and turns configuration texts into numbers. Writers of
 * the install root go through one mutex: a copy is made and published, and only then does the old
 * text go on a list that is never freed, so readers need no lock. The converters share no state;
 * each returns a usable value whatever text it gets and reports through `exact` whether that text
 * was a known form.
 */
#include "vx_global_settings.h"

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "lib_mutex.h"
#include "lib_util.h"
#include "vx_log.h"

std::atomic<int> killWebServerStartUpx{0};
std::atomic<int> fipsEnable{0};
std::atomic<const char *> pluginInstallRoot{nullptr};

namespace
{

// A superseded install-root text. Readers may still hold the old pointer, so it is kept
// (reachable) instead of freed; a reload that names the same directory allocates nothing.
struct RetiredText {
    char *text;
    RetiredText *next;
};

// Guarded by installRootMutex, which setPluginInstallRoot holds across its calls to retire.
RetiredText *retiredTexts = nullptr;
Mutex installRootMutex = {PTHREAD_MUTEX_INITIALIZER};

void retire(const char *text)
{
    if (text == nullptr) {
        return;
    }
    auto *node = static_cast<RetiredText *>(malloc(sizeof(RetiredText)));
    if (node == nullptr) {
        return; // kept by nobody: a leak of one path is better than a dangling reader
    }
    node->text = const_cast<char *>(text);
    node->next = retiredTexts;
    retiredTexts = node;
}

} // namespace

int setPluginInstallRoot(const char *path)
{
    MutexGuard guard(&installRootMutex);
    const char *old = pluginInstallRoot.load(std::memory_order_acquire);
    int result = 1;
    if (path == nullptr) {
        pluginInstallRoot.store(nullptr, std::memory_order_release);
        retire(old);
    } else if (old == nullptr || strcmp(old, path) != 0) {
        // Only the current text is compared, so the roots A, B, A publish three copies, while A, A
        // publishes one.
        char *copy = strdup(path);
        if (copy == nullptr) {
            result = 0;
        } else {
            // The copy is complete before the release store, so a reader that loads the new
            // pointer with acquire also sees its bytes.
            pluginInstallRoot.store(copy, std::memory_order_release);
            retire(old);
        }
    }
    return result;
}

void clearPluginInstallRootForTest()
{
    setPluginInstallRoot(nullptr);
}

namespace
{

// What a converter tells its caller about the text it read.
int tell(int *exact, bool wasExact, int value)
{
    if (exact != nullptr) {
        *exact = wasExact ? 1 : 0;
    }
    return value;
}

} // namespace

int stringToBoolean(const char *text, int *exact)
{
    if (text == nullptr) {
        return tell(exact, true, 0);
    }
    const bool yes = equalsIgnoreCase(text, "True");
    return tell(exact, yes || equalsIgnoreCase(text, "False"), yes ? 1 : 0);
}

int stringToInteger(const char *text, int *exact)
{
    if (text == nullptr) {
        return tell(exact, true, 0);
    }
    // Skips one sign for the exactness test only; strtol still reads from `text`. For " 5" the
    // character tested is the space, so the value is 5 but not exact.
    const char *digits = text + (text[0] == '-' || text[0] == '+' ? 1 : 0);
    char *end = nullptr;
    // strtol sets errno only on failure, so a stale value would make a good number look inexact.
    errno = 0;
    long value = strtol(text, &end, 10);
    const bool whole =
            isdigit(static_cast<unsigned char>(digits[0])) != 0 && *end == '\0' && errno == 0;
    if (end == text) {
        return tell(exact, false, 0);
    }
    // Where long has 64 bits, 3000000000 passes strtol without an error and is clamped here to
    // 2147483647.
    if (value > INT_MAX) {
        return tell(exact, false, INT_MAX);
    }
    if (value < INT_MIN) {
        return tell(exact, false, INT_MIN);
    }
    return tell(exact, whole, static_cast<int>(value));
}

// These warnings carry the parser's prefix: they report a word of the configuration file.
int stringToPortSwitch(const char *text, int *exact)
{
    if (text == nullptr || equalsIgnoreCase(text, "hostheader")) {
        return tell(exact, true, 0);
    }
    if (equalsIgnoreCase(text, "webserverport")) {
        return tell(exact, true, 1);
    }
    // The word goes in raw, since logLog escapes control bytes in the finished message.
    logAt(LOG_WARN, vxCurrentLog(),
          "vx_config_parser: '%s' is not a recognized %s, defaulting to 'HostHeader'", text,
          "AppServerPortPreference");
    return tell(exact, false, 0);
}

int stringToIISPriority(const char *text, int *exact)
{
    if (text == nullptr || equalsIgnoreCase(text, "high")) {
        return tell(exact, true, 0);
    }
    if (equalsIgnoreCase(text, "medium")) {
        return tell(exact, true, 1);
    }
    if (equalsIgnoreCase(text, "low")) {
        return tell(exact, true, 2);
    }
    logAt(LOG_WARN, vxCurrentLog(),
          "vx_config_parser: '%s' is not a recognized IISPluginPriority level, defaulting to "
          "'HIGH'",
          text);
    return tell(exact, false, 0);
}
