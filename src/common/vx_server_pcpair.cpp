// The partition / clone pair of a partition table.
#include <cstdlib>
#include <cstring>

#include "vx_dwlm.h"
#include "vx_log.h"

// Holds one partition ID with the clone ID that owns it, as two heap copies that pcPairCreate
// makes and pcPairDestroy frees; the getters lend the stored text, valid only until then.
struct PcPair {
    char *partitionID; // owned
    char *cloneID;     // owned
};

namespace
{

// A string_view need not end in a null byte, so the length is copied and the terminator added.
char *copyOf(std::string_view text)
{
    auto *copy = static_cast<char *>(malloc(text.size() + 1));
    if (copy != nullptr) {
        memcpy(copy, text.data(), text.size());
        copy[text.size()] = '\0';
    }
    return copy;
}

} // namespace

PcPair *pcPairCreate(std::string_view partitionID, std::string_view cloneID)
{
    auto *pair = static_cast<PcPair *>(calloc(1, sizeof(PcPair)));
    if (pair == nullptr) {
        return nullptr;
    }
    pair->partitionID = copyOf(partitionID);
    pair->cloneID = copyOf(cloneID);
    if (pair->partitionID == nullptr || pair->cloneID == nullptr) {
        // The zeroed struct lets this free a half-built pair, as free ignores null.
        pcPairDestroy(pair);
        return nullptr;
    }
    return pair;
}

// Accepts null and returns 1 either way.
int pcPairDestroy(void *item)
{
    auto *pair = static_cast<PcPair *>(item);
    if (pair == nullptr) {
        return 1;
    }
    VX_DEBUG("vx_server: pcPairDestroy: Destroying PCPairings");
    free(pair->partitionID);
    free(pair->cloneID);
    free(pair);
    return 1;
}

const char *pcPairGetPartitionID(const PcPair *pair)
{
    return pair->partitionID;
}

const char *pcPairGetCloneID(const PcPair *pair)
{
    return pair->cloneID;
}
