/*
 * Wraps a heap-allocated pthread mutex, turning a null handle into EINVAL on lock and unlock and
 * into a no-op on destroy.
 */
#include "lib_mutex.h"

#include <cerrno>
#include <cstdlib>
#include <type_traits>

static_assert(std::is_trivial_v<Mutex>);

Mutex *mutexCreate()
{
    auto *m = static_cast<Mutex *>(malloc(sizeof(Mutex)));
    if (m == nullptr) {
        return nullptr;
    }
    if (pthread_mutex_init(&m->mutex, nullptr) != 0) {
        free(m);
        return nullptr;
    }
    return m;
}

int mutexLock(Mutex *m)
{
    if (m == nullptr) {
        return EINVAL;
    }
    return pthread_mutex_lock(&m->mutex);
}

int mutexUnlock(Mutex *m)
{
    if (m == nullptr) {
        return EINVAL;
    }
    return pthread_mutex_unlock(&m->mutex);
}

void mutexDestroy(Mutex *m)
{
    if (m == nullptr) {
        return;
    }
    // No thread may hold or wait for the mutex here, since its memory is freed next.
    pthread_mutex_destroy(&m->mutex);
    free(m);
}
