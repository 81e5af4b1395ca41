// keldonws for now: reads its command line, makes its folders and opens (or creates) its
// configuration; the server itself comes later.
#include <cstdio>

#include "runtime/context.h"
#include "runtime/string.h"
#include "server/cmdline.h"
#include "server/conffile.h"
#include "server/config.h"
#include "server/errors.h"
#include "server/helpers.h"

namespace {

void print_reports() {
    for (uint32_t i = 0; const keldon_errlist_entry* e = keldon_errlist_get(i); ++i) {
        std::fprintf(stderr, "keldonws: [%d] %s", e->severity, keldon_string_cstr(e->message));
        if (e->file != nullptr && keldon_string_length(e->file) > 0) {
            std::fprintf(stderr, " (%s", keldon_string_cstr(e->file));
            if (e->line > 0) {
                std::fprintf(stderr, ":%d:%d", e->line, e->column);
            }
            std::fprintf(stderr, ")");
        }
        std::fprintf(stderr, "\n");
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (!keldon_init() || !keldon_thread_context_ensure()) {
        return 1;
    }
    if (!keldon_cmdline_parse(argc, argv)) {
        keldon_cmdline_usage(argv[0]);
        return 1;
    }
    if (!keldon_slave_init(argv[0], keldon_cmdline_options.root_path)) {
        std::fprintf(stderr, "keldonws: cannot set up the program folders\n");
        return 1;
    }
    // A setuid-root program reads its configuration with the rights of whoever ran it.
    if (!keldon_priv_drop()) {
        std::fprintf(stderr, "keldonws: cannot give up root rights\n");
        return 1;
    }
    keldon_conf_cursor cursor{};
    int created = 0;
    int ok = keldon_conf_open_main(&cursor, &created);
    print_reports();
    if (!ok) {
        std::fprintf(stderr, "keldonws: the configuration %s cannot be used\n",
                     keldon_conf_get_file(&cursor));
        keldon_conf_close(&cursor);
        return 1;
    }
    std::printf("keldonws: configuration %s %s\n", keldon_conf_get_file(&cursor),
                created ? "created" : "read");
    std::printf("keldonws: the server itself is not built yet\n");
    keldon_conf_close(&cursor);
    return 0;
}
