// The headless Authorization Services: sessions and their references, external forms
// drawn from the system's random source, and the rights database as a property list in a
// file a setting names (a dictionary of rights, each with its "rule" and "description";
// read afresh at each request, so an administrator's edit counts at once). The rules:
// "allow", "deny" and "authenticate-admin", which asks the administrator prompt; a right
// the database lacks, or a rule of another form, is denied.
//
// The administrator prompt is answered from a queue a script fills (allow, deny, cancel);
// a prompt with no answer queued is cancelled, as by a person who walked away. Each
// prompt is written to the transcript with the right and its description:
//   authorize "<right>" "<description>" -> allow|deny|cancel [(unscripted)]
// Every request that needs the administrator asks again: a reference keeps no credential.
// Changing the database asks for "config.add.<right>" (a new right) or
// "config.modify.<right>" with the description being set; the platform's own right
// for installing helper tools is built in.
//
// Thread rule: any thread.
#pragma once

#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "desktop/headless/transcript.h"
#include "privileged/platform/authorization.h"

namespace keldon::privileged {

// A reference: its session, shared by every reference made from the session's form.
struct authorization_ref {
    uint64_t session = 0;
};

namespace headless {

class authority : public authorization_services {
public:
    enum class answer { allow, deny, cancel };

    authority(std::string rights_file, desktop::headless::transcript& out);
    ~authority() override;
    authority(const authority&) = delete;
    authority& operator=(const authority&) = delete;

    // The answer of the next prompt, whoever raises it.
    void queue_answer(answer a);
    // "allow", "deny", "cancel"; false for another word.
    static bool parse_answer(const std::string& word, answer* out);
    const std::string& rights_file() const { return rights_file_; }

    OSStatus AuthorizationCreate(const std::vector<AuthorizationItem>* rights, AuthorizationFlags flags,
                                 AuthorizationRef* out) override;
    OSStatus AuthorizationFree(AuthorizationRef ref, AuthorizationFlags flags) override;
    OSStatus AuthorizationMakeExternalForm(AuthorizationRef ref, AuthorizationExternalForm* out) override;
    OSStatus AuthorizationCreateFromExternalForm(const AuthorizationExternalForm& form,
                                                 AuthorizationRef* out) override;
    OSStatus AuthorizationCopyRights(AuthorizationRef ref, const std::vector<AuthorizationItem>& rights,
                                     AuthorizationFlags flags) override;
    OSStatus AuthorizationRightGet(const std::string& name, plist_value* out) override;
    OSStatus AuthorizationRightSet(AuthorizationRef ref, const std::string& name, const plist_value& rule,
                                   const std::string& description, const std::string& table) override;

private:
    struct session {
        AuthorizationExternalForm form{};
        int references = 0;
    };
    bool live(AuthorizationRef ref) const;
    AuthorizationRef new_reference(uint64_t session);
    // Applies the rule; prompts when it must and may.
    OSStatus evaluate(const plist_value& rule, const std::string& right, const std::string& description,
                      AuthorizationFlags flags);
    OSStatus prompt(const std::string& right, const std::string& description);
    plist_value database();

    const std::string rights_file_;
    desktop::headless::transcript& out_;
    std::mutex mutex_;
    std::deque<answer> answers_;
    std::map<uint64_t, session> sessions_;
    std::map<AuthorizationRef, std::unique_ptr<authorization_ref>> references_;
    uint64_t next_session_ = 1;
};

}  // namespace headless
}  // namespace keldon::privileged
