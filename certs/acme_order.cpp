/*
 * Drives an ACME certificate order from the queue to a stored certificate as a state machine. Each
 * call of keldon_acme_order_step reads the state under the order's lock, runs that state's stepper
 * action, with the lock free during network requests, and stores the next state only if the
 * console has not changed it meanwhile. An action answers with an outcome: next state, pause and
 * step result. Authorizations are worked off one at a time, then come key, CSR, polling, download
 * and the store file. States above 31 are errors; a retry sends the order back to the queue.
 */
#include "certs/acme_order.h"

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <cerrno>
#include <cstring>
#include <new>
#include <string>
#include <string_view>

#include "certs/acme_account.h"
#include "certs/acme_bot.h"
#include "certs/acme_log.h"
#include "certs/cert.h"
#include "certs/detail/acme.h"
#include "certs/detail/ossl.h"
#include "certs/keygen.h"
#include "runtime/array.h"
#include "runtime/date.h"
#include "runtime/detail/fail.h"
#include "runtime/encoding.h"
#include "runtime/string.h"
#include "runtime/strmap.h"
#include "runtime/thread.h"
#include "server/helpers.h"

using keldon::detail::acme_clear;
using keldon::detail::acme_drop;
using keldon::detail::acme_has;
using keldon::detail::acme_locked;
using keldon::detail::acme_log_tag;
using keldon::detail::acme_set;
using keldon::detail::acme_string;
using keldon::detail::acme_value;
using keldon::detail::fail;
using keldon::detail::held;
using keldon::detail::view;

namespace {

// What a state's action yields.
struct outcome {
    int32_t next;
    uint32_t pause;  // seconds; 0: none
    // 1 from the end states, cert_ready and retry_later; the other actions give 0, also when they
    // move the order on.
    int result;      // of the step
};

constexpr uint32_t kCertPollPause = 3;
constexpr int32_t kAbortBacklog = 60;

// The list releases its elements when it goes, so an appended string belongs to the list.
keldon_array* new_list() noexcept {
    return keldon_array_new(nullptr, KELDON_OBJ_UNREGISTERED, keldon_object_release, nullptr);
}

keldon_time* new_date() noexcept {
    return keldon::detail::acme_now();
}

std::string joined(const keldon_array* names, const char* separator) {
    std::string out;
    for (uint32_t i = 0, n = keldon_array_count(names); i < n; ++i) {
        if (i > 0) {
            out += separator;
        }
        out += view(static_cast<keldon_string*>(keldon_array_get(names, i)));
    }
    return out;
}

std::string indexed(const char* format, int32_t i) {
    char name[96];
    std::snprintf(name, sizeof name, format, i);
    return name;
}

// Index -1 marks the slot as empty, since 0 is the CA's first challenge. The strings can be null
// when memory is short; keldon_acme_order_init tests them at the end of its chain. The mode starts
// disabled, and challenges_request passes over a disabled slot.
void init_slot(keldon_acme_challenge* slot) noexcept {
    slot->kind = KELDON_ACME_CHALLENGE_NONE;
    slot->token = acme_string();
    slot->value = acme_string();
    slot->index = -1;
    slot->mode = KELDON_ACME_MODE_DISABLED;
}

void free_slot(keldon_acme_challenge* slot) noexcept {
    acme_drop(slot->token);
    acme_drop(slot->value);
}

// Empties the slot for the next authorization but keeps its mode, which challenges_request still
// has to read, and keeps the string objects for reuse.
void clear_slot(keldon_acme_challenge* slot) noexcept {
    slot->kind = KELDON_ACME_CHALLENGE_NONE;
    slot->index = -1;
    keldon_string_clear(slot->token);
    keldon_string_clear(slot->value);
}

// One step of one order: each state's action is a routine of its own.
class stepper {
public:
    stepper(keldon_acme_order* order, const keldon_time* now, const char* language) noexcept
        : o_(order), now_(now), language_(language), log_(order->client.logger) {}

    // Runs the action of the state that the step read under the lock. A failed challenge goes
    // straight back to the request state, where the remaining pending challenges are offered
    // again. The end states return themselves, so the order rests there until something outside
    // moves it.
    outcome run(int32_t state) {
        switch (state) {
            case KELDON_ACME_ORDER_QUEUED:
                return queued();
            case KELDON_ACME_ORDER_ACCOUNT:
                return account();
            case KELDON_ACME_ORDER_NEWORDER:
                return new_order();
            case KELDON_ACME_ORDER_AUTHZ:
                return authz();
            case KELDON_ACME_ORDER_CHALLENGES_REQUEST:
                return challenges_request();
            case KELDON_ACME_ORDER_CHALLENGES_READY:
                return challenges_ready();
            case KELDON_ACME_ORDER_CHALLENGE_TEST:
                return challenge_test();
            case KELDON_ACME_ORDER_CHALLENGE_WAITING:
                return challenge_waiting();
            case KELDON_ACME_ORDER_CHALLENGE_VALID:
                return challenge_valid();
            case KELDON_ACME_ORDER_CHALLENGE_FAILED:
                return {KELDON_ACME_ORDER_CHALLENGES_REQUEST, 0, 0};
            case KELDON_ACME_ORDER_CHECK_PKEY:
                return check_pkey();
            case KELDON_ACME_ORDER_CSR_SUBMIT:
                return csr_submit();
            case KELDON_ACME_ORDER_CERT_WAITING:
                return cert_waiting();
            case KELDON_ACME_ORDER_CERT_GET:
                return cert_get();
            case KELDON_ACME_ORDER_CERT_READY:
                return cert_ready();
            case KELDON_ACME_ORDER_RESTART_REQUIRED:
            case KELDON_ACME_ORDER_PROTOCOL_ERROR:
            case KELDON_ACME_ORDER_ALL_CHALLENGES_FAILED:
            case KELDON_ACME_ORDER_NO_SUITABLE_CHALLENGES:
            case KELDON_ACME_ORDER_USER_ABORT:
                return {state, 0, 1};
            case KELDON_ACME_ORDER_ACCOUNT_ISSUE:
            case KELDON_ACME_ORDER_NETWORK_ERROR:
                return retry_later(state);
            default:
                return {state, 0, 0};  // no action
        }
    }

    // Whether the outcome came from a request the stop request cut short.
    bool failed_request() const noexcept { return failed_request_; }

private:
    // A request of the step failed: 34 with an ACME error, else 33 after retry_delta.
    outcome failed(uint32_t lib, int32_t acme) {
        // Running out of memory counts too, as it comes with acme 0: on a stop request the step
        // then leaves the state as it is instead of reporting a network error. The lock is taken
        // here even when authz or challenges_request already holds it.
        failed_request_ = acme == 0;
        acme_locked lock(o_->lock);
        o_->library_error = lib;
        o_->acme_error = acme;
        // An old challenge error would otherwise win over the new cause in
        // keldon_acme_order_error_text.
        keldon_string_clear(o_->challenge_error_type);
        keldon_string_clear(o_->challenge_error_detail);
        if (acme != 0) {
            return {KELDON_ACME_ORDER_PROTOCOL_ERROR, 0, 0};
        }
        return {KELDON_ACME_ORDER_NETWORK_ERROR, o_->retry_delta, 0};
    }
    // The CA answered, but not with what the step needs.
    outcome unusable() { return failed(0, KELDON_ACME_ERROR_BAD_JSON); }

    keldon_acme_client* client() noexcept { return &o_->client; }

    // The run date starts as the time of keldon_acme_order_init, so an order that is given no
    // other date need not wait. A date equal to now counts as reached.
    outcome queued() {
        if (keldon_time_compare(o_->run_date, now_) > 0) {
            return {KELDON_ACME_ORDER_QUEUED, 0, 0};
        }
        return {KELDON_ACME_ORDER_ACCOUNT, 0, 0};
    }

    // Lets the account do one step of its own with this order's client, and stays in this state
    // while that step returns 0. Account states above 15 are errors: a network error is paused for
    // retry_delta and then retried by retry_later, any other waits for the console without a
    // pause. The order's own codes are wiped first, so that those of an earlier round do not show
    // up again.
    outcome account() {
        {
            acme_locked lock(o_->lock);
            o_->library_error = 0;
            o_->acme_error = 0;
        }
        if (!keldon_acme_account_step(o_->account, client(), language_)) {
            return {KELDON_ACME_ORDER_ACCOUNT, 0, 0};
        }
        int32_t s = keldon_acme_account_state(o_->account);
        if (s > 15) {
            uint32_t pause = s == KELDON_ACME_ACCOUNT_NETWORK_ERROR ? o_->retry_delta : 0;
            return {KELDON_ACME_ORDER_ACCOUNT_ISSUE, pause, 0};
        }
        return {KELDON_ACME_ORDER_NEWORDER, 0, 0};
    }

    // Asks the CA for an order over all names. Two names a.example and b.example give
    // {"identifiers": [{"type": "dns", "value":"a.example"},{"type": "dns",
    // "value":"b.example"}]}, each name escaped for JSON. The order's own URL comes in the
    // Location header, the finalize URL in the body; without both the later states have nothing to
    // call, so the answer is unusable.
    outcome new_order() {
        held<keldon_string> payload(acme_string("{\"identifiers\": ["));
        if (payload.p == nullptr) {
            return failed(ENOMEM, 0);
        }
        for (uint32_t i = 0, n = keldon_array_count(o_->names); i < n; ++i) {
            if ((i > 0 && !keldon_string_append(payload.p, ",")) ||
                !keldon_string_append(payload.p, "{\"type\": \"dns\", \"value\":\"") ||
                !keldon_acme_json_escape(payload.p, keldon_string_cstr(static_cast<keldon_string*>(
                                                        keldon_array_get(o_->names, i)))) ||
                !keldon_string_append(payload.p, "\"}")) {
                return failed(ENOMEM, 0);
            }
        }
        if (!keldon_string_append(payload.p, "]}")) {
            return failed(ENOMEM, 0);
        }
        answer a;
        if (outcome f{}; !post("newOrder", nullptr, keldon_string_cstr(payload.p), a, &f)) {
            return f;
        }
        if (!acme_clear(o_->order_doc) ||
            !keldon_acme_json_flatten_bytes(keldon_string_cstr(a.body.p), keldon_string_length(a.body.p),
                                            o_->order_doc)) {
            return unusable();
        }
        std::string_view location = view(keldon_strmap_get_raw(a.headers.p, "Location"));
        std::string_view finalize = acme_value(o_->order_doc, "finalize");
        if (location.empty() || finalize.empty()) {
            return unusable();
        }
        if (!acme_set(o_->finalize_url, finalize) || !acme_set(o_->order_url, location) ||
            !acme_set(o_->certificate_url, acme_value(o_->order_doc, "certificate"))) {
            return failed(ENOMEM, 0);
        }
        o_->authz_index = 0;
        return {KELDON_ACME_ORDER_AUTHZ, 0, 0};
    }

    outcome authz() {
        // authz_index walks the authorizations in the order document. With two of them,
        // authorizations@0 and authorizations@1 are worked off in turn, each coming back here
        // through challenge_valid; the missing authorizations@2 then means that all are valid, and
        // the key and the CSR follow.
        std::string key = indexed("authorizations@%d", o_->authz_index);
        if (!acme_has(o_->order_doc, key.c_str())) {
            return {KELDON_ACME_ORDER_CHECK_PKEY, 0, 0};
        }
        if (!acme_set(o_->authz_url, acme_value(o_->order_doc, key.c_str()))) {
            return failed(ENOMEM, 0);
        }
        answer a;
        if (outcome f{}; !post(nullptr, keldon_string_cstr(o_->authz_url), nullptr, a, &f)) {
            return f;
        }
        if (!acme_clear(o_->authz_doc) ||
            !keldon_acme_json_flatten_bytes(keldon_string_cstr(a.body.p), keldon_string_length(a.body.p),
                                            o_->authz_doc) ||
            !acme_has(o_->authz_doc, "identifier.type")) {
            return unusable();
        }
        if (acme_value(o_->authz_doc, "identifier.type") != "dns") {
            return {KELDON_ACME_ORDER_ALL_CHALLENGES_FAILED, 0, 0};
        }
        // Taken only after the request, so a console call does not wait for the CA's answer.
        acme_locked lock(o_->lock);
        if (!acme_set(o_->identifier, acme_value(o_->authz_doc, "identifier.value"))) {
            return failed(ENOMEM, 0);
        }
        return {KELDON_ACME_ORDER_CHALLENGES_REQUEST, 0, 0};
    }

    // Fills the slot of a pending challenge (under the order's lock). False when memory ran out.
    bool prepare(keldon_acme_challenge* slot, uint32_t kind, int32_t i, std::string_view token) {
        // The key authorization of RFC 8555: the token, a dot and the account key's thumbprint, so
        // token abc and thumbprint xyz give abc.xyz. HTTP-01 serves it as it is; the DNS-01 record
        // holds a digest of it, made by the thumbprint routine.
        std::string authorization(token);
        authorization += '.';
        authorization += view(client()->thumbprint);
        if (!acme_set(slot->token, token)) {
            return false;
        }
        if (kind == KELDON_ACME_CHALLENGE_HTTP01) {
            if (!acme_set(slot->value, authorization)) {
                return false;
            }
            keldon_acme_log(log_, KELDON_ACME_LOG_STATE, "%s %s%s => %s", keldon_string_cstr(o_->identifier),
                            KELDON_ACME_CHALLENGE_PATH, keldon_string_cstr(slot->token),
                            keldon_string_cstr(slot->value));
        } else {
            if (!keldon_acme_jwk_thumbprint(slot->value, authorization.c_str())) {
                return false;
            }
            keldon_acme_log(log_, KELDON_ACME_LOG_STATE, "_acme-challenge.%s. 300 IN TXT \"%s\"\n",
                            keldon_string_cstr(o_->identifier), keldon_string_cstr(slot->value));
        }
        // Set last: after a failure above, the slot still has index -1 and counts as empty.
        slot->index = i;
        slot->kind = kind;
        return true;
    }

    // Picks what can be offered from the authorization document, without a request, so the lock is
    // held throughout. A challenge that is already valid ends the search at once. Pending ones
    // fill the slot of their type, the first of each type only. For any other status, such as
    // invalid, the CA's error is kept for the error text. With dns-01 and http-01 both pending in
    // that order and only HTTP-01 enabled, index 1 goes to http01 and dns01 stays empty.
    outcome challenges_request() {
        acme_locked lock(o_->lock);
        // Emptied first, so that tokens of the previous authorization are no longer offered and
        // the index test below starts from -1.
        clear_slot(&o_->http01);
        clear_slot(&o_->dns01);
        o_->chosen_challenge = -1;
        if (!acme_has(o_->authz_doc, "challenges@0.type")) {
            return {KELDON_ACME_ORDER_NO_SUITABLE_CHALLENGES, 0, 0};
        }
        bool filled = false;
        for (int32_t i = 0;; ++i) {
            std::string type_key = indexed("challenges@%d.type", i);
            if (!acme_has(o_->authz_doc, type_key.c_str())) {
                break;
            }
            std::string_view status = acme_value(o_->authz_doc, indexed("challenges@%d.status", i).c_str());
            std::string_view type = acme_value(o_->authz_doc, type_key.c_str());
            std::string token_key = indexed("challenges@%d.token", i);
            if (status == "valid") {
                o_->chosen_challenge = i;
                return {KELDON_ACME_ORDER_CHALLENGE_VALID, 0, 0};
            }
            if (status == "pending") {
                keldon_acme_challenge* slot = type == "http-01"  ? &o_->http01
                                              : type == "dns-01" ? &o_->dns01
                                                                 : nullptr;
                // For a type that is neither, this yields DNS01, but the null slot keeps it from
                // being used.
                uint32_t kind =
                    slot == &o_->http01 ? KELDON_ACME_CHALLENGE_HTTP01 : KELDON_ACME_CHALLENGE_DNS01;
                if (slot != nullptr && acme_has(o_->authz_doc, token_key.c_str()) && slot->index < 0 &&
                    slot->mode != KELDON_ACME_MODE_DISABLED) {
                    if (!prepare(slot, kind, i, acme_value(o_->authz_doc, token_key.c_str()))) {
                        return failed(ENOMEM, 0);
                    }
                    filled = true;
                }
                continue;
            }
            acme_set(o_->challenge_error_type,
                     acme_value(o_->authz_doc, indexed("challenges@%d.error.type", i).c_str()));
            acme_set(o_->challenge_error_detail,
                     acme_value(o_->authz_doc, indexed("challenges@%d.error.detail", i).c_str()));
        }
        return {filled ? KELDON_ACME_ORDER_CHALLENGES_READY : KELDON_ACME_ORDER_NO_SUITABLE_CHALLENGES, 0, 0};
    }

    // Only an HTTP-01 challenge in automatic mode starts by itself. Otherwise the state stays,
    // without a pause, until keldon_acme_order_start_challenge_test names a challenge.
    outcome challenges_ready() {
        acme_locked lock(o_->lock);
        if (o_->http01.index < 0 || o_->http01.mode != KELDON_ACME_MODE_AUTO) {
            return {KELDON_ACME_ORDER_CHALLENGES_READY, 0, 0};  // the console or the responder moves it
        }
        // This is the position in the CA's list, which challenge_test needs to find the URL, not
        // the number of a slot.
        o_->chosen_challenge = o_->http01.index;
        return {KELDON_ACME_ORDER_CHALLENGE_TEST, 0, 0};
    }

    // Tells the CA that the challenge is in place by posting an empty JSON object to its URL, as
    // RFC 8555 asks. The answer's body is not read, because the verdict comes from polling the
    // authorization. A negative choice ends as all challenges failed; an index past the list has
    // no URL and ends as a protocol error.
    outcome challenge_test() {
        int32_t chosen = -1;
        {
            acme_locked lock(o_->lock);
            chosen = o_->chosen_challenge;
        }
        if (chosen < 0) {
            return {KELDON_ACME_ORDER_ALL_CHALLENGES_FAILED, 0, 0};
        }
        std::string url(acme_value(o_->authz_doc, indexed("challenges@%d.url", chosen).c_str()));
        if (url.empty()) {
            return unusable();
        }
        answer a;
        if (outcome f{}; !post(nullptr, url.c_str(), "{}", a, &f)) {
            return f;
        }
        return {KELDON_ACME_ORDER_CHALLENGE_WAITING, 0, 0};
    }

    // Polls the authorization until it is no longer pending. A false poll with both codes 0 means
    // still pending, and the wait grows with the steps spent here. Once the authorization has
    // failed, its challenges are searched: the error of the chosen one is kept, and one that is
    // still pending sends the order through CHALLENGE_FAILED to another try.
    outcome challenge_waiting() {
        held<keldon_string> status(acme_string());
        if (status.p == nullptr || !acme_clear(o_->authz_doc)) {
            return failed(ENOMEM, 0);
        }
        uint32_t lib = 0;
        int32_t acme = 0;
        if (!keldon_acme_poll_status(client(), keldon_string_cstr(o_->authz_url), "pending", nullptr,
                                     status.p, o_->authz_doc, &lib, &acme)) {
            if (lib != 0 || acme != 0) {
                return failed(lib, acme);
            }
            return {KELDON_ACME_ORDER_CHALLENGE_WAITING,
                    keldon_acme_challenge_pause(o_->state_steps, o_->retry_delta), 0};
        }
        if (keldon_string_compare(status.p, "valid", 0) == 0) {
            return {KELDON_ACME_ORDER_CHALLENGE_VALID, 0, 0};
        }
        // The chosen challenge is found by its token: a CA may list fewer challenges once the
        // authorization failed, so that its index no longer names it.
        std::string token;
        {
            acme_locked lock(o_->lock);
            int32_t chosen = o_->chosen_challenge;
            const keldon_acme_challenge* slot = o_->http01.index == chosen  ? &o_->http01
                                                : o_->dns01.index == chosen ? &o_->dns01
                                                                            : nullptr;
            if (slot != nullptr) {
                token = view(slot->token);
            }
        }
        for (int32_t i = 0;; ++i) {
            std::string type_key = indexed("challenges@%d.type", i);
            if (!acme_has(o_->authz_doc, type_key.c_str())) {
                break;
            }
            if (!token.empty() &&
                acme_value(o_->authz_doc, indexed("challenges@%d.token", i).c_str()) == token) {
                acme_locked lock(o_->lock);
                acme_set(o_->challenge_error_type,
                         acme_value(o_->authz_doc, indexed("challenges@%d.error.type", i).c_str()));
                acme_set(o_->challenge_error_detail,
                         acme_value(o_->authz_doc, indexed("challenges@%d.error.detail", i).c_str()));
            }
            if (acme_value(o_->authz_doc, indexed("challenges@%d.status", i).c_str()) == "pending") {
                return {KELDON_ACME_ORDER_CHALLENGE_FAILED, 0, 0};
            }
        }
        return {KELDON_ACME_ORDER_ALL_CHALLENGES_FAILED, 0, 0};
    }

    outcome challenge_valid() {
        keldon_acme_log(log_, KELDON_ACME_LOG_STATE, "Challenge validated");
        // Moves authz() on to the following authorization; without it the same one would be
        // fetched again.
        ++o_->authz_index;
        return {KELDON_ACME_ORDER_AUTHZ, 0, 0};
    }

    // The key is made once and kept, so a retried order asks for a certificate for the same key.
    // The error falls back to ENOMEM when none was set, because failed() with two zeros would
    // leave the error text without a cause.
    outcome check_pkey() {
        if (o_->cert_key == nullptr) {
            keldon_cert_clear_errors();
            o_->cert_key = keldon_cert_generate_key(KELDON_CERT_KEY_RSA, KELDON_ACME_CERT_KEY_BITS);
            if (o_->cert_key == nullptr) {
                return failed(static_cast<uint32_t>(keldon_error_get() != 0 ? keldon_error_get() : ENOMEM),
                              0);
            }
        }
        return {KELDON_ACME_ORDER_CSR_SUBMIT, 0, 0};
    }

    // Sends the certificate request for all names to the finalize URL, as DER in base64 text
    // inside the csr member. The answer describes the order, and it goes into authz_doc: from here
    // on that dictionary holds the order's status and no longer an authorization. Its certificate
    // URL can still be missing; cert_waiting then sets it.
    outcome csr_submit() {
        keldon_cert_clear_errors();
        keldon::detail::x509_req_ptr csr(
            keldon_cert_make_csr(o_->cert_key, nullptr, keldon_string_cstr(o_->account->email), nullptr,
                                 nullptr, nullptr, nullptr, nullptr, o_->names, nullptr, "SHA-2"));
        held<keldon_string> der(acme_string());
        held<keldon_string> payload(acme_string("{\"csr\":\""));
        if (csr == nullptr || der.p == nullptr || payload.p == nullptr ||
            !keldon_cert_csr_encode(der.p, csr.get(), KELDON_CERT_FORM_DER)) {
            // The names themselves are refused: no retry can help.
            acme_locked lock(o_->lock);
            // Set by hand and not through failed(), which would turn an error without an ACME code
            // into a network error and repeat it after retry_delta.
            o_->library_error = static_cast<uint32_t>(keldon_error_get() != 0 ? keldon_error_get() : EINVAL);
            o_->acme_error = 0;
            return {KELDON_ACME_ORDER_PROTOCOL_ERROR, 0, 0};
        }
        if (!keldon_string_base64_encode(payload.p, keldon_string_cstr(der.p), keldon_string_length(der.p), 0,
                                         1, 0) ||
            !keldon_string_append(payload.p, "\"}")) {
            return failed(ENOMEM, 0);
        }
        answer a;
        if (outcome f{};
            !post(nullptr, keldon_string_cstr(o_->finalize_url), keldon_string_cstr(payload.p), a, &f)) {
            return f;
        }
        if (!acme_clear(o_->authz_doc) ||
            !keldon_acme_json_flatten_bytes(keldon_string_cstr(a.body.p), keldon_string_length(a.body.p),
                                            o_->authz_doc)) {
            return unusable();
        }
        if (!acme_set(o_->certificate_url, acme_value(o_->authz_doc, "certificate"))) {
            return failed(ENOMEM, 0);
        }
        return {KELDON_ACME_ORDER_CERT_WAITING, 0, 0};
    }

    // Polls the order while it is pending or processing, with three seconds between polls. Any
    // other status except valid ends as a protocol error. The certificate URL from csr_submit is
    // replaced only when this answer carries one.
    outcome cert_waiting() {
        held<keldon_string> status(acme_string());
        if (status.p == nullptr || !acme_clear(o_->authz_doc)) {
            return failed(ENOMEM, 0);
        }
        uint32_t lib = 0;
        int32_t acme = 0;
        if (!keldon_acme_poll_status(client(), keldon_string_cstr(o_->order_url), "pending", "processing",
                                     status.p, o_->authz_doc, &lib, &acme)) {
            if (lib != 0 || acme != 0) {
                return failed(lib, acme);
            }
            return {KELDON_ACME_ORDER_CERT_WAITING, kCertPollPause, 0};
        }
        if (keldon_string_compare(status.p, "valid", 0) != 0) {
            // The order failed at the CA: its own error, when it names one, explains why.
            if (acme_clear(client()->problem)) {
                // This goes into the client's problem record because the step copies type and
                // detail from there when it moves to an error state. Without a detail from the CA
                // the text is built from the status, for example Order status invalid.
                std::string detail = "Order status " + std::string(view(status.p));
                std::string type(acme_value(o_->authz_doc, "error.type"));
                std::string text(acme_value(o_->authz_doc, "error.detail"));
                keldon_strmap_add(client()->problem, "type", type.c_str());
                keldon_strmap_add(client()->problem, "detail", text.empty() ? detail.c_str() : text.c_str());
            }
            acme_locked lock(o_->lock);
            o_->library_error = 0;
            o_->acme_error = KELDON_ACME_ERROR_OTHER;
            return {KELDON_ACME_ORDER_PROTOCOL_ERROR, 0, 0};
        }
        if (acme_has(o_->authz_doc, "certificate") &&
            !acme_set(o_->certificate_url, acme_value(o_->authz_doc, "certificate"))) {
            return failed(ENOMEM, 0);
        }
        return {KELDON_ACME_ORDER_CERT_GET, 0, 0};
    }

    // Downloads the chain with a POST-as-GET and checks it before anything is kept. store() has no
    // result: when the file cannot be written, that is logged, stored_file gets no new name, and
    // the order still moves on with the chain in memory.
    outcome cert_get() {
        if (keldon_string_length(o_->certificate_url) == 0) {
            return unusable();
        }
        answer a;
        if (outcome f{}; !post(nullptr, keldon_string_cstr(o_->certificate_url), nullptr, a, &f)) {
            return f;
        }
        // A chain that does not parse, or whose leaf is not for the new key, is never stored:
        // a bad file would mean a new order and a restart at every start.
        keldon_cert_clear_errors();
        held<keldon_array> chain(keldon_cert_load_chain_pem(keldon_string_cstr(a.body.p)));
        if (chain.p == nullptr || !keldon_cert_check_key(chain.p, o_->cert_key)) {
            keldon_cert_clear_errors();
            keldon_acme_log(log_, KELDON_ACME_LOG_ERROR,
                            "The certificate chain does not belong to the new key");
            return unusable();
        }
        if (!keldon_string_copy(o_->chain, a.body.p)) {
            return failed(ENOMEM, 0);
        }
        acme_drop(o_->stored_file);
        store();
        return {KELDON_ACME_ORDER_CERT_READY, 0, 0};
    }

    // In automatic HTTP-01 mode the order moves on once now has reached the restart date, equality
    // included. In any other mode the date plays no part and the order stays here.
    outcome cert_ready() {
        if (o_->http01.mode != KELDON_ACME_MODE_AUTO || keldon_time_compare(now_, o_->restart_date) < 0) {
            return {KELDON_ACME_ORDER_CERT_READY, 0, 1};  // the console offers the restart
        }
        return {KELDON_ACME_ORDER_RESTART_REQUIRED, 0, 1};
    }

    // The pause set on entering the error state is over when this runs, since a stalled step
    // returns before its action. A retry_delta of 0 turns automatic retries off. An account's own
    // network error is set back to queued as well, so both start afresh; other account errors
    // stay. The order restarts from its queue and so asks the CA for a new order.
    outcome retry_later(int32_t state) {
        if (o_->retry_delta == 0) {
            return {state, 0, 1};
        }
        keldon_acme_account* a = o_->account;
        if (state == KELDON_ACME_ORDER_ACCOUNT_ISSUE) {
            // The account can be missing; the lock is then given null, and the test below ends the
            // retry.
            acme_locked lock(a != nullptr ? a->lock : nullptr);
            if (a == nullptr || a->state != KELDON_ACME_ACCOUNT_NETWORK_ERROR) {
                return {state, 0, 1};  // the console's retry is needed
            }
            a->state = KELDON_ACME_ACCOUNT_QUEUED;
        } else if (a != nullptr) {
            acme_locked lock(a->lock);
            if (a->state == KELDON_ACME_ACCOUNT_NETWORK_ERROR) {
                a->state = KELDON_ACME_ACCOUNT_QUEUED;
            }
        }
        return {KELDON_ACME_ORDER_QUEUED, 0, 1};
    }

    // Writes the store file and the copies (state 13).
    void store() {
        // The store file is text: the magic line, the directory URL, the names joined by commas,
        // the chain and last the private key. The copies are made only after this file was
        // written, as each failure before them is logged and ends the method.
        held<keldon_string> key_pem(acme_string());
        held<keldon_string> name(acme_string());
        if (key_pem.p == nullptr || name.p == nullptr || !keldon_cert_key_to_pem(o_->cert_key, key_pem.p)) {
            keldon_acme_log(log_, KELDON_ACME_LOG_ERROR, "The new key cannot be written");
            return;
        }
        std::string content = std::string(KELDON_ACME_STORE_MAGIC) + "\n";
        content += view(o_->account->directory_url);
        content += "\n";
        content += joined(o_->names, ",");
        content += "\n";
        content += view(o_->chain);
        content += "\n";
        content += view(key_pem.p);
        if (!keldon_cert_store_write(KELDON_CERT_ACME_SUFFIX, content.data(), content.size(), name.p)) {
            char text[256];
            keldon_error_last_text(text, sizeof text);
            keldon_acme_log(log_, KELDON_ACME_LOG_ERROR, "The certificate file cannot be written: %s", text);
            return;
        }
        // The held object gives its string away; without the null its destructor would release the
        // name that stored_file now owns.
        o_->stored_file = name.p;
        name.p = nullptr;
        keldon_acme_log(log_, KELDON_ACME_LOG_EVENT, "Stored the certificate in [%s]",
                        keldon_string_cstr(o_->stored_file));
        // The two lists are parallel: entry i of each names the key copy and the certificate copy
        // that belong together, and an empty path skips that half. They must have the same length,
        // as only the key list is counted.
        for (uint32_t i = 0, n = keldon_array_count(o_->key_copies); i < n; ++i) {
            std::string_view key_path =
                view(static_cast<keldon_string*>(keldon_array_get(o_->key_copies, i)));
            std::string_view cert_path =
                view(static_cast<keldon_string*>(keldon_array_get(o_->cert_copies, i)));
            // With one path for both, a single file takes the key followed by the chain and gets
            // mode 0600, as it holds the private key. Two separate writes would leave only the
            // second, since each replaces the file.
            bool shared = !key_path.empty() && cert_path == key_path;
            if (!key_path.empty()) {
                std::string bytes(view(key_pem.p));
                if (shared) {
                    bytes += "\n";
                    bytes += view(o_->chain);
                }
                copy(key_path, bytes, 0600);
            }
            if (!cert_path.empty() && !shared) {
                copy(cert_path, view(o_->chain), 0644);
            }
        }
    }

    // A copy that fails is logged and the others are still tried; it does not fail the order.
    void copy(std::string_view path, std::string_view bytes, uint32_t mode) {
        std::string p(path);
        if (keldon_cert_replace_file(p.c_str(), bytes.data(), bytes.size(), mode)) {
            keldon_acme_log(log_, KELDON_ACME_LOG_EVENT, "Copied to [%s]", p.c_str());
        } else {
            char text[256];
            keldon_error_last_text(text, sizeof text);
            keldon_acme_log(log_, KELDON_ACME_LOG_ERROR, "Cannot copy to [%s]: %s", p.c_str(), text);
        }
    }

    // The outs of one request.
    struct answer {
        // Both are made with the object and may be null when memory is short; post() tests ready()
        // before it uses them, so its callers need no check.
        held<keldon_strmap> headers{keldon_strmap_new(nullptr, KELDON_OBJ_UNREGISTERED, 0)};
        held<keldon_string> body{acme_string()};
        uint16_t status = 0;
        bool ready() const noexcept { return headers.p != nullptr && body.p != nullptr; }
    };

    // A signed request (payload null: POST-as-GET) to the directory resource or the URL, its
    // status judged; false with the failed state in *out.
    bool post(const char* resource, const char* url, const char* payload, answer& a, outcome* out) {
        // Callers give either a resource or a URL, with null for the other. Both codes start at 0
        // and tell the kinds of failure apart: failed() makes any ACME error a protocol error and
        // everything else a network error with the retry pause.
        uint32_t lib = 0;
        int32_t acme = 0;
        if (!a.ready()) {
            *out = failed(ENOMEM, 0);
            return false;
        }
        if (!keldon_acme_post(client(), resource, url, payload, &a.status, a.headers.p, a.body.p, &lib,
                              &acme) ||
            !keldon::detail::acme_answer_ok(client(), a.status, &acme)) {
            *out = failed(lib, acme);
            return false;
        }
        return true;
    }

    keldon_acme_order* o_;
    const keldon_time* now_;
    const char* language_;
    keldon_acme_logger* log_;
    bool failed_request_ = false;
};

// Must run without the order's lock being needed by the caller, as both calls into the order take
// it themselves. When there is no memory for the text, the line is left out.
void log_error(keldon_acme_order* o, keldon_acme_logger* log) {
    held<keldon_string> text(acme_string());
    if (text.p == nullptr) {
        return;
    }
    keldon_acme_order_error_text(o, text.p);
    keldon_acme_append_error_text(text.p, keldon_acme_order_error_code(o));
    keldon_acme_log(log, KELDON_ACME_LOG_ERROR, "Error: %s", keldon_string_cstr(text.p));
}

}  // namespace

// ---- preparation ---------------------------------------------------------------------------

int keldon_acme_order_init(keldon_acme_order* order, keldon_mempool* pool) noexcept {
    if (order == nullptr) {
        return fail(EINVAL);
    }
    // The null pointers let keldon_acme_order_free clean up after a chain that stopped half way.
    std::memset(static_cast<void*>(order), 0, sizeof *order);
    order->pool = pool;
    order->chosen_challenge = -1;
    order->authz_index = 0;
    order->state = KELDON_ACME_ORDER_QUEUED;
    init_slot(&order->http01);
    init_slot(&order->dns01);
    // The chain stops at the first failure. All dates start as the current time, so a new order is
    // neither delayed nor stalled. The slot strings were made above and are tested last.
    bool ok =
        (order->lock = keldon_lock_new(nullptr)) != nullptr && (order->names = new_list()) != nullptr &&
        (order->run_date = new_date()) != nullptr && (order->restart_date = new_date()) != nullptr &&
        (order->cert_expiry = new_date()) != nullptr && (order->state_since = new_date()) != nullptr &&
        (order->stall_until = new_date()) != nullptr && (order->identifier = acme_string()) != nullptr &&
        (order->finalize_url = acme_string()) != nullptr && (order->order_url = acme_string()) != nullptr &&
        (order->certificate_url = acme_string()) != nullptr &&
        (order->order_doc = keldon::detail::acme_dictionary()) != nullptr &&
        (order->authz_url = acme_string()) != nullptr &&
        (order->authz_doc = keldon::detail::acme_dictionary()) != nullptr &&
        (order->chain = acme_string()) != nullptr &&
        (order->challenge_error_type = acme_string()) != nullptr &&
        (order->challenge_error_detail = acme_string()) != nullptr &&
        (order->problem_type = acme_string()) != nullptr &&
        (order->problem_detail = acme_string()) != nullptr && (order->name = acme_string()) != nullptr &&
        (order->key_copies = new_list()) != nullptr && (order->cert_copies = new_list()) != nullptr &&
        order->http01.token != nullptr && order->http01.value != nullptr && order->dns01.token != nullptr &&
        order->dns01.value != nullptr;
    if (!ok) {
        keldon::detail::error_keeper keep;
        keldon_acme_order_free(order);
        return keldon_error_get() != 0 ? 0 : fail(ENOMEM);
    }
    return 1;
}

// Also cleans up an order whose preparation failed half way, so pointers here may be null. Binding
// to null takes the order off its account's count; the lock is dropped last. No step may be
// running on the order.
void keldon_acme_order_free(keldon_acme_order* order) noexcept {
    if (order == nullptr) {
        return;
    }
    keldon::detail::error_keeper keep;
    keldon_acme_order_bind_account(order, nullptr);
    keldon_acme_client_free(&order->client);
    if (order->cert_key != nullptr) {
        EVP_PKEY_free(order->cert_key);
        order->cert_key = nullptr;
    }
    free_slot(&order->http01);
    free_slot(&order->dns01);
    keldon_string** strings[] = {
        &order->stored_file,  &order->identifier,           &order->finalize_url,
        &order->order_url,    &order->certificate_url,      &order->authz_url,
        &order->chain,        &order->challenge_error_type, &order->challenge_error_detail,
        &order->problem_type, &order->problem_detail,       &order->name};
    for (keldon_string** s : strings) {
        acme_drop(*s);
    }
    keldon_time** dates[] = {&order->run_date, &order->restart_date, &order->cert_expiry, &order->state_since,
                             &order->stall_until};
    for (keldon_time** d : dates) {
        acme_drop(*d);
    }
    acme_drop(order->names);
    acme_drop(order->order_doc);
    acme_drop(order->authz_doc);
    acme_drop(order->key_copies);
    acme_drop(order->cert_copies);
    acme_drop(order->lock);
}

int keldon_acme_order_free_element(void* order) noexcept {
    keldon_acme_order_free(static_cast<keldon_acme_order*>(order));
    return 1;
}

int keldon_acme_order_add_name(keldon_acme_order* order, const char* name) noexcept {
    if (order == nullptr || name == nullptr) {
        return fail(EINVAL);
    }
    keldon_string* s = acme_string(name);
    if (s == nullptr) {
        return 0;
    }
    // On success the list owns the string. On failure it is released here, and the keeper holds
    // the append's error over the release.
    if (!keldon_array_append(order->names, s)) {
        keldon::detail::error_keeper keep;
        keldon_object_release(s);
        return 0;
    }
    return 1;
}

int keldon_acme_order_set_account(keldon_acme_order* order, keldon_acme_bot* bot, const char* name) noexcept {
    if (order == nullptr || bot == nullptr || name == nullptr) {
        return fail(EINVAL);
    }
    // The client borrows the bot's own logger and proxy, so the bot has to outlive its use by the
    // order. Both stay set even when no account has the name. Binding takes the account's lock
    // inside the bot's, so code that needs both must keep that order.
    order->client.logger = &bot->logger;
    order->client.proxy = &bot->proxy;
    acme_locked lock(bot->lock);
    for (uint32_t i = 0, n = keldon_vector_count(bot->accounts); i < n; ++i) {
        auto* a = static_cast<keldon_acme_account*>(keldon_vector_get(bot->accounts, i));
        if (keldon_string_compare(a->name, name, 0) == 0) {
            return keldon_acme_order_bind_account(order, a);
        }
    }
    return fail(ENOENT);
}

// Moves the order from one account's count to another's. Binding the same account again changes
// nothing, so the order is counted once. The old account's lock is released before the new one's
// is taken, so this never holds two account locks together. Null unbinds and gives 0, which here
// is no error.
int keldon_acme_order_bind_account(keldon_acme_order* order, keldon_acme_account* account) noexcept {
    if (order == nullptr) {
        return fail(EINVAL);
    }
    if (order->account == account) {
        return account != nullptr;
    }
    if (keldon_acme_account* old = order->account) {
        acme_locked lock(old->lock);
        if (old->order_count > 0) {
            --old->order_count;
        }
    }
    order->account = account;
    if (account != nullptr) {
        acme_locked lock(account->lock);
        ++account->order_count;
    }
    return account != nullptr;
}

// has_cert is set only after the date was copied, so a failed copy does not mark a certificate
// without its expiry. The second test picks the error: EINVAL for a null argument, otherwise the
// copy's own.
int keldon_acme_order_set_cert_expiry(keldon_acme_order* order, const keldon_time* date) noexcept {
    if (order == nullptr || date == nullptr || !keldon_time_copy(order->cert_expiry, date)) {
        return order == nullptr || date == nullptr ? fail(EINVAL) : 0;
    }
    order->has_cert = 1;
    return 1;
}

// Read by queued(): a later date keeps the order in the queue until a step's now reaches it.
int keldon_acme_order_set_run_date(keldon_acme_order* order, const keldon_time* date) noexcept {
    return order == nullptr || date == nullptr ? fail(EINVAL) : keldon_time_copy(order->run_date, date);
}

int keldon_acme_order_set_restart_date(keldon_acme_order* order, const keldon_time* date) noexcept {
    return order == nullptr || date == nullptr ? fail(EINVAL) : keldon_time_copy(order->restart_date, date);
}

// ---- stepping ------------------------------------------------------------------------------

uint32_t keldon_acme_challenge_pause(uint32_t steps, uint32_t retry_delta) noexcept {
    // The first poll counts as 1, and 0 is treated the same. Integer division makes the wait grow
    // by five seconds at a time: polls 1 to 3 wait 3 s, 4 and 5 wait 8 s, 6 to 8 wait 13 s, as (6
    // * 2 - 2) / 5 = 2 and 2 * 5 + 3 = 13. A retry_delta other than 0 is the upper limit: with 10,
    // poll 6 waits 10 s.
    uint32_t n = steps == 0 ? 1 : steps;
    uint32_t pause = ((n * 2 - 2) / 5) * 5 + 3;
    return retry_delta != 0 && retry_delta < pause ? retry_delta : pause;
}

// The one now serves the whole step: it is compared with stall_until, handed to the action, and a
// new pause is counted from it. Only one thread at a time may step an order, since the actions use
// its documents and URLs without the lock.
int keldon_acme_order_step(keldon_acme_order* order, const keldon_time* now, const char* language) noexcept {
    if (order == nullptr || now == nullptr || order->lock == nullptr) {
        return fail(EINVAL);
    }
    int32_t state = 0;
    {
        acme_locked lock(order->lock);
        if (!lock.held() || keldon_time_compare(order->stall_until, now) > 0) {
            return 0;
        }
        // Zero steps means that the state was just entered, so its time starts here. The count
        // also drives the growing pause in challenge_waiting; stalled calls return before it and
        // do not count.
        if (order->state_steps == 0) {
            keldon_time_copy(order->state_since, now);
        }
        ++order->state_steps;
        state = order->state;
    }
    keldon_acme_logger* log = order->client.logger;
    // The tag borrows the order's name until the step returns, so the lines this thread logs for
    // the order carry it.
    acme_log_tag tag(log, keldon_string_cstr(order->name));
    outcome out{state, 0, 0};
    stepper step(order, now, language);
    try {
        out = step.run(state);
    } catch (const std::bad_alloc&) {
        // The action did not finish, so the state stays and the next call runs it again.
        return fail(ENOMEM);
    }
    // A request cut short by the stop request says nothing about the CA.
    if (step.failed_request() && keldon_thread_stop_requested()) {
        return 0;
    }
    if (out.next != state) {
        {
            acme_locked lock(order->lock);
            // The console may have moved the order meanwhile (an abort): its move stands.
            if (order->state == state) {
                order->state = out.next;
                order->state_steps = 0;
                // Copied under the lock, so that the console's error text reads the order's own
                // fields and not the client that the step works with.
                if (out.next > 31) {
                    acme_set(order->problem_type, acme_value(order->client.problem, "type"));
                    acme_set(order->problem_detail, acme_value(order->client.problem, "detail"));
                }
            } else {
                // The log line below then names the state the console chose, and no pause is set
                // on it.
                out.next = order->state;
                out.pause = 0;
            }
        }
        if (out.next != state) {
            keldon_acme_log(log, KELDON_ACME_LOG_STATE, "Moved from state %s(%d) to %s(%d)",
                            keldon_acme_order_state_text(state), state,
                            keldon_acme_order_state_text(out.next), out.next);
            if (out.next > 31) {
                log_error(order, log);
            }
        }
    }
    if (out.pause > 0) {
        bool stalled = false;
        {
            acme_locked lock(order->lock);
            // Tested again because the lock was free in between: an order aborted since then must
            // not be stalled. With now at 12:00:00 and a pause of 8, steps before 12:00:08 return
            // 0 and one at 12:00:08 acts.
            if (order->state == out.next) {
                keldon_time_copy(order->stall_until, now);
                keldon_time_add_seconds(order->stall_until, static_cast<int32_t>(out.pause));
                stalled = true;
            }
        }
        if (stalled) {
            keldon_acme_log(log, KELDON_ACME_LOG_STATE, "Stalling in state %s(%d) for %d seconds",
                            keldon_acme_order_state_text(out.next), out.next,
                            static_cast<int32_t>(out.pause));
        }
    }
    return out.result;
}

// ---- console and responder -----------------------------------------------------------------

namespace {

// Puts one question to the state under the lock. The value of otherwise is the answer when there
// is no order or the lock cannot be had; the questions about a failed challenge, a restart and an
// error say yes in that case, the others no.
template <class F>
int with_state(keldon_acme_order* order, int otherwise, F test) noexcept {
    if (order == nullptr) {
        return otherwise;
    }
    acme_locked lock(order->lock);
    return lock.held() ? (test(order->state) ? 1 : 0) : otherwise;
}

}  // namespace

int keldon_acme_order_is_ready_for_challenge(keldon_acme_order* order) noexcept {
    return with_state(order, 0, [](int32_t s) { return s == KELDON_ACME_ORDER_CHALLENGES_READY; });
}
int keldon_acme_order_is_challenging(keldon_acme_order* order) noexcept {
    // A range of numbers, both ends included: a new state numbered between ready and waiting would
    // count as challenging too.
    return with_state(order, 0, [](int32_t s) {
        return s >= KELDON_ACME_ORDER_CHALLENGES_READY && s <= KELDON_ACME_ORDER_CHALLENGE_WAITING;
    });
}
int keldon_acme_order_is_challenge_waiting(keldon_acme_order* order) noexcept {
    return with_state(order, 0, [](int32_t s) { return s == KELDON_ACME_ORDER_CHALLENGE_WAITING; });
}
int keldon_acme_order_is_challenge_failed(keldon_acme_order* order) noexcept {
    return with_state(order, 1, [](int32_t s) { return s == KELDON_ACME_ORDER_CHALLENGE_FAILED; });
}
int keldon_acme_order_is_cert_ready(keldon_acme_order* order) noexcept {
    return with_state(order, 0, [](int32_t s) { return s == KELDON_ACME_ORDER_CERT_READY; });
}
int keldon_acme_order_needs_restart(keldon_acme_order* order) noexcept {
    return with_state(order, 1, [](int32_t s) { return s == KELDON_ACME_ORDER_RESTART_REQUIRED; });
}
int keldon_acme_order_is_idle(keldon_acme_order* order) noexcept {
    return with_state(order, 0, [](int32_t s) {
        return s == KELDON_ACME_ORDER_QUEUED || s == KELDON_ACME_ORDER_CHALLENGES_READY ||
               s == KELDON_ACME_ORDER_CHALLENGE_WAITING;
    });
}
int keldon_acme_order_has_error(keldon_acme_order* order) noexcept {
    return with_state(order, 1, [](int32_t s) { return s > 31; });
}

int32_t keldon_acme_order_state(keldon_acme_order* order) noexcept {
    if (order == nullptr) {
        return -1;
    }
    acme_locked lock(order->lock);
    return lock.held() ? order->state : -1;
}

// Only an order in CHALLENGES_READY accepts the choice, so a repeated call gives 0 once the first
// has moved it. The index is stored unchecked; challenge_test deals with one that names no
// challenge.
int keldon_acme_order_start_challenge_test(keldon_acme_order* order, int32_t index) noexcept {
    if (order == nullptr) {
        return 0;
    }
    acme_locked lock(order->lock);
    if (!lock.held() || order->state != KELDON_ACME_ORDER_CHALLENGES_READY) {
        return 0;
    }
    order->chosen_challenge = index;
    order->state = KELDON_ACME_ORDER_CHALLENGE_TEST;
    order->state_steps = 0;
    return 1;
}

// Gives 1 even when nothing was moved. stepper::run makes the same move by itself, so this only
// matters before the next step.
int keldon_acme_order_retry_challenge(keldon_acme_order* order) noexcept {
    if (order != nullptr) {
        acme_locked lock(order->lock);
        if (lock.held() && order->state == KELDON_ACME_ORDER_CHALLENGE_FAILED) {
            order->state = KELDON_ACME_ORDER_CHALLENGES_REQUEST;
            order->state_steps = 0;
        }
    }
    return 1;
}

// Sends an order in an error state back to the queue. stall_until is left alone, so a pause still
// running delays the next step. The old error codes stay until the account state wipes them.
int keldon_acme_order_retry(keldon_acme_order* order) noexcept {
    if (order != nullptr) {
        acme_locked lock(order->lock);
        if (lock.held() && order->state > 31) {
            order->state = KELDON_ACME_ORDER_QUEUED;
            order->state_steps = 0;
        }
    }
    return 1;
}

// Leaves an order that is already in an error state as it is. A step running at this moment finds
// the state changed and lets the abort stand.
int keldon_acme_order_abort(keldon_acme_order* order) noexcept {
    if (order != nullptr) {
        acme_locked lock(order->lock);
        if (lock.held() && order->state <= 31) {
            order->state = KELDON_ACME_ORDER_USER_ABORT;
            order->state_steps = 0;
            // Ends any stall. Going back 60 seconds also covers a step whose now was taken a
            // little before this call and would otherwise lie behind stall_until.
            if (keldon_time_now(order->stall_until)) {
                keldon_time_add_seconds(order->stall_until, -kAbortBacklog);
            }
        }
    }
    return 1;
}

// In ACCOUNT_ISSUE the cause lies with the account, so its code is given. The account's lock is
// taken inside the order's; code that holds both has to take them in this order.
int32_t keldon_acme_order_error_code(keldon_acme_order* order) noexcept {
    if (order == nullptr) {
        return 0;
    }
    acme_locked lock(order->lock);
    if (order->state == KELDON_ACME_ORDER_ACCOUNT_ISSUE && order->account != nullptr) {
        acme_locked account_lock(order->account->lock);
        return order->account->acme_error;
    }
    return order->acme_error;
}

// While the order depends on its account, the account's own state name is shown instead. The
// order's lock is already released when the account is asked.
const char* keldon_acme_order_display_state(keldon_acme_order* order) noexcept {
    int32_t s = keldon_acme_order_state(order);
    if ((s == KELDON_ACME_ORDER_ACCOUNT || s == KELDON_ACME_ORDER_ACCOUNT_ISSUE) &&
        order->account != nullptr) {
        return keldon_acme_account_state_name(order->account);
    }
    return keldon_acme_order_state_text(s);
}

// Gives string constants, so the caller has nothing to free. Any number without a case, including
// the -1 that keldon_acme_order_state gives for a missing order, gets the default name.
const char* keldon_acme_order_state_text(int32_t state) noexcept {
    switch (state) {
        case KELDON_ACME_ORDER_QUEUED:
            return "ACME_ORDER_STATE_QUEUED";
        case KELDON_ACME_ORDER_ACCOUNT:
            return "ACME_ORDER_STATE_ACCOUNT";
        case KELDON_ACME_ORDER_NEWORDER:
            return "ACME_ORDER_STATE_NEWORDER";
        case KELDON_ACME_ORDER_AUTHZ:
            return "ACME_ORDER_STATE_AUTHZ";
        case KELDON_ACME_ORDER_CHALLENGES_REQUEST:
            return "ACME_ORDER_STATE_CHALLENGES_REQUEST";
        case KELDON_ACME_ORDER_CHALLENGES_READY:
            return "ACME_ORDER_STATE_CHALLENGES_READY";
        case KELDON_ACME_ORDER_CHALLENGE_TEST:
            return "ACME_ORDER_STATE_CHALLENGE_TEST";
        case KELDON_ACME_ORDER_CHALLENGE_WAITING:
            return "ACME_ORDER_STATE_CHALLENGE_WAITING";
        case KELDON_ACME_ORDER_CHALLENGE_VALID:
            return "ACME_ORDER_STATE_CHALLENGE_VALID";
        case KELDON_ACME_ORDER_CHALLENGE_FAILED:
            return "ACME_ORDER_STATE_CHALLENGE_FAILED";
        case KELDON_ACME_ORDER_CHECK_PKEY:
            return "ACME_ORDER_STATE_CHECK_PKEY";
        case KELDON_ACME_ORDER_CSR_SUBMIT:
            return "ACME_ORDER_STATE_CSR_SUBMIT";
        case KELDON_ACME_ORDER_CERT_WAITING:
            return "ACME_ORDER_STATE_CERT_WAITING";
        case KELDON_ACME_ORDER_CERT_GET:
            return "ACME_ORDER_STATE_CERT_GET";
        case KELDON_ACME_ORDER_CERT_READY:
            return "ACME_ORDER_STATE_CERT_READY";
        case KELDON_ACME_ORDER_RESTART_REQUIRED:
            return "ACME_ORDER_STATE_RESTART_REQUIRED";
        case KELDON_ACME_ORDER_ACCOUNT_ISSUE:
            return "ACME_ORDER_STATE_ACCOUNT_ISSUE";
        case KELDON_ACME_ORDER_NETWORK_ERROR:
            return "ACME_ORDER_STATE_NETWORK_ERROR";
        case KELDON_ACME_ORDER_PROTOCOL_ERROR:
            return "ACME_ORDER_STATE_PROTOCOL_ERROR";
        case KELDON_ACME_ORDER_ALL_CHALLENGES_FAILED:
            return "ACME_ORDER_STATE_ALL_CHALLENGES_FAILED";
        case KELDON_ACME_ORDER_NO_SUITABLE_CHALLENGES:
            return "ACME_ORDER_STATE_NO_SUITABLE_CHALLENGES";
        case KELDON_ACME_ORDER_USER_ABORT:
            return "ACME_ORDER_STATE_USER_ABORT";
        default:
            return "acme_order_unknown_state";
    }
}

// Appends to out without clearing it, and appends nothing unless the order is in an error state. A
// recorded challenge error is preferred to the CA's problem; failed() clears it when another cause
// follows. With library text T, detail D and type Y the result is T - D (Y), without a detail T -
// Y, and without a library error D (Y).
int keldon_acme_order_error_text(keldon_acme_order* order, keldon_string* out) noexcept {
    if (order == nullptr || out == nullptr) {
        return 1;
    }
    acme_locked lock(order->lock);
    if (!lock.held() || order->state <= 31) {
        return 1;
    }
    if (order->state == KELDON_ACME_ORDER_ACCOUNT_ISSUE) {
        return order->account != nullptr ? keldon_acme_account_error_text(order->account, out) : 1;
    }
    bool from_challenge = keldon_string_length(order->challenge_error_type) > 0;
    std::string_view detail = view(from_challenge ? order->challenge_error_detail : order->problem_detail);
    std::string_view type = view(from_challenge ? order->challenge_error_type : order->problem_type);
    if (order->library_error != 0) {
        char text[256];
        keldon_error_text(static_cast<int32_t>(order->library_error), text, sizeof text);
        keldon_string_append(out, text);
        if (!detail.empty() || !type.empty()) {
            keldon_string_append(out, " - ");
        }
    }
    if (!detail.empty()) {
        keldon_string_append_bytes(out, detail.data(), detail.size());
        if (!type.empty()) {
            keldon_string_append(out, " (");
            keldon_string_append_bytes(out, type.data(), type.size());
            keldon_string_append(out, ")");
        }
    } else {
        keldon_string_append_bytes(out, type.data(), type.size());
    }
    return 1;
}
