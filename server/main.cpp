// keldonws: the program entry.
#include "runtime/context.h"
#include "server/entry.h"
#include "server/helpers.h"

int main(int argc, char** argv) {
    // A set-user-ID program works with its real user's rights from the first step on.
    if (!keldon_priv_drop()) {
        return 1;
    }
    if (!keldon_init() || !keldon_thread_context_ensure()) {
        return 1;
    }
    return keldon_cmdline_main(argc, argv);
}
