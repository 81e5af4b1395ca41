/*
 * Assembles the headless platform and drives the application's life on it. The constructor
 * installs the layer as the platform and then builds the privileged layer on the same loop and
 * transcript. main loads the interface, launches the controller and, on a real clock, runs the
 * user script until the loop stops. The interface must be loaded before the launch, because the
 * controller lives in it.
 */
#include "desktop/headless/layer.h"

#include <unistd.h>

#include "desktop/platform/platform.h"

namespace keldon::desktop {

int application_main(int, char**) {
    // Only the headless layer can run here; another application object, or none, gives exit status
    // 1. The script is read from standard input.
    auto* l = dynamic_cast<headless::layer*>(platform().app);
    return l != nullptr ? l->main(STDIN_FILENO) : 1;
}

namespace headless {

layer::layer(settings s, loop::clock_kind clock, transcript::sink sink)
    : out(std::move(sink)), main_loop(clock), screen(out), system(s, out) {
    set_platform(platform_layer{&main_loop, &screen, &system, this});
    privileged::headless::settings p;
    p.rights_file = s.rights_file;
    p.launch_daemons = s.launch_daemons;
    p.bundle = system.main_bundle_url().value_or("");
    info_value id = system.bundle_info("CFBundleIdentifier");
    // An identifier that is missing or not text becomes an empty string.
    p.identifier = id.kind == info_value::text ? id.value : "";
    privileged = std::make_unique<privileged::headless::layer>(p, main_loop, out);
}

layer::~layer() {
    // The privileged programs end first: their handlers reach the application's objects.
    privileged->shutdown();
    // Another layer may have installed itself since; its platform is left in place.
    if (platform().app == this) {
        set_platform(platform_layer{});
    }
}

application_delegate* layer::delegate() {
    return ui != nullptr ? ui->controller.get() : nullptr;
}

void layer::terminate(object* sender) {
    if (application_delegate* d = delegate()) {
        // The controller halts its server before the loop is told to stop.
        d->applicationWillTerminate(sender);
    }
    main_loop.stop(0);
}

interface& layer::load() {
    if (ui == nullptr) {
        ui = load_interface();
        ui->main_window->make_key_and_order_front();
    }
    return *ui;
}

int layer::main(int input) {
    load();
    if (main_loop.simulated()) {
        // A test drives the loop and the user itself.
        ui->controller->applicationDidFinishLaunching(nullptr);
        return 0;
    }
    script = std::make_unique<user>(main_loop, screen, out, *ui, *this, input);
    script->set_authorizer([this](const std::string& word) {
        privileged::headless::authority::answer a;
        // A word that is no valid answer queues nothing and is reported back as false.
        if (!privileged::headless::authority::parse_answer(word, &a)) {
            return false;
        }
        privileged->auth.queue_answer(a);
        return true;
    });
    // The launch can raise alerts at once, so their answers have to be queued before it.
    script->take_leading_answers();
    ui->controller->applicationDidFinishLaunching(nullptr);
    script->start();
    return main_loop.run();
}

}  // namespace headless
}  // namespace keldon::desktop
