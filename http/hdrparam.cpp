/*
 * Splits a header value such as "text/html; charset=utf-8" into a main word and a map of named
 * parameters, and matches two such values. Text reaches the parser through keldon_hdrparam_set,
 * which empties the object first, so one object can be filled again and again. A cursor walks the
 * text once, and its pieces are views into the caller's text that are copied into the object's
 * string and map. Matching works on those stored parts and never parses.
 */
#include <cerrno>
#include <cstring>
#include <string_view>
#include <utility>

#include "http/body.h"
#include "runtime/array.h"
#include "runtime/context.h"
#include "runtime/detail/fail.h"
#include "runtime/mempool.h"
#include "runtime/string.h"
#include "runtime/strmap.h"

using keldon::detail::fail;
using std::string_view;

namespace {

void hdrparam_destroy(keldon_object* obj) {
    auto* h = static_cast<keldon_hdrparam*>(obj);
    // Either field can still be null here, when construction stopped before both were made.
    if (h->value != nullptr) {
        keldon_object_release(h->value);
    }
    if (h->params != nullptr) {
        keldon_object_release(h->params);
    }
    h->value = nullptr;
    h->params = nullptr;
}

int hdrparam_visit(void* obj, keldon_visitor* visitor) {
    auto* h = static_cast<keldon_hdrparam*>(obj);
    return keldon_object_visit_item(h->value, visitor) && keldon_object_visit_item(h->params, visitor);
}

bool is_blank(char c) noexcept {
    return c == ' ' || c == '\t';
}

// A byte of a bare word: above the space, and none of the stop bytes.
bool is_word(char c, const char* stops) noexcept {
    // The unsigned cast lets bytes from 0x80 up count as word bytes. NUL fails the first test, so
    // strchr never matches the terminator of stops.
    return static_cast<unsigned char>(c) > ' ' && std::strchr(stops, c) == nullptr;
}

// Reads over a text; every step leaves the cursor after what it took.
class reader {
public:
    explicit reader(string_view text) noexcept : t_(text) {}
    bool at_end() const noexcept { return p_ >= t_.size(); }
    // The text comes from a C string and holds no NUL, so '\0' can only mean the end.
    char peek() const noexcept { return at_end() ? '\0' : t_[p_]; }
    void skip_blanks() noexcept {
        while (!at_end() && is_blank(t_[p_])) {
            p_++;
        }
    }
    string_view word(const char* stops) noexcept {
        size_t start = p_;
        while (!at_end() && is_word(t_[p_], stops)) {
            p_++;
        }
        return t_.substr(start, p_ - start);
    }
    // The bytes between double quotes, backslashes kept; false when the string does not end.
    bool quoted(string_view* out) noexcept {
        // The cursor must be on the opening quote, which this steps over.
        size_t start = ++p_;
        while (!at_end() && t_[p_] != '"') {
            // A backslash takes the next byte with it, so an escaped quote does not end the
            // string. The bound keeps a final lone backslash from moving the cursor past the end.
            p_ += (t_[p_] == '\\' && p_ + 1 < t_.size()) ? 2 : 1;
        }
        if (at_end()) {
            return false;
        }
        *out = t_.substr(start, p_ - start);
        p_++;
        return true;
    }
    void next() noexcept { p_++; }

private:
    string_view t_;
    size_t p_ = 0;
};

// A repeated name keeps its first place and takes the later value.
bool set_param(keldon_strmap* params, string_view name, string_view value) noexcept {
    // The views are not NUL-terminated, so their lengths go along.
    return keldon_strmap_set_bytes(params, name.data(), name.size(), value.data(), value.size()) != 0;
}

int parse(keldon_hdrparam* h, string_view text) noexcept {
    reader in(text);
    in.skip_blanks();
    // Only ';' or a byte up to the space ends the main word, so '=' and quotes may be part of it.
    string_view main = in.word(";");
    if (main.empty()) {
        return fail(KELDON_ERR_PARSE);
    }
    if (!keldon_string_append_bytes(h->value, main.data(), main.size())) {
        return 0;
    }
    for (;;) {
        in.skip_blanks();
        if (in.at_end()) {
            return 1;
        }
        // Whatever follows a word must be a new parameter: "a b" fails here at 'b'.
        if (in.peek() != ';') {
            return fail(KELDON_ERR_PARSE);
        }
        in.next();
        in.skip_blanks();
        string_view name = in.word("=;");
        if (name.empty()) {
            // Empty parameters are skipped, so "a;;b=1" and a trailing ';' are accepted. For
            // "a;=1" the next round finds '=' instead of ';' and fails.
            continue;
        }
        in.skip_blanks();
        string_view value;
        if (in.peek() == '=') {
            in.next();
            // Blanks are allowed before '=' but not skipped after it: "a; b= 1" stores an empty
            // value for b, then fails at '1'.
            if (in.peek() == '"') {
                if (!in.quoted(&value)) {
                    return fail(KELDON_ERR_PARSE);
                }
            } else {
                value = in.word(";\"");
            }
        } else if (!in.at_end() && in.peek() != ';') {
            // A name without '=' is kept with an empty value, but only when ';' or the end
            // follows.
            return fail(KELDON_ERR_PARSE);
        }
        if (!set_param(h->params, name, value)) {
            return 0;
        }
    }
}

}  // namespace

keldon_hdrparam* keldon_hdrparam_new(keldon_mempool* pool, uint32_t flags, const char* text) noexcept {
    if (text == nullptr) {
        return keldon::detail::fail_null<keldon_hdrparam>(EINVAL);
    }
    auto* h = keldon::detail::new_object<keldon_hdrparam>(pool, flags);
    if (h == nullptr) {
        return nullptr;
    }
    // Both fields are null before the destructor is installed, since a failure further down
    // releases a half-built object.
    h->value = nullptr;
    h->params = nullptr;
    if (!keldon_object_set_destructor(h, hdrparam_destroy, hdrparam_visit)) {
        keldon::detail::error_keeper keep;
        keldon_object_release(h);
        return nullptr;
    }
    // The object owns both parts; hdrparam_destroy releases them.
    h->value = keldon_string_new(pool, KELDON_OBJ_UNREGISTERED, "");
    h->params = keldon_strmap_new(pool, KELDON_OBJ_UNREGISTERED, 1);
    if (h->value == nullptr || h->params == nullptr || !keldon_hdrparam_set(h, text)) {
        keldon::detail::error_keeper keep;
        keldon_object_release(h);
        return nullptr;
    }
    return h;
}

keldon_hdrparam* keldon_hdrparam_parse(const char* text) noexcept {
    return keldon_hdrparam_new(keldon_thread_pool(), 0, text);
}

int keldon_hdrparam_set(keldon_hdrparam* object, const char* text) noexcept {
    if (object == nullptr || text == nullptr) {
        return fail(EINVAL);
    }
    // The old content goes before the new text is parsed. When parsing fails, the object holds the
    // pieces read up to the fault, not its former value.
    keldon_string_clear(object->value);
    if (uint32_t n = keldon_strmap_count(object->params); n > 0) {
        keldon_strmap_remove(object->params, 0, n);
    }
    return parse(object, text);
}

// Returns 0 for a match and -1 otherwise, with no ordering. Every parameter of the pattern must
// occur in the value, while extra ones in the value are ignored: pattern "a;x=1" matches
// "a;y=2;x=1", but not the other way round.
int keldon_hdrparam_compare(const keldon_hdrparam* pattern, const keldon_hdrparam* value,
                            uint32_t flags) noexcept {
    const keldon_hdrparam* a = pattern;
    const keldon_hdrparam* b = value;
    if (flags & KELDON_CMP_SWAP) {
        std::swap(a, b);
        // The swap is done here once, so the flag must not reach the string comparisons below.
        flags &= ~KELDON_CMP_SWAP;
    }
    if (a == nullptr || b == nullptr || keldon_string_compare_string(a->value, b->value, flags) != 0) {
        return -1;
    }
    uint32_t wanted = keldon_strmap_count(a->params);
    uint32_t offered = keldon_strmap_count(b->params);
    for (uint32_t i = 0; i < wanted; ++i) {
        const auto* want = static_cast<const keldon_strmap_entry*>(keldon_vector_get(a->params->entries, i));
        bool found = false;
        for (uint32_t j = 0; j < offered && !found; ++j) {
            const auto* have =
                static_cast<const keldon_strmap_entry*>(keldon_vector_get(b->params->entries, j));
            // The same flags govern names and values, so a flag that loosens the comparison of one
            // loosens both. Quoted values are compared with their backslashes.
            found = keldon_string_compare_string(want->name, have->name, flags) == 0 &&
                    keldon_string_compare_string(want->value, have->value, flags) == 0;
        }
        if (!found) {
            return -1;
        }
    }
    return 0;
}
