/*
 * Loads a TLS toolkit and its key-management library at run time, binds their functions into
 * global pointers and prepares toolkit environments from security configurations.
 * loadSecurityLibrary has to succeed before initializeSecurity can do its work; that opens an
 * environment, applies key database, token, protocol and FIPS settings, registers the socket
 * callbacks and initializes the environment last. While the key database is being set, a shipped
 * database may have its password expiry removed through the key-management functions. loadMutex
 * covers loading and binding, resetMutex covers the password reset settings, and the two are not
 * held together. During a connection the toolkit does its socket reads and writes through the
 * plugin callbacks, which take their time-out from the user data block.
 */
#include "lib_security.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dlfcn.h>
#include <mutex>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include "lib_rio.h"
#include "lib_security_config.h"
#include "vx_global_settings.h"
#include "vx_log.h"

// Goes to 1 only at the very end of a successful load, so 1 means that every required pointer is
// bound. Optional pointers may still be null at that point.
std::atomic<int32_t> securityLibraryLoaded{0};
// Goes to 1 after the first BXTKM_Init call whatever that call returned. The code here reads and
// writes it under resetMutex.
std::atomic<int32_t> km_initialized{0};

// Its address is handed to the toolkit, so it has static storage: a local variable in
// initializeSecurity would be gone by the time a connection does its I/O.
bxt_iocallback plugin_iocallback = {};

namespace
{

constexpr const char *toolkitName = "libbxt8ssl_64.so";
constexpr const char *keyManagementName = "libbxt8km_64.so";

std::mutex loadMutex; // loading and binding, from whichever thread parses a configuration
// Both handles are set only when a load has succeeded completely. They are not closed afterwards,
// which keeps the bound function pointers valid.
void *bxtLib = nullptr;
void *bxtLibKM = nullptr;
std::atomic<bool> libpathUpdated{false};

// One row per bound function. `required` rows are checked in table order, as the log tells
// them; a key-management row names the line logged when it is missing.
struct Binding {
    const char *name;
    bool keyManagement;
    bool required;
    const char *missingLine;
    // Each row carries its own pair of captureless lambdas, which convert to plain function
    // pointers. That lets one constant table write and test globals of different function types;
    // storing null unbinds the row.
    void (*store)(void *symbol);
    bool (*present)();
};

// decltype casts the untyped dlsym result to the exact type of the target pointer, so a row cannot
// be stored through the wrong signature.
#define VX_BIND_(pointer, symbol, km, req, line)                                                   \
    Binding                                                                                        \
    {                                                                                              \
        symbol, km, req, line, [](void *s) { pointer = reinterpret_cast<decltype(pointer)>(s); },  \
                [] { return pointer != nullptr; }                                                  \
    }

// Rows with `required` false may stay null after a successful load, so their callers test them
// first, as setEnum and bxt_error do. A key-management row needs a non-null line, because
// loadSecurityLibrary prints it with "%s". For example, a toolkit without bxt_strerror is
// rejected, while a library without BXTKM_Init loads and merely loses the expiry reset.
const Binding bindings[] = {
        VX_BIND_(r_bxt_environment_open, "bxt_environment_open", false, true, nullptr),
        VX_BIND_(r_bxt_environment_close, "bxt_environment_close", false, true, nullptr),
        VX_BIND_(r_bxt_environment_init, "bxt_environment_init", false, true, nullptr),
        VX_BIND_(r_bxt_secure_soc_open, "bxt_secure_soc_open", false, true, nullptr),
        VX_BIND_(r_bxt_secure_soc_init, "bxt_secure_soc_init", false, true, nullptr),
        VX_BIND_(r_bxt_secure_soc_close, "bxt_secure_soc_close", false, true, nullptr),
        VX_BIND_(r_bxt_secure_soc_read, "bxt_secure_soc_read", false, true, nullptr),
        VX_BIND_(r_bxt_secure_soc_write, "bxt_secure_soc_write", false, true, nullptr),
        VX_BIND_(r_bxt_attribute_set_numeric_value, "bxt_attribute_set_numeric_value", false, true,
                 nullptr),
        VX_BIND_(r_bxt_attribute_get_numeric_value, "bxt_attribute_get_numeric_value", false, true,
                 nullptr),
        VX_BIND_(r_bxt_attribute_set_buffer, "bxt_attribute_set_buffer", false, true, nullptr),
        VX_BIND_(r_bxt_attribute_get_buffer, "bxt_attribute_get_buffer", false, true, nullptr),
        VX_BIND_(r_bxt_strerror, "bxt_strerror", false, true, nullptr),
        VX_BIND_(r_bxt_attribute_set_callback, "bxt_attribute_set_callback", false, true, nullptr),
        VX_BIND_(r_bxt_attribute_get_cert_info, "bxt_attribute_get_cert_info", false, true,
                 nullptr),
        VX_BIND_(r_bxt_secure_soc_misc, "bxt_secure_soc_misc", false, false, nullptr),
        VX_BIND_(r_bxt_get_last_validation_error, "bxt_get_last_validation_error", false, false,
                 nullptr),
        VX_BIND_(r_bxt_attribute_set_enum, "bxt_attribute_set_enum", false, false, nullptr),
        VX_BIND_(r_bxt_attribute_get_enum, "bxt_attribute_get_enum", false, false, nullptr),
        VX_BIND_(r_bxt_changepw, "BXTKM_ChangeKeyDbPwd", true, false,
                 "lib_security: loadSecurityLibrary: CHGPW r_bxt_changepw or undefined"),
        VX_BIND_(r_bxt_kminit, "BXTKM_Init", true, false,
                 "lib_security: loadSecurityLibrary: CHGPW r_bxt_kminit undefined"),
        VX_BIND_(r_bxt_checkexpiry, "BXTKM_GetKeyDbPwdExpireTime", true, false,
                 "lib_security: loadSecurityLibrary: CHGPW r_bxt_checkexpiry or undefined"),
};
#undef VX_BIND_

// Callers hold loadMutex, since this writes the same globals that a load fills.
void unbindAll()
{
    for (const Binding &b : bindings) {
        b.store(nullptr);
    }
}

// None shows as "-" in a log line; an empty text stays empty.
const char *noneAsDash(const char *text)
{
    return text != nullptr ? text : "-";
}

// None and empty both show as "-".
const char *orDash(const char *text)
{
    return text != nullptr && *text != '\0' ? text : "-";
}

bool isEmpty(const char *text)
{
    return text == nullptr || *text == '\0';
}

// Why a library did not load: its full path and the dynamic loader's message.
struct LoadFailure {
    // Sized for the longest path plus a reason: a path of 4095 characters and ": " leave 502
    // characters for the loader's message. Longer messages are cut by snprintf, not overrun.
    char text[4600];
};

// "<directory>/<sub><name>" opened by absolute path; none when it is not there, with the
// reason in `failure`.
void *openLibrary(const char *directory, const char *sub, const char *name, LoadFailure &failure)
{
    char path[4096];
    int n = snprintf(path, sizeof path, "%s/%s%s", directory, sub, name);
    // snprintf returns the length it wanted to write, so a value of 4096 or more means the path
    // was cut. Opening a cut path could hit a different file, hence the early return.
    if (n < 0 || static_cast<size_t>(n) >= sizeof path) {
        snprintf(failure.text, sizeof failure.text, "%s/%s%s: the path is too long", directory, sub,
                 name);
        return nullptr;
    }
    // RTLD_NOW resolves undefined functions right away, so an unresolvable one fails here and not
    // at its first call. RTLD_GLOBAL offers this library's symbols to libraries loaded after it,
    // which matters because the key-management library is opened before the toolkit.
    void *handle = dlopen(path, RTLD_NOW | RTLD_GLOBAL);
    if (handle == nullptr) {
        // dlerror hands out the latest message and clears it, so it is read once, directly after
        // the failed dlopen and before the next loader call.
        const char *why = dlerror();
        why = why != nullptr ? why : "the dynamic loader gave no reason";
        // The loader's message names the path when the file itself is at fault, a missing
        // dependency's name otherwise.
        if (strstr(why, path) != nullptr) {
            snprintf(failure.text, sizeof failure.text, "%s", why);
        } else {
            snprintf(failure.text, sizeof failure.text, "%s: %s", path, why);
        }
        VX_DEBUG("lib_security: loadSecurityLibrary: %s", failure.text);
    }
    return handle;
}

// The lib64 folder first; a failure names the file that is there (the lib64 one when
// neither is).
void *openInToolkitDirectory(const char *directory, const char *name, LoadFailure &failure)
{
    void *handle = openLibrary(directory, "lib64/", name, failure);
    if (handle != nullptr) {
        return handle;
    }
    // The second attempt reports into its own buffer, so the lib64 reason is still there if the
    // flat file turns out not to exist.
    LoadFailure flat{};
    handle = openLibrary(directory, "", name, flat);
    char path[4096];
    int n = snprintf(path, sizeof path, "%s/%s", directory, name);
    // Suppose lib64 has no such file and the flat file exists but lacks a dependency: the flat
    // reason replaces "not found", which would mislead. Without a flat file, or with a path too
    // long to test, the lib64 reason stays.
    if (handle == nullptr && n > 0 && static_cast<size_t>(n) < sizeof path &&
        access(path, F_OK) == 0) {
        failure = flat;
    }
    return handle;
}

// ---- Calls through optional functions ----

int setEnum(void *handle, int id, int value)
{
    // A toolkit without this optional function yields SECURITY_FUNCTION_MISSING, which callers
    // handle like any other toolkit return code instead of calling through a null pointer.
    return r_bxt_attribute_set_enum != nullptr ? r_bxt_attribute_set_enum(handle, id, value)
                                               : SECURITY_FUNCTION_MISSING;
}

int setBuffer(void *handle, int id, const char *value)
{
    // Null is turned into an empty text, so setKeyDatabase can pass on a configuration that names
    // no key database.
    return r_bxt_attribute_set_buffer != nullptr
                   ? r_bxt_attribute_set_buffer(handle, id, value != nullptr ? value : "", 0)
                   : SECURITY_FUNCTION_MISSING;
}

// ---- The key database password reset ----

std::mutex resetMutex; // the settings below and the marks of databases already handled
// Both passwords are heap copies owned by this file. They are replaced by securitySetKeyDbReset
// and overwritten before they are freed; null or empty in either one switches the expiry reset
// off.
char *knownPassword = nullptr;
char *temporaryPassword = nullptr;
// Compared for equality with the expiry a database reports, so it identifies the shipped database
// and is not a limit.
int64_t shippedExpiry = 0;
bool startupPass = false;
// A singly linked list in which each node owns its copy of the path. Paths are compared as text,
// so two spellings of one file count as two databases.
struct Handled {
    char *path;
    Handled *next;
};
Handled *handledKeyDbs = nullptr;

void wipeFree(char *secret)
{
    if (secret != nullptr) {
        // explicit_bzero is used because a plain memset directly before free may be optimized
        // away, leaving the password in freed memory.
        explicit_bzero(secret, strlen(secret));
        free(secret);
    }
}

// True the first time `keyring` is seen in this process (it is remembered then).
bool firstTimeFor(const char *keyring)
{
    // The caller holds resetMutex. The mark is made before the reset is attempted, so a database
    // whose reset fails is not tried again either.
    for (Handled *h = handledKeyDbs; h != nullptr; h = h->next) {
        if (strcmp(h->path, keyring) == 0) {
            return false;
        }
    }
    auto *h = static_cast<Handled *>(malloc(sizeof(Handled)));
    char *copy = strdup(keyring);
    if (h == nullptr || copy == nullptr) {
        // Either allocation may have succeeded alone; free accepts null, so both are released
        // without asking which one it was.
        free(h);
        free(copy);
        return false; // without the mark a later pass could repeat it: rather not reset at all
    }
    h->path = copy;
    h->next = handledKeyDbs;
    handledKeyDbs = h;
    return true;
}

int changePassword(const char *keyring, const char *from, const char *to)
{
    return r_bxt_changepw(keyring, from, to, 0);
}

// The shipped key database carries a password expiry; moving it to a temporary password and
// back without expiry removes it. Only a database that answers the shipped stamp under the
// known password is touched, once per process, on the start-up pass.
void resetShippedKeyDbExpiry(const char *keyring)
{
    if (r_bxt_kminit == nullptr || r_bxt_checkexpiry == nullptr || r_bxt_changepw == nullptr) {
        VX_DEBUG("lib_security: setBxtEnvironment: CHGPW: key management functions missing; no "
                 "expiry change on %s",
                 keyring);
        return;
    }
    // Held until the function returns, through all the key-management calls. Two threads therefore
    // cannot interleave their password changes, and securitySetKeyDbReset cannot free the
    // passwords while they are in use here.
    std::lock_guard<std::mutex> hold(resetMutex);
    // firstTimeFor has to stay the last condition because it records the database. A pass without
    // passwords, or outside start-up, stops before it and leaves the database eligible for a later
    // pass.
    if (isEmpty(knownPassword) || isEmpty(temporaryPassword) || !startupPass ||
        !firstTimeFor(keyring)) {
        VX_DEBUG("lib_security: setBxtEnvironment: CHGPW: No expiry change needed on %s", keyring);
        return;
    }
    if (km_initialized.load() == 0) {
        int rc = r_bxt_kminit();
        VX_DEBUG("lib_security: setBxtEnvironment: CHGPW: BXTKM_Init() returned %d", rc);
        // Stored even when rc is not 0, so initialization is attempted once per process. A failure
        // is only logged, and the expiry query below runs in either case.
        km_initialized.store(1);
    }
    int64_t expiry = 0;
    int rc = r_bxt_checkexpiry(keyring, knownPassword, &expiry);
    if (rc != 0) {
        // Most likely not the shipped database (its password is another): leave it alone.
        VX_DEBUG("lib_security: setBxtEnvironment: CHGPW: Couldn't determine expiry for %s, %d",
                 keyring, rc);
        return;
    }
    VX_DEBUG("lib_security: setBxtEnvironment: CHGPW: Expiry for %s, %lld", keyring,
             static_cast<long long>(expiry));
    // Only an exact match counts: with a shipped expiry of 5000, a database that answers 0 or 5001
    // keeps its password and its expiry. One whose expiry was already removed or altered is thus
    // left alone.
    if (expiry != shippedExpiry) {
        VX_DEBUG("lib_security: setBxtEnvironment: CHGPW: No expiry change needed on %s", keyring);
        return;
    }
    VX_DEBUG("lib_security: setBxtEnvironment: CHGPW: resetting expiry on %s", keyring);
    // From a success here until the change back succeeds, the database can only be opened with the
    // temporary password, so no early return may be placed between the two steps.
    rc = changePassword(keyring, knownPassword, temporaryPassword);
    if (rc != 0) {
        VX_DEBUG("lib_security: setBxtEnvironment: CHGPW : Couldn't remove expiry from keystore "
                 "'%s',  maybe it's not the GA one, %d:%s",
                 keyring, rc, securityErrorText(rc));
        return; // still under the known password: nothing to change back
    }
    // Back to the known password; once more if that fails, since the database is unusable
    // under the temporary one.
    rc = changePassword(keyring, temporaryPassword, knownPassword);
    if (rc != 0) {
        rc = changePassword(keyring, temporaryPassword, knownPassword);
    }
    if (rc != 0) {
        VX_ERROR("lib_security: setBxtEnvironment: CHGPW: the key database %s could not be "
                 "changed back to its password after the expiry reset: %s (bxt rc = %d)",
                 keyring, securityErrorText(rc), rc);
    }
}

// Returns false in every case so that setters can end in `rc == 0 || failWith(rc)`, which logs
// only when the code is not 0.
bool failWith(int code)
{
    logSSLError(code);
    return false;
}

// The toolkit hands the callbacks its copy without a length: a connection's handshake starts
// only once that copy is known to hold the whole block (bxtUserDataBlock).
int64_t userDataTimeout(const void *userData)
{
    if (userData == nullptr) {
        return 0; // called before the block was set: no time-out
    }
    int64_t seconds = 0;
    // Reads bytes 8 to 15 of the block, so the block must be at least 16 bytes long with the
    // time-out in native byte order. memcpy avoids assuming that the toolkit's copy is aligned for
    // an int64_t.
    memcpy(&seconds, static_cast<const char *>(userData) + 8, sizeof seconds);
    return seconds;
}

} // namespace

// ---- Loading ----

void updateOSLibpath(const char *directory)
{
    // A null directory is tested first and does not use up the one attempt. Once the flag is
    // exchanged the attempt counts, even if a later step in this function fails.
    if (directory == nullptr || libpathUpdated.exchange(true)) {
        return; // once per process: the value never grows
    }
    const char *name = "LD_LIBRARY_PATH";
    const char *old = getenv(name);
    char folder[4096];
    int n = snprintf(folder, sizeof folder, "%s/%s", directory, "lib64");
    if (n < 0 || static_cast<size_t>(n) >= sizeof folder) {
        return;
    }
    if (old != nullptr) {
        // Already there as one of the colon-separated entries: nothing to add.
        const size_t len = strlen(folder);
        // A hit counts only as a whole entry. With folder "/opt/tk/lib64" and old value
        // "/usr/opt/tk/lib64:/opt/tk/lib64x", the first hit follows an 'r' and the second is
        // followed by an 'x', so neither counts and the folder is added. The folder text ends in
        // "/lib64" and so is never empty, which means the step by len always moves forward and
        // stays inside the string.
        for (const char *at = old; (at = strstr(at, folder)) != nullptr; at += len) {
            if ((at == old || at[-1] == ':') && (at[len] == '\0' || at[len] == ':')) {
                return;
            }
        }
    }
    // sizeof on the literal already counts the terminating NUL, and the extra 1 is the colon
    // before the old value. With a folder of 13 characters and an old value "/a" this gives 13 +
    // 15 + 3 = 31 bytes for a text of 30 characters.
    size_t size = strlen(folder) + sizeof ":/usr/lib:/lib" + (old != nullptr ? strlen(old) + 1 : 0);
    char *value = static_cast<char *>(malloc(size));
    if (value == nullptr) {
        if (old == nullptr) {
            VX_ERROR("lib_security: updateOSLibpath: Setting the LD_LIBRARY_PATH for BXT failed.");
        } else {
            VX_ERROR("lib_security: updateOSLibpath: Setting the LD_LIBRARY_PATH for BXT failed, "
                     "could not append /usr/lib.");
        }
        return;
    }
    if (old == nullptr) {
        snprintf(value, size, "%s:/usr/lib:/lib", folder);
    } else {
        // The toolkit's folder goes in front and the old entries keep their order at the end, so
        // the toolkit's libraries are found before others of the same name.
        snprintf(value, size, "%s:/usr/lib:/lib:%s", folder, old);
    }
    // glibc's loader takes this variable from the environment at program start, so the new value
    // serves programs started from this process. The two libraries themselves are opened by
    // absolute path.
    if (setenv(name, value, 1) != 0) {
        VX_ERROR("lib_security: updateOSLibpath: setenv failed rc=%d", errno);
    } else {
        const char *now = getenv(name);
        if (now == nullptr || strcmp(now, value) != 0) {
            VX_DEBUG("lib_security: updateOSLibpath: Could not set the path to the libraries.");
            VX_DEBUG("lib_security: updateOSLibpath: Use the operating system to set %s to %s.",
                     name, value);
            VX_DEBUG("lib_security: updateOSLibpath: OS reporting %s", noneAsDash(now));
        }
    }
    // setenv keeps its own copy, unlike putenv, so the buffer can be released on both outcomes.
    free(value);
}

bool loadSecurityLibrary(const char *directory)
{
    std::lock_guard<std::mutex> hold(loadMutex);
    // Tested under the lock, so a thread that waited while another one loaded returns here and
    // does not bind again. After the first success the directory argument no longer matters, not
    // even a null one.
    if (securityLibraryLoaded.load(std::memory_order_acquire) == 1) {
        return true;
    }
    VX_DEBUG("lib_security: loadSecurityLibrary: In load security library");
    if (directory == nullptr) {
        return false;
    }
    updateOSLibpath(directory);
    // The key-management library first: a toolkit that depends on it finds it by soname.
    LoadFailure kmFailure{};
    LoadFailure libFailure{};
    void *km = openInToolkitDirectory(directory, keyManagementName, kmFailure);
    void *lib = openInToolkitDirectory(directory, toolkitName, libFailure);
    // Both libraries have been tried by now. If both failed, only the toolkit is reported as an
    // error; the key-management reason remains in the debug log.
    if (lib == nullptr) {
        VX_ERROR("lib_security: loadSecurityLibrary: Failed to load bxt library from %s: %s",
                 directory, libFailure.text);
        if (km != nullptr) {
            dlclose(km);
        }
        return false;
    }
    if (km == nullptr) {
        VX_ERROR("lib_security: loadSecurityLibrary: Failed to load key management library "
                 "from %s: %s",
                 directory, kmFailure.text);
        dlclose(lib);
        return false;
    }
    for (const Binding &b : bindings) {
        // A symbol that is not found is stored as null, so each row is overwritten and no pointer
        // from an earlier attempt survives.
        b.store(dlsym(b.keyManagement ? km : lib, b.name));
    }
    // A separate pass after all rows are stored; the first required row without a function is
    // named and ends the load.
    for (const Binding &b : bindings) {
        if (b.required && !b.present()) {
            VX_ERROR("lib_security: loadSecurityLibrary: %s function undefined", b.name);
            // Nothing half-bound stays behind: the next secure transport tries afresh.
            unbindAll();
            // Closed only after unbindAll, so no global is left pointing into code that may just
            // have been unmapped.
            dlclose(lib);
            dlclose(km);
            return false;
        }
    }
    // Optional toolkit functions that are absent go unlogged here; only key-management rows have a
    // line to print.
    for (const Binding &b : bindings) {
        if (b.keyManagement && !b.present()) {
            VX_DEBUG("%s", b.missingLine);
        }
    }
    bxtLib = lib;
    bxtLibKM = km;
    // Must remain the last store. The release order pairs with the acquire load in
    // setBxtEnvironment, so a thread that reads 1 there also sees the pointers stored above,
    // without taking loadMutex.
    securityLibraryLoaded.store(1, std::memory_order_release);
    return true;
}

// Nothing is closed and the answer is still 1. Unmapping the libraries would leave the bound
// pointers dangling for any thread still using a connection.
int unloadSecurityLibrary()
{
    VX_DEBUG("lib_security: unloadSecurityLibrary: the security library stays loaded");
    return 1;
}

// ---- Environments ----

namespace
{

// Opens the environment of `config` and stores its handle there; none, logged, on failure.
void *openEnvironment(HtSecurityConfig *config)
{
    void *env = nullptr;
    int rc = r_bxt_environment_open(&env);
    VX_DEBUG("lib_security: setBxtEnvironment: r_bxt_environment_open() rc=%d; env_handle=%p", rc,
             env);
    // A return code of 0 with a null handle is treated as a failure too, because each later step
    // needs the handle.
    if (rc != 0 || env == nullptr) {
        logSSLError(rc);
        return nullptr;
    }
    // From here on the configuration holds the handle. Steps of setBxtEnvironment that fail later
    // return with it still stored there, and initializeSecurity reads it back from the
    // configuration.
    htsecurityConfigSetEnvHandle(config, env);
    return env;
}

// The version text is a toolkit buffer: a pointer and a length, not NUL-terminated.
void logToolkitVersion(void *env)
{
    char *version = nullptr;
    int length = 0;
    // Only informative: when the version cannot be read, an error is logged and the set-up goes
    // on.
    int rc = r_bxt_attribute_get_buffer(env, BXT_LIB_VERSION_TEXT, &version, &length);
    if (rc == 0 && version != nullptr && length > 0) {
        VX_DEBUG("lib_security: setBxtEnvironment: show Bxtlib version =%.*s= ", length, version);
    } else {
        VX_ERROR("lib_security: setBxtEnvironment: can't determine the Bxtlib version =%d=%s= ", rc,
                 securityErrorText(rc));
    }
}

// Gives a text setting to the toolkit when there is one; false, logged, when it is refused.
bool setIfGiven(void *env, int id, const char *value)
{
    if (isEmpty(value)) {
        return true;
    }
    int rc = setBuffer(env, id, value);
    return rc == 0 || failWith(rc);
}

// The key database of `config`: file (after the shipped database's expiry reset), password,
// certificate label and stash file.
bool setKeyDatabase(void *env, const HtSecurityConfig *config)
{
    const char *keyring = htsecurityConfigGetKeyring(config);
    if (!isEmpty(keyring)) {
        // Done before this environment is told of the file, so the change to the temporary
        // password and back is over by the time the file is set below.
        resetShippedKeyDbExpiry(keyring);
    }
    // Set even when no key database is configured, unlike the password, label and stash file,
    // which are skipped when empty.
    int rc = setBuffer(env, BXT_KEYRING_FILE, keyring);
    VX_DEBUG("lib_security: setBxtEnvironment: BXT_KEYRING_FILE rc=%d; ssl_value=%s", rc,
             noneAsDash(keyring));
    if (rc != 0) {
        return failWith(rc);
    }
    const char *password = htsecurityConfigGetPassword(config);
    if (!isEmpty(password)) {
        rc = setBuffer(env, BXT_KEYRING_PW, password);
        // Only the return code is logged here; the file, label and stash settings show their
        // values, the password does not.
        VX_DEBUG("lib_security: setBxtEnvironment: BXT_KEYRING_PW rc=%d", rc);
        if (rc != 0) {
            return failWith(rc);
        }
    }
    const char *label = htsecurityConfigGetCertLabel(config);
    VX_DEBUG("lib_security: setBxtEnvironment: BXT_KEYRING_LABEL=%s", orDash(label));
    if (!setIfGiven(env, BXT_KEYRING_LABEL, label)) {
        return false;
    }
    const char *stash = htsecurityConfigGetStashfile(config);
    VX_DEBUG("lib_security: setBxtEnvironment: BXT_KEYRING_STASH_FILE=%s", orDash(stash));
    return setIfGiven(env, BXT_KEYRING_STASH_FILE, stash);
}

// The key lives on a PKCS#11 token: its driver, the token (what comes before the first colon
// of the label, "token:certificate"), its password and the hardware cipher settings.
bool setPkcsToken(void *env, const char *label, const char *pkcsDriver, const char *pkcsPassword)
{
    if (!setIfGiven(env, BXT_PKCS11_DRIVER_PATH, pkcsDriver)) {
        return false;
    }
    VX_DEBUG("lib_security: setBxtEnvironment: htsecurityConfigGetCertLabel: %s", orDash(label));
    if (!isEmpty(label)) {
        char token[1024];
        // strcspn counts the characters before the first colon: "hsm:web" gives n = 3 and the
        // token "hsm", and a label without a colon is taken whole. More than 1023 characters are
        // cut so that the NUL still fits.
        size_t n = strcspn(label, ":");
        n = n < sizeof token - 1 ? n : sizeof token - 1;
        memcpy(token, label, n);
        token[n] = '\0';
        int rc = setBuffer(env, BXT_PKCS11_TOKEN_LABEL, token);
        VX_DEBUG("lib_security: setBxtEnvironment: BXT_PKCS11_TOKEN_LABEL=%s", token);
        if (rc != 0) {
            return failWith(rc);
        }
    }
    if (!setIfGiven(env, BXT_PKCS11_TOKEN_PWD, pkcsPassword)) {
        return false;
    }
    VX_DEBUG("lib_security: setBxtEnvironment: BXT_PKCS11_SYMMETRIC_CIPHER_ON");
    // A refusal here is passed over; the accelerator setting below alone decides the result of the
    // function.
    if (setEnum(env, BXT_PKCS11_SYMMETRIC_CIPHER, BXT_PKCS11_SYMMETRIC_CIPHER_ON) == 0) {
        VX_DEBUG("lib_security: setBxtEnvironment: BXT_ACCELERATOR_NCIPHER_NF_ON");
    }
    int rc = setEnum(env, BXT_ACCELERATOR_NCIPHER_NF, BXT_ACCELERATOR_NCIPHER_NF_ON);
    return rc == 0 || failWith(rc);
}

// No token: the cipher hardware and the crypto offload stay off.
bool setNoPkcsToken(void *env)
{
    VX_DEBUG("lib_security: setBxtEnvironment: BXT_PKCS11_SYMMETRIC_CIPHER_OFF");
    // The reverse of the token case: the accelerator result only affects the log, and the crypto
    // offload setting decides success.
    if (setEnum(env, BXT_ACCELERATOR_NCIPHER_NF, BXT_ACCELERATOR_NCIPHER_NF_OFF) == 0) {
        VX_DEBUG("lib_security: setBxtEnvironment: BXT_ACCELERATOR_NCIPHER_NF_OFF");
    }
    int rc = setEnum(env, BXT_CRYPTO_OFFLOAD, BXT_CRYPTO_OFFLOAD_OFF);
    return rc == 0 || failWith(rc);
}

} // namespace

bool setBxtEnvironment(HtSecurityConfig *config, const char *pkcsDriver, const char *pkcsPassword)
{
    // This check lets the code below call required functions without testing the pointers for
    // null. Optional ones still go through their wrappers.
    if (config == nullptr || securityLibraryLoaded.load(std::memory_order_acquire) == 0) {
        return false;
    }
    void *env = openEnvironment(config);
    if (env == nullptr) {
        return false;
    }
    logToolkitVersion(env);
    if (!setKeyDatabase(env, config)) {
        return false;
    }
    VX_DEBUG("lib_security: setBxtEnvironment: BXT_PKCS11_DRIVER_PATH=%s", orDash(pkcsDriver));
    // The presence of a driver path alone selects the token set-up; without one, a given token
    // password is ignored.
    if (isEmpty(pkcsDriver)) {
        return setNoPkcsToken(env);
    }
    // The same label was already set whole as the keyring label in setKeyDatabase; here only its
    // part before the colon becomes the token label.
    return setPkcsToken(env, htsecurityConfigGetCertLabel(config), pkcsDriver, pkcsPassword);
}

bool bxtEnvironmentInitialize(HtSecurityConfig *config)
{
    void *env = htsecurityConfigGetEnvHandle(config);
    // A configuration without an environment and an unbound function give the same code, so both
    // are logged and refused like a toolkit failure.
    int rc = env != nullptr && r_bxt_environment_init != nullptr ? r_bxt_environment_init(env)
                                                                 : SECURITY_FUNCTION_MISSING;
    if (rc != 0) {
        logSSLError(rc);
        return false;
    }
    return true;
}

// Returns false when the environment, a requested FIPS mode, the callbacks or the final
// initialization fail. Refused protocol versions and signature algorithms are only logged, and the
// set-up continues with whatever the toolkit accepted.
bool initializeSecurity(HtSecurityConfig *config, int32_t consolidate, const char *pkcsDriver,
                        const char *pkcsPassword, int32_t strictSecurity, int32_t autoSecurity,
                        int32_t strictCertificateValidation)
{
    (void) consolidate; // sharing is decided by the caller
    VX_DEBUG("lib_security: initializeSecurity: Initializing...");
    if (!setBxtEnvironment(config, pkcsDriver, pkcsPassword)) {
        VX_ERROR("lib_security: initializeSecurity: Failed to set bxt environment. rc=%d", 0);
        return false;
    }
    void *env = htsecurityConfigGetEnvHandle(config);
    int rc = setEnum(env, BXT_PROTOCOL_TLS, BXT_PROTOCOL_TLS_ON);
    if (rc != 0) {
        VX_DEBUG("lib_security: setBxtEnvironment: enable TLS support rc=%d : %s", rc,
                 securityErrorText(rc));
    }

    // Protocol policy: the toolkit's automatic set, else the versions one by one. Only the
    // automatic setting decides the fallback; the validation mode beside it is only logged.
    int result = 1;
    // `result` starts at 1 so that the one-by-one branch runs unless the automatic set is
    // accepted. With autoSecurity 0 it stays 1 and the versions are set; with autoSecurity 1 and a
    // return code of 0 they are skipped; if the toolkit refuses, they serve as the fallback.
    if (autoSecurity == 1) {
        result = setEnum(env, BXT_AUTO_SECURITY, 1);
        VX_DEBUG("lib_security: bxt_vaccinate rc=%d", result);
        if (strictCertificateValidation == 0) {
            rc = setEnum(env, BXT_CERT_VALIDATION_MODE, BXT_CERT_VALIDATION_NON_STRICT);
            VX_DEBUG("lib_security: certificate_validation_strict_rfc5280 rc=%d", rc);
        }
    }
    // strictSecurity is looked at only inside this branch, so it has no effect once the automatic
    // set has been accepted.
    if (result != 0) {
        rc = setEnum(env, BXT_PROTOCOL_TLSV10, 1);
        if (rc != 0) {
            VX_DEBUG("lib_security: setBxtEnvironment: enable TLSv10 support rc=%d : %s", rc,
                     securityErrorText(rc));
        }
        // Kept apart from rc because the warning below needs both results: one accepted version
        // out of the two is enough to log it.
        int rc11 = setEnum(env, BXT_PROTOCOL_TLSV11, 1);
        if (rc11 != 0) {
            VX_TRACE("lib_security: setBxtEnvironment: enable TLSv11 support rc=%d : %s", rc11,
                     securityErrorText(rc11));
        }
        if (rc == 0 || rc11 == 0) {
            VX_WARN("lib_security: initializeSecurity: TLS 1.0 and 1.1 are enabled for the "
                    "application servers; OpenSSL's security level still decides whether they "
                    "can be negotiated");
        }
        rc = setEnum(env, BXT_PROTOCOL_TLSV12, 1);
        if (rc != 0) {
            VX_TRACE("lib_security: setBxtEnvironment: enable TLSv12 support rc=%d : %s", rc,
                     securityErrorText(rc));
        } else if (strictSecurity == 1) {
            // Reached only when TLS 1.2 was accepted, since the list applies to that version's
            // signatures. If the list is refused, the error is logged and TLS 1.2 remains enabled.
            rc = setBuffer(env, BXT_TLS12_SIGALGS,
                           "BXT_TLS_SIGALG_RSA_WITH_SHA1,BXT_TLS_SIGALG_RSA_WITH_SHA224,"
                           "BXT_TLS_SIGALG_RSA_WITH_SHA256,BXT_TLS_SIGALG_RSA_WITH_SHA384,"
                           "BXT_TLS_SIGALG_RSA_WITH_SHA512,BXT_TLS_SIGALG_ECDSA_WITH_SHA224,"
                           "BXT_TLS_SIGALG_ECDSA_WITH_SHA256,BXT_TLS_SIGALG_ECDSA_WITH_SHA384,"
                           "BXT_TLS_SIGALG_ECDSA_WITH_SHA512");
            if (rc != 0) {
                VX_ERROR("lib_security: TLS12 set attributes failed %d", rc);
            }
        }
    }

    VX_DEBUG("lib_security: initializeSecurity: Setting FIPS environment over SSL transports");
    if (fipsEnable.load() != 0) {
        rc = setEnum(env, BXT_FIPS_MODE, BXT_FIPS_MODE_ON);
        if (rc != 0) {
            // Asked for FIPS and not getting it must not look like success: no environment.
            VX_ERROR("lib_security: initializeSecurity: Failed to enable FIPS support for SSL with "
                     "code %d",
                     rc);
            logSSLError(rc);
            return false;
        }
        VX_DEBUG("lib_security: initializeSecurity: FIPS support for SSL  successfully enabled");
    } else {
        VX_DEBUG("lib_security: initializeSecurity: FIPS support for SSL is disabled");
    }

    VX_DEBUG("lib_security: initializeSecurity: setting BXT iocallback");
    // Cleared first so that members not assigned below are null. Each call writes the same
    // functions into the one shared structure.
    plugin_iocallback = {};
    plugin_iocallback.read = plugin_ssl_read;
    plugin_iocallback.write = plugin_ssl_write;
    plugin_iocallback.setsocketoptions = setsocketoptions_callback;
    // Called without a null test, unlike setEnum's function, because its row is required and
    // setBxtEnvironment has already insisted on a loaded library.
    rc = r_bxt_attribute_set_callback(env, BXT_IO_CALLBACK, &plugin_iocallback);
    if (rc != 0) {
        VX_ERROR("lib_security: initializeSecurity: Failed to set BXT iocallback");
        return false;
    }
    if (!bxtEnvironmentInitialize(config)) {
        VX_ERROR("lib_security: initializeSecurity: Failed to initialize BXT environment. Secure "
                 "transports are not possible.");
        return false;
    }
    VX_DEBUG("lib_security: initializeSecurity: Finished performing SSL setup");
    return true;
}

// ---- The key database password reset settings ----

int securitySetKeyDbReset(const char *known, const char *temporary, int64_t expiry)
{
    // Both copies are made before the lock is taken and before the old values go, so running out
    // of memory returns 0 and leaves the previous settings complete. Null is accepted for either
    // password and disables the reset.
    char *knownCopy = known != nullptr ? strdup(known) : nullptr;
    char *temporaryCopy = temporary != nullptr ? strdup(temporary) : nullptr;
    if ((known != nullptr && knownCopy == nullptr) ||
        (temporary != nullptr && temporaryCopy == nullptr)) {
        wipeFree(knownCopy);
        wipeFree(temporaryCopy);
        return 0;
    }
    std::lock_guard<std::mutex> hold(resetMutex);
    // The old secrets are wiped under the lock, which cannot be had while a reset is still using
    // them.
    wipeFree(knownPassword);
    wipeFree(temporaryPassword);
    knownPassword = knownCopy;
    temporaryPassword = temporaryCopy;
    shippedExpiry = expiry;
    return 1;
}

void securitySetStartupPass(int flag)
{
    std::lock_guard<std::mutex> hold(resetMutex);
    // Any value other than 0 opens the period in which resetShippedKeyDbExpiry may change
    // databases; 0 closes it.
    startupPass = flag != 0;
}

// ---- I/O callbacks ----

int plugin_ssl_read(int socket, void *buffer, int length, void *userData)
{
    // Gives the byte count, 0 when the peer has closed, or -1 with the reason in errno. With a
    // time-out of 30, an empty socket makes recv fail with EAGAIN, the wait runs for up to that
    // time, and data arriving in between leads to another recv. The full time-out applies again to
    // each wait.
    const int64_t timeout = userDataTimeout(userData);
    // With a time-out each receive must not block, whatever mode the socket is in, so that
    // the wait below is the bounded one.
    const int flags = timeout > 0 ? MSG_DONTWAIT : 0;
    for (;;) {
        ssize_t got = recv(socket, buffer, static_cast<size_t>(length), flags);
        if (got >= 0) {
            return static_cast<int>(got);
        }
        // A signal arrived before any data was taken, so repeating the call loses nothing.
        if (errno == EINTR) {
            continue;
        }
        // Other errors are returned at once, with errno still as recv left it for the caller.
        if (errno != EAGAIN && errno != EWOULDBLOCK) {
            return -1;
        }
        // The last argument, 1, asks for readability; plugin_ssl_write passes 0 to the same
        // function to wait for room to send.
        if (wait_on_socket_for_read_ex(socket, timeout, 1) <= 0) {
            VX_DEBUG("lib_security: plugin_ssl_read: returning NATIVE_WOULDBLOCK [timed out]");
            // Set after the log call, which may itself change errno. A time-out and a failed wait
            // therefore both reach the caller as would-block.
            errno = EAGAIN;
            return -1;
        }
    }
}

int plugin_ssl_write(int socket, const void *buffer, int length, void *userData)
{
    const int64_t timeout = userDataTimeout(userData);
    // MSG_NOSIGNAL turns a write to a closed connection into an EPIPE error; otherwise SIGPIPE
    // would by default end the whole process.
    const int flags = MSG_NOSIGNAL | (timeout > 0 ? MSG_DONTWAIT : 0);
    for (;;) {
        ssize_t sent = send(socket, buffer, static_cast<size_t>(length), flags);
        if (sent >= 0) {
            // May be less than `length` when the socket buffer takes only part of the data. The
            // count is handed up as it is, and this loop does not send the rest.
            return static_cast<int>(sent);
        }
        if (errno == EINTR) {
            continue;
        }
        if (errno != EAGAIN && errno != EWOULDBLOCK) {
            return -1;
        }
        if (wait_on_socket_for_read_ex(socket, timeout, 0) <= 0) {
            errno = EAGAIN;
            return -1;
        }
    }
}

int setsocketoptions_callback(int socket, int option, void *data)
{
    // The value is copied out with memcpy because `data` is untyped and may be unaligned. A value
    // of 0 or less does not switch the socket back to blocking, and other options are ignored; the
    // answer is 0 in each case.
    if (option == BXT_SOCKOPT_NONBLOCKING && data != nullptr) {
        int first = 0;
        memcpy(&first, data, sizeof first);
        if (first > 0) {
            setnonblock(socket);
        }
    }
    return 0;
}

// ---- Errors ----

bool logSSLError(int code)
{
    // The result is true whatever the code, even 0, so it says nothing about success; failWith
    // supplies the false its callers need.
    VX_ERROR("lib_security: logSSLError: str_security (bxt error %d):  %s", code,
             securityErrorText(code));
    return true;
}

void bxt_error(void *secureHandle)
{
    // The log level is tested before the toolkit is asked, because the answers serve only the log.
    if (secureHandle == nullptr || r_bxt_attribute_get_buffer == nullptr ||
        !vxLogEnabled(LOG_ERROR)) {
        return;
    }
    char *value = nullptr;
    int length = 0;
    if (r_bxt_attribute_get_buffer(secureHandle, BXT_VALIDATION_FAILED_SUBJECT, &value, &length) ==
                0 &&
        value != nullptr && length > 0) {
        VX_ERROR("lib_security: bxt_error: Subject [%.*s] failed certificate validation", length,
                 value);
    }
    // Cleared between the queries so that a second call which sets nothing cannot print the
    // subject again as the validation log.
    value = nullptr;
    length = 0;
    if (r_bxt_attribute_get_buffer(secureHandle, BXT_VALIDATION_LOG, &value, &length) == 0 &&
        value != nullptr && length > 0) {
        VX_ERROR("lib_security: bxt_error: X509 Certificate validation log: [%.*s]", length, value);
    }
    // An optional function: without it the subject and the validation log are still reported, only
    // the last error text is left out.
    if (r_bxt_get_last_validation_error != nullptr) {
        int code = r_bxt_get_last_validation_error(secureHandle);
        if (code != 0) {
            VX_ERROR("lib_security: bxt_error: %s", securityErrorText(code));
        }
    }
}

void securityResetForTest()
{
    {
        // The inner block releases loadMutex before resetMutex is taken, so no lock order arises
        // between the two.
        std::lock_guard<std::mutex> hold(loadMutex);
        securityLibraryLoaded.store(0);
        unbindAll();
        bxtLib = bxtLibKM = nullptr; // still mapped: a new load gets the same handles
        // The environment variable itself is not restored. If it already holds the toolkit's
        // folder, the entry scan in updateOSLibpath finds it on the next load and adds nothing.
        libpathUpdated.store(false);
    }
    std::lock_guard<std::mutex> hold(resetMutex);
    wipeFree(knownPassword);
    wipeFree(temporaryPassword);
    knownPassword = temporaryPassword = nullptr;
    shippedExpiry = 0;
    startupPass = false;
    while (handledKeyDbs != nullptr) {
        // The successor is read before the node is freed, since the node's memory must not be
        // touched afterwards. Emptying the list makes each database count as unseen again.
        Handled *next = handledKeyDbs->next;
        free(handledKeyDbs->path);
        free(handledKeyDbs);
        handledKeyDbs = next;
    }
    // Lets the next expiry reset call BXTKM_Init again.
    km_initialized.store(0);
}
