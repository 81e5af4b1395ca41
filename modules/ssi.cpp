// Server-side includes. Hooks: host phase 4 (the content handler, 0x80ffff). Keys: host "ssi"
// (keldon_ssi_conf), request "ssi" (the output bound of one client request, on its outermost
// request).
#include "modules/ssi.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string_view>

#include "http/cgi.h"
#include "http/hooks.h"
#include "http/host.h"
#include "http/output.h"
#include "http/pipeline.h"
#include "http/request.h"
#include "http/response.h"
#include "http/static.h"
#include "modules/detail/module_support.h"
#include "runtime/array.h"
#include "runtime/context.h"
#include "runtime/date.h"
#include "runtime/detail/fail.h"
#include "runtime/detail/string_view.h"
#include "runtime/encoding.h"
#include "runtime/file.h"
#include "runtime/mempool.h"
#include "runtime/string.h"
#include "runtime/strmap.h"
#include "runtime/wildcard.h"
#include "server/config.h"
#include "server/errors.h"

using keldon::detail::view;

namespace {

using keldon::detail::error_keeper;
using keldon::detail::fail;
using keldon::detail::fail_null;
using keldon::detail::kModuleDataFlags;
using keldon::detail::record_of;

// Both keys stay at -1 until keldon_ssi_install has registered them, and keldon_ssi_conf_create
// stores its record under g_host_key, so install has to come first. budget_of tests the request
// key for a negative value itself and then works without a bound.
int32_t g_host_key = -1;
int32_t g_request_key = -1;

constexpr uint32_t kReadPiece = 4096;
constexpr char kOpener[] = "<!--";
// One byte of the directive buffer is held back, because end_directive writes a terminating NUL at
// the index equal to the stored length. The parser relies on that NUL for a word that runs up to
// the end of the text.
constexpr uint32_t kMaxStored = KELDON_SSI_BUFFER_SIZE - 1;
// One client request may run this many includes, probes and commands through all its
// documents, and its documents may write this much: a document that includes itself twice
// would otherwise double its work at every level, and a command may write without end.
constexpr uint32_t kMaxSubrequests = 1024;
// This comes to 67108864 bytes. The shift is done in 64 bits, and so is the sum in
// keldon_ssi_write that is compared with it.
constexpr uint64_t kMaxOutput = uint64_t{64} << 20;

constexpr const char* kUnknownDirective = "Unknown directive";
constexpr const char* kNoConditional = "No matching conditional directive";
constexpr const char* kMissingVar = "Missing 'var' attribute";
constexpr const char* kMissingValue = "Missing 'value' attribute";
constexpr const char* kEmptyVar = "'var' attribute cannot be empty";
constexpr const char* kMissingConfig = "Missing 'errmsg', 'timefmt' or 'sizefmt' attribute";
constexpr const char* kBadSizefmt = "'sizefmt' attribute can only have 'bytes' or 'abbrev' as value";
constexpr const char* kBadEncoding =
    "'encoding' attribute can only have 'none', 'url', 'reverse-url', or 'entity' as value";
constexpr const char* kOutOfMemory = "Out of memory";
constexpr const char* kBadPath = "Bad file path";
constexpr const char* kMissingPath = "Missing 'virtual' or 'file' attribute";
// Two different limits report this text: the nesting depth tested in keldon_ssi_include and
// directive_file_fact, and the total count kept by take_subrequest. A flat document with very many
// includes can therefore show it too.
constexpr const char* kTooDeep = "Too many nested inclusions";
constexpr const char* kNoLocation = "Redirection without a Location header";
constexpr const char* kMissingExec = "Missing 'cgi' or 'cmd' attribute";
constexpr const char* kExecDisabled = "#exec cmd is disabled";
constexpr const char* kOnDirectory = "Operation not allowed on a directory";

// What one client request's documents have used of the bounds above.
struct budget {
    // Raised by take_subrequest before the comparison, so a refused attempt is counted as well and
    // the value can go past kMaxSubrequests.
    uint32_t subrequests;
    // Counts bytes as they are handed to the response, that is after the encoding has been
    // applied.
    uint64_t bytes;
};

keldon_ssi_conf* host_conf(keldon_host* host) noexcept {
    return record_of<keldon_ssi_conf>(host, g_host_key);
}

void free_budget(void* value, keldon_object* owner) noexcept {
    keldon::detail::free_block(owner, value);
}

// The record of the outermost request (the client's), made on first use; null when the
// request cannot carry one (no bound is then kept).
budget* budget_of(keldon_request* r) noexcept {
    if (r == nullptr || g_request_key < 0) {
        return nullptr;
    }
    // Climbing to the top of the parent chain makes nested documents share one record. Each
    // included document has its own keldon_ssi_state, so a count kept there would start again at
    // every level and would not bound the whole.
    while (r->parent != nullptr) {
        r = r->parent;
    }
    error_keeper keep;
    auto* b = record_of<budget>(r, g_request_key);
    if (b != nullptr) {
        return b;
    }
    b = static_cast<budget*>(keldon_mempool_alloc(r->pool, sizeof(budget)));
    if (b == nullptr) {
        return nullptr;
    }
    *b = budget{};
    // Until the record is attached to the request nobody else owns it, so a failed attach has to
    // give the block back here. Once attached, it is released through free_budget, the callback
    // registered with the key.
    if (!keldon_object_set_data(r, g_request_key, b)) {
        keldon_mempool_free(r->pool, b);
        return nullptr;
    }
    return b;
}

// Folds just the ASCII letters A to Z, so the result does not depend on a locale. The lengths are
// compared first, which lets a be a view into the directive buffer that has no terminating NUL of
// its own.
bool same_nocase(std::string_view a, const char* b) noexcept {
    size_t n = std::strlen(b);
    if (a.size() != n) {
        return false;
    }
    for (size_t i = 0; i < n; ++i) {
        char x = a[i] >= 'A' && a[i] <= 'Z' ? static_cast<char>(a[i] + 32) : a[i];
        char y = b[i] >= 'A' && b[i] <= 'Z' ? static_cast<char>(b[i] + 32) : b[i];
        if (x != y) {
            return false;
        }
    }
    return true;
}

// An attribute of the current directive (borrowed), or null.
keldon_string* attribute(keldon_ssi_state* st, const char* name) noexcept {
    error_keeper keep;
    return keldon_strmap_get_raw(st->attributes, name);
}

keldon_string* new_string(keldon_mempool* pool, const char* text) noexcept {
    return keldon_string_new(pool, kModuleDataFlags, text);
}

// A copy of a setting for the state (null stays null).
keldon_string* copy_of(keldon_mempool* pool, const keldon_string* s, bool* ok) noexcept {
    if (s == nullptr) {
        return nullptr;
    }
    // The flag is lowered on failure and never raised, so a caller can pass the same one through
    // several copies and test it once at the end, as keldon_ssi_state_init does. A null result
    // alone is ambiguous, since an unset setting also gives null.
    keldon_string* c = new_string(pool, keldon_string_cstr(s));
    if (c == nullptr) {
        *ok = false;
    }
    return c;
}

// Replaces a setting's string; an empty text (when empty_is_none) or null leaves none.
int replace_setting(keldon_mempool* pool, keldon_string** slot, const char* text,
                    bool empty_is_none) noexcept {
    // The new string is complete before the old one is released. A failed allocation thus leaves
    // the setting as it was, and text may even point into the string being replaced. With
    // empty_is_none an empty text clears the slot to null; without it, an empty string is stored.
    keldon_string* next = nullptr;
    if (text != nullptr && !(empty_is_none && text[0] == '\0')) {
        if ((next = new_string(pool, text)) == nullptr) {
            return 0;
        }
    }
    if (*slot != nullptr) {
        keldon_object_release(*slot);
    }
    *slot = next;
    return 1;
}

// Gives -1 when no conditional is open. The endif branch takes any negative value as "nothing
// open", so the KELDON_SSI_COND values kept in the vector must not be negative.
int32_t innermost(const keldon_ssi_state* st) noexcept {
    uint32_t n = keldon_vector_count(st->conditions);
    return n == 0 ? -1 : *static_cast<int32_t*>(keldon_vector_get(st->conditions, n - 1));
}

void set_innermost(keldon_ssi_state* st, int32_t entry) noexcept {
    uint32_t n = keldon_vector_count(st->conditions);
    if (n > 0) {
        keldon_vector_set(st->conditions, n - 1, &entry);
    }
}

void pop_condition(keldon_ssi_state* st) noexcept {
    uint32_t n = keldon_vector_count(st->conditions);
    if (n > 0) {
        keldon_vector_remove(st->conditions, n - 1);
    }
}

// Output is on when each open conditional is in a branch that is being shown; one other entry at
// any depth turns it off. With the stack TAKEN, PENDING it is off, and after the inner entry is
// popped it is on again. The flag is derived from the stack, so whoever changes the stack must
// call this before output_enabled is next relied on.
void recompute_output(keldon_ssi_state* st) noexcept {
    int32_t on = 1;
    for (uint32_t i = 0, n = keldon_vector_count(st->conditions); i < n; ++i) {
        int32_t e = *static_cast<int32_t*>(keldon_vector_get(st->conditions, i));
        if (e != KELDON_SSI_COND_TAKEN && e != KELDON_SSI_COND_ELSE_TAKEN) {
            on = 0;
            break;
        }
    }
    st->output_enabled = on;
}

// Appends text with & < > " as entities. The reports of the error writer carry request
// text (expressions after "$" expansion) and must not open markup, while the fixed messages,
// whose only special byte is "'", stay byte for byte.
int append_escaped(keldon_string* out, std::string_view text) noexcept {
    // from marks the start of the bytes not yet copied. For the three bytes a, less-than, b the
    // loop stops at index 1, appends "a" and the entity and sets from to 2; the call after the
    // loop then appends "b". On failure out may already hold a part of the text, so callers drop
    // it.
    size_t from = 0;
    for (size_t i = 0; i < text.size(); ++i) {
        const char* entity = nullptr;
        switch (text[i]) {
            case '&':
                entity = "&amp;";
                break;
            case '<':
                entity = "&lt;";
                break;
            case '>':
                entity = "&gt;";
                break;
            case '"':
                entity = "&quot;";
                break;
            default:
                continue;
        }
        if (!keldon_string_append_bytes(out, text.data() + from, i - from) ||
            !keldon_string_append(out, entity)) {
            return 0;
        }
        from = i + 1;
    }
    return keldon_string_append_bytes(out, text.data() + from, text.size() - from);
}

// ---- lookups of "$" references ----------------------------------------------------------------

// Where a command text stands for the shell at its end: in a plain word, inside '...'
// or "...", and whether a backslash waits to escape the next byte. Commands in backquotes
// and $(...) are followed in the same way; a backquote ends the innermost backquoted
// command from any quoting within it, as the shell finds its end first.
class shell_context {
public:
    // word is the plain text at the bottom of the stack, single and dbl are the two kinds of
    // quotes, and backquote and paren are the two forms of command substitution. Text directly
    // inside a substitution follows the same quoting rules as a plain word.
    enum kind : uint8_t { word, single, dbl, backquote, paren };

    // step receives the next byte as well, because a dollar sign opens a substitution just when
    // "(" follows it. It also gets the index itself, so that it can consume that second byte.
    explicit shell_context(std::string_view text) noexcept {
        for (size_t i = 0; i < text.size(); ++i) {
            step(text[i], i + 1 < text.size() ? text[i + 1] : '\0', &i);
        }
    }
    kind top() const noexcept { return frames_[depth_]; }
    bool escaping() const noexcept { return escaped_; }

private:
    static constexpr size_t kDeepest = 31;

    void push(kind k) noexcept {
        // Frame 0 is the plain word, which pop never removes, so the arrays have one element more
        // than kDeepest. The check keeps the index inside them.
        if (depth_ < kDeepest) {
            frames_[++depth_] = k;
        }
    }
    void pop() noexcept {
        if (depth_ > 0) {
            --depth_;
        }
    }
    bool in_backquote() const noexcept {
        for (size_t d = depth_; d > 0; --d) {
            if (frames_[d] == backquote) {
                return true;
            }
        }
        return false;
    }
    // Ends the innermost backquoted command, with whatever quoting stood open in it.
    void close_backquote() noexcept {
        while (depth_ > 0 && frames_[depth_] != backquote) {
            pop();
        }
        pop();
    }
    void step(char c, char next, size_t* i) noexcept {
        // The byte after a backslash is taken as it is, whatever it would otherwise open or close.
        // If the text ends before that byte comes, escaped_ is still set and escaping() tells
        // command_lookup so.
        if (escaped_) {
            escaped_ = false;
            return;
        }
        switch (top()) {
            case single:
                if (c == '\'') {
                    pop();
                } else if (c == '`' && in_backquote()) {
                    close_backquote();
                } else if (c == '\\' && in_backquote() && (next == '`' || next == '\\' || next == '$')) {
                    escaped_ = true;
                }
                return;
            case dbl:
                if (c == '"') {
                    pop();
                    return;
                }
                // Leaving the switch here skips the tests for opening quotes, since a single quote
                // inside double quotes is plain text. Backslash, backquote and a dollar sign with
                // "(" keep their meaning there and are handled below.
                break;
            case paren:
                if (c == '(') {
                    ++parens_[depth_];
                } else if (c == ')' && parens_[depth_]-- == 0) {
                    pop();
                    return;
                }
                [[fallthrough]];
            default:
                if (c == '\'') {
                    push(single);
                    return;
                }
                if (c == '"') {
                    push(dbl);
                    return;
                }
                break;
        }
        if (c == '\\') {
            escaped_ = true;
        } else if (c == '`') {
            if (in_backquote()) {
                close_backquote();
            } else {
                push(backquote);
            }
        } else if (c == '$' && next == '(') {
            push(paren);
            parens_[depth_] = 0;
            // The "(" belongs to the opener just pushed. If the loop saw it again it would be
            // counted as a nested parenthesis, and the substitution would seem to stay open past
            // its real end.
            ++*i;
        }
    }

    kind frames_[kDeepest + 1] = {word};
    uint32_t parens_[kDeepest + 1] = {};
    size_t depth_ = 0;
    bool escaped_ = false;
};

// A "$" reference in an exec command never puts the value into the command text: the
// value goes into the shell's environment under a name of its own, and the command gets
// an expansion of that name, written for the quoting it stands in, so that the shell
// prints the value as it is, whatever it holds.
int command_lookup(void* data, const char* name, keldon_string* destination) {
    auto* st = static_cast<keldon_ssi_state*>(data);
    // The value is looked up into spare and not into destination, because destination is the
    // command text built so far and must receive nothing but the expansion.
    keldon_string_clear(st->spare);
    if (!keldon_ssi_lookup_var(st, name, st->spare)) {
        return 0;
    }
    char variable[32];
    // The number is one more than the count of values already stored, so the references of a
    // command get KELDON_SSI_1, KELDON_SSI_2 and so on. parse_attributes empties the table when it
    // starts on a quoted cmd value; without that, numbers would go on from the command before and
    // its values would reach this one's environment.
    std::snprintf(variable, sizeof variable, "KELDON_SSI_%u", keldon_strmap_count(st->command_values) + 1);
    if (!keldon_strmap_set(st->command_values, variable, keldon_string_cstr(st->spare))) {
        return 0;
    }
    // The quoting state is worked out again from the whole text so far, including the expansions
    // added for earlier references. These close what they open, so they leave the state as they
    // found it.
    shell_context at(view(destination));
    // A backslash waiting for its byte takes a line feed: the two vanish together.
    const char* before = at.escaping() ? "\n" : "";
    const char* open = "\"${";
    const char* close = "}\"";
    // Inside single quotes nothing expands, so the text closes them, adds a double-quoted
    // expansion and opens them again: echo 'a $x b' becomes echo 'a '"${KELDON_SSI_1}"' b'. In a
    // plain word the double quotes alone keep the shell from splitting the value or matching it
    // against file names. Inside double quotes the bare ${KELDON_SSI_1} is enough, and quotes of
    // its own would end the surrounding ones.
    if (at.top() == shell_context::single) {
        open = "'\"${";
        close = "}\"'";
    } else if (at.top() == shell_context::dbl) {
        open = "${";
        close = "}";
    }
    return keldon_string_append(destination, before) && keldon_string_append(destination, open) &&
           keldon_string_append(destination, variable) && keldon_string_append(destination, close);
}

int plain_lookup(void* data, const char* name, keldon_string* destination) {
    return keldon_ssi_lookup_var(data, name, destination);
}

// ---- the directive text ----------------------------------------------------------------------

bool is_blank(char c) noexcept {
    return c == ' ' || c == '\t';
}

bool is_word_byte(char c) noexcept {
    return static_cast<unsigned char>(c) > 32;
}

// Reads attributes from the buffer into the table; false when the directive's attribute
// syntax is broken (it is then dropped without a report).
bool parse_attributes(keldon_ssi_state* st, uint32_t pos, bool exec) noexcept {
    // Works in place: names and unquoted values are cut out of the buffer by writing NULs into it.
    // st->text holds the same bytes uncut, so one offset is valid in both, and quoted values are
    // read from there. When the result is false the attributes read so far stay in the table, but
    // keldon_ssi_directive then runs nothing.
    char* b = st->buffer;
    const uint32_t n = st->length;
    auto skip = [&] {
        while (pos < n && is_blank(b[pos])) {
            ++pos;
        }
    };
    // A word ends at the first byte of 32 or below, which goes with it.
    auto word = [&]() -> const char* {
        const char* start = b + pos;
        while (pos < n && is_word_byte(b[pos])) {
            ++pos;
        }
        // When the word reaches the end of the text no NUL is written here; the one that
        // end_directive put at index length ends it.
        if (pos < n) {
            b[pos++] = '\0';
        }
        return start;
    };
    for (;;) {
        skip();
        if (pos >= n) {
            return true;
        }
        const void* eq = std::memchr(b + pos, '=', n - pos);
        // Without another "=" in the rest, the words left are attributes with no value and are
        // stored with an empty one. Getters can therefore tell a bare attribute, which has length
        // 0, from a missing one, which is null.
        if (eq == nullptr) {
            if (!is_word_byte(b[pos])) {
                return false;
            }
            const char* name = word();
            if (!keldon_strmap_set(st->attributes, name, "")) {
                return false;
            }
            continue;
        }
        uint32_t cut = static_cast<uint32_t>(static_cast<const char*>(eq) - b);
        // Cutting at the "=" first makes word() stop there even when no blank comes before it. For
        // var="x" the name ends at index 3 and reading goes on at index 4. A "=" with no name in
        // front leaves a NUL at pos, which the next test refuses.
        b[cut] = '\0';
        if (!is_word_byte(b[pos])) {
            return false;
        }
        const char* name = word();
        pos = cut + 1;
        skip();
        if (pos >= n) {
            return false;
        }
        keldon_string_clear(st->value);
        char c = b[pos];
        // All three quote characters delimit a value, but references are expanded just between
        // double quotes: for the other two the dollar sign and the braces are passed as 0. An
        // unquoted value ends at the first byte of 32 or below and is not expanded at all.
        if (c == '"' || c == '\'' || c == '`') {
            bool dq = c == '"';
            uint64_t at = pos + 1;
            // Just the cmd attribute of exec is going to be read by a shell, so it alone gets
            // command_lookup. Any other quoted attribute takes the value of a variable directly
            // into its text through plain_lookup.
            bool command = exec && same_nocase(name, "cmd");
            if (command) {
                keldon_strmap_remove(st->command_values, 0, keldon_strmap_count(st->command_values));
            }
            keldon_ssi_lookup_fn lookup = command ? command_lookup : plain_lookup;
            if (!keldon_ssi_expand_vars(st->value, st->text, dq ? '$' : 0, c, dq ? '{' : 0, dq ? '}' : 0,
                                        lookup, st, st->name_scratch, &at)) {
                return false;
            }
            // The expansion moves at on to where reading continues. It is brought back to n at
            // most, so the 32-bit position stays within the text.
            pos = at < n ? static_cast<uint32_t>(at) : n;
        } else {
            const char* v = word();
            if (!keldon_string_set(st->value, v)) {
                return false;
            }
        }
        if (!keldon_strmap_set(st->attributes, name, keldon_string_cstr(st->value))) {
            return false;
        }
    }
}

// ---- paths --------------------------------------------------------------------------------

// A path the subrequest would take outside the document root (after decoding and cleaning)
// is refused before any request is made.
bool climbs_out(const char* path) noexcept {
    error_keeper keep;
    std::string_view p(path);
    size_t q = p.find('?');
    // The query is cut off first: dots after the "?" are data for the target and do not move the
    // path.
    if (q != std::string_view::npos) {
        p = p.substr(0, q);
    }
    keldon_string* s = keldon_string_create(nullptr);
    if (s == nullptr) {
        return true;
    }
    bool out = false;
    if (keldon_string_append_bytes(s, p.data(), p.size()) && keldon_string_url_decode(s)) {
        // Decoding comes before normalizing, so that encoded dots count too: /a/%2e%2e/%2e%2e/x
        // becomes /a/../../x, which leaves the root. ENOTDIR is the error taken to mean a climb;
        // the normalizer failing with another error does not make this function refuse the path.
        out = !keldon_path_normalize(s) && keldon_error_get() == ENOTDIR;
    }
    keldon_object_release(s);
    return out;
}

// The document's folder as a virtual path, without its last "/".
std::string_view document_folder(keldon_request* r) noexcept {
    // The view borrows the request's string. /docs/a.shtml gives /docs, and /a.shtml gives an
    // empty view; keldon_ssi_resolve_file adds the "/" itself, so both cases lead to a proper
    // absolute path.
    std::string_view p =
        keldon_string_length(r->request_path) > 0 ? view(r->request_path) : view(r->decoded_path);
    size_t slash = p.rfind('/');
    return slash == std::string_view::npos ? std::string_view() : p.substr(0, slash);
}

// ---- subrequests ----------------------------------------------------------------------------

int quiet_end(keldon_request* /*subrequest*/, uintptr_t /*unused*/) noexcept {
    return 1;
}

int discard_body(keldon_request* /*subrequest*/, const void* /*bytes*/, uint64_t /*n*/) noexcept {
    return 1;
}

// Counts one more subrequest against the client request's bound; false (reported) past it.
bool take_subrequest(keldon_ssi_state* st) noexcept {
    budget* b = budget_of(st->request);
    // The 1024th subrequest of a client request still passes and the 1025th is refused. The record
    // belongs to the outermost request, so it makes no difference which of the nested documents
    // asks.
    if (b != nullptr && ++b->subrequests > kMaxSubrequests) {
        keldon_ssi_error(st, kTooDeep);
        return false;
    }
    return true;
}

// A new internal request of the document's host, a child of the document's request, with
// the given writers; null after "Out of memory".
keldon_request* new_subrequest(keldon_ssi_state* st, const char* method, const char* path,
                               keldon_writer_fn begin, keldon_body_writer_fn write) noexcept {
    keldon_request* r = st->request;
    // The subrequest comes from the thread's pool and the caller releases it. Null means that the
    // failure has already been reported in the page, so callers just return.
    keldon_request* sub =
        keldon_request_new_internal(keldon_thread_pool(), 0, method, path, nullptr, 0, r->host, nullptr);
    if (sub == nullptr) {
        keldon_ssi_error(st, kOutOfMemory);
        return nullptr;
    }
    // The parent link is what connects the writers to this document: keldon_ssi_subrequest_status
    // and keldon_ssi_subrequest_body find the state through parent->data. Local redirects are not
    // followed, so a 3xx answer arrives at the status writer, which can print it as a link.
    keldon_request_set_parent(sub, r);
    keldon_request_set_follow_local_redirects(sub, 0);
    keldon_response_set_writer(sub, begin, write, quiet_end);
    if (!keldon::detail::copy_headers_for_part(sub, r)) {
        keldon_object_release(sub);
        keldon_ssi_error(st, kOutOfMemory);
        return nullptr;
    }
    return sub;
}

// ---- directives -----------------------------------------------------------------------------

void directive_set(keldon_ssi_state* st) noexcept {
    keldon_string* var = attribute(st, "var");
    keldon_string* value = attribute(st, "value");
    if (var == nullptr) {
        keldon_ssi_error(st, kMissingVar);
    } else if (value == nullptr) {
        keldon_ssi_error(st, kMissingValue);
    } else if (keldon_string_length(var) == 0) {
        keldon_ssi_error(st, kEmptyVar);
    } else {
        keldon_ssi_set_var(st, keldon_string_cstr(var), keldon_string_cstr(value));
    }
}

void directive_echo(keldon_ssi_state* st) noexcept {
    keldon_string* var = attribute(st, "var");
    keldon_string* text = nullptr;
    if (var != nullptr) {
        error_keeper keep;
        text = keldon_strmap_get_raw(st->variables, keldon_string_cstr(var));
        // An unknown variable prints nothing and is no error. The text attribute is looked at just
        // when there is no var, so with both present text has no effect, even if the variable is
        // unknown.
        if (text == nullptr) {
            return;
        }
    } else if ((text = attribute(st, "text")) == nullptr) {
        keldon_ssi_error(st, kMissingVar);
        return;
    }
    // An unknown encoding has been reported by the getter, and keldon_ssi_write prints nothing for
    // KELDON_SSI_ENC_ERROR, so no test is needed here.
    int32_t enc = keldon_ssi_get_encoding(st, KELDON_SSI_ENC_ENTITY);
    keldon_ssi_write(st, keldon_string_cstr(text), keldon_string_length(text), enc);
}

void directive_printenv(keldon_ssi_state* st) noexcept {
    int32_t enc = keldon_ssi_get_encoding(st, KELDON_SSI_ENC_ENTITY);
    // Leaving early saves walking the table for nothing, as each write with this encoding would be
    // skipped anyway.
    if (enc == KELDON_SSI_ENC_ERROR) {
        return;
    }
    for (uint32_t i = 0, n = keldon_strmap_count(st->variables); i < n; ++i) {
        auto* e = static_cast<keldon_strmap_entry*>(keldon_vector_get(st->variables->entries, i));
        if (!keldon_ssi_write(st, keldon_string_cstr(e->name), keldon_string_length(e->name), enc) ||
            !keldon_ssi_write(st, "=", 1, enc) ||
            !keldon_ssi_write(st, keldon_string_cstr(e->value), keldon_string_length(e->value), enc) ||
            !keldon_ssi_write(st, "\n", 1, enc)) {
            return;
        }
    }
}

void directive_config(keldon_ssi_state* st) noexcept {
    keldon_mempool* pool = st->request->pool;
    keldon_string* errmsg = attribute(st, "errmsg");
    if (errmsg == nullptr) {
        errmsg = attribute(st, "errormsg");
    }
    keldon_string* timefmt = attribute(st, "timefmt");
    keldon_string* sizefmt = attribute(st, "sizefmt");
    if (errmsg == nullptr && timefmt == nullptr && sizefmt == nullptr) {
        keldon_ssi_error(st, kMissingConfig);
        return;
    }
    // The settings are handled in the order errmsg, timefmt, sizefmt, and an earlier one stays in
    // force when a later one fails. In a directive with a new errmsg and a bad sizefmt, the
    // complaint about sizefmt is already shown with the new message. An empty errmsg is stored as
    // an empty string, which brings back the built-in report, since keldon_ssi_error tests the
    // length.
    if (errmsg != nullptr && !replace_setting(pool, &st->error_message, keldon_string_cstr(errmsg), false)) {
        keldon_ssi_error(st, kOutOfMemory);
        return;
    }
    if (timefmt != nullptr) {
        if (!replace_setting(pool, &st->time_format, keldon_string_cstr(timefmt), false)) {
            keldon_ssi_error(st, kOutOfMemory);
            return;
        }
        // The new format has to be in the state before this call. The date variables are refreshed
        // here because their text was made with the format that has just been replaced.
        keldon_ssi_set_date_vars(st);
    }
    if (sizefmt != nullptr) {
        if (same_nocase(view(sizefmt), "abbrev")) {
            st->abbreviate = 1;
        } else if (same_nocase(view(sizefmt), "bytes")) {
            st->abbreviate = 0;
        } else {
            keldon_ssi_error(st, kBadSizefmt);
        }
    }
}

void directive_include(keldon_ssi_state* st) noexcept {
    keldon_string* path = keldon_ssi_get_path(st);
    if (path != nullptr) {
        keldon_ssi_include(st, keldon_string_cstr(path));
        keldon_object_release(path);
    }
}

// fsize and flastmod: the resolved document's file information through a HEAD subrequest.
void directive_file_fact(keldon_ssi_state* st, bool size) noexcept {
    keldon_string* path = keldon_ssi_get_path(st);
    if (path == nullptr) {
        return;
    }
    // Tested before the subrequest is counted and made. The path belongs to this function from
    // here on, so each way out has to release it.
    if (keldon_request_depth(st->request) > static_cast<int32_t>(KELDON_SSI_MAX_PARENTS)) {
        keldon_ssi_error(st, kTooDeep);
        keldon_object_release(path);
        return;
    }
    keldon_request* sub = take_subrequest(st) ? new_subrequest(st, "HEAD", keldon_string_cstr(path),
                                                               keldon_ssi_subrequest_status, discard_body)
                                              : nullptr;
    keldon_object_release(path);
    if (sub == nullptr) {
        return;
    }
    keldon_request_process(sub);
    // The status writer sets this flag for a 2xx answer. It must be cleared before the directive
    // ends, or the next subrequest would start with the permission given to this one.
    st->subrequest_output = 0;
    // Any other status was already reported by keldon_ssi_subrequest_status while the request ran.
    // in_include is 0 here, so a redirect is reported by its reason text and not printed as a
    // link.
    if (sub->status >= 200 && sub->status <= 299) {
        keldon_fileinfo* info = keldon_request_file_info(sub);
        keldon_string* text = nullptr;
        if (info == nullptr) {
            keldon_ssi_error(st, kOutOfMemory);
        } else if (info->info.flags & KELDON_FILEINFO_DIRECTORY) {
            keldon_ssi_error(st, kOnDirectory);
        } else {
            text = size ? keldon_ssi_format_size(st, info->info.size)
                        : keldon_ssi_format_time(st, static_cast<int64_t>(info->info.mtime), 0);
            if (text != nullptr) {
                int32_t enc = keldon_ssi_get_encoding(st, KELDON_SSI_ENC_ENTITY);
                keldon_ssi_write(st, keldon_string_cstr(text), keldon_string_length(text), enc);
                keldon_object_release(text);
            }
        }
        if (info != nullptr) {
            keldon_object_release(info);
        }
    }
    keldon_object_release(sub);
}

void exec_cmd(keldon_ssi_state* st, const char* command) noexcept {
    if (!st->exec_cmd || st->shell == nullptr) {
        keldon_ssi_error(st, kExecDisabled);
        return;
    }
    if (!take_subrequest(st)) {
        return;
    }
    int32_t enc = keldon_ssi_get_encoding(st, KELDON_SSI_ENC_NONE);
    if (enc == KELDON_SSI_ENC_ERROR) {
        return;
    }
    // The carrier is not processed as a request. It gives the command a place to write: what
    // keldon_cgi_run sends to it goes through keldon_ssi_subrequest_body into the document. Its
    // begin writer does nothing, so subrequest_output has to be set by hand below before the
    // command runs.
    keldon_request* carrier = new_subrequest(st, "HEAD", "/", quiet_end, keldon_ssi_subrequest_body);
    if (carrier == nullptr) {
        return;
    }
    keldon_array* args = keldon_array_create(keldon_object_release, nullptr);
    // The variable table, and the values the command's references name.
    keldon_strmap* env = keldon_strmap_new(st->request->pool, kModuleDataFlags, 0);
    // The command line is the shell, "-c" and the whole command as one argument. The values of
    // references are not in that argument; the shell finds them in env under the names
    // command_lookup wrote into the text.
    bool ok = args != nullptr && keldon::detail::append_copy(args, keldon_string_cstr(st->shell)) &&
              keldon::detail::append_copy(args, "-c") && keldon::detail::append_copy(args, command) &&
              env != nullptr && keldon_strmap_add_all(env, st->variables) &&
              keldon_strmap_set_all(env, st->command_values);
    if (!ok) {
        keldon_ssi_error(st, kOutOfMemory);
    } else {
        // The body writer takes its encoding from the state, since its signature has no room for
        // one. The old value is put back afterwards so that the encoding of this directive ends
        // with it.
        int32_t saved = st->encoding;
        st->encoding = enc;
        st->subrequest_output = 1;
        const char* folder = keldon_string_length(st->request->file_directory) > 0
                                 ? keldon_string_cstr(st->request->file_directory)
                                 : nullptr;
        keldon_cgi_run(carrier, args, env, folder, nullptr, 1, st->exec_timeout);
        st->subrequest_output = 0;
        st->encoding = saved;
    }
    keldon::detail::release_all(args, env);
    keldon_object_release(carrier);
}

// The folder and the value joined with one "/".
keldon_string* joined(keldon_mempool* pool, std::string_view folder, const char* value) noexcept {
    keldon_string* s = keldon_string_new(pool, kModuleDataFlags, nullptr);
    if (s == nullptr) {
        return nullptr;
    }
    // A folder of /cgi-bin and one of /cgi-bin/ both give /cgi-bin/x.cgi for x.cgi, and an empty
    // folder gives /x.cgi. The value is expected without a leading "/", which exec_cgi has dealt
    // with before.
    bool ok = keldon_string_append_bytes(s, folder.data(), folder.size()) &&
              (!folder.empty() && folder.back() == '/' ? true : keldon_string_append(s, "/")) &&
              keldon_string_append(s, value);
    if (!ok) {
        keldon_object_release(s);
        return nullptr;
    }
    return s;
}

void exec_cgi(keldon_ssi_state* st, const char* value) noexcept {
    if (value[0] == '/') {
        keldon_ssi_include(st, value);
        return;
    }
    // A value that climbs is refused outright; it is not looked for in the script folders.
    keldon_string* resolved = keldon_ssi_resolve_file(st, value);
    if (resolved == nullptr) {
        return;
    }
    // The document's own folder comes first, then the configured folders in their order, and the
    // first one that holds the file wins. For x.cgi in /docs/a.shtml with the folder /cgi-bin, the
    // candidates are /docs/x.cgi and /cgi-bin/x.cgi. done means that a file was found; the include
    // may still have reported an error of its own.
    bool done = keldon_ssi_try_cgi_path(st, keldon_string_cstr(resolved));
    for (uint32_t i = 0, n = keldon_array_count(st->exec_paths); !done && i < n; ++i) {
        auto* folder = static_cast<keldon_string*>(keldon_array_get(st->exec_paths, i));
        keldon_string* candidate = joined(st->request->pool, view(folder), value);
        if (candidate == nullptr) {
            keldon_ssi_error(st, kOutOfMemory);
            break;
        }
        done = !climbs_out(keldon_string_cstr(candidate)) &&
               keldon_ssi_try_cgi_path(st, keldon_string_cstr(candidate));
        keldon_object_release(candidate);
    }
    if (!done) {
        // Nothing was found, so the first candidate is included all the same: the status of that
        // subrequest then produces the report in the page.
        keldon_ssi_include(st, keldon_string_cstr(resolved));
    }
    keldon_object_release(resolved);
}

void run_directive(keldon_ssi_state* st, std::string_view name) noexcept {
    // The four conditional directives are handled before the output test, because the stack has to
    // follow the nesting inside hidden text too. If a nested if were passed over there, its endif
    // would close the outer block.
    if (same_nocase(name, "if")) {
        keldon_ssi_expr_eval(st);
        return;
    }
    if (same_nocase(name, "elif")) {
        int32_t e = innermost(st);
        // A branch of this conditional has been shown already, or it is being skipped, so no later
        // elif may evaluate its expression. For a true if followed by elif, else and endif the
        // entry goes TAKEN, SKIPPED, ELSE_SKIP and is then popped.
        if (e == KELDON_SSI_COND_SKIPPED || e == KELDON_SSI_COND_TAKEN) {
            set_innermost(st, KELDON_SSI_COND_SKIPPED);
        } else if (e == KELDON_SSI_COND_PENDING) {
            // No branch has matched yet. The old entry is removed and the output state worked out
            // without it, so the expression is evaluated under the enclosing blocks alone, just as
            // an if at this place would be. With the pending entry left on the stack, output would
            // be off and errors in the expression would stay silent.
            pop_condition(st);
            recompute_output(st);
            keldon_ssi_expr_eval(st);
        } else {
            keldon_ssi_error(st, kNoConditional);
        }
        return;
    }
    if (same_nocase(name, "else")) {
        // Each case moves to a state of its own for the time after else. A second else, or an elif
        // after else, then finds none of the states it accepts and is reported, as is an else with
        // no conditional open.
        switch (innermost(st)) {
            case KELDON_SSI_COND_PENDING:
                set_innermost(st, KELDON_SSI_COND_ELSE_TAKEN);
                break;
            case KELDON_SSI_COND_TAKEN:
                set_innermost(st, KELDON_SSI_COND_ELSE_DONE);
                break;
            case KELDON_SSI_COND_SKIPPED:
                set_innermost(st, KELDON_SSI_COND_ELSE_SKIP);
                break;
            default:
                keldon_ssi_error(st, kNoConditional);
        }
        return;
    }
    if (same_nocase(name, "endif")) {
        if (innermost(st) < 0) {
            keldon_ssi_error(st, kNoConditional);
        } else {
            // Popping is enough here: keldon_ssi_directive recomputes the output state after each
            // directive it runs, which shows the text after the endif again if the outer blocks
            // allow it.
            pop_condition(st);
        }
        return;
    }
    if (!st->output_enabled) {
        return;
    }
    if (same_nocase(name, "set")) {
        directive_set(st);
    } else if (same_nocase(name, "echo")) {
        directive_echo(st);
    } else if (same_nocase(name, "include")) {
        directive_include(st);
    } else if (same_nocase(name, "fsize")) {
        directive_file_fact(st, true);
    } else if (same_nocase(name, "flastmod")) {
        directive_file_fact(st, false);
    } else if (same_nocase(name, "exec")) {
        keldon_ssi_directive_exec(st);
    } else if (same_nocase(name, "config")) {
        directive_config(st);
    } else if (same_nocase(name, "printenv")) {
        directive_printenv(st);
    } else {
        keldon_ssi_error(st, kUnknownDirective);
    }
}

// ---- the scanner ----------------------------------------------------------------------------

bool is_opener_blank(unsigned char c) noexcept {
    // Blanks and other control bytes may stand between the opener and the "#", but a line break
    // may not: it breaks the opener, and what was read is written as text.
    return c <= 32 && c != '\r' && c != '\n';
}

void store(keldon_ssi_state* st, unsigned char c) noexcept {
    // A directive longer than the buffer loses the bytes beyond it, while the scanner still
    // follows the text to its closing mark. The page goes on normally after such a directive.
    if (st->length < kMaxStored) {
        st->buffer[st->length++] = static_cast<char>(c);
    }
}

void end_directive(keldon_ssi_state* st) noexcept {
    uint32_t n = st->length;
    // The closing dashes were stored like any other byte and are taken off again here. A directive
    // closed with three dashes has dash_count 3 and loses all three. The clamp keeps the unsigned
    // length from wrapping below 0.
    n -= st->dash_count < n ? st->dash_count : n;
    st->length = n;
    st->buffer[n] = '\0';
    keldon_ssi_directive(st);
    st->length = 0;
    st->dash_count = 0;
}

void write_plain(keldon_ssi_state* st, const void* bytes, uint64_t n) noexcept {
    keldon_ssi_write(st, bytes, n, KELDON_SSI_ENC_NONE);
}

// "<!--" and one space per blank counted after it.
void write_broken_opener(keldon_ssi_state* st) noexcept {
    // The blanks are remembered as a number and not as bytes, which is what allows the opener to
    // be split between two calls of keldon_ssi_feed. A tab therefore comes back as a space. Long
    // runs are written in pieces no longer than kSpaces.
    write_plain(st, "<!--", 4);
    static constexpr char kSpaces[] = "                                ";
    for (uint32_t left = st->blank_count; left > 0;) {
        uint32_t piece = left < sizeof kSpaces - 1 ? left : static_cast<uint32_t>(sizeof kSpaces - 1);
        write_plain(st, kSpaces, piece);
        left -= piece;
    }
}

// ---- settings -------------------------------------------------------------------------------

int with_conf(keldon_host* host, keldon_ssi_conf** out) noexcept {
    keldon_ssi_conf* conf = host_conf(host);
    // Tells the two failures apart for the setters: EINVAL for a null host, ENOENT for a host that
    // has no record.
    if (conf == nullptr) {
        return fail(host == nullptr ? EINVAL : ENOENT);
    }
    *out = conf;
    return 1;
}

}  // namespace

// ---- module callbacks ---------------------------------------------------------------------------

void keldon_ssi_conf_free(void* value, keldon_object* owner) noexcept {
    auto* conf = static_cast<keldon_ssi_conf*>(value);
    if (conf == nullptr) {
        return;
    }
    keldon::detail::release_all(conf->time_format, conf->error_message, conf->extensions, conf->shell,
                                conf->exec_paths);
    keldon::detail::free_block(owner, conf);
}

int keldon_ssi_install(keldon_module_registries* registries) noexcept {
    return keldon::detail::install_key(registries, &keldon_module_registries::host_registry, "ssi",
                                       keldon_ssi_conf_free, &g_host_key) &&
           keldon::detail::register_key(registries->request_registry, "ssi", free_budget, &g_request_key);
}

int keldon_ssi_conf_create(void* object) noexcept {
    auto* host = static_cast<keldon_host*>(object);
    if (host == nullptr) {
        return fail(EINVAL);
    }
    keldon_mempool* pool = keldon::detail::pool_of(host);
    auto* conf = static_cast<keldon_ssi_conf*>(keldon_mempool_alloc(pool, sizeof(keldon_ssi_conf)));
    if (conf == nullptr) {
        return 0;
    }
    // The record is cleared before its members are made, so that keldon_ssi_conf_free can be
    // called on one that is only partly filled when a later step fails.
    std::memset(conf, 0, sizeof *conf);
    conf->extensions = keldon_array_new(pool, kModuleDataFlags, keldon_object_release, nullptr);
    conf->exec_paths = keldon_array_new(pool, kModuleDataFlags, keldon_object_release, nullptr);
    conf->shell = keldon_env_get("SHELL", pool, kModuleDataFlags, "/bin/sh");
    if (conf->extensions == nullptr || conf->exec_paths == nullptr || conf->shell == nullptr ||
        !keldon_object_set_data(host, g_host_key, conf)) {
        error_keeper keep;
        keldon_ssi_conf_free(conf, host);
        return 0;
    }
    return 1;
}

int keldon_ssi_configure(void* object, keldon_conf_cursor* cursor) noexcept {
    auto* host = static_cast<keldon_host*>(object);
    keldon_ssi_conf* conf = host_conf(host);
    if (conf == nullptr || cursor == nullptr) {
        return fail(EINVAL);
    }
    int32_t enabled = 0, abbreviate = 0, execcmd = 0;
    // The switches are read before the record is touched, so a bad boolean fails the section and
    // leaves the earlier settings in place.
    if (!keldon_conf_get_bool(cursor, "enabled", &enabled, 0, KELDON_SEVERITY_WARNING) ||
        !keldon_conf_get_bool(cursor, "abbreviatesize", &abbreviate, 0, KELDON_SEVERITY_WARNING) ||
        !keldon_conf_get_bool(cursor, "execcmd", &execcmd, 0, KELDON_SEVERITY_WARNING)) {
        return 0;
    }
    conf->abbreviate = abbreviate ? 1 : 0;
    conf->exec_cmd = execcmd ? 1 : 0;
    // Both members are assigned again right away, so no released string stays in the record. The
    // two lists below are different: their entries are appended, and configuring the same host
    // again adds to them.
    keldon::detail::release_all(conf->error_message, conf->time_format);
    conf->error_message = keldon::detail::text_or_null(cursor, "errormessage", false);
    conf->time_format = keldon::detail::text_or_null(cursor, "timeformat", false);
    bool ok =
        keldon::detail::read_text_list(cursor, "extensions", "ext", false,
                                       [&](const char* t) { return keldon_ssi_add_extension(host, t); }) &&
        keldon::detail::read_vpath_list(cursor, "execgipaths", "path",
                                        [&](const char* t) { return keldon_ssi_add_exec_path(host, t); });
    if (!ok) {
        return 0;
    }
    // The record is filled even when the module is off, so keldon_ssi_begin can still use its
    // settings. With no extension nothing could match, and the hook is left out. An extension
    // added later through keldon_ssi_add_extension does not install it.
    if (!enabled || keldon_array_count(conf->extensions) == 0) {
        return 1;
    }
    return keldon_host_add_hook(host, KELDON_HPHASE_HANDLER, KELDON_HOOK_MIDDLE, keldon_ssi_handler);
}

keldon_ssi_conf* keldon_ssi_get_conf(keldon_host* host) noexcept {
    if (host == nullptr) {
        return fail_null<keldon_ssi_conf>(EINVAL);
    }
    // The error is cleared first, so a caller that gets null can tell a host without a record from
    // the EINVAL of a null host.
    keldon_error_set(0);
    return host_conf(host);
}

// ---- setters --------------------------------------------------------------------------------

int keldon_ssi_add_extension(keldon_host* host, const char* text) noexcept {
    keldon_ssi_conf* conf = nullptr;
    if (!with_conf(host, &conf)) {
        return 0;
    }
    return text == nullptr ? fail(EINVAL) : keldon::detail::append_copy(conf->extensions, text);
}

int keldon_ssi_add_exec_path(keldon_host* host, const char* text) noexcept {
    keldon_ssi_conf* conf = nullptr;
    if (!with_conf(host, &conf)) {
        return 0;
    }
    return text == nullptr ? fail(EINVAL) : keldon::detail::append_copy(conf->exec_paths, text);
}

int keldon_ssi_set_shell(keldon_host* host, const char* text) noexcept {
    keldon_ssi_conf* conf = nullptr;
    // An empty text or null leaves the host without a shell. keldon_ssi_state_init carries that
    // null over into each new document, and exec_cmd then refuses to run anything, even with
    // execcmd switched on.
    return with_conf(host, &conf) && replace_setting(keldon::detail::pool_of(host), &conf->shell, text, true);
}

int keldon_ssi_set_timeformat(keldon_host* host, const char* text) noexcept {
    keldon_ssi_conf* conf = nullptr;
    return with_conf(host, &conf) &&
           replace_setting(keldon::detail::pool_of(host), &conf->time_format, text, true);
}

int keldon_ssi_set_errormessage(keldon_host* host, const char* text) noexcept {
    keldon_ssi_conf* conf = nullptr;
    return with_conf(host, &conf) &&
           replace_setting(keldon::detail::pool_of(host), &conf->error_message, text, true);
}

int keldon_ssi_set_abbreviate(keldon_host* host, int32_t flag) noexcept {
    keldon_ssi_conf* conf = nullptr;
    if (!with_conf(host, &conf)) {
        return 0;
    }
    conf->abbreviate = flag ? 1 : 0;
    return 1;
}

int keldon_ssi_set_execcmd(keldon_host* host, int32_t flag) noexcept {
    keldon_ssi_conf* conf = nullptr;
    if (!with_conf(host, &conf)) {
        return 0;
    }
    conf->exec_cmd = flag ? 1 : 0;
    return 1;
}

// ---- the content handler --------------------------------------------------------------------

int keldon_ssi_handler(void* request, void* /*unused*/) noexcept {
    auto* r = static_cast<keldon_request*>(request);
    keldon_ssi_conf* conf = r != nullptr ? host_conf(r->host) : nullptr;
    if (conf == nullptr) {
        return KELDON_HOOK_CONTINUE;
    }
    // Without a mapped file there is nothing to read, and the request is answered here with 500.
    // Directories and files without an extension are passed on to other handlers instead.
    if (keldon_string_length(r->file_path) == 0) {
        keldon_request_set_status(r, 500);
        return KELDON_HOOK_HANDLED;
    }
    if ((r->file_status.flags & KELDON_FILEINFO_DIRECTORY) || keldon_string_length(r->file_extension) == 0) {
        return KELDON_HOOK_CONTINUE;
    }
    const char* ext = keldon_string_cstr(r->file_extension);
    bool match = false;
    for (uint32_t i = 0, n = keldon_array_count(conf->extensions); !match && i < n; ++i) {
        auto* pattern = static_cast<keldon_string*>(keldon_array_get(conf->extensions, i));
        match = keldon_wildcard_matches(keldon_string_cstr(pattern), ext, 1) == 1;
    }
    if (!match) {
        return KELDON_HOOK_CONTINUE;
    }
    auto* piece = static_cast<char*>(keldon_mempool_alloc(r->pool, kReadPiece));
    if (piece == nullptr) {
        keldon_request_set_status(r, 500);
        return KELDON_HOOK_HANDLED;
    }
    keldon_file* file =
        keldon_file_open_in(r->pool, keldon_string_cstr(r->file_path), KELDON_FILE_READONLY, 0);
    if (file == nullptr) {
        // The error is read before any other call can change it. It decides between 403 for
        // missing rights, 404 for a missing file or folder and 500 for the rest.
        int err = keldon_error_get();
        keldon_request_set_status(r, err == EACCES || err == EPERM     ? 403
                                     : err == ENOENT || err == ENOTDIR ? 404
                                                                       : 500);
        keldon_mempool_free(r->pool, piece);
        return KELDON_HOOK_HANDLED;
    }
    // The state lives on this stack frame while the request points to it, so keldon_ssi_end must
    // run before the function returns. When the init fails it has cleaned up itself and there is
    // nothing to end.
    keldon_ssi_state st;
    if (!keldon_ssi_state_init(&st, r, conf)) {
        keldon_request_set_status(r, 500);
    } else {
        keldon_response_set_content_type(r, "text/html");
        keldon_response_set_always_header(r, "Cache-Control", "no-cache");
        keldon_response_set_always_header(r, "Pragma", "no-cache");
        // Status and headers are set before the first piece is fed, because feeding writes body
        // bytes to the response. For HEAD the file is opened and the headers are set, but no
        // directive runs.
        keldon_request_set_status(r, 200);
        if (r->method != KELDON_METHOD_HEAD) {
            keldon_response_set_buffer_size(r, kReadPiece);
            for (;;) {
                int32_t got = keldon_file_read(file, piece, kReadPiece);
                if (got <= 0) {
                    break;
                }
                keldon_ssi_feed(&st, piece, static_cast<uint64_t>(got));
            }
        }
        keldon_ssi_end(&st);
        keldon_response_finish(r);
    }
    keldon_object_release(file);
    keldon_mempool_free(r->pool, piece);
    return KELDON_HOOK_HANDLED;
}

// ---- engine interface -----------------------------------------------------------------------

int keldon_ssi_begin(keldon_ssi_state* state, keldon_request* request) noexcept {
    if (state == nullptr || request == nullptr) {
        return fail(EINVAL);
    }
    keldon_ssi_conf* conf = host_conf(request->host);
    if (conf == nullptr) {
        return fail(ENOENT);
    }
    return keldon_ssi_state_init(state, request, conf);
}

int keldon_ssi_state_init(keldon_ssi_state* state, keldon_request* request,
                          const keldon_ssi_conf* settings) noexcept {
    if (state == nullptr || request == nullptr || settings == nullptr) {
        return fail(EINVAL);
    }
    keldon_ssi_state* st = state;
    // Clearing the whole state first gives the scanner its start state and zero counts, and makes
    // each pointer null, which keldon_ssi_end needs when a later step fails.
    std::memset(st, 0, sizeof *st);
    keldon_mempool* pool = request->pool;
    st->request = request;
    st->encoding = KELDON_SSI_ENC_NONE;
    st->line = 1;
    st->output_enabled = 1;
    st->exec_timeout = KELDON_SSI_EXEC_TIMEOUT_MS;
    st->abbreviate = settings->abbreviate ? 1 : 0;
    st->exec_cmd = settings->exec_cmd ? 1 : 0;
    // Borrowed from the host's record and not released by keldon_ssi_end, so the record must
    // outlive the state. The three strings below are copied instead, as a config directive may
    // replace the format and the message for this document alone.
    st->exec_paths = settings->exec_paths;
    bool ok = true;
    st->time_format = copy_of(pool, settings->time_format, &ok);
    st->error_message = copy_of(pool, settings->error_message, &ok);
    st->shell = copy_of(pool, settings->shell, &ok);
    st->attributes = keldon_strmap_new(pool, kModuleDataFlags, 0);
    st->variables = keldon_strmap_new(pool, kModuleDataFlags, 0);
    st->command_values = keldon_strmap_new(pool, kModuleDataFlags, 1);
    st->conditions = keldon_vector_new(pool, kModuleDataFlags, sizeof(int32_t), nullptr, nullptr);
    keldon_string** strings[] = {&st->scratch_a, &st->scratch_b,    &st->text,
                                 &st->value,     &st->name_scratch, &st->spare};
    for (keldon_string** s : strings) {
        *s = new_string(pool, "");
        ok = ok && *s != nullptr;
    }
    if (!ok || st->attributes == nullptr || st->variables == nullptr || st->command_values == nullptr ||
        st->conditions == nullptr) {
        error_keeper keep;
        keldon_ssi_end(st);
        return 0;
    }
    // Done once the state is complete: the writers of subrequests reach it through parent->data.
    // The state must therefore stay at this address until keldon_ssi_end.
    keldon_request_set_data(request, st);
    {
        // A table that cannot be filled leaves the document without variables; it is
        // still processed.
        error_keeper keep;
        keldon_ssi_build_vars(st);
    }
    return 1;
}

int keldon_ssi_feed(keldon_ssi_state* state, const void* bytes, uint64_t length) noexcept {
    if (state == nullptr || (bytes == nullptr && length > 0)) {
        return fail(EINVAL);
    }
    // Text may be cut into pieces anywhere, even inside an opener or a directive: what is needed
    // to go on is in the state, in scanner_state, blank_count, dash_count and the buffer. Runs of
    // plain text point into the caller's bytes, so they are written out before the call returns.
    keldon_ssi_state* st = state;
    const auto* p = static_cast<const unsigned char*>(bytes);
    // Plain text is written in runs, from run up to the byte that interrupts it.
    uint64_t run = 0;
    bool in_run = false;
    auto flush = [&](uint64_t end) {
        if (in_run && end > run) {
            write_plain(st, p + run, end - run);
        }
        in_run = false;
    };
    // After a broken opener the byte is text whatever it is: it starts a run.
    auto resume = [&](const char* opener, uint64_t n, uint64_t at) {
        // For two less-than signs in a row, the second one breaks the opener that the first began.
        // The first is written from the opener text, and the second starts a run as plain text and
        // does not begin an opener of its own.
        write_plain(st, opener, n);
        st->scanner_state = 0;
        in_run = true;
        run = at;
    };
    for (uint64_t i = 0; i < length; ++i) {
        unsigned char c = p[i];
        // Line breaks are counted in each state, also within a directive, so a report names the
        // line on which the directive was closed and not the one where it began.
        if (c == '\n') {
            st->line++;
        }
        switch (st->scanner_state) {
            case 0:
                if (c == '<') {
                    // The text before a possible opener is written now. Otherwise the output of
                    // the directive would reach the response ahead of the text that stands before
                    // it.
                    flush(i);
                    st->scanner_state = 1;
                } else if (!in_run) {
                    in_run = true;
                    run = i;
                }
                break;
            case 1:
            case 2:
            case 3:
                // "<", "<!" and "<!-" so far: the opener's next byte, or the bytes read are text.
                if (c == static_cast<unsigned char>(kOpener[st->scanner_state])) {
                    st->blank_count = 0;
                    st->scanner_state++;
                } else {
                    resume(kOpener, st->scanner_state, i);
                }
                break;
            case 4:
            case 5:
                // "<!--" and the blanks counted after it.
                if (c == '#') {
                    st->length = 0;
                    st->scanner_state = 6;
                } else if (is_opener_blank(c)) {
                    st->blank_count++;
                    st->scanner_state = 5;
                } else {
                    write_broken_opener(st);
                    resume("", 0, i);
                }
                break;
            case 6:
                store(st, c);
                if (c == '-') {
                    st->scanner_state = 7;
                }
                break;
            case 7:
                store(st, c);
                if (c == '-') {
                    // Set afresh each time two dashes meet. In a text such as a--b followed by the
                    // closing mark, the b leads back to state 6, and the dashes before it are not
                    // counted with the closing ones.
                    st->dash_count = 2;
                    st->scanner_state = 8;
                } else {
                    st->scanner_state = 6;
                }
                break;
            default:  // 8: two or more dashes
                if (c == '>') {
                    // The state is reset before the directive runs, and in_run is still false from
                    // the flush at the opener, so the next plain byte starts a new run behind the
                    // directive.
                    st->scanner_state = 0;
                    end_directive(st);
                } else {
                    store(st, c);
                    if (c == '-') {
                        st->dash_count++;
                    } else {
                        st->scanner_state = 6;
                    }
                }
                break;
        }
    }
    flush(length);
    return 1;
}

keldon_string* keldon_ssi_format_size(const keldon_ssi_state* state, uint64_t size) noexcept {
    if (state == nullptr) {
        return fail_null<keldon_string>(EINVAL);
    }
    char text[64];
    if (!state->abbreviate) {
        std::snprintf(text, sizeof text, "%llu", static_cast<unsigned long long>(size));
    } else if (size <= 1048575) {
        std::snprintf(text, sizeof text, "%.2f KB", static_cast<double>(size) / 1024.0);
    } else {
        std::snprintf(text, sizeof text, "%.2f MB", static_cast<double>(size) / 1048576.0);
    }
    return keldon_string_create(text);
}

keldon_string* keldon_ssi_format_time(const keldon_ssi_state* state, int64_t date, int32_t local) noexcept {
    if (state == nullptr) {
        return fail_null<keldon_string>(EINVAL);
    }
    keldon_time* t = keldon_time_new(keldon_thread_pool(), kModuleDataFlags);
    if (t == nullptr) {
        return nullptr;
    }
    keldon_string* s = nullptr;
    // A time that cannot be converted fails with ERANGE. When the formatting fails, the half-made
    // string is released under an error_keeper, so that the caller sees the error of the
    // formatting. On success the string belongs to the caller.
    if (keldon_date_from_time(&t->date, &date, local ? 1 : 0)) {
        s = keldon_string_create("");
        if (s != nullptr &&
            !keldon_time_strftime(
                t, s, state->time_format != nullptr ? keldon_string_cstr(state->time_format) : nullptr)) {
            error_keeper keep;
            keldon_object_release(s);
            s = nullptr;
        }
    } else {
        keldon_error_set(ERANGE);
    }
    error_keeper keep;
    keldon_object_release(t);
    return s;
}

void keldon_ssi_end(keldon_ssi_state* state) noexcept {
    if (state == nullptr) {
        return;
    }
    keldon_ssi_state* st = state;
    error_keeper keep;
    keldon::detail::release_all(st->attributes, st->variables, st->time_format, st->error_message, st->shell,
                                st->scratch_a, st->scratch_b, st->conditions, st->text, st->value,
                                st->name_scratch, st->spare, st->command_values);
    // Null pointers after the release make a second call harmless. keldon_ssi_state_init uses this
    // function on a partly filled state, in which some of these members were never set.
    st->attributes = st->variables = st->command_values = nullptr;
    st->time_format = st->error_message = st->shell = nullptr;
    st->scratch_a = st->scratch_b = st->text = st->value = st->name_scratch = st->spare = nullptr;
    st->conditions = nullptr;
    // The request's pointer is cleared just when it still leads to this state. An init that failed
    // before setting it must not remove what another user has stored there.
    if (st->request != nullptr && st->request->data == st) {
        keldon_request_set_data(st->request, nullptr);
    }
}

// ---- directives ---------------------------------------------------------------------------------

void keldon_ssi_directive(keldon_ssi_state* state) noexcept {
    if (state == nullptr) {
        return;
    }
    keldon_ssi_state* st = state;
    uint32_t pos = 0;
    while (pos < st->length && is_blank(st->buffer[pos])) {
        ++pos;
    }
    if (pos >= st->length) {
        return;
    }
    // The tables and strings of the state are used again for each directive, so the attributes of
    // the one before have to go first; otherwise an old var or encoding would apply here.
    keldon_strmap_remove(st->attributes, 0, keldon_strmap_count(st->attributes));
    // The text as read, before the parser cuts it, for the quoted values.
    keldon_string_clear(st->text);
    if (!keldon_string_append_bytes(st->text, st->buffer, st->length)) {
        return;
    }
    const char* name = st->buffer + pos;
    while (pos < st->length && is_word_byte(st->buffer[pos])) {
        ++pos;
    }
    std::string_view name_view(name, static_cast<size_t>(st->buffer + pos - name));
    if (pos < st->length) {
        st->buffer[pos++] = '\0';
    }
    // Points into the buffer and is used by keldon_ssi_error, so it holds until the next directive
    // overwrites the buffer. The NUL written above, or the one from end_directive when the name
    // fills the text, ends it.
    st->directive_name = name;
    if (!parse_attributes(st, pos, same_nocase(name_view, "exec"))) {
        return;
    }
    run_directive(st, name_view);
    recompute_output(st);
}

void keldon_ssi_error(keldon_ssi_state* state, const char* message) noexcept {
    if (state == nullptr || message == nullptr || !state->output_enabled) {
        return;
    }
    keldon_ssi_state* st = state;
    if (keldon_string_length(st->error_message) > 0) {
        write_plain(st, keldon_string_cstr(st->error_message), keldon_string_length(st->error_message));
        return;
    }
    keldon_string* out = keldon_string_create("[XSSI Error in directive ");
    if (out == nullptr) {
        return;
    }
    char line[32];
    std::snprintf(line, sizeof line, " in line %u: ", st->line);
    bool ok = append_escaped(out, st->directive_name != nullptr ? st->directive_name : "") &&
              keldon_string_append(out, line) && append_escaped(out, message) &&
              keldon_string_append(out, "]");
    if (ok) {
        write_plain(st, keldon_string_cstr(out), keldon_string_length(out));
    }
    keldon_object_release(out);
}

int keldon_ssi_write(keldon_ssi_state* state, const void* bytes, uint64_t n, int32_t encoding) noexcept {
    if (state == nullptr || (bytes == nullptr && n > 0)) {
        return fail(EINVAL);
    }
    keldon_ssi_state* st = state;
    // Hidden output counts as success, so callers such as the loop in directive_printenv need not
    // know about conditionals. Nothing is charged to the budget in this case.
    if (!st->output_enabled || encoding == KELDON_SSI_ENC_ERROR || n == 0) {
        return 1;
    }
    const void* out = bytes;
    uint64_t count = n;
    if (encoding != KELDON_SSI_ENC_NONE) {
        // The encoders work on strings, so the bytes are first copied into raw. The result stays
        // in scratch_a until the response has taken it. A nested document has its own state and
        // scratch strings, so passing its output upward does not disturb the ones used here.
        keldon_string* raw = st->scratch_b;
        keldon_string* coded = st->scratch_a;
        keldon_string_clear(raw);
        keldon_string_clear(coded);
        if (!keldon_string_append_bytes(raw, bytes, n)) {
            return 0;
        }
        bool ok = true;
        if (encoding == KELDON_SSI_ENC_ENTITY) {
            ok = keldon_string_html_escape(coded, raw);
        } else if (encoding == KELDON_SSI_ENC_URL) {
            ok = keldon_string_url_encode(coded, raw);
        } else {
            // A broken escape leaves the text as it came.
            ok = keldon_string_copy(coded, raw);
            if (ok && !keldon_string_url_decode(coded)) {
                ok = keldon_string_copy(coded, raw);
            }
        }
        if (!ok) {
            return 0;
        }
        out = keldon_string_cstr(coded);
        count = keldon_string_length(coded);
    }
    // The size after encoding is what counts. A write that would pass the limit is refused whole
    // with EFBIG and not charged, while reaching the limit exactly is allowed. What an included
    // document writes through this function is charged once there and again when
    // keldon_ssi_subrequest_body passes it to the parent, so deep nesting uses up the budget
    // faster.
    budget* b = budget_of(st->request);
    if (b != nullptr) {
        if (b->bytes + count > kMaxOutput) {
            return fail(EFBIG);
        }
        b->bytes += count;
    }
    return keldon_response_write(st->request, out, count);
}

int32_t keldon_ssi_get_encoding(keldon_ssi_state* state, int32_t fallback) noexcept {
    if (state == nullptr) {
        return fallback;
    }
    keldon_string* v = attribute(state, "encoding");
    // An empty encoding attribute counts as none given. The fallback comes from the directive:
    // echo, printenv and the file facts use entity, while includes and commands use none, as their
    // output is meant to be markup.
    if (v == nullptr || keldon_string_length(v) == 0) {
        return fallback;
    }
    std::string_view s = view(v);
    if (same_nocase(s, "none")) {
        return KELDON_SSI_ENC_NONE;
    }
    if (same_nocase(s, "entity")) {
        return KELDON_SSI_ENC_ENTITY;
    }
    if (same_nocase(s, "url")) {
        return KELDON_SSI_ENC_URL;
    }
    if (same_nocase(s, "reverse-url")) {
        return KELDON_SSI_ENC_REVERSE_URL;
    }
    keldon_ssi_error(state, kBadEncoding);
    return KELDON_SSI_ENC_ERROR;
}

keldon_string* keldon_ssi_get_path(keldon_ssi_state* state) noexcept {
    if (state == nullptr) {
        return fail_null<keldon_string>(EINVAL);
    }
    keldon_ssi_state* st = state;
    keldon_string* v = attribute(st, "virtual");
    // An absolute virtual path is used as it stands once climbs_out accepts it. A relative one is
    // treated like a file attribute and resolved against the document's folder. With both
    // attributes present, virtual wins. The caller releases the result, and a null one has been
    // reported in the page, except for a null state.
    if (v != nullptr && keldon_string_cstr(v)[0] == '/') {
        if (climbs_out(keldon_string_cstr(v))) {
            keldon_ssi_error(st, kBadPath);
            return fail_null<keldon_string>(EACCES);
        }
        keldon_string* copy = new_string(st->request->pool, keldon_string_cstr(v));
        if (copy == nullptr) {
            keldon_ssi_error(st, kOutOfMemory);
        }
        return copy;
    }
    if (v == nullptr) {
        v = attribute(st, "file");
    }
    if (v == nullptr) {
        keldon_ssi_error(st, kMissingPath);
        return fail_null<keldon_string>(ENOENT);
    }
    return keldon_ssi_resolve_file(st, keldon_string_cstr(v));
}

keldon_string* keldon_ssi_resolve_file(keldon_ssi_state* state, const char* value) noexcept {
    if (state == nullptr || value == nullptr) {
        return fail_null<keldon_string>(EINVAL);
    }
    keldon_ssi_state* st = state;
    // Refused wherever "../" appears, even when the result would stay below the root. The encoded
    // forms are not visible to this test; climbs_out finds those further down, after decoding.
    if (std::strstr(value, "../") != nullptr) {
        keldon_ssi_error(st, kBadPath);
        return fail_null<keldon_string>(EACCES);
    }
    keldon_string* s = keldon_string_new(st->request->pool, kModuleDataFlags, nullptr);
    std::string_view folder = document_folder(st->request);
    // With the document /docs/a.shtml the value b.html becomes /docs/b.html, and with /a.shtml it
    // becomes /b.html.
    if (s == nullptr || !keldon_string_append_bytes(s, folder.data(), folder.size()) ||
        !keldon_string_append(s, "/") || !keldon_string_append(s, value)) {
        if (s != nullptr) {
            keldon_object_release(s);
        }
        keldon_ssi_error(st, kOutOfMemory);
        return nullptr;
    }
    if (climbs_out(keldon_string_cstr(s))) {
        keldon_object_release(s);
        keldon_ssi_error(st, kBadPath);
        return fail_null<keldon_string>(EACCES);
    }
    return s;
}

int keldon_ssi_include(keldon_ssi_state* state, const char* path) noexcept {
    if (state == nullptr || path == nullptr) {
        return fail(EINVAL);
    }
    keldon_ssi_state* st = state;
    // Stops a document that includes itself: each level adds a parent, and past
    // KELDON_SSI_MAX_PARENTS the include is reported instead of run. The test comes before the
    // count, so a refusal for depth uses nothing of the budget.
    if (keldon_request_depth(st->request) > static_cast<int32_t>(KELDON_SSI_MAX_PARENTS)) {
        keldon_ssi_error(st, kTooDeep);
        return 0;
    }
    if (!take_subrequest(st)) {
        return 0;
    }
    keldon_request* sub =
        new_subrequest(st, "GET", path, keldon_ssi_subrequest_status, keldon_ssi_subrequest_body);
    if (sub == nullptr) {
        return 0;
    }
    int32_t saved = st->encoding;
    int32_t enc = keldon_ssi_get_encoding(st, KELDON_SSI_ENC_NONE);
    if (enc != KELDON_SSI_ENC_ERROR) {
        // The subrequest's writers read these fields while it is processed: encoding tells the
        // body writer how to write, and in_include lets the status writer print a redirect as a
        // link. They are put back afterwards, so that a later fsize or command does not inherit
        // them.
        st->encoding = enc;
        st->in_include = 1;
        keldon_request_process(sub);
        st->in_include = 0;
        st->subrequest_output = 0;
        st->encoding = saved;
    }
    keldon_object_release(sub);
    // An answer with an error status still counts as 1, since the status writer has reported it in
    // the page. 0 stands for an include that was not run.
    return enc != KELDON_SSI_ENC_ERROR;
}

int keldon_ssi_subrequest_status(keldon_request* subrequest, uintptr_t /*unused*/) noexcept {
    if (subrequest == nullptr || subrequest->parent == nullptr) {
        return fail(EINVAL);
    }
    auto* st = static_cast<keldon_ssi_state*>(subrequest->parent->data);
    if (st == nullptr) {
        return fail(EINVAL);
    }
    uint32_t status = subrequest->status;
    // Starts from 0 for each answer, so the body of a redirect or an error is dropped by
    // keldon_ssi_subrequest_body. Just a 2xx status lets the body into the page.
    st->subrequest_output = 0;
    if (status >= 200 && status <= 299) {
        st->subrequest_output = 1;
    } else if (status >= 300 && status <= 399 && st->in_include) {
        error_keeper keep;
        keldon_string* location = keldon_strmap_get_raw(subrequest->response_headers, "location");
        if (location == nullptr) {
            keldon_ssi_error(st, kNoLocation);
            return 1;
        }
        // The target is the subrequest's answer and may echo the request: escaped.
        keldon_string* link = keldon_string_create("<A HREF=\"");
        bool ok = link != nullptr && append_escaped(link, view(location)) &&
                  keldon_string_append(link, "\">") && append_escaped(link, view(location)) &&
                  keldon_string_append(link, "</A>");
        if (ok) {
            write_plain(st, keldon_string_cstr(link), keldon_string_length(link));
        }
        if (link != nullptr) {
            keldon_object_release(link);
        }
    } else {
        keldon_ssi_error(st, keldon_http_status_reason(status));
    }
    // The result is 1 even after a report, as the problem has been dealt with in the page and is
    // no failure of the writer.
    return 1;
}

int keldon_ssi_subrequest_body(keldon_request* subrequest, const void* bytes, uint64_t n) noexcept {
    if (subrequest == nullptr || subrequest->parent == nullptr) {
        return fail(EINVAL);
    }
    auto* st = static_cast<keldon_ssi_state*>(subrequest->parent->data);
    if (st == nullptr) {
        return fail(EINVAL);
    }
    if (!st->subrequest_output) {
        // The bytes are accepted and dropped. The subrequest sees a successful write and can run
        // to its normal end.
        return 1;
    }
    return keldon_ssi_write(st, bytes, n, st->encoding);
}

void keldon_ssi_directive_exec(keldon_ssi_state* state) noexcept {
    if (state == nullptr) {
        return;
    }
    keldon_ssi_state* st = state;
    // With both attributes present, cgi is used and cmd is ignored.
    if (keldon_string* cgi = attribute(st, "cgi")) {
        exec_cgi(st, keldon_string_cstr(cgi));
    } else if (keldon_string* cmd = attribute(st, "cmd")) {
        exec_cmd(st, keldon_string_cstr(cmd));
    } else {
        keldon_ssi_error(st, kMissingExec);
    }
}

int keldon_ssi_try_cgi_path(keldon_ssi_state* state, const char* path) noexcept {
    if (state == nullptr || path == nullptr) {
        return fail(EINVAL);
    }
    keldon_ssi_state* st = state;
    keldon_request* probe = keldon_request_new_internal(keldon_thread_pool(), 0, "HEAD", path, nullptr, 0,
                                                        st->request->host, nullptr);
    if (probe == nullptr) {
        return 0;
    }
    keldon_request_set_parent(probe, st->request);
    keldon_fileinfo_record info{};
    // The probe is only mapped to a file and not processed, so a missing candidate leaves no
    // report in the page and exec_cgi can go on to the next folder. A directory does not count as
    // found.
    bool found = keldon_request_map_file(probe) && keldon_string_length(probe->file_path) > 0 &&
                 keldon_os_stat(keldon_string_cstr(probe->file_path), &info) &&
                 !(info.flags & KELDON_FILEINFO_DIRECTORY);
    keldon_object_release(probe);
    if (!found) {
        return 0;
    }
    keldon_ssi_include(st, path);
    // Says that the file exists and was handed to the include, not that the include succeeded.
    // exec_cgi must stop searching in either case, or a script that reported an error would be
    // followed by another one.
    return 1;
}

// ---- descriptor ---------------------------------------------------------------------------------

extern const keldon_module_def keldon_ssi_module = {
    .scope = KELDON_MODULE_HOST,
    .name = "ssi",
    .init = keldon_ssi_conf_create,
    .install = keldon_ssi_install,
    .section = "ssi",
    .configure = keldon_ssi_configure,
};
