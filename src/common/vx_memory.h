// RAII ownership inside a function over the project's create/destroy pairs.
#ifndef VX_MEMORY_H
#define VX_MEMORY_H

#include <cstdlib>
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

#endif
