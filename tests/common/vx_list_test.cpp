/*
 * Checks the linked list by storing pointers into a small static int array and reading them back
 * as indexes, so that expected contents can be written as plain numbers. Helpers walk a list
 * forward through the links and again through the cursor functions, and backward from the tail, so
 * a link broken in one direction shows even if the other is right. Tables of cases drive the
 * adding functions; the remaining tests cover removal, empty lists, null items, destruction and a
 * null list. An owner object ends the lists, apart from the destroy test, which calls listDestroy
 * itself.
 */
#include <algorithm>
#include <initializer_list>
#include <vector>

#include <gtest/gtest.h>

#include "vx_list.h"
#include "vx_memory.h"

namespace
{

int destroyList(List *list)
{
    return listDestroy(list);
}

using OwnedList = VxOwned<List, destroyList>;

// The value at each index equals the index, which makes a failure message easy to map back to the
// item. The array is static, so a destroy function set on a list must not free these pointers.
int items[10] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9};

// The index is not checked: i must be 0 to 9.
void *item(int i)
{
    return &items[i];
}

// Items from head to tail, as indexes into `items`; -1 for an element holding none.
std::vector<int> forward(List *list)
{
    std::vector<int> out;
    ListElement *cursor = nullptr;
    for (ListElement *e = listGetHeadElement(list); e != nullptr; e = e->next) {
        // Subtracting the array start turns the pointer back into its index: &items[3] - items is
        // 3. Null is tested first because it points nowhere into the array.
        out.push_back(e->item != nullptr ? static_cast<int *>(e->item) - items : -1);
    }
    // The cursor functions agree with the links.
    std::vector<int> viaCursor;
    for (void *p = listGetHead(list, &cursor); p != nullptr; p = listGetNext(list, &cursor)) {
        viaCursor.push_back(static_cast<int *>(p) - items);
    }
    // The cursor functions return items, so a null item looks like the end to the loop above. For
    // 1, none, 3 the links give {1, -1, 3} but the cursor gives {1}, hence the comparison is left
    // out when a -1 was found.
    if (std::find(out.begin(), out.end(), -1) == out.end()) {
        EXPECT_EQ(viaCursor, out);
    }
    return out;
}

// Items from tail to head, through the back links.
std::vector<int> backward(List *list)
{
    std::vector<int> out;
    ListElement *cursor = list->tail;
    if (cursor == nullptr) {
        return out;
    }
    // listGetPrev steps back before it returns an item, so the tail's own item is added by hand
    // first. There is no null test here: use this for lists whose elements hold items.
    out.push_back(static_cast<int *>(cursor->item) - items);
    for (void *p = listGetPrev(list, &cursor); p != nullptr; p = listGetPrev(list, &cursor)) {
        out.push_back(static_cast<int *>(p) - items);
    }
    return out;
}

std::vector<int> reversed(std::vector<int> v)
{
    return std::vector<int>(v.rbegin(), v.rend());
}

TEST(VxList, AddOrders)
{
    enum Op {
        ADD,
        ENQUEUE,
        PUSH,
        HEAD,
        TAIL
    };
    struct Case {
        const char *name;
        Op op;
        // Mode 1 rows leave the mode alone and so also test the default of a new list. For
        // listEnqueue, listAddToHead and listAddToTail the row picks the mode that would give the
        // opposite order, which proves that these functions ignore it.
        int addMode;
        std::vector<int> expected;
    } cases[] = {
            {"listAdd, mode 1 (default): newest first", ADD, 1, {3, 2, 1}},
            {"listAdd, any other mode: oldest first", ADD, 2, {1, 2, 3}},
            {"listAdd, mode 0", ADD, 0, {1, 2, 3}},
            {"listEnqueue", ENQUEUE, 1, {1, 2, 3}},
            {"listPush", PUSH, 1, {3, 2, 1}},
            {"listAddToHead", HEAD, 2, {3, 2, 1}},
            {"listAddToTail", TAIL, 1, {1, 2, 3}},
    };
    for (const Case &c : cases) {
        OwnedList list(listCreate());
        ASSERT_NE(list, nullptr);
        EXPECT_EQ(list->addMode, 1);
        if (c.addMode != 1) {
            EXPECT_EQ(listSetAddType(list.get(), c.addMode), 1);
        }
        for (int i = 1; i <= 3; ++i) {
            int rc = 0;
            switch (c.op) {
            case ADD:
                rc = listAdd(list.get(), item(i));
                break;
            case ENQUEUE:
                rc = listEnqueue(list.get(), item(i));
                break;
            case PUSH:
                rc = listPush(list.get(), item(i));
                break;
            case HEAD:
                rc = listAddToHead(list.get(), item(i));
                break;
            case TAIL:
                rc = listAddToTail(list.get(), item(i));
                break;
            }
            EXPECT_EQ(rc, 1);
        }
        // The name goes into the message because the loop carries on after a failed EXPECT and the
        // order alone would not tell which row it was.
        EXPECT_EQ(forward(list.get()), c.expected) << c.name;
        EXPECT_EQ(backward(list.get()), reversed(c.expected)) << c.name;
    }
}

TEST(VxList, QueueAndStack)
{
    OwnedList queue(listCreate());
    for (int i = 1; i <= 3; ++i) {
        listEnqueue(queue.get(), item(i));
    }
    EXPECT_EQ(listDequeue(queue.get()), item(1));
    EXPECT_EQ(listDequeue(queue.get()), item(2));
    // Item 4 joins while 3 is still waiting, so it has to come out after 3.
    listEnqueue(queue.get(), item(4));
    EXPECT_EQ(listDequeue(queue.get()), item(3));
    EXPECT_EQ(listDequeue(queue.get()), item(4));
    // Removing the last element empties both ends.
    EXPECT_EQ(queue->head, nullptr);
    EXPECT_EQ(queue->tail, nullptr);

    OwnedList stack(listCreate());
    for (int i = 1; i <= 3; ++i) {
        listPush(stack.get(), item(i));
    }
    EXPECT_EQ(listPop(stack.get()), item(3));
    EXPECT_EQ(listPop(stack.get()), item(2));
    EXPECT_EQ(listPop(stack.get()), item(1));
    EXPECT_EQ(stack->head, nullptr);
    EXPECT_EQ(stack->tail, nullptr);
    // The list stays usable after being emptied.
    listEnqueue(stack.get(), item(5));
    EXPECT_EQ(forward(stack.get()), std::vector<int>{5});
    EXPECT_EQ(stack->head, stack->tail);
}

TEST(VxList, RemovingFromAnEmptyListReturnsNone)
{
    OwnedList list(listCreate());
    EXPECT_EQ(listDequeue(list.get()), nullptr);
    EXPECT_EQ(listPop(list.get()), nullptr);
    EXPECT_EQ(list->head, nullptr);
    EXPECT_EQ(list->tail, nullptr);
    // A non-null start value shows that listGetHead stores null itself. The next and previous
    // calls below then begin from that null cursor and must not follow it.
    ListElement *cursor = reinterpret_cast<ListElement *>(&items[0]); // overwritten
    EXPECT_EQ(listGetHead(list.get(), &cursor), nullptr);
    EXPECT_EQ(cursor, nullptr);
    EXPECT_EQ(listGetNext(list.get(), &cursor), nullptr);
    EXPECT_EQ(listGetPrev(list.get(), &cursor), nullptr);
    EXPECT_EQ(listGetHeadElement(list.get()), nullptr);
}

TEST(VxList, AddAfter)
{
    struct Case {
        const char *name;
        std::vector<int> start; // enqueued in this order
        int anchor;             // index into items; 9 is never in the list
        int rc;
        std::vector<int> expected;
    } cases[] = {
            {"empty list: at the head, whatever the anchor", {}, 9, 1, {7}},
            {"after the head", {1, 2, 3}, 1, 1, {1, 7, 2, 3}},
            {"in the middle", {1, 2, 3}, 2, 1, {1, 2, 7, 3}},
            {"after the tail: becomes the tail", {1, 2, 3}, 3, 1, {1, 2, 3, 7}},
            {"single element that is the anchor", {1}, 1, 1, {1, 7}},
            {"anchor absent: nothing added", {1, 2, 3}, 9, 0, {1, 2, 3}},
            {"anchor twice: after the first", {1, 2, 1}, 1, 1, {1, 7, 2, 1}},
    };
    for (const Case &c : cases) {
        OwnedList list(listCreate());
        // The rows give the start order from head to tail, which is what listEnqueue builds.
        for (int i : c.start) {
            listEnqueue(list.get(), item(i));
        }
        EXPECT_EQ(listAddAfter(list.get(), item(7), item(c.anchor)), c.rc) << c.name;
        EXPECT_EQ(forward(list.get()), c.expected) << c.name;
        EXPECT_EQ(backward(list.get()), reversed(c.expected)) << c.name;
        // Checks that the tail moved along with the links: adding 7 after 3 in {1, 2, 3} must make
        // 7 the tail, while a missing anchor leaves it at 3. No row expects an empty list, so
        // back() has a value to return.
        EXPECT_EQ(list->tail->item, item(c.expected.back())) << c.name;
    }
}

TEST(VxList, IterationStopsAtAnElementHoldingNone)
{
    OwnedList list(listCreate());
    listEnqueue(list.get(), item(1));
    listEnqueue(list.get(), nullptr);
    listEnqueue(list.get(), item(3));
    ListElement *cursor = nullptr;
    std::vector<void *> seen;
    for (void *p = listGetHead(list.get(), &cursor); p != nullptr;
         p = listGetNext(list.get(), &cursor)) {
        seen.push_back(p);
    }
    EXPECT_EQ(seen, std::vector<void *>{item(1)});
    // The links still reach item 3 behind the null item, so the element is present and just hidden
    // from the cursor loop.
    EXPECT_EQ(forward(list.get()), (std::vector<int>{1, -1, 3}));
}

// Shared with recordDestroy, which receives nothing but the item and so has no other place to
// report to. Clear it before each use.
std::vector<int> destroyed;

int recordDestroy(void *p)
{
    destroyed.push_back(static_cast<int *>(p) - items);
    return 1;
}

TEST(VxList, DestroyCallsTheDestroyFunctionHeadToTail)
{
    destroyed.clear();
    // A plain pointer, because the test destroys the list itself and an owner would destroy it a
    // second time.
    List *list = listCreate();
    EXPECT_EQ(listSetDestroyFunc(list, recordDestroy), 1);
    for (int i = 1; i <= 4; ++i) {
        listAdd(list, item(i));
    }
    EXPECT_EQ(listDestroy(list), 1);
    // listAdd puts the newest item at the head by default, so adding 1 to 4 makes 4, 3, 2, 1 the
    // order from head to tail.
    EXPECT_EQ(destroyed, (std::vector<int>{4, 3, 2, 1}));

    // Without a destroy function the items are only referred to.
    destroyed.clear();
    List *plain = listCreate();
    listAdd(plain, item(1));
    EXPECT_EQ(listDestroy(plain), 1);
    EXPECT_TRUE(destroyed.empty());

    EXPECT_EQ(listDestroy(nullptr), 1);
    EXPECT_EQ(listElementDestroy(nullptr), 1);
    ListElement *element = listElementCreate();
    ASSERT_NE(element, nullptr);
    EXPECT_EQ(element->item, nullptr);
    EXPECT_EQ(element->prev, nullptr);
    EXPECT_EQ(element->next, nullptr);
    EXPECT_EQ(listElementDestroy(element), 1);
}

// Without a list the calls return 0 or null instead of following the pointer. Destroying null
// differs: the test above expects 1 for it.
TEST(VxList, NoneListIsRefused)
{
    EXPECT_EQ(listAdd(nullptr, item(1)), 0);
    EXPECT_EQ(listAddToHead(nullptr, item(1)), 0);
    EXPECT_EQ(listAddToTail(nullptr, item(1)), 0);
    EXPECT_EQ(listAddAfter(nullptr, item(1), item(2)), 0);
    EXPECT_EQ(listDequeue(nullptr), nullptr);
    EXPECT_EQ(listPop(nullptr), nullptr);
    EXPECT_EQ(listSetAddType(nullptr, 2), 0);
    EXPECT_EQ(listSetDestroyFunc(nullptr, nullptr), 0);
    ListElement *cursor = nullptr;
    EXPECT_EQ(listGetHead(nullptr, &cursor), nullptr);
    EXPECT_EQ(listGetNext(nullptr, nullptr), nullptr);
}

} // namespace
