// A name/value pair of the configuration file, owned by a Config or a Transport.
#ifndef VX_PROPERTY_H
#define VX_PROPERTY_H

struct Property;

// New property with both texts absent; none when memory is short.
[[nodiscard]] Property *propertyCreate();
// Replace the name (or value) with a copy of `text`; 0 only when the copy cannot be made, the
// old text then stays. Once both are set and the name is exactly "PluginInstallRoot", the
// value becomes the process's install root (a copy, see vx_global_settings.h) and the
// directory is checked; a missing directory is logged and kept all the same. Values are never
// written to the log: a property may hold a password.
int propertySetName(Property *property, const char *text);
int propertySetValue(Property *property, const char *text);
// Borrowed texts; none when unset or for a none property.
const char *propertyGetName(const Property *property);
const char *propertyGetValue(const Property *property);
// Frees both texts and the record; none is accepted. Always 1.
int propertyDestroy(Property *property);

// 1 when `path` names a directory that can be entered, else 0. Asks the file system only:
// the working directory of the process is never changed.
int checkDirExists(const char *path);

#endif
