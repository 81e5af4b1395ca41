/*
 * Keeps a single process-wide copy of the installed layer, which platform() returns by reference.
 */
#include "desktop/platform/platform.h"

namespace keldon::desktop {

namespace {

platform_layer g_layer;

}  // namespace

void set_platform(const platform_layer& layer) {
    g_layer = layer;
}

const platform_layer& platform() {
    return g_layer;
}

}  // namespace keldon::desktop
