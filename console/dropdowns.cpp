// Drop-downs: wdropdown and the classes that add options of their own (whosts, wsysusers,
// wsysgroups, waspnetversion, wcustomlogformats), and the drop-downs with a free-text
// field (wtextselect, wbindip, wstatuscode).
#include "console/dropdowns.h"

#include <grp.h>
#include <pwd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "console/console.h"
#include "console/detail/text.h"
#include "console/detail/widgets.h"
#include "console/forms.h"
#include "http/ip.h"
#include "http/response.h"
#include "runtime/array.h"
#include "runtime/context.h"
#include "runtime/debug.h"
#include "runtime/string.h"
#include "runtime/strmap.h"
#include "server/config.h"
#include "server/helpers.h"

using keldon::detail::child_at;
using keldon::detail::child_count;
using keldon::detail::drop_widget;
using keldon::detail::esc;
using keldon::detail::held;
using keldon::detail::node_attr;
using keldon::detail::node_child;
using keldon::detail::put;
using keldon::detail::take;
using keldon::detail::view;
using std::string;

using kstr = held<keldon_string>;

namespace {

// Each chain names a class and then its bases, nearest first, and feeds the isa function that the
// class's factory installs. The order mirrors the factory calls: wbindip's factory runs
// wtextselect's, which runs wdropdown's, which runs wtext's. Tests by name rely on it, such as the
// search for "whosts" among a parent's children, so a new subclass needs a chain of its own.
constexpr const char* kWdropdownChain[] = {"wdropdown", "wtext", "wobject"};
constexpr const char* kWhostsChain[] = {"whosts", "wdropdown", "wtext", "wobject"};
constexpr const char* kWsysusersChain[] = {"wsysusers", "wdropdown", "wtext", "wobject"};
constexpr const char* kWsysgroupsChain[] = {"wsysgroups", "wdropdown", "wtext", "wobject"};
constexpr const char* kWaspnetversionChain[] = {"waspnetversion", "wdropdown", "wtext", "wobject"};
constexpr const char* kWcustomlogformatsChain[] = {"wcustomlogformats", "wdropdown", "wtext", "wobject"};
constexpr const char* kWtextselectChain[] = {"wtextselect", "wdropdown", "wtext", "wobject"};
constexpr const char* kWbindipChain[] = {"wbindip", "wtextselect", "wdropdown", "wtext", "wobject"};
constexpr const char* kWstatuscodeChain[] = {"wstatuscode", "wtextselect", "wdropdown", "wtext", "wobject"};

// The enumeration of the user and group databases keeps per-process state: one walk at a
// time.
std::mutex& account_walk_lock() {
    // Allocated once and not deleted, so the mutex stays usable for a thread that is still walking
    // the databases while the process runs its static destructors.
    static std::mutex* lock = new std::mutex;
    return *lock;
}

keldon_wdropdown* dropdown(keldon_wobject* w) {
    return keldon_wcast<keldon_wdropdown>(w);
}

keldon_wtextselect* textselect(keldon_wobject* w) {
    return keldon_wcast<keldon_wtextselect>(w);
}

// Goes through the widget's option_add pointer, not the function itself, so a class that replaces
// the pointer also receives the options added by the sources below.
void add_option(keldon_wdropdown* d, const string& key, const string& label) {
    d->option_add(d, key.c_str(), label.c_str());
}

string expanded(const char* expression) {
    return take(keldon_lang_expand(expression, nullptr));
}

// The index of the first option with the key, or -1.
int32_t option_index(const keldon_wdropdown* d, const char* key) {
    // A null key yields -1, which lets callers pass a text that may not be set.
    return key != nullptr ? keldon_strmap_find(d->options, key, 0, 1) : -1;
}

string option_key(const keldon_wdropdown* d, uint32_t i) {
    kstr k(keldon_strmap_name_at(d->options, i));
    return string(view(k.p));
}

// ---- the option sources of the subclasses -------------------------------------------------

void host_options(keldon_wdropdown* d) {
    // Key "0" means no copy; key n stands for host element n - 1, so the first host gets key "1".
    // keldon_whosts_save undoes this shift and treats 0 as nothing to do.
    add_option(d, "0", expanded("@default_configuration"));
    for (uint32_t n = 1;; ++n) {
        kstr url(keldon_console_host_url(n - 1, 0));
        // The first index without a URL ends the list, and with it the loop.
        if (url.p == nullptr) {
            return;
        }
        add_option(d, std::to_string(n), string(view(url.p)));
    }
}

void account_options(keldon_wdropdown* d) {
    // Names and labels are copied into this vector during the walk, because getpwent may reuse its
    // storage on the next call. The options are added from the copies after the lock is released,
    // so the lock covers the enumeration alone.
    std::vector<std::pair<string, string>> found;
    {
        std::lock_guard<std::mutex> lock(account_walk_lock());
        // Rewinds the database, so the walk begins at the first entry wherever an earlier one
        // stopped.
        setpwent();
        while (const passwd* pw = getpwent()) {
            // Leaves out nameless entries and every account with user id 0, whatever its name.
            if (pw->pw_name == nullptr || *pw->pw_name == 0 || pw->pw_uid == 0) {
                continue;
            }
            string name = pw->pw_name;
            string gecos = pw->pw_gecos != nullptr ? pw->pw_gecos : "";
            // Account "web" with the description "Web Server" is labelled "Web Server (web)";
            // without a description the label is just "web". The key is the account name in both
            // cases.
            found.emplace_back(name, gecos.empty() ? name : gecos + " (" + name + ")");
        }
        endpwent();
    }
    for (const auto& [key, label] : found) {
        add_option(d, key, label);
    }
}

// Works like account_options, under the same lock and with the same copying before the options are
// added, but filters on the name only: the group with id 0 is offered too.
void group_options(keldon_wdropdown* d) {
    std::vector<std::pair<string, string>> found;
    {
        std::lock_guard<std::mutex> lock(account_walk_lock());
        setgrent();
        while (const group* gr = getgrent()) {
            if (gr->gr_name == nullptr || *gr->gr_name == 0) {
                continue;
            }
            string label = gr->gr_name;
            string members;
            // gr_mem is an array ended by a null pointer. A group "adm" with the members "web" and
            // "log" gets the label "adm (web, log)"; one without listed members shows its bare
            // name.
            for (char** m = gr->gr_mem; m != nullptr && *m != nullptr; ++m) {
                members += (members.empty() ? "" : ", ") + string(*m);
            }
            if (!members.empty()) {
                label += " (" + members + ")";
            }
            found.emplace_back(gr->gr_name, label);
        }
        endgrent();
    }
    for (const auto& [key, label] : found) {
        add_option(d, key, label);
    }
}

// Offers an ASP.NET version only if some .NET version of the same bitness is not lower than it.
// The inner loop stops at the first such match, so one ASP.NET entry adds at most one option
// however many .NET versions fit.
void aspnet_options(keldon_wdropdown* d) {
    held<keldon_vector> aspnet(keldon_aspnet_version_list());
    held<keldon_vector> dotnet(keldon_dotnet_version_list());
    if (aspnet.p == nullptr || dotnet.p == nullptr) {
        return;
    }
    keldon_vector_sort(aspnet.p, keldon_version_compare);
    keldon_vector_sort(dotnet.p, keldon_version_compare);
    for (uint32_t i = 0; i < keldon_vector_count(aspnet.p); ++i) {
        auto* a = static_cast<const keldon_platform_version*>(keldon_vector_get(aspnet.p, i));
        for (uint32_t j = 0; j < keldon_vector_count(dotnet.p); ++j) {
            auto* f = static_cast<const keldon_platform_version*>(keldon_vector_get(dotnet.p, j));
            if (f->is64 != a->is64 || keldon_version_compare(f, a) < 0) {
                continue;
            }
            const char* platform = a->is64 ? "x64/64-bit" : "x86/32-bit";
            char key[64];
            char label[96];
            // The key holds the exact version and the label a friendlier range: 4.0 in 64-bit
            // gives the key "4.0_x64" and the label "4.x (x64/64-bit)", while 2.0 in 32-bit gives
            // "2.0" and "2.0 - 3.5 (x86/32-bit)".
            std::snprintf(key, sizeof key, "%u.%u%s", a->major, a->minor, a->is64 ? "_x64" : "");
            if (a->major == 2 && a->minor == 0) {
                std::snprintf(label, sizeof label, "2.0 - 3.5 (%s)", platform);
            } else if (a->major == 4 && a->minor == 0) {
                std::snprintf(label, sizeof label, "4.x (%s)", platform);
            } else {
                std::snprintf(label, sizeof label, "%u.%u (%s)", a->major, a->minor, platform);
            }
            add_option(d, key, label);
            break;
        }
    }
}

// The two built-in formats have keys that begin with a dot; a configured format uses its name as
// both key and label.
void log_format_options(keldon_wdropdown* d) {
    add_option(d, ".common", expanded("@common_log_format"));
    add_option(d, ".combined", expanded("@combined_log_format"));
    keldon_conf_cursor* c = &keldon_console_state.cursor;
    for (uint32_t n = 0;; ++n) {
        string path = "root/server/log/formats/format@" + std::to_string(n) + "/name";
        // Formats are read from index 0 upwards until one has no name element, so any that follow
        // a gap in the numbering are not listed.
        if (!keldon_conf_exists(c, path.c_str())) {
            return;
        }
        string name = keldon::detail::conf_value(c, path);
        add_option(d, name, name);
    }
}

// The three entries for all interfaces are added before the interface list is loaded, so they
// remain on offer when loading fails.
void interface_options(keldon_wdropdown* d) {
    add_option(d, "*", expanded("* (@all_network_interfaces;)"));
    add_option(d, "0.0.0.0", expanded("0.0.0.0 (@IPv4_network_interfaces;)"));
    add_option(d, "::0", expanded("::0 (@IPv6_network_interfaces;)"));
    held<keldon_array> list(keldon_array_create(keldon_object_release, nullptr));
    if (list.p == nullptr || !keldon_ifaddr_list_load(list.p)) {
        return;
    }
    held<keldon_ip> ip(keldon_ip_create());
    // One address object serves all entries and is overwritten in each round. If it could not be
    // created the loop does not start; an entry whose address cannot be read or written as text is
    // skipped by itself.
    for (uint32_t i = 0; ip.p != nullptr && i < keldon_array_count(list.p); ++i) {
        auto* entry = static_cast<const keldon_ifaddr*>(keldon_array_get(list.p, i));
        kstr text(keldon_string_create(nullptr));
        if (text.p == nullptr || !keldon_ifaddr_get_ip(entry, ip.p) || !keldon_ip_to_string(ip.p, text.p)) {
            continue;
        }
        string key(view(text.p));
        string name(view(keldon_ifaddr_interface_name(entry)));
        add_option(d, key, name.empty() ? key : key + " (" + name + ")");
    }
}

// ---- wtextselect ------------------------------------------------------------------------------

// The other field's HTML id and the drop-down's, for the page script.
string html_id(keldon_wobject* w) {
    kstr id(keldon_string_create(nullptr));
    if (id.p == nullptr || !keldon_wobject_html_id(w, id.p)) {
        return string();
    }
    return string(view(id.p));
}

// Needs the other field to exist, since both HTML ids go into the script. The change handler shows
// the other field when the selected option's value is empty, then focuses it and selects its text.
// The load script applies the same test once, so the page starts out in the state that the
// selection calls for.
void textselect_script(keldon_wtextselect* t) {
    string o = html_id(t->other);
    string s = html_id(t);
    string change =
        "onchange=\"showItem('" + o + "', (this.options[this.selectedIndex].value == '')); z = zelement('" +
        o + "'); if (z && (this.options[this.selectedIndex].value == '')) { z.focus(); z.select(); }\"";
    keldon_wobject_add_body_attribute(t, change.c_str());
    string load = "z = zelement('" + s + "'); if (z) { showItem('" + o +
                  "', (z.options[z.selectedIndex].value == '')); }";
    keldon::detail::set_text(t->onload, load.c_str());
}

}  // namespace

// ---- factories ----------------------------------------------------------------------------------

void keldon_wdropdown_factory(keldon_wobject* w) noexcept {
    // The base factory runs first and fills every pointer; the assignments after it replace those
    // that differ. In the opposite order the base would overwrite them. The other factories here
    // follow the same pattern.
    keldon_wtext_factory(w);
    w->init = keldon_wdropdown_init;
    w->cleanup = keldon_wdropdown_cleanup;
    w->build_children = keldon_wdropdown_build_options;
    w->render = keldon_wdropdown_render;
    w->display_value = keldon_wdropdown_display_value;
    w->isa = keldon_wisa<kWdropdownChain>;
    auto* d = dropdown(w);
    d->set_value = keldon_wdropdown_set_value;
    d->option_add = keldon_wdropdown_option_add;
    d->option_insert = keldon_wdropdown_option_insert;
}

void keldon_whosts_factory(keldon_wobject* w) noexcept {
    keldon_wdropdown_factory(w);
    w->build_children = keldon_whosts_build_options;
    // A host choice is an instruction to copy an element, not a value to store, so saving is
    // replaced as well as the build.
    w->save = keldon_whosts_save;
    w->isa = keldon_wisa<kWhostsChain>;
}

void keldon_wsysusers_factory(keldon_wobject* w) noexcept {
    keldon_wdropdown_factory(w);
    w->build_children = keldon_wsysusers_build_options;
    w->isa = keldon_wisa<kWsysusersChain>;
}

void keldon_wsysgroups_factory(keldon_wobject* w) noexcept {
    keldon_wdropdown_factory(w);
    w->build_children = keldon_wsysgroups_build_options;
    w->isa = keldon_wisa<kWsysgroupsChain>;
}

void keldon_waspnetversion_factory(keldon_wobject* w) noexcept {
    keldon_wdropdown_factory(w);
    w->build_children = keldon_waspnetversion_build_options;
    w->isa = keldon_wisa<kWaspnetversionChain>;
}

void keldon_wcustomlogformats_factory(keldon_wobject* w) noexcept {
    keldon_wdropdown_factory(w);
    w->build_children = keldon_wcustomlogformats_build_options;
    w->isa = keldon_wisa<kWcustomlogformatsChain>;
}

void keldon_wtextselect_factory(keldon_wobject* w) noexcept {
    keldon_wdropdown_factory(w);
    w->init = keldon_wtextselect_init;
    w->cleanup = keldon_wtextselect_cleanup;
    w->build_children = keldon_wtextselect_build;
    w->value = keldon_wtextselect_value;
    w->display_value = keldon_wtextselect_display_value;
    w->render = keldon_wtextselect_render;
    w->parse_input = keldon_wtextselect_parse_input;
    w->handle_page = keldon_wtextselect_handle_page;
    w->validate = keldon_wtextselect_validate;
    w->isa = keldon_wisa<kWtextselectChain>;
    // Unknown text has to select the free-text entry here, not the first option, so the set_value
    // installed by wdropdown's factory is replaced.
    dropdown(w)->set_value = keldon_wtextselect_set_value;
}

void keldon_wbindip_factory(keldon_wobject* w) noexcept {
    keldon_wtextselect_factory(w);
    w->build_children = keldon_wbindip_build_options;
    w->isa = keldon_wisa<kWbindipChain>;
}

void keldon_wstatuscode_factory(keldon_wobject* w) noexcept {
    keldon_wtextselect_factory(w);
    w->build_children = keldon_wstatuscode_build_options;
    w->isa = keldon_wisa<kWstatuscodeChain>;
}

// ---- wdropdown ------------------------------------------------------------------------------

int keldon_wdropdown_init(keldon_wobject* w, keldon_request* request, const char* name, const char* caption,
                          const char* dpath) noexcept {
    if (!keldon_wtext_init(w, request, name, caption, dpath)) {
        return 0;
    }
    auto* d = dropdown(w);
    d->options = keldon_strmap_create(1);
    if (d->options == nullptr) {
        // The widget is released here on failure, so a caller that gets 0 must not use or release
        // it again.
        w->release(w);
        return 0;
    }
    return 1;
}

// Releases what this class added before the base cleanup runs. The pointer is tested because init
// can fail before the map exists, and cleared so that a second call would not release it twice.
void keldon_wdropdown_cleanup(keldon_wobject* w) noexcept {
    auto* d = dropdown(w);
    if (d->options != nullptr) {
        keldon_object_release(d->options);
        d->options = nullptr;
    }
    keldon_wtext_cleanup(w);
}

void keldon_wdropdown_option_add(keldon_wdropdown* w, const char* key, const char* label) noexcept {
    keldon_strmap_add(w->options, key, label != nullptr ? label : key);
}

// Inserts at index 0, so successive calls end up in reverse order: inserting "a" and then "b"
// shows "b" before "a".
void keldon_wdropdown_option_insert(keldon_wdropdown* w, const char* key, const char* label) noexcept {
    keldon_strmap_insert(w->options, 0, key, label != nullptr ? label : key);
}

void keldon_wdropdown_build_with(keldon_wobject* w, const keldon_wargs* args, keldon_woptions_fn before,
                                 keldon_woptions_fn after) noexcept {
    auto* d = dropdown(w);
    // The built flag keeps a repeated build from adding the options again. It is only read here,
    // so a caller that needs to know whether this is the first build must read it before calling.
    if (!w->built) {
        try {
            if (before != nullptr) {
                before(d);
            }
            const keldon_xmlnode* options = node_child(w->node, "options");
            keldon::detail::each_node_child(options, "option", [&](const keldon_xmlnode* o) {
                const char* key = node_attr(o, "key");
                const char* value = node_attr(o, "value");
                // An element with neither key nor value has nothing to store or show, and one
                // whose system condition fails does not apply; both are passed over.
                if ((key == nullptr && value == nullptr) ||
                    !keldon_console_system_condition(node_attr(o, "system"))) {
                    return;
                }
                string label = expanded(value != nullptr ? value : key);
                d->option_add(d, key != nullptr ? key : value, label.c_str());
            });
            if (after != nullptr) {
                after(d);
            }
        } catch (...) {
        }
    }
    // Has to follow the options: matched against an empty list, the initial text would be replaced
    // by "". It also runs on repeated builds and after an exception above, then with the options
    // added so far.
    keldon_wtext_build_children(w, args);
}

void keldon_wdropdown_build_options(keldon_wobject* w, const keldon_wargs* args) noexcept {
    keldon_wdropdown_build_with(w, args, nullptr, nullptr);
}

// With the options "a" and "b", the text "b" stays "b", while "z" or null becomes "a"; without
// options the result is "".
void keldon_wdropdown_set_value(keldon_wtext* w, const char* text) noexcept {
    auto* d = keldon_wcast<keldon_wdropdown>(w);
    try {
        string key;
        int32_t i = option_index(d, text);
        if (i >= 0) {
            key = text;
        } else if (keldon_strmap_count(d->options) > 0) {
            key = option_key(d, 0);
        }
        // Calls the base function directly; going through the widget's set_value pointer would
        // lead back into this function.
        keldon_wtext_set_value(w, key.c_str());
    } catch (...) {
    }
}

void keldon_wdropdown_render(keldon_wobject* w) noexcept {
    auto* d = dropdown(w);
    // The path becomes the control's name, and it is what the browser sends the chosen key under;
    // keldon_wtextselect_parse_input looks the key up by this same path.
    kstr path(w->path(w));
    w->open_dir(w);
    put(w, "<SELECT CLASS=\"wdropdown\" NAME=\"");
    esc(w, path.p);
    put(w, "\" ");
    keldon_wobject_write_id_attr(w, nullptr, nullptr);
    put(w, " ");
    put(w, keldon_string_cstr(d->body_attributes));
    put(w, ">");
    std::string_view current = view(d->text);
    for (uint32_t i = 0, n = keldon_strmap_count(d->options); i < n; ++i) {
        // The key comes as a string to be released, hence the holder, while the label below is
        // borrowed from the map and must not be released.
        kstr key(keldon_strmap_name_at(d->options, i));
        put(w, "<OPTION VALUE=\"");
        esc(w, key.p);
        put(w, "\"");
        // When no text is set no option is marked, and a browser then normally shows the first
        // one, in line with the fallback in keldon_wdropdown_display_value.
        if (d->text != nullptr && view(key.p) == current) {
            put(w, " SELECTED");
        }
        put(w, ">");
        esc(w, keldon_strmap_value_at_raw(d->options, i));
        put(w, " </OPTION>");
    }
    put(w, "</SELECT>");
    w->close_dir(w);
}

// Repeats the fallback of keldon_wdropdown_set_value, so a text that is null or matches no key
// shows the first option's label.
keldon_string* keldon_wdropdown_display_value(keldon_wobject* w) noexcept {
    auto* d = dropdown(w);
    int32_t i = option_index(d, keldon_string_cstr(d->text));
    if (i < 0 && keldon_strmap_count(d->options) > 0) {
        i = 0;
    }
    if (i < 0) {
        return keldon_string_create("");
    }
    return keldon_string_create(
        keldon_string_cstr(keldon_strmap_value_at_raw(d->options, static_cast<uint32_t>(i))));
}

// ---- the subclasses -----------------------------------------------------------------------------

void keldon_whosts_build_options(keldon_wobject* w, const keldon_wargs* args) noexcept {
    if (!w->built && w->parent != nullptr) {
        keldon_wobject* p = w->parent;
        // Only a parent with the standard save_children, or one already changed by another whosts
        // child, may be redirected; replacing any other function would silently drop what it does.
        if (p->save_children != keldon_wobject_save_children &&
            p->save_children != keldon_whosts_save_children) {
            // The copy must come before the form's own fields: a page description that
            // puts this field where saving works otherwise is a fault of the program.
            keldon_debug_print("console: whosts \"%s\" in a parent that saves its own way",
                               keldon_string_cstr(w->name));
            std::abort();
        }
        p->save_children = keldon_whosts_save_children;
    }
    // The hosts come after the description's options, so the first described option, if there is
    // one, is the fallback for unknown text.
    keldon_wdropdown_build_with(w, args, nullptr, [](keldon_wdropdown* d) { host_options(d); });
}

void keldon_whosts_save_children(keldon_wobject* parent) noexcept {
    keldon_array* children = parent->children;
    if (children != nullptr && children->count > 0) {
        // Moves the whosts children to the front and keeps the order within both groups: name,
        // whosts, port becomes whosts, name, port. The parent's own array is rearranged, not a
        // copy.
        std::stable_partition(children->items, children->items + children->count, [](void* item) {
            auto* c = static_cast<keldon_wobject*>(item);
            return c->isa(c, "whosts") != 0;
        });
    }
    keldon_wobject_save_children(parent);
}

void keldon_whosts_save(keldon_wobject* w) noexcept {
    keldon_wobject* parent = w->parent;
    if (parent == nullptr) {
        return;
    }
    try {
        // The text is read as a number, so "0", an empty value or a key that does not begin with a
        // number gives 0, and the configuration stays untouched.
        int n = std::atoi(take(w->value(w)).c_str());
        string target = take(parent->dpath(parent));
        if (n <= 0 || target.empty()) {
            return;
        }
        keldon_conf_cursor* c = &keldon_console_state.cursor;
        int notify = keldon_wobject_notify_flag(w);
        string source = "root/server/host@" + std::to_string(n - 1);
        // The old element goes first, so nothing of it mixes with the copy. With key "3" the
        // source is host@2; its children are copied to the target, and the id and names that
        // belong to the source host are then taken out again.
        keldon_conf_delete(c, target.c_str(), notify);
        keldon_conf_copy_children(c, target.c_str(), source.c_str(), notify);
        keldon_conf_delete(c, (target + "/id").c_str(), notify);
        keldon_conf_delete(c, (target + "/names").c_str(), notify);
        // The copy is the new element: its form's defaults must not overwrite it.
        if (parent->isa(parent, "wautoform")) {
            keldon_wcast<keldon_wautoform>(parent)->is_new = 0;
        }
    } catch (...) {
    }
}

// Accounts are placed ahead of the described options, so the first account found becomes the
// fallback for a text that matches no key. For wsysgroups below the described options come first.
void keldon_wsysusers_build_options(keldon_wobject* w, const keldon_wargs* args) noexcept {
    keldon_wdropdown_build_with(
        w, args, [](keldon_wdropdown* d) { account_options(d); }, nullptr);
}

void keldon_wsysgroups_build_options(keldon_wobject* w, const keldon_wargs* args) noexcept {
    keldon_wdropdown_build_with(w, args, nullptr, [](keldon_wdropdown* d) { group_options(d); });
}

void keldon_waspnetversion_build_options(keldon_wobject* w, const keldon_wargs* args) noexcept {
    keldon_wdropdown_build_with(
        w, args, [](keldon_wdropdown* d) { aspnet_options(d); }, nullptr);
}

void keldon_wcustomlogformats_build_options(keldon_wobject* w, const keldon_wargs* args) noexcept {
    keldon_wdropdown_build_with(
        w, args, [](keldon_wdropdown* d) { log_format_options(d); }, nullptr);
}

// ---- wtextselect --------------------------------------------------------------------------------

int keldon_wtextselect_init(keldon_wobject* w, keldon_request* request, const char* name, const char* caption,
                            const char* dpath) noexcept {
    if (!keldon_wdropdown_init(w, request, name, caption, dpath)) {
        return 0;
    }
    // Null tells keldon_wtextselect_build_with that the field has still to be created.
    textselect(w)->other = nullptr;
    return 1;
}

void keldon_wtextselect_cleanup(keldon_wobject* w) noexcept {
    // The field is held both here and in the child list; this gives up the reference of the
    // member, and the base cleanup follows.
    drop_widget(textselect(w)->other);
    keldon_wdropdown_cleanup(w);
}

// The other field must exist and be built before the drop-down's own build, which ends by setting
// the initial text: set_value passes that text on to the other field, and a later build of that
// field could replace it.
void keldon_wtextselect_build_with(keldon_wobject* w, const keldon_wargs* args,
                                   keldon_woptions_fn before) noexcept {
    auto* t = textselect(w);
    if (t->other == nullptr && !w->built) {
        const keldon_xmlnode* other = node_child(w->node, "other");
        const char* klass = node_attr(other, "class");
        keldon_wobject* o =
            w->create_child(w, klass != nullptr ? klass : "wtext", "$other", "", "$other", other);
        // If the field cannot be created or added, the widget is still built as a drop-down, with
        // other left null. The methods below test for that, and the field then has no value.
        if (o == nullptr || !w->add_child(w, o)) {
            drop_widget(o);
            keldon_wdropdown_build_with(w, args, before, nullptr);
            return;
        }
        t->other = o;
    }
    if (!w->built && t->other != nullptr) {
        try {
            // Done on the first build only, so the change handler is not added to the attributes
            // twice.
            textselect_script(t);
        } catch (...) {
        }
    }
    if (t->other != nullptr) {
        t->other->build_children(t->other, nullptr);
    }
    keldon_wdropdown_build_with(w, args, before, nullptr);
}

void keldon_wtextselect_build(keldon_wobject* w, const keldon_wargs* args) noexcept {
    keldon_wtextselect_build_with(w, args, nullptr);
}

// With the options "404", "500" and "", the text "404" selects "404", while "418" selects the last
// entry, "". The other field receives the text unchanged in both cases, which is why it can serve
// as the value of the whole widget. The free-text entry therefore has to stay last in the list.
void keldon_wtextselect_set_value(keldon_wtext* w, const char* text) noexcept {
    auto* t = keldon_wcast<keldon_wtextselect>(w);
    try {
        string key;
        uint32_t n = keldon_strmap_count(t->options);
        if (option_index(t, text) >= 0) {
            key = text;
        } else if (n > 0) {
            key = option_key(t, n - 1);
        }
        keldon_wtext_set_value(w, key.c_str());
        if (t->other != nullptr && t->other->isa(t->other, "wtext")) {
            auto* o = keldon_wcast<keldon_wtext>(t->other);
            o->set_value(o, text);
        }
        // Kept under the drop-down's path: the other field's text, the field's value.
        w->session_store(w);
    } catch (...) {
    }
}

// The selected key is not consulted: set_value has already written the text to the other field,
// also when an ordinary option was chosen.
keldon_string* keldon_wtextselect_value(keldon_wobject* w) noexcept {
    keldon_wobject* o = textselect(w)->other;
    if (o == nullptr) {
        keldon_error_set(0);
        return nullptr;
    }
    return o->value(o);
}

keldon_string* keldon_wtextselect_display_value(keldon_wobject* w) noexcept {
    auto* t = textselect(w);
    keldon_string* v = w->value(w);
    // An empty value is not looked up, since it would match the free-text entry's key "" and show
    // that entry's label as if it were the value.
    int32_t i = keldon_string_length(v) > 0 ? option_index(t, keldon_string_cstr(v)) : -1;
    if (i < 0) {
        return v;
    }
    // The value is given up only when a label replaces it; without a match the string itself goes
    // to the caller, and it may be null.
    keldon_object_release(v);
    return keldon_string_create(
        keldon_string_cstr(keldon_strmap_value_at_raw(t->options, static_cast<uint32_t>(i))));
}

void keldon_wtextselect_render(keldon_wobject* w) noexcept {
    keldon_wdropdown_render(w);
    if (keldon_wobject* o = textselect(w)->other) {
        o->render(o);
    }
}

int keldon_wtextselect_parse_input(keldon_wobject* w, const keldon_strmap* variables) noexcept {
    auto* t = textselect(w);
    // Input may arrive before anything was drawn; the build makes sure that the options and the
    // other field exist before they are used.
    w->build_children(w, nullptr);
    try {
        kstr path(w->path(w));
        int32_t i = keldon_strmap_find(variables, keldon_string_cstr(path.p), 0, 1);
        bool have = i >= 0;
        string chosen =
            have ? string(view(keldon_strmap_value_at_raw(variables, static_cast<uint32_t>(i)))) : "";
        t->submitted = 0;
        bool other_took = false;
        // Every child reads its input, even when an ordinary option was chosen, but only the other
        // field's result decides whether free text arrived.
        for (uint32_t c = 0; c < child_count(w); ++c) {
            keldon_wobject* child = child_at(w, c);
            int took = child->parse_input(child, variables);
            other_took = other_took || (child == t->other && took);
        }
        string text = chosen;
        // A chosen key wins over free text: "404" sent together with "418" in the other field
        // gives "404", and set_value then overwrites the "418". The other field counts when the
        // choice is empty or was not sent. If neither arrived, the method returns 0 and submitted
        // stays 0.
        if (chosen.empty() && other_took) {
            text = take(t->other->value(t->other));
            have = true;
        }
        if (!have) {
            return 0;
        }
        t->set_value(t, text.c_str());
        t->submitted = 1;
        return 1;
    } catch (...) {
        return 0;
    }
}

// Asks the children in order and stops at the first one that handles the page, so later ones are
// not called.
int keldon_wtextselect_handle_page(keldon_wobject* w) noexcept {
    for (uint32_t i = 0; i < child_count(w); ++i) {
        keldon_wobject* c = child_at(w, i);
        if (c->handle_page(c)) {
            return 1;
        }
    }
    return 0;
}

// Only the other field's rules are applied. They cover a chosen option too, because set_value has
// copied its key into that field.
int keldon_wtextselect_validate(keldon_wobject* w) noexcept {
    keldon_wobject* o = textselect(w)->other;
    if (o == nullptr) {
        return 1;
    }
    if (o->validate(o)) {
        return 1;
    }
    // The message shows on the drop-down's row.
    keldon::detail::drop(w->error);
    // Ownership of the message moves with the pointer; clearing the source keeps the two widgets
    // from releasing the same string.
    w->error = o->error;
    o->error = nullptr;
    return 0;
}

void keldon_wbindip_build_options(keldon_wobject* w, const keldon_wargs* args) noexcept {
    // The interface options go in ahead of the description's, which leaves a free-text entry at
    // the end of the description as the last option, where set_value expects it.
    keldon_wtextselect_build_with(w, args, [](keldon_wdropdown* d) { interface_options(d); });
}

void keldon_wstatuscode_build_options(keldon_wobject* w, const keldon_wargs* args) noexcept {
    // Read before the build, which may change the flag; the codes must be inserted once only.
    bool first = !w->built;
    keldon_wtextselect_build(w, args);
    if (!first) {
        return;
    }
    auto* t = textselect(w);
    uint64_t lower = 300;
    uint64_t upper = 599;
    // A numeric other field narrows the list to the codes it accepts. Its maximum is capped at
    // 599, while its minimum is taken as it is and may lie below 300.
    if (t->other != nullptr && t->other->isa(t->other, "wnumber")) {
        auto* n = keldon_wcast<keldon_wnumber>(t->other);
        lower = n->min;
        upper = n->max < 599 ? n->max : 599;
    }
    // Inserted at the front from the top down, so the codes read in ascending order.
    for (uint64_t code = upper + 1; code > lower; --code) {
        auto status = static_cast<uint32_t>(code - 1);
        const char* reason = keldon_http_status_lookup(status);
        if (reason == nullptr) {
            continue;
        }
        char key[16];
        char label[128];
        std::snprintf(key, sizeof key, "%u", status);
        std::snprintf(label, sizeof label, "%u - %s", status, reason);
        t->option_insert(t, key, label);
    }
    // The build matched the initial text before the codes were in the list, so a stored "404"
    // could have landed on the free-text entry. The other field still holds the text, and setting
    // it again now selects the "404" option.
    kstr v(w->value(w));
    t->set_value(t, keldon_string_cstr(v.p));
}
