/*
 * Keeps a named list of URIs sorted by ascending score, which it owns and frees with the group.
 * Order is made only on insertion: uriGroupAddUri reads the new URI's score and walks from the
 * head to its place, and the first/next pair then returns the list as it stands. A score changed
 * after insertion therefore leaves the URI where it was.
 */
#include "vx_uri_group.h"

#include <cstdlib>
#include <cstring>
#include <type_traits>

#include "vx_list.h"
#include "vx_log.h"
#include "vx_memory.h"
#include "vx_uri.h"

struct UriGroup {
    char *name; // owned; none until set
    List *uris; // of Uri, owned, ascending score
};
static_assert(std::is_trivial_v<UriGroup>);

UriGroup *uriGroupCreate()
{
    auto *group = static_cast<UriGroup *>(calloc(1, sizeof(UriGroup)));
    if (group != nullptr) {
        group->uris = listCreate();
        if (group->uris == nullptr) {
            // Plain free is enough, as the name is still null and there is no list.
            free(group);
            group = nullptr;
        }
    }
    if (group == nullptr) {
        VX_ERROR("vx_uri_group: uriGroupCreate: Failed to create uri group");
        return nullptr;
    }
    // Lets listDestroy release the URIs too; the list holds untyped items, hence the cast.
    listSetDestroyFunc(group->uris,
                       [](void *item) { return uriDestroy(static_cast<Uri *>(item)); });
    return group;
}

int uriGroupSetName(UriGroup *group, const char *name)
{
    if (group == nullptr || name == nullptr) {
        return 0;
    }
    if (vxReplaceCopy(&group->name, name) == 0) {
        VX_ERROR("vx_uri_group: uriGroupSetName: Failed to copy the name");
        return 0;
    }
    return 1;
}

const char *uriGroupGetName(const UriGroup *group)
{
    return group != nullptr ? group->name : nullptr;
}

int uriGroupAddUri(UriGroup *group, Uri *uri)
{
    if (group == nullptr || uri == nullptr) {
        return 0;
    }
    int score = uriGetScore(uri);
    ListElement *at = listGetHeadElement(group->uris);
    // Strictly greater: a URI that ties with the head goes on to the loop and lands behind it.
    if (at == nullptr || uriGetScore(static_cast<Uri *>(at->item)) > score) {
        VX_TRACE("vx_uri_group: uriGroupAddUri: Adding uri %s to front of list",
                 vxLogText(uriGetName(uri)));
        return listAddToHead(group->uris, uri);
    }
    // Here the score of `at` is never above the new one. The list is not empty, and the last
    // element always returns, so the loop needs no end condition.
    for (;; at = at->next) {
        auto *current = static_cast<Uri *>(at->item);
        if (at->next == nullptr) {
            VX_TRACE("vx_uri_group: uriGroupAddUri: Adding uri %s after %s(end of list)",
                     vxLogText(uriGetName(uri)), vxLogText(uriGetName(current)));
            return listAddToTail(group->uris, uri);
        }
        auto *successor = static_cast<Uri *>(at->next->item);
        // Adding 5 to 3, 5, 9: at 3 the successor 5 is not greater, at 5 the successor 9 is, so
        // the new one goes between 5 and 9.
        if (uriGetScore(successor) > score) {
            VX_DEBUG("vx_uri_group: uriGroupAddUri: Adding uri %s(%d) after %s(%d) and before "
                     "%s(%d)",
                     vxLogText(uriGetName(uri)), score, vxLogText(uriGetName(current)),
                     uriGetScore(current), vxLogText(uriGetName(successor)),
                     uriGetScore(successor));
            return listAddAfter(group->uris, uri, current);
        }
    }
}

Uri *uriGroupGetFirstUri(const UriGroup *group, ListElement **cursor)
{
    return static_cast<Uri *>(listGetHead(group != nullptr ? group->uris : nullptr, cursor));
}

Uri *uriGroupGetNextUri(const UriGroup *group, ListElement **cursor)
{
    return static_cast<Uri *>(listGetNext(group != nullptr ? group->uris : nullptr, cursor));
}

int uriGroupDestroy(UriGroup *group)
{
    if (group != nullptr) {
        free(group->name);
        // Pointers to these URIs that callers still hold become invalid here.
        listDestroy(group->uris);
        free(group);
    }
    return 1;
}
