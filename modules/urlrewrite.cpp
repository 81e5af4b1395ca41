// URL rewriting. Hook: host phase 0 (KELDON_HOOK_MIDDLE). Key: host-level "urlrewrite".
#include "modules/urlrewrite.h"

#include <strings.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>

#include "http/cgi.h"
#include "http/hooks.h"
#include "http/host.h"
#include "http/request.h"
#include "http/response.h"
#include "modules/accesslog.h"
#include "modules/detail/module_support.h"
#include "runtime/array.h"
#include "runtime/context.h"
#include "runtime/date.h"
#include "runtime/detail/fail.h"
#include "runtime/detail/string_view.h"
#include "runtime/encoding.h"
#include "runtime/file.h"
#include "runtime/mempool.h"
#include "runtime/regex.h"
#include "runtime/string.h"
#include "runtime/strmap.h"
#include "runtime/text.h"
#include "server/config.h"
#include "server/errors.h"
#include "server/helpers.h"

using keldon::detail::view;

namespace {

using keldon::detail::conf_each_element;
using keldon::detail::conf_in_section;
using keldon::detail::error_keeper;
using keldon::detail::fail;
using keldon::detail::held;
using keldon::detail::release_all;
using std::string_view;

int32_t g_key = -1;

constexpr uint32_t kFlags = keldon::detail::kModuleDataFlags;

// Between trace blocks of consecutive requests.
constexpr string_view kBlockEnd =
    "\r\n"
    "----------------------------------------------"
    "\r\n";
static_assert(kBlockEnd.size() == 2 + 46 + 2);

keldon_urlrewrite_conf* conf_of(keldon_host* host) noexcept {
    return keldon::detail::record_of<keldon_urlrewrite_conf>(host, g_key);
}

bool set_view(keldon_string* s, string_view text) noexcept {
    keldon_string_clear(s);
    return keldon_string_append_bytes(s, text.data(), text.size()) != 0;
}

bool equal_bytes(string_view a, string_view b, bool nocase) noexcept {
    return a.size() == b.size() && (a.empty() || (nocase ? strncasecmp(a.data(), b.data(), a.size())
                                                         : std::memcmp(a.data(), b.data(), a.size())) == 0);
}

bool starts_with(string_view text, string_view head, bool nocase) noexcept {
    return text.size() >= head.size() && equal_bytes(text.substr(0, head.size()), head, nocase);
}

// ---- freeing --------------------------------------------------------------------------------

int condition_free(void* element) {
    auto* c = static_cast<keldon_urlrewrite_condition*>(element);
    release_all(c->variable, c->text, c->operand, c->compiled);
    return 1;
}

int rule_free(void* element) {
    auto* r = static_cast<keldon_urlrewrite_rule*>(element);
    release_all(r->label, r->base, r->pattern, r->pattern_text, r->replacement, r->query, r->conditions);
    return 1;
}

void conf_free(void* value, keldon_object* owner) {
    auto* c = static_cast<keldon_urlrewrite_conf*>(value);
    if (c == nullptr) {
        return;
    }
    release_all(c->rules, c->debug);
    keldon::detail::free_block(owner, c);
}

// ---- the operator table ---------------------------------------------------------------------

struct op_entry {
    const char* name;
    uint32_t code;
    bool negated;
};

constexpr op_entry kOperators[] = {
    {"eq", KELDON_URLREWRITE_OP_EQ, false},       {"ge", KELDON_URLREWRITE_OP_GE, false},
    {"gt", KELDON_URLREWRITE_OP_GT, false},       {"lt", KELDON_URLREWRITE_OP_GE, true},
    {"le", KELDON_URLREWRITE_OP_GT, true},        {"match", KELDON_URLREWRITE_OP_MATCH, false},
    {"n_eq", KELDON_URLREWRITE_OP_N_EQ, false},   {"n_ge", KELDON_URLREWRITE_OP_N_GE, false},
    {"n_gt", KELDON_URLREWRITE_OP_N_GT, false},   {"n_lt", KELDON_URLREWRITE_OP_N_GE, true},
    {"n_le", KELDON_URLREWRITE_OP_N_GT, true},    {"isfile", KELDON_URLREWRITE_OP_ISFILE, false},
    {"isdir", KELDON_URLREWRITE_OP_ISDIR, false}, {"isempty", KELDON_URLREWRITE_OP_ISEMPTY, false},
};

// Trace labels by code: plain, negated.
constexpr const char* kLabels[][2] = {
    {"==", "!="},
    {">=", "<"},
    {">", "<="},
    {"matches with", "does not match with"},
    {"==", "!="},
    {">=", "<"},
    {">", "<="},
    {"is a file", "is not a file"},
    {"is a directory", "is not\ta directory"},
    {"is an empty file", "is not an empty file"},
};

bool is_numeric(uint32_t op) noexcept {
    return op >= KELDON_URLREWRITE_OP_N_EQ && op <= KELDON_URLREWRITE_OP_N_GT;
}

bool is_file_test(uint32_t op) noexcept {
    return op >= KELDON_URLREWRITE_OP_ISFILE && op <= KELDON_URLREWRITE_OP_ISEMPTY;
}

// Leading decimal digits as a number (none: 0); too many digits stay at the largest value.
uint64_t leading_number(string_view text) noexcept {
    uint64_t n = 0;
    for (char ch : text) {
        if (ch < '0' || ch > '9') {
            break;
        }
        uint64_t digit = static_cast<uint64_t>(ch - '0');
        n = n > (UINT64_MAX - digit) / 10 ? UINT64_MAX : n * 10 + digit;
    }
    return n;
}

// Byte-wise order of two texts, letters folded unless case-sensitive.
int text_order(string_view a, string_view b, bool nocase) noexcept {
    size_t n = a.size() < b.size() ? a.size() : b.size();
    for (size_t i = 0; i < n; ++i) {
        auto x = static_cast<unsigned char>(a[i]);
        auto y = static_cast<unsigned char>(b[i]);
        if (nocase) {
            x = (x >= 'A' && x <= 'Z') ? static_cast<unsigned char>(x + 32) : x;
            y = (y >= 'A' && y <= 'Z') ? static_cast<unsigned char>(y + 32) : y;
        }
        if (x != y) {
            return x < y ? -1 : 1;
        }
    }
    return a.size() == b.size() ? 0 : (a.size() < b.size() ? -1 : 1);
}

// ---- the trace --------------------------------------------------------------------------------
// Appends to a request's trace are best effort: a trace that cannot grow loses text, never
// the request.

void put(keldon_string* trace, string_view text) noexcept {
    if (trace != nullptr) {
        error_keeper keep;
        keldon_string_append_bytes(trace, text.data(), text.size());
    }
}

void put_number(keldon_string* trace, uint64_t n) noexcept {
    char digits[24];
    std::snprintf(digits, sizeof digits, "%llu", static_cast<unsigned long long>(n));
    put(trace, digits);
}

// Texts from the request: control bytes, '"' and '\' as \xHH, so a trace line can neither
// be split nor forged.
void put_escaped(keldon_string* trace, string_view text) noexcept {
    if (trace == nullptr) {
        return;
    }
    error_keeper keep;
    std::string out;
    keldon_log_escape(&out, text);
    put(trace, out);
}

// Variables whose values are credentials: the trace names them without their values.
constexpr const char* kHiddenVariables[] = {
    "HTTP_AUTHORIZATION", "HTTP_PROXY_AUTHORIZATION", "HTTP_COOKIE", "COOKIE", "ALL_HTTP", "ALL_RAW"};
constexpr string_view kHidden = "(hidden)";

bool is_hidden(string_view name) noexcept {
    for (const char* h : kHiddenVariables) {
        if (equal_bytes(name, h, true)) {
            return true;
        }
    }
    return false;
}

// Writes one request's block: every line end followed by a tab, then the separator.
void write_trace(keldon_file* file, const keldon_string* trace) noexcept {
    if (file == nullptr || trace == nullptr) {
        return;
    }
    error_keeper keep;
    try {
        string_view t = view(trace);
        std::string block;
        block.reserve(t.size() + t.size() / 16 + kBlockEnd.size());
        for (size_t at = 0;;) {
            size_t eol = t.find("\r\n", at);
            if (eol == string_view::npos) {
                block.append(t.substr(at));
                break;
            }
            block.append(t.substr(at, eol - at)).append("\r\n\t");
            at = eol + 2;
        }
        block.append(kBlockEnd);
        keldon_file_write(file, block.data(), block.size());
    } catch (...) {
    }
}

// ---- maps of match results ----------------------------------------------------------------------

// Adds sign + index = text for each string of the results (at most ten).
bool fill_map(keldon_strmap* map, const keldon_array* results, char sign) noexcept {
    uint32_t n = keldon_array_count(results);
    for (uint32_t i = 0; i < n && i < KELDON_URLREWRITE_RESULTS; ++i) {
        const char name[3] = {sign, static_cast<char>('0' + i), '\0'};
        auto* s = static_cast<const keldon_string*>(keldon_array_get(results, i));
        if (!keldon_strmap_add(map, name, s != nullptr ? keldon_string_cstr(s) : "")) {
            return false;
        }
    }
    return true;
}

void empty_array(keldon_array* a) noexcept {
    uint32_t n = keldon_array_count(a);
    if (n > 0) {
        keldon_array_remove_range(a, 0, n);
    }
}

const keldon_strmap_entry* entry_at(const keldon_strmap* m, uint32_t i) noexcept {
    return static_cast<const keldon_strmap_entry*>(keldon_vector_get(m->entries, i));
}

// The value of the first entry whose name the text begins with; its name's length in *used.
const keldon_string* map_prefix(const keldon_strmap* map, string_view text, bool nocase,
                                size_t* used) noexcept {
    uint32_t n = keldon_strmap_count(map);
    for (uint32_t i = 0; i < n; ++i) {
        const keldon_strmap_entry* e = entry_at(map, i);
        string_view name = view(e != nullptr ? e->name : nullptr);
        if (!name.empty() && starts_with(text, name, nocase)) {
            *used = name.size();
            return e->value;
        }
    }
    return nullptr;
}

// ---- reading the section ------------------------------------------------------------------------

// Reports a failed addition: the pattern's message for EACCES is reported by the adder.
bool added(keldon_conf_cursor* cursor, bool ok) noexcept {
    if (!ok && keldon_error_get() != EACCES) {
        keldon_conf_report_last_error(cursor, KELDON_SEVERITY_ERROR);
    }
    return ok;
}

bool read_condition(keldon_conf_cursor* cursor, keldon_host* host, int32_t rule) {
    using keldon::detail::conf_text;
    bool is_variable = strcasecmp(conf_text(cursor, "operand_type").c_str(), "string") != 0;
    std::string subject = conf_text(cursor, is_variable ? "variable" : "string");
    std::string op = conf_text(cursor, "operator");
    std::string value = conf_text(cursor, "value");
    int32_t case_sensitive = 1;
    if (!keldon_conf_get_bool(cursor, "casesensitive", &case_sensitive, 1, KELDON_SEVERITY_ERROR)) {
        return false;
    }
    return added(cursor, keldon_urlrewrite_add_condition(cursor, host, rule, is_variable ? 1 : 0,
                                                         subject.c_str(), op.empty() ? "eq" : op.c_str(),
                                                         value.c_str(), case_sensitive) != 0);
}

bool read_rule(keldon_conf_cursor* cursor, keldon_host* host) {
    using keldon::detail::conf_text;
    int32_t enabled = 1;
    int32_t case_sensitive = 1;
    int32_t qsa = 1;
    int32_t escape = 1;
    int32_t subrequests = 1;
    uint32_t redirect = 0;
    uint32_t status = 302;
    uint32_t nextaction = 0;
    bool ok = keldon_conf_get_bool(cursor, "enabled", &enabled, 1, KELDON_SEVERITY_ERROR) &&
              keldon_conf_get_bool(cursor, "casesensitive", &case_sensitive, 1, KELDON_SEVERITY_ERROR) &&
              keldon_conf_get_bool(cursor, "qsa", &qsa, 1, KELDON_SEVERITY_ERROR) &&
              keldon_conf_get_bool(cursor, "escape", &escape, 1, KELDON_SEVERITY_ERROR) &&
              keldon_conf_get_bool(cursor, "subrequests", &subrequests, 1, KELDON_SEVERITY_ERROR) &&
              keldon_conf_get_uint(cursor, "redirect", &redirect, 0, KELDON_SEVERITY_ERROR) &&
              keldon_conf_get_uint(cursor, "status", &status, 302, KELDON_SEVERITY_ERROR) &&
              keldon_conf_get_uint(cursor, "nextaction", &nextaction, 0, KELDON_SEVERITY_ERROR);
    if (!ok) {
        return false;
    }
    std::string pattern = conf_text(cursor, "pattern");
    std::string replacement = conf_text(cursor, "replacement");
    if (!enabled || pattern.empty() || (redirect <= 1 && replacement.empty())) {
        return true;  // not loaded
    }
    std::string label = conf_text(cursor, "label");
    held<keldon_string> base;
    if (conf_text(cursor, "type") == "base") {
        base.p = keldon::detail::text_or_null(cursor, "base", true);
    }
    int32_t index = keldon_urlrewrite_add_rule(
        cursor, host, label.empty() ? nullptr : label.c_str(),
        base.p != nullptr ? keldon_string_cstr(base.p) : nullptr, pattern.c_str(), replacement.c_str(), qsa,
        redirect == 0 ? 1 : 0, static_cast<uint16_t>(status), nextaction, subrequests, case_sensitive, escape,
        redirect == 3 ? 1 : 0);
    if (!added(cursor, index >= 0)) {
        return false;
    }
    return conf_in_section(cursor, "conditions", [&] {
        return conf_each_element(cursor, "condition", [&] { return read_condition(cursor, host, index); });
    });
}

// ---- one request ---------------------------------------------------------------------------------

// The request's CGI environment, built the first time a template or condition needs it.
struct lazy_variables {
    keldon_request* request;
    keldon_strmap* env = nullptr;
    bool tried = false;

    keldon_strmap* get() noexcept {
        if (!tried) {
            tried = true;
            error_keeper keep;
            env = keldon_request_cgi_environment(request);
        }
        return env;
    }
};

const keldon_string* lazy_lookup(const void* variables, const char* name) noexcept {
    auto* v = const_cast<lazy_variables*>(static_cast<const lazy_variables*>(variables));
    keldon_strmap* env = v->get();
    return env != nullptr ? keldon_urlrewrite_variable_lookup(env, name) : nullptr;
}

bool has_variable_prefix(const keldon_string* tmpl) noexcept {
    return tmpl != nullptr && view(tmpl).find("%{") != string_view::npos;
}

constexpr uint32_t kLoopStatus = 500;

class pass {
public:
    pass(keldon_request* r, const keldon_urlrewrite_conf* c) noexcept : r_(r), c_(c), vars_{r} {}

    int run() {
        if (c_->debug != nullptr) {
            trace_.p = keldon_string_create("");
        }
        held<keldon_string> decoded(keldon_request_decoded_path(r_));
        decoded_ = std::string(view(decoded.p));
        internal_request_ = keldon_request_is_internal(r_) != 0;
        char date[KELDON_DATE_CLF_SIZE] = "";
        keldon_date_format_clf(&r_->received, date);
        put(t(), "Date=[");
        put(t(), date);
        put(t(), internal_request_ ? "]\tInternal Request URI=[" : "]\tRequest URI=[");
        put_escaped(t(), decoded_);
        put(t(), "]:\r\n");

        int result = decide();
        write_trace(c_->debug, t());
        return result;
    }

private:
    keldon_string* t() const noexcept { return trace_.p; }

    int fail_with(uint32_t status) noexcept {
        keldon_request_set_status(r_, status);
        return KELDON_HOOK_HANDLED;
    }

    void list_variables() {
        put(t(), "Variables:\r\n");
        keldon_strmap* env = vars_.get();
        uint32_t n = keldon_strmap_count(env);
        for (uint32_t i = 0; i < n; ++i) {
            const keldon_strmap_entry* e = entry_at(env, i);
            if (e == nullptr) {
                continue;
            }
            put(t(), "\t");
            put_escaped(t(), view(e->name));
            put(t(), "=");
            put_escaped(t(), is_hidden(view(e->name)) ? kHidden : view(e->value));
            put(t(), "\r\n");
        }
    }

    int decide() {
        if (static_cast<uint32_t>(keldon_request_redirect_count(r_)) >= KELDON_URLREWRITE_REDIRECT_LIMIT) {
            put(t(),
                "Error: URL rewriting has been invoked 16 times for the same request. May be this is an "
                "infinite loop.\r\n");
            return fail_with(kLoopStatus);
        }
        if (c_->logvars && t() != nullptr) {
            list_variables();
        }
        current_ = decoded_;
        uint32_t n = keldon_vector_count(c_->rules);
        for (uint32_t i = 0; i < n && !stopped_; ++i) {
            const auto* rule = static_cast<const keldon_urlrewrite_rule*>(keldon_vector_get(c_->rules, i));
            if (!apply(rule, i + 1)) {
                // A failure inside a rule: the request gets the error status set there.
                keldon_request_reset_cgi_environment(r_);
                return KELDON_HOOK_HANDLED;
            }
        }
        if (!applied_) {
            keldon_request_reset_cgi_environment(r_);
            put(t(), " ===> No rule matches.\r\n");
            return KELDON_HOOK_CONTINUE;
        }
        return finish();
    }

    // False when an error ends the rules (status set); true otherwise, with stopped_ when the
    // rule ends the chain.
    bool apply(const keldon_urlrewrite_rule* rule, uint32_t number) {
        put(t(), "Rule #");
        put_number(t(), number);
        if (rule->label != nullptr) {
            put(t(), " (");
            put(t(), view(rule->label));
            put(t(), ")");
        }
        put(t(), ": ");
        if (internal_request_ && !rule->subrequests) {
            put(t(),
                "Ignored because this is an internal request and the rule is not applicable to internal "
                "requests.\r\n");
            return true;
        }
        string_view subject = current_;
        if (rule->base != nullptr) {
            string_view base = view(rule->base);
            bool nocase = !rule->case_sensitive;
            bool below =
                starts_with(current_, base, nocase) &&
                (current_.size() == base.size() || base.back() == '/' || current_[base.size()] == '/');
            if (!below) {
                put(t(), "The request URI is not included in the rule's base [");
                put(t(), base);
                put(t(), "]\r\n");
                return true;
            }
            subject.remove_prefix(base.size());
            while (!subject.empty() && subject.front() == '/') {
                subject.remove_prefix(1);
            }
            put(t(), "The request URI is included in the rule's base [");
            put(t(), base);
            put(t(), "]\r\nConsidering the relative URI [");
            put_escaped(t(), subject);
            put(t(), "]\r\n");
        }
        std::string subject_text(subject);
        held<keldon_array> groups(keldon_array_create(keldon_object_release, nullptr));
        if (groups.p == nullptr) {
            fail_with(500);
            return false;
        }
        if (!keldon_regex_match(rule->pattern, subject_text.c_str(), KELDON_URLREWRITE_RESULTS, groups.p)) {
            if (keldon_error_get() == ENOENT) {
                put(t(), "Regex [");
                put(t(), view(rule->pattern_text));
                put(t(), "] does not match with the request URI\r\n");
                return true;
            }
            put(t(), "Internal Error while matching Regex [");
            put(t(), view(rule->pattern_text));
            put(t(), "].\r\n");
            fail_with(500);
            return false;
        }
        put(t(), "Regex [");
        put(t(), view(rule->pattern_text));
        put(t(), rule->base != nullptr ? "] matches with the relative URI\r\n"
                                       : "] matches with the request URI\r\n");

        held<keldon_strmap> dollars(keldon_strmap_create(1));
        held<keldon_strmap> percents(keldon_strmap_create(1));
        if (dollars.p == nullptr || percents.p == nullptr || !fill_map(dollars.p, groups.p, '$')) {
            fail_with(500);
            return false;
        }
        if (keldon_urlrewrite_rule_has_conditions(rule)) {
            keldon_strmap* env = vars_.get();
            if (env == nullptr) {
                put(t(), "\tInternal Error: No variables.\r\n");
                fail_with(500);
                return false;
            }
            held<keldon_array> results(keldon_array_create(keldon_object_release, nullptr));
            int verdict =
                results.p != nullptr ? keldon_urlrewrite_eval_conditions(rule, env, results.p, t()) : -1;
            if (verdict < 0) {
                fail_with(500);
                return false;
            }
            if (verdict == 0) {
                return true;
            }
            if (!fill_map(percents.p, results.p, '%')) {
                fail_with(500);
                return false;
            }
        }
        put(t(), "Matching results:\r\n");
        uint32_t n = keldon_strmap_count(dollars.p);
        for (uint32_t i = 0; i < n; ++i) {
            const keldon_strmap_entry* e = entry_at(dollars.p, i);
            put(t(), "\t");
            put(t(), view(e->name));
            put(t(), "=");
            put_escaped(t(), view(e->value));
            put(t(), "\r\n");
        }
        if (!rewrite(rule, dollars.p, percents.p)) {
            fail_with(500);
            return false;
        }
        applied_ = true;
        status_ = rule->status;
        close_ = rule->close != 0;
        chain_internal_ = chain_internal_ && rule->internal;
        if (rule->internal && !new_uri_.empty() && new_uri_[0] == '/') {
            if (rule->nextaction == 1) {
                stopped_ = true;
                step_result_ = KELDON_HOOK_CONTINUE;
            } else if (rule->nextaction == 2) {
                put(t(), "Restarting matching...\r\n");
                stopped_ = true;
                step_result_ = KELDON_HOOK_HANDLED;
            } else {
                current_ = new_uri_;
                step_result_ = KELDON_HOOK_CONTINUE;
            }
        } else {
            stopped_ = true;
        }
        return true;
    }

    // Builds new_uri_ from the rule's templates. False when memory runs out.
    bool rewrite(const keldon_urlrewrite_rule* rule, const keldon_strmap* dollars,
                 const keldon_strmap* percents) {
        held<keldon_string> scratch(keldon_string_create(""));
        held<keldon_string> expanded(keldon_string_create(""));
        held<keldon_string> origin(keldon_string_create(""));
        held<keldon_string> path(keldon_string_create(""));
        if (scratch.p == nullptr || expanded.p == nullptr || origin.p == nullptr || path.p == nullptr) {
            return false;
        }
        if (!expand(rule->replacement, dollars, percents, expanded.p, scratch.p)) {
            return false;
        }
        put(t(), "Replacing the virtual path with [");
        put(t(), view(rule->replacement));
        put(t(), "] => ");
        put_escaped(t(), view(expanded.p));
        put(t(), "\r\n");
        // A text that begins with "/" has no scheme or authority, even with a ":" further on,
        // so all of it is the path (and is encoded with it).
        bool ok = view(expanded.p).starts_with('/')
                      ? keldon_string_copy(path.p, expanded.p) != 0
                      : keldon_url_split_origin(expanded.p, origin.p, path.p) != 0;
        if (!ok) {
            return false;
        }
        std::string absolute(view(path.p));
        if (keldon_string_length(origin.p) == 0 && (absolute.empty() || absolute[0] != '/')) {
            if (rule->base != nullptr) {
                string_view base = view(rule->base);
                put(t(), "Prepending the rule's base [");
                put(t(), base);
                put(t(), "]\r\n");
                bool slash = !absolute.empty() && base.back() != '/';
                absolute = std::string(base) + (slash ? "/" : "") + absolute;
            } else {
                absolute = decoded_.substr(0, decoded_.rfind('/') + 1) + absolute;
            }
            put(t(), "Converting the relative virtual path to an absolute one =>");
            put_escaped(t(), absolute);
            put(t(), "\r\n");
        }
        new_uri_ = std::string(view(origin.p));
        if (rule->escape) {
            if (!set_view(path.p, absolute)) {
                return false;
            }
            keldon_string_clear(scratch.p);
            if (!keldon_string_url_encode(scratch.p, path.p)) {
                return false;
            }
            new_uri_ += view(scratch.p);
        } else {
            new_uri_ += absolute;
        }
        if (rule->query != nullptr) {
            keldon_string_clear(expanded.p);
            if (!expand(rule->query, dollars, percents, expanded.p, scratch.p)) {
                return false;
            }
            new_uri_ += view(expanded.p);
            put(t(), "Adding the query string replacement [");
            put(t(), view(rule->query));
            put(t(), "] => ");
            put_escaped(t(), new_uri_);
            put(t(), "\r\n");
        }
        held<keldon_string> query(keldon_request_query(r_));
        if (rule->qsa && keldon_string_length(query.p) > 0) {
            new_uri_ += rule->query != nullptr ? "&" : "?";
            new_uri_ += view(query.p);
            put(t(), "Appending the original query string => ");
            put_escaped(t(), new_uri_);
            put(t(), "\r\n");
        }
        return true;
    }

    bool expand(const keldon_string* tmpl, const keldon_strmap* dollars, const keldon_strmap* percents,
                keldon_string* out, keldon_string* scratch) noexcept {
        bool variables = has_variable_prefix(tmpl);
        return keldon_urlrewrite_expand(out, tmpl, dollars, percents, 0, "%{", "}",
                                        variables ? lazy_lookup : nullptr, variables ? &vars_ : nullptr,
                                        scratch) != 0;
    }

    int finish() {
        if (close_) {
            put(t(), " ===> Closing HTTP connection");
            return KELDON_HOOK_ABORT;
        }
        bool internal_target = chain_internal_ && !new_uri_.empty() && new_uri_[0] == '/';
        bool redirected = false;
        if (chain_internal_ || (status_ >= 300 && status_ <= 399)) {
            if (!keldon_response_redirect(r_, new_uri_.c_str(), 0, internal_target ? 0 : 1, 0)) {
                return refused();
            }
            redirected = true;
        }
        int result = KELDON_HOOK_HANDLED;
        if (internal_target) {
            put(t(), " ===> Internal redirection");
            result = step_result_;
        } else {
            put(t(), chain_internal_ || status_ < 400 ? " ===> External redirection (Status "
                                                      : " ===> Report error (Status ");
            put_number(t(), status_);
            put(t(), ")");
            keldon_request_set_status(r_, status_);
        }
        if (redirected) {
            put(t(), " to ");
            put_escaped(t(), new_uri_);
        }
        put(t(), "\r\n");
        return result;
    }

    // The new URI could not be used: a Location value with CR, LF or another control byte is
    // refused (400), as is an internal target the engine cannot take; other failures are 500.
    int refused() {
        int32_t err = keldon_error_get();
        if (err == EINVAL) {
            keldon_request_set_status(r_, 400);
        } else if (keldon_request_status(r_) == 0 || keldon_request_status(r_) == 200) {
            keldon_request_set_status(r_, 500);
        }
        put(t(), " ===> The new URI cannot be used (Status ");
        put_number(t(), static_cast<uint32_t>(keldon_request_status(r_)));
        put(t(), ") [");
        put_escaped(t(), new_uri_);
        put(t(), "]\r\n");
        return KELDON_HOOK_HANDLED;
    }

    keldon_request* r_;
    const keldon_urlrewrite_conf* c_;
    lazy_variables vars_;
    held<keldon_string> trace_;
    std::string decoded_;
    std::string current_;
    std::string new_uri_;
    bool internal_request_ = false;
    bool applied_ = false;
    bool stopped_ = false;
    bool chain_internal_ = true;
    bool close_ = false;
    uint32_t status_ = 0;
    int step_result_ = KELDON_HOOK_CONTINUE;
};

}  // namespace

// ---- module callbacks ---------------------------------------------------------------------------

int keldon_urlrewrite_install(keldon_module_registries* registries) noexcept {
    return keldon::detail::install_key(registries, &keldon_module_registries::host_registry, "urlrewrite",
                                       conf_free, &g_key);
}

int keldon_urlrewrite_conf_create(void* object) noexcept {
    auto* host = static_cast<keldon_host*>(object);
    if (host == nullptr) {
        return fail(EINVAL);
    }
    keldon_mempool* pool = keldon::detail::pool_of(host);
    auto* c =
        static_cast<keldon_urlrewrite_conf*>(keldon_mempool_alloc(pool, sizeof(keldon_urlrewrite_conf)));
    if (c == nullptr) {
        return 0;
    }
    std::memset(c, 0, sizeof *c);
    c->rules = keldon_vector_new(pool, kFlags, sizeof(keldon_urlrewrite_rule), rule_free, nullptr);
    if (c->rules == nullptr || !keldon_object_set_data(host, g_key, c)) {
        error_keeper keep;
        conf_free(c, host);
        return 0;
    }
    return 1;
}

int keldon_urlrewrite_configure(void* object, keldon_conf_cursor* cursor) noexcept {
    auto* host = static_cast<keldon_host*>(object);
    if (host == nullptr || cursor == nullptr) {
        return fail(EINVAL);
    }
    keldon_urlrewrite_conf* c = conf_of(host);
    if (c == nullptr) {
        return fail(ENOENT);
    }
    try {
        int32_t logvars = 0;
        if (!keldon_conf_get_bool(cursor, "logvars", &logvars, 0, KELDON_SEVERITY_ERROR)) {
            return 0;
        }
        c->logvars = logvars;
        std::string debug = keldon::detail::conf_text(cursor, "debugfile");
        if (!debug.empty() && !keldon_urlrewrite_set_debugfile(host, debug.c_str())) {
            keldon_conf_report_last_error(cursor, KELDON_SEVERITY_ERROR);
            return 0;
        }
        bool ok = conf_in_section(cursor, "rules", [&] {
            return conf_each_element(cursor, "rule", [&] { return read_rule(cursor, host); });
        });
        if (!ok) {
            return 0;
        }
    } catch (...) {
        return fail(ENOMEM);
    }
    if (keldon_vector_count(c->rules) == 0) {
        return 1;
    }
    return keldon_host_add_hook(host, KELDON_HPHASE_ACCESS, KELDON_HOOK_MIDDLE, keldon_urlrewrite_handler);
}

keldon_urlrewrite_conf* keldon_urlrewrite_get(keldon_host* host) noexcept {
    return conf_of(host);
}

// ---- building the rules -------------------------------------------------------------------------

int32_t keldon_urlrewrite_add_rule(keldon_conf_cursor* cursor, keldon_host* host, const char* label,
                                   const char* base, const char* pattern, const char* replacement,
                                   int32_t qsa, int32_t internal, uint16_t status, uint32_t nextaction,
                                   int32_t subrequests, int32_t case_sensitive, int32_t escape,
                                   int32_t close) noexcept {
    if (host == nullptr || pattern == nullptr) {
        return keldon::detail::fail_index(EINVAL);
    }
    keldon_urlrewrite_conf* c = conf_of(host);
    if (c == nullptr) {
        return keldon::detail::fail_index(ENOENT);
    }
    keldon_mempool* pool = keldon::detail::pool_of(host);
    keldon_urlrewrite_rule rule{};
    rule.case_sensitive = case_sensitive != 0;
    rule.qsa = qsa != 0;
    rule.internal = internal != 0;
    rule.status = status;
    rule.nextaction = nextaction;
    rule.escape = escape != 0;
    rule.subrequests = subrequests != 0;
    rule.close = close != 0;
    auto fail_rule = [&rule]() noexcept {
        error_keeper keep;
        rule_free(&rule);
        return -1;
    };
    string_view repl = replacement != nullptr ? replacement : "";
    size_t question = repl.find('?');
    rule.pattern_text = keldon_string_new(pool, kFlags, pattern);
    rule.replacement = keldon_string_new(pool, kFlags, "");
    rule.conditions =
        keldon_vector_new(pool, kFlags, sizeof(keldon_urlrewrite_condition), condition_free, nullptr);
    rule.pattern = keldon_regex_new(pool, kFlags);
    if (rule.pattern_text == nullptr || rule.replacement == nullptr || rule.conditions == nullptr ||
        rule.pattern == nullptr || !set_view(rule.replacement, repl.substr(0, question))) {
        return fail_rule();
    }
    if (question != string_view::npos) {
        rule.query = keldon_string_new(pool, kFlags, "");
        if (rule.query == nullptr || !set_view(rule.query, repl.substr(question)) ||
            !keldon_string_replace_char(rule.query, ' ', '+')) {
            return fail_rule();
        }
    }
    if (label != nullptr && (rule.label = keldon_string_new(pool, kFlags, label)) == nullptr) {
        return fail_rule();
    }
    if (base != nullptr) {
        rule.base = keldon_string_new(pool, kFlags, base);
        if (rule.base == nullptr || !keldon_string_replace_char(rule.base, '\\', '/')) {
            return fail_rule();
        }
        // A base that does not begin with "/" cannot be normalised; it stays as written
        // (and then contains no request path).
        error_keeper keep;
        keldon_path_normalize(rule.base);
    }
    if (!keldon_regex_compile(rule.pattern, pattern, case_sensitive ? 0 : KELDON_REGEX_CASELESS)) {
        if (keldon_error_get() == EACCES && cursor != nullptr) {
            held<keldon_string> message(keldon_string_create(""));
            keldon_regex_error_text(rule.pattern, message.p);
            keldon_conf_report(cursor, KELDON_SEVERITY_ERROR, keldon_string_cstr(message.p));
        }
        return fail_rule();
    }
    uint32_t index = keldon_vector_count(c->rules);
    if (!keldon_vector_append(c->rules, &rule)) {
        return fail_rule();
    }
    return static_cast<int32_t>(index);
}

int keldon_urlrewrite_add_condition(keldon_conf_cursor* cursor, keldon_host* host, int32_t rule_index,
                                    int32_t is_variable, const char* subject, const char* op_name,
                                    const char* operand, int32_t case_sensitive) noexcept {
    if (host == nullptr || subject == nullptr || op_name == nullptr || operand == nullptr) {
        return fail(EINVAL);
    }
    keldon_urlrewrite_conf* c = conf_of(host);
    if (c == nullptr) {
        return fail(ENOENT);
    }
    if (rule_index < 0 || static_cast<uint32_t>(rule_index) >= keldon_vector_count(c->rules)) {
        return fail(ERANGE);
    }
    auto* rule =
        static_cast<keldon_urlrewrite_rule*>(keldon_vector_get(c->rules, static_cast<uint32_t>(rule_index)));
    keldon_mempool* pool = keldon::detail::pool_of(host);

    string_view name = op_name;
    bool negated = false;
    if (starts_with(name, "not_", true)) {
        negated = true;
        name.remove_prefix(4);
    }
    keldon_urlrewrite_condition cond{};
    cond.op = KELDON_URLREWRITE_OP_EQ;
    for (const op_entry& o : kOperators) {
        if (equal_bytes(name, o.name, true)) {
            cond.op = o.code;
            negated = negated != o.negated;
            break;
        }
    }
    cond.negated = negated;
    cond.case_sensitive = case_sensitive != 0;
    auto fail_condition = [&cond]() noexcept {
        error_keeper keep;
        condition_free(&cond);
        return 0;
    };
    keldon_string* s = keldon_string_new(pool, kFlags, subject);
    (is_variable ? cond.variable : cond.text) = s;
    cond.operand = keldon_string_new(pool, kFlags, operand);
    if (s == nullptr || cond.operand == nullptr) {
        return fail_condition();
    }
    if (cond.op == KELDON_URLREWRITE_OP_MATCH) {
        cond.compiled = keldon_regex_new(pool, kFlags);
        if (cond.compiled == nullptr ||
            !keldon_regex_compile(cond.compiled, operand, case_sensitive ? 0 : KELDON_REGEX_CASELESS)) {
            if (cond.compiled != nullptr && keldon_error_get() == EACCES && cursor != nullptr) {
                held<keldon_string> message(keldon_string_create(""));
                keldon_regex_error_text(cond.compiled, message.p);
                keldon_conf_report(cursor, KELDON_SEVERITY_ERROR, keldon_string_cstr(message.p));
            }
            return fail_condition();
        }
    }
    if (!keldon_vector_append(rule->conditions, &cond)) {
        return fail_condition();
    }
    return 1;
}

int keldon_urlrewrite_set_debugfile(keldon_host* host, const char* path) noexcept {
    if (host == nullptr) {
        return fail(EINVAL);
    }
    keldon_urlrewrite_conf* c = conf_of(host);
    if (c == nullptr) {
        return fail(ENOENT);
    }
    if (path == nullptr || *path == '\0') {
        return 1;
    }
    // Its own lock: each request's block is written in one piece under it.
    keldon_file* f = keldon_file_open_owned(keldon::detail::pool_of(host), path, KELDON_FILE_APPEND,
                                            KELDON_OBJ_OWN_MUTEX | kFlags);
    if (f == nullptr) {
        return 0;
    }
    if (c->debug != nullptr) {
        keldon_object_release(c->debug);
    }
    c->debug = f;
    return 1;
}

int keldon_urlrewrite_set_logvars(keldon_host* host, int32_t on) noexcept {
    keldon_urlrewrite_conf* c = conf_of(host);
    if (c == nullptr) {
        return fail(host == nullptr ? EINVAL : ENOENT);
    }
    c->logvars = on != 0;
    return 1;
}

// ---- the steps of a request -----------------------------------------------------------------------

int keldon_urlrewrite_expand(keldon_string* out, const keldon_string* tmpl, const keldon_strmap* dollars,
                             const keldon_strmap* percents, uint32_t case_flags, const char* var_prefix,
                             const char* var_suffix, keldon_urlrewrite_variable_fn lookup,
                             const void* variables, keldon_string* scratch) noexcept {
    if (out == nullptr || tmpl == nullptr || scratch == nullptr) {
        return fail(EINVAL);
    }
    try {
        bool nocase = (case_flags & (KELDON_CMP_NOCASE | KELDON_CMP_NOCASE4)) != 0;
        string_view t = view(tmpl);
        string_view prefix = var_prefix != nullptr ? var_prefix : "";
        string_view suffix = var_suffix != nullptr ? var_suffix : "";
        std::string result;
        size_t i = 0;
        while (i < t.size()) {
            string_view rest = t.substr(i);
            size_t used = 0;
            if (rest[0] == '\\') {
                size_t n = rest.size() >= 2 ? 2 : 1;
                result.append(rest.substr(0, n));
                i += n;
            } else if (const keldon_string* v = map_prefix(dollars, rest, nocase, &used)) {
                result.append(view(v));
                i += used;
            } else if (const keldon_string* w = map_prefix(percents, rest, nocase, &used)) {
                result.append(view(w));
                i += used;
            } else if (!prefix.empty() && starts_with(rest, prefix, nocase)) {
                string_view name = rest.substr(prefix.size());
                size_t end = suffix.empty() ? string_view::npos : name.find(suffix);
                i = end == string_view::npos ? t.size() : i + prefix.size() + end + suffix.size();
                if (end != string_view::npos) {
                    name = name.substr(0, end);
                }
                if (!set_view(scratch, name)) {
                    return 0;
                }
                const keldon_string* value =
                    lookup != nullptr ? lookup(variables, keldon_string_cstr(scratch)) : nullptr;
                result.append(view(value));
            } else {
                result.push_back(rest[0]);
                i += 1;
            }
        }
        return keldon_string_append_bytes(out, result.data(), result.size());
    } catch (...) {
        return fail(ENOMEM);
    }
}

const keldon_string* keldon_urlrewrite_variable_lookup(const void* variables, const char* name) noexcept {
    if (variables == nullptr || name == nullptr) {
        return nullptr;
    }
    error_keeper keep;  // a missing variable is an ordinary answer
    return keldon_strmap_get_raw(static_cast<const keldon_strmap*>(variables), name);
}

int keldon_urlrewrite_condition_subject(const keldon_urlrewrite_condition* condition,
                                        const keldon_strmap* variables, keldon_string* out) noexcept {
    if (condition == nullptr || out == nullptr) {
        return fail(EINVAL);
    }
    if (condition->variable == nullptr) {
        return set_view(out, view(condition->text)) ? 1 : 0;
    }
    return set_view(out, view(keldon_urlrewrite_variable_lookup(variables,
                                                                keldon_string_cstr(condition->variable))))
               ? 1
               : 0;
}

int keldon_urlrewrite_eval_condition(const keldon_urlrewrite_condition* condition,
                                     const keldon_strmap* variables, keldon_array* results,
                                     keldon_string* trace) noexcept {
    if (condition == nullptr || condition->op > KELDON_URLREWRITE_OP_ISEMPTY) {
        keldon_error_set(EINVAL);
        return -1;
    }
    held<keldon_string> subject(keldon_string_create(""));
    if (subject.p == nullptr || !keldon_urlrewrite_condition_subject(condition, variables, subject.p)) {
        return -1;
    }
    try {
        const uint32_t op = condition->op;
        const bool hidden = condition->variable != nullptr && is_hidden(view(condition->variable));
        const string_view value = view(subject.p);
        const string_view operand = view(condition->operand);
        const bool nocase = !condition->case_sensitive;
        if (condition->variable != nullptr) {
            put(trace, "\t\tVariable [");
            put(trace, view(condition->variable));
        } else {
            put(trace, "\t\tString [");
            put(trace, view(condition->text));
        }
        put(trace, "] (value:");

        bool holds = false;
        bool matched = false;
        uint64_t number = 0;
        if (is_numeric(op)) {
            uint64_t a = leading_number(value);
            number = leading_number(operand);
            if (hidden) {
                put(trace, " ");
                put(trace, kHidden);
            } else {
                put(trace, " ");
                put_number(trace, a);
            }
            put(trace, " converted from");
            holds = op == KELDON_URLREWRITE_OP_N_EQ   ? a == number
                    : op == KELDON_URLREWRITE_OP_N_GE ? a >= number
                                                      : a > number;
        } else if (is_file_test(op)) {
            std::string path(value);
            if (path.empty() || path[0] != '/') {
                string_view root = view(keldon_urlrewrite_variable_lookup(variables, "DOCUMENT_ROOT"));
                path = std::string(root) + (!root.empty() && root.back() == '/' ? "" : "/") + path;
                put(trace, " [");
                put_escaped(trace, path);
                put(trace, "]) expanded from");
            }
            keldon_fileinfo_record info{};
            bool exists = keldon_os_stat(path.c_str(), &info) != 0;
            bool directory = exists && (info.flags & KELDON_FILEINFO_DIRECTORY) != 0;
            holds = op == KELDON_URLREWRITE_OP_ISFILE  ? exists && !directory
                    : op == KELDON_URLREWRITE_OP_ISDIR ? directory
                                                       : !exists || info.size == 0;
        } else if (op == KELDON_URLREWRITE_OP_MATCH) {
            empty_array(results);
            if (keldon_regex_match(condition->compiled, keldon_string_cstr(subject.p),
                                   KELDON_URLREWRITE_RESULTS, results)) {
                matched = holds = true;
            } else if (keldon_error_get() != ENOENT) {
                put(trace, " [");
                put_escaped(trace, hidden ? kHidden : value);
                put(trace, "])\r\nInternal Error while matching Regex [");
                put(trace, operand);
                put(trace, "].\r\n");
                return -1;
            }
        } else {
            int order = text_order(value, operand, nocase);
            holds = op == KELDON_URLREWRITE_OP_EQ   ? order == 0
                    : op == KELDON_URLREWRITE_OP_GE ? order >= 0
                                                    : order > 0;
        }
        put(trace, " [");
        put_escaped(trace, hidden ? kHidden : value);
        put(trace, "]) ");
        put(trace, kLabels[op][condition->negated ? 1 : 0]);
        if (is_numeric(op)) {
            put(trace, " ");
            put_number(trace, number);
            put(trace, " => ");
        } else if (!is_file_test(op)) {
            put(trace, " [");
            put(trace, operand);
            put(trace, "] => ");
        }
        bool result = holds != (condition->negated != 0);
        put(trace, result ? "TRUE\r\n" : "FALSE\r\n");
        if (matched) {
            put(trace, "\t\t\tMatching results:\r\n");
            uint32_t n = keldon_array_count(results);
            for (uint32_t i = 0; i < n; ++i) {
                put(trace, "\t\t\t\t%");
                put_number(trace, i);
                put(trace, "=");
                put_escaped(trace, hidden ? kHidden
                                          : view(static_cast<keldon_string*>(keldon_array_get(results, i))));
                put(trace, "\r\n");
            }
        }
        return result ? 1 : 0;
    } catch (...) {
        keldon_error_set(ENOMEM);
        return -1;
    }
}

int keldon_urlrewrite_eval_conditions(const keldon_urlrewrite_rule* rule, const keldon_strmap* variables,
                                      keldon_array* results, keldon_string* trace) noexcept {
    if (rule == nullptr) {
        keldon_error_set(EINVAL);
        return -1;
    }
    put(trace, "\tTesting the conditions:\r\n");
    uint32_t n = keldon_vector_count(rule->conditions);
    for (uint32_t i = 0; i < n; ++i) {
        auto* c = static_cast<const keldon_urlrewrite_condition*>(keldon_vector_get(rule->conditions, i));
        int verdict = keldon_urlrewrite_eval_condition(c, variables, results, trace);
        if (verdict <= 0) {
            if (verdict == 0) {
                put(trace, i + 1 < n
                               ? "Last condition is FALSE. Validation of next conditions is useless.\r\n"
                               : "\tThe conditions are not verified (FALSE).\r\n");
            }
            return verdict;
        }
    }
    put(trace, "\tAll the conditions are verified (TRUE).\r\n");
    return 1;
}

int keldon_urlrewrite_rule_has_conditions(const keldon_urlrewrite_rule* rule) noexcept {
    return rule != nullptr && keldon_vector_count(rule->conditions) > 0 ? 1 : 0;
}

int keldon_urlrewrite_handler(void* first, void* /*unused*/) noexcept {
    auto* request = static_cast<keldon_request*>(first);
    keldon_urlrewrite_conf* c = request != nullptr ? conf_of(keldon_request_host(request)) : nullptr;
    if (c == nullptr || keldon_vector_count(c->rules) == 0) {
        return KELDON_HOOK_CONTINUE;
    }
    try {
        pass p(request, c);
        return p.run();
    } catch (...) {
        keldon_request_set_status(request, 500);
        return KELDON_HOOK_HANDLED;
    }
}

extern const keldon_module_def keldon_urlrewrite_module = {
    .scope = KELDON_MODULE_HOST,
    .name = "urlrewrite",
    .init = keldon_urlrewrite_conf_create,
    .install = keldon_urlrewrite_install,
    .section = "urlrewrite",
    .configure = keldon_urlrewrite_configure,
};
