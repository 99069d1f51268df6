// A thin, non-recursive mutex over the system's thread mutex, and its scope guard.
#ifndef LIB_MUTEX_H
#define LIB_MUTEX_H

#include <pthread.h>

struct Mutex {
    pthread_mutex_t mutex;
};

[[nodiscard]] Mutex *mutexCreate();
// The system's result: 0 on success; EINVAL for none.
int mutexLock(Mutex *m);
int mutexUnlock(Mutex *m);
// Destroys and frees; none is accepted.
void mutexDestroy(Mutex *m);

// Holds `m` for a scope; a none mutex is not locked.
class MutexGuard
{
  public:
    explicit MutexGuard(Mutex *m) noexcept : m_(m)
    {
        if (m_ != nullptr) {
            mutexLock(m_);
        }
    }
    ~MutexGuard()
    {
        if (m_ != nullptr) {
            mutexUnlock(m_);
        }
    }
    MutexGuard(const MutexGuard &) = delete;
    MutexGuard &operator=(const MutexGuard &) = delete;

  private:
    Mutex *m_;
};

#endif
