// Certificates of the key store: the certificate drop-down, the certificate list's rows,
// the certificate form (a CA-signed chain or a self-signed certificate), the signing
// request page, the certificate's facts and dump, and the country drop-down.
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <string>
#include <vector>

#include "certs/cert.h"
#include "certs/certinfo.h"
#include "certs/keygen.h"
#include "console/console.h"
#include "console/detail/text.h"
#include "console/detail/views.h"
#include "console/detail/widgets.h"
#include "console/dropdowns.h"
#include "console/fields.h"
#include "console/forms.h"
#include "console/keys.h"
#include "http/ip.h"
#include "runtime/array.h"
#include "runtime/context.h"
#include "runtime/string.h"
#include "server/helpers.h"
#include "server/idn.h"

using keldon::detail::console_has;
using keldon::detail::console_text;
using keldon::detail::held;
using keldon::detail::put;
using keldon::detail::session_text;
using keldon::detail::take;
using keldon::detail::view;
using std::string;

using kstr = held<keldon_string>;
using karray = held<keldon_array>;

namespace {

// Each chain lists a class's own name first, then its bases from nearest to farthest, ending in
// wobject. The factories below plug these arrays into keldon_wisa, so a class that gets a
// different base needs its chain changed along with the base factory it calls.
constexpr const char* kWsslcertChain[] = {"wsslcert", "wdropdown", "wtext", "wobject"};
constexpr const char* kWsslcertitemChain[] = {"wsslcertitem", "wlistitem", "wobject"};
constexpr const char* kWsslcertautoformChain[] = {"wsslcertautoform", "wlistitemautoform", "wautoform",
                                                  "wform", "wobject"};
constexpr const char* kWsslcsrautoformChain[] = {"wsslcsrautoform", "wautoform", "wform", "wobject"};
constexpr const char* kWsslcsrChain[] = {"wsslcsr", "wtext", "wobject"};
constexpr const char* kWsslcertinfoChain[] = {"wsslcertinfo", "wtext", "wobject"};
constexpr const char* kWsslcertdumpChain[] = {"wsslcertdump", "wobject"};
constexpr const char* kWcountrycodeChain[] = {"wcountrycode", "wdropdown", "wtext", "wobject"};

// ISO 3166-1 alpha-2 codes as the certificate forms offer them, in pairs.
constexpr const char* kCountryCodes =
    "ADAEAFAGAIALAMANAOAQARASATAUAWAXAZBABBBDBEBFBGBHBIBJBMBNBOBRBSBTBVBWBYBZCACCCDCFCGCHCICKCLCMCNCOCRCUCVCX"
    "CY"
    "CZDEDJDKDMDODZECEEEGEHERESETFIFJFKFMFOFRGAGBGDGEGFGGGHGIGLGMGNGPGQGRGSGTGWGYHKHMHNHRHTHUIDIEILINIOIQIRIS"
    "IT"
    "JMJOJPKEKGKHKIKMKNKPKRKWKYKZLALBLCLILKLRLSLTLULVLYMAMCMDMGMHMKMLMMMNMOMPMQMRMSMTMUMVMWMXMYMZNANCNENFNGNI"
    "NL"
    "NONPNRNUNZOMPAPEPFPGPHPKPLPMPNPRPSPTPWPYQARERORSRURWSASBSCSDSESGSHSISJSKSLSMSNSOSRSSSTSVSYSZTCTDTFTGTHTJ"
    "TK"
    "TLTMTNTOTRTTTVTWTZUAUGUMUSUYUZVAVCVEVGVIVNVUWFWSYEYTZAZMZW";

// Prefix of the certificate entries in the configuration. It ends in "@" because an index follows,
// as in cert@0 for the first entry.
constexpr const char* kCertNames = "root/certificates/certs/cert@";

// Sends the browser to the return path stored in the form. The cast means that w has to be a form
// widget, which both callers in the certificate form's page handler guarantee.
void go_back(keldon_wobject* w) {
    w->redirect(w, keldon_string_cstr(keldon_wcast<keldon_wform>(w)->retpath), nullptr);
}

// Looks only at the name of the first key entry, pkey@0. If that entry has no name, the store
// counts as having no keys, and both form pages below redirect instead of showing a form that
// could not sign anything.
bool no_key_configured() {
    return !console_has("root/certificates/pkeys/pkey@0/name");
}

// ---- wsslcert -------------------------------------------------------------------------------

void wsslcert_build(keldon_wobject* w, const keldon_wargs* args) noexcept {
    // The options come from the names of the configured certificates, so the list follows the
    // configuration and not a fixed table.
    keldon_wdropdown_build_with(
        w, args, [](keldon_wdropdown* d) { keldon::detail::add_name_options(d, kCertNames); }, nullptr);
}

void wsslcert_render(keldon_wobject* w) noexcept {
    // The children have to be built first, because building is what fills the options counted
    // below.
    w->build_children(w, nullptr);
    auto* d = keldon_wcast<keldon_wdropdown>(w);
    // With at least one certificate this is an ordinary drop-down. With none, the user gets a
    // message and a link that creates the first certificate, cert@0, since an empty list would
    // offer nothing to choose.
    if (keldon_strmap_count(d->options) > 0) {
        keldon_wdropdown_render(w);
        return;
    }
    keldon::detail::render_no_items(w, "wsslcert", "@no_certificates", "/certificates/certs/cert@0/edit",
                                    "@create_certificate");
}

int wsslcert_validate(keldon_wobject* w) noexcept {
    // Builds the options before checking, as rendering does, and then leaves the verdict to the
    // plain text check.
    w->build_children(w, nullptr);
    return keldon_wtext_validate(w);
}

// ---- wsslcertitem -----------------------------------------------------------------------------

keldon_array* wsslcertitem_values(keldon_wlistitem* item) noexcept {
    // The base class collects the row's values first. The rest only decides whether the row may be
    // deleted, so a failure there still returns the values.
    keldon_array* out = keldon_wlistitem_values(item);
    try {
        string name = take(item->conf_get(item, "name", nullptr));
        // A certificate can be deleted only while nothing refers to it. If reading the name or
        // counting throws, the flag keeps its earlier value, which the factory sets to 0.
        keldon_wcast<keldon_wrefitem>(item)->deletable =
            keldon_console_certificate_references(name) == 0 ? 1 : 0;
    } catch (...) {
    }
    return out;
}

// ---- names and addresses ------------------------------------------------------------------------

struct subject {
    // Both arrays are owned by their holders and go away with the struct. Code that passes on
    // names.p or ips.p only lends them for the call.
    karray names;
    karray ips;
    // Stays false until parse_subject has converted everything and found at least one entry, so
    // callers need to test only this flag.
    bool ok = false;
};

// The blank-separated names and addresses of the text, addresses as keldon_ip objects.
void parse_subject(const string& text, subject* s) {
    // Addresses arrive as text in this temporary array and are converted one by one into the
    // objects that the certificate functions take.
    karray addresses(keldon::detail::new_string_array());
    s->names.p = keldon::detail::new_string_array();
    s->ips.p =
        keldon_array_new(keldon_thread_pool(), KELDON_OBJ_UNREGISTERED, keldon_object_release, nullptr);
    // Leaves early with ok still false when an array could not be created or the text does not
    // parse.
    if (addresses.p == nullptr || s->names.p == nullptr || s->ips.p == nullptr ||
        !keldon_console_parse_ips_and_names(text.c_str(), s->names.p, addresses.p)) {
        return;
    }
    for (uint32_t i = 0, n = keldon_array_count(addresses.p); i < n; ++i) {
        keldon_ip* ip = keldon_ip_create();
        // One bad address rejects the whole subject. The arrays may then be partly filled, which
        // is why callers must look at ok before using them.
        if (ip == nullptr || !keldon_ip_parse(ip, keldon_string_cstr(static_cast<keldon_string*>(
                                                      keldon_array_get(addresses.p, i))))) {
            if (ip != nullptr) {
                keldon_object_release(ip);
            }
            return;
        }
        // Once appended, the address belongs to the array, whose release function frees it. If the
        // append fails it still belongs to this function and is released here.
        if (!keldon_array_append(s->ips.p, ip)) {
            keldon_object_release(ip);
            return;
        }
    }
    s->ok = keldon_array_count(s->names.p) + keldon_array_count(s->ips.p) > 0;
}

// Turns an empty field into null, so that an omitted part is passed as absent and not as an empty
// text. The result points into s and is valid only while s lives unchanged.
const char* or_null(const string& s) {
    return s.empty() ? nullptr : s.c_str();
}

// ---- wsslcertautoform ---------------------------------------------------------------------------

// The chain the add form asks for, or null.
keldon_array* chain_of_form(keldon_wobject* w) {
    string path = keldon::detail::path_of(w);
    // The form's entries are read from the session, because a new certificate has nothing saved
    // yet. The key is chosen by name and resolved to its file, which both branches need.
    auto file = keldon_pkey_file_by_name(session_text(path + "/pkey", ""));
    string type = session_text(path + "/$type", "0");
    if (!file || file->empty()) {
        return nullptr;
    }
    // Type 0 is the pasted chain signed by an authority, type 1 the self-signed certificate. Each
    // has its fields under a pane of its own, and other values give null.
    if (type == "0") {
        string pane = path + "/$type/0Pane/";
        // The three boxes are joined with line breaks so that the END line of one certificate
        // cannot run into the BEGIN line of the next when a box lacks a final newline.
        string text = session_text(pane + "$cert0", "") + "\n" + session_text(pane + "$cert1", "") + "\n" +
                      session_text(pane + "$cert2", "");
        keldon_array* chain = keldon_cert_load_chain_pem(text.c_str());
        EVP_PKEY* key = keldon_cert_load_private_key(file->c_str());
        // The chain is accepted only if it belongs to the chosen key. The order of the tests keeps
        // a null chain or key from reaching the comparison.
        bool matches = chain != nullptr && key != nullptr && keldon_cert_check_key(chain, key);
        // The key was needed only for the comparison. EVP_PKEY_free accepts null, so a key that
        // failed to load needs no separate case.
        EVP_PKEY_free(key);
        // A chain that loaded but does not fit the key is still owned here, so it is released
        // before null is returned.
        if (!matches && chain != nullptr) {
            keldon_object_release(chain);
            chain = nullptr;
        }
        return chain;
    }
    if (type != "1") {
        return nullptr;
    }
    string pane = path + "/$type/1Pane/";
    auto field = [&](const char* name) { return session_text(pane + name, ""); };
    subject s;
    parse_subject(field("$commonname"), &s);
    // Without a usable name or address no certificate is made, and the null result leads the page
    // handler to report a failed creation.
    if (!s.ok) {
        return nullptr;
    }
    // The four-digit year: "2099-12-31" is an end in 2099, not in 1999.
    string not_after = keldon_console_cert_not_after(field("$validuntil"));
    string email = field("$email");
    string organization = field("$organization");
    string unit = field("$organizationunit");
    string country = field("$country");
    string locality = field("$locality");
    string state = field("$stateprovince");
    string digest = field("$signingalgorithm");
    // Empty optional fields go in as null. The end date goes in as text in any case. The new chain
    // belongs to the caller, which holds it in a karray.
    return keldon_cert_make_self_signed(file->c_str(), nullptr, or_null(email), or_null(organization),
                                        or_null(unit), or_null(country), or_null(locality), or_null(state),
                                        s.names.p, s.ips.p, or_null(digest), not_after.c_str());
}

int wsslcertautoform_handle_page(keldon_wobject* w) noexcept {
    auto* f = keldon_wcast<keldon_wautoform>(w);
    try {
        if (no_key_configured()) {
            // The path climbs three levels here but two in the request page's handler, so moving
            // either page in the description means adjusting its count.
            w->redirect(w, "/../../../nokeys", nullptr);
            return 1;
        }
        // Settled before anything is saved, because saving a new certificate creates the very
        // entry this test looks for.
        bool editing = w->conf_exists(w, nullptr) != 0;
        if (keldon::detail::form_children_handled(w)) {
            return 1;
        }
        // Validation runs only when OK was pressed. If it fails, control falls through to the
        // cancel test and then to the plain form handling at the end.
        if (keldon_wbutton_pressed(f->ok_button) && w->validate(w)) {
            // Drops errors left by earlier certificate work, so that they do not mix with those of
            // this attempt.
            keldon_cert_clear_errors();
            f->restart = 0;
            if (editing) {
                // The old name must be read before the base handler runs, since that handler saves
                // the form. Read afterwards, both names would be equal and the references would
                // keep pointing to the old one.
                string old_name = take(w->conf_get(w, "name", nullptr));
                keldon_wautoform_handle_page(w);
                string new_name = take(w->conf_get(w, "name", nullptr));
                if (new_name != old_name) {
                    // Hosts and the console refer to a certificate by name. When "web" becomes
                    // "web2", their entries have to follow, or they would name a certificate that
                    // no longer exists. Editing changes only the entry and never builds a new
                    // chain.
                    keldon_conf_rename_references("/root/server/host@", "/certificate", old_name.c_str(),
                                                  new_name.c_str(), nullptr, nullptr);
                    keldon_conf_rename_references("/root/console@", "/certificate", old_name.c_str(),
                                                  new_name.c_str(), nullptr, nullptr);
                }
                keldon::detail::clear_top_restart(w, true);
                return 1;
            }
            karray chain(chain_of_form(w));
            // The chain is written to its file before the configuration is touched. If either step
            // yields null, no entry is saved and the failure message follows.
            kstr file(chain.p != nullptr ? keldon_cert_save_chain(chain.p) : nullptr);
            if (file.p != nullptr) {
                keldon_wautoform_apply_init_values(f);
                w->save_children(w);
                // The form has no field for the file, so its path is added to the entry by hand.
                // The facts and the dump below find the certificate through this value.
                keldon::detail::console_write(keldon::detail::data_path_of(w) + "/file", string(view(file.p)),
                                              keldon_wobject_notify_flag(w));
                keldon::detail::clear_top_restart(w, true);
                go_back(w);
                return 1;
            }
            keldon_console_creation_failed(w, "@certificate_creation_failed");
        }
        if (keldon_wbutton_pressed(f->cancel_button)) {
            // Discards what was typed, so that reopening the form does not bring back the
            // abandoned entries from the session.
            w->session_clear(w);
            go_back(w);
            return 1;
        }
        return keldon_wform_handle_page(w);
    } catch (...) {
        return 1;
    }
}

// Adds only the check for a key to the ordinary form handling. A signing request has to be signed
// with a key, so the form makes no sense without one.
int wsslcsrautoform_handle_page(keldon_wobject* w) noexcept {
    if (no_key_configured()) {
        w->redirect(w, "/../../nokeys", nullptr);
        return 1;
    }
    return keldon_wautoform_handle_page(w);
}

// ---- wsslcsr --------------------------------------------------------------------------------

// The data path with "." and ".." segments resolved.
string resolved(const string& path) {
    // The segments act as a stack: a name is pushed and ".." removes the last one. Thus
    // "/a/b/../c" pushes a and b, drops b, pushes c and gives "a/c", without the leading slash.
    std::vector<string> parts;
    size_t start = 0;
    while (start <= path.size()) {
        size_t slash = path.find('/', start);
        string seg = path.substr(start, slash == string::npos ? string::npos : slash - start);
        if (seg == "..") {
            // A ".." with nothing left to remove is ignored, so the result never climbs above the
            // top.
            if (!parts.empty()) {
                parts.pop_back();
            }
        } else if (!seg.empty() && seg != ".") {
            parts.push_back(seg);
        }
        if (slash == string::npos) {
            break;
        }
        start = slash + 1;
    }
    string out;
    for (const string& p : parts) {
        out += (out.empty() ? "" : "/") + p;
    }
    return out;
}

keldon_string* wsslcsr_value(keldon_wobject* w) noexcept {
    try {
        // The data path can contain ".." steps, so it is resolved before field names are appended
        // to it.
        string base = resolved(keldon::detail::data_path_of(w)) + "/";
        // Unlike the certificate form, this page reads the saved configuration and not the
        // session, so the request reflects the values last stored.
        auto text = [&](const char* name) { return console_text(base + name); };
        auto file = keldon_pkey_file_by_name(text("pkey"));
        subject s;
        parse_subject(text("commonname"), &s);
        string out;
        // If the key or the subject is missing, the text stays empty. Null is kept for the case of
        // an exception.
        if (file && !file->empty() && s.ok) {
            EVP_PKEY* key = keldon_cert_load_private_key(file->c_str());
            string email = text("email"), organization = text("organization"),
                   unit = text("organizationunit"), country = text("country"), locality = text("locality"),
                   state = text("stateprovince"), digest = text("signingalgorithm");
            // The request is built anew at each call and not stored. It is signed with the chosen
            // key and then encoded as PEM.
            X509_REQ* request =
                key != nullptr ? keldon_cert_make_csr(key, nullptr, or_null(email), or_null(organization),
                                                      or_null(unit), or_null(country), or_null(locality),
                                                      or_null(state), s.names.p, s.ips.p, or_null(digest))
                               : nullptr;
            kstr pem(keldon_string_create(nullptr));
            if (request != nullptr && pem.p != nullptr &&
                keldon_cert_csr_encode(pem.p, request, KELDON_CERT_FORM_PEM)) {
                out = string(view(pem.p));
            }
            // Both free functions accept null, so this covers a key that did not load as well as a
            // request that could not be made.
            X509_REQ_free(request);
            EVP_PKEY_free(key);
        }
        return keldon::detail::make_string(out);
    } catch (...) {
        return nullptr;
    }
}

// ---- wsslcertinfo ---------------------------------------------------------------------------

string unicode_of(const string& name) {
    kstr in(keldon::detail::make_string(name));
    kstr out(keldon_string_create(nullptr));
    // A name that cannot be converted is shown as it stands. Otherwise an encoded name such as
    // "xn--bcher-kva" reads as "bücher".
    if (in.p == nullptr || out.p == nullptr || !keldon_idn_to_unicode(out.p, in.p)) {
        return name;
    }
    return string(view(out.p));
}

keldon_string* wsslcertinfo_value(keldon_wobject* w) noexcept {
    try {
        if (w->parent == nullptr) {
            return nullptr;
        }
        string file = take(w->parent->conf_get(w->parent, "file", nullptr));
        // The widget's own name picks the fact: cn, validuntil or san. Other names give null. The
        // certificate file comes from the parent's entry, so the widget must sit inside a
        // certificate's row or form.
        string name(view(w->name));
        if (file.empty()) {
            return nullptr;
        }
        if (name == "cn") {
            return keldon::detail::make_string(
                unicode_of(take(keldon_cert_field_text(file.c_str(), KELDON_CERT_FIELD_CN))));
        }
        if (name == "validuntil") {
            return keldon_cert_field_text(file.c_str(), KELDON_CERT_FIELD_EXPIRY);
        }
        if (name != "san") {
            return nullptr;
        }
        karray dns(keldon::detail::new_string_array());
        karray ips(
            keldon_array_new(keldon_thread_pool(), KELDON_OBJ_UNREGISTERED, keldon_object_release, nullptr));
        if (dns.p == nullptr || ips.p == nullptr ||
            !keldon_cert_subject_alt_names(file.c_str(), dns.p, ips.p)) {
            return nullptr;
        }
        // Names come first and addresses after them, one entry to a line, with the break placed
        // only between entries. The two display methods below rely on that separator.
        string out;
        for (uint32_t i = 0, n = keldon_array_count(dns.p); i < n; ++i) {
            out += (out.empty() ? "" : "\n") +
                   unicode_of(string(view(static_cast<keldon_string*>(keldon_array_get(dns.p, i)))));
        }
        for (uint32_t i = 0, n = keldon_array_count(ips.p); i < n; ++i) {
            // An address that cannot be turned into text is left out without spoiling the rest of
            // the list.
            kstr text(keldon_string_create(nullptr));
            if (text.p != nullptr &&
                keldon_ip_to_string(static_cast<keldon_ip*>(keldon_array_get(ips.p, i)), text.p)) {
                out += (out.empty() ? "" : "\n") + string(view(text.p));
            }
        }
        return keldon::detail::make_string(out);
    } catch (...) {
        return nullptr;
    }
}

void wsslcertinfo_render(keldon_wobject* w) noexcept {
    w->open_dir(w);
    w->build_children(w, nullptr);
    try {
        string text = take(w->value(w));
        size_t start = 0;
        // Writes the text line by line, since only the pieces may be escaped and the <BR> must
        // reach the browser as a tag. For "a\nb" this writes a, then <BR>, then b, and stops
        // because no further newline is found.
        for (;;) {
            size_t nl = text.find('\n', start);
            keldon_wobject_escaped_write(
                w->request, text.substr(start, nl == string::npos ? string::npos : nl - start).c_str());
            if (nl == string::npos) {
                break;
            }
            put(w, "<BR>");
            start = nl + 1;
        }
    } catch (...) {
    }
    // Stands outside the try block so that the element opened at the start is closed even after an
    // exception.
    w->close_dir(w);
}

// In a list's column each entry has a line of its own.
keldon_string* wsslcertinfo_display_value(keldon_wobject* w) noexcept {
    try {
        string text = take(w->value(w));
        // Swaps each newline for a tab, the mark between entries in a list's column, so "a\nb"
        // becomes "a\tb" with its length unchanged.
        for (char& c : text) {
            if (c == '\n') {
                c = '\t';
            }
        }
        return keldon::detail::make_string(text);
    } catch (...) {
        return nullptr;
    }
}

// The facts are read from the certificate file and not entered by the user, so there is no input
// to reject.
int always_valid(keldon_wobject*) noexcept {
    return 1;
}

// Keeps the base class from storing a displayed fact in the configuration as if it were a setting.
void saves_nothing(keldon_wobject*) noexcept {}

// ---- wsslcertdump ---------------------------------------------------------------------------

void wsslcertdump_render(keldon_wobject* w) noexcept {
    w->open_dir(w);
    // The dump is fixed-width text that must read from left to right even when the console runs in
    // a right-to-left language.
    put(w, "<PRE DIR=\"LTR\">");
    if (w->parent != nullptr) {
        try {
            string file = take(w->parent->conf_get(w->parent, "file", nullptr));
            if (!file.empty()) {
                kstr dump(keldon_cert_chain_file_dump(file.c_str()));
                keldon::detail::esc(w, dump.p);
            }
        } catch (...) {
        }
    }
    // Written on every path, with or without a parent, file or exception, so the opened tag is
    // always closed.
    put(w, "</PRE>");
    w->close_dir(w);
}

// ---- wcountrycode ---------------------------------------------------------------------------

void add_country_options(keldon_wdropdown* d) {
    // Moves two characters at a time, so "ADAE" gives AD and AE. Testing both characters stops the
    // loop before it could step over the end of a string of odd length.
    for (const char* p = kCountryCodes; p[0] != 0 && p[1] != 0; p += 2) {
        char code[3] = {p[0], p[1], 0};
        // The code serves as both the stored value and the label.
        d->option_add(d, code, code);
    }
}

void wcountrycode_build(keldon_wobject* w, const keldon_wargs* args) noexcept {
    keldon_wdropdown_build_with(w, args, add_country_options, nullptr);
}

}  // namespace

// ---- factories ------------------------------------------------------------------------------

void keldon_wsslcert_factory(keldon_wobject* w) noexcept {
    // The base factory must run first in all these factories, because it fills in the methods that
    // the following lines replace. Called later, it would undo them.
    keldon_wdropdown_factory(w);
    w->build_children = wsslcert_build;
    w->render = wsslcert_render;
    w->render_content = wsslcert_render;
    w->validate = wsslcert_validate;
    w->isa = keldon_wisa<kWsslcertChain>;
}

void keldon_wsslcertitem_factory(keldon_wobject* w) noexcept {
    keldon_wlistitem_factory(w);
    w->isa = keldon_wisa<kWsslcertitemChain>;
    auto* item = keldon_wcast<keldon_wrefitem>(w);
    // Not deletable until wsslcertitem_values has counted the references, so a row whose values
    // were never collected cannot be removed.
    item->deletable = 0;
    item->values = wsslcertitem_values;
    item->action_buttons = keldon_wrefitem_action_buttons;
    item->action_count = keldon_wrefitem_action_count;
}

void keldon_wsslcertautoform_factory(keldon_wobject* w) noexcept {
    keldon_wlistitemautoform_factory(w);
    // Only the page handling differs from the base form, and it falls back on the base for
    // editing.
    w->handle_page = wsslcertautoform_handle_page;
    w->isa = keldon_wisa<kWsslcertautoformChain>;
}

void keldon_wsslcsrautoform_factory(keldon_wobject* w) noexcept {
    keldon_wautoform_factory(w);
    w->handle_page = wsslcsrautoform_handle_page;
    w->isa = keldon_wisa<kWsslcsrautoformChain>;
}

void keldon_wsslcsr_factory(keldon_wobject* w) noexcept {
    keldon_wtext_factory(w);
    // The request is computed whenever the value is asked for, so no stored text can lag behind
    // the fields.
    w->value = wsslcsr_value;
    w->isa = keldon_wisa<kWsslcsrChain>;
}

void keldon_wsslcertinfo_factory(keldon_wobject* w) noexcept {
    keldon_wtext_factory(w);
    w->value = wsslcertinfo_value;
    w->display_value = wsslcertinfo_display_value;
    w->render = wsslcertinfo_render;
    w->render_content = wsslcertinfo_render;
    w->validate = always_valid;
    // Together with the validation above, this makes the widget display-only inside a form that
    // saves its other children.
    w->save = saves_nothing;
    w->isa = keldon_wisa<kWsslcertinfoChain>;
}

void keldon_wsslcertdump_factory(keldon_wobject* w) noexcept {
    keldon_wobject_factory(w);
    w->render = wsslcertdump_render;
    w->render_content = wsslcertdump_render;
    w->isa = keldon_wisa<kWsslcertdumpChain>;
}

void keldon_wcountrycode_factory(keldon_wobject* w) noexcept {
    keldon_wdropdown_factory(w);
    // Only the source of the options differs from an ordinary drop-down.
    w->build_children = wcountrycode_build;
    w->isa = keldon_wisa<kWcountrycodeChain>;
}
