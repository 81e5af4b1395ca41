// keldon-desktop: the desktop application on the headless platform layer, which lives for
// the whole run (the script on standard input, the transcript on standard output).
#include "desktop/app.h"
#include "desktop/headless/layer.h"

int main(int argc, char** argv) {
    using keldon::desktop::headless::layer;
    using keldon::desktop::headless::loop;
    using keldon::desktop::headless::settings;
    static layer* platform_layer = new layer(settings::from_environment(), loop::clock_kind::real);
    (void)platform_layer;
    return keldon_app_main(argc, argv);
}
