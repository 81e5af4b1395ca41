/*
 * Works through queued certificate orders on one background thread. Accounts and orders are handed
 * over under the bot's lock, and queueing an order raises order_changes, by which the thread
 * notices a changed list and sorts it by run date. A pass steps the orders in turn with the lock
 * released during each step; the thread then passes again, idles, or ends, for instance after a
 * stop or when an order needs a server restart. The calls belong in the order init, queue, start,
 * stop, wait, free, since the thread uses the bot until it signals ended.
 */
#include "certs/acme_bot.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <new>
#include <string>

#include "certs/acme_account.h"
#include "certs/acme_order.h"
#include "certs/detail/acme.h"
#include "http/server.h"
#include "runtime/array.h"
#include "runtime/context.h"
#include "runtime/date.h"
#include "runtime/detail/fail.h"
#include "runtime/string.h"
#include "runtime/thread.h"
#include "server/helpers.h"

using keldon::detail::acme_drop;
using keldon::detail::acme_locked;
using keldon::detail::acme_string;
using keldon::detail::fail;
using keldon::detail::held;
using keldon::detail::view;

std::atomic<keldon_acme_bot*> keldon_acme_bot_current{nullptr};

namespace {

keldon_acme_order* order_at(keldon_acme_bot* bot, uint32_t i) noexcept {
    return static_cast<keldon_acme_order*>(keldon_vector_get(bot->orders, i));
}

// Sorts the orders by run date, earliest first, keeping the queue's order among equal dates
// (the console names orders by their place in the list).
void sort_by_run_date(keldon_vector* orders) noexcept {
    uint32_t n = keldon_vector_count(orders);
    for (uint32_t i = 1; i < n; ++i) {
        for (uint32_t j = i; j > 0; --j) {
            auto* a = static_cast<keldon_acme_order*>(keldon_vector_get(orders, j - 1));
            auto* b = static_cast<keldon_acme_order*>(keldon_vector_get(orders, j));
            if (keldon_time_compare(a->run_date, b->run_date) <= 0) {
                break;
            }
            // The records trade places byte by byte, so the pointers in them change slots without
            // a deep copy or a release, and each still has one owner.
            keldon_acme_order t;
            std::memcpy(static_cast<void*>(&t), a, sizeof t);
            std::memcpy(static_cast<void*>(a), b, sizeof t);
            std::memcpy(static_cast<void*>(b), &t, sizeof t);
        }
    }
}

std::string_view first_name(const keldon_acme_order* o) noexcept {
    return view(keldon_array_count(o->names) > 0 ? static_cast<keldon_string*>(keldon_array_get(o->names, 0))
                                                 : nullptr);
}

// DNS names ignore the case of ASCII letters, so A to Z are folded by hand, independent of the
// locale: 'W' is 87 and becomes 119, 'w'. Other bytes must match exactly.
bool same_name(std::string_view a, std::string_view b) noexcept {
    if (a.size() != b.size()) {
        return false;
    }
    for (size_t i = 0; i < a.size(); ++i) {
        char x = a[i] >= 'A' && a[i] <= 'Z' ? static_cast<char>(a[i] + 32) : a[i];
        char y = b[i] >= 'A' && b[i] <= 'Z' ? static_cast<char>(b[i] + 32) : b[i];
        if (x != y) {
            return false;
        }
    }
    return true;
}

// Appends the pair of copy paths unless the order has it already. 1/0.
int add_copies(keldon_acme_order* o, const char* key_copy, const char* cert_copy) noexcept {
    // key_copies and cert_copies run in parallel: index i in both makes one pair, so their lengths
    // must stay equal. A null path is compared as empty text.
    std::string_view k(key_copy != nullptr ? key_copy : "");
    std::string_view c(cert_copy != nullptr ? cert_copy : "");
    for (uint32_t i = 0, n = keldon_array_count(o->key_copies); i < n; ++i) {
        if (view(static_cast<keldon_string*>(keldon_array_get(o->key_copies, i))) == k &&
            view(static_cast<keldon_string*>(keldon_array_get(o->cert_copies, i))) == c) {
            return 1;
        }
    }
    keldon_string* ks = acme_string(key_copy);
    keldon_string* cs = acme_string(cert_copy);
    if (ks == nullptr || cs == nullptr) {
        acme_drop(ks);
        acme_drop(cs);
        return fail(ENOMEM);
    }
    if (!keldon_array_append(o->key_copies, ks)) {
        keldon::detail::error_keeper keep;
        acme_drop(ks);
        acme_drop(cs);
        return 0;
    }
    if (!keldon_array_append(o->cert_copies, cs)) {
        keldon::detail::error_keeper keep;
        // The key path is already in its array and has to come out again, or later pairs would be
        // shifted against each other. The array took it over, so only cs is dropped here.
        keldon_array_remove(o->key_copies, keldon_array_count(o->key_copies) - 1);
        acme_drop(cs);
        return 0;
    }
    return 1;
}

// Whether the order waits out a pause at the date.
bool stalled(keldon_acme_order* o, const keldon_time* now) noexcept {
    acme_locked lock(o->lock);
    return lock.held() && keldon_time_compare(o->stall_until, now) > 0;
}

}  // namespace

int keldon_acme_bot_init(keldon_acme_bot* bot, keldon_mempool* pool) noexcept {
    if (bot == nullptr) {
        return fail(EINVAL);
    }
    std::memset(static_cast<void*>(bot), 0, sizeof *bot);
    bot->pool = pool;
    bot->renewal_delta = KELDON_ACME_RENEWAL_DELTA;
    bot->restart_delta = KELDON_ACME_RESTART_DELTA;
    // The logger, store and event are embedded records with no null pointer to test, so these
    // flags tell the cleanup which of them were set up.
    bool logger = false;
    bool store = false;
    bool event = false;
    bool ok =
        (bot->lock = keldon_lock_new(nullptr)) != nullptr &&
        (bot->accounts = keldon_vector_new(nullptr, KELDON_OBJ_UNREGISTERED, sizeof(keldon_acme_account),
                                           keldon_acme_account_free_element, nullptr)) != nullptr &&
        (bot->orders = keldon_vector_new(nullptr, KELDON_OBJ_UNREGISTERED, sizeof(keldon_acme_order),
                                         keldon_acme_order_free_element, nullptr)) != nullptr &&
        (bot->language = acme_string()) != nullptr && (logger = keldon_acme_log_init(&bot->logger, pool)) &&
        (store = keldon_acme_store_init(&bot->store, pool, &bot->logger)) &&
        (event = keldon_llevent_init(&bot->ended));
    if (!ok) {
        keldon::detail::error_keeper keep;
        if (event) {
            keldon_llevent_destroy(&bot->ended);
        }
        if (store) {
            keldon_acme_store_free(&bot->store);
        }
        if (logger) {
            keldon_acme_log_free(&bot->logger);
        }
        acme_drop(bot->language);
        acme_drop(bot->orders);
        acme_drop(bot->accounts);
        acme_drop(bot->lock);
        return keldon_error_get() != 0 ? 0 : fail(ENOMEM);
    }
    bot->ready = 1;
    return 1;
}

void keldon_acme_bot_free(keldon_acme_bot* bot) noexcept {
    // The thread must have ended before this, as it uses the lock, the orders and the event while
    // it runs. A second call finds ready at 0 and returns.
    if (bot == nullptr || !bot->ready) {
        return;
    }
    keldon::detail::error_keeper keep;
    acme_drop(bot->orders);  // before the accounts they are bound to
    acme_drop(bot->accounts);
    keldon_acme_store_free(&bot->store);
    keldon_acme_log_free(&bot->logger);
    acme_drop(bot->language);
    acme_drop(bot->thread);
    acme_drop(bot->lock);
    keldon_llevent_destroy(&bot->ended);
    bot->ready = 0;
}

int keldon_acme_bot_set_language(keldon_acme_bot* bot, const char* language) noexcept {
    if (bot == nullptr || !bot->ready) {
        return fail(EINVAL);
    }
    acme_locked lock(bot->lock);
    // English is added as the weaker choice: "de" becomes "de, en;q=0.5", while "en" stays as it
    // is. A null language leaves the text empty, which the thread passes on as null.
    keldon_string_clear(bot->language);
    if (language == nullptr) {
        return 1;
    }
    if (!keldon_string_append(bot->language, language)) {
        return 0;
    }
    return std::strcmp(language, "en") == 0 || keldon_string_append(bot->language, ", en;q=0.5");
}

int keldon_acme_bot_open_log(keldon_acme_bot* bot, const char* path, uint32_t level) noexcept {
    if (bot == nullptr || !bot->ready) {
        return fail(EINVAL);
    }
    keldon_acme_log_set_level(&bot->logger, level);
    return keldon_acme_log_open(&bot->logger, path);
}

int keldon_acme_bot_add_account(keldon_acme_bot* bot, const keldon_acme_account* account) noexcept {
    if (bot == nullptr || !bot->ready || account == nullptr) {
        return fail(EINVAL);
    }
    acme_locked lock(bot->lock);
    return lock.held() && keldon_vector_append(bot->accounts, account);
}

int keldon_acme_bot_queue_order(keldon_acme_bot* bot, keldon_acme_order* order, const char* key_copy,
                                const char* cert_copy) noexcept {
    // A null lock shows a record that holds no order, such as one already handed over, since
    // success below zeroes the caller's record.
    if (bot == nullptr || !bot->ready || order == nullptr || order->lock == nullptr) {
        return fail(EINVAL);
    }
    acme_locked lock(bot->lock);
    if (!lock.held()) {
        return 0;
    }
    std::string_view name = first_name(order);
    uint32_t n = keldon_vector_count(bot->orders);
    for (uint32_t i = 0; i < n; ++i) {
        keldon_acme_order* queued = order_at(bot, i);
        // There is one order per first name: a duplicate only adds its copy paths to the queued
        // order. The caller's record is not cleared then and stays the caller's to free, although
        // the result is 1.
        if (same_name(first_name(queued), name)) {
            return add_copies(queued, key_copy, cert_copy);
        }
    }
    char title[32];
    // The title is fixed on queueing, so with two orders in the list the new one is "Order #3"
    // even if sorting later moves it. Seven characters, at most ten digits and the terminator fit
    // in 32.
    std::snprintf(title, sizeof title, "Order #%u", n + 1);
    if (!add_copies(order, key_copy, cert_copy) || !keldon_string_set(order->name, title) ||
        !keldon_vector_append(bot->orders, order)) {
        return 0;
    }
    // The bot owns the record now; the caller's copy must not free what it shares.
    std::memset(static_cast<void*>(order), 0, sizeof *order);
    ++bot->order_changes;
    return 1;
}

int keldon_acme_bot_start(keldon_acme_bot* bot) noexcept {
    if (bot == nullptr || !bot->ready) {
        return fail(EINVAL);
    }
    acme_locked lock(bot->lock);
    if (!lock.held()) {
        return 0;
    }
    if (bot->thread != nullptr) {
        return 1;
    }
    // The reset must precede the new thread: that thread sets the event as its last act, and a
    // later reset could wipe out the signal of one that ended quickly.
    keldon_llevent_reset(&bot->ended);
    bot->stopping = 0;
    bot->thread = keldon_thread_new(keldon_thread_get_pool(KELDON_BASE), keldon_acme_bot_thread, bot);
    return bot->thread != nullptr;
}

int keldon_acme_bot_stop(keldon_acme_bot* bot) noexcept {
    if (bot == nullptr || !bot->ready) {
        return fail(EINVAL);
    }
    acme_locked lock(bot->lock);
    if (!lock.held()) {
        return 0;
    }
    // The flag ends a pass between two orders, the cancel ends the idle wait. Neither waits for
    // the thread; keldon_acme_bot_wait does.
    bot->stopping = 1;
    keldon_thread_cancel(bot->thread);
    return 1;
}

int keldon_acme_bot_wait(keldon_acme_bot* bot, uint32_t ms) noexcept {
    if (bot == nullptr || !bot->ready) {
        return 1;
    }
    {
        // The lock is given back before the wait, since the thread needs it to reach its end. With
        // no thread there is nothing to wait for, hence 1.
        acme_locked lock(bot->lock);
        if (bot->thread == nullptr) {
            return 1;
        }
    }
    int32_t timed_out = 0;
    return keldon_llevent_timed_wait(&bot->ended, ms, &timed_out) && !timed_out;
}

int keldon_acme_bot_lock(keldon_acme_bot* bot) noexcept {
    return bot != nullptr && bot->ready ? keldon_lock_acquire(bot->lock) : fail(EINVAL);
}

int keldon_acme_bot_unlock(keldon_acme_bot* bot) noexcept {
    return bot != nullptr && bot->ready ? keldon_lock_release(bot->lock) : fail(EINVAL);
}

int keldon_acme_bot_status_string(keldon_acme_bot* bot, keldon_string* out) noexcept {
    if (bot == nullptr || !bot->ready || out == nullptr) {
        return 0;
    }
    acme_locked lock(bot->lock);
    if (!lock.held()) {
        return 0;
    }
    for (uint32_t i = 0, n = keldon_vector_count(bot->orders); i < n; ++i) {
        // Each marked order adds a letter and its place counted from 0. A first order with
        // challenges ready, a second with no mark and a third in a state above 31 give "t0e2".
        int32_t s = keldon_acme_order_state(order_at(bot, i));
        const char* mark = s == KELDON_ACME_ORDER_CHALLENGES_READY ? "t"
                           : s > 31                                ? "e"
                           : s == KELDON_ACME_ORDER_CERT_READY     ? "r"
                                                                   : nullptr;
        if (mark != nullptr) {
            char item[16];
            std::snprintf(item, sizeof item, "%s%u", mark, i);
            if (!keldon_string_append(out, item)) {
                return 0;
            }
        }
    }
    return 1;
}

void keldon_acme_bot_thread(void* argument) noexcept {
    auto* bot = static_cast<keldon_acme_bot*>(argument);
    {
        held<keldon_time> now(keldon::detail::acme_now());
        keldon_acme_log(&bot->logger, KELDON_ACME_LOG_EVENT, "ACME Bot is starting");
        uint32_t seen = 0;
        uint32_t idle = 0;
        while (now.p != nullptr && keldon_lock_acquire(bot->lock)) {
            if (bot->order_changes != seen) {
                sort_by_run_date(bot->orders);
                seen = bot->order_changes;
            }
            bool busy = false;
            bool restart = false;
            bool lost = false;
            const char* language =
                keldon_string_length(bot->language) > 0 ? keldon_string_cstr(bot->language) : nullptr;
            for (uint32_t i = 0;
                 i < keldon_vector_count(bot->orders) && !bot->stopping && bot->order_changes == seen; ++i) {
                keldon_acme_order* order = order_at(bot, i);
                // A step may take long; released, the lock lets the console, a stop or a new order
                // in meanwhile. That is why stopping and order_changes are checked again before
                // the next order.
                keldon_lock_release(bot->lock);
                keldon_time_now(now.p);
                int rest = keldon_acme_order_step(order, now.p, language);
                if (!keldon_lock_acquire(bot->lock)) {
                    lost = true;  // a failed lock ends the thread without a restart request
                    break;
                }
                // One order with work left is enough to skip the idle wait. Queued, waiting,
                // failed or resting orders do not count.
                int32_t s = keldon_acme_order_state(order);
                // A paused order is not at work: passing again at once would only spin.
                if (!rest && s != KELDON_ACME_ORDER_QUEUED && s != KELDON_ACME_ORDER_CHALLENGES_READY &&
                    s != KELDON_ACME_ORDER_CHALLENGE_WAITING && s < KELDON_ACME_ORDER_ACCOUNT_ISSUE &&
                    !stalled(order, now.p)) {
                    busy = true;
                }
                if (rest && s == KELDON_ACME_ORDER_RESTART_REQUIRED) {
                    restart = true;
                }
            }
            if (lost) {
                break;
            }
            // Acted on only after the pass, so the orders behind the finished one can still get
            // their step. Without a server the thread just ends.
            if (restart) {
                keldon_acme_log(&bot->logger, KELDON_ACME_LOG_EVENT,
                                "ACME Bot is requesting a server restart");
                if (bot->server != nullptr) {
                    keldon_httpd_stop_after(bot->server, KELDON_ACME_RESTART_GRACE_MS);
                }
                keldon_lock_release(bot->lock);
                break;
            }
            if (bot->stopping) {
                keldon_lock_release(bot->lock);
                break;
            }
            // Compared while the lock is held. A change may have cut the pass short, so the orders
            // not reached yet are stepped without an idle wait.
            bool changed = bot->order_changes != seen;
            keldon_lock_release(bot->lock);
            if (changed || busy) {
                continue;
            }
            // The store is cleaned on the first idle pass and then once in
            // KELDON_ACME_CLEAN_PASSES idle passes; busy passes do not advance the count.
            if (idle == 0) {
                keldon_acme_store_clean(&bot->store);
            }
            idle = (idle + 1) % KELDON_ACME_CLEAN_PASSES;
            // A stop ends the wait at once.
            keldon_waker_poll(nullptr, 0, KELDON_ACME_IDLE_MS);
            if (keldon_thread_stop_requested()) {
                break;
            }
        }
        keldon_acme_log(&bot->logger, KELDON_ACME_LOG_EVENT, "ACME Bot is stopping");
        {
            acme_locked lock(bot->lock);
            // Set however the loop ended, so the flag is also up after a restart request or a
            // failed lock.
            bot->stopping = 1;
            keldon_acme_log_close(&bot->logger);
        }
    }
    // The last act: from here on the record may go away.
    keldon_llevent_set(&bot->ended);
}
