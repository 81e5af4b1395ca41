/*
 * Turns the "host" elements of the configuration into host objects held by the server. Each
 * element is read twice at the same cursor position: the first pass gives the plain host, or the
 * TLS host when there is only a secure port, and the second gives the TLS host that accompanies a
 * plain one. A finished host is handed to the server, numbered and given its module data. When the
 * first pass yields nothing, a disabled placeholder takes its place. MIME types come last because
 * they are added to hosts already in the server. Server-wide limits and the working folder are
 * read by a separate entry point.
 */
#include "server/hosts.h"

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "http/hooks.h"
#include "http/host.h"
#include "http/server.h"
#include "http/static.h"
#include "modules/hostmodules.h"
#include "runtime/array.h"
#include "runtime/context.h"
#include "runtime/detail/fail.h"
#include "runtime/file.h"
#include "runtime/string.h"
#include "server/conffile.h"
#include "server/config.h"
#include "server/detail/conf_read.h"
#include "server/detail/mime_list.h"
#include "server/errors.h"
#include "server/helpers.h"
#include "server/idn.h"
#include "server/module.h"
#include "server/run.h"
#include "server/tlslist.h"

namespace {

using keldon::detail::fail;
using keldon::detail::held;

constexpr uint32_t kHostFlags = KELDON_OBJ_OWN_MUTEX;

using keldon::detail::conf_each_element;
using keldon::detail::conf_in_section;
using keldon::detail::conf_text;

// A port element: 0 when it is missing; -1 when it holds something the port reader refuses
// (reported with the severity).
int32_t read_port(keldon_conf_cursor* cursor, const char* name, int32_t severity) {
    keldon_string* s = nullptr;
    // The text is fetched before the port so that an absent or empty element gives 0. That leaves
    // -1 for a value that is there but refused, which keldon_conf_read_host treats as fatal for
    // the element.
    if (!keldon_conf_get_string(cursor, name, &s, nullptr) || s == nullptr) {
        return 0;
    }
    held<keldon_string> h(s);
    if (keldon_string_length(s) == 0) {
        return 0;
    }
    uint32_t port = 0;
    if (!keldon_conf_get_port(cursor, name, &port, 0, severity)) {
        return -1;
    }
    return static_cast<int32_t>(port);
}

// What a host element says, as one pass reads it.
struct host_settings {
    // For both ports 0 means not configured and a negative value means refused; after the checks
    // in keldon_conf_read_host only 0 or a real port remains.
    int32_t port = 0;
    int32_t secure_port = 0;
    std::string path;
    std::string bindip;
    std::vector<std::string> names;  // converted
    int32_t running = 0;
};

bool read_names(keldon_conf_cursor* cursor, host_settings* h, keldon_array* acme_names) {
    // Every converted name goes to h->names, and all but "*" also go to acme_names for the
    // certificate reader. A name that cannot be converted costs only itself, while a failed
    // allocation or append returns false and ends the whole pass.
    return conf_in_section(cursor, "names", [&] {
        return conf_each_element(cursor, "name", [&] {
            std::string name = conf_text(cursor, nullptr);
            if (name.empty()) {
                return true;
            }
            held<keldon_string> ascii(keldon_string_create(nullptr));
            if (ascii.p == nullptr) {
                return false;
            }
            if (!keldon_idn_to_ascii(ascii.p, name.c_str())) {
                keldon_conf_report(cursor, KELDON_SEVERITY_WARNING, KELDON_MSG_INVALID_HOST_NAME);
                return true;
            }
            h->names.emplace_back(keldon_string_cstr(ascii.p), keldon_string_length(ascii.p));
            if (h->names.back() != "*") {
                // On a failed append the string still belongs to ascii, whose destructor releases
                // it. On success the pointer has to be cleared, or the string would be released
                // here and again by the array, which was made with keldon_object_release as its
                // element destructor.
                if (!keldon_array_append(acme_names, ascii.p)) {
                    return false;
                }
                ascii.p = nullptr;  // the array holds it now
            }
            return true;
        });
    });
}

bool add_indexes(keldon_conf_cursor* cursor, keldon_host* host) {
    return conf_in_section(cursor, "indexes", [&] {
        return conf_each_element(cursor, "index", [&] {
            std::string name = conf_text(cursor, nullptr);
            // An empty element counts as success and is passed over; a failed add makes the caller
            // drop the whole host.
            return name.empty() || keldon_host_add_index_file(host, name.c_str()) != 0;
        });
    });
}

bool add_aliases(keldon_conf_cursor* cursor, keldon_host* host) {
    return conf_in_section(cursor, "aliases", [&] {
        return conf_each_element(cursor, "alias", [&] {
            keldon_string* v = nullptr;
            if (!keldon_conf_get_vpath(cursor, "virtual", &v, nullptr)) {
                return false;
            }
            held<keldon_string> virt(v);
            std::string real = conf_text(cursor, "real");
            if (virt.p == nullptr || keldon_string_length(virt.p) == 0 || real.empty()) {
                return true;  // an alias missing either part is skipped
            }
            return keldon_host_set_alias(host, keldon_string_cstr(virt.p), real.c_str()) != 0;
        });
    });
}

// Everything a configured host object gets once it is made: its place in the server, its
// number, the anti-hack hooks, its modules' data and, when enabled, their settings. False
// when the modules' init failed (start-up then ends).
bool attach_configured(keldon_httpd* server, keldon_host* host, int32_t number, keldon_conf_cursor* cursor) {
    // The caller's reference is used up whether or not the server takes the host, so callers must
    // not release it afterwards. A failure further down returns false but leaves the host in the
    // server's list.
    if (!keldon_httpd_add_host(server, host)) {
        keldon_object_release(host);
        return false;
    }
    keldon_object_release(host);  // the server holds it now
    if (!keldon_hostid_set(host, number, 0)) {
        return false;
    }
    keldon_antihack_attach_host(server, host);
    if (!keldon_module_init_all(host, KELDON_MODULE_HOST, cursor)) {
        return false;
    }
    // Set only after every module's init has succeeded, so a host that failed earlier is destroyed
    // without this callback.
    keldon_host_set_destroy_callback(host, keldon_server_host_destructor);
    uint32_t options = static_cast<uint32_t>(keldon_host_get_options(host));
    if (options & KELDON_HOST_ENABLED) {
        // Bad user or module settings do not stop start-up: the host loses its enabled bit but
        // keeps its place and number. Hosts that are not enabled skip this step, so their settings
        // are not read here.
        if (!keldon_ac_configure_users(host, cursor) ||
            !keldon_module_configure_all(host, KELDON_MODULE_HOST, cursor)) {
            keldon_host_set_options(host, options & ~KELDON_HOST_ENABLED);
        }
    }
    return true;
}

// Keeps the numbering of the host objects in step with the host elements.
bool add_placeholder(keldon_httpd* server, int32_t number) {
    // keldon_conf_read_host refuses this port for configured hosts, so a host carrying it is a
    // placeholder. It gets no modules, hooks or destroy callback, and its options stay 0, which
    // keeps it disabled.
    keldon_host* host = keldon_host_new(keldon_thread_get_pool(KELDON_BASE), kHostFlags, nullptr,
                                        static_cast<uint16_t>(KELDON_PLACEHOLDER_PORT), nullptr, "");
    if (host == nullptr) {
        return false;
    }
    bool ok = keldon_host_set_options(host, 0) &&
              keldon_object_set_keyreg(host, keldon_module_keys.host_registry) &&
              keldon_hostid_set(host, number, 0) && keldon_httpd_add_host(server, host);
    // Needed on both outcomes: after success the server's own reference keeps the host, after
    // failure this drops the one made above.
    keldon_object_release(host);
    return ok;
}

void add_type_to_all(keldon_httpd* server, const char* extension, const char* type) {
    // The walk ends at the first index without a host. Hosts added to the server later do not get
    // the type, so this must run after all of them are in place.
    for (uint32_t i = 0; keldon_host* host = keldon_httpd_get_host(server, i); ++i) {
        keldon_host_add_mime_type(host, extension, type);
    }
}

void add_builtin_types(keldon_httpd* server) {
    const char* position = keldon::detail::kBuiltinMimeList;
    uint64_t remaining = std::strlen(position);
    char line[1024];
    // Each line holds a type followed by its extensions: "text/html html htm" adds html and then
    // htm, both as text/html. The line is copied into the local buffer because strtok_r writes
    // into its input and the list is constant.
    while (keldon_buffer_read_line(&position, &remaining, line, sizeof line)) {
        char* save = nullptr;
        const char* type = strtok_r(line, " \t", &save);
        // Blank lines, comment lines and the empty line read between a CR and its LF have no
        // token.
        if (type == nullptr) {
            continue;
        }
        while (const char* ext = strtok_r(nullptr, " \t", &save)) {
            add_type_to_all(server, ext, type);
        }
    }
}

}  // namespace

int keldon_host_add_default_routines(keldon_host* host) noexcept {
    // Within the handler phase the position argument sets the order, not the sequence of these
    // calls: slash, then index, then file sending. The chain stops at the first failure and leaves
    // earlier hooks in place, so the caller has to discard the host.
    return keldon_host_add_hook(host, KELDON_HPHASE_MAP, KELDON_HOOK_LAST, keldon_hook_map_alias) &&
           keldon_host_add_hook(host, KELDON_HPHASE_HANDLER, KELDON_HOOK_FIRST,
                                keldon_hook_directory_slash) &&
           keldon_host_add_hook(host, KELDON_HPHASE_HANDLER, KELDON_HOOK_MIDDLE,
                                keldon_hook_directory_index) &&
           keldon_host_add_hook(host, KELDON_HPHASE_HANDLER, KELDON_HOOK_LAST, keldon_response_send_file) &&
           keldon_host_add_hook(host, KELDON_HPHASE_TYPE, KELDON_HOOK_LAST, keldon_hook_content_type);
}

const char* keldon_builtin_mime_list() noexcept {
    return keldon::detail::kBuiltinMimeList;
}

keldon_host* keldon_conf_read_host(keldon_conf_cursor* cursor, int secure, keldon_acme_bot* bot) noexcept {
    // Null stands both for an element that yields no host in this pass and for a real failure;
    // keldon_conf_read_hosts treats them alike, with a placeholder after the first pass and no
    // host after the second.
    if (cursor == nullptr) {
        return keldon::detail::fail_null<keldon_host>(EINVAL);
    }
    try {
        host_settings h;
        // Both passes read the ports; only the first reports a bad one, so that it is listed once.
        int32_t severity = secure ? KELDON_SEVERITY_NONE : KELDON_SEVERITY_ERROR;
        h.port = read_port(cursor, "port", severity);
        h.secure_port = read_port(cursor, "secureport", severity);
        // A value that is not a port makes the element unusable: taking it as missing would
        // quietly put the host on another port.
        if (h.port < 0 || h.secure_port < 0) {
            return nullptr;
        }
        // This port marks placeholders, so a configured host may not use it.
        if (h.port == static_cast<int32_t>(KELDON_PLACEHOLDER_PORT) ||
            h.secure_port == static_cast<int32_t>(KELDON_PLACEHOLDER_PORT)) {
            return nullptr;
        }
        // With only one port configured, the first pass already makes the element's single host,
        // and a second one would duplicate it.
        if (secure && (h.port == 0 || h.secure_port == 0)) {
            return nullptr;
        }
        h.path = conf_text(cursor, "path");
        if (h.path.empty()) {
            return nullptr;
        }
        h.bindip = conf_text(cursor, "bindip");
        if (h.bindip.empty()) {
            h.bindip.push_back('*');  // every address
        }
        held<keldon_array> acme_names(keldon_array_create(keldon_object_release, nullptr));
        if (acme_names.p == nullptr || !read_names(cursor, &h, acme_names.p)) {
            return nullptr;
        }
        if (!keldon_conf_get_bool(cursor, "running", &h.running, 0, KELDON_SEVERITY_ERROR)) {
            return nullptr;
        }

        keldon_ssl_ctx_entry* entry = nullptr;
        int32_t sni = 1;
        int32_t acme = 0;
        int result = keldon_conf_read_host_certificate(cursor, nullptr, acme_names.p, bot, &entry, &sni,
                                                       h.running, &acme, 0);
        // A TLS host of the second pass needs a certificate entry, unless acme is set and it may
        // wait for one. With a plain port the first pass drops the entry so that the host is
        // created without TLS, yet a failed certificate read without acme still refuses that host
        // below.
        if (secure) {
            if (entry == nullptr) {
                result = 0;
            }
        } else if (h.port != 0) {
            entry = nullptr;
        }
        bool is_tls = secure || (h.port == 0 && h.secure_port != 0);
        uint32_t tls_port = h.secure_port != 0 ? static_cast<uint32_t>(h.secure_port) : 443;
        // With port 8080 and secureport 8443 the first pass listens on 8080 and the second on
        // 8443. With secureport 8443 alone the first pass is the TLS one and takes 8443. With
        // neither, the first pass takes 80.
        uint32_t listen_port = is_tls ? tls_port : (h.port != 0 ? static_cast<uint32_t>(h.port) : 80);
        if (!result && !acme) {
            return nullptr;
        }

        keldon_host* host = keldon_host_new(keldon_thread_get_pool(KELDON_BASE), kHostFlags, nullptr,
                                            static_cast<uint16_t>(listen_port),
                                            entry != nullptr ? &entry->tls : nullptr, h.path.c_str());
        if (host == nullptr) {
            return nullptr;
        }
        int32_t http2_off = 0;
        // From here the host must be released on failure. Each step runs only while ok holds, so
        // the first failure skips the rest and leads to the single release below.
        bool ok = keldon_host_add_address_text(host, h.bindip.c_str()) &&
                  keldon_object_set_keyreg(host, keldon_module_keys.host_registry);
        if (ok && keldon_conf_exists(cursor, "http2")) {
            ok = keldon_conf_get_bool(cursor, "http2/disabled", &http2_off, 0, KELDON_SEVERITY_ERROR);
        }
        ok = ok && keldon_host_set_sni(host, sni) && keldon_host_set_http2(host, !http2_off);
        if (ok && entry != nullptr) {
            ok = keldon_certvars_set_server_cert(host, entry->chain);
        }
        uint32_t options = h.running ? KELDON_HOST_ENABLED : 0;
        // Only a TLS host that was made without an entry waits for a certificate. The enabled bit
        // follows "running" alone, and attach_configured later reads it to decide whether to
        // configure the modules.
        if (acme && is_tls && entry == nullptr) {
            options |= KELDON_HOST_WAITING_CERT;
        }
        ok = ok && keldon_host_set_options(host, options);
        for (const std::string& name : h.names) {
            ok = ok && keldon_host_add_name(host, name.c_str());
        }
        ok = ok && add_indexes(cursor, host) && add_aliases(cursor, host) &&
             keldon_host_add_default_routines(host);
        if (!ok) {
            // Declared before the release so that the error of the failed step, not one set while
            // destroying the host, reaches the caller.
            keldon::detail::error_keeper keep;
            keldon_object_release(host);
            return nullptr;
        }
        return host;
    } catch (...) {
        // The strings and the vector can throw, and an exception leaving a noexcept function would
        // end the process.
        return keldon::detail::fail_null<keldon_host>(ENOMEM);
    }
}

int keldon_conf_read_hosts(keldon_httpd* server, keldon_acme_bot* bot, keldon_conf_cursor* cursor) noexcept {
    if (server == nullptr || cursor == nullptr) {
        return fail(EINVAL);
    }
    int result = 1;
    for (int32_t n = 0; result && keldon_conf_enter_existing(cursor, "host", n); ++n) {
        // Element n owns two numbers, odd for the first pass and even for the second: element 0
        // has 1 and 2, element 1 has 3 and 4. A missing second host gets no placeholder, so a
        // host's number can differ from its position in the server's list.
        int32_t plain_number = 2 * n + 1;
        keldon_conf_set_report_context(cursor, 0, KELDON_CONTEXT_HOST_BASE + plain_number);
        keldon_host* plain = keldon_conf_read_host(cursor, 0, bot);
        if (plain != nullptr) {
            if (!attach_configured(server, plain, plain_number, cursor)) {
                result = 0;
            }
        } else if (!add_placeholder(server, plain_number)) {
            result = 0;
        } else {
            // The second pass may still give a TLS host, which needs a partner for the twin port
            // and the shared statistics. The placeholder was just appended, so it is the last host
            // in the list.
            plain = keldon_httpd_get_host(server, keldon_array_count(server->hosts) - 1);
        }
        if (result) {
            int32_t secure_number = 2 * n + 2;
            keldon_conf_set_report_context(cursor, 0, KELDON_CONTEXT_HOST_BASE + secure_number);
            if (keldon_host* secure = keldon_conf_read_host(cursor, 1, bot)) {
                if (!attach_configured(server, secure, secure_number, cursor)) {
                    result = 0;
                } else {
                    keldon_httpparams_set_twin_port(plain, keldon_host_get_port(secure));
                    keldon_stats_share(secure, plain);
                }
            }
        }
        // Reached after a failure too, so each entered element is left again before the loop ends.
        keldon_conf_leave(cursor);
    }
    // Moves reports away from the last host's number before the MIME types, which belong to the
    // whole server, are read.
    keldon_conf_set_report_context(cursor, 0, KELDON_CONTEXT_SERVER);
    if (result) {
        keldon_conf_read_mimes(server, cursor);
    }
    return result;
}

int keldon_conf_read_http_parameters(keldon_httpd* server, keldon_conf_cursor* cursor) noexcept {
    if (server == nullptr || cursor == nullptr) {
        return fail(EINVAL);
    }
    if (!keldon_conf_enter_existing(cursor, "parameters", 0)) {
        // Without the element the call succeeds and leaves the server's limits as they were.
        return 1;
    }
    try {
        std::string root = conf_text(cursor, "root");
        // The working folder belongs to the whole process, so relative paths opened afterwards
        // resolve against it. A folder that cannot be entered is fatal, unlike the limits below.
        if (!root.empty() && !keldon_os_chdir(root.c_str())) {
            keldon_conf_report(cursor, KELDON_SEVERITY_CRITICAL, KELDON_MSG_BAD_PATH);
            keldon_conf_leave(cursor);
            return 0;
        }
    } catch (...) {
        keldon_conf_leave(cursor);
        return fail(ENOMEM);
    }
    constexpr int32_t sev = KELDON_SEVERITY_WARNING;
    uint32_t keepalive = 0, timeout = 0, maxconn = 0, line = 4096, headers = 0;
    uint32_t window = 262143, streams = 40;
    int32_t h2_off = 0;
    // The results of these reads are not checked, so a bad limit does not stop start-up.
    keldon_conf_get_uint(cursor, "keepalive", &keepalive, 0, sev);
    keldon_conf_get_uint(cursor, "timeout", &timeout, 0, sev);
    keldon_conf_get_uint(cursor, "maxconn", &maxconn, 0, sev);
    keldon_conf_get_uint(cursor, "maxrequestlinelength", &line, 4096, sev);
    keldon_conf_get_uint(cursor, "maxrequestheaderslength", &headers, 0, sev);
    keldon_conf_get_bool(cursor, "http2/disabled", &h2_off, 0, sev);
    keldon_conf_get_uint(cursor, "http2/initialwindowsize", &window, 262143, sev);
    keldon_conf_get_uint(cursor, "http2/maxconcurrentstreams", &streams, 40, sev);
    // Keeps the request line limit within 128 to 65535: 50 becomes 128 and 100000 becomes 65535.
    line = line < 128 ? 128 : (line > 65535 ? 65535 : line);
    uint32_t timeout_ms = timeout * 1000;
    // Multiplies first and halves afterwards: keepalive 10 and timeout 30 give 10 * 30000 / 2 =
    // 150000. The product wraps at 32 bits before the division, so a wider type would change the
    // result for large settings.
    uint32_t announce = keepalive * timeout_ms / 2;  // a 32-bit product, as configured servers expect
    keldon_httpd_set_limits(server, keepalive, announce, maxconn, timeout_ms, line, headers, h2_off ? 1 : 0,
                            window, streams);
    keldon_conf_leave(cursor);
    return 1;
}

void keldon_conf_read_mimes(keldon_httpd* server, keldon_conf_cursor* cursor) noexcept {
    if (server == nullptr || cursor == nullptr) {
        return;
    }
    try {
        // The built-in list is used unless the configuration turns it off, also when there is no
        // "mimes" element at all.
        int32_t use_internal = 1;
        if (keldon_conf_enter_existing(cursor, "mimes", 0)) {
            // Types are added in a fixed order: listed files, then single "mime" elements, then
            // the built-in list.
            conf_each_element(cursor, "file", [&] {
                std::string path = conf_text(cursor, nullptr);
                if (!path.empty()) {
                    keldon_mime_file_load(path.c_str(), server);
                }
                return true;
            });
            conf_each_element(cursor, "mime", [&] {
                std::string type = conf_text(cursor, "type");
                if (!type.empty()) {
                    conf_each_element(cursor, "ext", [&] {
                        std::string ext = conf_text(cursor, nullptr);
                        if (!ext.empty()) {
                            add_type_to_all(server, ext.c_str(), type.c_str());
                        }
                        return true;
                    });
                }
                return true;
            });
            // Has to be read before the cursor leaves "mimes", since the name is looked up from
            // the current position.
            keldon_conf_get_bool(cursor, "useinternal", &use_internal, 1, KELDON_SEVERITY_WARNING);
            keldon_conf_leave(cursor);
        }
        if (use_internal) {
            add_builtin_types(server);
        }
    } catch (...) {
        // There is no return value, so only the last error tells of the failure; types added
        // before it stay with their hosts.
        keldon_error_set(ENOMEM);
    }
}
