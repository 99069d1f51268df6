// Stand-ins for the configuration lifecycle while vx_common_config.cpp is not in the tree:
// weak, so the real definitions replace them as soon as they are linked. Remove this file
// once they exist.
#include "vx_common.h"
#include "vx_log.h"

__attribute__((weak)) Config *varnexGetConfig() noexcept
{
    return nullptr;
}

__attribute__((weak)) int varnexReleaseConfig(Config *) noexcept
{
    return 1;
}

__attribute__((weak)) int varnexBeginRequest(Request *) noexcept
{
    VX_ERROR("vx_common: varnexBeginRequest: No configuration lifecycle is available");
    return 4;
}
