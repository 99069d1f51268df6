// Fuzzes the partition-table text of the "$VXPT" header: the parser's pairs must be what the
// text says, and a text the parser refuses must leave a group's table as it was.
//
// Input: the table text (cut at the first NUL, as a header value would be); it is also
// offered to a group holding a known table, with a fresh version.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "lib_mutex.h"
#include "vx_dwlm.h"
#include "vx_list.h"
#include "vx_server_group.h"

namespace
{

[[noreturn]] void fail(const char *what, const std::string &text)
{
    fprintf(stderr, "ptable_fuzz: %s\ntext: %.200s\n", what, text.c_str());
    abort();
}

bool clean(std::string_view id)
{
    return !id.empty() && id.find_first_of(":;") == std::string_view::npos && id.front() != ' ' &&
           id.back() != ' ' && id.front() != '\t' && id.back() != '\t';
}

int count(List *list, const std::string &text)
{
    int n = 0;
    ListElement *c = nullptr;
    for (auto *p = static_cast<const PcPair *>(listGetHead(list, &c)); p != nullptr;
         p = static_cast<const PcPair *>(listGetNext(list, &c))) {
        if (!clean(pcPairGetPartitionID(p)) || !clean(pcPairGetCloneID(p))) {
            fail("a pair with an empty or unclean ID", text);
        }
        if (text.find(pcPairGetPartitionID(p)) == std::string::npos ||
            text.find(pcPairGetCloneID(p)) == std::string::npos) {
            fail("an ID that is not in the text", text);
        }
        ++n;
    }
    return n;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size);

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    std::string text(reinterpret_cast<const char *>(data), size);
    text = text.substr(0, text.find('\0'));

    List *pairs = ParsePartitionIDs(text.c_str());
    int parsed = -1;
    if (pairs != nullptr) {
        parsed = count(pairs, text);
        if (parsed > VX_DWLM_MAX_PAIRS || text.size() > VX_DWLM_MAX_TABLE_BYTES) {
            fail("a table over the limits", text);
        }
        if (parsed == 0 && text.find(':') != std::string::npos) {
            fail("a ':' that gave no pair", text);
        }
        listDestroy(pairs);
    }

    static ServerGroup *group = serverGroupCreate();
    if (dwlmUpdateTable(group, "K1:kA", "known") == VX_DWLM_REJECTED) {
        fail("the known table was refused", text);
    }
    const int result = dwlmUpdateTable(group, text.c_str(), "fresh");
    MutexGuard guard(serverGroupGetMutex(group));
    List *held = serverGroupGetPartitionList(group);
    const std::string version = serverGroupGetDWLMVersion(group);
    if (result == VX_DWLM_REJECTED) {
        if (parsed >= 0 || version != "known" || count(held, "K1:kA") != 1) {
            fail("a refused text changed the table", text);
        }
    } else if (result != VX_DWLM_REPLACED || parsed < 0 || version != "fresh" ||
               count(held, text) != parsed) {
        fail("an accepted text was not stored as parsed", text);
    }
    return 0;
}
