// Objects for the ESI cache's tests: reference counted, with a key, a size, an expire time and
// dependency groups; a destruction is counted (and the object kept) so that a test can show
// that each one happened exactly once.
#ifndef ESI_TEST_OBJECTS_H
#define ESI_TEST_OBJECTS_H

#include <deque>
#include <string>
#include <vector>

#include "esiCache.h"
#include "esiGroup.h"
#include "esiList.h"

struct TestObject {
    std::string key;
    int64_t size = 0;
    int64_t expireTime = 0;
    int refs = 1; // the creator's
    int destroyed = 0;
    EsiList *dependencies = nullptr;
    EsiCacheEle *element = nullptr;
};

namespace esitest
{

inline TestObject *obj(void *o)
{
    return static_cast<TestObject *>(o);
}

inline const char *getKey(void *o)
{
    return obj(o)->key.c_str();
}
inline int64_t getSize(void *o)
{
    return obj(o)->size;
}
inline EsiList *getDependencies(void *o)
{
    return obj(o)->dependencies;
}
inline int64_t getExpireTime(void *o)
{
    return obj(o)->expireTime;
}
inline void incr(void *o)
{
    ++obj(o)->refs;
}
inline void decr(void *o)
{
    if (--obj(o)->refs == 0) {
        ++obj(o)->destroyed;
        esiListDestroy(obj(o)->dependencies);
        obj(o)->dependencies = nullptr;
    }
}
inline void *getObject(void *o)
{
    return obj(o)->element;
}
inline void setObject(void *o, EsiCacheEle *element)
{
    obj(o)->element = element;
}

} // namespace esitest

inline EsiCache *testCacheCreate(int64_t maxSize, bool expiring = true)
{
    using namespace esitest;
    return esiCacheCreate("testCache", getKey, getSize, getDependencies,
                          expiring ? getExpireTime : nullptr, incr, decr, getObject, setObject,
                          maxSize);
}

// Objects with stable addresses.
class TestObjects
{
  public:
    TestObject *make(std::string key, int64_t size, int64_t expireTime,
                     const std::vector<std::string> &groups = {})
    {
        TestObject &o = objects_.emplace_back();
        o.key = std::move(key);
        o.size = size;
        o.expireTime = expireTime;
        o.dependencies = esiListCreate(nullptr, esiGroupRefDestroy);
        for (const std::string &g : groups) {
            esiListAddTail(o.dependencies, esiGroupRefCreate(g.c_str()));
        }
        return &o;
    }
    std::deque<TestObject> &all()
    {
        return objects_;
    }

  private:
    std::deque<TestObject> objects_;
};

#endif
