/*
 * Keeps name/value records on the C heap and watches for the one pair that has a process-wide
 * effect. Both setters replace their text through vxReplaceCopy and then run applyInstallRootRule,
 * which acts once the pair is complete and its name matches. A root directory that fails
 * checkDirExists is only logged, so the setter still succeeds.
 */
#include "vx_property.h"

#include <cstdlib>
#include <cstring>
#include <sys/stat.h>
#include <type_traits>
#include <unistd.h>

#include "vx_global_settings.h"
#include "vx_log.h"
#include "vx_memory.h"

struct Property {
    char *name;
    char *value;
};
// Records come from calloc and go back with free, so no constructor or destructor ever runs for a
// member.
static_assert(std::is_trivial_v<Property>);

namespace
{

constexpr char kInstallRootName[] = "PluginInstallRoot";

// Whichever of name and value arrives second completes the pair, so the rule does not
// depend on the order of the attributes in the file.
void applyInstallRootRule(const Property *property)
{
    // Setting the value first stops here because the name is still null; the later propertySetName
    // call then finds both and goes on.
    if (property->name == nullptr || property->value == nullptr ||
        strcmp(property->name, kInstallRootName) != 0) {
        return;
    }
    if (setPluginInstallRoot(property->value) == 0) {
        VX_ERROR("vx_property: propertySetValue: Failed to store the PluginInstallRoot");
        return;
    }
    VX_DEBUG("vx_property: propertySetValue: PluginInstallRoot : %s", property->value);
    if (checkDirExists(property->value) == 0) {
        VX_ERROR("vx_property: propertySetValue: PluginInstallRoot has been set to a non "
                 "existent location");
    }
}

} // namespace

Property *propertyCreate()
{
    VX_TRACE("vx_property: propertyCreate: Creating the property");
    auto *property = static_cast<Property *>(calloc(1, sizeof(Property)));
    if (property == nullptr) {
        VX_ERROR("vx_property: propertyCreate: Failed to create property");
    }
    return property;
}

int propertySetName(Property *property, const char *text)
{
    if (property == nullptr) {
        return 0;
    }
    VX_TRACE("vx_property: propertySetName: Setting the property name %s",
             text != nullptr ? text : "(null)");
    // A null text clears the name and still returns 1; an install root stored earlier is not
    // withdrawn by that.
    if (vxReplaceCopy(&property->name, text) == 0) {
        return 0;
    }
    applyInstallRootRule(property);
    return 1;
}

int propertySetValue(Property *property, const char *text)
{
    if (property == nullptr) {
        return 0;
    }
    // The value itself is never logged; the name, when known, says which one it was.
    VX_TRACE("vx_property: propertySetValue: Setting the property value of %s",
             property->name != nullptr ? property->name : "(null)");
    if (vxReplaceCopy(&property->value, text) == 0) {
        return 0;
    }
    // Runs after every successful replacement, so a second value for a complete install root pair
    // is stored as the new root.
    applyInstallRootRule(property);
    return 1;
}

const char *propertyGetName(const Property *property)
{
    return property != nullptr ? property->name : nullptr;
}

const char *propertyGetValue(const Property *property)
{
    return property != nullptr ? property->value : nullptr;
}

int propertyDestroy(Property *property)
{
    VX_DEBUG("vx_property: propertyDestroy: Destroying the property");
    if (property != nullptr) {
        free(property->name);
        free(property->value);
        free(property);
    }
    return 1;
}

int checkDirExists(const char *path)
{
    const char *shown = path != nullptr ? path : "(null)";
    VX_DEBUG("vx_property: checkDirExists: Validating path of %s", shown);
    struct stat info;
    // The null test must come first, since the later calls need a real path. For a directory X_OK
    // means permission to enter it, and access judges that by the real user id, not the effective
    // one.
    if (path == nullptr || stat(path, &info) != 0 || !S_ISDIR(info.st_mode) ||
        access(path, X_OK) != 0) {
        VX_ERROR("vx_property: checkDirExists: %s path is not valid. ", shown);
        return 0;
    }
    VX_DEBUG("vx_property: checkDirExists: %s path is valid. ", shown);
    return 1;
}
