// Private keys of the key store: the key drop-down, the key list's rows, the key form
// (generate or import), the delete form of keys and certificates, and the key's facts; the
// references to keys, certificates and ACME accounts.
#include "console/keys.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "certs/cert.h"
#include "certs/certinfo.h"
#include "certs/keygen.h"
#include "console/console.h"
#include "console/detail/text.h"
#include "console/detail/views.h"
#include "console/detail/widgets.h"
#include "console/dropdowns.h"
#include "console/forms.h"
#include "runtime/array.h"
#include "runtime/context.h"
#include "runtime/string.h"
#include "server/cmdline.h"
#include "server/helpers.h"

using keldon::detail::console_has;
using keldon::detail::console_text;
using keldon::detail::held;
using keldon::detail::put;
using keldon::detail::take;
using keldon::detail::view;
using std::string;

using kstr = held<keldon_string>;

namespace {

constexpr const char* kWsslpkeysChain[] = {"wsslpkeys", "wdropdown", "wtext", "wobject"};
constexpr const char* kWsslpkeyitemChain[] = {"wsslpkeyitem", "wlistitem", "wobject"};
constexpr const char* kWsslpkeyitemautoformChain[] = {"wsslpkeyitemautoform", "wlistitemautoform",
                                                      "wautoform", "wform", "wobject"};
constexpr const char* kWsslpkeycertdellistitemformChain[] = {
    "wsslpkeycertdellistitemform", "wdellistitemform", "wautoform", "wform", "wobject"};
constexpr const char* kWsslpkeydumpChain[] = {"wsslpkeydump", "wobject"};

// The path of a key without its position: appending 0 gives "root/certificates/pkeys/pkey@0". It
// has no leading slash, the form in which the lookups below use their paths.
constexpr const char* kKeyNames = "root/certificates/pkeys/pkey@";

// ---- wsslpkeys ------------------------------------------------------------------------------

void wsslpkeys_build(keldon_wobject* w, const keldon_wargs* args) noexcept {
    // The base builder does the work and calls back for the options, which come from the names in
    // the key store at the time of building.
    keldon_wdropdown_build_with(
        w, args, [](keldon_wdropdown* d) { keldon::detail::add_name_options(d, kKeyNames); }, nullptr);
}

// ---- wsslpkeyitem ---------------------------------------------------------------------------

keldon_array* wsslpkeyitem_captions(keldon_wlistitem*) noexcept {
    return keldon::detail::caption_array({"name", "type"});
}

// Extends the base's values by the key's description for the "type" column, and settles whether
// the row may offer a delete button. keldon_wrefitem_action_buttons relies on that second effect.
keldon_array* wsslpkeyitem_values(keldon_wlistitem* item) noexcept {
    keldon_array* out = keldon_wlistitem_values(item);
    try {
        string file = take(item->conf_get(item, "file", nullptr));
        // A key without a file gets no description, so its array stays one string shorter.
        if (out != nullptr && !file.empty()) {
            keldon::detail::push_text(out, take(keldon_cert_key_description(file.c_str())));
        }
        string name = take(item->conf_get(item, "name", nullptr));
        // One certificate or account that names the key is enough to make it undeletable. The
        // factory starts with 0, so no delete button is offered before this has run.
        keldon_wcast<keldon_wrefitem>(item)->deletable = keldon_console_key_references(name) == 0 ? 1 : 0;
    } catch (...) {
    }
    return out;
}

// ---- the key form -----------------------------------------------------------------------------

void go_back(keldon_wobject* w) {
    // Goes to the return path that the form carries; callers clear the session values before they
    // come here.
    w->redirect(w, keldon_string_cstr(keldon_wcast<keldon_wform>(w)->retpath), nullptr);
}

// The first widget of the subtree with that name, or null.
keldon_wobject* named_widget(keldon_wobject* w, std::string_view name) {
    // The widget itself is tested before its children, and a branch is searched to its end before
    // the next, so the first match in document order wins.
    if (view(w->name) == name) {
        return w;
    }
    for (uint32_t i = 0; i < keldon::detail::child_count(w); ++i) {
        if (keldon_wobject* found = named_widget(keldon::detail::child_at(w, i), name)) {
            return found;
        }
    }
    return nullptr;
}

// The key the form asks for: generated from "$type" or parsed from "$contents", whose
// text is never kept: the field is emptied and its session value dropped at each attempt.
EVP_PKEY* key_of_form(keldon_wobject* w) {
    // Reads the choice from the session: "1" imports the pasted text, other values, and the
    // default "0", generate a key. The result may be null, and the caller has to free it.
    string path = keldon::detail::path_of(w);
    string action = keldon::detail::session_text(path + "/$action", "0");
    if (action == "1") {
        string contents_path = path + "/$action/1Pane/$contents";
        string text = keldon::detail::session_text(contents_path, "");
        // The stored text goes before the parsing, so that a text which fails to parse is gone
        // from the session as well.
        keldon_console_session_clear_path(contents_path.c_str());
        keldon_wobject* field = named_widget(w, "$contents");
        // The name alone doesn't prove the type, so isa is asked before the cast. Without such a
        // field this step is skipped and the parsing goes on.
        if (field != nullptr && field->isa(field, "wtext")) {
            auto* t = keldon_wcast<keldon_wtext>(field);
            t->set_value(t, "");
        }
        EVP_PKEY* key = keldon_cert_load_key_pem(text.c_str());
        // The text may hold a key: its copy goes before the memory is given back.
        OPENSSL_cleanse(text.data(), text.size());
        return key;
    }
    string type = keldon::detail::session_text(path + "/$action/0Pane/$type", "");
    if (type.compare(0, 3, "dsa") == 0) {
        return keldon_cert_generate_key(0, 0);
    }
    if (type.compare(0, 2, "ec") == 0) {
        // The size follows the two letters: "ec384" gives 384 and plain "ec" gives 256.
        int bits = type.size() > 2 ? static_cast<int>(std::strtol(type.c_str() + 2, nullptr, 10)) : 256;
        return keldon_cert_generate_key(KELDON_CERT_KEY_EC, bits);
    }
    // What is neither "dsa" nor "ec" ends up here as RSA, with the size read from the fourth
    // character on: "rsa2048" gives 2048. An empty type gives 1024.
    int bits = type.size() >= 3 ? static_cast<int>(std::strtol(type.c_str() + 3, nullptr, 10)) : 1024;
    return keldon_cert_generate_key(KELDON_CERT_KEY_RSA, bits);
}

// The page that holds the item's list: form, item, list, page.
keldon_wobject* list_page_of(keldon_wobject* w) {
    keldon_wobject* p = w->parent;
    // The first step reached the item; two more lead to the list and the page. A form nested less
    // deeply gives null, which callers have to test.
    for (int i = 0; i < 2 && p != nullptr; ++i) {
        p = p->parent;
    }
    return p;
}

int wsslpkeyitemautoform_handle_page(keldon_wobject* w) noexcept {
    auto* f = keldon_wcast<keldon_wautoform>(w);
    try {
        // Asked before anything is saved, because saving a new key creates the element and would
        // make it look like an edit.
        bool editing = w->conf_exists(w, nullptr) != 0;
        // A child that has dealt with the request ends the handling here, before the form's own
        // buttons are looked at.
        if (keldon::detail::form_children_handled(w)) {
            return 1;
        }
        if (keldon_wbutton_pressed(keldon_wcast<keldon_wautoform>(w)->ok_button) && w->validate(w)) {
            // Old messages are dropped so that the reason shown by keldon_console_creation_failed
            // comes from this attempt.
            keldon_cert_clear_errors();
            // A key change asks for no restart.
            f->restart = 0;
            if (editing) {
                // The old name has to be read before the base handler saves the form; afterwards
                // the configuration holds the new one.
                string old_name = take(w->conf_get(w, "name", nullptr));
                keldon_wautoform_handle_page(w);
                string new_name = take(w->conf_get(w, "name", nullptr));
                if (new_name != old_name) {
                    // Certificates and accounts refer to a key by its name, so both groups have to
                    // follow a rename, or they would name a key that no longer exists.
                    keldon_conf_rename_references("/root/certificates/certs/cert@", "/pkey", old_name.c_str(),
                                                  new_name.c_str(), nullptr, nullptr);
                    keldon_conf_rename_references("/root/certificates/acme/accounts/account@", "/pkey",
                                                  old_name.c_str(), new_name.c_str(), nullptr, nullptr);
                }
                if (keldon_wobject* page = list_page_of(w)) {
                    // The page above the list keeps session values too; they are dropped so that
                    // it doesn't go on with those from before the change.
                    page->session_clear(page);
                }
                return 1;
            }
            EVP_PKEY* key = key_of_form(w);
            // The key is written to its file before the configuration is touched, so a failure
            // leaves no entry without a key. The key object is freed in both cases, and
            // EVP_PKEY_free accepts null.
            kstr file(key != nullptr ? keldon_cert_save_key(key) : nullptr);
            EVP_PKEY_free(key);
            if (file.p == nullptr) {
                // After a failure control runs on to the form's ordinary handling below, so the
                // form comes back with the error and nothing is redirected.
                keldon_console_creation_failed(w, "@key_creation_failed");
            } else {
                // The initial values and the fields are saved first, then the file name is added
                // to the same element. The session is cleared last, once the fields have been
                // stored.
                keldon_wautoform_apply_init_values(f);
                w->save_children(w);
                keldon::detail::console_write(keldon::detail::data_path_of(w) + "/file", string(view(file.p)),
                                              keldon_wobject_notify_flag(w));
                w->session_clear(w);
                if (keldon_wobject* page = list_page_of(w)) {
                    page->session_clear(page);
                }
                go_back(w);
                return 1;
            }
        }
        if (keldon_wbutton_pressed(keldon_wcast<keldon_wautoform>(w)->cancel_button)) {
            // Cancel drops what was typed and stores nothing.
            w->session_clear(w);
            go_back(w);
            return 1;
        }
        return keldon_wform_handle_page(w);
    } catch (...) {
        // The request counts as handled, so no other handler takes it up after a failure halfway.
        return 1;
    }
}

// ---- wsslpkeydump ---------------------------------------------------------------------------

void wsslpkeydump_render(keldon_wobject* w) noexcept {
    w->open_dir(w);
    // The opening and closing tags stand outside the try block, so the element is closed even if
    // reading the key fails. A parent without a file gives an empty block.
    put(w, "<PRE DIR=\"LTR\">");
    if (w->parent != nullptr) {
        try {
            string file = take(w->parent->conf_get(w->parent, "file", nullptr));
            if (!file.empty()) {
                // The key's facts, never the key itself.
                string facts = take(keldon_cert_key_description(file.c_str()));
                string fingerprint = take(keldon_cert_key_fingerprint(file.c_str()));
                // The fingerprint is optional: if it can't be had, the description stands alone.
                if (!fingerprint.empty()) {
                    facts += "\nSHA-256 " + fingerprint;
                }
                keldon_wobject_escaped_write(w->request, facts.c_str());
            }
        } catch (...) {
        }
    }
    put(w, "</PRE>");
    w->close_dir(w);
}

}  // namespace

// ---- factories ------------------------------------------------------------------------------

void keldon_wsslpkeys_factory(keldon_wobject* w) noexcept {
    keldon_wdropdown_factory(w);
    w->build_children = wsslpkeys_build;
    w->isa = keldon_wisa<kWsslpkeysChain>;
}

void keldon_wsslpkeyitem_factory(keldon_wobject* w) noexcept {
    keldon_wlistitem_factory(w);
    w->isa = keldon_wisa<kWsslpkeyitemChain>;
    // The cast means that the object made for this type has to be a keldon_wrefitem, as the
    // deletable flag lies beyond the plain list item.
    auto* item = keldon_wcast<keldon_wrefitem>(w);
    item->deletable = 0;
    item->captions = wsslpkeyitem_captions;
    item->values = wsslpkeyitem_values;
    item->action_buttons = keldon_wrefitem_action_buttons;
    item->action_count = keldon_wrefitem_action_count;
}

void keldon_wsslpkeyitemautoform_factory(keldon_wobject* w) noexcept {
    keldon_wlistitemautoform_factory(w);
    w->handle_page = wsslpkeyitemautoform_handle_page;
    w->isa = keldon_wisa<kWsslpkeyitemautoformChain>;
}

void keldon_wsslpkeycertdellistitemform_factory(keldon_wobject* w) noexcept {
    keldon_wdellistitemform_factory(w);
    w->handle_page = keldon_wsslpkeycertdellistitemform_handle_page;
    w->isa = keldon_wisa<kWsslpkeycertdellistitemformChain>;
}

void keldon_wsslpkeydump_factory(keldon_wobject* w) noexcept {
    keldon_wobject_factory(w);
    w->render = wsslpkeydump_render;
    // The same function serves both hooks, so the dump looks alike in a full rendering and in one
    // of the content alone.
    w->render_content = wsslpkeydump_render;
    w->isa = keldon_wisa<kWsslpkeydumpChain>;
}

// ---- shared by the rows of keys, certificates and ACME accounts -------------------------------

keldon_array* keldon_wrefitem_action_buttons(keldon_wlistitem* item) noexcept {
    // Called for its effect on deletable and not for the strings; the flag read below would
    // otherwise be out of date.
    held<keldon_array> values(item->values(item));
    keldon_array* a = keldon_array_new(keldon_thread_pool(), KELDON_OBJ_UNREGISTERED, nullptr, nullptr);
    if (a != nullptr) {
        keldon_array_append(a, item->edit_button);
        // A key, certificate or account in use passes null in the second place, while the action
        // count stays at two.
        keldon_array_append(a,
                            keldon_wcast<keldon_wrefitem>(item)->deletable ? item->delete_button : nullptr);
    }
    return a;
}

int32_t keldon_wrefitem_action_count(keldon_wlistitem*) noexcept {
    return 2;
}

void keldon_console_creation_failed(keldon_wobject* w, const char* expression) noexcept {
    // The error is set before the detail is sought, so it stands even when no string can be made
    // for the reason.
    w->set_error(w, expression);
    kstr reason(keldon_string_create(nullptr));
    if (reason.p != nullptr) {
        keldon_cert_error_text(reason.p);
        keldon_wobject_set_error_detail(w, keldon_string_cstr(reason.p));
    }
}

// ---- references -----------------------------------------------------------------------------

uint32_t keldon_conf_rename_references(const char* prefix, const char* sub, const char* name,
                                       const char* new_name, const char* filter_sub,
                                       const char* filter_value) noexcept {
    // Counts the numbered elements whose sub-element holds the name and, given a new name,
    // rewrites them on the way. With new_name null it changes nothing, which is how the reference
    // counters below use it.
    uint32_t count = 0;
    try {
        // The cursor's paths are absolute without the leading slash.
        string base = prefix[0] == '/' ? string(prefix + 1) : string(prefix);
        for (uint32_t n = 0;; ++n) {
            string element = base + std::to_string(n);
            // The first missing number ends the walk, so elements have to be numbered from 0
            // without gaps: with 0, 1 and 3 present, 3 is not visited.
            if (!console_has(element)) {
                break;
            }
            // The filter applies when both of its parts are given. An element that fails it is
            // passed over, but the walk goes on.
            if (filter_sub != nullptr && filter_value != nullptr &&
                console_text(element + filter_sub) != filter_value) {
                continue;
            }
            string path = element + sub;
            // The existence test keeps an element that lacks the sub-element from matching an
            // empty name.
            if (console_has(path) && console_text(path) == name) {
                ++count;
                if (new_name != nullptr) {
                    keldon::detail::console_write(path, new_name, 1);
                }
            }
        }
    } catch (...) {
    }
    return count;
}

std::optional<std::string> keldon_pkey_file_by_name(const std::string& name) {
    for (uint32_t n = 0;; ++n) {
        string element = kKeyNames + std::to_string(n);
        // A missing name ends the search, which gives nullopt. A key that is found gives its file
        // text, so the two outcomes stay distinct even if that text is empty. With equal names the
        // lowest position wins.
        if (!console_has(element + "/name")) {
            return std::nullopt;
        }
        if (console_text(element + "/name") == name) {
            return console_text(element + "/file");
        }
    }
}

uint32_t keldon_console_key_references(const std::string& name) {
    // Adds up both kinds of users: one certificate and two accounts with this key give 3.
    return keldon_conf_rename_references("/root/certificates/certs/cert@", "/pkey", name.c_str(), nullptr,
                                         nullptr, nullptr) +
           keldon_conf_rename_references("/root/certificates/acme/accounts/account@", "/pkey", name.c_str(),
                                         nullptr, nullptr, nullptr);
}

uint32_t keldon_console_certificate_references(const std::string& name) {
    // A host counts if its certificate type is "store", so a name left over under another type
    // doesn't hold the certificate. Console elements are counted without such a condition.
    return keldon_conf_rename_references("/root/server/host@", "/certificate", name.c_str(), nullptr,
                                         "/certificatetype", "store") +
           keldon_conf_rename_references("/root/console@", "/certificate", name.c_str(), nullptr, nullptr,
                                         nullptr);
}

uint32_t keldon_console_account_references(const std::string& name) {
    // The same rule for accounts: a host counts while its certificate type is "acme", even if the
    // account name is still there under another type.
    return keldon_conf_rename_references("/root/server/host@", "/acme/account", name.c_str(), nullptr,
                                         "/certificatetype", "acme");
}

std::string keldon_console_cert_not_after(const std::string& date) {
    string digits;
    for (char c : date) {
        if (c != '-') {
            digits += c;
        }
    }
    // A date written as year-month-day loses its two dashes, which leaves eight digits; the suffix
    // adds the last second of that day in UTC, fifteen characters in all. Nothing but dashes is
    // removed, so the caller has to pass a valid date.
    return digits + "235959Z";
}

int keldon_wsslpkeycertdellistitemform_handle_page(keldon_wobject* w) noexcept {
    keldon_wobject* item = w->parent;
    // Without a press of OK, or without an item above the form, there is nothing to delete and the
    // plain form handler takes over.
    if (!keldon_wbutton_pressed(keldon_wcast<keldon_wautoform>(w)->ok_button) || item == nullptr) {
        return keldon_wautoform_handle_page(w);
    }
    try {
        // The list offers no delete button for an item in use; a delete posted anyway
        // would leave its users naming nothing.
        string name = take(item->conf_get(item, "name", nullptr));
        // One handler serves three kinds of item, each with its own users. What is neither a
        // certificate nor an account counts as a key.
        uint32_t uses = item->isa(item, "wsslcertitem")       ? keldon_console_certificate_references(name)
                        : item->isa(item, "wacmeaccountitem") ? keldon_console_account_references(name)
                                                              : keldon_console_key_references(name);
        if (uses > 0) {
            go_back(w);
            return 1;
        }
        // The file name is read and the file removed while the item still exists, because the base
        // handler called at the end deletes the element that holds it.
        string file = take(item->conf_get(item, "file", nullptr));
        // Only a file of the store itself: a name never leads out of the folder.
        if (!file.empty() && file.find('/') == string::npos && file != "." && file != ".." &&
            keldon_keystore_folder != nullptr) {
            // The folder and the name are joined without a separator, so the folder's text has to
            // end in a slash. The result of unlink is not looked at: a file already gone doesn't
            // keep the entry from being deleted.
            string path = string(view(keldon_keystore_folder)) + file;
            unlink(path.c_str());
        }
    } catch (...) {
    }
    return keldon_wdellistitemform_handle_page(w);
}
