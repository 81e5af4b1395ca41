// Code signing as the helper tool checks its clients: the code of a running guest found
// by the audit token of its connection, the location of that code, requirements written
// in the platform's requirement language, and the check of a guest's signature against a
// requirement.
//
// Results are the platform's statuses (errSecSuccess is 0). Thread rule: any thread.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "privileged/platform/authorization.h"
#include "privileged/platform/xpc.h"

namespace keldon::privileged {

inline constexpr OSStatus errSecSuccess = 0;
inline constexpr OSStatus errSecCSUnimplemented = -67072;
inline constexpr OSStatus errSecCSNoSuchCode = -67065;
inline constexpr OSStatus errSecCSUnsigned = -67062;
inline constexpr OSStatus errSecCSSignatureFailed = -67061;
inline constexpr OSStatus errSecCSReqInvalid = -67052;
inline constexpr OSStatus errSecCSReqFailed = -67050;

using SecCSFlags = uint32_t;
inline constexpr SecCSFlags kSecCSDefaultFlags = 0;

// A running guest's code and a compiled requirement, shared read-only.
class sec_code {
public:
    virtual ~sec_code() = default;
};
class sec_requirement {
public:
    virtual ~sec_requirement() = default;
};
using SecCodeRef = std::shared_ptr<const sec_code>;
using SecRequirementRef = std::shared_ptr<const sec_requirement>;

// The attributes a guest is looked up by; these programs use the audit token only.
struct guest_attributes {
    std::optional<audit_token> audit;  // "audit" (kSecGuestAttributeAudit)
};

class code_signing {
public:
    virtual ~code_signing() = default;
    // host must be null (the system's root of guests). errSecCSNoSuchCode for a token no
    // running guest has.
    virtual OSStatus SecCodeCopyGuestWithAttributes(const SecCodeRef& host,
                                                    const guest_attributes& attributes, SecCSFlags flags,
                                                    SecCodeRef* out) = 0;
    // The code's location as a URL ("file://" and the percent-encoded path for a file).
    virtual OSStatus SecCodeCopyPath(const SecCodeRef& code, SecCSFlags flags, std::string* url) = 0;
    // errSecCSReqInvalid for a text the language does not accept.
    virtual OSStatus SecRequirementCreateWithString(const std::string& text, SecCSFlags flags,
                                                    SecRequirementRef* out) = 0;
    // errSecCSUnsigned, errSecCSSignatureFailed (the code was changed since it was
    // signed) or errSecCSReqFailed, with an error object describing it in *errors (may
    // be null).
    virtual OSStatus SecCodeCheckValidityWithErrors(const SecCodeRef& code, SecCSFlags flags,
                                                    const SecRequirementRef& requirement,
                                                    error_ref* errors) = 0;
};

// The path of a "file://" URL, percent-decoded, without a trailing "/" (the URL's file
// system representation); none for another scheme or a malformed escape.
std::optional<std::string> file_url_path(const std::string& url);
// The "file://" URL of an absolute path, bytes outside A-Z a-z 0-9 ! ' ( ) * - . / _ ~
// percent-encoded; empty when the runtime cannot make it.
std::string file_url(const std::string& path);

}  // namespace keldon::privileged
