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

// The converters from the texts of settings to values. Each takes an optional `exact`: set to
// 1 when the text was exactly one of the forms the converter knows, 0 when the value returned
// had to be made of something else (the configuration parser reports those; the value itself
// is the same either way).

// 1 when `text` equals "True" ignoring case; 0 otherwise, also for none. Exact: "True" or
// "False" in any case.
int stringToBoolean(const char *text, int *exact = nullptr);
// Decimal value of the leading digits (after white space and an optional sign), clamped to
// the 32-bit range; 0 for none or text that does not start with a number. Exact: an optional
// sign and digits, nothing else, within the 32-bit range.
int stringToInteger(const char *text, int *exact = nullptr);
// 0 for none or "hostheader", 1 for "webserverport" (case ignored); any other text gives 0
// and a warning (not exact).
int stringToPortSwitch(const char *text, int *exact = nullptr);
// 0 for none or "high", 1 for "medium", 2 for "low" (case ignored); any other text gives 0
// and a warning (not exact).
int stringToIISPriority(const char *text, int *exact = nullptr);

#endif
