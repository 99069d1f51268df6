// Arena for one request's small objects and strings: one pointer bump per allocation,
// everything released at once.
#ifndef LIB_MPOOL_H
#define LIB_MPOOL_H

#include <cstdint>

// One block of the chain; the pool is its first block. The data area follows the header.
struct MPool {
    char *start;       // first byte of the data area
    char *nextFree;    // first free byte
    int32_t capacity;  // bytes in the data area
    int32_t remaining; // free bytes
    MPool *next;       // following block; none at creation
};

inline constexpr int32_t MPOOL_BLOCK_SIZE = 16200;

// Pool with a first block of 16200 bytes, or none.
[[nodiscard]] MPool *mpoolCreate();
// `size` rounded up to the next multiple of 8 strictly above it (0 gives 8, 8 gives 16),
// carved 8-byte aligned. None for no pool, a negative size, one too large to round, or when
// memory is short.
[[nodiscard]] void *mpoolAlloc(MPool *pool, int32_t size);
// count × size bytes, zero-filled; none when the product overflows or the allocation fails.
[[nodiscard]] void *mpoolCalloc(MPool *pool, int32_t count, int32_t size);
// Copy of `text` with its terminator; none for none.
[[nodiscard]] char *mpoolStrdup(MPool *pool, const char *text);
// Rewinds the first block and releases every later one.
void mpoolClear(MPool *pool);
// Releases every block including the first; none is accepted.
void mpoolDestroy(MPool *pool);

#endif
