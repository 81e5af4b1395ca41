// Users and groups: the list forms that keep references in step, and the membership
// editor.
#include "console/users.h"

#include <string>
#include <vector>

#include "console/console.h"
#include "console/detail/text.h"
#include "console/detail/views.h"
#include "console/detail/widgets.h"
#include "console/forms.h"
#include "console/lists.h"
#include "runtime/string.h"
#include "runtime/strmap.h"
#include "server/helpers.h"

using keldon::detail::console_has;
using keldon::detail::console_text;
using keldon::detail::held;
using keldon::detail::html_escaped;
using keldon::detail::node_attr;
using keldon::detail::take;
using keldon::detail::view;
using std::string;
using std::vector;

using kstr = held<keldon_string>;

namespace {

// Keeps the user and group names in a host's configuration in step and lets a form tick the
// members of a list. The edit forms compare an entry's name before and after saving, and the
// delete forms note it before the entry goes; both then walk the group members and access rules to
// rewrite or remove each reference. The membership widget offers the host's users and groups as
// checkboxes and stores the ticked ones as numbered elements, user@0, user@1 and so on. Drawing
// and parsing start from the same list of offered names. Groups that would close a membership
// circle are not offered.
constexpr const char* kWuserlistitemautoformChain[] = {"wuserlistitemautoform", "wlistitemautoform",
                                                       "wautoform", "wform", "wobject"};
constexpr const char* kWgrouplistitemautoformChain[] = {"wgrouplistitemautoform", "wlistitemautoform",
                                                        "wautoform", "wform", "wobject"};
constexpr const char* kWuserdellistitemformChain[] = {"wuserdellistitemform", "wdellistitemform", "wautoform",
                                                      "wform", "wobject"};
constexpr const char* kWgroupdellistitemformChain[] = {"wgroupdellistitemform", "wdellistitemform",
                                                       "wautoform", "wform", "wobject"};
constexpr const char* kWusergroupChain[] = {"wusergroup", "wobject"};

// Where user and group names are referred to.
struct reference_list {
    // Path below the host, up to and including the '@' that the element number follows.
    const char* prefix;
    // Path from that element to the list that holds the user@k and group@k entries.
    const char* suffix;
};
// With kind "user", the first row covers paths such as host + "/groups/group@1/members/user@3". A
// new place that stores names needs a row here, or renaming and deleting will leave old names in
// it.
constexpr reference_list kReferences[] = {
    {"/groups/group@", "/members"},
    {"/ac/rules/rule@", "/allow"},
    {"/ac/rules/rule@", "/deny"},
};

// A null new_name removes the references instead of renaming them. The kind keeps a user and a
// group of the same name apart.
void rename_everywhere(keldon_wobject* w, const char* kind, const char* old_name, const char* new_name) {
    for (const reference_list& r : kReferences) {
        keldon_users_rename_in_rules(w, r.prefix, r.suffix, kind, old_name, new_name);
    }
}

// Gives an empty text when the widget has no host path, which callers take as nothing to do. The
// result is a copy, as the kstr releases the path on return.
string host_of(keldon_wobject* w) {
    kstr host(keldon_wobject_host_path(w));
    return string(view(host.p));
}

// Looks at the button only and runs no handler, so it can be asked before the form is processed. A
// form without an OK button counts as not pressed.
bool ok_pressed(keldon_wobject* form) {
    auto* f = keldon_wcast<keldon_wautoform>(form);
    return f->ok_button != nullptr && f->ok_button->pressed;
}

// The handle_page hook has no parameter for the kind, so this and the next three functions supply
// it. The word is also the element name in the reference paths.
int user_form_page(keldon_wobject* w) noexcept {
    return keldon_userlistitem_handle_page(w, "user");
}
int group_form_page(keldon_wobject* w) noexcept {
    return keldon_userlistitem_handle_page(w, "group");
}
int user_delete_page(keldon_wobject* w) noexcept {
    return keldon_userdelitem_handle_page(w, "user");
}
int group_delete_page(keldon_wobject* w) noexcept {
    return keldon_userdelitem_handle_page(w, "group");
}

// ---- the membership editor's candidates ----------------------------------------------------

struct group_node {
    string name;
    // Names and not pointers: a name here may belong to no group, and reaches then finds no node
    // to follow.
    vector<string> member_groups;
    // Mark of one search; filter_groups clears it before each candidate.
    bool visited = false;
};

// The element text brings its own '@', so the paths read base + "/users/user@0/name" and so on.
// The first number without a name ends the list, so entries after a gap are not seen.
vector<string> names_at(const string& base, const string& element) {
    vector<string> out;
    for (uint32_t n = 0;; ++n) {
        string path = base + element + std::to_string(n) + "/name";
        if (!console_has(path)) {
            break;
        }
        out.push_back(console_text(path));
    }
    return out;
}

// The texts at base/kind@0, @1 ... until one is missing.
vector<string> member_texts(const string& base, const char* kind) {
    vector<string> out;
    for (uint32_t k = 0;; ++k) {
        string path = base + "/" + kind + "@" + std::to_string(k);
        if (!console_has(path)) {
            break;
        }
        out.push_back(console_text(path));
    }
    return out;
}

// Whether the group reaches own (is it, or holds it through member groups at any depth).
bool reaches(vector<group_node>& nodes, group_node& from, const string& own) {
    if (from.name == own) {
        return true;
    }
    // A group is entered once per search, which ends the recursion on circles such as A in B and B
    // in A. False is right here, because the first visit covers its members.
    if (from.visited) {
        return false;
    }
    from.visited = true;
    // If A holds B and B holds C, then for own C the search from A enters B, finds C among its
    // members and returns true. For own A the search from B gets to C, finds no members and
    // returns false.
    for (const string& m : from.member_groups) {
        if (m == own) {
            return true;
        }
        // The first node with the name is the only one followed. The recursion holds references
        // into nodes, so the vector must not grow during a search.
        for (group_node& n : nodes) {
            if (n.name == m) {
                if (reaches(nodes, n, own)) {
                    return true;
                }
                break;
            }
        }
    }
    return false;
}

// Keeps the names that are not the own group and do not contain it.
vector<string> filter_groups(keldon_wusergroup* g, const string& host, const vector<string>& names) {
    // The own group is set only for a widget whose node has a groupname attribute. Without it no
    // circle can arise, and all names stay.
    if (g->own_group_name == nullptr) {
        return names;
    }
    string own(view(g->own_group_name));
    vector<group_node> nodes;
    for (uint32_t n = 0;; ++n) {
        string base = host + "/groups/group@" + std::to_string(n);
        if (!console_has(base + "/name")) {
            break;
        }
        nodes.push_back({console_text(base + "/name"), member_texts(base + "/members", "group"), false});
    }
    vector<string> out;
    for (const string& name : names) {
        // The marks of the previous candidate must go. If A holds B and B holds the own group, the
        // search from A leaves B marked, and B as the next candidate would return false at once
        // and be offered wrongly.
        for (group_node& n : nodes) {
            n.visited = false;
        }
        // Used when the name belongs to no group element. It has no members, so it is dropped only
        // if it is the own name.
        group_node probe{name, {}, false};
        group_node* start = &probe;
        for (group_node& n : nodes) {
            if (n.name == name) {
                start = &n;
                break;
            }
        }
        if (!reaches(nodes, *start, own)) {
            out.push_back(name);
        }
    }
    return out;
}

struct offered {
    vector<string> users;
    vector<string> groups;
};

// The names the editor may show, none without a host. Rendering and parsing both call this, so a
// change here affects which boxes appear and which are looked for.
offered offered_names(keldon_wusergroup* g) {
    string host = host_of(g);
    offered o;
    if (host.empty()) {
        return o;
    }
    o.users = names_at(host, "/users/user@");
    o.groups = filter_groups(g, host, names_at(host, "/groups/group@"));
    return o;
}

// Used for the checkbox names on both sides; if drawing and parsing escaped differently, ticked
// boxes would not be found.
string escaped_name(const string& name) {
    return take(keldon_console_escape_name(name.c_str()));
}

bool contains(const vector<string>& list, const string& name) {
    for (const string& s : list) {
        if (s == name) {
            return true;
        }
    }
    return false;
}

}  // namespace

// ---- factories ------------------------------------------------------------------------------

void keldon_wuserlistitemautoform_factory(keldon_wobject* w) noexcept {
    keldon_wlistitemautoform_factory(w);
    // The base handler is replaced but not lost: keldon_userlistitem_handle_page calls it between
    // reading the old and the new name.
    w->handle_page = user_form_page;
    w->isa = keldon_wisa<kWuserlistitemautoformChain>;
}

void keldon_wgrouplistitemautoform_factory(keldon_wobject* w) noexcept {
    keldon_wlistitemautoform_factory(w);
    w->handle_page = group_form_page;
    w->isa = keldon_wisa<kWgrouplistitemautoformChain>;
}

void keldon_wuserdellistitemform_factory(keldon_wobject* w) noexcept {
    keldon_wdellistitemform_factory(w);
    // Here the base handler runs only when OK was not pressed or the form has no parent.
    w->handle_page = user_delete_page;
    w->isa = keldon_wisa<kWuserdellistitemformChain>;
}

void keldon_wgroupdellistitemform_factory(keldon_wobject* w) noexcept {
    keldon_wdellistitemform_factory(w);
    w->handle_page = group_delete_page;
    w->isa = keldon_wisa<kWgroupdellistitemformChain>;
}

void keldon_wusergroup_factory(keldon_wobject* w) noexcept {
    keldon_wobject_factory(w);
    w->init = keldon_wusergroup_init;
    w->cleanup = keldon_wusergroup_cleanup;
    w->build_children = keldon_wusergroup_build;
    w->render = keldon_wusergroup_render;
    w->render_content = keldon_wusergroup_render;
    w->parse_input = keldon_wusergroup_parse_input;
    w->display_value = keldon_wusergroup_display_value;
    w->isa = keldon_wisa<kWusergroupChain>;
}

// ---- renaming -------------------------------------------------------------------------------

void keldon_users_rename_in_rules(keldon_wobject* w, const char* prefix, const char* suffix, const char* kind,
                                  const char* old_name, const char* new_name) noexcept {
    try {
        string host = host_of(w);
        // The old name is required; a null new name is allowed and means removal.
        if (host.empty() || old_name == nullptr) {
            return;
        }
        for (uint32_t r = 0;; ++r) {
            string element = host + prefix + std::to_string(r);
            // Elements are numbered from 0, and the first missing one ends the walk.
            if (!console_has(element)) {
                break;
            }
            // The header has no increment because a removal must keep k. Removing x from x, x, y
            // leaves x, y and then y, all at index 0; only then does k move to 1 and find the end.
            for (uint32_t k = 0;;) {
                string path = element + suffix + "/" + kind + "@" + std::to_string(k);
                if (!console_has(path)) {
                    break;
                }
                // The walk goes on after a match, so a name that is listed twice is changed in
                // both places.
                if (console_text(path) != old_name) {
                    ++k;
                    continue;
                }
                if (new_name != nullptr) {
                    keldon::detail::console_write(path, new_name, 1);
                    ++k;
                } else {
                    // The following elements move down: the same index again.
                    keldon::detail::console_remove(path, 1);
                }
            }
        }
    } catch (...) {
    }
}

int keldon_userlistitem_handle_page(keldon_wobject* form, const char* kind) noexcept {
    try {
        // Read before the base handler, which can store the submitted fields. Read afterwards, it
        // could already be the new name, and the old references could no longer be found.
        string old_name = take(form->conf_get(form, "name", nullptr));
        bool ok = ok_pressed(form);
        keldon_wautoform_handle_page(form);
        if (!old_name.empty() && ok) {
            // Read back from the configuration and not from the submitted data: if the stored name
            // did not change, no reference is touched. A change from "ann" to "anna" rewrites each
            // entry that equals "ann".
            string new_name = take(form->conf_get(form, "name", nullptr));
            if (new_name != old_name) {
                rename_everywhere(form, kind, old_name.c_str(), new_name.c_str());
            }
        }
    } catch (...) {
    }
    return 1;
}

int keldon_userdelitem_handle_page(keldon_wobject* form, const char* kind) noexcept {
    try {
        // Read before conf_delete, since the name goes with the entry.
        string name = take(form->conf_get(form, "name", nullptr));
        if (!ok_pressed(form)) {
            keldon_wautoform_handle_page(form);
            return 1;
        }
        keldon_wobject* item = form->parent;
        // With a parent, OK is handled here in place of the base handler: the entry is deleted,
        // the session data of the widget above it is cleared, and the browser is sent to the
        // form's return path.
        if (item != nullptr) {
            item->conf_delete(item);
            if (item->parent != nullptr) {
                item->parent->session_clear(item->parent);
            }
            form->redirect(form, keldon_string_cstr(keldon_wcast<keldon_wform>(form)->retpath), nullptr);
        } else {
            keldon_wautoform_handle_page(form);
        }
        // The null name makes the walk remove the references. If they stayed, a later entry with
        // the same name would take over its memberships and access rules.
        if (!name.empty()) {
            rename_everywhere(form, kind, name.c_str(), nullptr);
        }
    } catch (...) {
    }
    return 1;
}

// ---- wusergroup -------------------------------------------------------------------------------

int keldon_wusergroup_init(keldon_wobject* w, keldon_request* request, const char* name, const char* caption,
                           const char* dpath) noexcept {
    // Cleanup drops this field, so it needs a defined value from the start.
    keldon_wcast<keldon_wusergroup>(w)->own_group_name = nullptr;
    return keldon_wobject_init(w, request, name, caption, dpath);
}

void keldon_wusergroup_cleanup(keldon_wobject* w) noexcept {
    // The widget owns this string, which is set in keldon_wusergroup_build.
    keldon::detail::drop(keldon_wcast<keldon_wusergroup>(w)->own_group_name);
    keldon_wobject_cleanup(w);
}

void keldon_wusergroup_build(keldon_wobject* w, const keldon_wargs* args) noexcept {
    if (w->built) {
        return;
    }
    auto* g = keldon_wcast<keldon_wusergroup>(w);
    // The attribute is a path relative to the parent widget's data: with a parent at ".../group@2"
    // and the value "name", the own group is the text at ".../group@2/name".
    if (const char* attribute = node_attr(w->node, "groupname")) {
        try {
            string base = w->parent != nullptr ? keldon::detail::data_path_of(w->parent) : string();
            keldon::detail::set_text(g->own_group_name, console_text(base + "/" + attribute).c_str());
        } catch (...) {
        }
    }
    keldon_wobject_build_children(w, args);
}

void keldon_wusergroup_render(keldon_wobject* w) noexcept {
    auto* g = keldon_wcast<keldon_wusergroup>(w);
    // Must come before offered_names, because building sets the own group by which the list is
    // filtered.
    w->build_children(w, nullptr);
    try {
        offered o = offered_names(g);
        string base = keldon::detail::data_path_of(w);
        string path = keldon::detail::path_of(w);
        w->open_dir(w);
        // Browsers send nothing for an unticked checkbox. This hidden field lets the parser tell a
        // form with no box ticked from a request that does not contain the form.
        keldon::detail::put(
            w, "<INPUT TYPE=\"HIDDEN\" NAME=\".submitted\" VALUE=\"yes\"/><DIV CLASS=\"wusergroup_frame\">");
        for (const char* kind : {"user", "group"}) {
            const vector<string>& names = kind[0] == 'u' ? o.users : o.groups;
            // The stored members only decide which boxes are ticked. A stored name that is not
            // offered gets no box, so the next save drops it.
            vector<string> members = member_texts(base, kind);
            for (const string& name : names) {
                string n = escaped_name(name);
                // The box is named after the widget's path, the kind and the escaped name, as in
                // path + "_user_ann". The parser rebuilds the same text, so change both together.
                keldon::detail::put(w, (string("<DIV CLASS=\"wusergroup_item_") + kind +
                                        "\"><INPUT CLASS=\"wcheckbox\" TYPE=\"CHECKBOX\" NAME=\"" +
                                        html_escaped(path + "_" + kind + "_" + n) + "\" ")
                                           .c_str());
                if (contains(members, name)) {
                    keldon::detail::put(w, " CHECKED ");
                }
                keldon_wobject_write_id_attr(w, nullptr, n.c_str());
                keldon::detail::put(w, "/><LABEL ");
                // FOR is written from the same text as the id of the box, so a click on the label
                // toggles it.
                keldon_wobject_write_id_attr(w, "FOR", n.c_str());
                keldon::detail::put(w, (string("><IMG SRC=\"/2.16.20.1/rsrc/s") + kind + ".gif\"/>" +
                                        html_escaped(name) + "</LABEL></DIV>")
                                           .c_str());
            }
        }
        if (o.users.empty() && o.groups.empty()) {
            keldon::detail::put(w, "<DIV CLASS=\"wusergroup_item_empty\">");
            keldon_wobject_expanded_write(w->request, "@no_users_or_groups");
            keldon::detail::put(w, "</DIV>");
        }
        keldon::detail::put(w, "</DIV>");
        w->close_dir(w);
    } catch (...) {
    }
}

int keldon_wusergroup_parse_input(keldon_wobject* w, const keldon_strmap* variables) noexcept {
    auto* g = keldon_wcast<keldon_wusergroup>(w);
    w->build_children(w, nullptr);
    // Returns 0 and leaves the configuration alone when the marker is missing. With the marker but
    // no ticked box, the member lists are emptied.
    if (variables == nullptr || keldon_strmap_find(variables, ".submitted", 0, 1) < 0) {
        return 0;
    }
    try {
        // Computed before the first write, because filter_groups reads group memberships that the
        // writes below can change.
        offered o = offered_names(g);
        string base = keldon::detail::data_path_of(w);
        string path = keldon::detail::path_of(w);
        int notify = keldon_wobject_notify_flag(w);
        for (const char* kind : {"user", "group"}) {
            const vector<string>& names = kind[0] == 'u' ? o.users : o.groups;
            uint32_t count = 0;
            for (const string& name : names) {
                string variable = path + "_" + kind + "_" + escaped_name(name);
                // The presence of the variable means ticked; its value is not looked at.
                if (keldon_strmap_find(variables, variable.c_str(), 0, 1) < 0) {
                    continue;
                }
                // Ticked names are written from index 0 in the offered order, over whatever is
                // stored there. The count grows only for ticked names, so the numbers have no
                // gaps.
                keldon::detail::console_write(base + "/" + kind + "@" + std::to_string(count), name, notify);
                ++count;
            }
            // Removes what is left of a longer old list. With ann, bob, cat stored and bob
            // unticked, ann and cat go to 0 and 1, and the old entry at 2 is removed. Later
            // entries move down, so the same path is tested until it is gone.
            string rest = base + "/" + kind + "@" + std::to_string(count);
            while (console_has(rest)) {
                keldon::detail::console_remove(rest, notify);
            }
        }
    } catch (...) {
    }
    return 1;
}

keldon_string* keldon_wusergroup_display_value(keldon_wobject* w) noexcept {
    auto* g = keldon_wcast<keldon_wusergroup>(w);
    w->build_children(w, nullptr);
    try {
        string base = keldon::detail::data_path_of(w);
        string out;
        // Both calls add to the same text, so the separator is right across them: users ann and
        // bob with group staff give "ann bob staff". Empty names add no space.
        auto add = [&](const vector<string>& names) {
            for (const string& n : names) {
                if (!n.empty()) {
                    out += (out.empty() ? "" : " ") + n;
                }
            }
        };
        add(member_texts(base, "user"));
        string host = host_of(w);
        // The filter needs the host's group elements; without a host the stored names are shown as
        // they are.
        add(host.empty() ? member_texts(base, "group") : filter_groups(g, host, member_texts(base, "group")));
        return keldon::detail::make_string(out);
    } catch (...) {
        return nullptr;
    }
}
