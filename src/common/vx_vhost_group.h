// A named group of virtual hosts that routes refer to.
#ifndef VX_VHOST_GROUP_H
#define VX_VHOST_GROUP_H

struct ListElement;
struct Vhost;
struct VhostGroup;

// New, empty group; none when memory is short.
[[nodiscard]] VhostGroup *vhostGroupCreate();
// Replaces the name with a copy. 1 on success, 0 for none or when memory is short.
int vhostGroupSetName(VhostGroup *group, const char *name);
// None until set.
const char *vhostGroupGetName(const VhostGroup *group);
// Adds at the head; the group owns the virtual host from then on. 1, or 0 when memory is short.
int vhostGroupAddVhost(VhostGroup *group, Vhost *vhost);
// Newest first; none at the end. The cursor is the caller's.
Vhost *vhostGroupGetFirstVhost(const VhostGroup *group, ListElement **cursor);
Vhost *vhostGroupGetNextVhost(const VhostGroup *group, ListElement **cursor);
// Releases the name, the virtual hosts and the group; none is accepted. Always 1.
int vhostGroupDestroy(VhostGroup *group);

#endif
