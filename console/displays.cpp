// Static displays (wstatic, wversion, wurllist, whtml) and the password field (wpassword).
#include "console/displays.h"

#include <strings.h>

#include <cstring>
#include <string>

#include "console/console.h"
#include "console/detail/text.h"
#include "console/detail/widgets.h"
#include "runtime/context.h"
#include "runtime/string.h"
#include "runtime/xml.h"
#include "server/config.h"
#include "server/helpers.h"
#include "server/pipe.h"

using keldon::detail::drop;
using keldon::detail::drop_widget;
using keldon::detail::esc;
using keldon::detail::held;
using keldon::detail::node_attr;
using keldon::detail::put;
using keldon::detail::take;
using keldon::detail::view;
using std::string;

using kstr = held<keldon_string>;

namespace {

// Class names from the most derived to the base, handed to keldon_wisa by the matching factory
// below. The wpassword chain also names wtext, because that widget is built on wtext and is used
// through its functions and fields.
constexpr const char* kWstaticChain[] = {"wstatic", "wobject"};
constexpr const char* kWversionChain[] = {"wversion", "wobject"};
constexpr const char* kWurllistChain[] = {"wurllist", "wobject"};
constexpr const char* kWhtmlChain[] = {"whtml", "wobject"};
constexpr const char* kWpasswordChain[] = {"wpassword", "wtext", "wobject"};

keldon_wpassword* password(keldon_wobject* w) {
    return keldon_wcast<keldon_wpassword>(w);
}

// A configuration path beside the parent's data path.
keldon_string* beside_parent(keldon_wobject* w, const char* sub) {
    // With a parent data path of "root/console" and a sub of "login" the result is
    // "root/console/login". Without a parent, or when its path is empty, the sub is used as it
    // stands.
    string base = w->parent != nullptr ? take(w->parent->dpath(w->parent)) : string();
    return keldon::detail::make_string(base.empty() ? string(sub) : base + "/" + sub);
}

// One password input: a wtext in password mode, trimming nothing (a password is what was
// typed, blanks included, as the browser sends it when logging in).
keldon_wobject* password_input(keldon_wobject* w, const char* name, const char* caption) {
    // The caller keeps the reference made here even after add_child succeeds. wpassword holds it
    // in a field and gives it up in its cleanup. When add_child fails it is released at once and
    // the caller gets null.
    keldon_wobject* c = keldon_wobject_create(w->request, "wtext", name, caption, nullptr, nullptr);
    if (c == nullptr) {
        return nullptr;
    }
    auto* t = keldon_wcast<keldon_wtext>(c);
    t->password = 1;
    t->trim = 0;
    if (!w->add_child(w, c)) {
        c->release(c);
        return nullptr;
    }
    return c;
}

string text_of(keldon_wobject* input) {
    // An input that has no text reads as "", so an unset input and an empty one compare equal.
    return string(view(keldon_wcast<keldon_wtext>(input)->text));
}

}  // namespace

void keldon_wstatic_factory(keldon_wobject* w) noexcept {
    keldon_wobject_factory(w);
    w->render = keldon_wstatic_render;
    w->isa = keldon_wisa<kWstaticChain>;
}

void keldon_wversion_factory(keldon_wobject* w) noexcept {
    keldon_wobject_factory(w);
    w->render = keldon_wversion_render;
    w->isa = keldon_wisa<kWversionChain>;
}

void keldon_wurllist_factory(keldon_wobject* w) noexcept {
    keldon_wobject_factory(w);
    w->render = keldon_wurllist_render;
    w->isa = keldon_wisa<kWurllistChain>;
}

void keldon_whtml_factory(keldon_wobject* w) noexcept {
    keldon_wobject_factory(w);
    w->init = keldon_whtml_init;
    w->build_children = keldon_whtml_build;
    w->render = keldon_whtml_render;
    w->isa = keldon_wisa<kWhtmlChain>;
}

void keldon_wpassword_factory(keldon_wobject* w) noexcept {
    // The wtext slots are filled in first and then partly replaced. In the opposite order the base
    // factory would overwrite the password versions.
    keldon_wtext_factory(w);
    w->init = keldon_wpassword_init;
    w->cleanup = keldon_wpassword_cleanup;
    w->build_children = keldon_wpassword_build;
    w->form_item = keldon_wpassword_form_item;
    w->parse_input = keldon_wpassword_parse_input;
    w->validate = keldon_wpassword_validate;
    w->value = keldon_wpassword_value;
    // The widget draws nothing itself. What the user sees are the two inputs that form_item hands
    // out.
    w->render = [](keldon_wobject*) noexcept {};
    w->render_content = nullptr;
    w->isa = keldon_wisa<kWpasswordChain>;
}

// ---- displays -----------------------------------------------------------------------------------

void keldon_wstatic_render(keldon_wobject* w) noexcept {
    w->open_dir(w);
    put(w, "<DIV CLASS=\"wstatic\" ");
    // Written unescaped because it is markup inside the tag, while the caption below is text and
    // gets escaped.
    put(w, keldon_string_cstr(w->body_attributes));
    put(w, ">");
    esc(w, w->caption);
    put(w, "</DIV>");
    w->close_dir(w);
}

void keldon_wversion_render(keldon_wobject* w) noexcept {
    w->open_dir(w);
    put(w, "<DIV CLASS=\"wversion\">");
    put(w, KELDON_CONSOLE_BANNER);
    put(w, "<BR/>Copyright &copy; 2004-");
    put(w, KELDON_YEAR);
    put(w, " Morvel. All rights reserved.</DIV>");
    w->close_dir(w);
}

void keldon_wurllist_render(keldon_wobject* w) noexcept {
    w->open_dir(w);
    put(w, "<DL CLASS=\"wurllist\">");
    keldon::detail::each_node_child(w->node, "url", [&](const keldon_xmlnode* url) {
        const char* href = node_attr(url, "href");
        // An href of "$checkupdates", in any letter case, is replaced by the address
        // keldon_update_check_url returns. Any other href is used as written in the page
        // description.
        kstr target(href != nullptr && strcasecmp(href, "$checkupdates") == 0 ? keldon_update_check_url()
                                                                              : keldon_string_create(href));
        kstr caption(keldon_lang_expand(node_attr(url, "caption"), nullptr));
        kstr description(keldon_lang_expand(node_attr(url, "description"), nullptr));
        put(w, "<DT><A HREF=\"");
        esc(w, target.p);
        put(w, "\" TARGET=\"VIRIVU\">");
        esc(w, caption.p);
        put(w, "</A></DT><DD>");
        esc(w, description.p);
        put(w, "</DD>");
    });
    put(w, "</DL>");
    w->close_dir(w);
}

int keldon_whtml_init(keldon_wobject* w, keldon_request* request, const char* name, const char* caption,
                      const char* dpath) noexcept {
    if (!keldon_wobject_init(w, request, name, caption, dpath)) {
        return 0;
    }
    // Off until the first build reads the attribute, so a block without "displayonerror" is drawn
    // unconditionally.
    keldon_wcast<keldon_whtml>(w)->display_on_error = 0;
    return 1;
}

void keldon_whtml_build(keldon_wobject* w, const keldon_wargs* args) noexcept {
    // Taken before the base build runs, so that the attribute is read on the first build only,
    // whatever that call does to the flag. The match is exact: "yes" turns the option on, "Yes"
    // does not.
    bool first = !w->built;
    keldon_wobject_build_children(w, args);
    if (first) {
        const char* on_error = node_attr(w->node, "displayonerror");
        keldon_wcast<keldon_whtml>(w)->display_on_error =
            on_error != nullptr && std::strcmp(on_error, "yes") == 0;
    }
}

void keldon_whtml_render(keldon_wobject* w) noexcept {
    if (w->node == nullptr) {
        return;
    }
    // Has to come before the test below, since the build is what sets display_on_error.
    w->build_children(w, nullptr);
    if (keldon_wcast<keldon_whtml>(w)->display_on_error && w->parent != nullptr) {
        // Only the presence of an error matters here, not its text. With the option on, the block
        // appears while the parent reports an error and is otherwise skipped without any output.
        kstr error(w->parent->find_error(w->parent));
        if (error.p == nullptr) {
            return;
        }
    }
    // Gathering the content can throw, and an exception must not leave a noexcept function. It
    // happens before the first write, so a failure there omits the whole block instead of leaving
    // an open DIV.
    try {
        int32_t rtl = 0;
        kstr html(keldon_lang_expand(keldon::detail::node_content(w->node).c_str(), &rtl));
        // Stored before open_dir so that the direction of the expanded text is already on the
        // widget when the wrapper is written.
        w->rtl = rtl;
        w->open_dir(w);
        put(w, "<DIV CLASS=\"whtml\">");
        esc(w, w->caption);
        // The description's own markup, written as it is.
        put(w, keldon_string_cstr(html.p));
        put(w, "</DIV>");
        w->close_dir(w);
    } catch (...) {
    }
}

// ---- wpassword ----------------------------------------------------------------------------------

int keldon_wpassword_init(keldon_wobject* w, keldon_request* request, const char* name, const char* caption,
                          const char* dpath) noexcept {
    if (!keldon_wtext_init(w, request, name, caption, dpath)) {
        return 0;
    }
    auto* p = password(w);
    // Cleared before the inputs are created, because cleanup drops each of these fields that is
    // not null and would otherwise read indeterminate pointers.
    p->first_password = nullptr;
    p->second_password = nullptr;
    p->login_path = nullptr;
    p->case_path = nullptr;
    // The stored hash is not kept among the session values either: what a later save
    // writes back is the configuration's own.
    p->password = 1;
    p->first_password = password_input(w, "$pass1", "@password");
    p->second_password = password_input(w, "$pass2", "@password_again");
    if (p->first_password == nullptr || p->second_password == nullptr) {
        // Either input may be missing at this point. Cleanup copes with that, as drop_widget skips
        // a null field.
        w->release(w);
        return 0;
    }
    return 1;
}

void keldon_wpassword_cleanup(keldon_wobject* w) noexcept {
    // The fields added by wpassword go first and the wtext part last, the reverse of the order in
    // init.
    auto* p = password(w);
    drop_widget(p->first_password);
    drop_widget(p->second_password);
    drop(p->login_path);
    drop(p->case_path);
    keldon_wtext_cleanup(w);
}

void keldon_wpassword_build(keldon_wobject* w, const keldon_wargs* args) noexcept {
    auto* p = password(w);
    // Both paths are worked out once, on the first build. If the node has no "dlogin", login_path
    // stays null and a submitted password yields no value.
    if (!w->built) {
        if (const char* login = node_attr(w->node, "dlogin")) {
            drop(p->login_path);
            p->login_path = beside_parent(w, login);
        }
        if (const char* cs = node_attr(w->node, "dcasesensitive")) {
            drop(p->case_path);
            p->case_path = beside_parent(w, cs);
        }
    }
    keldon_wtext_build_children(w, args);
}

keldon_wobject* keldon_wpassword_form_item(keldon_wobject* w, uint32_t index) noexcept {
    auto* p = password(w);
    // Index 0 is the password, 1 its repetition, and null marks the end. The pointers are borrowed
    // from the widget, so the caller must not release them.
    return index == 0 ? p->first_password : index == 1 ? p->second_password : nullptr;
}

int keldon_wpassword_parse_input(keldon_wobject* w, const keldon_strmap* variables) noexcept {
    auto* p = password(w);
    p->submitted = 0;
    w->build_children(w, nullptr);
    // Both inputs are parsed in separate statements. Joined in a single || expression, the second
    // would be skipped whenever the first took a value, and the comparison in validate would then
    // fail.
    int first = p->first_password->parse_input(p->first_password, variables);
    int second = p->second_password->parse_input(p->second_password, variables);
    // One input taking a value is enough. If just the first is filled in, validate still runs and
    // reports the mismatch.
    p->submitted = first || second ? 1 : 0;
    return p->submitted;
}

int keldon_wpassword_validate(keldon_wobject* w) noexcept {
    auto* p = password(w);
    w->build_children(w, nullptr);
    // Nothing was posted, so the stored hash stays and there is nothing to compare.
    if (!p->submitted) {
        return 1;
    }
    if (!p->first_password->validate(p->first_password)) {
        return 0;
    }
    // Only the first input is validated on its own; the second is covered by having to be equal.
    // "abc" against "abd" fails, and the message is attached to the first input.
    if (text_of(p->first_password) != text_of(p->second_password)) {
        p->first_password->set_error(p->first_password, "@passwords_do_not_match");
        return 0;
    }
    return 1;
}

keldon_string* keldon_wpassword_value(keldon_wobject* w) noexcept {
    auto* p = password(w);
    // Resets the last error so that a null returned merely because no text is stored does not
    // carry the error of an earlier call.
    keldon_error_set(0);
    if (!p->submitted) {
        // Without a submission the result is a copy of the text already held, not a new hash, so
        // saving the page leaves the password as it was.
        return p->text != nullptr ? keldon_string_create(keldon_string_cstr(p->text)) : nullptr;
    }
    // Validates again, so a mismatched pair is never hashed even if the caller did not call
    // validate first.
    if (p->login_path == nullptr || !keldon_wpassword_validate(w)) {
        return nullptr;
    }
    keldon_conf_cursor* c = &keldon_console_state.cursor;
    // The login is part of the hash and is read from the console's configuration, not from the
    // form. It must therefore be stored there before this call; without it there is no value.
    kstr login(keldon_conf_get_string_at(c, keldon_string_cstr(p->login_path), nullptr));
    if (login.p == nullptr) {
        return nullptr;
    }
    int case_sensitive = 1;
    if (p->case_path != nullptr) {
        kstr cs(keldon_conf_get_string_at(c, keldon_string_cstr(p->case_path), nullptr));
        // Only "no", in any letter case, makes the login case-insensitive for the hash. A widget
        // without a case path stays case-sensitive.
        case_sensitive = keldon_string_compare(cs.p, "no", KELDON_CMP_NOCASE) == 0 ? 0 : 1;
    }
    try {
        string typed = text_of(p->first_password);
        return keldon_credentials_hash(keldon_string_cstr(login.p), case_sensitive, typed.c_str());
    } catch (...) {
        return nullptr;
    }
}
