// A doubly linked list of opaque objects, optionally kept sorted by a comparer. Not
// synchronised: its users hold their own lock around it.
//
// Elements belong to the list; objects belong to whoever the destroy function says (the list
// passes objects to it when it cleans or cannot add them). An element may hold no object.
#ifndef ESI_LIST_H
#define ESI_LIST_H

#include <cstdint>

struct EsiList;
struct EsiListElement;

// Negative, zero or positive as `existing` orders before, with or after `added`.
using EsiListComparer = int (*)(const void *existing, const void *added);
using EsiListDestroyFunc = void (*)(void *object);

// Empty list that allows duplicates; none when memory is short. Both functions are optional
// (esiListInsert needs the comparer).
[[nodiscard]] EsiList *esiListCreate(EsiListComparer comparer, EsiListDestroyFunc destroy);
void esiListSetAllowDuplicates(EsiList *list, int flag);

// The new element; none when it cannot be allocated, the object then passed to the destroy
// function.
EsiListElement *esiListAddHead(EsiList *list, void *object);
EsiListElement *esiListAddTail(EsiList *list, void *object);
// Sorted insertion, scanning from the tail: the object goes after every element that does
// not compare greater, so equal objects keep their insertion order. With duplicates refused
// and an equal object present, the new object is destroyed and the existing element
// returned. None when the element cannot be allocated.
EsiListElement *esiListInsert(EsiList *list, void *object);

int32_t esiListGetCount(const EsiList *list);
EsiListElement *esiListGetHead(const EsiList *list);
EsiListElement *esiListGetTail(const EsiList *list);
EsiListElement *esiListGetNext(const EsiListElement *element);
EsiListElement *esiListGetPrev(const EsiListElement *element);
void *esiListGetObj(const EsiListElement *element);

// Unlinks and frees the element and returns its object, not destroyed; none for an empty
// list or no element.
void *esiListRemove(EsiList *list, EsiListElement *element);
void *esiListRemoveHead(EsiList *list);
void *esiListRemoveTail(EsiList *list);

// Frees every element and hands every object that is not none to the destroy function.
void esiListClean(EsiList *list);
// Cleans, then releases the list; none is accepted.
void esiListDestroy(EsiList *list);

#endif
