// The ESI processor's lock and thread starter over POSIX threads.
#include "esiLock.h"

#include "esiUtil.h"

struct EsiLock {
    pthread_mutex_t mutex;
};

EsiLock *esiLockCreate(const char *name)
{
    auto *lock = static_cast<EsiLock *>(esiMalloc(sizeof(EsiLock)));
    if (lock == nullptr) {
        return nullptr;
    }
    // Default attributes (not recursive): under contention a waiter sleeps in the kernel
    // rather than spinning on a lock whose holder may have been preempted.
    const int rc = pthread_mutex_init(&lock->mutex, nullptr);
    if (rc != 0) {
        ESI_ERROR("ESI: esiLockCreate: unable to create lock '%.256s': %d", esiStrVal(name), rc);
        esiFree(lock);
        return nullptr;
    }
    return lock;
}

void esiLockObtain(EsiLock *lock, const char *purpose)
{
    (void) purpose;
    if (lock != nullptr) {
        pthread_mutex_lock(&lock->mutex);
    }
}

bool esiLockTryObtain(EsiLock *lock)
{
    return lock != nullptr && pthread_mutex_trylock(&lock->mutex) == 0;
}

void esiLockRelease(EsiLock *lock)
{
    if (lock != nullptr) {
        pthread_mutex_unlock(&lock->mutex);
    }
}

void esiLockDestroy(EsiLock *lock)
{
    if (lock != nullptr) {
        pthread_mutex_destroy(&lock->mutex);
        esiFree(lock);
    }
}

int esiThreadCreate(EsiThreadFunc function, void *argument, EsiThreadId *id)
{
    pthread_attr_t attributes;
    if (function == nullptr || pthread_attr_init(&attributes) != 0) {
        return 0;
    }
    pthread_attr_setdetachstate(&attributes, PTHREAD_CREATE_DETACHED);
    pthread_t thread;
    const int rc = pthread_create(&thread, &attributes, function, argument);
    pthread_attr_destroy(&attributes);
    if (rc != 0) {
        ESI_ERROR("ESI: esiThreadCreate: unable to start a thread: %d", rc);
        return 0;
    }
    if (id != nullptr) {
        *id = thread;
    }
    return 1;
}

void esiThreadDestroy(EsiThreadId id)
{
    (void) id;
}
