// The security configuration of an HTTPS transport: key database, stash file or password,
// certificate label and the toolkit environment built from them. Read-only once the
// configuration is current; a shared record (common) belongs to the Config's list of
// security environments, any other to its transport.
#ifndef LIB_SECURITY_CONFIG_H
#define LIB_SECURITY_CONFIG_H

#include <cstdint>

struct HtSecurityConfig;

// New record with every field absent and common 0; none (logged) when memory is short.
[[nodiscard]] HtSecurityConfig *htsecurityConfigCreate();
// Closes the environment (when there is one) and frees the record; the password is wiped.
// None is accepted. Always true.
bool htsecurityConfigDestroy(HtSecurityConfig *config);

// Each frees the previous text and stores a copy (none clears it); false only when the copy
// cannot be made (or for a none record). The keyring and stash file setters also check the
// path's directory (lib_checkDirExists), which only logs.
bool htsecurityConfigSetKeyring(HtSecurityConfig *config, const char *path);
bool htsecurityConfigSetStashfile(HtSecurityConfig *config, const char *path);
bool htsecurityConfigSetPassword(HtSecurityConfig *config, const char *text);
bool htsecurityConfigSetCertLabel(HtSecurityConfig *config, const char *label);
const char *htsecurityConfigGetKeyring(const HtSecurityConfig *config);
const char *htsecurityConfigGetStashfile(const HtSecurityConfig *config);
const char *htsecurityConfigGetPassword(const HtSecurityConfig *config);
const char *htsecurityConfigGetCertLabel(const HtSecurityConfig *config);
void *htsecurityConfigGetEnvHandle(const HtSecurityConfig *config);
// The place of the handle, for the toolkit calls that take it (environment open and close).
void **htsecurityConfigGetEnvHandlePlace(HtSecurityConfig *config);
int htsecurityConfigSetEnvHandle(HtSecurityConfig *config, void *handle);

// Marks the record shared; 0.
int htsecurityConfigSetCommon(HtSecurityConfig *config);
// The common flag; -1 for a none record.
int htsecurityConfigGetCommon(const HtSecurityConfig *config);

// 0 when both records name the same keyring (case-sensitive) and the same certificate label
// (or both none); 1 otherwise, also when either is none or has no keyring. Password and stash
// file take no part.
int SSLenv_compare(const HtSecurityConfig *a, const HtSecurityConfig *b);

// False only when the directory part of `path` is known not to exist (logged). Asks the file
// system only: the working directory of the process is never changed.
bool lib_checkDirExists(const char *path);

#endif
