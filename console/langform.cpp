// wlangform: the language page, one button per dictionary with each dictionary's own
// "choose_language" text above the buttons.
#include <string>

#include "console/acme.h"
#include "console/console.h"
#include "console/detail/text.h"
#include "console/detail/widgets.h"
#include "console/forms.h"
#include "runtime/array.h"
#include "runtime/context.h"
#include "runtime/string.h"
#include "server/config.h"
#include "server/helpers.h"

using keldon::detail::held;
using keldon::detail::literal_expression;
using keldon::detail::take;
using std::string;

namespace {

// Names run from this class to its root, so that checks for wform or wobject can accept the widget
// too.
constexpr const char* kWlangformChain[] = {"wlangform", "wform", "wobject"};

keldon_wlangform* langform(keldon_wobject* w) {
    return keldon_wcast<keldon_wlangform>(w);
}

// The arrays' item callback: it gives up the reference an array holds, separate from the one the
// form keeps for its child.
int release_widget(void* item) noexcept {
    if (auto* c = static_cast<keldon_wobject*>(item)) {
        c->release(c);
    }
    return 1;
}

keldon_array* widget_array() {
    return keldon_array_new(keldon_thread_pool(), KELDON_OBJ_UNREGISTERED, release_widget, nullptr);
}

// Creates the widget, adopts it and keeps a reference in the array too; false when any of
// it fails.
bool adopt(keldon_wobject* form, keldon_array* list, keldon_wobject* c, int32_t rtl) {
    if (c == nullptr) {
        return false;
    }
    // Direction is set per widget because the page mixes languages: a button from a right-to-left
    // dictionary can stand beside a left-to-right one.
    c->rtl = rtl;
    if (!form->add_child(form, c)) {
        c->release(c);
        return false;
    }
    // On success the creation reference passes to the array, which drops it through
    // release_widget; on failure it is dropped here.
    if (!keldon_array_append(list, c)) {
        c->release(c);
        return false;
    }
    return true;
}

}  // namespace

void keldon_wlangform_factory(keldon_wobject* w) noexcept {
    // The base factory runs first because it fills in the same slots; called later, it would
    // overwrite the overrides below.
    keldon_wform_factory(w);
    w->init = keldon_wlangform_init;
    w->cleanup = keldon_wlangform_cleanup;
    w->handle_page = keldon_wlangform_handle_page;
    w->isa = keldon_wisa<kWlangformChain>;
}

int keldon_wlangform_init(keldon_wobject* w, keldon_request* request, const char* name, const char* caption,
                          const char* dpath) noexcept {
    if (!keldon_wform_init(w, request, name, caption, dpath)) {
        return 0;
    }
    auto* f = langform(w);
    f->language_buttons = widget_array();
    f->language_texts = widget_array();
    // From here on a failure releases w before returning 0, so the caller must not use it
    // afterwards.
    if (f->language_buttons == nullptr || f->language_texts == nullptr) {
        w->release(w);
        return 0;
    }
    const auto& dictionaries = keldon_console_state.dictionaries.list;
    size_t texts = 0;
    try {
        for (const keldon_lang_dictionary* d : dictionaries) {
            // The language's own name, shown as it is written.
            string label = literal_expression(d->name);
            // The button's name is the langid, because handle_page reads it back from the pressed
            // button and stores it as the chosen language.
            keldon_wobject* b =
                keldon_wobject_create(request, "wbutton", d->langid.c_str(), label.c_str(), nullptr, nullptr);
            if (!adopt(w, f->language_buttons, b, d->rtl)) {
                break;
            }
        }
        for (const keldon_lang_dictionary* d : dictionaries) {
            // Searched directly in the map, without find's folding, so the key must be written in
            // lower case, as from_document stores it.
            auto it = d->expressions.find("choose_language");
            if (it == d->expressions.end()) {
                continue;
            }
            // Each text in its own language, whatever the current one.
            string text = literal_expression(it->second);
            keldon_wobject* s = keldon_wobject_create(request, "wstatic", "", text.c_str(), nullptr, nullptr);
            if (!adopt(w, f->language_texts, s, d->rtl)) {
                break;
            }
            ++texts;
        }
    } catch (...) {
    }
    // One check covers the breaks and the swallowed exception, since each leaves a count short. It
    // also makes "choose_language" compulsory: with 5 dictionaries of which one lacks it, texts is
    // 4 and the form is refused.
    if (keldon_array_count(f->language_buttons) < dictionaries.size() || texts < dictionaries.size()) {
        w->release(w);
        return 0;
    }
    keldon::detail::set_text(f->retpath, "/..");
    return 1;
}

// Also has to cope with an init that stopped halfway, so either list may still be null. The lists
// go before the base cleanup, and clearing the pointers makes a second call harmless.
void keldon_wlangform_cleanup(keldon_wobject* w) noexcept {
    auto* f = langform(w);
    for (keldon_array** list : {&f->language_buttons, &f->language_texts}) {
        if (*list != nullptr) {
            keldon_object_release(*list);
            *list = nullptr;
        }
    }
    keldon_wform_cleanup(w);
}

int keldon_wlangform_handle_page(keldon_wobject* w) noexcept {
    auto* f = langform(w);
    // Goes through the buttons in dictionary order and acts on the first pressed one.
    for (uint32_t i = 0; i < keldon_array_count(f->language_buttons); ++i) {
        auto* b = static_cast<keldon_wobject*>(keldon_array_get(f->language_buttons, i));
        if (!keldon_wbutton_pressed(b)) {
            continue;
        }
        w->save_children(w);
        held<keldon_string> d(w->dpath(w));
        // Stores the langid in the dictionary's own spelling, which matters because
        // keldon_lang_select compares exactly. The thread's current dictionary is not switched
        // here; a later request picks up the setting when it selects its language.
        keldon_conf_set_string(&keldon_console_state.cursor, keldon_string_cstr(d.p),
                               keldon_string_cstr(b->name), w->text_mode(w), keldon_wobject_notify_flag(w));
        w->session_clear(w);
        // The CA's messages come in the console's language too.
        keldon_console_acme_set_language(keldon_string_cstr(b->name));
        w->session_clear(w);
        w->redirect(w, keldon_string_cstr(f->retpath), nullptr);
        return 1;
    }
    // No language button was pressed, so the request gets the ordinary form handling.
    return keldon_wform_handle_page(w);
}
