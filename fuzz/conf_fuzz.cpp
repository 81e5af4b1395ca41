// Fuzz entry for configuration paths: the input is a list of cursor operations, one a
// line, each an operation letter and its path (and a value or second path after "="),
// run over a small document such as keldon.conf. Paths and names are the input's own
// bytes: any of them must leave the cursor and its document sound, a written value must
// be found where it was written, and resolved paths never keep "." or ".." steps.
//
//   e path   enter the path (joined)        n name  enter the first element named so
//   l        leave one level                g name  read a string below the position
//   u name   read a number                  b name  read a Boolean
//   s p=v    write v at p (v empty: delete) c p=v   the same as CDATA text
//   d path   delete                         x path  exists and count
//   a path   string at the path             m p=q   swap two nodes
//   p p=q    copy q to p                    k p=q   copy q's children to p
//   S path   split the path                 f path  find the node
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "runtime/array.h"
#include "runtime/context.h"
#include "runtime/mempool.h"
#include "runtime/object.h"
#include "runtime/string.h"
#include "runtime/xml.h"
#include "server/config.h"

namespace {

void check(bool ok) {
    if (!ok) {
        std::abort();
    }
}

constexpr char kDocument[] =
    "<root><version>2.16.20.1</version><server><parameters><opsys><pidfile>log/k.pid</pidfile></opsys>"
    "</parameters><host id=\"1\"><path>htdocs/</path><port>8080</port><running>yes</running>"
    "<indexes><index>index.html</index><index>a.txt</index></indexes></host><host><port>81</port></host>"
    "</server><console><port>9999</port></console></root>";

keldon_xmlnode* document(keldon_mempool* pool) {
    keldon_xmlparser* p = keldon_xmlparser_new(pool, KELDON_OBJ_UNREGISTERED);
    check(p != nullptr);
    check(keldon_xmlparser_feed(p, kDocument, sizeof kDocument - 1) == 1);
    check(keldon_xmlparser_feed(p, nullptr, 0) == 1);
    keldon_xmlnode* root = keldon_xmlparser_root(p);
    check(root != nullptr);
    keldon_xmlnode_normalize(root, 1);
    keldon_object_release(p);
    return root;
}

void release(keldon_string* s) {
    if (s != nullptr) {
        keldon_object_release(s);
    }
}

// A path the writers take as written: no "$" step (writes nothing), no index or "*"
// (which lookups read differently) and no NUL.
bool plain_path(std::string_view path) {
    if (path.find_first_of("@*") != std::string_view::npos || path.find('$') != std::string_view::npos) {
        return false;
    }
    bool any = false;
    for (size_t pos = 0; pos <= path.size();) {
        size_t slash = path.find('/', pos);
        std::string_view step =
            path.substr(pos, slash == std::string_view::npos ? std::string_view::npos : slash - pos);
        any = any || (!step.empty() && step != ".." && step != ".");
        pos = slash == std::string_view::npos ? path.size() + 1 : slash + 1;
    }
    return any && path.find("..") == std::string_view::npos;
}

// The path as the writers see it: joined to the current position.
bool plain_here(keldon_conf_cursor* c, std::string_view path) {
    std::string_view here(keldon_string_cstr(c->path), keldon_string_length(c->path));
    return plain_path(path) && (here.empty() || plain_path(here));
}

void run(keldon_conf_cursor* c, char op, const std::string& arg, const std::string& value) {
    const char* a = arg.c_str();
    const char* v = value.c_str();
    switch (op) {
        case 'e':
            check(keldon_conf_enter_path(c, a, 1) == 1);
            break;
        case 'n':
            keldon_conf_enter(c, a, 0);
            break;
        case 'l':
            keldon_conf_leave(c);
            break;
        case 'g': {
            keldon_string* s = nullptr;
            check(keldon_conf_get_string(c, arg.empty() ? nullptr : a, &s, "default") == 1);
            release(s);
            break;
        }
        case 'u': {
            uint32_t n = 0;
            keldon_conf_get_uint(c, arg.empty() ? nullptr : a, &n, 7, 0);
            keldon_conf_get_port(c, arg.empty() ? nullptr : a, &n, 80, 0);
            break;
        }
        case 'b': {
            int32_t b = 0;
            keldon_conf_get_bool(c, arg.empty() ? nullptr : a, &b, 1, 0);
            float f = 0;
            keldon_conf_get_float(c, arg.empty() ? nullptr : a, &f, 0, 1.5f);
            break;
        }
        case 's':
        case 'c':
            check(keldon_conf_set_string(c, a, v, op == 'c', 1) == 1);
            if (!value.empty() && plain_here(c, arg)) {
                check(keldon_conf_exists(c, a) == 1);
            }
            break;
        case 'd': {
            // One element goes: of several with the name, the others stay.
            bool plain = plain_here(c, arg);
            uint32_t before = plain && keldon_conf_exists(c, a) ? keldon_conf_count(c, a) : 0;
            check(keldon_conf_delete(c, a, 1) == 1);
            if (before > 0) {
                check(keldon_conf_count(c, a) == before - 1);
            }
            break;
        }
        case 'x':
            if (keldon_conf_exists(c, a)) {
                keldon_conf_count(c, a);
            }
            break;
        case 'a':
            release(keldon_conf_get_string_at(c, a, nullptr));
            break;
        case 'm':
            keldon_conf_move_node(c, a, v, 1);
            break;
        case 'p':
            keldon_conf_copy_node(c, a, v, 1);
            break;
        case 'k':
            keldon_conf_copy_children(c, a, v, 1);
            break;
        case 'S': {
            keldon_array* steps = keldon_conf_split_path(c, a, 1);
            check(steps != nullptr);
            for (uint32_t i = 0; i < keldon_array_count(steps); ++i) {
                auto* s = static_cast<keldon_string*>(keldon_array_get(steps, i));
                std::string_view step(keldon_string_cstr(s), keldon_string_length(s));
                check(!step.empty() && step != "..");
            }
            keldon_object_release(steps);
            break;
        }
        case 'f':
            check(keldon_conf_lock(c) == 1);
            if (keldon_xmlnode* node = keldon_conf_find_node(c, a)) {
                // Writes create elements of any name the path gives, which XML may not
                // carry: the text may then be refused, but never half made.
                keldon_string* text = keldon_string_new(c->pool, 0, "");
                check(text != nullptr);
                keldon_xmlnode_to_string(node, text);
                keldon_object_release(text);
            }
            check(keldon_conf_unlock(c) == 1);
            break;
        default:
            break;
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const int context = keldon_thread_context_ensure();
    check(context != 0);
    // The readers' strings come from the thread's current pool: one for this input.
    keldon_mempool* pool = keldon_thread_push_pool(0);
    check(pool != nullptr && keldon_object_retain(pool) == 1);
    keldon_conf_cursor c{};
    check(keldon_conf_init(&c, pool) == 1);
    keldon_xmlnode* root = document(pool);
    check(keldon_conf_set_root(&c, root) == 1);
    keldon_object_release(root);

    std::string_view in(reinterpret_cast<const char*>(data), size);
    // A copy may double the document: a few of them only.
    int copies = 0;
    for (size_t pos = 0, ops = 0; pos < in.size() && ops < 64; ++ops) {
        size_t lf = in.find('\n', pos);
        std::string_view line =
            in.substr(pos, lf == std::string_view::npos ? std::string_view::npos : lf - pos);
        pos = lf == std::string_view::npos ? in.size() : lf + 1;
        if (line.empty() || line.find('\0') != std::string_view::npos) {
            continue;
        }
        std::string_view rest = line.substr(1);
        size_t eq = rest.find('=');
        std::string arg(rest.substr(0, eq));
        std::string value(eq == std::string_view::npos ? std::string_view() : rest.substr(eq + 1));
        if ((line[0] == 'p' || line[0] == 'k') && ++copies > 4) {
            continue;
        }
        // Documents nest no deeper than a few hundred levels: the tree's routines recurse
        // per level (configuration files are the only source of documents).
        if (keldon_string_length(c.path) + line.size() > 600) {
            continue;
        }
        run(&c, line[0], arg, value);
    }
    // Back to the top from wherever the operations left the position.
    while (keldon_conf_leave(&c)) {
    }
    check(keldon_conf_current_node(&c) != nullptr);
    keldon_conf_close(&c);
    keldon_thread_pop_pool();
    check(pool->refcount == 1);  // nothing made for the input holds on to its pool
    keldon_object_release(pool);
    return 0;
}
