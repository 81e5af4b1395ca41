// The application object and the platform's main loop entry, as the desktop application's
// `main` hands over to them: the platform loads the interface (desktop/interface.h),
// tells the delegate the launch has finished, then runs the main loop until the
// application terminates.
#pragma once

#include "desktop/platform/object.h"

namespace keldon::desktop {

class application_delegate : public object {
public:
    virtual void applicationDidFinishLaunching(object* notification) = 0;
    virtual void applicationWillTerminate(object* notification) = 0;
};

class application {
public:
    virtual ~application() = default;
    // The delegate the interface named, or null before it is loaded.
    virtual application_delegate* delegate() = 0;
    // Main thread: tells the delegate the application will terminate, then ends the main
    // loop; the program then ends with 0.
    virtual void terminate(object* sender) = 0;
};

// Main thread, once: loads the interface, finishes launching and runs the main loop. The
// program's exit status.
int application_main(int argc, char** argv);

}  // namespace keldon::desktop
