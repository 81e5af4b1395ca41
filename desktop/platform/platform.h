// The platform layer the desktop application runs on: its run loop, its presenter of the
// user interface, its services and its application object. main installs one before
// anything else (desktop/headless/ has the one for Linux); the application's code reaches
// it only through platform().
#pragma once

#include "desktop/platform/application.h"
#include "desktop/platform/runloop.h"
#include "desktop/platform/services.h"
#include "desktop/platform/ui.h"

namespace keldon::desktop {

struct platform_layer {
    run_loop* loop = nullptr;
    ui* presenter = nullptr;
    services* system = nullptr;
    application* app = nullptr;
};

// Main thread, before the application's objects are made: the layer stays in use until
// it is replaced (the objects are borrowed, never freed here).
void set_platform(const platform_layer& layer);
// The layer installed; every pointer is set once a layer is.
const platform_layer& platform();

}  // namespace keldon::desktop
