// The security set-up of HTTPS transports: their security configuration, its toolkit
// environment, and sharing environments between transports of one Config.
#include <cstdio>
#include <cstring>

#include "lib_security.h"
#include "lib_security_config.h"
#include "lib_util.h"
#include "vx_global_settings.h"
#include "vx_list.h"
#include "vx_log.h"
#include "vx_memory.h"
#include "vx_property.h"
#include "vx_transport.h"

namespace
{

// Null and "" both count as absent; a text of one blank counts as present.
bool nonEmpty(const char *text)
{
    return text != nullptr && *text != '\0';
}

// Loads the toolkit from <install root>/bxt8/bxt8_64 unless it is loaded already.
bool ensureToolkit()
{
    // Once the flag reads 1 the install root is no longer consulted, so later transports can be
    // set up even if that setting has become empty.
    if (securityLibraryLoaded.load(std::memory_order_acquire) == 1) {
        return true;
    }
    const char *root = pluginInstallRoot.load();
    // The emptiness test also guards the last-character lookup below: with a length of 0 it would
    // read the byte before the text.
    if (!nonEmpty(root)) {
        VX_ERROR("vx_transport: transportInitializeSecurity:security library not found. "
                 "PluginInstallRoot is not defined.");
        return false;
    }
    char directory[4096];
    const size_t length = strlen(root);
    // Both spellings of the root give one path: "/opt/web" and "/opt/web/" each become
    // "/opt/web/bxt8/bxt8_64", without a doubled slash.
    int n = snprintf(directory, sizeof directory,
                     root[length - 1] == '/' ? "%sbxt8/bxt8_64" : "%s/bxt8/bxt8_64", root);
    // snprintf returns the length the whole text needs, so 4096 or more means the path was cut. A
    // path of 4095 characters still fits with its terminator; a cut one could name a different
    // directory and is refused.
    if (n < 0 || static_cast<size_t>(n) >= sizeof directory) {
        VX_ERROR("vx_transport: transportInitializeSecurity: Failed to determine security "
                 "library Install Location");
        return false;
    }
    VX_DEBUG("vx_transport: transportInitializeSecurity: security library loading from %s",
             vxLogText(directory));
    // A failure is not remembered here: the next call tries to load again as long as the flag does
    // not read 1.
    if (!loadSecurityLibrary(directory)) {
        VX_ERROR("vx_transport: transportInitializeSecurity: Unable to load security library");
        return false;
    }
    VX_DEBUG("vx_transport: transportInitializeSecurity: Loaded security library");
    return true;
}

// The transport's properties into `config`. False when a property of another name was met
// (all are walked, each logged) or a copy could not be made.
bool applyProperties(Transport *transport, HtSecurityConfig *config, bool *unknown)
{
    // Stays false after the first failed copy. In each branch the setter stands before `&& ok`, so
    // it still runs after an earlier failure and the walk reaches the last property.
    bool ok = true;
    ListElement *cursor = nullptr;
    for (Property *p = transportGetFirstProperty(transport, &cursor); p != nullptr;
         p = transportGetNextProperty(transport, &cursor)) {
        const char *name = propertyGetName(p);
        const char *value = propertyGetValue(p);
        // A property without a name becomes "", which equals none of the known names, so it is
        // reported as unknown and no null reaches the comparisons.
        if (name == nullptr) {
            name = "";
        }
        if (equalsIgnoreCase(name, "Keyring")) {
            VX_DEBUG("vx_transport: transportInitializeSecurity: Setting keyring: %s",
                     vxLogText(value));
            ok = htsecurityConfigSetKeyring(config, value) && ok;
        } else if (equalsIgnoreCase(name, "Stashfile")) {
            VX_DEBUG("vx_transport: transportInitializeSecurity: Setting stashfile: %s",
                     vxLogText(value));
            ok = htsecurityConfigSetStashfile(config, value) && ok;
        } else if (equalsIgnoreCase(name, "Password")) {
            // Unlike the other properties, the value is kept out of the log.
            VX_DEBUG("vx_transport: transportInitializeSecurity: Setting password");
            ok = htsecurityConfigSetPassword(config, value) && ok;
        } else if (equalsIgnoreCase(name, "certLabel") || equalsIgnoreCase(name, "SSLServerCert")) {
            // Both names feed the same setter; a transport that has both calls it twice, in list
            // order.
            VX_DEBUG("vx_transport: transportInitializeSecurity: Setting certificate label: %s",
                     vxLogText(value));
            ok = htsecurityConfigSetCertLabel(config, value) && ok;
        } else {
            // Reported through `unknown` alone and not in the return value, so the caller can tell
            // a misspelled property from a failed copy.
            VX_ERROR("vx_transport: transportInitializeSecurity: unknown property: %s",
                     vxLogText(name));
            *unknown = true;
        }
    }
    return ok;
}

// A later transport that shares an environment brings its own password or stash file for
// nothing: say so, as the shared environment was opened with the first one's.
void noteIgnoredSecrets(const HtSecurityConfig *mine, const HtSecurityConfig *shared)
{
    // Null equals only null, so null and "" differ. strcmp is reached only when both texts exist:
    // the first test settles the case of one null, the second the case of two.
    auto differs = [](const char *a, const char *b) {
        return (a == nullptr) != (b == nullptr) || (a != nullptr && strcmp(a, b) != 0);
    };
    // Only the fact of a difference is logged, never the values, and the sharing goes ahead
    // regardless.
    if (differs(htsecurityConfigGetPassword(mine), htsecurityConfigGetPassword(shared)) ||
        differs(htsecurityConfigGetStashfile(mine), htsecurityConfigGetStashfile(shared))) {
        VX_DEBUG("vx_transport: transportInitializeSecurity: the shared security environment "
                 "keeps the password source of the transport that created it");
    }
}

} // namespace

// Runs in a fixed order: load the toolkit, drop the old configuration, fill and check a new
// record, then share a listed record or open an environment for the new one. A failure after the
// drop leaves the transport without a security configuration instead of with its earlier one.
int transportInitializeSecurity(Transport *transport, List *environments, int32_t consolidate,
                                const char *pkcsDriver, const char *pkcsPassword,
                                int32_t strictSecurity, int32_t autoSecurity,
                                int32_t strictCertificateValidation)
{
    VX_DEBUG("vx_transport: transportInitializeSecurity: transport=%p; BXTLIB Library %s loaded",
             static_cast<void *>(transport),
             securityLibraryLoaded.load(std::memory_order_acquire) == 1 ? "already" : "not yet");
    // Failing here happens before the drop below, so the transport keeps the configuration it had.
    if (transport == nullptr || !ensureToolkit()) {
        return 0;
    }
    // A shared record belongs to the Config's list: only forgotten here.
    transportDropSecurityConfig(transport);
    // Owns the new record until it is released to the transport; each early return below destroys
    // it.
    VxOwned<HtSecurityConfig, htsecurityConfigDestroy> config(htsecurityConfigCreate());
    if (!config) {
        return 0;
    }
    bool unknown = false;
    if (!applyProperties(transport, config.get(), &unknown)) {
        return 0; // out of memory, logged by the allocator's caller chain
    }
    if (!nonEmpty(htsecurityConfigGetKeyring(config.get()))) {
        VX_ERROR("vx_transport: transportInitializeSecurity: Keyring was not set");
        return 0;
    }
    // An empty Stashfile value is no password source.
    if (!nonEmpty(htsecurityConfigGetStashfile(config.get())) &&
        htsecurityConfigGetPassword(config.get()) == nullptr) {
        // Reached when the stash file is null or empty and the password is null. The password is
        // tested for null alone, so an empty text would count as given.
        VX_ERROR("vx_transport: transportInitializeSecurity: No stashfile or keyring password "
                 "given");
        return 0;
    }
    // Tested after the key ring and the password source, so a transport that also lacks one of
    // those is logged for that first.
    if (unknown) {
        VX_ERROR("vx_transport: transportInitializeSecurity: Unknown property");
        return 0;
    }

    // Needs both the list and the switch; with either missing, the transport gets a record of its
    // own and nothing is listed.
    const bool sharing = environments != nullptr && consolidate != 0;
    HtSecurityConfig *shared = nullptr;
    // Example: two transports name key ring "a.kdb" and label "web". The first finds no match,
    // opens an environment and lists its record; the second gets 0 from the comparison, discards
    // its own record and points at the first one's.
    if (sharing) {
        ListElement *cursor = nullptr;
        for (void *item = listGetHead(environments, &cursor); item != nullptr;
             item = listGetNext(environments, &cursor)) {
            auto *candidate = static_cast<HtSecurityConfig *>(item);
            // The new record has only its properties at this point, so a duplicate is found before
            // an environment is opened for it.
            int different = SSLenv_compare(config.get(), candidate);
            VX_DEBUG("vx_transport: transportInitializeSecurity %d: different_sslenv=%d", __LINE__,
                     different);
            if (different == 0) {
                shared = candidate;
                break;
            }
        }
    }
    if (shared == nullptr) {
        // On failure the record is destroyed unlisted, so a later transport with the same key ring
        // makes its own attempt and does not share a broken environment.
        if (!initializeSecurity(config.get(), consolidate, pkcsDriver, pkcsPassword, strictSecurity,
                                autoSecurity, strictCertificateValidation)) {
            VX_ERROR("vx_transport: transportInitializeSecurity: Failed to initialize security. "
                     "Secure transports are not possible.");
            return 0;
        }
        VX_DEBUG("vx_transport: transportInitializeSecurity: Initialized SSLconfig @ %p",
                 static_cast<void *>(config.get()));
        if (sharing) {
            int rc = listAdd(environments, config.get());
            VX_DEBUG("vx_transport: transportInitializeSecurity %d: listAdd rc=%d", __LINE__, rc);
            VX_DEBUG("vx_transport: transportInitializeSecurity %d: SSLenvirons=%p; listhead=%p",
                     __LINE__, static_cast<void *>(environments),
                     static_cast<void *>(config.get()));
            // Common only once the list holds it; otherwise the transport keeps it.
            if (rc != 0) {
                htsecurityConfigSetCommon(config.get());
            }
        }
        // release() gives up ownership without destroying; otherwise the transport, and the list
        // if it took the record, would point at freed memory on return.
        transportSetSecurityConfig(transport, config.release());
        return 1;
    }
    VX_DEBUG("vx_transport: transportInitializeSecurity %d: duplicate; destroying %p; using %p",
             __LINE__, static_cast<void *>(config.get()), static_cast<void *>(shared));
    // Must come before the reset, as it reads the texts of the record about to be destroyed.
    noteIgnoredSecrets(config.get(), shared);
    config.reset();
    // The transport only borrows this record: it was marked common when listed, so dropping it
    // later leaves it to the list.
    transportSetSecurityConfig(transport, shared);
    VX_DEBUG("vx_transport: transportInitializeSecurity: Using initted SSL env @ %p",
             static_cast<void *>(shared));
    return 1;
}
