// RAII ownership inside a function over the project's create/destroy pairs.
#ifndef VX_MEMORY_H
#define VX_MEMORY_H

#include <cstdlib>
#include <cstring>
#include <memory>

template <auto DestroyFn>
struct VxDestroy {
    template <typename T>
    void operator()(T *p) const noexcept
    {
        DestroyFn(p); // our destroy functions accept none
    }
};

// Owns an object until release(); hand the plain pointer on once the new owner has it.
template <typename T, auto DestroyFn>
using VxOwned = std::unique_ptr<T, VxDestroy<DestroyFn>>;

inline void vxFree(void *p) noexcept
{
    free(p);
}

template <typename T>
using VxMalloced = std::unique_ptr<T, VxDestroy<vxFree>>;

// Replaces the owned text in `*slot` by a malloc'd copy of `text` (none clears it). The old
// text is freed only once the copy is made: 0 when it could not be, `*slot` unchanged; else 1.
inline int vxReplaceCopy(char **slot, const char *text) noexcept
{
    char *copy = text != nullptr ? strdup(text) : nullptr;
    if (text != nullptr && copy == nullptr) {
        return 0;
    }
    free(*slot);
    *slot = copy;
    return 1;
}

#endif
