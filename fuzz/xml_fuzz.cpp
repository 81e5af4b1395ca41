// Fuzz entry point of the XML loader: any input either fails to parse or gives a tree that
// writes out as text which parses back to the same tree.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "runtime/context.h"
#include "runtime/mempool.h"
#include "runtime/string.h"
#include "runtime/xml.h"

namespace {

// The finished document, or null; the first byte chooses the size of the pieces fed.
keldon_xmlnode* load(keldon_mempool* pool, const char* data, size_t size, size_t piece) {
    keldon_xmlparser* p = keldon_xmlparser_new(pool, 0);
    if (p == nullptr) {
        return nullptr;
    }
    bool ok = true;
    for (size_t i = 0; ok && i < size; i += piece) {
        ok = keldon_xmlparser_feed(p, data + i, size - i < piece ? size - i : piece) != 0;
    }
    keldon_xmlnode* root = nullptr;
    if (ok && keldon_xmlparser_feed(p, nullptr, 0)) {
        root = keldon_xmlparser_root(p);
    } else if (keldon_xmlparser_root(p) != nullptr) {
        std::abort();  // a failed parse must not hand out a tree
    }
    keldon_object_release(p);
    return root;
}

std::string_view text(const keldon_string* s) {
    return {keldon_string_cstr(s), keldon_string_length(s)};
}

void probe(const keldon_xmlnode* doc) {
    static const char* const paths[] = {"root/server/host/@id", "0/0/text()", "root/*/port/text()", "0/@0",
                                        "a/b/c"};
    for (const char* path : paths) {
        keldon_object_release(keldon_xmlnode_get_value(doc, path, '/'));
        int32_t v = 0;
        keldon_xmlnode_get_int(doc, path, '/', &v, 0);
        keldon_xmlnode_get_bool(doc, path, '/', &v, 0);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (!keldon_thread_context_ensure() || size == 0) {
        return 0;
    }
    keldon_mempool* pool = keldon_mempool_new(nullptr, 0, 0);
    if (pool == nullptr) {
        return 0;
    }
    size_t piece = data[0] % 64 == 0 ? size : data[0] % 64;
    keldon_xmlnode* doc = load(pool, reinterpret_cast<const char*>(data) + 1, size - 1, piece);
    if (doc != nullptr) {
        probe(doc);
        keldon_xmlnode_normalize(doc, 0);
        keldon_string* first = keldon_string_new(pool, 0, "");
        keldon_string* second = keldon_string_new(pool, 0, "");
        for (uint32_t i = 0; i < static_cast<uint32_t>(keldon_xmlnode_child_count(doc)); ++i) {
            keldon_xmlnode* c = keldon_xmlnode_child(doc, i);
            if (!keldon_xmlnode_to_string(c, first)) {
                std::abort();  // a parsed tree is always writable
            }
            keldon_object_release(c);
        }
        keldon_xmlnode* again = load(pool, keldon_string_cstr(first), keldon_string_length(first),
                                     keldon_string_length(first) + 1);
        if (again == nullptr) {
            std::abort();  // what was written must load again
        }
        keldon_xmlnode_normalize(again, 0);
        for (uint32_t i = 0; i < static_cast<uint32_t>(keldon_xmlnode_child_count(again)); ++i) {
            keldon_xmlnode* c = keldon_xmlnode_child(again, i);
            keldon_xmlnode_to_string(c, second);
            keldon_object_release(c);
        }
        if (text(first) != text(second)) {
            std::abort();  // and give the same tree
        }
        keldon_xmlnode* copy = keldon_xmlnode_clone_in(pool, 0, again);
        keldon_object_release(copy);
        keldon_object_release(again);
        keldon_object_release(first);
        keldon_object_release(second);
        keldon_object_release(doc);
    }
    keldon_object_release(pool);
    return 0;
}
