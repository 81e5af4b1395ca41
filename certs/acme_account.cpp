/*
 * Registers an account at a certificate authority and hands its identity to the orders that use
 * it. keldon_acme_account_step is the driver: init leaves the account queued, a step moves it to
 * the creation state, and create_account then sends the requests on the client of whichever order
 * called. The outcome, a kid with a directory copy or the error fields, is stored under the
 * account's lock, while the requests run without it. Later steps find the account settled and lend
 * those results to their own client, so one registration serves many orders.
 */
#include "certs/acme_account.h"

#include <cerrno>
#include <cstring>
#include <new>
#include <string>

#include "certs/acme_client.h"
#include "certs/acme_log.h"
#include "certs/detail/acme.h"
#include "runtime/context.h"
#include "runtime/detail/fail.h"
#include "runtime/string.h"
#include "runtime/strmap.h"
#include "server/helpers.h"

using keldon::detail::acme_drop;
using keldon::detail::acme_locked;
using keldon::detail::acme_log_tag;
using keldon::detail::acme_set;
using keldon::detail::acme_string;
using keldon::detail::acme_value;
using keldon::detail::fail;
using keldon::detail::held;
using keldon::detail::view;

namespace {

// Replaces the dictionary's entries by a copy of the other's. 1/0.
int copy_dictionary(keldon_strmap* to, const keldon_strmap* from) noexcept {
    if (to == nullptr) {
        return fail(EINVAL);
    }
    // Old entries go first, so a key missing from the source cannot linger. A null source
    // therefore leaves the target empty and counts as success.
    if (keldon_strmap_count(to) > 0 && !keldon_strmap_remove(to, 0, keldon_strmap_count(to))) {
        return 0;
    }
    return from == nullptr || keldon_strmap_add_all(to, from);
}

// Records a transition and logs it. The lock covers just the assignment, because the error text
// below is made by a function that takes the same lock again.
void set_state(keldon_acme_account* a, int32_t from, int32_t to, keldon_acme_logger* log) {
    {
        acme_locked lock(a->lock);
        a->state = to;
    }
    keldon_acme_log(log, KELDON_ACME_LOG_STATE, "Moved from state %s(%d) to %s(%d)",
                    keldon_acme_account_state_text(from), from, keldon_acme_account_state_text(to), to);
    if (to > 15) {
        held<keldon_string> text(acme_string());
        if (text.p != nullptr && keldon_acme_account_error_text(a, text.p)) {
            int32_t code = 0;
            {
                acme_locked lock(a->lock);
                code = a->acme_error;
            }
            keldon_acme_append_error_text(text.p, code);
            keldon_acme_log(log, KELDON_ACME_LOG_ERROR, "Error: %s", keldon_string_cstr(text.p));
        }
    }
}

// The account's creation at the CA (state 2): the next state.
int32_t create_account(keldon_acme_account* a, keldon_acme_client* c) {
    // lib and acme carry the cause of a failure down the function. ok guards each later request,
    // so the first failure skips the remaining ones and reaches the single place at the end that
    // stores the cause.
    uint32_t lib = 0;
    int32_t acme = 0;
    bool ok = keldon_acme_get_directory(c, &lib, &acme) != 0;
    if (ok) {
        std::string_view terms = acme_value(c->directory, "meta.termsOfService");
        acme_locked lock(a->lock);
        ok = acme_set(a->terms_of_service, terms) != 0;
        if (!ok) {
            lib = ENOMEM;
        }
    }
    // The JSON text is left open inside the mailto string; the escaped e-mail and then the closing
    // quote, bracket and brace complete it. Without the escaping, a quote in the e-mail would end
    // the string early.
    held<keldon_string> payload(acme_string("{\"termsOfServiceAgreed\": true, \"contact\": [\"mailto:"));
    held<keldon_strmap> headers(keldon_strmap_new(nullptr, KELDON_OBJ_UNREGISTERED, 0));
    held<keldon_string> body(acme_string());
    if (ok && (payload.p == nullptr || headers.p == nullptr || body.p == nullptr ||
               !keldon_acme_json_escape(payload.p, keldon_string_cstr(a->email)) ||
               !keldon_string_append(payload.p, "\"]}"))) {
        ok = false;
        lib = ENOMEM;
    }
    uint16_t status = 0;
    if (ok) {
        ok = keldon_acme_post(c, "newAccount", nullptr, keldon_string_cstr(payload.p), &status, headers.p,
                              body.p, &lib, &acme) &&
             keldon::detail::acme_answer_ok(c, status, &acme);
    }
    if (ok) {
        // The client needs the kid at once, since the next request is sent to that URL. An answer
        // without Location is an ACME error even though its status was accepted.
        std::string_view location = view(keldon_strmap_get_raw(headers.p, "Location"));
        if (location.empty()) {
            acme = KELDON_ACME_ERROR_NO_KID;
            ok = false;
        } else if (!acme_set(c->kid, location)) {
            lib = ENOMEM;
            ok = false;
        }
    }
    if (ok) {
        ok = keldon_acme_post(c, nullptr, keldon_string_cstr(c->kid), keldon_string_cstr(payload.p), &status,
                              headers.p, body.p, &lib, &acme) &&
             keldon::detail::acme_answer_ok(c, status, &acme);
    }
    // Taken after the last request, so readers of the account are not held up by the network.
    // READY needs both copies to succeed.
    acme_locked lock(a->lock);
    if (ok && copy_dictionary(a->directory_copy, c->directory) && keldon_string_copy(a->kid, c->kid)) {
        return KELDON_ACME_ACCOUNT_READY;
    }
    if (ok) {
        lib = ENOMEM;
    }
    a->library_error = lib;
    a->acme_error = acme;
    // Without an ACME error both texts are emptied, so a network failure does not show the problem
    // of an earlier answer.
    acme_set(a->problem_detail, acme != 0 ? acme_value(c->problem, "detail") : std::string_view());
    acme_set(a->problem_type, acme != 0 ? acme_value(c->problem, "type") : std::string_view());
    return acme == 0 ? KELDON_ACME_ACCOUNT_NETWORK_ERROR : KELDON_ACME_ACCOUNT_PROTOCOL_ERROR;
}

// A settled account lends what the CA knows of it to the order's client.
void lend(keldon_acme_account* a, keldon_acme_client* c, keldon_acme_logger* log) {
    // Runs for error states as well as READY. An empty kid is not lent, so the client's own kid
    // stays as it was.
    acme_locked lock(a->lock);
    if (c->directory != nullptr) {
        copy_dictionary(c->directory, a->directory_copy);
    }
    if (keldon_string_length(a->kid) > 0 && acme_set(c->kid, view(a->kid))) {
        keldon_acme_log(log, KELDON_ACME_LOG_STATE, "Account kid is %s", keldon_string_cstr(a->kid));
    }
}

}  // namespace

int keldon_acme_account_init(keldon_acme_account* account, keldon_mempool* pool, const char* name,
                             const char* directory_url, const char* email, const char* key_file,
                             const char* kid) noexcept {
    if (account == nullptr) {
        return fail(EINVAL);
    }
    // Clearing comes before the argument check, so a refused record holds only null pointers and
    // zero counts and can still be passed to keldon_acme_account_free.
    std::memset(static_cast<void*>(account), 0, sizeof *account);
    if (name == nullptr || directory_url == nullptr || email == nullptr || key_file == nullptr) {
        return fail(EINVAL);
    }
    account->pool = pool;
    bool ok = (account->lock = keldon_lock_new(nullptr)) != nullptr &&
              (account->name = acme_string(name)) != nullptr &&
              (account->directory_url = acme_string(directory_url)) != nullptr &&
              (account->email = acme_string(email)) != nullptr &&
              (account->key_file = acme_string(key_file)) != nullptr &&
              (account->kid = acme_string(kid)) != nullptr &&
              (account->directory_copy = keldon::detail::acme_dictionary()) != nullptr &&
              (account->terms_of_service = acme_string()) != nullptr &&
              (account->problem_detail = acme_string()) != nullptr &&
              (account->problem_type = acme_string()) != nullptr;
    if (!ok) {
        // The error of the failed piece has to outlast the releases, because the return looks at
        // it: ENOMEM is used only when none was set.
        keldon::detail::error_keeper keep;
        keldon_acme_account_free(account);
        return keldon_error_get() != 0 ? 0 : fail(ENOMEM);
    }
    account->state = KELDON_ACME_ACCOUNT_QUEUED;
    return 1;
}

void keldon_acme_account_free(keldon_acme_account* account) noexcept {
    if (account == nullptr) {
        return;
    }
    // The account's lock is released here, not taken, so nobody else may be using the account by
    // now.
    keldon::detail::error_keeper keep;
    acme_drop(account->name);
    acme_drop(account->directory_url);
    acme_drop(account->email);
    acme_drop(account->key_file);
    acme_drop(account->kid);
    acme_drop(account->directory_copy);
    acme_drop(account->terms_of_service);
    acme_drop(account->problem_detail);
    acme_drop(account->problem_type);
    acme_drop(account->lock);
}

int keldon_acme_account_free_element(void* account) noexcept {
    keldon_acme_account_free(static_cast<keldon_acme_account*>(account));
    return 1;
}

int keldon_acme_account_step(keldon_acme_account* account, keldon_acme_client* client,
                             const char* language) noexcept {
    if (account == nullptr || client == nullptr) {
        return fail(EINVAL);
    }
    keldon_acme_logger* log = client->logger;
    // A client that already has both URL and key is used as it is. On failure the state is written
    // directly, so no transition is logged and nothing is lent; the caller sees 1 for settled and
    // reads the state.
    if (client->directory_url == nullptr || client->account_key == nullptr) {
        if (!keldon_acme_client_init(client, keldon_string_cstr(account->directory_url),
                                     keldon_string_cstr(account->key_file), log, language)) {
            acme_locked lock(account->lock);
            account->library_error = static_cast<uint32_t>(keldon_error_get());
            account->state = KELDON_ACME_ACCOUNT_PKEY_ERROR;
            return 1;
        }
    }
    int32_t state = keldon_acme_account_state(account);
    acme_log_tag tag(log, keldon_string_cstr(account->name));
    int32_t next = state;
    try {
        // A new account needs three calls: the first moves 0 to 2 and returns 0, the second
        // creates it, moves 2 to 3 and returns 0, the third lends the results and returns 1.
        switch (state) {
            case KELDON_ACME_ACCOUNT_QUEUED: {
                acme_locked lock(account->lock);
                account->library_error = 0;
                next = KELDON_ACME_ACCOUNT_NEWACCOUNT;
                break;
            }
            case KELDON_ACME_ACCOUNT_NEWPKEY:
                next = KELDON_ACME_ACCOUNT_NEWACCOUNT;
                break;
            case KELDON_ACME_ACCOUNT_NEWACCOUNT:
                next = create_account(account, client);
                break;
            case KELDON_ACME_ACCOUNT_READY:
            case KELDON_ACME_ACCOUNT_NEW_TERMSOFSERVICE:
            case KELDON_ACME_ACCOUNT_EXTERNAL_ACCOUNT_REQUIRED:
            case KELDON_ACME_ACCOUNT_NETWORK_ERROR:
            case KELDON_ACME_ACCOUNT_PROTOCOL_ERROR:
            case KELDON_ACME_ACCOUNT_PKEY_ERROR:
                lend(account, client, log);
                return 1;
            default:
                return 0;  // no action (also for a state above the last)
        }
    } catch (const std::bad_alloc&) {
        return fail(ENOMEM);
    }
    // set_state takes the account's lock itself, so it has to come after the queued case's block
    // has released it.
    if (next != state) {
        set_state(account, state, next, log);
    }
    return 0;
}

// An account that is null or cannot be locked counts as failed, so a caller does not go on with a
// state it could not read.
int keldon_acme_account_has_error(keldon_acme_account* account) noexcept {
    if (account == nullptr) {
        return 1;
    }
    acme_locked lock(account->lock);
    return !lock.held() || account->state > 15 ? 1 : 0;
}

int32_t keldon_acme_account_state(keldon_acme_account* account) noexcept {
    if (account == nullptr) {
        return -1;
    }
    acme_locked lock(account->lock);
    return lock.held() ? account->state : -1;
}

const char* keldon_acme_account_state_text(int32_t state) noexcept {
    switch (state) {
        case KELDON_ACME_ACCOUNT_QUEUED:
            return "ACME_ACCOUNT_STATE_QUEUED";
        case KELDON_ACME_ACCOUNT_NEWPKEY:
            return "ACME_ACCOUNT_STATE_NEWPKEY";
        case KELDON_ACME_ACCOUNT_NEWACCOUNT:
            return "ACME_ACCOUNT_STATE_NEWACCOUNT";
        case KELDON_ACME_ACCOUNT_READY:
            return "ACME_ACCOUNT_STATE_READY";
        case KELDON_ACME_ACCOUNT_NEW_TERMSOFSERVICE:
            return "ACME_ACCOUNT_STATE_NEW_TERMSOFSERVICE";
        case KELDON_ACME_ACCOUNT_EXTERNAL_ACCOUNT_REQUIRED:
            return "ACME_ACCOUNT_STATE_EXTERNAL_ACCOUNT_REQUIRED";
        case KELDON_ACME_ACCOUNT_NETWORK_ERROR:
            return "ACME_ACCOUNT_STATE_NETWORK_ERROR";
        case KELDON_ACME_ACCOUNT_PROTOCOL_ERROR:
            return "ACME_ACCOUNT_STATE_PROTOCOL_ERROR";
        case KELDON_ACME_ACCOUNT_PKEY_ERROR:
            return "ACME_ACCOUNT_STATE_PKEY_ERROR";
        default:
            return "acme_account_unknown_state";
    }
}

const char* keldon_acme_account_state_name(keldon_acme_account* account) noexcept {
    return keldon_acme_account_state_text(keldon_acme_account_state(account));
}

int keldon_acme_account_error_text(keldon_acme_account* account, keldon_string* out) noexcept {
    if (account == nullptr || out == nullptr) {
        return fail(EINVAL);
    }
    acme_locked lock(account->lock);
    // Having no error to describe is not a failure: out stays as it was and the result is 1.
    if (!lock.held() || account->state <= 15) {
        return 1;
    }
    // Worked out in advance so that the separator appears only between two parts. With library
    // text L, type T and detail D the result is "L - T (D)"; without a type it is "L - D"; without
    // a library error it is "T (D)".
    bool problem =
        keldon_string_length(account->problem_detail) > 0 || keldon_string_length(account->problem_type) > 0;
    if (account->library_error != 0) {
        char text[256];
        keldon_error_text(static_cast<int32_t>(account->library_error), text, sizeof text);
        keldon_string_append(out, text);
        if (problem) {
            keldon_string_append(out, " - ");
        }
    }
    if (keldon_string_length(account->problem_type) > 0) {
        keldon_string_append_string(out, account->problem_type);
        if (keldon_string_length(account->problem_detail) > 0) {
            keldon_string_append(out, " (");
            keldon_string_append_string(out, account->problem_detail);
            keldon_string_append(out, ")");
        }
    } else if (keldon_string_length(account->problem_detail) > 0) {
        keldon_string_append_string(out, account->problem_detail);
    }
    return 1;
}

int32_t keldon_acme_account_order_count(keldon_acme_account* account) noexcept {
    if (account == nullptr) {
        return 0;
    }
    acme_locked lock(account->lock);
    return account->order_count;
}
