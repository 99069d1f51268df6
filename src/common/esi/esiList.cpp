// The ESI processor's doubly linked list.
#include "esiList.h"

#include <cassert>
#include <type_traits>

#include "esiUtil.h"

// Holds object pointers in a doubly linked chain with head, tail and count kept in step. Additions
// go through newElement and linkAfter, and single removals through esiListRemove, so the link
// rules live in two places. Adding takes over the object when the list has a destroy function: it
// is destroyed if no element can be allocated, while removal hands it back untouched.
struct EsiListElement {
    void *object;
    EsiListElement *prev;
    EsiListElement *next;
};

struct EsiList {
    EsiListComparer comparer;
    EsiListDestroyFunc destroy; // optional
    uint8_t allowDuplicates;
    EsiListElement *head;
    EsiListElement *tail;
    int32_t count;
};
static_assert(std::is_trivial_v<EsiList> && std::is_trivial_v<EsiListElement>);

namespace
{

EsiListElement *newElement(EsiList *list, void *object)
{
    auto *element = static_cast<EsiListElement *>(esiMalloc(sizeof(EsiListElement)));
    if (element == nullptr) {
        // After a failed add the object may already be destroyed, so the caller must not touch or
        // free it again when a destroy function is set.
        if (list->destroy != nullptr && object != nullptr) {
            list->destroy(object);
        }
        return nullptr;
    }
    element->object = object;
    return element;
}

// Links `element` after `at` (at the head when `at` is none).
void linkAfter(EsiList *list, EsiListElement *at, EsiListElement *element)
{
    // Both neighbours come from the old links, so the new element is set up before at->next or the
    // head is changed. An empty list ends with head and tail both on the new element.
    element->prev = at;
    element->next = at != nullptr ? at->next : list->head;
    if (element->next != nullptr) {
        element->next->prev = element;
    } else {
        list->tail = element;
    }
    if (at != nullptr) {
        at->next = element;
    } else {
        list->head = element;
    }
    ++list->count;
}

} // namespace

EsiList *esiListCreate(EsiListComparer comparer, EsiListDestroyFunc destroy)
{
    auto *list = static_cast<EsiList *>(esiMalloc(sizeof(EsiList)));
    if (list != nullptr) {
        list->comparer = comparer;
        list->destroy = destroy;
        // Set by hand because duplicates are allowed by default; head, tail and count rely on
        // zeroed memory from esiMalloc.
        list->allowDuplicates = 1;
    }
    return list;
}

void esiListSetAllowDuplicates(EsiList *list, int flag)
{
    if (list != nullptr) {
        list->allowDuplicates = flag != 0 ? 1 : 0;
    }
}

EsiListElement *esiListAddHead(EsiList *list, void *object)
{
    // With no list the object is not destroyed, unlike after a failed allocation, and stays with
    // the caller.
    if (list == nullptr) {
        return nullptr;
    }
    EsiListElement *element = newElement(list, object);
    if (element != nullptr) {
        linkAfter(list, nullptr, element);
    }
    return element;
}

EsiListElement *esiListAddTail(EsiList *list, void *object)
{
    if (list == nullptr) {
        return nullptr;
    }
    EsiListElement *element = newElement(list, object);
    if (element != nullptr) {
        linkAfter(list, list->tail, element);
    }
    return element;
}

EsiListElement *esiListInsert(EsiList *list, void *object)
{
    if (list == nullptr) {
        return nullptr;
    }
    assert(list->comparer != ((void *) 0));
    // Reached without a comparer only where assertions are compiled out; the object is then
    // appended unsorted.
    if (list->comparer == nullptr) {
        return esiListAddTail(list, object);
    }
    EsiListElement *at = list->tail;
    // Inserting 3 into 1, 3, 3, 5 passes the 5, stops at the second 3 and links after it. If every
    // element is greater, at ends as null and the object becomes the head. The scan expects a list
    // already in order, so plain head or tail additions can spoil both the position and the
    // duplicate test.
    for (; at != nullptr; at = at->prev) {
        const int order = list->comparer(at->object, object);
        if (order > 0) {
            continue;
        }
        if (order == 0 && list->allowDuplicates == 0) {
            if (list->destroy != nullptr && object != nullptr) {
                list->destroy(object);
            }
            // The caller gets an element that holds the older object, so it cannot tell from a
            // non-null result that its own object was kept.
            return at;
        }
        break;
    }
    EsiListElement *element = newElement(list, object);
    if (element != nullptr) {
        linkAfter(list, at, element);
    }
    return element;
}

int32_t esiListGetCount(const EsiList *list)
{
    return list != nullptr ? list->count : 0;
}

EsiListElement *esiListGetHead(const EsiList *list)
{
    return list != nullptr ? list->head : nullptr;
}

EsiListElement *esiListGetTail(const EsiList *list)
{
    return list != nullptr ? list->tail : nullptr;
}

EsiListElement *esiListGetNext(const EsiListElement *element)
{
    return element != nullptr ? element->next : nullptr;
}

EsiListElement *esiListGetPrev(const EsiListElement *element)
{
    return element != nullptr ? element->prev : nullptr;
}

// Null can mean no element or an element without an object.
void *esiListGetObj(const EsiListElement *element)
{
    return element != nullptr ? element->object : nullptr;
}

// The element must belong to this list, which is not checked, and its pointer is dead afterwards.
// The zero-count test also makes a removal attempted by a destroy function during esiListClean do
// nothing, so elements being freed there are not freed twice.
void *esiListRemove(EsiList *list, EsiListElement *element)
{
    if (list == nullptr || element == nullptr || list->count == 0) {
        return nullptr;
    }
    if (element->prev != nullptr) {
        element->prev->next = element->next;
    } else {
        list->head = element->next;
    }
    if (element->next != nullptr) {
        element->next->prev = element->prev;
    } else {
        list->tail = element->prev;
    }
    --list->count;
    void *object = element->object;
    esiFree(element);
    return object;
}

void *esiListRemoveHead(EsiList *list)
{
    return esiListRemove(list, esiListGetHead(list));
}

void *esiListRemoveTail(EsiList *list)
{
    return esiListRemove(list, esiListGetTail(list));
}

void esiListClean(EsiList *list)
{
    if (list == nullptr) {
        return;
    }
    // Unlinked first: a destroy function may look at the list (its count) while it runs.
    EsiListElement *element = list->head;
    list->head = nullptr;
    list->tail = nullptr;
    list->count = 0;
    while (element != nullptr) {
        // Saved first, since the element is freed before the loop moves on. The list keeps its
        // functions and duplicate setting and can be filled again.
        EsiListElement *next = element->next;
        if (list->destroy != nullptr && element->object != nullptr) {
            list->destroy(element->object);
        }
        esiFree(element);
        element = next;
    }
}

void esiListDestroy(EsiList *list)
{
    esiListClean(list);
    esiFree(list);
}
