// The headless code signing: the signatures of the guests the layer knows, each entered
// under the audit token of its process (keldon-desktop enters its own at start, the
// broker those of the programs it runs, a test any others), requirements compiled from
// the platform's requirement language, and the check of a signature against them.
//
// The language as these programs write it: "anchor apple" and "anchor apple generic",
// "identifier" with an optional "=" and a value, "certificate" with a slot (leaf, root,
// anchor, a position from 0 or from the end with "-") and a key in brackets
// ("subject.OU", "field.<OID>", ...) that must exist or, with "=", equal a value; "always"
// and "never"; "!", "and", "or" (binding less than "and") and parentheses; values quoted
// or bare; comments between "/*" and "*/".
//
// Thread rule: any thread.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "privileged/platform/security.h"

namespace keldon::privileged::headless {

// A certificate of a signature's chain: the values of its keys ("subject.OU" -> the team,
// "field.1.2.840.113635.100.6.1.13" -> "" for an extension it carries).
struct certificate {
    std::map<std::string, std::string> values;
};

struct signature {
    bool is_signed = false;
    bool intact = true;          // the code is as it was signed
    bool apple_generic = false;  // the chain ends in the platform maker's anchor (its developers' code)
    bool apple_own = false;      // the platform maker's own code
    std::string identifier;
    std::vector<certificate> chain;  // the leaf first
};

// A signature as the platform maker's developer programme issues it to a team: the
// developer's own certificate (leaf, with the team as subject.OU) under the programme's
// intermediate.
signature developer_signature(const std::string& identifier, const std::string& team);

struct guest {
    std::string url;  // where its code is, as SecCodeCopyPath gives it
    signature code;
};

// A compiled requirement, evaluated against a signature.
class requirement_expression;

class code_identity : public code_signing {
public:
    // Enters (or replaces) the guest running under the token; remove_guest forgets it.
    void enter_guest(const audit_token& token, guest g);
    void remove_guest(const audit_token& token);

    OSStatus SecCodeCopyGuestWithAttributes(const SecCodeRef& host, const guest_attributes& attributes,
                                            SecCSFlags flags, SecCodeRef* out) override;
    OSStatus SecCodeCopyPath(const SecCodeRef& code, SecCSFlags flags, std::string* url) override;
    OSStatus SecRequirementCreateWithString(const std::string& text, SecCSFlags flags,
                                            SecRequirementRef* out) override;
    OSStatus SecCodeCheckValidityWithErrors(const SecCodeRef& code, SecCSFlags flags,
                                            const SecRequirementRef& requirement, error_ref* errors) override;

    // The signature satisfies the requirement text (false when it does not compile).
    static bool satisfies(const signature& code, const std::string& requirement_text);

private:
    std::mutex mutex_;
    std::map<audit_token, guest> guests_;
};

}  // namespace keldon::privileged::headless
