// Until the monitors land: the setting is kept and no monitor is ever started.
#include "esiMonitor.h"

#include <atomic>

namespace
{
std::atomic<int> enabledSetting{0};
}

int esiMonitorInit(int enabled)
{
    enabledSetting.store(enabled, std::memory_order_relaxed);
    return 0;
}

int esiMonitorStartIfNotStarted(void *)
{
    return 0;
}

void esiMonitorClean()
{
}
