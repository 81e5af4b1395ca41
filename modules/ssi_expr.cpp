// Variables and conditional expressions of server-side include documents: the variable
// table, "$" references in attribute values, and the tokens, grammar and evaluation of the
// expressions of "if" and "elif". Everything runs on the thread that processes the document.
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string_view>

#include "http/cgi.h"
#include "http/request.h"
#include "modules/ssi.h"
#include "runtime/array.h"
#include "runtime/context.h"
#include "runtime/detail/fail.h"
#include "runtime/detail/string_view.h"
#include "runtime/regex.h"
#include "runtime/string.h"
#include "runtime/strmap.h"

using keldon::detail::error_keeper;
using keldon::detail::fail;

using keldon::detail::view;

namespace {

// Most bytes one expansion may append: every "$" reference can copy a whole variable, so a
// few "set" directives that each double a value would otherwise grow it without end.
constexpr uint64_t kMaxExpansion = 65536;

// Most parenthesised groups open at once; each one costs a few stack frames, and a
// directive of nothing but "(" must not exhaust a connection thread's stack.
constexpr int kMaxGroupDepth = 32;

// Longest formatted report about an expression, terminator excluded.
constexpr size_t kMaxReport = 127;

// Regular-expression matches keep the whole match and up to nine groups.
constexpr uint32_t kMaxCaptures = 10;

// Groups of "(" that keldon_ssi_expr_primary has open on this thread. It is back at its earlier
// value when a rule returns, so one evaluation leaves nothing behind for the next.
thread_local int group_depth = 0;

// Ties the count to a scope, so that each way out of a group lowers it again. Copying is deleted
// because a copy would lower the count a second time without having raised it.
class depth_guard {
public:
    depth_guard() noexcept { ++group_depth; }
    ~depth_guard() { --group_depth; }
    depth_guard(const depth_guard&) = delete;
    depth_guard& operator=(const depth_guard&) = delete;
};

// Control characters, the space and bytes from 128 up all separate words. Text outside ASCII
// therefore vanishes from an unquoted word and survives only between quotes, where
// keldon_ssi_expr_token copies bytes as they are.
bool is_blank(char c) noexcept {
    auto b = static_cast<unsigned char>(c);
    return b < 33 || b >= 128;
}

// Tests ASCII ranges directly, so the process locale has no say in where an unbraced variable name
// ends. Digits count, which lets "$1" name a captured group.
bool is_name_byte(char c) noexcept {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
}

// One row of the operator table below. A text that begins with another row's text must stand
// before it: with "<" ahead of "<=", the input "a <= b" would read as "<" followed by a stray "=".
struct op_text {
    const char* text;
    keldon_ssi_token token;
};

// Tried in this order at a position; the first that matches wins.
constexpr op_text kOperators[] = {
    {"(", KELDON_SSI_TOK_LPAREN}, {")", KELDON_SSI_TOK_RPAREN}, {"||", KELDON_SSI_TOK_OR},
    {"&&", KELDON_SSI_TOK_AND},   {"==", KELDON_SSI_TOK_EQ},    {"=", KELDON_SSI_TOK_EQ},
    {"<=", KELDON_SSI_TOK_LE},    {">=", KELDON_SSI_TOK_GE},    {"!=", KELDON_SSI_TOK_NE},
    {"<", KELDON_SSI_TOK_LT},     {">", KELDON_SSI_TOK_GT},     {"!", KELDON_SSI_TOK_NOT},
};

// The operator beginning at pos, or null.
const op_text* operator_at(std::string_view text, size_t pos) noexcept {
    // A single "|" or "&" matches no row, so "a|b" stays one word. The position must not lie past
    // the end of the text, because substr would throw inside a noexcept function.
    for (const op_text& op : kOperators) {
        if (text.substr(pos).starts_with(op.text)) {
            return &op;
        }
    }
    return nullptr;
}

// What the next token is, without reading it: its kind, where it starts (after blanks) and,
// for an operator, how long it is.
struct token_peek {
    keldon_ssi_token token;
    // Lies at the end of the text for the end token.
    size_t start;
    // 0 for strings, regular expressions and the end: their extent is known only once
    // keldon_ssi_expr_token reads them. Callers may step over a token by start + length only when
    // it is an operator.
    size_t length;
};

// Changes nothing, so a rule can look at the next token, decline it and leave it for its caller. A
// position past the end is treated as the end.
token_peek peek(std::string_view text, uint64_t pos, bool regex_allowed) noexcept {
    size_t p = pos < text.size() ? static_cast<size_t>(pos) : text.size();
    while (p < text.size() && is_blank(text[p])) {
        ++p;
    }
    if (p == text.size()) {
        return {KELDON_SSI_TOK_END, p, 0};
    }
    if (const op_text* op = operator_at(text, p)) {
        return {op->token, p, std::strlen(op->text)};
    }
    // Where regular expressions are not allowed, "/" begins an ordinary word, so a path can stand
    // unquoted on the left of a comparison.
    if (regex_allowed && text[p] == '/') {
        return {KELDON_SSI_TOK_REGEX, p, 0};
    }
    return {KELDON_SSI_TOK_STRING, p, 0};
}

bool is_comparison(keldon_ssi_token t) noexcept {
    switch (t) {
        case KELDON_SSI_TOK_EQ:
        case KELDON_SSI_TOK_NE:
        case KELDON_SSI_TOK_LT:
        case KELDON_SSI_TOK_GT:
        case KELDON_SSI_TOK_LE:
        case KELDON_SSI_TOK_GE:
            return true;
        default:
            return false;
    }
}

// Appends to dst unless that would take the bytes this expansion appended past the bound.
int append_bounded(keldon_string* dst, uint64_t start, const char* bytes, uint64_t n) noexcept {
    // start is the destination's length when the expansion began, so text already there does not
    // count. With start 5000 and a length of 70000, 65000 bytes are used: 536 more still fit, 537
    // are refused and nothing of them is appended.
    if (keldon_string_length(dst) - start + n > kMaxExpansion) {
        return fail(ENOSPC);
    }
    return keldon_string_append_bytes(dst, bytes, n);
}

// The table is made on first use, in the request's pool when there is a request and as an
// unregistered object without one. Gives null when it cannot be made, which callers must check.
keldon_strmap* variables_of(keldon_ssi_state* state) noexcept {
    if (state->variables == nullptr) {
        state->variables = keldon_strmap_new(state->request != nullptr ? state->request->pool : nullptr,
                                             state->request != nullptr ? 0 : KELDON_OBJ_UNREGISTERED, 0);
    }
    return state->variables;
}

int set_table_var(keldon_ssi_state* state, const char* name, const char* value) noexcept {
    keldon_strmap* vars = variables_of(state);
    return vars != nullptr && keldon_strmap_set(vars, name, value);
}

// A date that cannot be formatted leaves its variable out.
int set_table_string(keldon_ssi_state* state, const char* name, keldon_string* value) noexcept {
    // Takes over the string: callers pass a freshly formatted one straight in and it is released
    // here. For null, the last error tells running out of memory (0) from a date that cannot be
    // converted (1, with the variable left unset).
    if (value == nullptr) {
        return keldon_error_get() == ENOMEM ? 0 : 1;
    }
    int ok = set_table_var(state, name, keldon_string_cstr(value));
    // Declared after the table was set, so the error it holds across the release is the one a
    // failed set left behind.
    error_keeper keep;
    keldon_object_release(value);
    return ok;
}

// Writes a report about an expression, the formatted message cut to kMaxReport bytes (the
// report itself escapes what the text brings into the page).
void report_with_text(keldon_ssi_state* state, const char* prefix, std::string_view text) noexcept {
    char message[kMaxReport + 1];
    // The text is a view without a terminator, hence the explicit precision; the 4096 cap keeps
    // the conversion to int in range. "Error at token '" takes 16 of the 127 bytes, so up to 110
    // bytes of text fit with the closing quote, and a longer text loses the quote and its own
    // tail.
    std::snprintf(message, sizeof message, "%s%.*s'", prefix,
                  static_cast<int>(std::min<size_t>(text.size(), 4096)), text.data());
    keldon_ssi_error(state, message);
}

// Stores the substrings of a match as "0", "1" ...; the match's strings are its own.
void store_captures(keldon_ssi_state* state, const keldon_array* groups) noexcept {
    // Writes to the table alone, not to the CGI environment as keldon_ssi_set_var does. Numbers
    // beyond this match's count keep what an earlier match stored.
    for (uint32_t i = 0, n = keldon_array_count(groups); i < n && i < kMaxCaptures; ++i) {
        char name[4];
        std::snprintf(name, sizeof name, "%u", i);
        set_table_var(state, name,
                      keldon_string_cstr(static_cast<keldon_string*>(keldon_array_get(groups, i))));
    }
}

// bad_pattern means the error has been reported and the comparison must fail. A regex object or
// group array that could not be made, or a compile error other than EACCES, counts as no.
enum class match_result { no, yes, bad_pattern };

// Compiles and matches in heap objects released at once, so a document with many
// comparisons does not grow the request's pool.
match_result regex_match(keldon_ssi_state* state, const keldon_string* pattern,
                         const keldon_string* subject) noexcept {
    keldon_regex* re = keldon_regex_new(nullptr, KELDON_OBJ_UNREGISTERED);
    if (re == nullptr) {
        return match_result::no;
    }
    match_result out = match_result::no;
    if (!keldon_regex_compile(re, keldon_string_cstr(pattern), 0)) {
        // EACCES is the error that marks a faulty pattern; the compiled object then supplies the
        // description, which snprintf cuts to 319 bytes.
        if (keldon_error_get() == EACCES) {
            out = match_result::bad_pattern;
            char report[320];
            keldon_string* text = keldon_string_new(nullptr, KELDON_OBJ_UNREGISTERED, nullptr);
            if (text != nullptr && keldon_regex_error_text(re, text)) {
                std::snprintf(report, sizeof report, "Bad regular expression '%s'", keldon_string_cstr(text));
                keldon_ssi_error(state, report);
            } else {
                keldon_ssi_error(state, "Out of memory");
            }
            if (text != nullptr) {
                keldon_object_release(text);
            }
        }
    } else {
        // The captured strings are released together with this array, so store_captures has to run
        // before it goes.
        keldon_array* groups =
            keldon_array_new(nullptr, KELDON_OBJ_UNREGISTERED, keldon_object_release, nullptr);
        if (groups != nullptr) {
            if (keldon_regex_match(re, keldon_string_cstr(subject), kMaxCaptures, groups)) {
                out = match_result::yes;
                store_captures(state, groups);
            }
            keldon_object_release(groups);
        }
    }
    keldon_object_release(re);
    return out;
}

// Compares text, never numbers: "10" < "9" holds because the byte '1' is below '9'. Upper case
// sorts before lower case. The default branch serves ">=", so callers must pass a comparison
// token.
bool compare_texts(keldon_ssi_token op, std::string_view left, std::string_view right) noexcept {
    int c = left.compare(right);  // char_traits<char> compares as unsigned bytes
    switch (op) {
        case KELDON_SSI_TOK_EQ:
            return c == 0;
        case KELDON_SSI_TOK_NE:
            return c != 0;
        case KELDON_SSI_TOK_LT:
            return c < 0;
        case KELDON_SSI_TOK_GT:
            return c > 0;
        case KELDON_SSI_TOK_LE:
            return c <= 0;
        default:
            return c >= 0;
    }
}

// Any number of separator and rule after a first rule, combined into *result. A rule that
// cannot be read after a separator ends the list with the value so far: the separator counts
// as read and what follows it stays unread.
template <class Combine>
void read_list_tail(keldon_ssi_state* state, const keldon_string* expression, int32_t* result,
                    uint64_t* position, keldon_ssi_token separator,
                    int (*rule)(keldon_ssi_state*, const keldon_string*, int32_t*, uint64_t*) noexcept,
                    Combine combine) noexcept {
    // There is no short cut: reading a rule is also evaluating it, and the right side must be read
    // to move the position on. A regular expression on the right thus stores its captures even
    // when the left side has already settled the result.
    for (;;) {
        token_peek t = peek(view(expression), *position, false);
        if (t.token != separator) {
            return;
        }
        *position = t.start + t.length;
        int32_t next = 0;
        // A failed rule puts the position back to where it began, just after the separator. In "a
        // && && b" the list ends after the first "&&" and keldon_ssi_expr_eval then finds extra
        // tokens. An empty rest is no failure: in "a &&" the right side reads as empty text, which
        // is false.
        if (!rule(state, expression, &next, position)) {
            return;
        }
        *result = combine(*result != 0, next != 0) ? 1 : 0;
    }
}

// Any number of "&&" or-list after an or-list.
void read_and_tail(keldon_ssi_state* state, const keldon_string* expression, int32_t* result,
                   uint64_t* position) noexcept {
    // The or-list is the inner rule, so "||" binds tighter than "&&": "a && b || c" means a && (b
    // || c). With a empty and c set the result is 0, where C's precedence would give 1.
    read_list_tail(state, expression, result, position, KELDON_SSI_TOK_AND, keldon_ssi_expr_or,
                   [](bool a, bool b) { return a && b; });
}

bool rule_args(const keldon_ssi_state* state, const keldon_string* expression, const int32_t* result,
               const uint64_t* position) noexcept {
    return state != nullptr && expression != nullptr && result != nullptr && position != nullptr;
}

void push_condition(keldon_ssi_state* state, int32_t entry) noexcept {
    // An entry is pushed for a skipped or faulty conditional too, because the stack holds one per
    // open "if".
    if (state->conditions != nullptr) {
        keldon_vector_append(state->conditions, &entry);
    }
    // Output is only ever switched off here. An entry of TAKEN leaves it as it was, which is on,
    // since keldon_ssi_expr_eval gets that far only with output enabled.
    if (entry != KELDON_SSI_COND_TAKEN) {
        state->output_enabled = 0;
    }
}

}  // namespace

// ---- the variable table ----------------------------------------------------------------------

int keldon_ssi_set_var(keldon_ssi_state* state, const char* name, const char* value) noexcept {
    if (state == nullptr || name == nullptr || value == nullptr) {
        return fail(EINVAL);
    }
    // The environment comes first: if it refuses the variable, the table stays unchanged and both
    // still agree.
    if (!keldon_request_set_cgi_variable(state->request, name, value)) {
        return 0;
    }
    return set_table_var(state, name, value);
}

int keldon_ssi_set_date_vars(keldon_ssi_state* state) noexcept {
    if (state == nullptr) {
        return fail(EINVAL);
    }
    // One clock reading serves both variables, so they name the same second. They hold text
    // formatted at the time of this call; a later change of the time format shows only after
    // another call.
    int64_t now = static_cast<int64_t>(std::time(nullptr));
    if (!set_table_string(state, "DATE_LOCAL", keldon_ssi_format_time(state, now, 1)) ||
        !set_table_string(state, "DATE_GMT", keldon_ssi_format_time(state, now, 0))) {
        return 0;
    }
    // Only a request mapped to a file has file information to date.
    const keldon_request* r = state->request;
    if (r == nullptr || keldon_string_length(r->file_path) == 0) {
        return 1;
    }
    auto mtime = static_cast<int64_t>(r->file_status.mtime);
    // The file's date is given in GMT; there is no local counterpart.
    return set_table_string(state, "LAST_MODIFIED", keldon_ssi_format_time(state, mtime, 0));
}

int keldon_ssi_build_vars(keldon_ssi_state* state) noexcept {
    if (state == nullptr || state->request == nullptr) {
        return fail(EINVAL);
    }
    keldon_strmap* vars = variables_of(state);
    if (vars == nullptr) {
        return 0;
    }
    // An environment that host phase 9 refuses leaves the table without CGI variables; the
    // document is still served.
    keldon_strmap* env = keldon_request_cgi_environment(state->request);
    if (env != nullptr) {
        // The environment goes in before the document variables, so that a CGI variable of the
        // same name cannot replace DOCUMENT_URI, DOCUMENT_NAME or the dates.
        if (!keldon_strmap_add_all(vars, env)) {
            return 0;
        }
        // DOCUMENT_URI is the script name under a second name. It is set in the table alone, and
        // is left out when the environment has no SCRIPT_NAME.
        keldon_string* script = keldon_strmap_get_raw(env, "SCRIPT_NAME");
        if (script != nullptr && !keldon_strmap_set(vars, "DOCUMENT_URI", keldon_string_cstr(script))) {
            return 0;
        }
    } else if (keldon_error_get() == ENOMEM) {
        // Running out of memory is the one environment failure that stops the build; after others
        // the document name and dates are still set.
        return 0;
    }
    if (!keldon_strmap_set(vars, "DOCUMENT_NAME", keldon_string_cstr(state->request->file_name))) {
        return 0;
    }
    return keldon_ssi_set_date_vars(state);
}

// Matches keldon_ssi_lookup_fn, so it can be handed to keldon_ssi_expand_vars with the state as
// its data. An unknown name gives 1 and appends nothing; 0 means a null argument or a failed
// append.
int keldon_ssi_lookup_var(void* state, const char* name, keldon_string* destination) noexcept {
    auto* s = static_cast<keldon_ssi_state*>(state);
    if (s == nullptr || name == nullptr || destination == nullptr) {
        return fail(EINVAL);
    }
    keldon_string* value = nullptr;
    {
        error_keeper keep;  // a name not in the table is an ordinary answer
        value = keldon_strmap_get_raw(s->variables, name);
    }
    return value == nullptr || keldon_string_append_string(destination, value);
}

// ---- "$" references --------------------------------------------------------------------------

int keldon_ssi_expand_vars(keldon_string* destination, const keldon_string* source, char variable, char quote,
                           char open_brace, char close_brace, keldon_ssi_lookup_fn lookup, void* lookup_data,
                           keldon_string* name_scratch, uint64_t* position) noexcept {
    // The source is read through a view while the destination grows, so the two must differ. The
    // scratch is cleared for each name and would wipe the output if it were the destination.
    // Lookup and scratch may be null when variable is 0.
    if (destination == nullptr || destination == source || position == nullptr ||
        (variable != 0 && (lookup == nullptr || name_scratch == nullptr || name_scratch == destination))) {
        return fail(EINVAL);
    }
    std::string_view src = view(source);
    const uint64_t start = keldon_string_length(destination);
    size_t p = *position < src.size() ? static_cast<size_t>(*position) : src.size();
    // Only characters special in this call lose their backslash. For a regular expression, with
    // "/" as quote and no variables, "\/" becomes "/" while "\d" keeps both bytes for the pattern
    // compiler, and "\\" becomes a single backslash.
    auto escapable = [&](char c) {
        return c == '\\' || (quote != 0 && c == quote) ||
               (variable != 0 && (c == variable || (open_brace != 0 && c == open_brace) ||
                                  (close_brace != 0 && c == close_brace)));
    };
    int ok = 1;
    while (ok && p < src.size()) {
        char c = src[p];
        if (c == '\\') {
            // A backslash that is the last byte of the source has nothing to escape and is copied.
            if (p + 1 < src.size() && escapable(src[p + 1])) {
                ok = append_bounded(destination, start, &src[p + 1], 1);
                p += 2;
            } else {
                ok = append_bounded(destination, start, &c, 1);
                ++p;
            }
            continue;
        }
        // The quote is consumed but not copied. If it never comes, the text runs to the end of the
        // source without an error; a quote of 0 asks for just that.
        if (quote != 0 && c == quote) {
            ++p;
            break;
        }
        if (variable != 0 && c == variable) {
            ++p;
            std::string_view name;
            if (open_brace != 0 && p < src.size() && src[p] == open_brace) {
                // Inside braces any byte up to the closing one belongs to the name, and
                // backslashes have no meaning. Without a closing brace the rest of the source is
                // swallowed and nothing is appended for it.
                size_t close = close_brace != 0 ? src.find(close_brace, p + 1) : std::string_view::npos;
                if (close == std::string_view::npos) {
                    p = src.size();  // never closed: an empty name
                } else {
                    name = src.substr(p + 1, close - p - 1);
                    p = close + 1;
                }
            } else {
                size_t end = p;
                while (end < src.size() && is_name_byte(src[end])) {
                    ++end;
                }
                if (end < src.size()) {
                    name = src.substr(p, end - p);
                }
                p = end;
            }
            // An empty name, as from "${}" or a "$" before a blank, appends nothing and the "$"
            // itself is dropped: "a$ b" gives "a b". A value goes straight to the destination and
            // is not scanned again, so a "$" inside it is plain text.
            if (!name.empty()) {
                keldon_string_clear(name_scratch);
                ok = keldon_string_append_bytes(name_scratch, name.data(), name.size()) &&
                     lookup(lookup_data, keldon_string_cstr(name_scratch), destination);
                // The lookup appends a whole value without knowing the bound, so the excess is cut
                // off afterwards: the destination ends with exactly kMaxExpansion new bytes and
                // the call fails.
                if (ok && keldon_string_length(destination) - start > kMaxExpansion) {
                    keldon_string_set_length(destination, start + kMaxExpansion);
                    ok = fail(ENOSPC);
                }
            }
            continue;
        }
        ok = append_bounded(destination, start, &c, 1);
        ++p;
    }
    *position = p;
    // The position has been written on failure as well, past the piece that did not fit.
    return ok;
}

// ---- tokens and operands ---------------------------------------------------------------------

keldon_ssi_token keldon_ssi_expr_token(keldon_string* scratch, const keldon_string* expression,
                                       uint64_t* position, int32_t regex_allowed) noexcept {
    // A bad argument also gives the end token; the error set here is what tells it from a real
    // end. Text is appended to scratch, not stored over it, because keldon_ssi_expr_operand glues
    // several tokens together.
    if (expression == nullptr || position == nullptr) {
        keldon_error_set(EINVAL);
        return KELDON_SSI_TOK_END;
    }
    std::string_view text = view(expression);
    token_peek t = peek(text, *position, regex_allowed != 0);
    switch (t.token) {
        case KELDON_SSI_TOK_END:
            *position = t.start;
            return t.token;
        case KELDON_SSI_TOK_STRING:
        case KELDON_SSI_TOK_REGEX:
            break;
        default:
            *position = t.start + t.length;
            return t.token;
    }
    // Checked this late because operators and the end need no scratch.
    if (scratch == nullptr) {
        keldon_error_set(EINVAL);
        return KELDON_SSI_TOK_END;
    }
    char open = text[t.start];
    // The opening character doubles as the closing quote, "/" for a regular expression.
    if (t.token == KELDON_SSI_TOK_REGEX || open == '"' || open == '\'') {
        uint64_t p = t.start + 1;
        // With variable 0 a "$" is ordinary text here, and the lookup arguments can be null.
        keldon_ssi_expand_vars(scratch, expression, 0, open, 0, 0, nullptr, nullptr, nullptr, &p);
        *position = p;
        return t.token;
    }
    size_t end = t.start;
    // Quotes and slashes after the first byte are part of the word, so "it's" and "a/b" are single
    // words. The first byte is neither a blank nor an operator, so at least one byte is consumed
    // and the loop in keldon_ssi_expr_operand always advances.
    while (end < text.size() && !is_blank(text[end]) && operator_at(text, end) == nullptr) {
        ++end;
    }
    keldon_string_append_bytes(scratch, &text[t.start], end - t.start);
    *position = end;
    return KELDON_SSI_TOK_STRING;
}

// Glues neighbouring tokens into one text until an operator that cannot belong to it, or the end.
// Unquoted words thus form a phrase: "a   b" gives "a b". Quotes are needed to keep the exact
// spacing.
int keldon_ssi_expr_operand(const keldon_string* expression, keldon_string* destination, uint64_t* position,
                            int32_t* regex) noexcept {
    if (expression == nullptr || destination == nullptr || position == nullptr) {
        return fail(EINVAL);
    }
    const uint64_t saved = *position;
    const bool regex_allowed = regex != nullptr;
    if (regex != nullptr) {
        *regex = 0;
    }
    keldon_string_clear(destination);
    std::string_view text = view(expression);
    bool begun = false;
    // Lets "f(x)" be an operand inside a group: its own ")" is taken while the group's is left for
    // keldon_ssi_expr_primary.
    int open_groups = 0;  // "(" glued into this operand and not yet closed
    for (;;) {
        token_peek t = peek(text, *position, regex_allowed);
        switch (t.token) {
            // The end is accepted even when nothing was read, so "a =" compares a with empty text
            // and an empty expression is simply false.
            case KELDON_SSI_TOK_END:
                *position = t.start;
                return 1;
            case KELDON_SSI_TOK_STRING:
                // The blank is added before each later word, also after a glued parenthesis:
                // "f(x)" becomes "f( x)".
                if (begun && !keldon_string_append(destination, " ")) {
                    return 0;
                }
                keldon_ssi_expr_token(destination, expression, position, regex_allowed);
                begun = true;
                continue;
            case KELDON_SSI_TOK_REGEX:
                // A regular expression is the whole operand and ends it at its closing slash. An
                // unquoted path on the right is therefore split: in "x = /usr/bin" the pattern is
                // "usr" and "bin" is left as an extra token.
                if (!begun) {
                    keldon_ssi_expr_token(destination, expression, position, 1);
                    *regex = 1;
                    return 1;
                }
                // After other text the slashes are literal again, so they are put back around what
                // the token reader stripped; "a /b/" becomes "a/b/".
                keldon_string_append(destination, "/");
                keldon_ssi_expr_token(destination, expression, position, 1);
                keldon_string_append(destination, "/");
                continue;
            case KELDON_SSI_TOK_LPAREN:
            case KELDON_SSI_TOK_NOT:
                // At the start these belong to the grammar: the operand fails below, and "(" and
                // "!" are left to the rules for groups and negation.
                if (!begun) {
                    break;
                }
                keldon_string_append_bytes(destination, &text[t.start], 1);
                open_groups += t.token == KELDON_SSI_TOK_LPAREN ? 1 : 0;
                *position = t.start + t.length;
                continue;
            case KELDON_SSI_TOK_RPAREN:
                // Glued only when it closes a "(" of this operand; otherwise it closes a group of
                // the expression and ends the operand.
                if (begun && open_groups > 0) {
                    keldon_string_append(destination, ")");
                    --open_groups;
                    *position = t.start + t.length;
                    continue;
                }
                break;
            default:
                break;
        }
        // Nothing was read before a token that cannot begin an operand, as in "&& b". Position and
        // destination are reset so that the caller can decide what the token means.
        if (!begun) {
            *position = saved;
            keldon_string_clear(destination);
            return fail(EINVAL);
        }
        return 1;  // the token that ended the operand stays unread
    }
}

// ---- grammar ---------------------------------------------------------------------------------

int keldon_ssi_expr_comparison(keldon_ssi_state* state, const keldon_string* expression, int32_t* result,
                               uint64_t* position) noexcept {
    // Left and right need separate strings because both must be held at once. Nested groups can
    // share the pair, since no other rule runs between reading the two operands and comparing
    // them.
    if (!rule_args(state, expression, result, position) || state->scratch_a == nullptr ||
        state->scratch_b == nullptr) {
        return fail(EINVAL);
    }
    const uint64_t saved = *position;
    keldon_string* left = state->scratch_a;
    keldon_string* right = state->scratch_b;
    if (!keldon_ssi_expr_operand(expression, left, position, nullptr)) {
        *position = saved;
        return 0;
    }
    token_peek op = peek(view(expression), *position, false);
    // A lone operand is true when it is not empty, so "0" and "false" are both true.
    if (!is_comparison(op.token)) {
        *result = keldon_string_length(left) > 0 ? 1 : 0;
        return 1;
    }
    const uint64_t after_op = op.start + op.length;
    *position = after_op;
    int32_t is_regex = 0;
    // The operator counts as read and the left text alone decides: "(a = )" is true, and its ")"
    // still closes the group.
    if (!keldon_ssi_expr_operand(expression, right, position, &is_regex)) {
        *position = after_op;
        *result = keldon_string_length(left) > 0 ? 1 : 0;
        return 1;
    }
    // With "<", ">", "<=" or ">=" the pattern is compared as plain text, so "a < /b/" compares "a"
    // with "b".
    if (is_regex && (op.token == KELDON_SSI_TOK_EQ || op.token == KELDON_SSI_TOK_NE)) {
        match_result m = regex_match(state, right, left);
        if (m == match_result::bad_pattern) {
            *position = saved;
            return fail(EINVAL);
        }
        // "=" wants a match and "!=" wants none. A match found under "!=" makes the result 0 but
        // has stored its captures all the same.
        bool matched = m == match_result::yes;
        *result = (op.token == KELDON_SSI_TOK_EQ) == matched ? 1 : 0;
        return 1;
    }
    *result = compare_texts(op.token, view(left), view(right)) ? 1 : 0;
    return 1;
}

int keldon_ssi_expr_primary(keldon_ssi_state* state, const keldon_string* expression, int32_t* result,
                            uint64_t* position) noexcept {
    if (!rule_args(state, expression, result, position)) {
        return fail(EINVAL);
    }
    const uint64_t saved = *position;
    token_peek t = peek(view(expression), *position, false);
    // At the depth limit the group is not entered; the comparison below cannot begin with "(" and
    // fails, which surfaces as an ordinary expression error.
    if (t.token == KELDON_SSI_TOK_LPAREN && group_depth < kMaxGroupDepth) {
        depth_guard guard;
        *position = t.start + t.length;
        int32_t value = 0;
        // A group holds a full expression, an or-list followed by its "&&" tail. Its value cannot
        // be compared afterwards: in "(a) = b" the "=" remains as an extra token.
        if (keldon_ssi_expr_or(state, expression, &value, position)) {
            read_and_tail(state, expression, &value, position);
            token_peek close = peek(view(expression), *position, false);
            if (close.token == KELDON_SSI_TOK_RPAREN) {
                *position = close.start + close.length;
                *result = value;
                return 1;
            }
        }
        *position = saved;
    }
    // Also reached after a group that did not read or close. The position is back at "(", so this
    // fails at once and sets the error for the caller.
    return keldon_ssi_expr_comparison(state, expression, result, position);
}

int keldon_ssi_expr_not(keldon_ssi_state* state, const keldon_string* expression, int32_t* result,
                        uint64_t* position) noexcept {
    if (!rule_args(state, expression, result, position)) {
        return fail(EINVAL);
    }
    token_peek t = peek(view(expression), *position, false);
    // One "!" covers a whole comparison: "!a = b" means !(a = b). A second one is not read here,
    // so "!!a" fails while "!(!a)" works.
    if (t.token != KELDON_SSI_TOK_NOT) {
        return keldon_ssi_expr_primary(state, expression, result, position);
    }
    const uint64_t saved = *position;
    *position = t.start + t.length;
    int32_t value = 0;
    if (!keldon_ssi_expr_primary(state, expression, &value, position)) {
        *position = saved;
        return 0;
    }
    *result = value ? 0 : 1;
    return 1;
}

int keldon_ssi_expr_or(keldon_ssi_state* state, const keldon_string* expression, int32_t* result,
                       uint64_t* position) noexcept {
    if (!rule_args(state, expression, result, position)) {
        return fail(EINVAL);
    }
    // Collected in a local, so *result stays untouched when the first rule fails.
    int32_t value = 0;
    if (!keldon_ssi_expr_not(state, expression, &value, position)) {
        return 0;
    }
    read_list_tail(state, expression, &value, position, KELDON_SSI_TOK_OR, keldon_ssi_expr_not,
                   [](bool a, bool b) { return a || b; });
    *result = value;
    return 1;
}

// Errors in the expression do not fail the call: they are reported, an entry is pushed and 1 is
// returned. 0 is for a null state.
int keldon_ssi_expr_eval(keldon_ssi_state* state) noexcept {
    if (state == nullptr) {
        return fail(EINVAL);
    }
    keldon_string* expression = keldon_strmap_get_raw(state->attributes, "expr");
    if (expression == nullptr) {
        // The report must come before the push: keldon_ssi_error writes only while output is
        // enabled, and the push turns it off. The same order holds for the reports below.
        keldon_ssi_error(state, "Missing 'expr' attribute");
        push_condition(state, KELDON_SSI_COND_SKIPPED);
        return 1;
    }
    // Inside a part that is not shown the expression is not evaluated, so it yields no report and
    // stores no captures. The entry is SKIPPED, not PENDING, because no later branch of this
    // conditional may turn output on.
    if (!state->output_enabled) {
        push_condition(state, KELDON_SSI_COND_SKIPPED);
        return 1;
    }
    uint64_t position = 0;
    int32_t value = 0;
    if (!keldon_ssi_expr_or(state, expression, &value, &position)) {
        report_with_text(state, "Error at token '", view(expression));
        push_condition(state, KELDON_SSI_COND_SKIPPED);
        return 1;
    }
    // Together with the or-list above this is the top-level rule, the same pair a group reads.
    read_and_tail(state, expression, &value, &position);
    if (peek(view(expression), position, false).token != KELDON_SSI_TOK_END) {
        // The rules never move the position past the end of the text, which substr requires. The
        // quoted part begins right after the last token read, leading blanks included.
        report_with_text(state, "Extra tokens in expression '", view(expression).substr(position));
        push_condition(state, KELDON_SSI_COND_SKIPPED);
        return 1;
    }
    // False gives PENDING, which leaves the choice open for a later "elif" or "else"; the error
    // paths push SKIPPED and close it.
    push_condition(state, value ? KELDON_SSI_COND_TAKEN : KELDON_SSI_COND_PENDING);
    return 1;
}
