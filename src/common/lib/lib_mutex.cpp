#include "lib_mutex.h"

#include <cstdlib>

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
    return pthread_mutex_lock(&m->mutex);
}

int mutexUnlock(Mutex *m)
{
    return pthread_mutex_unlock(&m->mutex);
}

void mutexDestroy(Mutex *m)
{
    if (m == nullptr) {
        return;
    }
    pthread_mutex_destroy(&m->mutex);
    free(m);
}
