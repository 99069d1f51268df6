// Invalidation monitors: one long-lived connection per marked-up server of a server group to
// the application's invalidation servlet, over which the servlet pushes invalidations and
// asks for statistics, each served by its own thread.
#ifndef ESI_MONITOR_H
#define ESI_MONITOR_H

// Stores the "esiInvalidationMonitor" setting and creates the container on the first call;
// every later call (a reload, or monitoring switched off) stops every monitor: they run on
// the configuration being replaced, and new ones start on demand. 0, or −1 when the
// container cannot be created.
int esiMonitorInit(int enabled);
// Called before every fetch: starts monitors for the request's server group when monitoring
// is on and fewer run than the group has marked-up servers. 0 when monitoring is off or a
// monitor runs for the group afterwards, −1 otherwise. `request` is the plug-in request.
int esiMonitorStartIfNotStarted(void *request);
// Stops and forgets every monitor: their connections are shut down and their threads end;
// waits (a few seconds at most) until they have.
void esiMonitorClean();
// Monitors listed now (of every group).
int esiMonitorGetCount();

#endif
