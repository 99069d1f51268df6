/*
 * Builds a name and value pair in a pool and reads it back. A failed copy makes the whole creation
 * fail, so a header just created has none in a field only where none was passed.
 */
#include "lib_htheader.h"

#include <type_traits>

#include "lib_mpool.h"

static_assert(std::is_trivial_v<HtHeader>);

HtHeader *htheaderCreate(const char *name, const char *value, MPool *pool)
{
    auto *header = static_cast<HtHeader *>(mpoolAlloc(pool, sizeof(HtHeader)));
    if (header == nullptr) {
        return nullptr;
    }
    header->name = nullptr;
    header->value = nullptr;
    if (name != nullptr && (header->name = mpoolStrdup(pool, name)) == nullptr) {
        return nullptr;
    }
    if (value != nullptr && (header->value = mpoolStrdup(pool, value)) == nullptr) {
        return nullptr;
    }
    return header;
}

const char *htheaderGetName(const HtHeader *header)
{
    return header != nullptr ? header->name : nullptr;
}

const char *htheaderGetValue(const HtHeader *header)
{
    return header != nullptr ? header->value : nullptr;
}
