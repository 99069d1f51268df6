// A lock and a detached-thread starter for the ESI processor.
#ifndef ESI_LOCK_H
#define ESI_LOCK_H

#include <pthread.h>

struct EsiLock;

// A non-recursive lock, or none when it cannot be made. `name` only labels log lines and is
// not kept.
[[nodiscard]] EsiLock *esiLockCreate(const char *name);
// `purpose` labels the caller in trace lines and is not kept.
void esiLockObtain(EsiLock *lock, const char *purpose);
// Takes the lock only when it is free: true when taken (then release it), false when held.
bool esiLockTryObtain(EsiLock *lock);
void esiLockRelease(EsiLock *lock);
// None is accepted.
void esiLockDestroy(EsiLock *lock);

// Holds a lock for a scope.
class EsiLockGuard
{
  public:
    EsiLockGuard(EsiLock *lock, const char *purpose) noexcept : lock_(lock)
    {
        esiLockObtain(lock_, purpose);
    }
    ~EsiLockGuard()
    {
        esiLockRelease(lock_);
    }
    EsiLockGuard(const EsiLockGuard &) = delete;
    EsiLockGuard &operator=(const EsiLockGuard &) = delete;

  private:
    EsiLock *lock_;
};

using EsiThreadId = pthread_t;
using EsiThreadFunc = void *(*) (void *argument);

// Starts a detached thread running function(argument): 1 with its id in *id (when `id` is not
// none), or 0 when it cannot be started. A thread id may be any value, so success is told
// apart by the result alone.
int esiThreadCreate(EsiThreadFunc function, void *argument, EsiThreadId *id);
// Nothing to do: the thread is detached.
void esiThreadDestroy(EsiThreadId id);

#endif
