/*
 * Keeps the settings and the environment handle of one secure transport in a plain C-style record
 * that callers see only as an opaque pointer. Text enters through the setters, which all store
 * private copies through replaceCopy, and leaves through getters that lend the stored pointer. The
 * handle is put in from outside, by value or through its place, and closed when the record is
 * destroyed. Nothing here takes a lock, so setting and destroying must not overlap with use by
 * other threads.
 */
#include "lib_security_config.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string.h>
#include <sys/stat.h>
#include <type_traits>

#include "lib_bxt.h"
#include "vx_log.h"

// The text fields come from strdup and are released with free; null means not set.
struct HtSecurityConfig {
    void *envHandle; // toolkit environment; none until opened
    char *keyring;   // owned
    char *stashfile; // owned
    char *password;  // owned secret: wiped when replaced or freed, never logged
    char *certLabel; // owned
    int32_t common;  // 1: owned by the Config's list of security environments
};
// The record is made by calloc and released by free, so no constructor or destructor ever runs. A
// member that needs one must fail to compile here.
static_assert(std::is_trivial_v<HtSecurityConfig>);

namespace
{

// explicit_bzero is used because the compiler may drop a plain memset of memory that is about to
// be freed. It clears up to the terminator, so the secret must still be a terminated string.
void wipeFree(char *secret)
{
    if (secret != nullptr) {
        explicit_bzero(secret, strlen(secret));
        free(secret);
    }
}

// Puts a copy of text in the slot and releases what was there; null text just clears the slot.
// With secret set, the old value is wiped before it is freed.
bool replaceCopy(char **slot, const char *text, bool secret)
{
    // The copy is made before the old value is released. A failed strdup therefore leaves the slot
    // as it was, and text may even be the slot's own current string.
    char *copy = text != nullptr ? strdup(text) : nullptr;
    if (text != nullptr && copy == nullptr) {
        return false;
    }
    if (secret) {
        wipeFree(*slot);
    } else {
        free(*slot);
    }
    *slot = copy;
    return true;
}

} // namespace

HtSecurityConfig *htsecurityConfigCreate()
{
    // The zero fill is what makes each pointer absent and common 0; the setters rely on it, as
    // they free the old pointer at once.
    auto *config = static_cast<HtSecurityConfig *>(calloc(1, sizeof(HtSecurityConfig)));
    if (config == nullptr) {
        VX_ERROR("lib_security_config: htsecurityConfigCreate: Failed to create security config "
                 "object");
        return nullptr;
    }
    VX_DEBUG("lib_security_config: htsecurityConfigCreate: Created a new security config at %p",
             static_cast<void *>(config));
    return config;
}

bool htsecurityConfigDestroy(HtSecurityConfig *config)
{
    if (config == nullptr) {
        return true;
    }
    VX_DEBUG("lib_security_config: htsecurityConfigDestroy: freeing SSLconfig=%p; env_handle=%p",
             static_cast<void *>(config), config->envHandle);
    free(config->keyring);
    free(config->stashfile);
    wipeFree(config->password);
    free(config->certLabel);
    // The close call gets the address of the handle inside the record, so it has to come before
    // the record itself is freed. A failed close is only logged and the record is released all the
    // same.
    if (config->envHandle != nullptr) {
        VX_DEBUG("lib_security_config: htsecurityConfigDestroy: close env_handle=%p",
                 config->envHandle);
        // An environment exists only once the toolkit was bound, and it stays mapped.
        int rc = r_bxt_environment_close != nullptr ? r_bxt_environment_close(&config->envHandle)
                                                    : SECURITY_FUNCTION_MISSING;
        if (rc != 0) {
            VX_ERROR("lib_security_config: htsecurityConfigDestroy: Failed in "
                     "r_bxt_environment_close: %s (bxt rc = %d)",
                     securityErrorText(rc), rc);
        }
    }
    free(config);
    return true;
}

bool htsecurityConfigSetKeyring(HtSecurityConfig *config, const char *path)
{
    if (config == nullptr) {
        return false;
    }
    VX_DEBUG("lib_security_config: htsecurityConfigSetKeyring: Setting the keyring: %s",
             vxLogText(path));
    // On failure the previous keyring is still in place.
    if (!replaceCopy(&config->keyring, path, false)) {
        return false;
    }
    VX_DEBUG("lib_security_config: htsecurityConfigSetKeyring: Verfiying keyring path from: %s",
             vxLogText(path));
    (void) lib_checkDirExists(path); // only logs: the toolkit reports a missing file itself
    return true;
}

bool htsecurityConfigSetStashfile(HtSecurityConfig *config, const char *path)
{
    if (config == nullptr) {
        return false;
    }
    VX_DEBUG("lib_security_config: htsecurityConfigSetStashfile: Setting the stashfile: %s",
             vxLogText(path));
    if (!replaceCopy(&config->stashfile, path, false)) {
        return false;
    }
    // An absent or empty path means no stash file is in use, so there is no directory to look for.
    if (path != nullptr && *path != '\0') {
        VX_DEBUG("lib_security_config: htsecurityConfigSetStashfile: Verfiying stashfile path "
                 "from: %s",
                 path);
        (void) lib_checkDirExists(path);
    }
    return true;
}

bool htsecurityConfigSetPassword(HtSecurityConfig *config, const char *text)
{
    if (config == nullptr) {
        return false;
    }
    // The text is left out of this message on purpose, unlike in the other setters.
    VX_DEBUG("lib_security_config: htsecurityConfigSetPassword: Setting the password.");
    return replaceCopy(&config->password, text, true);
}

bool htsecurityConfigSetCertLabel(HtSecurityConfig *config, const char *label)
{
    if (config == nullptr) {
        return false;
    }
    VX_DEBUG("lib_security_config: htsecurityConfigSetCertLabel: Setting the certificate "
             "label: %s",
             vxLogText(label));
    return replaceCopy(&config->certLabel, label, false);
}

// This and the other text getters lend the record's own string: it must not be freed, and it is
// valid only until the same field is set again or the record is destroyed.
const char *htsecurityConfigGetKeyring(const HtSecurityConfig *config)
{
    return config != nullptr ? config->keyring : nullptr;
}

const char *htsecurityConfigGetStashfile(const HtSecurityConfig *config)
{
    return config != nullptr ? config->stashfile : nullptr;
}

const char *htsecurityConfigGetPassword(const HtSecurityConfig *config)
{
    return config != nullptr ? config->password : nullptr;
}

const char *htsecurityConfigGetCertLabel(const HtSecurityConfig *config)
{
    return config != nullptr ? config->certLabel : nullptr;
}

void *htsecurityConfigGetEnvHandle(const HtSecurityConfig *config)
{
    return config != nullptr ? config->envHandle : nullptr;
}

// A toolkit call that writes through this pointer changes the record directly, so the destroy
// function later finds the opened handle. The pointer dies with the record.
void **htsecurityConfigGetEnvHandlePlace(HtSecurityConfig *config)
{
    return config != nullptr ? &config->envHandle : nullptr;
}

int htsecurityConfigSetEnvHandle(HtSecurityConfig *config, void *handle)
{
    if (config == nullptr) {
        return 0;
    }
    // Only the pointer is stored. A handle held before is not closed here, and the new one will be
    // closed by the destroy function.
    config->envHandle = handle;
    return 1;
}

int htsecurityConfigSetCommon(HtSecurityConfig *config)
{
    VX_DEBUG("lib_security_config: htsecurityConfigSetCommon: Setting Common flag");
    if (config != nullptr) {
        config->common = 1;
    }
    return 0;
}

int htsecurityConfigGetCommon(const HtSecurityConfig *config)
{
    if (config == nullptr) {
        VX_DEBUG("lib_security_config: htsecurityConfigGetCommon: NULL");
        return -1;
    }
    VX_DEBUG("lib_security_config: htsecurityConfigGetCommon: Common flag=%d", config->common);
    return config->common;
}

// Keyrings are compared as text, so two spellings of one path, such as /a/k.kdb and /a/./k.kdb,
// count as different.
int SSLenv_compare(const HtSecurityConfig *a, const HtSecurityConfig *b)
{
    if (a == nullptr || b == nullptr || a->keyring == nullptr || b->keyring == nullptr) {
        return 1;
    }
    if (strcmp(a->keyring, b->keyring) != 0) {
        return 1;
    }
    // After this test the labels are both present or both absent, so checking one of them is
    // enough before strcmp.
    if ((a->certLabel == nullptr) != (b->certLabel == nullptr)) {
        return 1;
    }
    if (a->certLabel != nullptr && strcmp(a->certLabel, b->certLabel) != 0) {
        return 1;
    }
    return 0;
}

bool lib_checkDirExists(const char *path)
{
    if (path == nullptr) {
        return true;
    }
    const size_t length = strlen(path);
    // Longer paths go unchecked and count as found, which keeps the copy below within its 1024
    // bytes, terminator included.
    if (length > 1023) {
        VX_DEBUG("lib_security_config: lib_checkDirExists: path longer than 1024 : %s", path);
        return true;
    }
    // Walks back to just after the last separator, slash or backslash. For /a/b.kdb, cut stops at
    // 3, and the copy below takes the 2 bytes /a without the separator.
    size_t cut = length;
    while (cut > 0 && path[cut - 1] != '/' && path[cut - 1] != '\\') {
        cut--;
    }
    if (cut == 0) {
        return true; // a bare file name: nothing to check
    }
    char directory[1024];
    memcpy(directory, path, cut - 1);
    directory[cut - 1] = '\0';
    if (directory[0] == '\0') {
        // "/kdb": the directory part before the leading separator is the root.
        directory[0] = path[0];
        directory[1] = '\0';
    }
    // Asked of the file system: other threads resolve relative paths meanwhile, so the
    // working directory must not move.
    struct stat info;
    // stat follows symbolic links, so a link to a directory passes. A failing stat, whatever its
    // cause, and a path that is no directory get the same answer.
    if (stat(directory, &info) != 0 || !S_ISDIR(info.st_mode)) {
        VX_ERROR("lib_security_config: lib_checkDirExists: %s path was not found.", directory);
        VX_DEBUG("lib_security_config: lib_checkDirExists: Original string %s", path);
        return false;
    }
    VX_DEBUG("lib_security_config: lib_checkDirExists: %s path is valid.", directory);
    return true;
}
