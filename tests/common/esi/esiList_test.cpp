/*
 * Checks a doubly linked list of object pointers: sorted insertion with and without duplicates,
 * and adding and removing at both ends. The objects are local ints, so the destroy callback
 * records their addresses instead of freeing them. Tests clear that shared record just before the
 * step they measure. The order is compared by address, which tells two equal values apart.
 */
#include <vector>

#include <gtest/gtest.h>

#include "esiList.h"
#include "esi_test_callbacks.h"

namespace
{

// Negative, zero or positive like strcmp. The subtraction suits the small numbers used here; ints
// far apart would overflow.
int numericComparer(const void *existing, const void *added)
{
    return *static_cast<const int *>(existing) - *static_cast<const int *>(added);
}

std::vector<int *> destroyed;
void recordDestroy(void *object)
{
    destroyed.push_back(static_cast<int *>(object));
}

std::vector<int *> contents(const EsiList *list)
{
    std::vector<int *> out;
    for (EsiListElement *e = esiListGetHead(list); e != nullptr; e = esiListGetNext(e)) {
        out.push_back(static_cast<int *>(esiListGetObj(e)));
    }
    return out;
}

TEST(EsiList, SortedInsertKeepsEqualsInArrivalOrder)
{
    int values[] = {5, 3, 5, 9};
    EsiList *list = esiListCreate(numericComparer, recordDestroy);
    ASSERT_NE(list, nullptr);
    // By reference, so that the list gets addresses inside the array and not that of a loop copy.
    for (int &v : values) {
        ASSERT_NE(esiListInsert(list, &v), nullptr);
    }
    std::vector<int *> expected = {&values[1], &values[0], &values[2], &values[3]};
    EXPECT_EQ(contents(list), expected); // 3, the first 5, the second 5, 9
    EXPECT_EQ(esiListGetCount(list), 4);
    // Backwards too.
    EXPECT_EQ(esiListGetObj(esiListGetPrev(esiListGetTail(list))), &values[2]);
    destroyed.clear();
    esiListDestroy(list);
    EXPECT_EQ(destroyed.size(), 4u);
}

TEST(EsiList, InsertWithoutDuplicatesDestroysTheNewcomer)
{
    int values[] = {5, 3, 5, 9};
    EsiList *list = esiListCreate(numericComparer, recordDestroy);
    // Set before the first insert, so that the second 5 is the one refused.
    esiListSetAllowDuplicates(list, 0);
    EsiListElement *firstFive = esiListInsert(list, &values[0]);
    esiListInsert(list, &values[1]);
    destroyed.clear();
    // The caller gets the element already holding a 5, while the rejected object goes to the
    // destroy callback at once.
    EXPECT_EQ(esiListInsert(list, &values[2]), firstFive);
    EXPECT_EQ(destroyed, std::vector<int *>{&values[2]});
    esiListInsert(list, &values[3]);
    std::vector<int *> expected = {&values[1], &values[0], &values[3]};
    EXPECT_EQ(contents(list), expected);
    destroyed.clear();
    esiListDestroy(list);
}

TEST(EsiList, AddAndRemoveAtBothEnds)
{
    int a = 1;
    int b = 2;
    int c = 3;
    // With neither comparer nor destroy callback, position comes from the add calls alone.
    EsiList *list = esiListCreate(nullptr, nullptr);
    esiListAddTail(list, &b);
    esiListAddHead(list, &a);
    EsiListElement *last = esiListAddTail(list, &c);
    std::vector<int *> expected = {&a, &b, &c};
    EXPECT_EQ(contents(list), expected);
    // Removal takes the element that the add returned, and hands the object back to the caller.
    EXPECT_EQ(esiListRemove(list, last), &c);
    EXPECT_EQ(esiListRemoveHead(list), &a);
    EXPECT_EQ(esiListRemoveTail(list), &b);
    EXPECT_EQ(esiListGetCount(list), 0);
    // An empty list gives null, and so does a null list below.
    EXPECT_EQ(esiListRemoveHead(list), nullptr);
    EXPECT_EQ(esiListGetHead(nullptr), nullptr);
    // An element may hold no object; cleaning skips it.
    esiListAddTail(list, nullptr);
    EXPECT_EQ(esiListGetCount(list), 1);
    esiListDestroy(list);
    esiListDestroy(nullptr);
}

} // namespace
