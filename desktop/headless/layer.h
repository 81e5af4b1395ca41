// The headless platform layer for Linux: the run loop, the presenter, the services and the
// application object, installed as the platform (desktop/platform/platform.h) while the
// layer lives, with the privileged layer (privileged/headless/layer.h) on its loop and
// transcript: the XPC service and the helper tool run in this process. The program makes
// one for its whole run; a test makes one per case, on the simulated clock, with the
// transcript going where it wants.
#pragma once

#include <memory>

#include "desktop/headless/presenter.h"
#include "desktop/headless/runloop.h"
#include "desktop/headless/services.h"
#include "desktop/headless/transcript.h"
#include "desktop/headless/user.h"
#include "desktop/interface.h"
#include "desktop/platform/application.h"
#include "privileged/headless/layer.h"

namespace keldon::desktop::headless {

class layer : public application {
public:
    // On the calling thread, which becomes the main thread; installs itself.
    layer(settings s, loop::clock_kind clock, transcript::sink sink = {});
    ~layer() override;
    layer(const layer&) = delete;
    layer& operator=(const layer&) = delete;

    application_delegate* delegate() override;
    void terminate(object* sender) override;

    // Loads the interface (once) and shows the main window; the application_main steps
    // before the loop runs, for tests that drive the launch themselves.
    interface& load();
    // application_main's work: load, the script's leading answers, the launch, the
    // script, the loop. The exit status. On the simulated clock only the load and the
    // launch, and 0: the test then drives the loop (advance) and the user.
    int main(int input);

    transcript out;
    loop main_loop;
    presenter screen;
    system_services system;
    std::unique_ptr<privileged::headless::layer> privileged;
    std::unique_ptr<interface> ui;
    std::unique_ptr<user> script;
};

}  // namespace keldon::desktop::headless
