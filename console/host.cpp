// The console host: its process-wide state, its creation, the dispatcher and the other
// hooks, its IP rule and Basic authentication, and the host numbers written into the
// configuration.
#include <openssl/crypto.h>
#include <openssl/rand.h>
#include <strings.h>
#include <sys/random.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

#include "console/console.h"
#include "console/detail/embedded.h"
#include "console/detail/state.h"
#include "console/detail/text.h"
#include "console/detail/widgets.h"
#include "console/forms.h"
#include "console/widget.h"
#include "http/body.h"
#include "http/hooks.h"
#include "http/host.h"
#include "http/ip.h"
#include "http/output.h"
#include "http/request.h"
#include "http/response.h"
#include "http/static.h"
#include "modules/ipcontrol.h"
#include "runtime/array.h"
#include "runtime/context.h"
#include "runtime/date.h"
#include "runtime/detail/fail.h"
#include "runtime/encoding.h"
#include "runtime/file.h"
#include "runtime/mempool.h"
#include "runtime/string.h"
#include "runtime/strmap.h"
#include "runtime/xml.h"
#include "server/cmdline.h"
#include "server/conffile.h"
#include "server/config.h"
#include "server/errors.h"
#include "server/helpers.h"
#include "server/tlslist.h"

// The record is created with new and is not deleted in this file, so no static destructor tears it
// down at exit while a request thread may still be using it.
keldon_console_state_record& keldon_console_state = *new keldon_console_state_record;

using keldon::detail::conf_value;
using keldon::detail::held;
using keldon::detail::view;
using std::string;

using kstr = held<keldon_string>;

namespace {

// The console's one cursor on the configuration. It stays empty until keldon_console_state_init
// has run, and every request shares it.
keldon_conf_cursor* cursor() {
    return &keldon_console_state.cursor;
}

// ---- set-up -------------------------------------------------------------------------------

void draw_form_token() {
    // The token is drawn once per process. A later keldon_console_state_init clears the other
    // state but leaves the token alone, so forms already open in a browser stay valid.
    static std::once_flag once;
    std::call_once(once, [] {
        unsigned char bytes[16] = {};
        if (RAND_bytes(bytes, sizeof bytes) != 1) {
            size_t got = 0;
            while (got < sizeof bytes) {
                // getrandom may deliver fewer bytes than asked for, so the loop resumes at the
                // offset reached so far. An interrupted call is repeated, and any other error ends
                // the loop.
                ssize_t n = ::getrandom(bytes + got, sizeof bytes - got, 0);
                if (n > 0) {
                    got += static_cast<size_t>(n);
                } else if (errno != EINTR) {
                    break;
                }
            }
        }
        // Two digits for each of the 16 bytes, plus the terminating zero. The last round (i = 15)
        // writes at offset 30 and puts its zero at 32, which is why the buffer has 33 places. A
        // byte of 10 gives "0a", so the token is 32 characters long whatever its bytes are.
        char hex[33];
        for (size_t i = 0; i < sizeof bytes; ++i) {
            std::snprintf(hex + 2 * i, 3, "%02x", bytes[i]);
        }
        keldon_console_state.form_token.assign(hex, 32);
    });
}

// A folder that is not set becomes an empty string, which callers test before they append a file
// or directory name to it.
string folder_of(const keldon_string* folder) {
    return folder != nullptr ? string(view(folder)) : string();
}

// ---- the dispatcher -----------------------------------------------------------------------

bool is_loopback(const keldon_ipaddr& a) {
    static constexpr uint8_t kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    if (a.family == AF_INET) {
        return a.bytes[0] == 127;
    }
    if (a.family != AF_INET6) {
        return false;
    }
    // ::1 is fifteen zero bytes followed by a 1. The last byte is tested apart, so :: (sixteen
    // zeros) is not taken for loopback.
    bool one = true;
    for (int i = 0; i < 15; ++i) {
        one = one && a.bytes[i] == 0;
    }
    if (one && a.bytes[15] == 1) {
        return true;
    }
    return std::memcmp(a.bytes, kMapped, sizeof kMapped) == 0 && a.bytes[12] == 127;
}

// An address that is missing or cannot be read counts as remote, so a failure here refuses the
// request in dispatch instead of opening the console.
bool client_is_loopback(keldon_request* r) {
    held<keldon_ip> ip(keldon_request_remote_address(r));
    keldon_ipaddr a{};
    return ip.p != nullptr && keldon_ip_get(ip.p, &a) && is_loopback(a);
}

// These paths match the aliases set up in keldon_console_create. For them the dispatcher steps
// aside and the host's later hooks map and send the file, so a new alias needs its pattern here as
// well, or the dispatcher will treat it as a page.
bool is_static_path(const keldon_string* path) {
    for (const char* pattern : {"/rsrc/*", "/2.16.20.1/rsrc/*", "/doc/*", "/2.16.20.1/doc/*"}) {
        if (keldon_string_compare(path, pattern, KELDON_CMP_WILDCARD | KELDON_CMP_NOCASE | KELDON_CMP_SWAP) ==
            0) {
            return true;
        }
    }
    return keldon_string_compare(path, "/favicon.ico", KELDON_CMP_NOCASE) == 0;
}

// Returns KELDON_HOOK_HANDLED so that a caller can leave the dispatcher in one statement with the
// answer already set.
int redirect_to(keldon_request* r, const char* target) {
    keldon_response_redirect_to(r, target, 0, 1);
    return KELDON_HOOK_HANDLED;
}

// Only sets the status and stops the later hooks. It writes no body of its own.
int refuse(keldon_request* r, uint32_t status) {
    keldon_request_set_status(r, status);
    return KELDON_HOOK_HANDLED;
}

// Reads the posted variables. 1; 0 with the status set for a form that is too big (413)
// or malformed (400).
int read_variables(keldon_request* r, keldon_strmap* vars) {
    // A chunked body (or an HTTP/2 one without a length) is decoded whole first, within the
    // form's bound.
    if (!keldon_request_read_body(r, KELDON_FORM_DEFAULT_MAX)) {
        // The body reader may already have chosen a status. It is kept, and 400 only fills the gap
        // when there is none.
        if (keldon_request_status(r) == 0) {
            keldon_request_set_status(r, 400);
        }
        return 0;
    }
    if (!keldon_request_read_params(r, vars, 0, KELDON_FORM_DEFAULT_MAX)) {
        // The error code has to be read straight after the failed call, before another call can
        // change it. E2BIG means the form passed its bound and gives 413, anything else 400.
        keldon_request_set_status(r, keldon_error_get() == E2BIG ? 413 : 400);
        keldon_response_disable_keepalive(r);
        return 0;
    }
    return 1;
}

// Checks the token that the console's own pages put in their forms. A missing variable fails, and
// so does an empty token on the server side, which would otherwise equal an empty posted value.
bool token_matches(const keldon_strmap* vars) {
    int32_t i = keldon_strmap_find(vars, KELDON_CONSOLE_TOKEN_VARIABLE, 0, 1);
    if (i < 0) {
        return false;
    }
    const keldon_string* v = keldon_strmap_value_at_raw(vars, static_cast<uint32_t>(i));
    const string& token = keldon_console_state.form_token;
    return !token.empty() && keldon_auth_secret_equal(keldon_string_cstr(v), keldon_string_length(v),
                                                      token.data(), token.size());
}

// Saves the console's document when a request changed it; a failure is reported once
// until a save succeeds again.
void save_if_modified() {
    keldon_conf_cursor* c = cursor();
    if (!keldon_conf_is_modified(c)) {
        // Most requests end here: when nothing changed, neither the file nor the result of the
        // last save is touched.
        return;
    }
    int ok = keldon_conf_save(c);
    keldon_console_state.last_save_ok.store(ok);
    if (ok) {
        // A successful save re-arms the report. With saves that go fail, fail, succeed, fail, the
        // first and the fourth are reported and the second stays quiet, because exchange returns
        // the 1 left by the first.
        keldon_console_state.save_error_reported.store(0);
    } else if (!keldon_console_state.save_error_reported.exchange(1)) {
        keldon_conf_report_last_error(c, KELDON_SEVERITY_ERROR);
        keldon_conf_report(c, KELDON_SEVERITY_ERROR, KELDON_MSG_CONSOLE_SAVE);
    }
}

// Gives the thread's current registry back when the dispatcher is done: widgets are
// built without one (their objects are released by the tree), what follows is not.
class registry_pause {
public:
    // Takes its own reference before the thread's registry is cleared, so the registry survives
    // while the thread no longer points to it. The destructor gives that reference back after
    // reinstating it.
    registry_pause() noexcept : kept_(keldon_thread_get_registry(KELDON_CURRENT)) {
        if (kept_ != nullptr) {
            keldon_object_retain(kept_);
        }
        keldon_thread_set_registry(nullptr, KELDON_CURRENT);
    }
    ~registry_pause() {
        // Restoring the registry may change the thread's error code. The keeper preserves the one
        // set by the code that just ran.
        keldon::detail::error_keeper keep;
        keldon_thread_set_registry(kept_, KELDON_CURRENT);
        if (kept_ != nullptr) {
            keldon_object_release(kept_);
        }
    }
    registry_pause(const registry_pause&) = delete;
    registry_pause& operator=(const registry_pause&) = delete;

private:
    keldon_registry* kept_;
};

// Decides in a fixed order: local machine only when no credentials are set, static files,
// first-time set-up, authentication, and only then the page. The page is found in a widget tree
// built for this request alone. Whatever it changed in the configuration is saved, and the IP rule
// refreshed, before the function returns.
int dispatch(keldon_request* r) {
    keldon_conf_cursor* c = cursor();
    string login = conf_value(c, "root/console/login");
    string password = conf_value(c, "root/console/password");
    // One missing half is enough: a login without a password leaves the console as open as no
    // login at all.
    bool open = login.empty() || password.empty();
    // A console without credentials answers its own machine only.
    if (open && !client_is_loopback(r)) {
        return refuse(r, 403);
    }
    kstr decoded(keldon_request_decoded_path(r));
    if (decoded.p == nullptr) {
        return refuse(r, 400);
    }
    if (is_static_path(decoded.p)) {
        return KELDON_HOOK_CONTINUE;
    }
    keldon_response_set_buffer_size(r, KELDON_CONSOLE_BUFFER);
    string path(view(decoded.p));
    bool setup = false;
    // First-time set-up runs as a chain of redirects. With no language stored, "/" leads to
    // /console/language. Once that is saved the page returns to the root, where missing
    // credentials lead to /console/credentials. Once those are saved, the root asks for the login.
    // Each step is derived from the configuration, so an interrupted set-up resumes where it
    // stopped.
    if (!keldon_conf_exists(c, "root/console/language")) {
        if (path != "/console/language") {
            return redirect_to(r, "/console/language");
        }
        setup = true;
    }
    if (!open) {
        string cs = conf_value(c, "root/console/logincasesensitive");
        // On failure the check has already prepared the answer, either a challenge or status 500,
        // so nothing is set here.
        if (!keldon_console_check_basic_auth(r, KELDON_CONSOLE_REALM, login.c_str(),
                                             strcasecmp(cs.c_str(), "no") != 0, password.c_str())) {
            // Only the text "no", in any case, makes the login case-insensitive. A missing or
            // unknown value leaves it case-sensitive.
            return KELDON_HOOK_HANDLED;
        }
    } else if (path == "/console/credentials" || path == "/console/language") {
        setup = true;
    } else {
        return redirect_to(r, "/console/credentials");
    }

    // Must come before the first widget is created and lasts until the function returns. Objects
    // made from here on are not collected by the thread's registry, so each needs an owner: a
    // held, or the widget tree.
    registry_pause pause;
    kstr normal(keldon_string_create(path.c_str()));
    if (normal.p == nullptr || !keldon_path_normalize(normal.p)) {
        return refuse(r, 400);
    }
    keldon_wurl url = keldon::detail::console_split_url(string(view(normal.p)));
    // The language is chosen before the tree is built, because the widgets take their texts from
    // the dictionary as they are created.
    keldon_lang_select(&keldon_console_state.dictionaries, c);

    held<keldon_strmap> vars(keldon_strmap_create(1));
    if (vars.p == nullptr) {
        return refuse(r, 500);
    }
    // Declared without locking. A POST takes the lock before its variables are read and keeps it
    // to the end, so two posts cannot interleave their edits of the shared cursor. A GET takes it
    // only around the save below.
    std::unique_lock<std::mutex> post(keldon_console_state.post_lock, std::defer_lock);
    if (keldon_request_method(r) == static_cast<int32_t>(KELDON_METHOD_POST)) {
        post.lock();
        if (!read_variables(r, vars.p)) {
            return KELDON_HOOK_HANDLED;
        }
        if (!token_matches(vars.p)) {
            // A wrong or missing token is turned away before any widget exists, so the posted
            // values never reach the configuration.
            return redirect_to(r, "/");
        }
    } else {
        // A GET reads one variable, "validate", which writes nothing: the error banner's
        // link shows the faulty field on its own form.
        held<keldon_strmap> query(keldon_strmap_create(1));
        kstr q(keldon_request_query(r));
        if (query.p != nullptr && q.p != nullptr && keldon_form_parse(query.p, q.p, 1) &&
            keldon_strmap_find(query.p, "validate", 0, 1) >= 0) {
            keldon_strmap_add(vars.p, "validate", "");
        }
    }
    // The success status and type are set before the page runs, so that the page can still replace
    // them, for example with a redirect.
    keldon_request_set_status(r, 200);
    keldon_response_set_content_type(r, "text/html");

    int result = KELDON_HOOK_HANDLED;
    keldon_wobject* root =
        keldon_wobject_create(r, "wautoform", "", "@keldon_console", "root", keldon_console_state.page_root);
    if (root == nullptr) {
        return refuse(r, 500);
    }
    keldon_response_set_output_buffer(r, KELDON_CONSOLE_BUFFER);
    auto* form = keldon_wcast<keldon_wautoform>(root);
    // The root page is built as a wautoform but has nothing to confirm or cancel, so its two
    // buttons are removed before the page is drawn.
    form->drop_ok(form);
    form->drop_cancel(form);
    keldon_wobject* target = root->find_by_path(root, &url, 0);
    if (target == nullptr) {
        // Nothing else answers on the console host: its document root is empty, so the
        // engine would map the URL to the program's own folder (keldon.conf, the key
        // store). A URL that names no page is not found.
        keldon_request_set_status(r, 404);
    } else {
        // During set-up, leaving the form must lead to the root, where the next set-up step is
        // chosen, and not to the parent page. The loop adds one "/.." for the target and one for
        // each ancestor: a target with two ancestors gets "/../../..".
        if (setup && target->isa(target, "wform")) {
            string back;
            for (keldon_wobject* x = target; x != nullptr; x = x->parent) {
                back += "/..";
            }
            keldon::detail::set_text(keldon_wcast<keldon_wform>(target)->retpath, back.c_str());
        }
        // Input comes first: handle_page acts on the values and pressed buttons that parse_input
        // has stored in the widgets.
        target->parse_input(target, vars.p);
        target->handle_page(target);
    }
    // The tree goes before the save. Releasing the root also releases the children, and target
    // must not be used after this line.
    root->release(root);
    if (!post.owns_lock()) {
        // A GET that reaches this point also saves and refreshes the rule, so it joins the same
        // lock. The test avoids locking twice after a POST, which would throw.
        post.lock();
    }
    save_if_modified();
    keldon_console_apply_ipcontrol(c, r);
    return result;
}

// ---- style sheets -------------------------------------------------------------------------

bool read_whole(const char* path, string* out) {
    held<keldon_file> f(keldon_file_open(path, KELDON_FILE_READONLY, KELDON_OBJ_UNREGISTERED));
    if (f.p == nullptr) {
        return false;
    }
    char piece[4096];
    for (;;) {
        int32_t n = keldon_file_read(f.p, piece, sizeof piece);
        if (n < 0) {
            return false;
        }
        if (n == 0) {
            return true;
        }
        out->append(piece, static_cast<size_t>(n));
    }
}

// ---- IP control -----------------------------------------------------------------------------

// Appends the console's rule for "/" (from the element, the loopback addresses always
// allowed) after the rules there are. 1 when the whole rule stands.
int add_console_rule(keldon_host* host, const keldon_xmlnode* element) {
    // A negative index means no rule was added. If one of the two addresses below fails, the rule
    // stays in place incomplete, and the caller has to remove it or drop the host.
    int32_t rule = keldon_ipcontrol_add_rule(host, "/", element);
    if (rule < 0) {
        return 0;
    }
    return keldon_ipcontrol_add_ip(host, static_cast<uint32_t>(rule), "::1", 1, 1) &&
           keldon_ipcontrol_add_ip(host, static_cast<uint32_t>(rule), "127.0.0.1", 1, 1);
}

}  // namespace

// ---- state --------------------------------------------------------------------------------

int keldon_console_state_init(keldon_conf_cursor* startup_cursor) noexcept {
    keldon_console_state_record& s = keldon_console_state;
    // While ready is 0 the handler answers 503. It is cleared before the old state is released and
    // set again as the last step, so no new request enters a half-built state.
    s.ready.store(0);
    keldon::detail::console_state_release();
    keldon_mempool* pool = keldon_mempool_new(keldon_thread_get_pool(KELDON_BASE), 0, KELDON_OBJ_OWN_MUTEX);
    // The pool must be stored before console_set_pages runs, which takes it from the state and
    // falls back on the thread's base pool when it is null.
    s.pool = pool;
    keldon::detail::console_set_pages(keldon_console_pages_data, keldon_console_pages_size, nullptr);
    if (keldon_lang_dictionary* builtin =
            keldon_lang_dictionary_load(keldon_console_en_lng_data, keldon_console_en_lng_size, nullptr)) {
        s.dictionaries.list.push_back(builtin);
    } else {
        // An empty dictionary takes the place of a built-in one that failed to load, so that index
        // 0, named as the built-in one just below, is still occupied.
        s.dictionaries.list.push_back(new (std::nothrow) keldon_lang_dictionary);
    }
    s.dictionaries.builtin = 0;
    // The dictionaries on disk are extras. If building their paths or loading them throws, the
    // console goes on with those it already has.
    try {
        string resources = folder_of(keldon_resources_folder);
        string root = folder_of(keldon_root_folder);
        if (!resources.empty()) {
            keldon_lang_load_dir(&s.dictionaries, (resources + "lang").c_str(), "*.lng");
        }
        if (!root.empty()) {
            keldon_lang_load_dir(&s.dictionaries, (root + "lang").c_str(), "*.lng");
        }
    } catch (...) {
    }
    if (pool != nullptr && keldon_conf_init(&s.cursor, pool)) {
        // The hook, the report context and the file are all set before the load, which depends on
        // them.
        s.cursor.on_change = keldon_console_on_config_change;
        keldon_conf_set_report_context(&s.cursor, 0, KELDON_CONTEXT_CONSOLE);
        // The console edits the same file the server started from, and takes over the owner ids
        // the start-up cursor carries for it.
        if (startup_cursor != nullptr) {
            keldon_conf_set_file(&s.cursor, keldon_conf_get_file(startup_cursor), 0);
            keldon_conf_set_owner(&s.cursor, startup_cursor->owner_uid, startup_cursor->owner_gid);
        }
        keldon_conf_load(&s.cursor);
    }
    {
        std::lock_guard<std::mutex> lock(s.hosts_lock);
        s.changed_hosts.clear();
    }
    {
        std::lock_guard<std::mutex> lock(s.session_lock);
        s.session_values.clear();
    }
    {
        std::lock_guard<std::mutex> lock(s.acme_lock);
        s.acme_status_seen.clear();
    }
    s.last_save_ok.store(1);
    s.save_error_reported.store(0);
    s.host_delete_in_progress.store(0);
    draw_form_token();
    s.ready.store(1);
    return 1;
}

namespace keldon::detail {

// Splits a normalized path into levels of a name and its arguments. "/console/item_3_x" gives
// three levels: an empty name for the root, "console", and "item" with the arguments "3" and "x".
keldon_wurl console_split_url(const std::string& path) {
    keldon_wurl out;
    size_t pos = 0;
    bool first = true;
    while (pos <= path.size()) {
        size_t slash = path.find('/', pos);
        string seg = path.substr(pos, slash == string::npos ? string::npos : slash - pos);
        // Moving past the end of the string is what stops the loop after the last segment. The <=
        // in its condition lets an empty path still yield the root level.
        pos = slash == string::npos ? path.size() + 1 : slash + 1;
        // Only the first segment may be empty, since it stands for the root. Later empty ones,
        // from a doubled or trailing slash, are dropped, so "/console/" equals "/console".
        if (seg.empty() && !first) {
            continue;
        }
        first = false;
        keldon_wurl_level level;
        size_t start = 0;
        bool name_done = false;
        while (true) {
            size_t us = seg.find('_', start);
            string part = seg.substr(start, us == string::npos ? string::npos : us - start);
            // Each part is unescaped after the split, so an underscore that comes out of an escape
            // belongs to the text and does not start a new argument.
            kstr raw(keldon_console_unescape_name(part.c_str()));
            string text = raw.p != nullptr ? string(view(raw.p)) : string();
            if (!name_done) {
                level.name = text;
                name_done = true;
            } else {
                level.has_args = true;
                level.args.push_back(text);
            }
            if (us == string::npos) {
                break;
            }
            start = us + 1;
            // Set as soon as an underscore is seen. "item_" therefore has one empty argument,
            // which differs from "item" with none.
            level.has_args = true;
        }
        out.push_back(std::move(level));
    }
    return out;
}

// Order matters: the cursor and the page document were created from the pool, so they are let go
// before it. The state can be initialised again afterwards, and a second call finds null pointers
// and skips them.
void console_state_release() noexcept {
    keldon_console_state_record& s = keldon_console_state;
    keldon_conf_close(&s.cursor);
    if (s.pages != nullptr) {
        keldon_object_release(s.pages);
    }
    s.pages = nullptr;
    s.page_root = nullptr;
    keldon_lang_clear(&s.dictionaries);
    if (s.pool != nullptr) {
        keldon_object_release(s.pool);
    }
    s.pool = nullptr;
}

// Parses the page definitions from text when it is given, otherwise from the embedded data. The
// new document replaces the old one only after it has parsed and a "root" element was found, so a
// failure returns 0 and leaves the current pages in use.
int console_set_pages(const void* data, uint32_t stored_size, const char* text) noexcept {
    keldon_console_state_record& s = keldon_console_state;
    keldon_mempool* pool = s.pool != nullptr ? s.pool : keldon_thread_get_pool(KELDON_BASE);
    held<keldon_xmlparser> parser(keldon_xmlparser_new(pool, KELDON_OBJ_UNREGISTERED));
    if (parser.p == nullptr) {
        return 0;
    }
    int ok = text != nullptr ? keldon_xmlparser_feed(parser.p, text, std::strlen(text))
                             : keldon_embedded_text_load(parser.p, data, stored_size);
    // The call with no data tells the parser that the input is complete. Without it, a document
    // cut short would not be noticed.
    ok = ok && keldon_xmlparser_feed(parser.p, nullptr, 0);
    keldon_xmlnode* document = ok ? keldon_xmlparser_root(parser.p) : nullptr;
    if (document == nullptr) {
        return 0;
    }
    const keldon_xmlnode* root = node_child(document, "root");
    if (root == nullptr) {
        keldon_object_release(document);
        return 0;
    }
    if (s.pages != nullptr) {
        keldon_object_release(s.pages);
    }
    s.pages = document;
    // page_root points into the document and holds no reference of its own, so it has to change
    // together with pages.
    s.page_root = const_cast<keldon_xmlnode*>(root);
    return 1;
}

}  // namespace keldon::detail

// ---- the host -------------------------------------------------------------------------------

keldon_host* keldon_console_create(keldon_conf_cursor* cursor_in, keldon_keyreg* host_registry) noexcept {
    keldon_conf_cursor* c = cursor_in;
    if (c == nullptr) {
        return keldon::detail::fail_null<keldon_host>(EINVAL);
    }
    // Shared exit for failures: drops the host if there is one, reports the critical error and
    // returns null. The keeper preserves the error code of the step that failed, which the release
    // and the report could overwrite.
    auto refuse_create = [&](keldon_host* host) -> keldon_host* {
        keldon::detail::error_keeper keep;
        if (host != nullptr) {
            keldon_object_release(host);
        }
        keldon_conf_report(c, KELDON_SEVERITY_CRITICAL, KELDON_MSG_CONSOLE_INIT);
        return nullptr;
    };
    try {
        string resources = folder_of(keldon_resources_folder);
        string rsrc = resources + "console";
        string favicon = rsrc + "/favicon.ico";
        string help = resources + "Keldon Web Server.help/Contents/Resources/en.lproj";

        keldon_string* b = nullptr;
        if (!keldon_conf_get_string(c, "bindip", &b, "*")) {
            return refuse_create(nullptr);
        }
        kstr bindip(b);
        // A bindip that is present but empty means the same as a missing one: every address.
        string bind = keldon_string_length(bindip.p) > 0 ? string(view(bindip.p)) : "*";

        keldon_ssl_ctx_entry* entry = nullptr;
        int32_t sni = 1;
        int32_t acme = 0;
        if (!keldon_conf_read_host_certificate(c, nullptr, nullptr, nullptr, &entry, &sni, 1, &acme, 1)) {
            return refuse_create(nullptr);
        }
        // A port from the command line wins over the configuration, whose port is then not even
        // read.
        uint32_t port = keldon_cmdline_options.console_port;
        if (port == 0 &&
            !keldon_conf_get_port(c, "port", &port, KELDON_CONSOLE_DEFAULT_PORT, KELDON_SEVERITY_ERROR)) {
            return refuse_create(nullptr);
        }
        // Without a certificate entry the host is created with no TLS settings and serves plain
        // HTTP.
        keldon_host* host =
            keldon_host_new(keldon_thread_get_pool(KELDON_BASE), KELDON_OBJ_OWN_MUTEX, nullptr,
                            static_cast<uint16_t>(port), entry != nullptr ? &entry->tls : nullptr, "");
        if (host == nullptr) {
            return refuse_create(nullptr);
        }
        int32_t h2_disabled = 0;
        keldon_conf_get_bool(c, "http2/disabled", &h2_disabled, 0, 0);
        // From here on ok carries the result through the && chains: after the first failure the
        // remaining steps are skipped, and the single test at the end decides between the host and
        // refuse_create.
        bool ok = keldon_object_set_keyreg(host, host_registry) && keldon_host_set_sni(host, sni) &&
                  keldon_host_set_options(host, 0) && keldon_host_set_http2(host, h2_disabled ? 0 : 1) &&
                  keldon_host_set_display_name(host, KELDON_CONSOLE_DISPLAY_NAME) &&
                  keldon_host_add_address_text(host, bind.c_str());
        static constexpr const char* kMime[][2] = {{"png", "image/png"},    {"jpg", "image/jpeg"},
                                                   {"gif", "image/gif"},    {"svg", "image/svg+xml"},
                                                   {"html", "text/html"},   {"htm", "text/html"},
                                                   {"txt", "text/plain"},   {"css", "text/css"},
                                                   {"ico", "image/x-icon"}, {"js", "text/javascript"}};
        for (const auto& m : kMime) {
            ok = ok && keldon_host_add_mime_type(host, m[0], m[1]);
        }
        ok = ok && keldon_host_set_alias(host, "/favicon.ico", favicon.c_str()) &&
             keldon_host_set_alias(host, "/rsrc", rsrc.c_str()) &&
             keldon_host_set_alias(host, "/2.16.20.1/rsrc", rsrc.c_str()) &&
             keldon_host_set_alias(host, "/doc", help.c_str()) &&
             keldon_host_set_alias(host, "/2.16.20.1/doc", help.c_str());
        // The redirect is needed only on a TLS host. It goes first in the access phase, so a plain
        // request is sent to HTTPS before the dispatcher can ask for credentials.
        if (ok && keldon_host_is_secure(host)) {
            ok = keldon_host_add_hook(host, KELDON_HPHASE_ACCESS, KELDON_HOOK_FIRST,
                                      keldon_console_https_redirect);
        }
        // The dispatcher finishes all requests except static ones. Those go on to the handler
        // phase, where the style sheet hook must precede the file sender, or sheets would go out
        // with their %left% and %right% marks unreplaced.
        ok = ok && keldon_host_add_hook(host, KELDON_HPHASE_MAP, KELDON_HOOK_LAST, keldon_hook_map_alias) &&
             keldon_host_add_hook(host, KELDON_HPHASE_ACCESS, KELDON_HOOK_LAST, keldon_console_handler) &&
             keldon_host_add_hook(host, KELDON_HPHASE_HANDLER, KELDON_HOOK_FIRST,
                                  keldon_console_css_handler) &&
             keldon_host_add_hook(host, KELDON_HPHASE_HANDLER, KELDON_HOOK_LAST, keldon_response_send_file) &&
             keldon_host_add_hook(host, KELDON_HPHASE_TYPE, KELDON_HOOK_LAST, keldon_hook_content_type);
        ok = ok && keldon_ipcontrol_create(host, 1) && keldon_ipcontrol_attach(host);
        if (ok) {
            // The lock covers both the lookup and the use of the element, because the node belongs
            // to the document and another thread could change it in between.
            keldon_conf_lock(c);
            ok = add_console_rule(host, keldon_conf_find_node(c, "ipcontrol"));
            keldon_conf_unlock(c);
        }
        return ok ? host : refuse_create(host);
    } catch (...) {
        return refuse_create(nullptr);
    }
}

// Numbers the hosts in order until the first missing index. host@0 gets id 1, host@1 gets 3 and
// host@2 gets 5, so these ids are always odd. Ids already present are overwritten.
void keldon_console_assign_host_ids() noexcept {
    keldon_conf_cursor* c = cursor();
    for (uint32_t n = 0;; ++n) {
        string host = "root/server/host@" + std::to_string(n);
        if (!keldon_conf_exists(c, host.c_str())) {
            return;
        }
        keldon_conf_set_uint(c, (host + "/id").c_str(), 2 * n + 1, 0, 0);
    }
}

// ---- hooks --------------------------------------------------------------------------------

int keldon_console_handler(void* request, void*) noexcept {
    auto* r = static_cast<keldon_request*>(request);
    if (r == nullptr) {
        return KELDON_HOOK_CONTINUE;
    }
    if (!keldon_console_state.ready.load()) {
        return refuse(r, 503);
    }
    // The function is noexcept, so an exception that got out would end the process. It becomes a
    // 500 for this one request.
    try {
        return dispatch(r);
    } catch (...) {
        return refuse(r, 500);
    }
}

// Sends a style sheet with its direction marks replaced for the current language. Anything that is
// not an existing .css file is passed on to the next hook.
int keldon_console_css_handler(void* request, void*) noexcept {
    auto* r = static_cast<keldon_request*>(request);
    if (r == nullptr) {
        return KELDON_HOOK_CONTINUE;
    }
    kstr ext(keldon_request_file_extension(r));
    if (keldon_string_length(r->file_path) == 0 || (r->file_status.flags & KELDON_FILEINFO_DIRECTORY) ||
        keldon_string_compare(ext.p, "css", KELDON_CMP_NOCASE) != 0) {
        return KELDON_HOOK_CONTINUE;
    }
    try {
        string body;
        const char* file = keldon_string_cstr(r->file_path);
        if (!read_whole(file, &body)) {
            keldon_request_set_status_errno(r, keldon_error_get());
            return KELDON_HOOK_HANDLED;
        }
        held<keldon_time> modified(keldon_request_last_modified(r));
        held<keldon_time> since(keldon_time_new(r->pool, 0));
        // since is filled by each header in turn. A date that does not parse is ignored, and the
        // sheet is then sent as usual. An equal date counts as unchanged: 304 for the first
        // header, and no 412 for the second.
        if (modified.p != nullptr && since.p != nullptr) {
            kstr ims(keldon_request_header(r, "if-modified-since"));
            if (ims.p != nullptr && keldon_time_parse(since.p, keldon_string_cstr(ims.p)) &&
                keldon_time_compare(modified.p, since.p) <= 0) {
                return refuse(r, 304);
            }
            kstr ius(keldon_request_header(r, "if-unmodified-since"));
            if (ius.p != nullptr && keldon_time_parse(since.p, keldon_string_cstr(ius.p)) &&
                keldon_time_compare(modified.p, since.p) > 0) {
                return refuse(r, 412);
            }
            kstr date(keldon_string_create(nullptr));
            if (date.p != nullptr && keldon_time_format(modified.p, date.p, KELDON_TIME_HTTP)) {
                keldon_response_set_header(r, "Last-Modified", keldon_string_cstr(date.p));
            }
        }
        keldon_response_set_content_type(r, "text/css");
        // The text sent depends on the console's language as well as on the file, so browsers are
        // told not to reuse a stored copy without asking.
        keldon_response_add_always_header(r, "Cache-Control", "no-cache");
        keldon_response_add_always_header(r, "Pragma", "no-cache");
        keldon_request_set_status(r, 200);
        if (keldon_request_method(r) == static_cast<int32_t>(KELDON_METHOD_HEAD)) {
            return KELDON_HOOK_HANDLED;
        }
        keldon_lang_select(&keldon_console_state.dictionaries, cursor());
        // The index is checked against the list, and a missing dictionary counts as left-to-right.
        const keldon_lang_dictionary* d =
            keldon_lang_current() < keldon_console_state.dictionaries.list.size()
                ? keldon_console_state.dictionaries.list[keldon_lang_current()]
                : nullptr;
        bool rtl = d != nullptr && d->rtl;
        string out;
        out.reserve(body.size());
        // One pass over the text, so a replacement is never looked at again. In a right-to-left
        // language "float:%left%" becomes "float:right", and in others "float:left". Any other
        // percent sign is copied as it is.
        for (size_t i = 0; i < body.size();) {
            if (body.compare(i, 7, "%right%") == 0) {
                out += rtl ? "left" : "right";
                i += 7;
            } else if (body.compare(i, 6, "%left%") == 0) {
                out += rtl ? "right" : "left";
                i += 6;
            } else {
                out += body[i++];
            }
        }
        keldon_response_write(r, out.data(), out.size());
        return KELDON_HOOK_HANDLED;
    } catch (...) {
        return refuse(r, 500);
    }
}

int keldon_console_https_redirect(void* request, void*) noexcept {
    auto* r = static_cast<keldon_request*>(request);
    if (r == nullptr) {
        return KELDON_HOOK_CONTINUE;
    }
    return keldon_https_redirect(r, static_cast<uint32_t>(keldon_request_port(r)), nullptr);
}

// Called by the cursor with the path of a changed node, split into segments. It records the id of
// each server host touched, once, in changed_hosts. It returns 1 in every case, so a failure to
// record does not stop the change.
int keldon_console_on_config_change(keldon_conf_cursor* c, keldon_array* segments) noexcept {
    if (keldon_array_count(segments) < 3) {
        return 1;
    }
    auto* s0 = static_cast<keldon_string*>(keldon_array_get(segments, 0));
    auto* s1 = static_cast<keldon_string*>(keldon_array_get(segments, 1));
    auto* s2 = static_cast<keldon_string*>(keldon_array_get(segments, 2));
    kstr base(keldon_node_name_base(s2));
    if (view(s0) != "root" || view(s1) != "server" || view(base.p) != "host") {
        return 1;
    }
    try {
        int32_t index = keldon_node_name_index(s2);
        // A plain "host" without an index is the first one, host@0. The list keeps ids and not
        // indexes, because an index shifts when an earlier host is removed.
        string id_text = conf_value(c, "root/server/host@" + std::to_string(index < 0 ? 0 : index) + "/id");
        auto id = static_cast<int32_t>(std::strtol(id_text.c_str(), nullptr, 10));
        // While a host is being deleted, changes are not recorded here.
        if (keldon_console_state.host_delete_in_progress.load()) {
            return 1;
        }
        std::lock_guard<std::mutex> lock(keldon_console_state.hosts_lock);
        auto& hosts = keldon_console_state.changed_hosts;
        if (std::find(hosts.begin(), hosts.end(), id) == hosts.end()) {
            hosts.push_back(id);
        }
    } catch (...) {
    }
    return 1;
}

// Rebuilds the console's IP rule from the configuration, so an edit takes effect without a
// restart. The configuration is locked first and the rules second, and they are released in
// reverse; other code that takes both must keep this order. Having no document or no rules is not
// an error and returns 1.
int keldon_console_apply_ipcontrol(keldon_conf_cursor* c, keldon_request* request) noexcept {
    if (c == nullptr || request == nullptr) {
        return keldon::detail::fail(EINVAL);
    }
    keldon_host* host = keldon_request_host(request);
    if (!keldon_conf_lock(c)) {
        return 0;
    }
    int result = 1;
    keldon_ipcontrol_rules* rules = host != nullptr ? keldon_ipcontrol_get(host) : nullptr;
    if (c->top != nullptr && rules != nullptr) {
        if (!keldon_ipcontrol_lock(host)) {
            result = 0;
        } else {
            // The new rule goes in after the old ones; only once it is whole do the old ones
            // go, so a failure never leaves the console without a rule.
            uint32_t before = keldon_vector_count(rules->rules);
            if (add_console_rule(host, keldon_conf_find_node(c, "root/console/ipcontrol"))) {
                // With one old rule, before is 1 and the new rule sits at index 1. Removing one
                // entry from index 0 leaves just the new one.
                keldon_vector_remove_range(rules->rules, 0, before);
            } else {
                // add_console_rule can fail after it has added its rule. Whatever lies beyond the
                // old count is removed, and the old rules stay in force.
                uint32_t now = keldon_vector_count(rules->rules);
                if (now > before) {
                    keldon_vector_remove_range(rules->rules, before, now - before);
                }
                result = 0;
            }
            keldon_ipcontrol_unlock(host);
        }
    }
    keldon_conf_unlock(c);
    return result;
}

// Returns 1 when the request carries the right login and password. On a 0 after the argument
// check, the answer is already prepared, as a challenge or a 500, and the caller only has to stop.
int keldon_console_check_basic_auth(keldon_request* request, const char* realm, const char* login,
                                    int case_sensitive, const char* stored_hash) noexcept {
    keldon_request* r = request;
    if (r == nullptr || login == nullptr || stored_hash == nullptr) {
        return keldon::detail::fail(EINVAL);
    }
    kstr presented(keldon_string_create(nullptr));
    kstr latin1(keldon_string_create(nullptr));
    kstr work1(keldon_string_create(nullptr));
    kstr work2(keldon_string_create(nullptr));
    if (presented.p == nullptr || latin1.p == nullptr) {
        keldon_request_set_status(r, 500);
        return 0;
    }
    if (keldon_request_auth_basic(r, presented.p)) {
        bool match =
            keldon_credentials_check(login, stored_hash, case_sensitive, presented.p, work1.p, work2.p) == 1;
        // Browsers differ in how they encode characters beyond ASCII. The credentials are tried as
        // sent, then converted from UTF-8 to Latin-1, so a password with an accented letter
        // matches a hash made from either form.
        if (!match && keldon_string_append_utf8_as_latin1(latin1.p, keldon_string_cstr(presented.p),
                                                          keldon_string_length(presented.p), 0, '?')) {
            match =
                keldon_credentials_check(login, stored_hash, case_sensitive, latin1.p, work1.p, work2.p) == 1;
        }
        // The clear-text credentials are wiped as soon as both comparisons are done, whether or
        // not they matched.
        keldon_string_clear(presented.p);
        keldon_string_clear(latin1.p);
        if (match) {
            keldon_request_set_auth(r, "Basic", login);
            return 1;
        }
    } else if (keldon_error_get() != ENOENT && keldon_error_get() != EBADMSG) {
        keldon_request_set_status(r, 500);
        return 0;
    }
    if (!keldon_request_auth_challenge(r, realm)) {
        keldon_request_set_status(r, 500);
    }
    return 0;
}
