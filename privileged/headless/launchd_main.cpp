// keldon-launchd: the Launch Daemons of a folder (privileged/headless/launchd.h).
#include "privileged/headless/launchd.h"
#include "runtime/context.h"

int main(int argc, char** argv) {
    if (!keldon_init() || !keldon_thread_context_ensure()) {
        return 1;
    }
    return keldon::privileged::headless::launchd_main(argc, argv);
}
