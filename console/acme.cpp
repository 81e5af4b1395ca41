// The ACME views: the bot's live view of its orders and accounts with the buttons that
// drive an order, the account drop-down of the host forms, the account list's rows and
// its edit form; the ACME banner of the form pages.
#include "console/acme.h"

#include <strings.h>

#include <cstring>
#include <mutex>

#include <string>
#include <vector>

#include "certs/acme_account.h"
#include "certs/acme_bot.h"
#include "certs/acme_client.h"
#include "certs/acme_order.h"
#include "console/console.h"
#include "console/detail/text.h"
#include "console/detail/views.h"
#include "console/detail/widgets.h"
#include "console/dropdowns.h"
#include "console/fields.h"
#include "console/forms.h"
#include "console/keys.h"
#include "http/request.h"
#include "runtime/array.h"
#include "runtime/date.h"
#include "runtime/string.h"
#include "server/helpers.h"

using keldon::detail::console_has;
using keldon::detail::console_text;
using keldon::detail::expanded_text;
using keldon::detail::formatted_text;
using keldon::detail::held;
using keldon::detail::html_escaped;
using keldon::detail::put;
using keldon::detail::take;
using keldon::detail::view;
using std::string;

using kstr = held<keldon_string>;

namespace {

// Draws the ACME bot's orders with the buttons that drive them, supplies the account widgets, and
// puts a bot notice on form pages. The factories install these functions into a widget's function
// pointers. In the view, init makes two buttons per order, input parsing reads the post, page
// handling acts on it, and rendering copies order data under the bot's lock and writes it
// afterwards. Init, handling and drawing place order i's buttons at children 2i and 2i+1, so that
// numbering must agree. The view and the notice share the last seen status text under its own
// lock.
constexpr const char* kWacmeviewChain[] = {"wacmeview", "wobject"};
constexpr const char* kWacmeaccountChain[] = {"wacmeaccount", "wdropdown", "wtext", "wobject"};
constexpr const char* kWacmeaccountautoformChain[] = {"wacmeaccountautoform", "wlistitemautoform",
                                                      "wautoform", "wform", "wobject"};
constexpr const char* kWacmeaccountitemChain[] = {"wacmeaccountitem", "wlistitem", "wobject"};

constexpr const char* kAccountNames = "root/certificates/acme/accounts/account@";
constexpr const char* kBotPage = "/certificates/zididiz/edit";

// The bot under its lock for the scope; bot is null when there is none or the lock
// cannot be taken.
struct locked_bot {
    // Non-null exactly while this object holds the lock, so the destructor knows from it alone
    // whether there is anything to unlock.
    keldon_acme_bot* bot = nullptr;
    locked_bot() {
        keldon_acme_bot* b = keldon_acme_bot_current.load();
        if (b != nullptr && keldon_acme_bot_lock(b)) {
            bot = b;
        }
    }
    ~locked_bot() {
        if (bot != nullptr) {
            keldon_acme_bot_unlock(bot);
        }
    }
    // A copy would unlock the same bot a second time when it is destroyed.
    locked_bot(const locked_bot&) = delete;
    locked_bot& operator=(const locked_bot&) = delete;
    // Zero without a bot, which keeps loops bounded by this count from reaching order(), where bot
    // is used without a test.
    uint32_t order_count() const { return bot != nullptr ? keldon_vector_count(bot->orders) : 0; }
    // Needs i below order_count(). The pointer is borrowed from the bot's vector and must not be
    // used once the lock is gone.
    keldon_acme_order* order(uint32_t i) const {
        return static_cast<keldon_acme_order*>(keldon_vector_get(bot->orders, i));
    }
};

// The bot's status text ("" without a bot).
string status_text() {
    keldon_acme_bot* b = keldon_acme_bot_current.load();
    kstr out(keldon_string_create(nullptr));
    if (b == nullptr || out.p == nullptr || !keldon_acme_bot_status_string(b, out.p)) {
        return string();
    }
    return string(view(out.p));
}

string clf_date(const keldon_time* t) {
    kstr out(keldon_string_create(nullptr));
    if (t == nullptr || out.p == nullptr) {
        return string();
    }
    keldon_time_format(t, out.p, KELDON_TIME_CLF);
    return string(view(out.p));
}

// Strictly later than now. A missing time or an unreadable clock counts as not in the future, so a
// certificate without an expiry date is shown as expired and no retry or restart date appears.
bool in_future(const keldon_time* t) {
    if (t == nullptr) {
        return false;
    }
    keldon_time now{};
    if (!keldon_time_now(&now)) {
        return false;
    }
    return keldon_time_compare(t, &now) > 0;
}

string joined_names(const keldon_array* names, const char* separator) {
    string out;
    for (uint32_t i = 0, n = keldon_array_count(names); i < n; ++i) {
        out +=
            (i > 0 ? separator : "") + string(view(static_cast<keldon_string*>(keldon_array_get(names, i))));
    }
    return out;
}

// The state's text in the dictionaries, or the expression itself when none has it.
string state_text(const char* id) {
    return expanded_text(("@" + string(id != nullptr ? id : "") + ";").c_str());
}

// The error lines of an order or account: its text, then the error's name with the code.
string error_block(const string& text, int32_t code) {
    if (text.empty() && code == 0) {
        return string();
    }
    string out = "<DIV CLASS=\"wacmeitemerror\"><P>" + html_escaped(text);
    if (code != 0) {
        // Closes the text's paragraph and opens a second one for the code, so the closing tags
        // below fit both with and without a code.
        string expression = string("</P><P>@") + keldon_acme_error_name(code) + ";";
        // The texts of the dictionary are the console's own; the code is a number.
        out += formatted_text(expression.c_str(), {std::to_string(code)});
    }
    return out + "</P></DIV>";
}

// Null for an index past the last child. If the bot has gained an order since init made the
// buttons, that order has none yet, so callers test the result.
keldon_wbutton* button_at(keldon_wobject* w, uint32_t i) {
    return i < keldon::detail::child_count(w) ? keldon_wcast<keldon_wbutton>(keldon::detail::child_at(w, i))
                                              : nullptr;
}

void write_button(keldon_wbutton* b, const char* caption) {
    if (b == nullptr) {
        return;
    }
    // Null keeps the caption given in init, as for the two challenge tests; the other states
    // relabel the first button.
    if (caption != nullptr) {
        keldon_wobject_set_caption(b, caption);
    }
    b->render(b);
}

// What the view shows of an order, read under the bot's lock and written after it, so that
// a slow browser never holds the bot up.
struct order_facts {
    // Position in the bot's list, kept because drawing regroups the orders while the buttons stay
    // at 2 * index and 2 * index + 1.
    uint32_t index = 0;
    string names_slash, names_comma, run_date, expiry, state, identifier;
    bool has_cert = false, expired = false;
    // At most one of these five is set; with none set the order shows its state and no button.
    bool ready = false, failed = false, error = false, cert_ready = false, waiting = false;
    // With -1 here, order_block leaves out the instructions and test button for that kind of
    // challenge.
    int32_t dns_index = -1, http_index = -1;
    string dns_value, http_token, http_value, error_text, retry_date, restart_date;
    int32_t error_code = 0;
};

order_facts facts_of(keldon_acme_order* o, uint32_t i) {
    order_facts f;
    f.index = i;
    f.names_slash = joined_names(o->names, "/");
    f.names_comma = joined_names(o->names, ", ");
    f.run_date = clf_date(o->run_date);
    f.has_cert = o->has_cert != 0;
    f.expired = !in_future(o->cert_expiry);
    f.expiry = clf_date(o->cert_expiry);
    f.state = state_text(keldon_acme_order_display_state(o));
    f.identifier = string(view(o->identifier));
    f.ready = keldon_acme_order_is_ready_for_challenge(o) != 0;
    // Each test counts only if the earlier ones failed, in the same order as the branches of
    // wacmeview_handle_page. An order both failed and in error thus shows Continue, and pressing
    // it runs the failed-challenge branch.
    f.failed = !f.ready && keldon_acme_order_is_challenge_failed(o) != 0;
    f.error = !f.ready && !f.failed && keldon_acme_order_has_error(o) != 0;
    f.cert_ready = !f.ready && !f.failed && !f.error && keldon_acme_order_is_cert_ready(o) != 0;
    f.waiting =
        !f.ready && !f.failed && !f.error && !f.cert_ready && keldon_acme_order_is_challenge_waiting(o) != 0;
    f.dns_index = o->dns01.index;
    f.http_index = o->http01.index;
    f.dns_value = string(view(o->dns01.value));
    f.http_token = string(view(o->http01.token));
    f.http_value = string(view(o->http01.value));
    if (f.error) {
        kstr text(keldon_string_create(nullptr));
        if (text.p != nullptr) {
            keldon_acme_order_error_text(o, text.p);
        }
        f.error_text = string(view(text.p));
        f.error_code = keldon_acme_order_error_code(o);
        // A stall_until already past leaves retry_date empty, and the block then shows Retry
        // without a time.
        if (in_future(o->stall_until)) {
            f.retry_date = clf_date(o->stall_until);
        }
    }
    if (f.cert_ready && in_future(o->restart_date)) {
        f.restart_date = clf_date(o->restart_date);
    }
    return f;
}

void order_block(keldon_wobject* w, const order_facts& f) {
    // Order 3 owns children 6 and 7. The first button tests dns-01 and also carries the action of
    // the other states; the second serves just the http-01 test.
    keldon_wbutton* h = button_at(w, 2 * f.index);
    keldon_wbutton* l = button_at(w, 2 * f.index + 1);
    string out = "<DIV class=\"wacmeorder wacmeitem\" id=\"" + html_escaped(f.names_slash) + "\">";
    // The names and dates are escaped before they go into the dictionary's markup.
    out += formatted_text("<DIV CLASS=\"wacmeitemheader\">@acme_order_header;</DIV>",
                          {html_escaped(f.names_comma), html_escaped(f.run_date)});
    if (f.has_cert) {
        out += f.expired
                   ? expanded_text(
                         "<DIV CLASS=\"wacmeiteminfo\">@acme_order_current_certificate_has_expired;</DIV>")
                   : formatted_text(
                         "<DIV CLASS=\"wacmeiteminfo\">@acme_order_current_certificate_expires_on;</DIV>",
                         {html_escaped(f.expiry)});
    }
    // The body's DIV stays open here; the last put closes it together with the order's own.
    out += "<DIV CLASS=\"wacmeitembody\"><DIV CLASS=\"wacmeitemstate\">" + html_escaped(f.state) + "</DIV>";
    put(w, out.c_str());
    if (f.ready) {
        if (f.dns_index != -1 && h != nullptr) {
            put(w, "<DIV CLASS=\"wacmechallenge\"><P>");
            // The finished message is escaped as a whole on writing, so the identifier goes in
            // unescaped; escaping it here as well would show entities to the user.
            keldon_wobject_escaped_write(w->request, formatted_text("@challenge_dns_01_message",
                                                                    {f.identifier, string(view(h->caption))})
                                                         .c_str());
            put(w, "</P><PRE>");
            // A line for the DNS zone: for example.org and value V it reads
            // _acme-challenge.example.org. 300 IN TXT "V". The dot after the identifier makes the
            // name absolute.
            keldon_wobject_escaped_write(
                w->request,
                ("_acme-challenge." + f.identifier + ". 300 IN TXT \"" + f.dns_value + "\"").c_str());
            put(w, "</PRE>");
            write_button(h, nullptr);
            put(w, "</DIV>");
        }
        if (f.http_index != -1 && l != nullptr) {
            put(w, "<DIV CLASS=\"wacmechallenge\"><P>");
            keldon_wobject_escaped_write(w->request, formatted_text("@challenge_http_01_message",
                                                                    {f.identifier, string(view(l->caption))})
                                                         .c_str());
            put(w,
                expanded_text("</P><DL><DT>@virtual_path;</DT><DD><TT>/.well-known/acme-challenge/").c_str());
            // The token completes the path above: token T gives /.well-known/acme-challenge/T, and
            // http_value is what that file must contain.
            keldon_wobject_escaped_write(w->request, f.http_token.c_str());
            put(w, expanded_text("</TT></DD><DT>@file_contents;</DT><DD><TT>").c_str());
            keldon_wobject_escaped_write(w->request, f.http_value.c_str());
            put(w, "</TT></DD></DL>");
            write_button(l, nullptr);
            put(w, "</DIV>");
        }
    } else if (f.failed) {
        write_button(h, "@continue");
    } else if (f.error) {
        put(w, error_block(f.error_text, f.error_code).c_str());
        if (!f.retry_date.empty()) {
            put(w, formatted_text("<DIV CLASS=\"wacmeitemstate\">@acme_order_will_retry;</DIV>",
                                  {html_escaped(f.retry_date)})
                       .c_str());
        }
        write_button(h, "@retry");
    } else if (f.cert_ready) {
        if (!f.restart_date.empty()) {
            put(w, formatted_text("<DIV CLASS=\"wacmeitemstate\">@acme_order_will_restart;</DIV>",
                                  {html_escaped(f.restart_date)})
                       .c_str());
        }
        write_button(h, "@restart");
    } else if (f.waiting) {
        write_button(h, "@stop");
    }
    put(w, "</DIV></DIV>");
}

// Reads the account directly, so it is called with the bot's lock held; the render writes the
// returned markup after unlocking.
string account_block(keldon_acme_account* a) {
    string out = formatted_text(
        "<DIV class=\"wacmeaccount wacmeitem\"><DIV CLASS=\"wacmeitemheader\">@acme_account_header;</DIV>",
        {html_escaped(string(view(a->name)))});
    out += "<DIV CLASS=\"wacmeitembody\"><DIV CLASS=\"wacmeitemstate\">" +
           html_escaped(state_text(keldon_acme_account_state_name(a))) + "</DIV>";
    if (keldon_acme_account_has_error(a)) {
        kstr text(keldon_string_create(nullptr));
        if (text.p != nullptr) {
            keldon_acme_account_error_text(a, text.p);
        }
        string block = error_block(string(view(text.p)), a->acme_error);
        // An account flagged as in error without text or code still gets its error box, left
        // empty.
        out += block.empty() ? "<DIV CLASS=\"wacmeitemerror\"><P></P></DIV>" : block;
    }
    out += "<DL>";
    if (keldon_string_length(a->kid) > 0) {
        out += expanded_text("<DT>@acme_account_kid;</DT><DD><TT>") + html_escaped(string(view(a->kid))) +
               "</TT></DD>";
    }
    if (keldon_string_length(a->terms_of_service) > 0) {
        string url = html_escaped(string(view(a->terms_of_service)));
        out += expanded_text("<DT>@acme_account_terms_of_service;</DT><DD><A HREF=\"") + url + "\">" + url +
               "</A></DD>";
    }
    return out + "</DL></DIV></DIV>";
}

// ---- wacmeview --------------------------------------------------------------------------

int wacmeview_init(keldon_wobject* w, keldon_request* request, const char* name, const char* caption,
                   const char* dpath) noexcept {
    if (!keldon_wobject_init(w, request, name, caption, dpath)) {
        return 0;
    }
    // Held for the whole loop, so the number of orders cannot change while their buttons are made.
    // Without a bot the view has no buttons and init still succeeds.
    locked_bot b;
    for (uint32_t i = 0; i < b.order_count(); ++i) {
        for (int k = 1; k <= 2; ++k) {
            // Order 1 gets test1.1 and test2.1 as children 2 and 3. Nothing else may be added
            // before or between them, or the position lookups find the wrong button.
            string button = "test" + std::to_string(k) + "." + std::to_string(i);
            keldon_wobject* c = keldon_wobject_create(request, "wbutton", button.c_str(),
                                                      k == 1 ? "@test_dns" : "@test_http", nullptr, nullptr);
            // A 0 from here means w has been released, and the caller must not touch it again. A
            // button that was created but not added is released first, since no parent owns it.
            if (c == nullptr || !w->add_child(w, c)) {
                if (c != nullptr) {
                    c->release(c);
                }
                w->release(w);
                return 0;
            }
            // Gives up the creation reference; the parent's own keeps the button alive.
            c->release(c);
        }
    }
    return 1;
}

void wacmeview_render(keldon_wobject* w) noexcept {
    try {
        w->open_dir(w);
        {
            // Showing the view acknowledges the current status: the banners go.
            std::lock_guard<std::mutex> lock(keldon_console_state.acme_lock);
            // Recorded before the orders are read: a change that comes in between differs from the
            // recorded text, so the banner can still announce it.
            keldon_console_state.acme_status_seen = status_text();
        }
        std::vector<order_facts> orders;
        string accounts;
        // Stays false when there is no bot or its lock fails, so the no-activity text stands for a
        // bot whose order list is empty.
        bool none = false;
        {
            locked_bot b;
            if (b.bot != nullptr) {
                uint32_t n = b.order_count();
                none = n == 0;
                for (uint32_t i = 0; i < n; ++i) {
                    orders.push_back(facts_of(b.order(i), i));
                }
                for (uint32_t i = 0, m = keldon_vector_count(b.bot->accounts); i < m; ++i) {
                    auto* a = static_cast<keldon_acme_account*>(keldon_vector_get(b.bot->accounts, i));
                    if (keldon_acme_account_order_count(a) > 0) {
                        accounts += account_block(a);
                    }
                }
            }
        }
        put(w, "<DIV CLASS=\"wliveview\">");
        // Orders waiting for the user first, then those in error, then the others.
        for (int g = 0; g < 3; ++g) {
            for (const order_facts& f : orders) {
                // The ready and error flags exclude each other, so each order is drawn in exactly
                // one pass; a failed challenge comes in the last.
                if ((g == 0 && f.ready) || (g == 1 && f.error) || (g == 2 && !f.ready && !f.error)) {
                    order_block(w, f);
                }
            }
        }
        if (none) {
            put(w,
                expanded_text("<DIV class=\"wliveview_no_activity\">@acme_bot_no_activity;</DIV>").c_str());
        }
        put(w, accounts.c_str());
        put(w, "</DIV>");
        w->close_dir(w);
    } catch (...) {
    }
}

int wacmeview_parse_input(keldon_wobject* w, const keldon_strmap* variables) noexcept {
    w->build_children(w, nullptr);
    return keldon::detail::parse_children(w, variables);
}

// Returns 1 when it has answered the request with a restart or redirect, and 0 when there are no
// orders or no button was pressed.
int wacmeview_handle_page(keldon_wobject* w) noexcept {
    bool pressed_any = false;
    bool restart = false;
    {
        // Covers the order calls alone; the lock is released before restart_page or redirect runs.
        locked_bot b;
        uint32_t n = b.order_count();
        if (n == 0) {
            return 0;
        }
        for (uint32_t i = 0; i < n; ++i) {
            keldon_wbutton* h = button_at(w, 2 * i);
            keldon_wbutton* l = button_at(w, 2 * i + 1);
            // In the challenge state the first button means dns-01 and the second http-01. In the
            // other states either press has the same effect.
            bool first = h != nullptr && h->pressed;
            if (!first && !(l != nullptr && l->pressed)) {
                continue;
            }
            pressed_any = true;
            keldon_acme_order* o = b.order(i);
            if (keldon_acme_order_is_ready_for_challenge(o)) {
                keldon_acme_order_start_challenge_test(o, first ? o->dns01.index : o->http01.index);
            } else if (keldon_acme_order_is_challenge_failed(o)) {
                keldon_acme_order_retry_challenge(o);
            } else if (keldon_acme_order_has_error(o)) {
                keldon_acme_order_retry(o);
            } else if (keldon_acme_order_is_cert_ready(o)) {
                // Remembered until the lock is gone; several pressed orders still lead to one
                // restart, which takes precedence over the redirect.
                restart = true;
            } else if (keldon_acme_order_is_challenge_waiting(o)) {
                keldon_acme_order_abort(o);
            }
        }
    }
    if (!pressed_any) {
        return 0;
    }
    if (restart) {
        w->restart_page(w);
        return 1;
    }
    w->redirect(w, "/..", nullptr);
    return 1;
}

// ---- wacmeaccount -----------------------------------------------------------------------

void add_account_options(keldon_wdropdown* d) {
    // Accounts must be numbered from 0 without gaps: with account@0 and account@2 stored, the
    // search stops at 1 and lists the first alone.
    for (uint32_t n = 0;; ++n) {
        string path = kAccountNames + std::to_string(n) + "/name";
        if (!console_has(path)) {
            break;
        }
        string name = console_text(path);
        // Passed as both arguments, so what a host refers to is the name itself, which is why a
        // rename must be carried over to the hosts.
        d->option_add(d, name.c_str(), name.c_str());
    }
}

void wacmeaccount_build(keldon_wobject* w, const keldon_wargs* args) noexcept {
    keldon_wdropdown_build_with(w, args, add_account_options, nullptr);
}

void wacmeaccount_render(keldon_wobject* w) noexcept {
    w->build_children(w, nullptr);
    if (keldon_strmap_count(keldon_wcast<keldon_wdropdown>(w)->options) > 0) {
        keldon_wdropdown_render(w);
        return;
    }
    w->open_dir(w);
    // The hidden input keeps a field with this widget's path as its name in the form, so a post
    // still carries it when there is no account to choose.
    put(w, "<INPUT TYPE=\"HIDDEN\" CLASS=\"wacmeaccount\" NAME=\"");
    kstr path(w->path(w));
    keldon::detail::esc(w, path.p);
    put(w, "\" ");
    keldon_wobject_write_id_attr(w, nullptr, nullptr);
    put(w, " ");
    if (w->body_attributes != nullptr) {
        put(w, keldon_string_cstr(w->body_attributes));
    }
    put(w, "><SPAN CLASS=\"wacmeaccount_none\">");
    keldon_wobject_expanded_write(w->request, "@no_acme_accounts");
    put(w, " <A HREF=\"/certificates/acme/edit/accounts/account@0/edit\">");
    keldon_wobject_expanded_write(w->request, "@create_acme_account");
    put(w, "</A></SPAN>");
    w->close_dir(w);
}

int wacmeaccount_validate(keldon_wobject* w) noexcept {
    w->build_children(w, nullptr);
    return keldon_wtext_validate(w);
}

// ---- the account form and rows ---------------------------------------------------------------

int wacmeaccountautoform_handle_page(keldon_wobject* w) noexcept {
    auto* f = keldon_wcast<keldon_wautoform>(w);
    try {
        // An account form needs at least one stored key; without pkey@0 the user is sent to the
        // nokeys page before anything else is handled.
        if (!console_has("root/certificates/pkeys/pkey@0/name")) {
            w->redirect(w, "/../../../../../nokeys", nullptr);
            return 1;
        }
        // Read before the save, after which the element exists in both cases.
        bool editing = w->conf_exists(w, nullptr) != 0;
        if (keldon::detail::form_children_handled(w)) {
            return 1;
        }
        if (keldon_wbutton_pressed(f->ok_button) && w->validate(w)) {
            // An account change asks for no restart.
            f->restart = 0;
            // The form's restart flag must be zero before keldon_wautoform_handle_page runs, which
            // would otherwise restart the page instead of going back.
            keldon::detail::clear_top_restart(w, false);
            // The old name is gone once the handler below has saved, so it is taken first.
            string old_name = editing ? take(w->conf_get(w, "name", nullptr)) : string();
            keldon_wautoform_handle_page(w);
            if (editing) {
                // Read back from the configuration, so the comparison uses what was stored.
                // Renaming main to shop then changes the references of acme hosts from main to
                // shop; an unchanged name skips that step.
                string new_name = take(w->conf_get(w, "name", nullptr));
                if (new_name != old_name) {
                    keldon_conf_rename_references("/root/server/host@", "/acme/account", old_name.c_str(),
                                                  new_name.c_str(), "/certificatetype", "acme");
                }
            }
            return 1;
        }
        if (keldon_wbutton_pressed(f->cancel_button)) {
            w->redirect(w, keldon_string_cstr(keldon_wcast<keldon_wform>(w)->retpath), nullptr);
            return 1;
        }
        return keldon_wform_handle_page(w);
    } catch (...) {
        return 1;
    }
}

// Adds a side effect to the base values: asking for the row's values also decides whether it can
// be deleted. If reading the name throws, deletable keeps its former value and the values are
// still returned.
keldon_array* wacmeaccountitem_values(keldon_wlistitem* item) noexcept {
    keldon_array* out = keldon_wlistitem_values(item);
    try {
        string name = take(item->conf_get(item, "name", nullptr));
        keldon_wcast<keldon_wrefitem>(item)->deletable = keldon_console_account_references(name) == 0 ? 1 : 0;
    } catch (...) {
    }
    return out;
}

void wacmeaccountitem_build(keldon_wobject* w, const keldon_wargs* args) noexcept {
    if (w->built) {
        return;
    }
    // The delete form is looked up after the base build, so a form made there gets the handler
    // too.
    keldon_wlistitem_build_children(w, args);
    // A delete posted for an account that hosts still use is refused, as for keys.
    keldon_wobject* del = keldon_wcast<keldon_wlistitem>(w)->delete_form;
    if (del != nullptr) {
        del->handle_page = keldon_wsslpkeycertdellistitemform_handle_page;
    }
}

}  // namespace

// ---- factories ------------------------------------------------------------------------------

void keldon_wacmeview_factory(keldon_wobject* w) noexcept {
    // The base factory runs first because it fills the same pointers; called last, it would undo
    // the overrides.
    keldon_wobject_factory(w);
    w->init = wacmeview_init;
    w->render = wacmeview_render;
    w->render_content = wacmeview_render;
    w->handle_page = wacmeview_handle_page;
    w->parse_input = wacmeview_parse_input;
    w->isa = keldon_wisa<kWacmeviewChain>;
}

void keldon_wacmeaccount_factory(keldon_wobject* w) noexcept {
    keldon_wdropdown_factory(w);
    w->build_children = wacmeaccount_build;
    w->render = wacmeaccount_render;
    w->render_content = wacmeaccount_render;
    w->validate = wacmeaccount_validate;
    w->isa = keldon_wisa<kWacmeaccountChain>;
}

void keldon_wacmeaccountautoform_factory(keldon_wobject* w) noexcept {
    keldon_wlistitemautoform_factory(w);
    w->handle_page = wacmeaccountautoform_handle_page;
    w->isa = keldon_wisa<kWacmeaccountautoformChain>;
}

void keldon_wacmeaccountitem_factory(keldon_wobject* w) noexcept {
    keldon_wlistitem_factory(w);
    w->build_children = wacmeaccountitem_build;
    w->isa = keldon_wisa<kWacmeaccountitemChain>;
    auto* item = keldon_wcast<keldon_wrefitem>(w);
    // No delete until wacmeaccountitem_values has found the account unreferenced.
    item->deletable = 0;
    item->values = wacmeaccountitem_values;
    item->action_buttons = keldon_wrefitem_action_buttons;
    item->action_count = keldon_wrefitem_action_count;
}

// ---- the banner -------------------------------------------------------------------------------

void keldon_wform_acme_banner(keldon_wform* form) noexcept {
    keldon_wobject* w = form;
    try {
        kstr path(keldon_request_path(w->request));
        string p(view(path.p));
        size_t n = std::strlen(kBotPage);
        // The match ignores case and ends at a path boundary: /certificates/zididiz/edit and
        // /certificates/zididiz/edit/x go without the notice, /certificates/zididiz/editor does
        // not. The size test comes first, so p[n] is read only when p is longer than n.
        if (p.size() >= n && strncasecmp(p.c_str(), kBotPage, n) == 0 && (p.size() == n || p[n] == '/')) {
            return;
        }
        bool challenges = false, error = false, certificate = false;
        {
            locked_bot b;
            for (uint32_t i = 0; i < b.order_count(); ++i) {
                keldon_acme_order* o = b.order(i);
                if (keldon_acme_order_is_ready_for_challenge(o)) {
                    // A failed challenge sets none of the three flags, even if the order also has
                    // an error.
                    challenges = true;
                } else if (!keldon_acme_order_is_challenge_failed(o)) {
                    if (keldon_acme_order_has_error(o)) {
                        error = true;
                    } else if (keldon_acme_order_is_cert_ready(o)) {
                        certificate = true;
                    }
                }
            }
        }
        // An error is announced even if its status was already seen; the other messages disappear
        // once the status text equals the seen one.
        if (!error) {
            // The status lock comes before the bot's: the bot's is not held here.
            std::lock_guard<std::mutex> lock(keldon_console_state.acme_lock);
            if (status_text() == keldon_console_state.acme_status_seen) {
                return;
            }
        }
        // One message at most: an error outranks waiting challenges, which outrank a ready
        // certificate. With no flag set, as without a bot, nothing is written.
        const char* message = error         ? " @acme_bot_has_an_error;"
                              : challenges  ? " @acme_bot_has_challenges;"
                              : certificate ? " @acme_bot_has_certificate;"
                                            : nullptr;
        if (message == nullptr) {
            return;
        }
        put(w, error ? "<DIV CLASS=\"wform_error\"><IMG SRC=\"/2.16.20.1/rsrc/error.gif\"><SPAN>"
                     : "<DIV CLASS=\"wform_info\"><IMG SRC=\"/2.16.20.1/rsrc/info.gif\"><SPAN>");
        keldon_wobject_expanded_write(w->request, message);
        put(w, expanded_text(" <A HREF=\"/certificates/zididiz/edit\">@acme_bot_check;</A></SPAN></DIV>")
                   .c_str());
    } catch (...) {
    }
}

void keldon_console_acme_set_language(const char* language) noexcept {
    keldon_acme_bot* b = keldon_acme_bot_current.load();
    if (b != nullptr) {
        keldon_acme_bot_set_language(b, language);
    }
}
