// The binding to the security toolkit loaded at run time: the toolkit and key-management
// libraries, one process-wide pointer per bound function, environments built from a security
// configuration, the I/O callbacks through which the toolkit uses the plug-in's sockets, and
// toolkit error codes turned into log lines.
#ifndef LIB_SECURITY_H
#define LIB_SECURITY_H

#include <atomic>
#include <cstdint>

#include "lib_bxt.h"

struct HtSecurityConfig;

// ---- Process-wide state ----

// 1 once both libraries are loaded and every required function is bound; never 1 with a
// required pointer unset. Written under the load lock, read anywhere.
extern std::atomic<int32_t> securityLibraryLoaded;
// 1 once BXTKM_Init has been called in this process.
extern std::atomic<int32_t> km_initialized;

// The bound functions themselves (r_bxt_*) and the toolkit's error texts: lib_bxt.h.

// The toolkit's I/O callback record: read, write and socket options are ours.
extern bxt_iocallback plugin_iocallback;

// ---- Loading ----

// Loads both libraries from `directory` (its lib64 folder, then the folder itself, by
// absolute path; the key-management library first) and binds every function by name. Once
// per process: later calls answer true at once. False, logged, when a library cannot be
// opened or a required function is missing: nothing stays bound or opened then, and a later
// call tries again. Serialised by its own lock, so any thread may call it.
bool loadSecurityLibrary(const char *directory);
// Puts "<directory>/lib64" in front of LD_LIBRARY_PATH for whatever the toolkit itself looks
// up. At most once per process, and not when the value already holds that folder.
void updateOSLibpath(const char *directory);
// The plug-in's cleanup: the libraries stay mapped (the toolkit may own threads and exit
// handlers, and environments of a configuration being destroyed may still close later), so
// the next load finds them bound. Always 1.
int unloadSecurityLibrary();

// ---- Environments ----

// Opens the environment of `config` and gives it the key database, password, label, stash
// file and PKCS#11 settings. True when every required setting was accepted; the handle is
// stored in the configuration as soon as it is open (its destroy closes it).
bool setBxtEnvironment(HtSecurityConfig *config, const char *pkcsDriver, const char *pkcsPassword);
// bxt_environment_init; true on success (the failure is logged).
bool bxtEnvironmentInitialize(HtSecurityConfig *config);
// The whole set-up of the environment of `config`: key settings, protocol policy, FIPS, the
// I/O callbacks and the final init. True when secure connections can be made with it.
// `consolidate` is accepted and not used here.
bool initializeSecurity(HtSecurityConfig *config, int32_t consolidate, const char *pkcsDriver,
                        const char *pkcsPassword, int32_t strictSecurity, int32_t autoSecurity,
                        int32_t strictCertificateValidation);

// ---- The key database password reset of the shipped key database ----

// The known password of the shipped key database, the temporary password of the reset and
// the expiry stamp that identifies the shipped database. Secrets: copied, never logged. None
// or empty passwords (the default) turn the reset off. 1, or 0 when a copy cannot be made.
int securitySetKeyDbReset(const char *knownPassword, const char *temporaryPassword,
                          int64_t shippedExpiry);
// The reset runs only while the start-up pass is on (the module's first configuration load,
// in the parent before any child exists), and for each key database at most once per process.
void securitySetStartupPass(int flag);

// ---- I/O callbacks and errors ----

// The toolkit's callbacks. userData is the connection's 16-byte block (int32 handshake done,
// int32 zero, int64 time-out seconds); none or a time-out of 0 or less waits without limit.
int plugin_ssl_read(int socket, void *buffer, int length, void *userData);
int plugin_ssl_write(int socket, const void *buffer, int length, void *userData);
int setsocketoptions_callback(int socket, int option, void *data);

// Logs the toolkit's text for `code` at ERROR. Always true.
bool logSSLError(int code);
// Logs the certificate-validation facts of a secure connection at ERROR.
void bxt_error(void *secureHandle);

// Tests only: forget the load (the libraries stay mapped), the reset settings and the
// once-per-process marks.
void securityResetForTest();

#endif
