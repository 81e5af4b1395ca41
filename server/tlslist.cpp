/*
 * Reads a host's TLS settings from the configuration and turns them into a server context kept in
 * the process-wide list keldon_tls_ctx_list. The certificate comes either from the configured
 * store, looked up by name, or from the ACME store, in which case a renewal order may also be
 * queued. Both routes end in build_entry, which loads the files, creates the context, appends the
 * entry and applies the profile. The list must be created first, and its lock is held while an
 * entry is appended. Settings are read relative to the cursor, while the shared certificate lists
 * are reached from the top of the document.
 */
#include "server/tlslist.h"

#include <openssl/evp.h>
#include <strings.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <string>

#include "certs/acme_account.h"
#include "certs/acme_bot.h"
#include "certs/acme_order.h"
#include "certs/acme_store.h"
#include "certs/cert.h"
#include "runtime/array.h"
#include "runtime/context.h"
#include "runtime/date.h"
#include "runtime/detail/fail.h"
#include "runtime/mempool.h"
#include "runtime/string.h"
#include "server/cmdline.h"
#include "server/config.h"
#include "server/errors.h"
#include "server/helpers.h"

using keldon::detail::error_keeper;
using keldon::detail::fail;
using keldon::detail::held;

// Null until keldon_tls_ctx_list_create succeeds; until then build_entry fails with EINVAL. It
// owns its entries through the free routine given at its creation.
keldon_array* keldon_tls_ctx_list = nullptr;

namespace {

// Protocol switch-off bits of keldon_tls_ctx_set_protocols. SSL 2 and 3 are never on.
constexpr uint32_t kOffSsl = 2 | 4;
constexpr uint32_t kOffTls10 = 8;
constexpr uint32_t kOffTls11 = 16;
constexpr uint32_t kOffTls12 = 32;
constexpr uint32_t kOffTls13 = 64;

// A path from the top of the document, whatever the cursor's position.
std::string from_top(keldon_conf_cursor* c, const char* path) {
    std::string prefix;
    const char* p = keldon_string_cstr(c->path);
    bool in_segment = false;
    for (; *p != 0; ++p) {
        if (*p == '/') {
            in_segment = false;
        } else if (!in_segment) {
            in_segment = true;
            prefix += "../";
        }
    }
    return prefix + path;
}

// The text at a path from the top, "" when missing.
std::string text_at(keldon_conf_cursor* c, const std::string& path) {
    held<keldon_string> s(keldon_conf_get_string_at(c, from_top(c, path.c_str()).c_str(), nullptr));
    return s.p != nullptr ? std::string(keldon_string_cstr(s.p)) : std::string();
}

// Gives an empty string when the reader sets no value, so callers test empty() and never handle a
// null.
std::string read_string(keldon_conf_cursor* c, const char* name, const char* def) {
    keldon_string* out = nullptr;
    keldon_conf_get_string(c, name, &out, def);
    held<keldon_string> s(out);
    return s.p != nullptr ? std::string(keldon_string_cstr(s.p)) : std::string();
}

int32_t read_bool(keldon_conf_cursor* c, const char* name, int32_t def) noexcept {
    int32_t v = def;
    keldon_conf_get_bool(c, name, &v, def, KELDON_SEVERITY_WARNING);
    return v;
}

// Finds the element of the list (root/certificates/certs/cert, .../pkeys/pkey) whose name
// is exactly the given one: its index, or -1.
int32_t find_named(keldon_conf_cursor* c, const char* list, const std::string& name) {
    uint32_t n = keldon_conf_count(c, from_top(c, list).c_str());
    for (uint32_t i = 0; i < n; ++i) {
        if (text_at(c, std::string(list) + "@" + std::to_string(i) + "/name") == name) {
            return static_cast<int32_t>(i);
        }
    }
    return -1;
}

struct pkey_holder {
    EVP_PKEY* k;
    ~pkey_holder() {
        if (k != nullptr) {
            EVP_PKEY_free(k);
        }
    }
};

// Builds the entry from the store files; result as keldon_conf_read_host_certificate.
int build_entry(keldon_conf_cursor* c, const std::string& cert_name, const std::string& key_file,
                const std::string& chain_file, int32_t accept_default, keldon_ssl_ctx_entry** out) {
    // Errors left in the queue by earlier work would otherwise appear in the message for this
    // certificate.
    keldon_cert_clear_errors();
    pkey_holder key{keldon_cert_load_private_key(key_file.c_str())};
    // A failed load does not return here; the report is made in one place, when the context cannot
    // be created. The code is taken before the chain is loaded, because that load may replace it,
    // and the key's error has precedence over the chain's.
    int32_t load_error = key.k == nullptr ? keldon_error_get() : 0;
    held<keldon_array> chain(keldon_cert_load_chain(chain_file.c_str()));
    if (chain.p == nullptr && load_error == 0) {
        load_error = keldon_error_get();
    }
    keldon_tls_profile profile{};
    keldon_string* ciphers = nullptr;
    keldon_tls_read_profile(c, &profile, &ciphers);
    // profile.ciphers may point into this string, so it has to live until the ciphers have been
    // set at the end.
    held<keldon_string> cipher_text(ciphers);
    int32_t accept_cleartext = read_bool(c, "securelayer/acceptcleartext", accept_default);

    keldon_tls_ctx rec{nullptr, 0};
    if (!keldon_tls_ctx_new_server_mem(&rec, key.k, chain.p)) {
        held<keldon_string> message(keldon_string_create(KELDON_MSG_BAD_CERT));
        if (message.p == nullptr) {
            return 0;
        }
        // The length before and after tells whether the library added any text of its own to the
        // message.
        uint64_t before = keldon_string_length(message.p);
        keldon_cert_error_text(message.p);
        // A file that could not be read leaves nothing in the library's queue: say why.
        if (keldon_string_length(message.p) == before && load_error != 0) {
            char text[256];
            keldon_error_text(load_error, text, sizeof text);
            keldon_string_append(message.p, text);
        }
        keldon_conf_report(c, KELDON_SEVERITY_CRITICAL, keldon_string_cstr(message.p));
        return 0;
    }

    keldon_mempool* pool = keldon_tls_ctx_list != nullptr ? keldon_tls_ctx_list->pool : nullptr;
    auto* entry =
        keldon_tls_ctx_list == nullptr
            ? nullptr
            : static_cast<keldon_ssl_ctx_entry*>(keldon_mempool_alloc(pool, sizeof(keldon_ssl_ctx_entry)));
    if (entry != nullptr) {
        // The fields are filled with empty values before the entry becomes visible in the list,
        // since the list's free and visit routines read them. The context stays in rec until the
        // append succeeds, so a failure has just one place to free it from.
        entry->name = keldon_string_new(pool, KELDON_OBJ_UNREGISTERED, cert_name.c_str());
        entry->tls = {nullptr, 0};
        entry->chain = nullptr;
        entry->pool = pool;
    }
    bool appended = false;
    if (entry != nullptr && entry->name != nullptr && keldon_object_lock(keldon_tls_ctx_list)) {
        appended = keldon_array_append(keldon_tls_ctx_list, entry) != 0;
        error_keeper keep;
        keldon_object_unlock(keldon_tls_ctx_list);
    }
    // The list did not take the entry, so its parts are still owned here and are released by hand.
    // Once appended, the entry belongs to the list, and the later steps must not free it even when
    // they fail.
    if (!appended) {
        error_keeper keep;
        keldon_tls_ctx_free(&rec);
        if (entry != nullptr) {
            if (entry->name != nullptr) {
                keldon_object_release(entry->name);
            }
            keldon_mempool_free(pool, entry);
        }
        return keldon_tls_ctx_list == nullptr ? fail(EINVAL) : 0;
    }
    *out = entry;
    // The entry keeps the chain for the whole process: out of any scope's registry.
    keldon_object_retain(chain.p);
    {
        error_keeper keep;
        keldon_object_set_registered(chain.p, 1);
    }
    entry->chain = chain.p;
    keldon_tls_ctx_share(&entry->tls, &rec);
    // The setters are all attempted even if one fails, and the results are combined at the end. On
    // a failure the entry stays in the list and in *out, so the caller must go by the result and
    // not by the pointer. A null cipher list is passed as an empty string.
    int ok = keldon_tls_ctx_set_ciphers(&entry->tls, profile.ciphers != nullptr ? profile.ciphers : "");
    ok &= keldon_tls_ctx_set_accept_cleartext(&entry->tls, accept_cleartext);
    ok &= keldon_tls_ctx_set_protocols(&entry->tls, profile.protocols_off);
    ok &= keldon_tls_ctx_prefer_server_ciphers(&entry->tls, profile.server_cipher_order);
    return ok ? 1 : 0;
}

// The stored ACME certificate of a host.
struct acme_certificate {
    std::string path;        // the stored file's path, naming the entry
    std::string chain_file;  // store names
    std::string key_file;
};

// A time moved by a delta of seconds (the library's addition takes 32 bits).
void move_back(keldon_time* t, uint32_t seconds) noexcept {
    // The clamp comes before the sign change, so the negation cannot overflow: 3000000000 seconds
    // becomes -2147483647, and 86400 becomes -86400.
    keldon_time_add_seconds(t, -static_cast<int32_t>(seconds > INT32_MAX ? INT32_MAX : seconds));
}

// The ACME part of a host's TLS settings, the cursor inside "acme" (or the host when it has
// none). 1 when the order was queued or none is needed; 0 after a report.
int prepare_acme(keldon_conf_cursor* c, keldon_array* names, keldon_acme_bot* bot, int32_t running,
                 acme_certificate* found) {
    keldon_acme_order order;
    if (!keldon_acme_order_init(&order, keldon_thread_get_pool(KELDON_BASE))) {
        keldon_conf_report(c, KELDON_SEVERITY_ERROR, KELDON_MSG_ACME_ORDER);
        return 0;
    }
    // Frees the order on every return below, early ones included.
    struct order_guard {
        keldon_acme_order* o;
        ~order_guard() { keldon_acme_order_free(o); }  // empty once the bot took it
    } guard{&order};
    std::string http_mode = read_string(c, "challenges/http01/mode", "auto");
    std::string dns_mode = read_string(c, "challenges/dns01/mode", "manual");
    std::string account = read_string(c, "account", nullptr);
    std::string key_copy = read_string(c, "pkeycopy", nullptr);
    std::string cert_copy = read_string(c, "certcopy", nullptr);
    // The bot is tested first because setting the account uses it. The account must be set before
    // the store is searched, as the search takes the directory address from order.account.
    if (bot == nullptr || account.empty() || !keldon_acme_order_set_account(&order, bot, account.c_str())) {
        keldon_conf_report(c, KELDON_SEVERITY_ERROR, KELDON_MSG_ACME_NO_ACCOUNT);
        return 0;
    }
    held<keldon_time> expiry(keldon_time_new(nullptr, KELDON_OBJ_UNREGISTERED));
    held<keldon_time> run_date(keldon_time_new(nullptr, KELDON_OBJ_UNREGISTERED));
    held<keldon_time> restart_date(keldon_time_new(nullptr, KELDON_OBJ_UNREGISTERED));
    // Both dates start as the present time, so an order without a stored certificate is due at
    // once.
    if (expiry.p == nullptr || run_date.p == nullptr || restart_date.p == nullptr ||
        !keldon_time_now(run_date.p) || !keldon_time_now(restart_date.p)) {
        keldon_conf_report(c, KELDON_SEVERITY_ERROR, KELDON_MSG_ACME_ORDER);
        return 0;
    }
    keldon_string* cert_file = nullptr;
    keldon_string* key_file = nullptr;
    // Without names there is nothing to search for, and the dates keep their present value.
    bool stored = names != nullptr &&
                  keldon_acme_store_find(&bot->store, keldon_string_cstr(order.account->directory_url), names,
                                         &cert_file, &key_file, expiry.p, nullptr);
    held<keldon_string> cert_name(cert_file);
    held<keldon_string> key_name(key_file);
    if (stored) {
        found->chain_file = keldon_string_cstr(cert_file);
        found->key_file = keldon_string_cstr(key_file);
        found->path = std::string(keldon_string_cstr(keldon_keystore_folder)) + found->chain_file;
        // Both dates are counted back from the expiry. With a renewal_delta of 2592000 seconds the
        // run date falls 30 days before it; a certificate already closer to its expiry gets a date
        // in the past.
        keldon_time_copy(restart_date.p, expiry.p);
        move_back(restart_date.p, bot->restart_delta);
        keldon_time_copy(run_date.p, expiry.p);
        move_back(run_date.p, bot->renewal_delta);
    }
    // When the server is not running, finding the stored certificate is enough: no name is
    // required and no order is queued.
    if (!running) {
        return 1;
    }
    if (keldon_array_count(names) == 0) {
        keldon_conf_report(c, KELDON_SEVERITY_ERROR, KELDON_MSG_ACME_NO_NAME);
        return 0;
    }
    bool ok = true;
    // Stops at the first name that is refused, and the ok tests that follow then skip the
    // remaining steps. A single report covers a failure in any of them.
    for (uint32_t i = 0, n = keldon_array_count(names); ok && i < n; ++i) {
        ok = keldon_acme_order_add_name(
            &order, keldon_string_cstr(static_cast<keldon_string*>(keldon_array_get(names, i))));
    }
    ok = ok && keldon_acme_order_set_restart_date(&order, restart_date.p) &&
         keldon_acme_order_set_run_date(&order, run_date.p) &&
         (!stored || keldon_acme_order_set_cert_expiry(&order, expiry.p));
    if (ok) {
        // Unknown words fall back to a default instead of failing: automatic for http01, manual
        // for dns01. So "auto" given for dns01 still means manual.
        order.http01.mode = http_mode == "disabled" ? KELDON_ACME_MODE_DISABLED
                            : http_mode == "manual" ? KELDON_ACME_MODE_MANUAL
                                                    : KELDON_ACME_MODE_AUTO;
        order.dns01.mode = dns_mode == "disabled" ? KELDON_ACME_MODE_DISABLED : KELDON_ACME_MODE_MANUAL;
        order.retry_delta = bot->retry_delta;
        ok = keldon_acme_bot_queue_order(bot, &order, key_copy.c_str(), cert_copy.c_str());
    }
    if (!ok) {
        keldon_conf_report(c, KELDON_SEVERITY_ERROR, KELDON_MSG_ACME_ORDER);
        return 0;
    }
    return 1;
}

}  // namespace

// A repeated call keeps the existing list and ignores the pool it is given. The list gets its own
// mutex, the one build_entry locks to append. New entries are allocated from the list's pool,
// which must therefore last as long as they do.
int keldon_tls_ctx_list_create(keldon_mempool* pool) noexcept {
    if (keldon_tls_ctx_list != nullptr) {
        return 1;
    }
    keldon_tls_ctx_list =
        keldon_array_new(pool, KELDON_OBJ_OWN_MUTEX, keldon_ssl_ctx_entry_free, keldon_ssl_ctx_entry_visit);
    return keldon_tls_ctx_list != nullptr;
}

// Accepts null and entries whose name or chain was never set. The entry's memory goes last, back
// to the pool recorded in it, because the other releases still read its fields.
int keldon_ssl_ctx_entry_free(void* item) noexcept {
    auto* e = static_cast<keldon_ssl_ctx_entry*>(item);
    if (e == nullptr) {
        return 1;
    }
    if (e->name != nullptr) {
        keldon_object_release(e->name);
    }
    if (e->chain != nullptr) {
        keldon_object_release(e->chain);
    }
    keldon_tls_ctx_free(&e->tls);
    keldon_mempool_free(e->pool, e);
    return 1;
}

// Presents the two objects an entry refers to, and stops if the visit of the name returns 0.
int keldon_ssl_ctx_entry_visit(void* item, keldon_visitor* visitor) noexcept {
    auto* e = static_cast<keldon_ssl_ctx_entry*>(item);
    if (e == nullptr) {
        return 1;
    }
    return keldon_object_visit_item(e->name, visitor) && keldon_object_visit_item(e->chain, visitor);
}

// Translates the profile name, in any letter case, into ciphers, switched-off protocols and cipher
// order; an unknown name acts as "standard". When *ciphers is set, profile->ciphers points into
// it, so the caller must keep that string while using the profile. When it is null, the list is a
// constant or null.
int keldon_tls_read_profile(keldon_conf_cursor* c, keldon_tls_profile* profile,
                            keldon_string** ciphers) noexcept {
    if (c == nullptr || profile == nullptr || ciphers == nullptr) {
        return fail(EINVAL);
    }
    *ciphers = nullptr;
    try {
        std::string name = read_string(c, "securelayer/profile", "standard");
        const char* list = KELDON_TLS_STANDARD_CIPHERS;
        bool tls10 = false;
        bool tls11 = false;
        bool tls12 = true;
        bool tls13 = true;
        int32_t order = 0;
        std::string custom;
        if (strcasecmp(name.c_str(), "custom") == 0) {
            custom = read_string(c, "securelayer/custom/ciphers", KELDON_TLS_STANDARD_CIPHERS);
            order = read_bool(c, "securelayer/custom/servercipherorder", 0);
            // SSL 3.0 is never enabled: asking for it gives TLS 1.0.
            tls10 = read_bool(c, "securelayer/custom/protocols/ssl30", 0) |
                    read_bool(c, "securelayer/custom/protocols/tls10", 0);
            tls11 = read_bool(c, "securelayer/custom/protocols/tls11", 0);
            tls12 = read_bool(c, "securelayer/custom/protocols/tls12", 1);
            tls13 = read_bool(c, "securelayer/custom/protocols/tls13", 1);
            list = nullptr;
        } else if (strcasecmp(name.c_str(), "old") == 0 || strcasecmp(name.c_str(), "ssl3") == 0) {
            list = KELDON_TLS_COMPATIBLE_CIPHERS;
            tls10 = tls11 = true;
            order = 1;
        } else if (strcasecmp(name.c_str(), "modern") == 0) {
            // Leaves TLS 1.3 as the only protocol, and a null list, since there is no cipher
            // choice to pass on.
            list = nullptr;
            tls12 = false;
        }
        // Copies the custom list out of the local std::string, which ends with this block. An
        // empty custom list leaves profile->ciphers null.
        if (list == nullptr && !custom.empty()) {
            *ciphers = keldon_string_create(custom.c_str());
            if (*ciphers == nullptr) {
                return 0;
            }
            list = keldon_string_cstr(*ciphers);
        }
        profile->ciphers = list;
        // A set bit switches a protocol off. The standard profile gives 2 + 4 + 8 + 16 = 30,
        // "modern" adds 32 for 62, and "old" keeps just the 6 of the SSL versions.
        profile->protocols_off = kOffSsl | (tls10 ? 0 : kOffTls10) | (tls11 ? 0 : kOffTls11) |
                                 (tls12 ? 0 : kOffTls12) | (tls13 ? 0 : kOffTls13);
        profile->server_cipher_order = order;
        return 1;
    } catch (const std::bad_alloc&) {
        return fail(ENOMEM);
    }
}

// A result of 1 with a null entry is valid: the host names no certificate, or its ACME certificate
// is not stored yet. *acme separates the two, as it is 1 only when the ACME part succeeded. A
// result of 0 means that the settings could not be applied.
int keldon_conf_read_host_certificate(keldon_conf_cursor* c, void* /*ignored*/, keldon_array* acme_names,
                                      keldon_acme_bot* bot, keldon_ssl_ctx_entry** entry, int32_t* sni,
                                      int32_t running, int32_t* acme,
                                      int32_t accept_cleartext_default) noexcept {
    if (c == nullptr || entry == nullptr || sni == nullptr || acme == nullptr) {
        return fail(EINVAL);
    }
    *entry = nullptr;
    *sni = 1;
    *acme = 0;
    try {
        int result = 1;
        std::string type = read_string(c, "certificatetype", "store");
        std::string cert_name;
        if (type == "store") {
            cert_name = read_string(c, "certificate", nullptr);
        } else if (type == "acme") {
            acme_certificate found;
            if (keldon_conf_enter_existing(c, "acme", 0)) {
                result = prepare_acme(c, acme_names, bot, running, &found);
                // The cursor must be back on the host before build_entry, which reads the
                // "securelayer" settings relative to it.
                keldon_conf_leave(c);
            } else {
                result = prepare_acme(c, acme_names, bot, running, &found);
            }
            *acme = result;
            // An order can be queued before a first certificate exists; there is then nothing to
            // load and the entry stays null.
            if (result && !found.chain_file.empty()) {
                result = build_entry(c, found.path, found.key_file, found.chain_file,
                                     accept_cleartext_default, entry);
            }
        } else {
            keldon_conf_report(c, KELDON_SEVERITY_CRITICAL, KELDON_MSG_BAD_CERTTYPE);
            result = 0;
        }
        // Only the "store" type sets cert_name, so ACME hosts skip this part, as do hosts of that
        // type without a certificate name.
        if (result && !cert_name.empty()) {
            int32_t cert = find_named(c, "root/certificates/certs/cert", cert_name);
            if (cert >= 0) {
                std::string base = "root/certificates/certs/cert@" + std::to_string(cert);
                std::string chain_file = text_at(c, base + "/file");
                int32_t pkey = -1;
                if (chain_file.empty()) {
                    keldon_conf_report(c, KELDON_SEVERITY_CRITICAL, KELDON_MSG_BAD_CERT_NAME);
                    result = 0;
                } else {
                    // The certificate refers to its private key by name, so the key is looked up
                    // in a second list, and its index then gives the path of its file.
                    pkey = find_named(c, "root/certificates/pkeys/pkey", text_at(c, base + "/pkey"));
                    if (pkey < 0) {
                        keldon_conf_report(c, KELDON_SEVERITY_CRITICAL, KELDON_MSG_CERT_BAD_PKEY);
                        result = 0;
                    }
                }
                if (result) {
                    std::string key_file =
                        text_at(c, "root/certificates/pkeys/pkey@" + std::to_string(pkey) + "/file");
                    // The entry takes the configured certificate name here, whereas an ACME entry
                    // is named by the path of its stored file.
                    result = build_entry(c, cert_name, key_file, chain_file, accept_cleartext_default, entry);
                }
            } else {
                // A name that matches no stored certificate must not leave the host serving
                // clear text on its secure port.
                keldon_conf_report(c, KELDON_SEVERITY_CRITICAL, KELDON_MSG_BAD_CERT_NAME);
                result = 0;
            }
        }
        *sni = read_bool(c, "securelayer/snienabled", 1);
        return result;
    } catch (const std::bad_alloc&) {
        return fail(ENOMEM);
    }
}
