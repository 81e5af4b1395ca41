// Reading the reverse proxy's rules: defaults, the normalising of the two paths, bad values
// failing the host with their messages, incomplete rules skipped with their extra headers,
// and the hook installed only once a rule stands.
#include "gateways/revproxy.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "http/hooks.h"
#include "http/host.h"
#include "runtime/array.h"
#include "runtime/string.h"
#include "runtime/strmap.h"
#include "tests/modules/support/module_server.h"

namespace {

using keldon::test::free_port;

// Every test here starts on a host set-up from ModuleTest with the proxy module installed on top.
// The ASSERT in SetUp keeps a test's body from running when the installation does not return 1.
class RevproxyConfig : public keldon::test::ModuleTest {
protected:
    void SetUp() override {
        ModuleTest::SetUp();
        ASSERT_EQ(keldon_revproxy_install(&keldon_module_keys), 1);
    }
};

// A rule as text: "local -> remote @ip:port" with its flags, time-outs and extra headers.
std::string describe(const keldon_revproxy_rule& r) {
    // The paths and the address are printed as stored, not as written in the section, so a rule
    // given as "/a/" shows up here as "/a".
    std::string s = std::string(keldon_string_cstr(r.localpath)) + " -> " + keldon_string_cstr(r.remotepath) +
                    " @" + keldon_string_cstr(r.remoteip) + ":" + std::to_string(r.remoteport);
    // A flag is printed only where it departs from the default: "secure" and "host" when set,
    // "nocookies" and "nolocations" when cleared. "slash" marks a rule that redirects the bare
    // local path.
    s += r.secure ? " secure" : "";
    s += r.fixcookies ? "" : " nocookies";
    s += r.fixlocations ? "" : " nolocations";
    s += r.preservehostheader ? " host" : "";
    s += r.redirect_exact ? " slash" : "";
    // The order is connection, general, full duplex. The section's 2, 5 and 7 come back as
    // 2000/5000/7000, so the reader multiplies by 1000.
    s += " " + std::to_string(r.connectiontimeout) + "/" + std::to_string(r.timeout) + "/" +
         std::to_string(r.fullduplextimeout);
    // The map's entries are walked by index, so the headers print in the order of its vector, and
    // the expected text depends on that order too.
    for (uint32_t i = 0, n = keldon_strmap_count(r.extra_headers); i < n; ++i) {
        auto* e = static_cast<const keldon_strmap_entry*>(keldon_vector_get(r.extra_headers->entries, i));
        s += std::string(" [") + keldon_string_cstr(e->name) + ": " + keldon_string_cstr(e->value) + "]";
    }
    return s;
}

TEST_F(RevproxyConfig, RulesAreReadNormalisedAndHookedOnlyWhenOneStands) {
    auto rule = [](const std::string& inner) { return "<rule>" + inner + "</rule>"; };
    // A complete rule with nothing optional. Cases with a bad value append one element to it, so
    // the message they expect can only come from that element.
    const std::string app =
        "<localpath>/app</localpath><remotepath>/</remotepath><remoteip>127.0.0.1</remoteip>";
    // "read" counts only where "result" is 1, while "errors" is compared for every case, so a good
    // case also proves that nothing was reported.
    struct Case {
        const char* name;
        std::string rules;  // inside <rules>; "-" for no rules element at all
        int result;
        std::vector<std::string> read;
        std::vector<std::string> errors;
    };
    const Case cases[] = {
        {"defaults; a remote \"/\" redirects the bare local path",
         rule(app),
         1,
         {"/app -> / @127.0.0.1:80 slash 30000/30000/60000"},
         {}},
        {"a local \"/\" gives the remote path its slash",
         rule("<localpath>/</localpath><remotepath>/base/</remotepath><remoteip>h</remoteip>"),
         1,
         {"/ -> /base/ @h:80 30000/30000/60000"},
         {}},
        {"every setting",
         rule(
             "<localpath>/a/</localpath><remotepath>/x</remotepath><remoteip>::1</remoteip>"
             "<remoteport>8443</remoteport><secure>yes</secure><fixcookies>no</fixcookies>"
             "<fixlocations>no</fixlocations><preservehostheader>yes</preservehostheader><timeout>5</timeout>"
             "<connectiontimeout>2</connectiontimeout><fullduplextimeout>7</fullduplextimeout>"
             "<extraheaders><header><name>X-One</name><value>1</value></header>"
             "<header><value>no name</value></header><header><name>X-Two</name><value>a b</value></header>"
             "</extraheaders>"),
         1,
         {"/a -> /x @::1:8443 secure nocookies nolocations host 2000/5000/7000 [X-One: 1] [X-Two: a b]"},
         {}},
        {"a rule without remoteip is skipped, extra headers and all",
         rule("<localpath>/a</localpath><remotepath>/</remotepath><extraheaders><header><name>X-Lost</name>"
              "<value>1</value></header></extraheaders>") +
             rule(app + "<extraheaders><header><name>X-Kept</name><value>2</value></header></extraheaders>"),
         1,
         {"/app -> / @127.0.0.1:80 slash 30000/30000/60000 [X-Kept: 2]"},
         {}},
        {"no complete rule installs no hook",
         rule("<remoteip>h</remoteip>") + rule("<localpath>/a</localpath>"),
         1,
         {},
         {}},
        {"an empty rules element", "", 1, {}, {}},
        {"no rules element", "-", 1, {}, {}},
        {"secure maybe", rule(app + "<secure>maybe</secure>"), 0, {}, {"Bad Boolean"}},
        {"a bad flag of an incomplete rule still fails",
         rule("<fixcookies>sometimes</fixcookies>"),
         0,
         {},
         {"Bad Boolean"}},
        {"port out of range", rule(app + "<remoteport>70000</remoteport>"), 0, {}, {"Bad port value"}},
        {"time-out not a number", rule(app + "<timeout>soon</timeout>"), 0, {}, {"Bad integer"}},
        {"bad header name",
         rule(app + "<extraheaders><header><name>X Bad</name><value>1</value></header></extraheaders>"),
         0,
         {},
         {"Bad header name"}},
        {"bad header value",
         rule(app +
              "<extraheaders><header><name>X-Bad</name><value>a&#127;b</value></header></extraheaders>"),
         0,
         {},
         {"Bad header value"}},
    };
    // Each case gets a host of its own on a free port, so rules and hooks of one case cannot leak
    // into the next.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // This marks the current end of the error list, so that new_errors() below returns only
        // what this case adds.
        errors_seen_ = keldon_errlist_count();
        keldon_host* h = add_host(free_port());
        ASSERT_NE(h, nullptr);
        // The module's data must exist before the section is read, since a host without it takes
        // no rules.
        ASSERT_EQ(keldon_revproxy_conf_create(h), 1);
        // Taken before configuring, because the phase may already hold other hooks; only the
        // difference is compared below.
        uint32_t hooks = keldon_hooks_count(h->hooks[KELDON_HPHASE_MAPPED]);
        // An empty string gives an empty rules element, so leaving the element out altogether
        // needs the separate mark "-".
        std::string section =
            c.rules == "-" ? "<revproxy/>" : "<revproxy><rules>" + c.rules + "</rules></revproxy>";
        EXPECT_EQ(configure(section, "revproxy", keldon_revproxy_configure, h), c.result);
        std::vector<std::string> read;
        keldon_revproxy_conf* conf = keldon_revproxy_get(h);
        ASSERT_NE(conf, nullptr);
        for (uint32_t i = 0; i < keldon_vector_count(conf->rules); ++i) {
            read.push_back(describe(*static_cast<keldon_revproxy_rule*>(keldon_vector_get(conf->rules, i))));
        }
        // After a failure neither the rules nor the hook count are looked at; only the return
        // value and the messages matter then.
        if (c.result == 1) {
            EXPECT_EQ(read, c.read);
            EXPECT_EQ(keldon_hooks_count(h->hooks[KELDON_HPHASE_MAPPED]) - hooks, c.read.empty() ? 0u : 1u);
        }
        // Skipping an incomplete rule is silent: those cases expect an empty list here.
        EXPECT_EQ(new_errors(), c.errors);
    }
}

TEST_F(RevproxyConfig, ExtraHeadersNeedARuleAndHostsWithoutDataForwardNothing) {
    // keldon_revproxy_conf_create is left out at first on purpose, to see both calls on a host
    // without the module's data.
    keldon_host* h = add_host(free_port());
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(keldon_revproxy_add_rule(h, "/a", "h", 80, 0, "/", 1, 1, 0, 1000, 1000, 1000), 1)
        << "a host without the module's data takes no rule and still succeeds";
    // Unlike adding a rule, adding a header fails on such a host.
    EXPECT_EQ(keldon_revproxy_add_extra_header(h, "X-A", "1"), 0);
    // Creating the data does not bring back the rule given earlier: the next header still finds no
    // rule to belong to.
    ASSERT_EQ(keldon_revproxy_conf_create(h), 1);
    EXPECT_EQ(keldon_revproxy_add_extra_header(h, "X-A", "1"), 0) << "no rule yet";
    EXPECT_EQ(keldon_error_get(), EINVAL);
    // With data present a missing local path is an error, not the silent success of the first
    // call.
    EXPECT_EQ(keldon_revproxy_add_rule(h, nullptr, "h", 80, 0, "/", 1, 1, 0, 1000, 1000, 1000), 0);
    ASSERT_EQ(keldon_revproxy_add_rule(h, "/a", "h", 80, 0, "/", 1, 1, 0, 1000, 1000, 1000), 1);
    // The same call has failed twice above; the rule just added is what makes it succeed.
    EXPECT_EQ(keldon_revproxy_add_extra_header(h, "X-A", "1"), 1);
}

}  // namespace
