/*
 * Keeps a heap-allocated pair of strings that the pair owns: the setters store copies and
 * nvpairDestroy frees both, so a pointer from a getter must not outlive the pair or the next set
 * of that string.
 */
#include "lib_nvpair.h"

#include <cstdlib>
#include <cstring>
#include <type_traits>

#include "vx_memory.h"

static_assert(std::is_trivial_v<NVPair>);

namespace
{

// None is refused: a pair's name and value are always texts.
int replaceCopy(char **slot, const char *text)
{
    return text != nullptr ? vxReplaceCopy(slot, text) : 0;
}

} // namespace

NVPair *nvpairCreate()
{
    // Zeroed memory leaves both strings null, so a pair that was never filled can still be
    // destroyed.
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
