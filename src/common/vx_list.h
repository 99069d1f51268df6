// Doubly linked list of untyped items; every collection of the model is one.
#ifndef VX_LIST_H
#define VX_LIST_H

using ListDestroyFunc = int (*)(void *item);

struct ListElement {
    void *item;
    ListElement *prev;
    ListElement *next;
};

// Mode 1 (the default, never changed in practice) makes listAdd insert at the head, so a list
// filled with listAdd is iterated newest first.
struct List {
    int addMode;
    ListDestroyFunc destroyFunc; // called for each item by listDestroy; none: items not owned
    ListElement *head;
    ListElement *tail;
};

[[nodiscard]] List *listCreate();
[[nodiscard]] ListElement *listElementCreate();
// 1, or 0 when the list is none.
int listSetDestroyFunc(List *list, ListDestroyFunc function);
int listSetAddType(List *list, int mode);

// 1 on success, 0 when no element could be created (or the list is none).
int listAdd(List *list, void *item);
int listAddToHead(List *list, void *item);
int listAddToTail(List *list, void *item);
// After the first element holding `anchor`; at the head of an empty list; 0 when the anchor
// is not in a non-empty list.
int listAddAfter(List *list, void *item, void *anchor);

int listEnqueue(List *list, void *item);
int listPush(List *list, void *item);
// Both remove the head element and return its item; none for an empty list.
void *listDequeue(List *list);
void *listPop(List *list);

// Cursor iteration: the cursor is caller-held. Each returns the item at the new position,
// none at the end (or for an element holding none).
void *listGetHead(List *list, ListElement **cursor);
void *listGetNext(List *list, ListElement **cursor);
void *listGetPrev(List *list, ListElement **cursor);
ListElement *listGetHeadElement(List *list);

// Calls the destroy function for each item head to tail, then frees elements and list.
int listDestroy(List *list);
int listElementDestroy(ListElement *element);

#endif
