// Fuzz entry for the upstream wire codecs: the input is an answer as an upstream would send
// it, a head and then a body. It is fed to the head parser and, when the head frames a
// chunked body, to the chunk decoder, once whole and once in pieces whose sizes come from
// the first input byte. Both runs must agree on every outcome: the result, the status and
// fields, where the head ended, the decoded body and where it ended. Whatever is accepted
// stays within the codecs' caps.
//
// The first input byte chooses the piece sizes (1 to 16 bytes, cycling); the rest is the
// answer.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "gateways/upstream_codec.h"
#include "runtime/array.h"
#include "runtime/context.h"
#include "runtime/string.h"
#include "runtime/strmap.h"

namespace {

void check(bool ok) {
    if (!ok) {
        __builtin_trap();
    }
}

struct outcome {
    int head = KELDON_CODEC_MORE;
    size_t head_end = 0;
    uint32_t status = 0;
    std::string fields;
    uint32_t refusal = 0;
    uint32_t framing = 0;
    int body = KELDON_CODEC_MORE;
    size_t body_end = 0;
    std::string decoded;
    bool operator==(const outcome&) const = default;
};

// Feeds [0, n) in pieces: piece i has size step(i).
template <class Step>
outcome run(std::string_view in, Step step) {
    outcome o;
    keldon_upstream_head h;
    check(keldon_upstream_head_init(&h, nullptr) == 1);
    size_t at = 0;
    for (size_t i = 0; o.head == KELDON_CODEC_MORE && at < in.size(); ++i) {
        size_t n = std::min(step(i), in.size() - at);
        uint32_t used = 0;
        o.head = keldon_upstream_head_feed(&h, in.data() + at, static_cast<uint32_t>(n), &used);
        check(used <= n);
        if (o.head == KELDON_CODEC_MORE) {
            check(used == n);
        }
        at += used;
    }
    if (o.head != KELDON_CODEC_DONE) {
        keldon_upstream_head_free(&h);
        o.head_end = 0;
        return o;
    }
    o.head_end = at;
    o.status = h.status;
    check(h.status >= 100 && h.status <= 999);
    check(h.lines <= KELDON_UPSTREAM_HEADERS_MAX);
    for (uint32_t i = 0; i < keldon_strmap_count(h.fields); ++i) {
        auto* e = static_cast<const keldon_strmap_entry*>(keldon_vector_get(h.fields->entries, i));
        check(keldon_string_length(e->name) + keldon_string_length(e->value) <= KELDON_UPSTREAM_LINE_MAX);
        o.fields.append(keldon_string_cstr(e->name))
            .append(": ")
            .append(keldon_string_cstr(e->value))
            .append("\n");
    }
    keldon_body_framing f{};
    o.refusal = keldon_upstream_body_framing(&h, 0, &f);
    o.framing = f.kind;
    keldon_upstream_head_free(&h);
    if (o.refusal != 0 || f.kind != KELDON_BODY_CHUNKED) {
        return o;
    }
    keldon_chunk_decoder d;
    keldon_chunk_decoder_init(&d);
    for (size_t i = 0; o.body == KELDON_CODEC_MORE && at < in.size(); ++i) {
        size_t end = at + std::min(step(i), in.size() - at);
        while (at < end) {
            uint32_t used = 0;
            const char* data = nullptr;
            uint32_t length = 0;
            int r = keldon_chunk_decode(&d, in.data() + at, static_cast<uint32_t>(end - at), &used, &data,
                                        &length);
            check(used <= end - at);
            at += used;
            if (r == KELDON_CODEC_DATA) {
                check(length > 0 && data >= in.data() && data + length <= in.data() + at);
                o.decoded.append(data, length);
                continue;
            }
            o.body = r;
            break;
        }
    }
    if (o.body == KELDON_CODEC_DONE) {
        o.body_end = at;
    } else {
        o.decoded.clear();  // what a failed body gave up to its fault is not compared
    }
    return o;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2 || size > 65536) {
        return 0;
    }
    static bool ready = keldon_thread_context_ensure() != 0;
    check(ready);
    uint8_t seed = data[0];
    std::string_view in(reinterpret_cast<const char*>(data + 1), size - 1);
    outcome whole = run(in, [](size_t) { return SIZE_MAX; });
    outcome pieces = run(in, [seed](size_t i) { return size_t{1} + ((seed + i * 7) % 16); });
    check(whole == pieces);
    return 0;
}
