// Pool memory used to build a 1 MB string by 100-byte appends.
#include <cstdio>

#include "runtime/context.h"
#include "runtime/mempool.h"
#include "runtime/string.h"

namespace {

// Sums whole chunks, header plus all room up to end, so space still unused in a chunk counts too.
// The walk starts at the newest chunk and follows older until null.
unsigned long long chunk_bytes(const keldon_mempool* mp) {
    unsigned long long n = 0;
    for (const keldon_mempool_chunk* c = mp->newest; c; c = c->older) {
        // c + 1 is the first byte behind the chunk's header, which sizeof adds back.
        n += sizeof(*c) + static_cast<unsigned long long>(c->end - reinterpret_cast<const char*>(c + 1));
    }
    return n;
}

void run(const char* label, bool neighbours) {
    keldon_mempool* mp = keldon_mempool_new(nullptr, 0, 0);
    keldon_string* s = keldon_string_new(mp, 0, nullptr);
    char piece[101];
    for (int i = 0; i < 100; i++) {
        piece[i] = static_cast<char>('a' + i % 26);
    }
    piece[100] = 0;
    const unsigned long long target = 1 << 20;
    // The target is 1048576, so the loop stops after 10486 appends of 100 bytes, at length
    // 1048600.
    while (keldon_string_length(s) < target) {
        if (!keldon_string_append(s, piece)) {
            std::printf("append failed\n");
            return;
        }
        if (neighbours) {
            keldon_mempool_alloc(mp, 40);  // other work in the same pool between appends
        }
    }
    // The chunks must be read before the releases below, which give the pool up.
    unsigned long long used = chunk_bytes(mp);
    std::printf("%-34s length %llu  pool memory %llu bytes  (%.2f x the text)\n", label,
                static_cast<unsigned long long>(keldon_string_length(s)), used,
                static_cast<double>(used) / static_cast<double>(keldon_string_length(s)));
    keldon_object_release(s);
    keldon_object_release(mp);
}

}  // namespace

int main() {
    if (!keldon_init()) {
        return 1;
    }
    run("string alone in its pool", false);
    run("string with other allocations", true);
    return 0;
}
