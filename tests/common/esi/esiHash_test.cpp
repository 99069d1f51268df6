/*
 * Checks a string-keyed hash table through its C interface: the hash function, growth, replacing
 * and removing, emptying, and iteration. Callers compute the hash themselves and pass it with the
 * key to put and get. Values are pointers to locals, so the destroy callback only counts its
 * calls. That counter is shared by the tests and is reset by those that read it.
 */
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "esiHash.h"
#include "esi_test_callbacks.h"

namespace
{

int destructions = 0;
void countDestroy(void *)
{
    ++destructions;
}

TEST(EsiHash, ComputeIsTimesThirtyThreePlusByte)
{
    EXPECT_EQ(esiHashCompute(""), 0u);
    EXPECT_EQ(esiHashCompute("a"), 97u);
    // 97 * 33 + 98 = 3299: the earlier sum is multiplied before the next byte is added.
    EXPECT_EQ(esiHashCompute("ab"), 97u * 33 + 98);
    EXPECT_EQ(esiHashCompute("\xff"), 255u); // bytes are unsigned
}

TEST(EsiHash, SeventeenthKeyGrowsTheTableFirst)
{
    esiTestInit(ESI_LOG_DEBUG);
    EsiHashTable *table = esiHashTableCreate(nullptr);
    // The strings are all built before the first put, because the table keeps the key pointers it
    // is given and a growing vector would move the strings.
    std::vector<std::string> keys;
    for (int i = 0; i < 17; ++i) {
        keys.push_back("key" + std::to_string(i));
    }
    int value = 0;
    for (int i = 0; i < 16; ++i) {
        EXPECT_EQ(esiHashPut(table, keys[i].c_str(), esiHashCompute(keys[i].c_str()), &value),
                  nullptr);
    }
    EXPECT_EQ(esiHashTableGetMask(table), 15);
    // Empties the log, so that lines[0] below can come only from the seventeenth put.
    EsiTestLog::instance().take();
    esiHashPut(table, keys[16].c_str(), esiHashCompute(keys[16].c_str()), &value);
    // The mask is the slot count less one: 16 slots give 15, and doubling gives 31.
    EXPECT_EQ(esiHashTableGetMask(table), 31);
    std::vector<std::string> lines = EsiTestLog::instance().take();
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines[0], "ESI: esiResizeArray: growing from 15 to 31");
    EXPECT_EQ(esiHashTableGetCount(table), 17);
    for (const std::string &k : keys) {
        EXPECT_EQ(esiHashGet(table, k.c_str(), esiHashCompute(k.c_str())), &value) << k;
    }
    esiHashTableDestroy(table);
}

TEST(EsiHash, PutReplacesRemovesAndKeeps)
{
    // The counter may still hold calls from an earlier test.
    destructions = 0;
    EsiHashTable *table = esiHashTableCreate(countDestroy);
    int first = 1;
    int second = 2;
    const uint32_t h = esiHashCompute("k");
    EXPECT_EQ(esiHashPut(table, "k", h, &first), nullptr);
    EXPECT_EQ(esiHashPut(table, "k", h, &first), nullptr); // same value: nothing changes
    EXPECT_EQ(esiHashPut(table, "k", h, &second), &first); // the old one comes back
    EXPECT_EQ(esiHashTableGetCount(table), 1);
    EXPECT_EQ(esiHashGet(table, "k", h), &second);
    EXPECT_EQ(esiHashPut(table, "k", h, nullptr), &second); // removed, not destroyed
    EXPECT_EQ(esiHashTableGetCount(table), 0);
    EXPECT_EQ(esiHashPut(table, "k", h, nullptr), nullptr);
    EXPECT_EQ(destructions, 0);
    // Keys compare whole: equal hashes alone do not match ("Aa" and "B@" collide).
    ASSERT_EQ(esiHashCompute("Aa"), esiHashCompute("B@"));
    // Both hash to 2242: 65 * 33 + 97 and 66 * 33 + 64.
    esiHashPut(table, "Aa", esiHashCompute("Aa"), &first);
    EXPECT_EQ(esiHashGet(table, "B@", esiHashCompute("B@")), nullptr);
    esiHashTableDestroy(table);
    // Only the "Aa" entry was left. Values handed back by put belong to the caller again and are
    // not counted.
    EXPECT_EQ(destructions, 1);
}

TEST(EsiHash, CleanEmptiesAndRefillsWithoutGrowing)
{
    destructions = 0;
    EsiHashTable *table = esiHashTableCreate(countDestroy);
    std::vector<std::string> keys;
    for (int i = 0; i < 40; ++i) {
        keys.push_back("k" + std::to_string(i));
    }
    int value = 0;
    for (const std::string &k : keys) {
        esiHashPut(table, k.c_str(), esiHashCompute(k.c_str()), &value);
    }
    const int32_t mask = esiHashTableGetMask(table);
    esiHashTableClean(table);
    // One call per entry, although the 40 entries share the same value pointer.
    EXPECT_EQ(destructions, 40);
    EXPECT_EQ(esiHashTableGetCount(table), 0);
    for (const std::string &k : keys) {
        EXPECT_EQ(esiHashGet(table, k.c_str(), esiHashCompute(k.c_str())), nullptr);
    }
    for (const std::string &k : keys) {
        esiHashPut(table, k.c_str(), esiHashCompute(k.c_str()), &value);
    }
    // Cleaning keeps the slots, so the same 40 keys fit again at the same mask.
    EXPECT_EQ(esiHashTableGetMask(table), mask);
    esiHashTableDestroy(table);
}

// The walk visits every entry once, also while it unlinks the entry it stands on.
TEST(EsiHash, IteratorSurvivesUnlinkingTheCurrentEntry)
{
    EsiHashTable *table = esiHashTableCreate(nullptr);
    std::vector<std::string> keys;
    for (int i = 0; i < 50; ++i) {
        keys.push_back("x" + std::to_string(i));
    }
    for (std::string &k : keys) {
        esiHashPut(table, k.c_str(), esiHashCompute(k.c_str()), k.data());
    }
    std::set<std::string> seen;
    EsiHashIterator *it = esiHashIteratorCreate(table);
    while (esiHashNext(it) != nullptr) {
        const char *key = esiHashThisKey(it);
        // Each value is its own key's data pointer, so this compares addresses: it proves that key
        // and value belong together and that the table did not copy the key.
        EXPECT_EQ(esiHashThisVal(it), key);
        seen.insert(key);
        // A null value unlinks the entry. The key stays readable because the vector owns it.
        esiHashPut(table, key, esiHashCompute(key), nullptr);
    }
    esiHashIteratorDestroy(it);
    EXPECT_EQ(seen.size(), keys.size());
    EXPECT_EQ(esiHashTableGetCount(table), 0);
    esiHashTableDestroy(table);
}

} // namespace
