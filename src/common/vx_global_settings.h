// Process-wide values that the configuration file sets (install root, stop-on-parse-error,
// FIPS), and the converters that turn the texts of global settings into values.
#ifndef VX_GLOBAL_SETTINGS_H
#define VX_GLOBAL_SETTINGS_H

#include <atomic>

// Set from "KillWebServerStartUpOnParseErr" by every parse; read by the module start-up to
// decide whether a file that fails to parse stops the web server. 0 or 1.
extern std::atomic<int> killWebServerStartUpx;
// Set from "FIPSEnable" by every parse; read by the security toolkit set-up. 0 or 1.
extern std::atomic<int> fipsEnable;

// The directory under which the plug-in is installed, none until a file names one. The text
// is a process-owned copy: it never points into a Property, and a text once published stays
// readable for the life of the process, so a reader never sees it freed under it. Read it
// with pluginInstallRoot.load(); write it only through setPluginInstallRoot.
extern std::atomic<const char *> pluginInstallRoot;

// Publishes a copy of `path` as the install root (none clears it). An equal text keeps the
// current copy. 1 on success, 0 when the copy cannot be made (the old value stays).
int setPluginInstallRoot(const char *path);
// Clears the install root; the superseded copies stay allocated as for any replacement.
void clearPluginInstallRootForTest();

// 1 when `text` equals "True" ignoring case; 0 otherwise, also for none.
int stringToBoolean(const char *text);
// Decimal value of the leading digits (after white space and an optional sign), clamped to
// the 32-bit range; 0 for none or text that does not start with a number.
int stringToInteger(const char *text);
// 0 for none or "hostheader", 1 for "webserverport" (case ignored); any other text gives 0
// and a warning.
int stringToPortSwitch(const char *text);
// 0 for none or "high", 1 for "medium", 2 for "low" (case ignored); any other text gives 0
// and a warning.
int stringToIISPriority(const char *text);

#endif
