/*
 * Stands in for the system's authorization service: sessions and references live in memory, rights
 * in a property list file, and administrator prompts take their answers from a queue. Several
 * references can share a session, which is joined through its random external form and ends with
 * its last reference. A request for rights finds each right's rule, evaluates it and prompts if
 * the rule needs an administrator; adding or changing a right prompts too. One mutex guards this
 * state. The public operations take it, while live, new_reference, database, prompt and evaluate
 * rely on their caller holding it.
 */
#include "privileged/headless/authority.h"

#include <sys/random.h>

#include <cerrno>

#include "privileged/platform/service_management.h"

namespace keldon::privileged::headless {

namespace {

constexpr const char* kAdministrator = "authenticate-admin";

// These words serve both the transcript and parse_answer, so what a script may say and what is
// logged cannot drift apart.
const char* answer_name(authority::answer a) {
    switch (a) {
        case authority::answer::allow:
            return "allow";
        case authority::answer::deny:
            return "deny";
        case authority::answer::cancel:
        default:
            return "cancel";
    }
}

}  // namespace

authority::authority(std::string rights_file, desktop::headless::transcript& out)
    : rights_file_(std::move(rights_file)), out_(out) {}

authority::~authority() = default;

void authority::queue_answer(answer a) {
    std::lock_guard<std::mutex> hold(mutex_);
    answers_.push_back(a);
}

// The match is exact, so "Allow" is refused; on false, out keeps its value.
bool authority::parse_answer(const std::string& word, answer* out) {
    for (answer a : {answer::allow, answer::deny, answer::cancel}) {
        if (word == answer_name(a)) {
            *out = a;
            return true;
        }
    }
    return false;
}

// Looks the pointer up without dereferencing it, so it must come before any read of ref->session.
bool authority::live(AuthorizationRef ref) const {
    return ref != nullptr && references_.count(ref) != 0;
}

// The map owns the object and the raw pointer is only its key, so erasing the entry destroys the
// reference. The session must already be stored, since the count is raised on the stored entry.
AuthorizationRef authority::new_reference(uint64_t session) {
    auto ref = std::make_unique<authorization_ref>();
    ref->session = session;
    AuthorizationRef r = ref.get();
    references_[r] = std::move(ref);
    sessions_[session].references++;
    return r;
}

OSStatus authority::AuthorizationCreate(const std::vector<AuthorizationItem>* rights, AuthorizationFlags,
                                        AuthorizationRef* out) {
    // Rights cannot be requested at creation; they are asked for later through
    // AuthorizationCopyRights.
    if (out == nullptr || (rights != nullptr && !rights->empty())) {
        return errAuthorizationInvalidSet;
    }
    session s;
    // The form names the session to other processes: it must not be guessable.
    if (::getrandom(s.form.data(), s.form.size(), 0) != static_cast<ssize_t>(s.form.size())) {
        // A short read fails as well, since the rest of the form would not be random.
        return errAuthorizationInternal;
    }
    std::lock_guard<std::mutex> hold(mutex_);
    uint64_t id = next_session_++;
    sessions_[id] = s;
    *out = new_reference(id);
    return errAuthorizationSuccess;
}

OSStatus authority::AuthorizationFree(AuthorizationRef ref, AuthorizationFlags) {
    std::lock_guard<std::mutex> hold(mutex_);
    if (!live(ref)) {
        return errAuthorizationInvalidRef;
    }
    // Read before the erase, which destroys what ref points to.
    uint64_t id = ref->session;
    references_.erase(ref);
    // A session created once and joined once has two references: the first free leaves one, the
    // second removes the session, and its form then matches nothing.
    if (--sessions_[id].references <= 0) {
        sessions_.erase(id);
    }
    return errAuthorizationSuccess;
}

OSStatus authority::AuthorizationMakeExternalForm(AuthorizationRef ref, AuthorizationExternalForm* out) {
    std::lock_guard<std::mutex> hold(mutex_);
    if (!live(ref) || out == nullptr) {
        return errAuthorizationInvalidRef;
    }
    *out = sessions_[ref->session].form;
    return errAuthorizationSuccess;
}

OSStatus authority::AuthorizationCreateFromExternalForm(const AuthorizationExternalForm& form,
                                                        AuthorizationRef* out) {
    std::lock_guard<std::mutex> hold(mutex_);
    if (out == nullptr) {
        return errAuthorizationInvalidRef;
    }
    // The new reference joins the session that has this form instead of getting a copy, so both
    // references give out the same form.
    for (const auto& [id, s] : sessions_) {
        if (s.form == form) {
            *out = new_reference(id);
            return errAuthorizationSuccess;
        }
    }
    return errAuthorizationInvalidRef;
}

// The file is read afresh on each call and nothing is cached, so an edit made between two requests
// counts for the second.
plist_value authority::database() {
    plist_value db;
    if (!plist_read_file(rights_file_, &db) || !db.is(plist_value::kind::dict)) {
        return plist_value::dictionary();  // no file yet (or none readable): no rights
    }
    return db;
}

// Each prompt uses up one answer, in order. With allow and deny queued, the first prompt succeeds,
// the second is denied and a third is cancelled and logged as unscripted.
OSStatus authority::prompt(const std::string& right, const std::string& description) {
    bool scripted = !answers_.empty();
    answer a = scripted ? answers_.front() : answer::cancel;
    if (scripted) {
        answers_.pop_front();
    }
    out_.line("authorize " + desktop::headless::transcript::quote(right) + " " +
              desktop::headless::transcript::quote(description) + " -> " + answer_name(a) +
              (scripted ? "" : " (unscripted)"));
    switch (a) {
        case answer::allow:
            return errAuthorizationSuccess;
        case answer::deny:
            return errAuthorizationDenied;
        case answer::cancel:
        default:
            return errAuthorizationCanceled;
    }
}

// The order of the checks matters: without the extend flag even an "allow" rule is denied, and the
// interaction flag counts only for the administrator rule. Refusals before the prompt use up no
// queued answer and write no transcript line.
OSStatus authority::evaluate(const plist_value& rule, const std::string& right,
                             const std::string& description, AuthorizationFlags flags) {
    if (!(flags & kAuthorizationFlagExtendRights)) {
        return errAuthorizationDenied;  // a reference holds no right it was not given
    }
    if (!rule.is(plist_value::kind::string)) {
        return errAuthorizationDenied;
    }
    const std::string& name = rule.string_value();
    if (name == "allow") {
        return errAuthorizationSuccess;
    }
    // A rule name not known here is denied.
    if (name != kAdministrator) {
        return errAuthorizationDenied;
    }
    if (!(flags & kAuthorizationFlagInteractionAllowed)) {
        return errAuthorizationInteractionNotAllowed;
    }
    return prompt(right, description);
}

// All or nothing: rights are evaluated in order and the first failure is returned. An "allow"
// right followed by one missing from the database gives errAuthorizationDenied.
OSStatus authority::AuthorizationCopyRights(AuthorizationRef ref,
                                            const std::vector<AuthorizationItem>& rights,
                                            AuthorizationFlags flags) {
    std::lock_guard<std::mutex> hold(mutex_);
    if (!live(ref)) {
        return errAuthorizationInvalidRef;
    }
    if (rights.empty()) {
        return errAuthorizationInvalidSet;
    }
    plist_value db = database();
    for (const AuthorizationItem& item : rights) {
        OSStatus status;
        // This right has a fixed rule and text, tested before the database, so an entry of the
        // same name in the file has no effect.
        if (item.name == kSMRightBlessPrivilegedHelper) {
            status = evaluate(plist_value::text(kAdministrator), item.name,
                              "Keldon Web Server is trying to install a new helper tool.", flags);
        } else if (const plist_value* def = db.find(item.name)) {
            const plist_value* rule = def->find("rule");
            const plist_value* text = def->find("description");
            status = rule == nullptr
                         ? errAuthorizationDenied
                         : evaluate(*rule, item.name, text != nullptr ? text->string_value() : std::string(),
                                    flags);
        } else {
            status = errAuthorizationDenied;
        }
        if (status != errAuthorizationSuccess) {
            return status;
        }
    }
    return errAuthorizationSuccess;
}

// A missing right gives errAuthorizationDenied, the status by which set-up recognises that it must
// create the right. out may be null when only existence matters.
OSStatus authority::AuthorizationRightGet(const std::string& name, plist_value* out) {
    std::lock_guard<std::mutex> hold(mutex_);
    plist_value db = database();
    const plist_value* def = db.find(name);
    if (def == nullptr) {
        return errAuthorizationDenied;
    }
    if (out != nullptr) {
        *out = *def;
    }
    return errAuthorizationSuccess;
}

OSStatus authority::AuthorizationRightSet(AuthorizationRef ref, const std::string& name,
                                          const plist_value& rule, const std::string& description,
                                          const std::string& table) {
    std::lock_guard<std::mutex> hold(mutex_);
    if (!live(ref)) {
        return errAuthorizationInvalidRef;
    }
    if (name.empty()) {
        return errAuthorizationInvalidSet;
    }
    plist_value db = database();
    // The prompt names the change, not the right itself: adding "x" asks for "config.add.x", and
    // setting it again asks for "config.modify.x".
    std::string change = (db.find(name) != nullptr ? "config.modify." : "config.add.") + name;
    OSStatus status = prompt(change, description);
    if (status != errAuthorizationSuccess) {
        return status;
    }
    // AuthorizationCopyRights reads "rule" and "description" back under these same keys, so they
    // must change together.
    plist_value def = plist_value::dictionary();
    def.set("rule", rule);
    def.set("description", plist_value::text(description));
    def.set("table", plist_value::text(table));
    db = database();  // as it is now, so a change made meanwhile is kept
    db.set(name, std::move(def));
    // The whole database is written back, not just the new entry. If saving fails the caller gets
    // an internal error, although the prompt was allowed and its answer is used up.
    return plist_save(rights_file_, db, 0644) ? errAuthorizationSuccess : errAuthorizationInternal;
}

}  // namespace keldon::privileged::headless
