// Helpers shared by the server views: the console's cursor by absolute path, expansions,
// escapes and string arrays.
#include <string>

#include "console/console.h"
#include "console/detail/text.h"
#include "console/detail/views.h"
#include "console/detail/widgets.h"
#include "console/dropdowns.h"
#include "console/forms.h"
#include "console/lang.h"
#include "runtime/array.h"
#include "runtime/context.h"
#include "runtime/encoding.h"
#include "runtime/string.h"
#include "server/config.h"
#include "server/helpers.h"

namespace keldon::detail {

using kstr = held<keldon_string>;

// Gives the server views C++ string access to configuration, language texts, session values and
// widget paths, and writes a few page parts they share. Configuration calls take absolute paths
// and go through the console's shared cursor. Library strings are copied into std::string, so
// callers have no references to release, except for the arrays, which are handed over whole.
std::string console_text(const std::string& path) {
    return conf_value(&keldon_console_state.cursor, path);
}

bool console_has(const std::string& path) {
    return keldon_conf_exists(&keldon_console_state.cursor, path.c_str()) != 0;
}

// The notify value is passed on as given; a widget's own setting is not consulted here.
void console_write(const std::string& path, const std::string& text, int notify) {
    keldon_conf_set_string(&keldon_console_state.cursor, path.c_str(), text.c_str(), 0, notify);
}

void console_remove(const std::string& path, int notify) {
    keldon_conf_delete(&keldon_console_state.cursor, path.c_str(), notify);
}

std::string expanded_text(const char* expression) {
    return take(keldon_lang_expand(expression, nullptr));
}

// The pointer list borrows from the arguments, which stay alive until the formatted text has been
// copied.
std::string formatted_text(const char* expression, const std::vector<std::string>& arguments) {
    std::vector<const char*> args;
    args.reserve(arguments.size());
    for (const std::string& a : arguments) {
        args.push_back(a.c_str());
    }
    return take(keldon_lang_format(expression, nullptr, static_cast<uint32_t>(args.size()), args.data()));
}

// A failure gives an empty string, so unescaped text never reaches the page in its place.
std::string html_escaped(std::string_view text) {
    kstr raw(make_string(text));
    kstr out(keldon_string_create(nullptr));
    if (raw.p == nullptr || out.p == nullptr || !keldon_string_html_escape(out.p, raw.p)) {
        return std::string();
    }
    return std::string(view(out.p));
}

std::string url_encoded(std::string_view text) {
    kstr raw(make_string(text));
    kstr out(keldon_string_create(nullptr));
    if (raw.p == nullptr || out.p == nullptr || !keldon_string_url_encode(out.p, raw.p)) {
        return std::string();
    }
    return std::string(view(out.p));
}

// The slot hands over a new string, and take turns it into a C++ string.
std::string data_path_of(keldon_wobject* w) {
    return take(w->dpath(w));
}

std::string path_of(keldon_wobject* w) {
    return take(w->path(w));
}

std::string session_text(const std::string& path, const char* def) {
    return take(keldon_console_session_get(path.c_str(), def));
}

// The array releases its elements through keldon_object_release, so each append must give it a
// reference of its own.
keldon_array* new_string_array() {
    return keldon_array_new(keldon_thread_pool(), KELDON_OBJ_UNREGISTERED, keldon_object_release, nullptr);
}

// A successful append passes the new string's reference to the array; after a failed one it is
// released here.
bool push_text(keldon_array* array, std::string_view text) {
    keldon_string* s = make_string(text);
    if (s == nullptr) {
        return false;
    }
    if (!keldon_array_append(array, s)) {
        keldon_object_release(s);
        return false;
    }
    return true;
}

// The prefix must end just before the index, as in "user@". Numbering stops at the first gap: with
// names at 0, 1 and 3, only two options are added.
void add_name_options(keldon_wdropdown* d, const char* prefix) {
    for (uint32_t n = 0;; ++n) {
        std::string path = prefix + std::to_string(n) + "/name";
        if (!console_has(path)) {
            break;
        }
        std::string name = console_text(path);
        d->option_add(d, name.c_str(), name.c_str());
    }
}

// Stands in for an empty list. The class and link go out as raw markup, so they must already be
// fit for an attribute; the widget path is escaped.
void render_no_items(keldon_wobject* w, const char* css_class, const char* none_expression, const char* link,
                     const char* create_expression) {
    w->open_dir(w);
    put(w, (std::string("<INPUT TYPE=\"HIDDEN\" CLASS=\"") + css_class + "\" NAME=\"").c_str());
    kstr path(w->path(w));
    esc(w, path.p);
    put(w, "\" ");
    keldon_wobject_write_id_attr(w, nullptr, nullptr);
    put(w, " ");
    if (w->body_attributes != nullptr) {
        put(w, keldon_string_cstr(w->body_attributes));
    }
    put(w, (std::string("><SPAN CLASS=\"") + css_class + "_none\">").c_str());
    keldon_wobject_expanded_write(w->request, none_expression);
    put(w, (std::string(" <A HREF=\"") + link + "\">").c_str());
    keldon_wobject_expanded_write(w->request, create_expression);
    put(w, "</A></SPAN>");
    w->close_dir(w);
}

// Climbs to the root first, so any widget of the tree may be passed.
void clear_top_restart(keldon_wobject* w, bool clear_session) {
    while (w->parent != nullptr) {
        w = w->parent;
    }
    if (clear_session) {
        w->session_clear(w);
    }
    // The cast is valid only for this class, so another kind of root keeps its state.
    if (w->isa(w, "wautoform")) {
        keldon_wcast<keldon_wautoform>(w)->restart = 0;
    }
}

// Asks the children in order and stops at the first that handles the page, then renders the whole
// form. Nested forms are passed over. False means the caller still has to handle the request.
bool form_children_handled(keldon_wobject* form) {
    for (uint32_t i = 0; i < keldon_array_count(form->children); ++i) {
        auto* c = static_cast<keldon_wobject*>(keldon_array_get(form->children, i));
        if (!c->isa(c, "wform") && c->handle_page(c)) {
            form->render(form);
            return true;
        }
    }
    return false;
}

keldon_array* caption_array(std::initializer_list<const char*> ids) {
    keldon_array* a = new_string_array();
    if (a == nullptr) {
        return nullptr;
    }
    for (const char* id : ids) {
        kstr text(keldon_lang_lookup(&keldon_console_state.dictionaries, id, nullptr));
        // An id without a dictionary text is shown as "@" plus the id, which keeps later captions
        // in their positions.
        push_text(a, text.p != nullptr ? std::string(view(text.p)) : std::string("@") + id);
    }
    return a;
}

}  // namespace keldon::detail
