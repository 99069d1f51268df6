// Invalidation monitors: one long-lived connection per marked-up server of a server group to
// the application's invalidation servlet, over which the servlet pushes invalidations and
// asks for statistics, each served by its own thread.
#ifndef ESI_MONITOR_H
#define ESI_MONITOR_H

// The plug-in's help in starting monitors, beyond the callback table: installed by the plug-in
// side before the first request.
struct EsiMonitorPluginCalls {
    // Sets the server of a monitor's request copy to a marked-up server of its group whose
    // name is not one of taken[0, count), so that the exchange goes there first: 0, or −1
    // when every marked-up server is taken.
    int (*chooseServer)(void *request, const char *const *taken, int count);
};
// `calls` must stay valid for the life of the process; none goes back to the normal
// selection of a server for every monitor (a second monitor found for one server is closed).
void esiMonitorSetPluginCalls(const EsiMonitorPluginCalls *calls);

// Stores the "esiInvalidationMonitor" setting and creates the container on the first call;
// every later call (a reload, or monitoring switched off) stops every monitor: they run on
// the configuration being replaced, and new ones start on demand. 0, or −1 when the
// container cannot be created.
int esiMonitorInit(int enabled);
// Called before every fetch: starts monitors for the request's server group when monitoring
// is on and fewer run than the group has marked-up servers, at most one attempt per group at a
// time and, after an attempt that started none, not again for a minute. 0 when monitoring is
// off, a monitor runs for the group afterwards or no attempt was made; −1 when an attempt
// left the group without monitors. `request` is the plug-in request; the attempt's exchange
// with the servlet runs on the calling thread, without any lock held.
int esiMonitorStartIfNotStarted(void *request);
// Stops and forgets every monitor: their connections are shut down and their threads end;
// waits (a few seconds at most) until they have.
void esiMonitorClean();
// As esiMonitorClean, at process exit, and no monitor starts after it. It may run in a
// signal handler that interrupted a thread holding the container lock: then it does nothing
// (the exit closes the connections) rather than wait for a lock that is never released.
void esiMonitorCleanAtExit();
// Monitors listed now (of every group).
int esiMonitorGetCount();

#endif
