// The platform's installation of privileged helper tools: SMJobBless copies the helper
// tool of the calling program's bundle into the system's domain and registers its Mach
// service with launchd, after checking that the caller is one of the clients the tool's
// own Info property list allows and that an administrator agrees.
//
// Thread rule: any thread.
#pragma once

#include <string>

#include "privileged/platform/authorization.h"
#include "privileged/platform/xpc.h"

namespace keldon::privileged {

inline constexpr const char* kSMDomainSystemLaunchd = "com.apple.launchd.system";
// The right SMJobBless asks for on the caller's reference.
inline constexpr const char* kSMRightBlessPrivilegedHelper = "com.apple.ServiceManagement.blesshelper";

// Errors of SMJobBless, in the domain kSMErrorDomainLaunchd.
inline constexpr const char* kSMErrorDomainLaunchd = "CFErrorDomainLaunchd";
inline constexpr int64_t kSMErrorInternalFailure = 2;
inline constexpr int64_t kSMErrorInvalidSignature = 3;
inline constexpr int64_t kSMErrorAuthorizationFailure = 4;
inline constexpr int64_t kSMErrorToolNotValid = 5;
inline constexpr int64_t kSMErrorJobNotFound = 6;
inline constexpr int64_t kSMErrorInvalidPlist = 10;

class service_management {
public:
    virtual ~service_management() = default;
    // True once the tool labelled so is installed; false with an error in *error (never
    // none on failure).
    virtual bool SMJobBless(const std::string& domain, const std::string& label, AuthorizationRef auth,
                            error_ref* error) = 0;
};

}  // namespace keldon::privileged
