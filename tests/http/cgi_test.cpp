// The CGI environment of a request, the header parser fed with program output, the
// command line and error log line, and the runner driving real /bin/sh programs for
// requests without a connection (their response is captured ahead of the socket).
#include "http/cgi.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <initializer_list>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "http/hooks.h"
#include "http/host.h"
#include "http/pipeline.h"
#include "http/request.h"
#include "http/response.h"
#include "runtime/array.h"
#include "runtime/file.h"
#include "runtime/string.h"
#include "runtime/strmap.h"
#include "tests/http/engine_support.h"

namespace {

using keldon::test::EngineTest;
using keldon::test::parse_response;

// Gives a null string a visible text, so that a comparison fails with a message and not with a
// crash.
std::string text(const keldon_string* s) {
    return s != nullptr ? keldon_string_cstr(s) : "<null>";
}

// The entries of a list in order, as name/value pairs.
std::vector<std::pair<std::string, std::string>> entries(const keldon_strmap* m) {
    // Keeps duplicates and their order, which a map would lose; the tests of the process
    // environment depend on both.
    std::vector<std::pair<std::string, std::string>> out;
    for (uint32_t i = 0; i < keldon_strmap_count(m); ++i) {
        auto* e = static_cast<const keldon_strmap_entry*>(keldon_vector_get(m->entries, i));
        out.emplace_back(text(e->name), text(e->value));
    }
    return out;
}

// Every value the name has, in list order.
std::vector<std::string> values(const keldon_strmap* m, const std::string& name) {
    std::vector<std::string> out;
    for (const auto& [n, v] : entries(m)) {
        if (n == name) {
            out.push_back(v);
        }
    }
    return out;
}

// The value of a name that must occur once; "<absent>" when it does not occur.
std::string value(const keldon_strmap* m, const std::string& name) {
    // A second occurrence is reported but does not end the test; the first value is returned, so
    // the caller's own comparison still runs.
    std::vector<std::string> all = values(m, name);
    EXPECT_LE(all.size(), 1u) << name;
    return all.empty() ? "<absent>" : all.front();
}

// Checks the listed names and says nothing about others in the list. Names that must be missing go
// through expect_absent.
void expect_values(const keldon_strmap* env, const std::map<std::string, std::string>& expected) {
    for (const auto& [name, v] : expected) {
        EXPECT_EQ(value(env, name), v) << name;
    }
}

void expect_absent(const keldon_strmap* env, std::initializer_list<const char*> names) {
    for (const char* name : names) {
        EXPECT_EQ(value(env, name), "<absent>") << name;
    }
}

// A file that cannot be opened reads as an empty string, so "no log was written" and "the log is
// empty" look the same to the tests.
std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

class CgiTest : public EngineTest {
protected:
    void SetUp() override {
        // The base class comes first here and last in TearDown, because the arrays of this class
        // are made from its pool and have to be released before it cleans up.
        EngineTest::SetUp();
        char tmpl[] = "/tmp/keldon-cgi-XXXXXX";
        // mkdtemp writes the generated name into its argument, so the template has to be a
        // writable array and not a string literal.
        ASSERT_NE(::mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
    }
    void TearDown() override {
        for (keldon_array* a : arrays_) {
            keldon_object_release(a);
        }
        std::system(("rm -rf '" + dir_ + "'").c_str());
        EngineTest::TearDown();
    }
    // Builds the argument list for a program, its name first. The fixture keeps the array and
    // releases it in TearDown, so tests can write args({...}) straight into a call and must not
    // release it themselves.
    keldon_array* args(std::initializer_list<const char*> list) {
        // The release function given here is the array's way to let go of its strings, which is
        // why nobody releases them one by one.
        keldon_array* a = keldon_array_new(pool_, 0, keldon_object_release, nullptr);
        EXPECT_NE(a, nullptr);
        for (const char* s : list) {
            EXPECT_EQ(keldon_array_append(a, keldon_string_new(pool_, 0, s)), 1);
        }
        arrays_.push_back(a);
        return a;
    }
    // A request whose response ends with the connection, so its bytes come unframed.
    keldon_request* plain_request(const char* method = "GET", const char* uri = "/cgi",
                                  const std::string& body = "") {
        keldon_request* r =
            keldon_request_new_internal(pool_, 0, method, uri, body.data(), body.size(), host_, nullptr);
        EXPECT_NE(r, nullptr);
        if (r != nullptr) {
            // Connects the request to the buffer in which the tests look for the response bytes.
            r->data = &captured_;
            requests_.push_back(r);
        }
        return r;
    }
    // Runs a shell command as the program; the response is finished as the pipeline
    // finishes it.
    void run_sh(keldon_request* r, const std::string& command, uint32_t timeout_ms = 5000, int raw = 0,
                keldon_file* log = nullptr, const keldon_strmap* env = nullptr) {
        // The run returns 1 even when the program fails or cannot be started. What went wrong is
        // found in the request's status and in the log.
        ASSERT_EQ(keldon_cgi_run(r, args({"/bin/sh", "-c", command.c_str()}), env, dir_.c_str(), log, raw,
                                 timeout_ms),
                  1);
        // When the output was unusable no response has begun, and the error page is left to the
        // pipeline; there is nothing to finish then.
        if (r->response_begun) {
            keldon_response_finish(r);
        }
    }
    keldon_file* open_log() {
        // Opened for appending, so lines of several calls follow each other. A test that wants a
        // fresh log removes the file before it opens it again.
        keldon_file* f = keldon_file_open_in(pool_, (dir_ + "/cgi.log").c_str(), KELDON_FILE_APPEND, 0);
        EXPECT_NE(f, nullptr);
        return f;
    }
    std::string log_text() { return read_file(dir_ + "/cgi.log"); }

    std::string dir_;
    std::vector<keldon_array*> arrays_;
};

// ---- the environment ------------------------------------------------------------------------

TEST_F(CgiTest, PlainGetHasTheStandardVariablesAndNoBodyOnes) {
    keldon_request* r = request("GET", "/dir/page.cgi");
    ASSERT_EQ(keldon_request_set_host_name(r, "www.example.org"), 1);
    // Mapping the request to /tmp by hand makes the file variables predictable; SCRIPT_FILENAME
    // and REQUEST_FILENAME have to repeat this path.
    ASSERT_EQ(keldon_string_set(r->file_path, "/tmp"), 1);
    keldon_strmap* env = keldon_request_cgi_environment(r);
    ASSERT_NE(env, nullptr);

    const std::map<std::string, std::string> expected = {
        {"SERVER_SOFTWARE", "Test/1.0 KeldonLib/2.16.20.1"},
        {"SERVER_PROTOCOL", "HTTP/1.1"},
        {"HTTPS", "off"},
        {"IS_SUBREQ", "false"},
        {"SERVER_PORT", "8080"},
        {"SERVER_NAME", "www.example.org"},
        {"REQUEST_URI", "/dir/page.cgi"},
        {"GATEWAY_INTERFACE", "CGI/1.1"},
        {"DOCUMENT_ROOT", "/tmp"},
        {"APPL_MD_PATH", "/"},
        {"APPL_PHYSICAL_PATH", "/tmp"},
        {"URL", "/dir/page.cgi"},
        {"SCRIPT_URI", "http://www.example.org/dir/page.cgi"},
        {"SCRIPT_URL", "/dir/page.cgi"},
        {"SCRIPT_NAME", "/dir/page.cgi"},
        {"SCRIPT_FILENAME", "/tmp"},
        {"REQUEST_FILENAME", "/tmp"},
        {"REQUEST_METHOD", "GET"},
        {"CONTENT_LENGTH", "0"},
        {"HTTP_HOST", "www.example.org"},
    };
    expect_values(env, expected);
    // ALL_HTTP lists the headers under their variable names and ALL_RAW under the names they were
    // sent with, each entry ended by a newline.
    EXPECT_NE(value(env, "ALL_HTTP").find("HTTP_HOST: www.example.org\n"), std::string::npos);
    EXPECT_NE(value(env, "ALL_RAW").find("Host: www.example.org\n"), std::string::npos);
    // Absent without a query, a body type, a connection, a login or HTTP/2; HTTP2 says "off".
    expect_absent(env, {"QUERY_STRING", "CONTENT_TYPE", "REMOTE_ADDR", "REMOTE_PORT", "SERVER_ADDR",
                        "AUTH_TYPE", "REMOTE_USER", "PATH_INFO", "PATH_TRANSLATED", "COOKIE", "H2_STREAM_ID",
                        "H2_STREAM_TAG", "REDIRECT_STATUS"});
    EXPECT_EQ(value(env, "HTTP2"), "off");
    // Built once.
    EXPECT_EQ(keldon_request_cgi_environment(r), env);
}

TEST_F(CgiTest, QueryBodyLoginAndHeaders) {
    // The query keeps its %20, since a program expects QUERY_STRING undecoded. The body "name=x"
    // has 6 bytes, which CONTENT_LENGTH must show.
    keldon_request* r = plain_request("POST", "/form.cgi?a=1&b=%20", "name=x");
    ASSERT_EQ(keldon_request_set_header(r, "Content-Type", "application/x-www-form-urlencoded"), 1);
    ASSERT_EQ(keldon_request_set_header(r, "X-Forwarded-For", "192.0.2.7"), 1);
    ASSERT_EQ(keldon_request_set_header(r, "Proxy", "http://evil.example:3128"), 1);
    ASSERT_EQ(keldon_request_set_header(r, "Cookie", "k=v"), 1);
    ASSERT_EQ(keldon_string_set(r->auth_type, "Basic"), 1);
    ASSERT_EQ(keldon_string_set(r->auth_user, "alice"), 1);
    keldon_strmap* env = keldon_request_cgi_environment(r);
    ASSERT_NE(env, nullptr);

    expect_values(env, {
                           {"QUERY_STRING", "a=1&b=%20"},
                           {"CONTENT_TYPE", "application/x-www-form-urlencoded"},
                           {"CONTENT_LENGTH", "6"},
                           {"REQUEST_METHOD", "POST"},
                           {"AUTH_TYPE", "Basic"},
                           {"AUTH_USER", "alice"},
                           {"REMOTE_USER", "alice"},
                           {"HTTP_X_FORWARDED_FOR", "192.0.2.7"},
                           {"COOKIE", "k=v"},
                           {"HTTP_COOKIE", "k=v"},
                       });
    // The Proxy header is no HTTP_PROXY variable, but both lists name it.
    EXPECT_EQ(value(env, "HTTP_PROXY"), "<absent>");
    // HTTP_PROXY may appear as text inside this list, because no program takes that for a variable
    // of its own environment.
    EXPECT_NE(value(env, "ALL_HTTP").find("HTTP_PROXY: http://evil.example:3128\n"), std::string::npos);
    EXPECT_NE(value(env, "ALL_RAW").find("Proxy: http://evil.example:3128\n"), std::string::npos);
    EXPECT_NE(value(env, "ALL_RAW").find("X-Forwarded-For: 192.0.2.7\n"), std::string::npos);
    // No Host header: no SCRIPT_URI, an empty SERVER_NAME.
    EXPECT_EQ(value(env, "SCRIPT_URI"), "<absent>");
    EXPECT_EQ(value(env, "SERVER_NAME"), "");
}

TEST_F(CgiTest, ProcessEnvironmentComesFirstAndIsNotOverwritten) {
    // Both variables are removed again right after the build, before any check can leave the test,
    // so later tests do not inherit them. The list must hold its values without the process
    // environment by then.
    ASSERT_EQ(::setenv("KELDON_CGI_TEST_ONLY", "from the server", 1), 0);
    ASSERT_EQ(::setenv("GATEWAY_INTERFACE", "server's own", 1), 0);
    keldon_request* r = request("GET", "/");
    keldon_strmap* env = keldon_request_cgi_environment(r);
    ::unsetenv("KELDON_CGI_TEST_ONLY");
    ::unsetenv("GATEWAY_INTERFACE");
    ASSERT_NE(env, nullptr);
    EXPECT_EQ(value(env, "KELDON_CGI_TEST_ONLY"), "from the server");
    // Read with values() because the name occurs twice on purpose: the process's entry first, the
    // built one behind it. value() would report a failure here.
    EXPECT_EQ(values(env, "GATEWAY_INTERFACE"), (std::vector<std::string>{"server's own", "CGI/1.1"}));
}

TEST_F(CgiTest, MappedPathsAliasesAndPathInfo) {
    // The alias maps a URL prefix to the temporary folder, so APPL_MD_PATH becomes the prefix and
    // APPL_PHYSICAL_PATH the folder, not the document root.
    ASSERT_EQ(keldon_host_set_alias(host_, "/scripts", dir_.c_str()), 1);
    keldon_request* r = request("GET", "/scripts/run%20it.cgi/more/path?q");
    // As the mapping leaves a request whose file has a PATH_INFO tail.
    ASSERT_EQ(keldon_string_set(r->file_path, (dir_ + "/run it.cgi").c_str()), 1);
    // The request path is decoded and ends at the script, while the URI keeps both its escapes and
    // the tail. SCRIPT_NAME therefore has to be encoded again: "/scripts/run it.cgi" becomes
    // "/scripts/run%20it.cgi".
    r->request_path = keldon_string_new(pool_, KELDON_OBJ_UNREGISTERED, "/scripts/run it.cgi");
    ASSERT_NE(r->request_path, nullptr);
    ASSERT_EQ(keldon_string_set(r->path_info, "/more/path"), 1);
    keldon_strmap* env = keldon_request_cgi_environment(r);
    ASSERT_NE(env, nullptr);

    // URL stops before the query and SCRIPT_URL includes it. PATH_TRANSLATED puts the tail under
    // the document root /tmp, not under the alias folder.
    expect_values(env, {
                           {"APPL_MD_PATH", "/scripts"},
                           {"APPL_PHYSICAL_PATH", dir_},
                           {"URL", "/scripts/run%20it.cgi/more/path"},
                           {"SCRIPT_NAME", "/scripts/run%20it.cgi"},
                           {"PATH_INFO", "/more/path"},
                           {"PATH_TRANSLATED", "/tmp/more/path"},
                           {"SCRIPT_FILENAME", dir_ + "/run it.cgi"},
                           {"SCRIPT_URL", "/scripts/run%20it.cgi/more/path?q"},
                           {"QUERY_STRING", "q"},
                       });
}

TEST_F(CgiTest, UnmappedRequestNamesItsDecodedPath) {
    // No file path is set here, so the name comes from the URI: "/a%20b/c.php" is decoded and
    // loses its leading slash.
    keldon_request* r = request("GET", "/a%20b/c.php");
    keldon_strmap* env = keldon_request_cgi_environment(r);
    ASSERT_NE(env, nullptr);
    EXPECT_EQ(value(env, "SCRIPT_FILENAME"), "a b/c.php");
    EXPECT_EQ(value(env, "REQUEST_FILENAME"), "a b/c.php");
}

TEST_F(CgiTest, SubrequestSeesItsParentAsRedirectVariables) {
    keldon_request* parent = request("GET", "/missing.html?x=1");
    ASSERT_EQ(keldon_request_set_header(parent, "Cookie", "from=parent"), 1);
    // The parent's status is what the child sees as REDIRECT_STATUS and REDIRECT_STATUS_CODE, so
    // it has to be set before the environment is built.
    parent->status = 404;
    keldon_request* r = request("GET", "/errors/404.cgi");
    ASSERT_EQ(keldon_request_set_parent(r, parent), 1);
    keldon_strmap* env = keldon_request_cgi_environment(r);
    ASSERT_NE(env, nullptr);
    // The parent's variables carry the prefix REDIRECT_, so its URL and query stand beside the
    // child's own SCRIPT_URL without replacing it.
    expect_values(env, {
                           {"IS_SUBREQ", "true"},
                           {"REDIRECT_STATUS", "404"},
                           {"REDIRECT_STATUS_CODE", "404"},
                           {"REDIRECT_SCRIPT_URL", "/missing.html?x=1"},
                           {"REDIRECT_QUERY_STRING", "x=1"},
                           {"REDIRECT_HTTP_COOKIE", "from=parent"},
                           {"SCRIPT_URL", "/errors/404.cgi"},
                       });
    // The first cookie up the chain.
    EXPECT_EQ(value(env, "COOKIE"), "from=parent");
}

// A hook is a plain function that cannot capture anything, so the test passes the wanted result
// through this global.
int g_phase9_result = KELDON_HOOK_CONTINUE;
// Adds its variable before it gives its result, so in the refusing cases the list has already been
// changed when it is thrown away.
int phase9_hook(void* request, void* list) noexcept {
    (void)request;
    keldon_strmap_add(static_cast<keldon_strmap*>(list), "INSTANCE_ID", "7");
    return g_phase9_result;
}

TEST_F(CgiTest, HostPhase9AddsVariablesOrRefusesTheEnvironment) {
    ASSERT_EQ(keldon_host_add_hook(host_, KELDON_HPHASE_CGI_ENV, KELDON_HOOK_FIRST, phase9_hook), 1);
    struct Case {
        const char* name;
        int result;
        bool kept;
    };
    const Case cases[] = {
        {"continue", KELDON_HOOK_CONTINUE, true},
        {"handled", KELDON_HOOK_HANDLED, true},
        {"respond", KELDON_HOOK_RESPOND, false},
        {"abort", KELDON_HOOK_ABORT, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        g_phase9_result = c.result;
        // Each case needs a new request, because an environment once built is kept and the hook
        // would not be asked again.
        keldon_request* r = request("GET", "/");
        keldon_strmap* env = keldon_request_cgi_environment(r);
        if (c.kept) {
            ASSERT_NE(env, nullptr);
            EXPECT_EQ(value(env, "INSTANCE_ID"), "7");
        } else {
            EXPECT_EQ(env, nullptr);
            // A refused environment must not stay on the request, or a later call would hand out a
            // list the hook had turned down.
            EXPECT_EQ(r->cgi_env, nullptr);
        }
    }
    // The global outlives this test, so it goes back to its neutral value.
    g_phase9_result = KELDON_HOOK_CONTINUE;
}

TEST_F(CgiTest, CustomVariablesFillOnlyMissingNamesAndFollowLaterChanges) {
    keldon_request* parent = request("GET", "/p");
    // The parent's custom variables reach the child too, but only under names the child has not
    // set: FROM_PARENT arrives as "p", while MINE keeps the child's value.
    ASSERT_EQ(keldon_request_set_cgi_variable(parent, "FROM_PARENT", "p"), 1);
    ASSERT_EQ(keldon_request_set_cgi_variable(parent, "MINE", "parent's"), 1);
    keldon_request* r = request("GET", "/r");
    ASSERT_EQ(keldon_request_set_parent(r, parent), 1);
    ASSERT_EQ(keldon_request_set_cgi_variable(r, "MINE", "first"), 1);
    // Setting a name twice replaces the value. Were it added a second time, value() would complain
    // about two entries.
    ASSERT_EQ(keldon_request_set_cgi_variable(r, "MINE", "own"), 1);
    ASSERT_EQ(keldon_request_set_cgi_variable(r, "REQUEST_METHOD", "PUT"), 1);
    keldon_strmap* env = keldon_request_cgi_environment(r);
    ASSERT_NE(env, nullptr);
    EXPECT_EQ(value(env, "MINE"), "own");
    EXPECT_EQ(value(env, "FROM_PARENT"), "p");
    EXPECT_EQ(value(env, "REQUEST_METHOD"), "GET");  // a built variable is not replaced
    // Once built, a new value reaches the environment too.
    ASSERT_EQ(keldon_request_set_cgi_variable(r, "MINE", "later"), 1);
    ASSERT_EQ(keldon_request_set_cgi_variable(r, "NEW_ONE", "n"), 1);
    EXPECT_EQ(value(env, "MINE"), "later");
    EXPECT_EQ(value(env, "NEW_ONE"), "n");
    EXPECT_EQ(keldon_request_set_cgi_variable(nullptr, "A", "b"), 0);
    EXPECT_EQ(keldon_error_get(), EINVAL);
}

TEST_F(CgiTest, VersionKindAndVariableHelpers) {
    keldon_request* r = request("GET", "/");
    EXPECT_EQ(keldon_request_http_version_kind(r), 1);
    EXPECT_EQ(keldon_request_http_version_kind(nullptr), -1);
    EXPECT_EQ(keldon_error_get(), EINVAL);

    keldon_strmap* list = keldon_strmap_new(pool_, 0, 0);
    keldon_string* scratch = keldon_string_new(pool_, 0, "");
    // The scratch string is where prefix and name are joined, and it is used again for the next
    // call. The second name must come out as "URL", with nothing left over from "REDIRECT_URL".
    EXPECT_EQ(keldon_cgi_add_variable(list, scratch, "REDIRECT_", "URL", "/x"), 1);
    EXPECT_EQ(keldon_cgi_add_variable(list, scratch, nullptr, "URL", "/y"), 1);
    EXPECT_EQ(entries(list),
              (std::vector<std::pair<std::string, std::string>>{{"REDIRECT_URL", "/x"}, {"URL", "/y"}}));
    EXPECT_EQ(keldon_cgi_add_variable(nullptr, scratch, nullptr, "A", "b"), 0);
    // A null last argument is refused with 0, as is a null list in the call above.
    EXPECT_EQ(keldon_cgi_add_request_variables(r, list, "P_", nullptr), 0);
    EXPECT_EQ(keldon_request_cgi_environment(nullptr), nullptr);
    keldon_object_release(scratch);
    keldon_object_release(list);
}

// ---- command line and log line --------------------------------------------------------------

TEST_F(CgiTest, CommandLineQuotesArgumentsWithSpaces) {
    struct Case {
        const char* name;
        std::vector<const char*> args;
        const char* line;
    };
    // An argument is quoted when it contains a space, and a space follows each argument, the last
    // one included. An empty argument adds only its own space: "/x" and "" give "/x" with two
    // spaces behind it.
    const Case cases[] = {
        {"shell command", {"/bin/sh", "-c", "echo a b"}, "/bin/sh -c \"echo a b\" "},
        {"program alone", {"/usr/bin/php-cgi"}, "/usr/bin/php-cgi "},
        {"empty argument", {"/x", ""}, "/x  "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        keldon_array* a = keldon_array_new(pool_, 0, keldon_object_release, nullptr);
        for (const char* s : c.args) {
            keldon_array_append(a, keldon_string_new(pool_, 0, s));
        }
        // Starts with text in it to show that the line is appended and the string is not cleared
        // first.
        keldon_string* out = keldon_string_new(pool_, 0, "kept:");
        EXPECT_EQ(keldon_cgi_build_command_line(out, a), 1);
        EXPECT_EQ(text(out), std::string("kept:") + c.line);
        keldon_string* made = keldon_cgi_command_line(a);
        EXPECT_EQ(text(made), c.line);
        keldon_object_release(made);
        keldon_object_release(out);
        keldon_object_release(a);
    }
    EXPECT_EQ(keldon_cgi_command_line(nullptr), nullptr);
}

TEST_F(CgiTest, LogLineFormatEscapesRequestTextAndIsBounded) {
    keldon_request* r = request("GET", "/a\"b\\c");
    // Puts a quote, a backslash and a control byte into the URI. Unescaped, such bytes could break
    // the line's layout or pass for other fields.
    ASSERT_EQ(keldon_string_set(r->uri, "/a\"b\\c\x01"), 1);
    keldon_file* log = open_log();
    // Logging must leave the caller's error code alone, because callers may still want to report
    // it after the line is written.
    keldon_error_set(ENOENT);
    keldon_cgi_log(r, log, args({"/bin/sh", "-c", "x y"}), "Bad line [%s] %d", "z", 5);
    EXPECT_EQ(keldon_error_get(), ENOENT);  // kept
    std::string line = log_text();
    char date[KELDON_DATE_CLF_SIZE];
    ASSERT_EQ(keldon_date_format_clf(&r->received, date), 1);
    // In the URI the quote becomes \x22, the backslash \x5C and the byte 1 \x01. The quotes in the
    // command line stay as they are, since they belong to its own format. Tabs separate the
    // fields.
    EXPECT_EQ(line, std::string("[") + date +
                        "]\tCGI: [/bin/sh -c \"x y\" ]\tURI: /a\\x22b\\x5Cc\\x01\tBad line [z] 5\n");

    // 3000 characters cannot fit. The line is cut to 1023 bytes, and the newline has to survive
    // the cut, or the next entry would run into this one.
    keldon_cgi_log(r, log, nullptr, "%s", std::string(3000, 'm').c_str());
    // The file is appended to, so the second line begins where the first one ended.
    std::string second = log_text().substr(line.size());
    EXPECT_EQ(second.size(), 1023u);
    EXPECT_EQ(second.back(), '\n');
    keldon_cgi_log(r, nullptr, nullptr, "nothing");  // no log: nothing, no crash
    keldon_object_release(log);
}

// ---- the header parser ----------------------------------------------------------------------

TEST_F(CgiTest, HeaderParserTable) {
    struct Case {
        const char* name;
        // Cutting the text into pieces imitates output that arrives in several reads; a line may
        // be split anywhere.
        std::vector<std::string> pieces;  // fed one after the other
        int32_t result;                   // of the last piece
        uint32_t status;
        std::map<std::string, std::string> headers;
        const char* error;  // after KELDON_CGI_BAD_OUTPUT
        const char* rest;   // left in the input after the block
        // 1 when the program began with a status line of its own.
        int nph;
    };
    // In "byte by byte" the line X-A: 1 is complete at the first newline; the piece "\nz" then
    // ends the block and leaves z as body. A status line counts only as the very first line; later
    // it is a header without a usable name. The literal in "control bytes" is split because \x01c
    // would be read as one long escape.
    const Case cases[] = {
        {"type and body",
         {"Content-Type: text/plain\r\n\r\nbody"},
         0,
         200,
         {{"Content-Type", "text/plain"}},
         "",
         "body",
         0},
        {"needs more",
         {"Content-Type: text/plain\r\n"},
         EAGAIN,
         0,
         {{"Content-Type", "text/plain"}},
         "",
         "",
         0},
        {"byte by byte", {"X", "-", "A", ":", " ", "1", "\n", "\nz"}, 0, 200, {{"X-A", "1"}}, "", "z", 0},
        {"status header", {"Status: 404 Not Found\n\n"}, 0, 404, {}, "", "", 0},
        {"status zero becomes 200", {"Status: 0\n\n"}, 0, 200, {}, "", "", 0},
        {"location only", {"Location: /elsewhere\n\n"}, 0, 302, {{"Location", "/elsewhere"}}, "", "", 0},
        {"location keeps another status",
         {"Status: 301\nLocation: /x\n\n"},
         0,
         301,
         {{"Location", "/x"}},
         "",
         "",
         0},
        {"status line then headers",
         {"HTTP/1.1 201 Created\r\nX-A: b\r\n\r\n"},
         0,
         201,
         {{"X-A", "b"}},
         "",
         "",
         1},
        {"status line in any case", {"http/1.0 202 Accepted\n\n"}, 0, 202, {}, "", "", 1},
        {"status line only first",
         {"X-A: 1\nHTTP/1.1 200 OK\n\n"},
         KELDON_CGI_BAD_OUTPUT,
         0,
         {{"X-A", "1"}},
         "Bad header line [HTTP/1.1 200 OK]",
         "",
         0},
        {"bad status line",
         {"HTTP/1.1 abc\n"},
         KELDON_CGI_BAD_OUTPUT,
         0,
         {},
         "Bad HTTP status line [HTTP/1.1 abc]",
         "",
         0},
        {"status over 999",
         {"Status: 1000\n\n"},
         KELDON_CGI_BAD_OUTPUT,
         0,
         {},
         "Bad HTTP status value [1000]",
         "",
         0},
        {"no colon", {"hello world\n"}, KELDON_CGI_BAD_OUTPUT, 0, {}, "Bad header line [hello world]", "", 0},
        {"refused name",
         {"Bad Name: v\n"},
         KELDON_CGI_BAD_OUTPUT,
         0,
         {},
         "Bad HTTP header [v]:[Bad Name]",
         "",
         0},
        {"empty value ignored", {"X-Empty:\nX-B: 2\n\n"}, 0, 200, {{"X-B", "2"}}, "", "", 0},
        {"control bytes",
         {"X-A: a\tb\x01"
          "c\r\n\r\n"},
         0,
         200,
         {{"X-A", "a b c"}},
         "",
         "",
         0},
        {"one-byte line ends the block", {"X-A: 1\nx\nrest"}, 0, 200, {{"X-A", "1"}}, "", "rest", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The parser writes the status and headers into the request, so a request used twice would
        // carry one case's result into the next.
        keldon_request* r = request("GET", "/");
        keldon_cgi_state st;
        ASSERT_EQ(keldon_cgi_state_init(&st, r), 1);
        EXPECT_EQ(st.status_line_allowed, 1);
        // Not a result any case expects, so a case without pieces would fail visibly.
        int32_t result = -2;
        for (const std::string& p : c.pieces) {
            result = keldon_cgi_parse_headers(&st, p.data(), p.size());
            // EAGAIN asks for more input and is the only reason to feed another piece; any other
            // result is final.
            if (result != EAGAIN) {
                break;
            }
        }
        EXPECT_EQ(result, c.result);
        // The status stays 0 until the block is complete, so unfinished and refused input leave it
        // untouched, while a finished block without a status gives 200.
        EXPECT_EQ(r->status, c.status);
        EXPECT_EQ(st.nph, c.nph);
        std::map<std::string, std::string> got;
        // Headers accepted before a bad line stay on the request, as the row "status line only
        // first" shows with X-A.
        for (const auto& [n, v] : entries(r->response_headers)) {
            got[n] = v;
        }
        EXPECT_EQ(got, c.headers);
        if (c.result == KELDON_CGI_BAD_OUTPUT) {
            // This is the parser's own wording. The runner logs a line without a colon as "Bad CGI
            // header line", so the two tables do not share their texts.
            EXPECT_EQ(text(st.error), c.error);
            EXPECT_EQ(keldon_error_get(), KELDON_CGI_BAD_OUTPUT);
        } else {
            EXPECT_EQ(text(st.input), c.rest);
        }
        keldon_cgi_state_free(&st);
        // Freeing also clears the pointer, so the state holds no reference to released input.
        EXPECT_EQ(st.input, nullptr);
    }
    EXPECT_EQ(keldon_cgi_parse_headers(nullptr, "x", 1), -1);
    keldon_cgi_state_free(nullptr);
}

// ---- the runner -----------------------------------------------------------------------------

TEST_F(CgiTest, RunnerTurnsTheHeaderBlockIntoTheResponse) {
    capture();
    struct Case {
        const char* name;
        const char* script;
        uint32_t status;
        std::map<std::string, std::string> headers;  // expected in the response
        const char* body;
        const char* log;  // expected in the error log ("" for none)
    };
    // Backslashes are doubled so that the shell's printf makes the line ends. A header with a
    // refused name is only dropped here, and the response goes on with 200, although the parser
    // alone reports the same line as bad output. In the last row the program ends before the blank
    // line, which is logged like no output at all.
    const Case cases[] = {
        {"type and body",
         "printf 'Content-Type: text/plain\\r\\nX-Script: yes\\r\\n\\r\\nhello\\n'",
         200,
         {{"Content-Type", "text/plain"}, {"X-Script", "yes"}},
         "hello\n",
         ""},
        {"status header", "printf 'Status: 404 Not Found\\n\\ngone'", 404, {}, "gone", ""},
        {"location only",
         "printf 'Location: http://example.org/next\\n\\n'",
         302,
         {{"Location", "http://example.org/next"}},
         "",
         ""},
        {"refused header dropped",
         "printf 'Bad Name: v\\nX-Ok: 1\\n\\nbody'",
         200,
         {{"X-Ok", "1"}},
         "body",
         ""},
        {"long line cut", "printf 'X-Long: %03000d\\n\\nb' 0", 200, {}, "b", ""},
        {"status over 999", "printf 'Status: 1000\\n\\n'", 500, {}, "", "Bad HTTP status value [1000]"},
        {"no header block", "echo hello", 500, {}, "", "Bad CGI header line [hello]"},
        {"bad status line",
         "printf 'HTTP/1.1 abc\\n\\n'",
         500,
         {},
         "",
         "Bad HTTP status line [HTTP/1.1 abc]"},
        {"nothing at all", "exit 0", 500, {}, "", "Broken pipe"},
        {"block never ends", "printf 'X-A: 1\\n'", 500, {}, "", "Broken pipe"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Both the captured bytes and the log file are cleared for each case; otherwise a leftover
        // line would satisfy the next search or spoil the check for an empty log.
        captured_ = {};
        ::unlink((dir_ + "/cgi.log").c_str());
        keldon_file* log = open_log();
        keldon_request* r = plain_request();
        // Turned off so that a Location header is sent to the client as it is and not followed
        // inside the server.
        keldon_request_set_follow_local_redirects(r, 0);
        run_sh(r, c.script, 5000, 0, log);
        keldon_object_release(log);
        EXPECT_EQ(r->status, c.status);
        if (c.status == 500) {
            EXPECT_EQ(r->response_begun, 0u);  // the pipeline sends the error page
        } else {
            auto resp = parse_response(captured_.bytes());
            ASSERT_TRUE(resp.complete) << captured_.bytes();
            for (const auto& [n, v] : c.headers) {
                EXPECT_EQ(resp.header(n), v) << n;
            }
            EXPECT_EQ(resp.body, c.body);
            if (std::string(c.name) == "long line cut") {
                // printf makes 3000 zeros behind "X-Long: ". The whole line is cut to 1023 bytes,
                // and without the 8 bytes of name, colon and space 1015 are left for the value.
                EXPECT_EQ(resp.header("X-Long").size(), 1023u - 8u);
            }
        }
        std::string logged = log_text();
        // A good run must not write to the log at all, so an unexpected line fails the case.
        if (*c.log == 0) {
            EXPECT_EQ(logged, "");
        } else {
            EXPECT_NE(logged.find(std::string("\t") + c.log + "\n"), std::string::npos) << logged;
            EXPECT_NE(logged.find("CGI: [/bin/sh -c "), std::string::npos) << logged;
        }
    }
}

TEST_F(CgiTest, StatusLineOutputGoesOutUnchanged) {
    capture();
    const std::string out = "HTTP/1.1 200 OK\r\nX-Own: 1\r\n\r\nraw body";
    keldon_request* r = plain_request();
    // With its own status line the program is responsible for the whole response. The server reads
    // the status for itself but may not add, reorder or rewrite a header, hence the comparison of
    // all bytes.
    run_sh(r, "printf 'HTTP/1.1 200 OK\\r\\nX-Own: 1\\r\\n\\r\\nraw body'");
    EXPECT_EQ(r->status, 200u);
    EXPECT_EQ(captured_.bytes(), out);
}

TEST_F(CgiTest, RawModePassesOutputAndKeepsTheStatus) {
    capture();
    keldon_request* r = plain_request();
    // In raw mode nothing is parsed, so the status has to be set beforehand and must still be
    // there afterwards. The blank line in the output would otherwise end a header block.
    r->status = 207;
    run_sh(r, "printf 'not: a header\\n\\nat all'", 5000, 1);
    EXPECT_EQ(r->status, 207u);
    EXPECT_EQ(captured_.bytes(), "not: a header\n\nat all");
}

TEST_F(CgiTest, ProgramGetsItsEnvironmentArgumentsAndFolder) {
    capture();
    // The list is the program's complete environment. HOME is not in it, so the script must print
    // "unset" even if the test process itself has a HOME.
    keldon_strmap* env = keldon_strmap_new(pool_, 0, 0);
    ASSERT_EQ(keldon_strmap_add(env, "ONE", "1"), 1);
    ASSERT_EQ(keldon_strmap_add(env, "TWO", "two words"), 1);
    keldon_request* r = plain_request();
    run_sh(
        r,
        "printf 'Content-Type: text/plain\\n\\n%s|%s|%s|%s' \"$ONE\" \"$TWO\" \"$(pwd)\" \"${HOME-unset}\"",
        5000, 0, nullptr, env);
    keldon_object_release(env);
    auto resp = parse_response(captured_.bytes());
    EXPECT_EQ(resp.body, "1|two words|" + dir_ + "|unset");
}

TEST_F(CgiTest, BodyIsFedWhileOutputIsRead) {
    capture();
    // More than both pipes hold: the program writes before it has read everything.
    std::string body(3 * 1024 * 1024, '\0');
    for (size_t i = 0; i < body.size(); ++i) {
        // The pattern repeats every 23 bytes, which no power of two is a multiple of. A 4096-byte
        // block lost or sent twice shifts the rest by 4096 mod 23 = 2 letters, so the comparison
        // notices it.
        body[i] = static_cast<char>('a' + i % 23);
    }
    keldon_request* r = plain_request("POST", "/echo", body);
    // cat copies while it reads, so the runner has to serve both directions in turn. Writing all 3
    // MiB first would leave the program stuck on a full output pipe and the runner on a full input
    // pipe.
    run_sh(r, "printf 'Content-Type: application/octet-stream\\n\\n'; exec cat");
    EXPECT_EQ(r->status, 200u);
    auto resp = parse_response(captured_.bytes());
    EXPECT_EQ(resp.body.size(), body.size());
    EXPECT_TRUE(resp.body == body);
}

TEST_F(CgiTest, ProgramThatStopsReadingLeavesTheRestOfTheBody) {
    capture();
    keldon_request* r = plain_request("POST", "/", std::string(1 << 20, 'x'));
    // The shell closes its stdin before it answers. The failing write of the body must not count
    // as a failure of the program, whose output is still complete and valid.
    run_sh(r, "exec 0<&-; printf 'Content-Type: text/plain\\n\\nclosed'");
    EXPECT_EQ(r->status, 200u);
    EXPECT_EQ(parse_response(captured_.bytes()).body, "closed");
    // The rest of the 1 MiB body stays unread, and the request's counter has to say so, since
    // whoever handles the connection next depends on knowing what is left.
    EXPECT_LT(r->body_consumed, r->content_length);
}

TEST_F(CgiTest, SilentProgramIsStoppedAtItsTimeOut) {
    keldon_file* log = open_log();
    keldon_request* r = plain_request();
    std::string mark = dir_ + "/got-term";
    // The program prints nothing, so after 300 ms it is sent SIGTERM. Its trap runs once the
    // current sleep of 0.1 seconds is over, writes the mark file and exits.
    run_sh(r, "trap 'echo term > \"" + mark + "\"; exit 0' TERM; while :; do sleep 0.1; done", 300, 0, log);
    keldon_object_release(log);
    EXPECT_EQ(r->status, 500u);
    EXPECT_NE(log_text().find("\tBroken pipe\n"), std::string::npos);
    EXPECT_EQ(read_file(mark), "term\n");  // the run returned after the program ended
}

TEST_F(CgiTest, ProgramThatCannotBeStartedIsAFailure) {
    struct Case {
        const char* name;
        std::string program;
        std::string directory;
        const char* text;
    };
    std::string plain_file = dir_ + "/not-executable";
    // The temporary stream is closed at the end of the statement, so the content is on disk before
    // the program is tried. The file gets no execute bit, which is what the last case needs.
    std::ofstream(plain_file) << "#!/bin/sh\n";
    // The second case has a valid program but a missing working folder. It is reported with the
    // same "Execve error" text as a missing program, so the log line alone does not tell the two
    // apart.
    const Case cases[] = {
        {"no such program", dir_ + "/missing", dir_, "No such file or directory"},
        {"no such folder", "/bin/sh", dir_ + "/missing", "No such file or directory"},
        {"not executable", plain_file, dir_, "Permission denied"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ::unlink((dir_ + "/cgi.log").c_str());
        keldon_file* log = open_log();
        keldon_request* r = plain_request();
        // Failing to start is still a completed run: the call returns 1, and the failure shows as
        // status 503 with no response begun.
        EXPECT_EQ(keldon_cgi_run(r, args({c.program.c_str()}), nullptr, c.directory.c_str(), log, 0, 1000),
                  1);
        keldon_object_release(log);
        EXPECT_EQ(r->status, 503u);
        EXPECT_EQ(r->response_begun, 0u);
        EXPECT_NE(log_text().find(std::string("\tExecve error - ") + c.text + "\n"), std::string::npos)
            << log_text();
    }
}

}  // namespace
