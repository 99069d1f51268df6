/*
 * Serves small allocations by moving a pointer through malloc'd blocks chained behind the pool's
 * first block. A request takes the first block with enough room, and a new block joins the end of
 * the chain when there is none. Pieces are not freed singly: mpoolClear and mpoolDestroy end the
 * life of all of them together. No lock is taken, so a pool must not be used by two threads at
 * once.
 */
#include "lib_mpool.h"

#include <climits>
#include <cstdlib>
#include <cstring>
#include <type_traits>

#include "vx_log.h"

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
#define VX_POISON(p, n)   ASAN_POISON_MEMORY_REGION((p), (n))
#define VX_UNPOISON(p, n) ASAN_UNPOISON_MEMORY_REGION((p), (n))
#else
#define VX_POISON(p, n)   ((void) (p), (void) (n))
#define VX_UNPOISON(p, n) ((void) (p), (void) (n))
#endif

static_assert(std::is_trivial_v<MPool>);

namespace
{

// The header is padded so that the data area starts 8-byte aligned.
constexpr size_t headerSize = (sizeof(MPool) + 7) & ~size_t{7};
// Rounding adds at most 8 bytes, so a request up to this bound still fits int32_t, even with the
// header added.
constexpr int32_t maxRequest = INT_MAX - 8 - static_cast<int32_t>(headerSize);

MPool *blockCreate(int32_t capacity)
{
    auto *block = static_cast<MPool *>(malloc(headerSize + static_cast<size_t>(capacity)));
    if (block == nullptr) {
        return nullptr;
    }
    block->start = reinterpret_cast<char *>(block) + headerSize;
    block->nextFree = block->start;
    block->capacity = capacity;
    block->remaining = capacity;
    block->next = nullptr;
    VX_POISON(block->start, capacity);
    return block;
}

void blockFree(MPool *block)
{
    VX_UNPOISON(block->start, block->capacity);
    free(block);
}

} // namespace

MPool *mpoolCreate()
{
    return blockCreate(MPOOL_BLOCK_SIZE);
}

void *mpoolAlloc(MPool *pool, int32_t size)
{
    if (pool == nullptr) {
        return nullptr;
    }
    if (size < 0 || size > maxRequest) {
        VX_ERROR("lib_mpool: mpoolAlloc: Invalid allocation size %d", size);
        return nullptr;
    }
    int32_t rounded = size - (size % 8) + 8;
    MPool *block = pool;
    // The walk starts at the first block each time, so small requests still fill room that a
    // larger one skipped. A request of 20000 rounds to 20008 and, if nothing fits, gets a block of
    // exactly that capacity, with 0 remaining.
    while (block->remaining < rounded) {
        if (block->next == nullptr) {
            MPool *added = blockCreate(rounded > MPOOL_BLOCK_SIZE ? rounded : MPOOL_BLOCK_SIZE);
            if (added == nullptr) {
                VX_ERROR("lib_mpool: mpoolAlloc: Failed to allocate a block of %d bytes", rounded);
                return nullptr;
            }
            block->next = added;
        }
        block = block->next;
    }
    char *piece = block->nextFree;
    block->nextFree += rounded;
    block->remaining -= rounded;
    // A 13-byte piece leaves 3 of its 16 bytes poisoned; rounding adds at least one byte, so an
    // AddressSanitizer build traps access just past the end.
    VX_UNPOISON(piece, size); // only what the caller asked for, not the rounding
    return piece;
}

void *mpoolCalloc(MPool *pool, int32_t count, int32_t size)
{
    if (count < 0 || size < 0) {
        return nullptr;
    }
    int64_t total = static_cast<int64_t>(count) * size;
    if (total > INT32_MAX) {
        VX_ERROR("lib_mpool: mpoolCalloc: Allocation of %d x %d bytes is too large", count, size);
        return nullptr;
    }
    void *piece = mpoolAlloc(pool, static_cast<int32_t>(total));
    if (piece != nullptr) {
        memset(piece, 0, static_cast<size_t>(total));
    }
    return piece;
}

char *mpoolStrdup(MPool *pool, const char *text)
{
    if (text == nullptr) {
        return nullptr;
    }
    size_t length = strlen(text);
    // Keeps length + 1 within maxRequest, so the narrowing cast below loses nothing.
    if (length >= static_cast<size_t>(maxRequest)) {
        return nullptr;
    }
    auto *copy = static_cast<char *>(mpoolAlloc(pool, static_cast<int32_t>(length + 1)));
    if (copy != nullptr) {
        memcpy(copy, text, length + 1);
    }
    return copy;
}

void mpoolClear(MPool *pool)
{
    if (pool == nullptr) {
        return;
    }
    MPool *block = pool->next;
    while (block != nullptr) {
        MPool *next = block->next;
        blockFree(block);
        block = next;
    }
    // The later blocks are freed by now, so the link must be cut before mpoolAlloc walks the chain
    // again.
    pool->next = nullptr;
    pool->nextFree = pool->start;
    pool->remaining = pool->capacity;
    VX_POISON(pool->start, pool->capacity);
}

void mpoolDestroy(MPool *pool)
{
    while (pool != nullptr) {
        MPool *next = pool->next;
        blockFree(pool);
        pool = next;
    }
}
