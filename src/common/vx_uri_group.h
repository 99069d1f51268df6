// A named group of URI patterns, kept in ascending order of score.
#ifndef VX_URI_GROUP_H
#define VX_URI_GROUP_H

struct ListElement;
struct Uri;
struct UriGroup;

// New, empty group; none when memory is short.
[[nodiscard]] UriGroup *uriGroupCreate();
// Replaces the name with a copy. 1 on success, 0 for none or when memory is short.
int uriGroupSetName(UriGroup *group, const char *name);
// None until set.
const char *uriGroupGetName(const UriGroup *group);
// Inserts the URI after every URI whose score is at most its own, so the list stays in
// ascending order of score, equal scores in order of addition. Scores 5, 3, 5, 9 added in
// that order give 3, 5 (first), 5 (second), 9. The group owns the URI from then on. 1, or 0
// when memory is short.
int uriGroupAddUri(UriGroup *group, Uri *uri);
// Ascending score; none at the end. The cursor is the caller's.
Uri *uriGroupGetFirstUri(const UriGroup *group, ListElement **cursor);
Uri *uriGroupGetNextUri(const UriGroup *group, ListElement **cursor);
// Releases the name, the URIs and the group; none is accepted. Always 1.
int uriGroupDestroy(UriGroup *group);

#endif
