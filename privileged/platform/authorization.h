// Authorization Services as the desktop application, the XPC service and the helper tool
// call them: authorization references with their 32-byte external forms (which another
// process turns back into a reference of the same session), rights asked of the system's
// rights database (which may ask a person at the screen for an administrator), and the
// database's own reading and writing of rights.
//
// Results are the platform's statuses (errAuthorizationSuccess is 0). Thread rule: any
// thread; a reference is used by one thread at a time.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "privileged/plist.h"

namespace keldon::privileged {

using OSStatus = int32_t;

inline constexpr OSStatus errAuthorizationSuccess = 0;
inline constexpr OSStatus errSecParam = -50;
inline constexpr OSStatus errAuthorizationInvalidSet = -60001;
inline constexpr OSStatus errAuthorizationInvalidRef = -60002;
inline constexpr OSStatus errAuthorizationDenied = -60005;
inline constexpr OSStatus errAuthorizationCanceled = -60006;
inline constexpr OSStatus errAuthorizationInteractionNotAllowed = -60007;
inline constexpr OSStatus errAuthorizationInternal = -60008;

using AuthorizationFlags = uint32_t;
inline constexpr AuthorizationFlags kAuthorizationFlagDefaults = 0;
inline constexpr AuthorizationFlags kAuthorizationFlagInteractionAllowed = 1u << 0;
inline constexpr AuthorizationFlags kAuthorizationFlagExtendRights = 1u << 1;

inline constexpr size_t kAuthorizationExternalFormLength = 32;
using AuthorizationExternalForm = std::array<uint8_t, kAuthorizationExternalFormLength>;

// A reference, owned by the platform until AuthorizationFree.
struct authorization_ref;
using AuthorizationRef = authorization_ref*;

// One right asked for: its name (a value and flags are not used by these programs).
struct AuthorizationItem {
    std::string name;
};

class authorization_services {
public:
    virtual ~authorization_services() = default;

    // A new reference of a new session holding no rights (rights must be empty and no
    // environment is taken).
    virtual OSStatus AuthorizationCreate(const std::vector<AuthorizationItem>* rights,
                                         AuthorizationFlags flags, AuthorizationRef* out) = 0;
    virtual OSStatus AuthorizationFree(AuthorizationRef ref, AuthorizationFlags flags) = 0;
    // The form another process turns back into a reference of the same session; it is
    // drawn from the system's random source, so it cannot be guessed.
    virtual OSStatus AuthorizationMakeExternalForm(AuthorizationRef ref, AuthorizationExternalForm* out) = 0;
    // errAuthorizationInvalidRef for a form no live session made.
    virtual OSStatus AuthorizationCreateFromExternalForm(const AuthorizationExternalForm& form,
                                                         AuthorizationRef* out) = 0;
    // Asks for each right by the rule the database holds for it. With
    // kAuthorizationFlagInteractionAllowed the rule may ask an administrator; their answer:
    // granted, errAuthorizationDenied, or errAuthorizationCanceled. A right the database
    // does not hold is denied; without the interaction flag a rule that must ask gives
    // errAuthorizationInteractionNotAllowed.
    virtual OSStatus AuthorizationCopyRights(AuthorizationRef ref,
                                             const std::vector<AuthorizationItem>& rights,
                                             AuthorizationFlags flags) = 0;
    // The right's definition in the database (out may be null); errAuthorizationDenied
    // when it does not exist.
    virtual OSStatus AuthorizationRightGet(const std::string& name, plist_value* out) = 0;
    // Creates or changes the right: its rule (a rule name such as "authenticate-admin",
    // "allow", "deny"), its description shown when it is asked, and the name of the
    // localisation table of the description. Changing the database asks an
    // administrator on the reference; the statuses as AuthorizationCopyRights gives them.
    virtual OSStatus AuthorizationRightSet(AuthorizationRef ref, const std::string& name,
                                           const plist_value& rule, const std::string& description,
                                           const std::string& table) = 0;
};

}  // namespace keldon::privileged
