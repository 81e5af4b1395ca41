// Wraps PCRE2's 8-bit interface in a pool object that holds one compiled pattern and hands
// captures back as strings. A new object starts without code; compiling fills in the code, the
// group count and the kept error values, and matching only reads them. Each match creates its own
// match data, which is why several threads can match one object side by side, while a single
// context with the limits serves them all. Failures come back as 0, -1 or null through the fail
// helpers, with an error number as the reason.
#define PCRE2_CODE_UNIT_WIDTH 8
#include "runtime/regex.h"

#include <pcre2.h>

#include <algorithm>
#include <cerrno>
#include <type_traits>

#include "runtime/array.h"
#include "runtime/context.h"
#include "runtime/detail/fail.h"
#include "runtime/string.h"

using keldon::detail::fail;
using keldon::detail::fail_index;

// Options reach PCRE2 unchanged, so the value spelled out in the header, which does not include
// pcre2.h, must stay equal to PCRE2's own.
static_assert(KELDON_REGEX_CASELESS == PCRE2_CASELESS);
static_assert(std::is_same_v<PCRE2_SIZE, uint64_t>, "the error offset holds PCRE2's size type");
static_assert(std::is_same_v<pcre2_code_8, pcre2_real_code_8>);

namespace {

void regex_destroy(keldon_object* obj) {
    // Freeing a null code does nothing in PCRE2, so an object without a compiled pattern needs no
    // branch here.
    auto* re = static_cast<keldon_regex*>(obj);
    pcre2_code_free_8(re->code);
    re->code = nullptr;
}

// One context with the limits for every match of the process; it is only read once made.
pcre2_match_context_8* make_limits() noexcept {
    pcre2_match_context_8* ctx = pcre2_match_context_create_8(nullptr);
    if (ctx != nullptr) {
        pcre2_set_match_limit_8(ctx, KELDON_REGEX_MATCH_LIMIT);
        pcre2_set_depth_limit_8(ctx, KELDON_REGEX_DEPTH_LIMIT);
        pcre2_set_heap_limit_8(ctx, KELDON_REGEX_HEAP_LIMIT_KIB);
    }
    return ctx;
}

pcre2_match_context_8* limits() noexcept {
    // C++ initializes a static local once even when the first matches race, and the context then
    // lives until the process ends.
    static pcre2_match_context_8* const ctx = make_limits();
    return ctx;
}

struct match_data_guard {
    pcre2_match_data_8* md;
    // Runs on each return after the match data was requested; PCRE2 accepts null here, so a failed
    // creation may pass through too.
    ~match_data_guard() { pcre2_match_data_free_8(md); }
};

}  // namespace

keldon_regex* keldon_regex_new(keldon_mempool* pool, uint32_t flags) noexcept {
    auto* re = keldon::detail::new_object<keldon_regex>(pool, flags);
    if (re == nullptr) {
        return nullptr;
    }
    // The fields get their values before the destructor is attached, so it can never find a stray
    // code pointer.
    re->code = nullptr;
    re->error_offset = 0;
    re->error_code = 0;
    re->capture_count = 0;
    if (!keldon_object_set_destructor(re, regex_destroy, nullptr)) {
        // Releasing may overwrite the error that made the destructor call fail; the keeper
        // preserves it for the caller.
        keldon::detail::error_keeper keep;
        keldon_object_release(re);
        return nullptr;
    }
    return re;
}

keldon_regex* keldon_regex_create() noexcept {
    return keldon_regex_new(keldon_thread_pool(), 0);
}

int keldon_regex_compile(keldon_regex* re, const char* pattern, uint32_t options) noexcept {
    if (re == nullptr || pattern == nullptr) {
        return fail(EINVAL);
    }
    // The earlier pattern goes first, so after a failed compilation the object has no code at all
    // rather than the old one. A match running at that moment would read freed memory.
    pcre2_code_free_8(re->code);
    re->code = nullptr;
    re->capture_count = 0;
    int code = 0;
    PCRE2_SIZE offset = 0;
    re->code = pcre2_compile_8(reinterpret_cast<PCRE2_SPTR8>(pattern), PCRE2_ZERO_TERMINATED,
                               options | PCRE2_UTF, &code, &offset, nullptr);
    // Stored on success as well, so the values of an earlier failure do not linger.
    re->error_code = code;
    re->error_offset = offset;
    if (re->code == nullptr) {
        return fail(code == PCRE2_ERROR_HEAP_FAILED ? ENOMEM : EACCES);
    }
    uint32_t count = 0;
    if (pcre2_pattern_info_8(re->code, PCRE2_INFO_CAPTURECOUNT, &count) == 0) {
        re->capture_count = count;
    }
    return 1;
}

int keldon_regex_error_text(const keldon_regex* re, keldon_string* out) noexcept {
    if (re == nullptr || out == nullptr) {
        return fail(EINVAL);
    }
    PCRE2_UCHAR8 buf[256];
    // A message longer than the buffer comes back cut (PCRE2_ERROR_NOMEMORY), still terminated.
    int rc = pcre2_get_error_message_8(re->error_code, buf, sizeof buf);
    if (rc == PCRE2_ERROR_BADDATA) {
        return 1;
    }
    return keldon_string_append(out, reinterpret_cast<const char*>(buf));
}

int32_t keldon_regex_error_code(const keldon_regex* re) noexcept {
    if (re == nullptr) {
        return fail_index(EINVAL);
    }
    return re->error_code;
}

int keldon_regex_match(const keldon_regex* re, const char* subject, uint32_t max_pairs,
                       keldon_array* out) noexcept {
    if (re == nullptr || subject == nullptr || re->code == nullptr) {
        return fail(EINVAL);
    }
    pcre2_match_context_8* ctx = limits();
    if (ctx == nullptr) {
        return fail(ENOMEM);
    }
    // Sized from the pattern, with one pair for the whole match and one for each group, so the
    // pairs of a successful match fit.
    match_data_guard guard{pcre2_match_data_create_from_pattern_8(re->code, nullptr)};
    if (guard.md == nullptr) {
        return fail(ENOMEM);
    }
    int rc = pcre2_match_8(re->code, reinterpret_cast<PCRE2_SPTR8>(subject), PCRE2_ZERO_TERMINATED, 0, 0,
                           guard.md, ctx);
    // No match is a negative code as well, so it has to be singled out before the general test
    // below.
    if (rc == PCRE2_ERROR_NOMATCH) {
        return fail(ENOENT);
    }
    if (rc < 0) {
        return fail(EACCES);
    }
    if (rc == 0) {
        return fail(ENOMEM);
    }
    if (out == nullptr) {
        return 1;
    }
    // PCRE2 counts pairs only up to the last group that took part; groups after it are
    // unset pairs too and come back as empty strings, so every group has its place.
    uint32_t n = std::min({re->capture_count + 1, max_pairs, pcre2_get_ovector_count_8(guard.md)});
    // Byte offsets into the subject: the start of pair i at 2 * i, its end after it. The pattern
    // (a)|(b) on "a" has three pairs, 0-1, 0-1 and an unset one, so the array receives "a", "a"
    // and "".
    const PCRE2_SIZE* ov = pcre2_get_ovector_pointer_8(guard.md);
    for (uint32_t i = 0; i < n; ++i) {
        PCRE2_SIZE a = ov[2 * i];
        PCRE2_SIZE b = ov[2 * i + 1];
        keldon_string* s = keldon_string_new(out->pool, KELDON_OBJ_UNREGISTERED, "");
        if (s == nullptr) {
            return 0;
        }
        // An unset group has both offsets PCRE2_UNSET and stays empty; \K can put the end
        // before the start, so the pair is taken in ascending order.
        if (a != PCRE2_UNSET && b != PCRE2_UNSET &&
            !keldon_string_append_bytes(s, subject + std::min(a, b), std::max(a, b) - std::min(a, b))) {
            keldon::detail::error_keeper keep;
            keldon_object_release(s);
            return 0;
        }
        // The array owns the string only once the append has succeeded; until then it must be
        // released here.
        if (!keldon_array_append(out, s)) {
            keldon::detail::error_keeper keep;
            keldon_object_release(s);
            return 0;
        }
    }
    return 1;
}
