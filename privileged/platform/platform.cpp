#include "privileged/platform/platform.h"

namespace keldon::privileged {

namespace {

// Set and cleared while no privileged program runs; read by their threads.
privileged_layer g_layer;

}  // namespace

void set_privileged_platform(const privileged_layer& layer) {
    g_layer = layer;
}

const privileged_layer& privileged_platform() {
    return g_layer;
}

}  // namespace keldon::privileged
