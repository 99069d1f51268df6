/*
 * Implements the list with separately allocated elements that hold the caller's pointers; items
 * are not copied. Head and tail are either both null or both set, and each insertion or removal
 * keeps them in step with the prev and next links. The queue, stack and mode-driven calls only
 * choose an end and delegate, so the linking sits in few places. Iteration state lives in the
 * caller's cursor. No lock is taken, so threads that share a list must serialise their use of it.
 */
#include "vx_list.h"

#include <cstdlib>
#include <type_traits>

#include "vx_log.h"

// Lists and elements are made with calloc and may live in pool memory.
static_assert(std::is_trivial_v<List>);
static_assert(std::is_trivial_v<ListElement>);

List *listCreate()
{
    auto *list = static_cast<List *>(calloc(1, sizeof(List)));
    if (list != nullptr) {
        list->addMode = 1;
    }
    return list;
}

ListElement *listElementCreate()
{
    // The zeroed links matter: the insert functions set only the links they need and rely on the
    // others being null.
    return static_cast<ListElement *>(calloc(1, sizeof(ListElement)));
}

int listSetDestroyFunc(List *list, ListDestroyFunc function)
{
    if (list == nullptr) {
        return 0;
    }
    // Read only by listDestroy, so it also applies to items added before it was set.
    list->destroyFunc = function;
    return 1;
}

int listSetAddType(List *list, int mode)
{
    if (list == nullptr) {
        return 0;
    }
    list->addMode = mode;
    return 1;
}

int listAdd(List *list, void *item)
{
    if (list == nullptr) {
        return 0;
    }
    // Any mode other than 1 appends. Adding A, B, C is iterated as C, B, A in mode 1 and as A, B,
    // C otherwise.
    return list->addMode == 1 ? listAddToHead(list, item) : listAddToTail(list, item);
}

int listAddToHead(List *list, void *item)
{
    if (list == nullptr) {
        return 0;
    }
    ListElement *element = listElementCreate();
    if (element == nullptr) {
        VX_DEBUG("vx_list: listAddToHead: Failed to create list element");
        return 0;
    }
    element->item = item;
    element->next = list->head;
    if (list->head != nullptr) {
        list->head->prev = element;
    } else {
        list->tail = element;
    }
    list->head = element;
    return 1;
}

int listAddToTail(List *list, void *item)
{
    if (list == nullptr) {
        return 0;
    }
    ListElement *element = listElementCreate();
    if (element == nullptr) {
        VX_ERROR("vx_list: listAddToTail: Failed to create list element");
        return 0;
    }
    element->item = item;
    element->prev = list->tail;
    if (list->tail != nullptr) {
        list->tail->next = element;
    } else {
        list->head = element;
    }
    list->tail = element;
    return 1;
}

int listAddAfter(List *list, void *item, void *anchor)
{
    if (list == nullptr) {
        return 0;
    }
    if (list->head == nullptr) {
        return listAddToHead(list, item);
    }
    ListElement *at = list->head;
    // Compares pointers, not contents. A null anchor matches the first element whose item is null.
    while (at != nullptr && at->item != anchor) {
        at = at->next;
    }
    if (at == nullptr) {
        return 0;
    }
    // The tail has no next element, and the code below dereferences at->next; listAddToTail also
    // moves list->tail.
    if (at == list->tail) {
        return listAddToTail(list, item);
    }
    ListElement *element = listElementCreate();
    if (element == nullptr) {
        VX_ERROR("vx_list: listAddAfter: Failed to create list element");
        return 0;
    }
    element->item = item;
    element->prev = at;
    element->next = at->next;
    at->next->prev = element;
    at->next = element;
    return 1;
}

int listEnqueue(List *list, void *item)
{
    return listAddToTail(list, item);
}

int listPush(List *list, void *item)
{
    return listAddToHead(list, item);
}

void *listDequeue(List *list)
{
    if (list == nullptr) {
        return nullptr;
    }
    ListElement *head = list->head;
    if (head == nullptr) {
        return nullptr;
    }
    list->head = head->next;
    if (list->head != nullptr) {
        list->head->prev = nullptr;
    } else {
        list->tail = nullptr;
    }
    // The item passes to the caller without a call to the destroy function. A null result can mean
    // an empty list or a stored null item.
    void *item = head->item;
    free(head);
    return item;
}

void *listPop(List *list)
{
    return listDequeue(list);
}

void *listGetHead(List *list, ListElement **cursor)
{
    if (cursor == nullptr) {
        return nullptr;
    }
    *cursor = list != nullptr ? list->head : nullptr;
    return *cursor != nullptr ? (*cursor)->item : nullptr;
}

// Reads the link from the element under the cursor, so step on before that element is removed. At
// the end the cursor becomes null, and further calls in either direction return null.
void *listGetNext(List *, ListElement **cursor)
{
    if (cursor == nullptr || *cursor == nullptr) {
        return nullptr;
    }
    *cursor = (*cursor)->next;
    return *cursor != nullptr ? (*cursor)->item : nullptr;
}

void *listGetPrev(List *, ListElement **cursor)
{
    if (cursor == nullptr || *cursor == nullptr) {
        return nullptr;
    }
    *cursor = (*cursor)->prev;
    return *cursor != nullptr ? (*cursor)->item : nullptr;
}

ListElement *listGetHeadElement(List *list)
{
    return list != nullptr ? list->head : nullptr;
}

int listDestroy(List *list)
{
    if (list == nullptr) {
        return 1;
    }
    ListElement *element = list->head;
    while (element != nullptr) {
        // Read before the element is freed, because the link lives inside it.
        ListElement *next = element->next;
        if (list->destroyFunc != nullptr) {
            list->destroyFunc(element->item);
        }
        free(element);
        element = next;
    }
    free(list);
    return 1;
}

int listElementDestroy(ListElement *element)
{
    // Frees the element alone: its item and its neighbours' links are untouched, so it must
    // already be out of its list.
    free(element);
    return 1;
}
