// Code identity: the requirement language on the signatures these programs meet, the
// texts it refuses, guests found by audit token only, and file URLs.
#include "privileged/headless/identity.h"

#include <gtest/gtest.h>

#include <string>

#include "privileged/helper_tool.h"
#include "privileged/plist.h"

namespace {

using keldon::privileged::audit_token;
using keldon::privileged::error_ref;
using keldon::privileged::file_url;
using keldon::privileged::file_url_path;
using keldon::privileged::guest_attributes;
using keldon::privileged::SecCodeRef;
using keldon::privileged::SecRequirementRef;
using keldon::privileged::headless::certificate;
using keldon::privileged::headless::code_identity;
using keldon::privileged::headless::developer_signature;
using keldon::privileged::headless::guest;
using keldon::privileged::headless::signature;

// The requirement the tool's Info list names for the clients that may install it.
std::string authorized_clients() {
    keldon::privileged::plist_value info;
    EXPECT_TRUE(keldon::privileged::plist_parse(keldon::privileged::keldon_helper_info_plist, &info));
    return info.find("SMAuthorizedClients")->items().at(0).string_value();
}

// Built by hand to be recognised by a field on the leaf certificate. It names no team and its
// other two certificates are empty, so a requirement that insists on the developer's team or
// intermediate does not hold for it.
signature app_store(const std::string& identifier) {
    signature s;
    s.is_signed = true;
    s.apple_generic = true;
    s.identifier = identifier;
    certificate leaf;
    leaf.values["field.1.2.840.113635.100.6.1.9"] = "";
    s.chain = {leaf, certificate{}, certificate{}};
    return s;
}

TEST(Requirements, TheBuiltInTextsAdmitExactlyTheirPrograms) {
    const std::string team = keldon::privileged::kTeamIdentifier;
    signature desktop = developer_signature("com.morvel.KeldonWebServer", team);
    signature service = developer_signature("com.morvel.KeldonWebServer.XPCService", team);
    signature other_team = developer_signature("com.morvel.KeldonWebServer", "AAAAAAAAAA");
    // The variants are copies with one property changed, so a case that fails points to the clause
    // that did not look at that property.
    signature unsigned_code = desktop;
    unsigned_code.is_signed = false;
    signature modified = desktop;
    modified.intact = false;
    signature no_intermediate = service;
    // Index 0 is the leaf and 1 the intermediate. Emptying the intermediate leaves the identifier
    // and team correct, and the requirement must still fail.
    no_intermediate.chain[1].values.clear();
    signature self_signed = desktop;
    self_signed.apple_generic = false;
    struct {
        const char* name;
        // Refers to the locals above, which outlive the table.
        const signature& code;
        // The two columns differ on purpose: the application may talk to the tool but not install
        // it, and the XPC service may install it but is not accepted as a client. Swapping the
        // texts would fail the first two rows.
        bool client;     // helper_client_requirement()
        bool installer;  // SMAuthorizedClients
    } cases[] = {
        {"the desktop application", desktop, true, false},
        {"the XPC service", service, false, true},
        {"the XPC service from the App Store", app_store("com.morvel.KeldonWebServer.XPCService"), false,
         true},
        {"another team", other_team, false, false},
        {"unsigned", unsigned_code, false, false},
        {"changed since it was signed", modified, false, false},
        {"a developer certificate without the programme's intermediate", no_intermediate, false, false},
        {"signed outside the platform maker's anchor", self_signed, false, false},
    };
    std::string installer = authorized_clients();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(code_identity::satisfies(c.code, keldon::privileged::helper_client_requirement()),
                  c.client);
        EXPECT_EQ(code_identity::satisfies(c.code, installer), c.installer);
    }
}

TEST(Requirements, TheLanguagesOperatorsAndSlots) {
    signature s = developer_signature("a.b", "T1");
    // All texts are judged against one signature with identifier a.b and team T1. Certificates
    // count from the leaf at 0, and negative numbers count back from the root at -1, so in this
    // chain of three 1 and -2 are the same intermediate. Slot 3 lies past the end, which makes the
    // clause false and not an error. A field without an operator asks whether it exists.
    struct {
        const char* text;
        bool holds;
    } cases[] = {
        {"always", true},
        {"never", false},
        {"anchor apple", false},
        {"anchor apple generic", true},
        {"identifier a.b", true},
        {"identifier = \"a.b\"", true},
        {"identifier \"a.c\"", false},
        {"! identifier a.c", true},
        {"identifier x or identifier a.b and never", false},
        {"(identifier x or identifier a.b) and always", true},
        {"identifier x or identifier a.b and always", true},
        {"certificate leaf[subject.OU] = T1", true},
        {"certificate leaf[subject.OU] = \"T2\"", false},
        {"certificate leaf[subject.CN] exists", false},
        {"certificate 1[field.1.2.840.113635.100.6.2.6] /* exists */", true},
        {"certificate root[subject.CN] = \"Apple Root CA\"", true},
        {"certificate anchor[subject.CN] = \"Apple Root CA\"", true},
        {"certificate -2[field.1.2.840.113635.100.6.2.6]", true},
        {"certificate 3[subject.CN]", false},
        {"cert leaf[field.1.2.840.113635.100.6.1.13] /* a comment */ and identifier \"a.b\"", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(code_identity::satisfies(s, c.text), c.holds);
    }
}

TEST(Requirements, TextsTheLanguageDoesNotTakeDoNotCompile) {
    code_identity id;
    // Covers missing operands, unclosed brackets, quotes and comments, unknown words, and text
    // left over after a complete expression, as in "identifier a b".
    for (const char* text :
         {"", "anchor", "anchor google", "identifier", "(identifier a", "identifier a and", "identifier a b",
          "certificate leaf[subject.OU", "certificate leaf", "certificate x[a]",
          "certificate leaf[subject.OU] =", "/* open", "identifier \"open", "foo", "a ; b"}) {
        SCOPED_TRACE(text);
        SecRequirementRef r;
        EXPECT_EQ(id.SecRequirementCreateWithString(text, 0, &r), keldon::privileged::errSecCSReqInvalid);
        // A text that does not compile must also count as not satisfied, so that a damaged
        // requirement turns code away instead of letting it in.
        EXPECT_FALSE(code_identity::satisfies(developer_signature("a", "b"), text));
    }
}

TEST(Guests, AreFoundByTheirAuditTokenAndCheckedWithAReason) {
    code_identity id;
    // The two tokens differ in their first and last bytes and are zero elsewhere.
    audit_token known{};
    known[0] = 1;
    audit_token other{};
    other[31] = 1;
    id.enter_guest(known, guest{"file:///Apps/K%20W.app/", developer_signature("x", "T")});

    guest_attributes by_token;
    by_token.audit = other;
    SecCodeRef code;
    EXPECT_EQ(id.SecCodeCopyGuestWithAttributes(nullptr, by_token, 0, &code),
              keldon::privileged::errSecCSNoSuchCode);
    // Attributes without a token give a different error from a token that is not known, so a
    // caller can tell a lookup that is not supported from a guest that is not there.
    EXPECT_EQ(id.SecCodeCopyGuestWithAttributes(nullptr, guest_attributes{}, 0, &code),
              keldon::privileged::errSecCSUnimplemented)
        << "no token, no guest: a process id is never enough";
    by_token.audit = known;
    ASSERT_EQ(id.SecCodeCopyGuestWithAttributes(nullptr, by_token, 0, &code), 0);
    // The path comes back as a URL. Converting it decodes %20 to a space and drops the slash that
    // marks a folder.
    std::string url;
    ASSERT_EQ(id.SecCodeCopyPath(code, 0, &url), 0);
    EXPECT_EQ(file_url_path(url).value_or("(none)"), "/Apps/K W.app");

    SecRequirementRef wrong;
    // The requirement compiles, so the later failure is about the code: its identifier is x and
    // not y.
    ASSERT_EQ(id.SecRequirementCreateWithString("identifier y", 0, &wrong), 0);
    error_ref why;
    // The reason must carry the same code as the return value.
    EXPECT_EQ(id.SecCodeCheckValidityWithErrors(code, 0, wrong, &why), keldon::privileged::errSecCSReqFailed);
    ASSERT_NE(why, nullptr);
    EXPECT_EQ(why->code(), keldon::privileged::errSecCSReqFailed);

    // A code already looked up keeps its signature; a new lookup sees the guest gone.
    id.remove_guest(known);
    EXPECT_EQ(id.SecCodeCopyGuestWithAttributes(nullptr, by_token, 0, &code),
              keldon::privileged::errSecCSNoSuchCode);
}

TEST(FileUrls, RoundTripAndRefuseWhatIsNoFilePath) {
    // Each path holds something that a careless conversion loses. A literal % must itself be
    // escaped, or "%b/" would be read as a broken escape; # and ? would otherwise begin a fragment
    // or a query. The root keeps its slash although other paths lose a trailing one.
    for (const char* path : {"/", "/Applications/Keldon Web Server.app", "/a%b/\u00e9/c#d?e"}) {
        SCOPED_TRACE(path);
        EXPECT_EQ(file_url_path(file_url(path)).value_or("(none)"), path);
    }
    EXPECT_EQ(file_url("/K W.app"), "file:///K%20W.app");
    EXPECT_EQ(file_url_path("file:///K%20W.app/").value_or("(none)"), "/K W.app")
        << "without the folder's slash";
    // The scheme is compared with its case, and the path must start right after the two slashes,
    // so "relative" is not taken as one. Escapes need two hexadecimal digits. %00 is refused
    // because a zero byte would end the path early in C calls.
    for (const char* url : {"https://example.com/x", "File:///x", "file://", "file://relative", "file:///a%2",
                            "file:///a%zz", "file:///a%00b", "/plain/path"}) {
        SCOPED_TRACE(url);
        EXPECT_FALSE(file_url_path(url).has_value());
    }
}

}  // namespace
