// keldonws: the program entry.
#include "runtime/context.h"
#include "server/entry.h"

int main(int argc, char** argv) {
    if (!keldon_init() || !keldon_thread_context_ensure()) {
        return 1;
    }
    return keldon_cmdline_main(argc, argv);
}
