#include "lib_nvpair.h"

#include <cstdlib>
#include <cstring>
#include <type_traits>

static_assert(std::is_trivial_v<NVPair>);

namespace
{

int replaceCopy(char **slot, const char *text)
{
    char *copy = text != nullptr ? strdup(text) : nullptr;
    if (copy == nullptr) {
        return 0;
    }
    free(*slot);
    *slot = copy;
    return 1;
}

} // namespace

NVPair *nvpairCreate()
{
    return static_cast<NVPair *>(calloc(1, sizeof(NVPair)));
}

const char *nvpairGetName(const NVPair *p)
{
    return p != nullptr ? p->name : nullptr;
}

const char *nvpairGetValue(const NVPair *p)
{
    return p != nullptr ? p->value : nullptr;
}

int nvpairSetName(NVPair *p, const char *text)
{
    return p != nullptr ? replaceCopy(&p->name, text) : 0;
}

int nvpairSetValue(NVPair *p, const char *text)
{
    return p != nullptr ? replaceCopy(&p->value, text) : 0;
}

int nvpairDestroy(NVPair *p)
{
    if (p != nullptr) {
        free(p->name);
        free(p->value);
        free(p);
    }
    return 1;
}
