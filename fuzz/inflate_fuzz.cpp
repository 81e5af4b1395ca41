// Fuzz entry for the DEFLATE decoder and its zlib wrapper: every input must decode
// within its bounds, and measuring, decoding and decoding into one byte too few must
// agree with each other.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>

#include "runtime/context.h"
#include "runtime/inflate.h"
#include "runtime/mempool.h"

namespace {

// Output sizes worth decoding for real; larger measured outputs are only counted.
constexpr uint64_t kMaxDecode = uint64_t{1} << 24;

void check(bool ok) {
    if (!ok) {
        std::abort();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const int context = keldon_thread_context_ensure();
    (void)context;

    uint64_t measured = 0;
    uint64_t consumed = size;
    int code = keldon_inflate_raw(nullptr, &measured, data, &consumed);
    check(code != KELDON_INFLATE_OUTPUT_FULL);
    if (code == KELDON_INFLATE_NEED_INPUT) {
        check(measured == 0 && consumed == size);  // left unchanged
    } else {
        check(consumed <= size);
    }

    if (code <= 0 && measured <= kMaxDecode) {
        // Exactly the measured size: the same result at the same place.
        std::unique_ptr<uint8_t[]> out(new uint8_t[measured + 1]);
        uint64_t produced = measured;
        uint64_t used = size;
        check(keldon_inflate_raw(out.get(), &produced, data, &used) == code);
        check(produced == measured && used == consumed);
        if (code == KELDON_INFLATE_OK && measured > 0) {
            std::unique_ptr<uint8_t[]> tight(new uint8_t[measured - 1]);
            produced = measured - 1;
            used = size;
            check(keldon_inflate_raw(tight.get(), &produced, data, &used) == KELDON_INFLATE_OUTPUT_FULL);
            check(produced == measured - 1 && used == size);
        }
    }

    if (size >= 2 && size <= UINT32_MAX && (code != KELDON_INFLATE_OK || measured <= kMaxDecode)) {
        // The wrapper skips two header bytes: feed it this input behind two of them.
        std::unique_ptr<uint8_t[]> z(new uint8_t[size + 2]);
        z[0] = 0x78;
        z[1] = 0x9C;
        for (size_t i = 0; i < size; ++i) {
            z[i + 2] = data[i];
        }
        uint32_t out_size = 0;
        void* block = keldon_inflate_zlib(nullptr, z.get(), static_cast<uint32_t>(size + 2), &out_size);
        check((block != nullptr) == (code == KELDON_INFLATE_OK && measured > 0));
        if (block != nullptr) {
            check(out_size == measured);
            keldon_mempool_free(nullptr, block);
        }
    }
    return 0;
}
