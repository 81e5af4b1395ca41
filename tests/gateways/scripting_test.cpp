// The scripting module: argument vectors word by word, the reading of the section (hooks,
// script paths the interpreters add, request limits, defaults, bad values), and scripts on a
// real engine server: CGI interpreters and programs, query words, files that are no
// program, scripts for missing files, a script's Content-Length, and X-Sendfile.
#include "gateways/scripting.h"

#include <gtest/gtest.h>
#include <strings.h>

#include <string>
#include <vector>

#include "gateways/fcgi.h"
#include "http/hooks.h"
#include "http/host.h"
#include "runtime/array.h"
#include "runtime/mempool.h"
#include "runtime/string.h"
#include "tests/gateways/support/gateway_server.h"

namespace {

using keldon::test::ScriptsTest;
using keldon::test::shell;
using keldon::test::write_file;

// Copies the words out, so the result stays valid after the array is released. Each copy takes the
// stored length, so a NUL byte inside a word would show up as a difference instead of cutting it
// short.
std::vector<std::string> words(keldon_array* a) {
    std::vector<std::string> out;
    for (uint32_t i = 0; i < keldon_array_count(a); ++i) {
        auto* s = static_cast<keldon_string*>(keldon_array_get(a, i));
        out.emplace_back(keldon_string_cstr(s), keldon_string_length(s));
    }
    return out;
}

TEST(InterpArgv, WordsPlaceholdersAndScriptNames) {
    // With "append" 1 the script becomes the last word unless a %1 has already placed it; with 0
    // it is left out and placeholders vanish. "escaping" decides whether a backslash in the
    // arguments escapes the next character or is plain text.
    struct Case {
        const char* name;
        int append;
        const char* program;
        const char* arguments;
        const char* script;
        int escaping;
        std::vector<std::string> expected;
    };
    // C++ halves the backslashes first. "-c \\%1" reaches the function as -c \%1, so %1 is text
    // and x.pl is appended. "\\\\%1" arrives as \\%1: an escaped backslash and then a live
    // placeholder, giving the one word \s with nothing appended. Words left empty by a vanished
    // placeholder are dropped, but a quoted "" stays, and so does an empty script name when
    // "append" is 1. The program and the script name are never split, whatever blanks, quotes or
    // line ends they hold.
    const Case cases[] = {
        {"a placeholder places the script, once",
         1,
         "/usr/bin/perl",
         "-c %1 -f",
         "a b.cgi",
         1,
         {"/usr/bin/perl", "-c", "a b.cgi", "-f"}},
        {"an escaped placeholder is text, and the script goes last",
         1,
         "/usr/bin/perl",
         "-c \\%1",
         "x.pl",
         1,
         {"/usr/bin/perl", "-c", "%1", "x.pl"}},
        {"an escaped backslash before the placeholder", 1, "/p", "\\\\%1", "s", 1, {"/p", "\\s"}},
        {"$1 alone is no placeholder", 1, "/p", "-f $1", "s", 1, {"/p", "-f", "$1", "s"}},
        {"with a placeholder $1 is the script too", 1, "/p", "%1 $1", "s", 1, {"/p", "s", "s"}},
        {"inside a word", 1, "/p", "--file=%1 --x", "my file.py", 1, {"/p", "--file=my file.py", "--x"}},
        {"%* and $* vanish, words of nothing else go",
         1,
         "/p",
         "%* -x $* a%*b",
         "s",
         1,
         {"/p", "-x", "ab", "s"}},
        {"FastCGI: no script, placeholders go",
         0,
         "/usr/bin/php-cgi",
         "-d x=1 %1 -q",
         "",
         1,
         {"/usr/bin/php-cgi", "-d", "x=1", "-q"}},
        {"quoted words keep their blanks", 1, "/p", "\"a b\" c", "s", 1, {"/p", "a b", "c", "s"}},
        {"an empty quoted word stays", 1, "/p", "\"\" x", "s", 1, {"/p", "", "x", "s"}},
        {"an escaped blank joins", 1, "/p", "a\\ b", "s", 1, {"/p", "a b", "s"}},
        {"a quoted placeholder", 1, "/p", "\"%1\"", "it's \"q\".sh", 1, {"/p", "it's \"q\".sh"}},
        {"the program is one word",
         1,
         "/opt/my tools/run it",
         nullptr,
         "s",
         1,
         {"/opt/my tools/run it", "s"}},
        {"a script name with a tab", 1, "/bin/sh", nullptr, "a\tb.sh", 1, {"/bin/sh", "a\tb.sh"}},
        {"a script name with a newline", 1, "/bin/sh", "-e", "a\nb.sh", 1, {"/bin/sh", "-e", "a\nb.sh"}},
        {"a script name with blanks and quotes",
         1,
         "/bin/sh",
         nullptr,
         " \"x y\" ",
         1,
         {"/bin/sh", " \"x y\" "}},
        {"PHP style: an empty last word", 1, "/usr/bin/php-cgi", nullptr, "", 1, {"/usr/bin/php-cgi", ""}},
        {"without escaping backslashes are text", 1, "/p", "a\\b \\%1", "s", 0, {"/p", "a\\b", "\\s"}},
        {"the program alone", 0, "/srv/cgi/x.cgi", nullptr, "", 0, {"/srv/cgi/x.cgi"}},
        {"no program", 1, nullptr, "-v", "s", 1, {"-v", "s"}},
    };
    // One pool serves all the arrays, so it is released only after the loop, when each of them is
    // gone.
    keldon_mempool* pool = keldon_mempool_new(nullptr, 0, 0);
    ASSERT_NE(pool, nullptr);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        keldon_array* a = keldon_interp_build_argv(pool, KELDON_OBJ_UNREGISTERED, c.append, c.program,
                                                   c.arguments, c.script, c.escaping);
        ASSERT_NE(a, nullptr);
        EXPECT_EQ(words(a), c.expected);
        // Released after the comparison, because words() reads the strings through the array.
        keldon_object_release(a);
    }
    keldon_object_release(pool);
}

// The host number fills the upper 16 bits, the ordinal the lower ones, and 1000 is added to the
// whole. Host 1 with ordinal 2 gives 65536 + 2 + 1000 = 66538. Host -1 becomes 0xffff in the upper
// half, and 0xffff0001 + 1000 still fits in 32 bits, so the sum does not wrap.
TEST(InterpreterIds, HostNumberAndOrdinal) {
    EXPECT_EQ(keldon_scripting_interpreter_id(1, 2), (1u << 16 | 2u) + 1000u);
    EXPECT_EQ(keldon_scripting_interpreter_id(3, 0), (3u << 16) + 1000u);
    EXPECT_EQ(keldon_scripting_interpreter_id(-1, 1), (0xffff0000u | 1u) + 1000u) << "a host without number";
}

// Tests of the section alone: they look at the data and hooks that configuring leaves on a host
// and never call start().
class ScriptingConfig : public ScriptsTest {
protected:
    // Prints each script path as its virtual path followed by the flags that are set, in the order
    // of the rules. A host without the module's data gives an empty list.
    std::vector<std::string> paths(keldon_host* h) {
        std::vector<std::string> out;
        keldon_scripting_conf* c = keldon_scripting_get(h);
        for (uint32_t i = 0; c != nullptr && i < keldon_vector_count(c->paths); ++i) {
            auto* p = static_cast<keldon_scripting_path_rule*>(keldon_vector_get(c->paths, i));
            out.push_back(std::string(keldon_string_cstr(p->vpath)) + (p->existing_only ? " existing" : "") +
                          (p->fastcgi ? " fastcgi" : "") + (p->pipe ? " pipe" : ""));
        }
        return out;
    }
    // Counts whatever is in the phase, including hooks of others, so a count means something only
    // next to that of another host.
    int32_t hooks(keldon_host* h, int phase) { return keldon_hooks_count(h->hooks[phase]); }
};

TEST_F(ScriptingConfig, DisabledInstallsNothing) {
    uint16_t port = 0;
    // This host never gets a scripting section, so its counts are the baseline for the other two.
    keldon_host* base = add_host(keldon::test::free_port());
    ASSERT_NE(base, nullptr);
    const int32_t handlers = hooks(base, KELDON_HPHASE_HANDLER);
    keldon_host* h = add_host(keldon::test::free_port());
    ASSERT_EQ(keldon_scripting_conf_create(h), 1);
    // Disabled still counts as success, and the path inside the section is not taken over although
    // it is well formed.
    EXPECT_EQ(configure("<scripting><enabled>no</enabled><paths><path><vpath>/cgi-bin</vpath></path></paths>"
                        "</scripting>",
                        "scripting", keldon_scripting_configure, h),
              1);
    EXPECT_EQ(hooks(h, KELDON_HPHASE_HANDLER), handlers);
    EXPECT_TRUE(paths(h).empty());
    // The same path in an enabled section adds exactly one handler hook, which shows that
    // "enabled" made the difference above.
    keldon_host* on = scripting_host("<paths><path><vpath>/cgi-bin</vpath></path></paths>", &port);
    EXPECT_EQ(hooks(on, KELDON_HPHASE_HANDLER), handlers + 1);
    // The hooks for missing files come only with an interpreter that sets "checkexists" to "no",
    // and this section has none.
    EXPECT_EQ(hooks(on, KELDON_HPHASE_NO_HANDLER), hooks(base, KELDON_HPHASE_NO_HANDLER));
    EXPECT_EQ(hooks(on, KELDON_HPHASE_BEGIN), hooks(base, KELDON_HPHASE_BEGIN)) << "no X-Sendfile path";
}

// The four interpreters cover a FastCGI one with default limits, a plain one with a fixed limit,
// one naming its own limit variable, and a remote one given by address and port.
TEST_F(ScriptingConfig, DefaultsAndWhatInterpretersAdd) {
    uint16_t port = 0;
    keldon_host* h = scripting_host(
        "<paths><path><vpath>/fast/</vpath><type>1</type></path></paths>"
        "<interpreters>"
        "<interpreter><file>/usr/bin/php-cgi</file><interface>2</interface><updatepaths>yes</updatepaths>"
        "<ext>php</ext></interpreter>"
        "<interpreter><file>/bin/sh</file><updatepaths>yes</updatepaths><checkexists>no</checkexists>"
        "<maxrequeststype>value</maxrequeststype><maxrequests>7</maxrequests><ext>**</ext></interpreter>"
        "<interpreter><file>/opt/app</file><interface>2</interface><maxrequeststype>envvar</maxrequeststype>"
        "<maxrequestsenvvar>APP_MAX</maxrequestsenvvar><maxrequests>9</maxrequests>"
        "<conservativepollingtimeout>250</conservativepollingtimeout></interpreter>"
        "<interpreter><interface>4</interface><addr>::1</addr><port>9000</port></interpreter>"
        "</interpreters>",
        &port);
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(paths(h), (std::vector<std::string>{"/fast fastcgi pipe", "/*.php", "/ existing"}));
    keldon_scripting_conf* c = keldon_scripting_get(h);
    // No cgi or fastcgi section: the defaults.
    EXPECT_EQ(c->cgi_timeout, 30000u);
    EXPECT_EQ(c->fcgi_timeout, 120000u);
    EXPECT_EQ(c->fcgi_iotimeout, 30000u);
    // Stops here on a wrong count, since the rows below are matched to the interpreters by index.
    ASSERT_EQ(keldon_vector_count(c->interpreters), 4u);
    struct Row {
        const char* variable;
        uint32_t maxrequests;
        uint32_t interval;
    };
    // The first interpreter gives none of these settings, so its row holds what the module fills
    // in: the PHP variable, 500 and 1000. The second has a fixed limit of 7 and therefore no
    // variable. The third supplies all three values itself.
    const Row rows[] = {{KELDON_FCGI_PHP_REQUESTS_VAR, 500, 1000}, {nullptr, 7, 1000}, {"APP_MAX", 9, 250}};
    // The fourth interpreter is remote and is checked on its own further down.
    for (uint32_t i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        auto* in = static_cast<keldon_scripting_interpreter*>(keldon_vector_get(c->interpreters, i));
        // EXPECT_STREQ takes two null pointers as equal and a null against a string as different,
        // so a missing variable is compared like any other.
        EXPECT_STREQ(in->maxrequestsenvvar != nullptr ? keldon_string_cstr(in->maxrequestsenvvar) : nullptr,
                     rows[i].variable);
        // The interpreter's id is the link between the configuration and the FastCGI table; the
        // limits in force are read from the table's entry.
        keldon_fcgi_interp_entry* e = keldon_fcgi_find_interpreter(c->interp_table, in->id);
        ASSERT_NE(e, nullptr);
        EXPECT_EQ(e->maxrequests, rows[i].maxrequests);
        EXPECT_EQ(e->conservativetimeout, rows[i].interval);
    }
    // An address and a port take the place of a program, so "file" stays null and code using it
    // has to allow for that.
    auto* remote = static_cast<keldon_scripting_interpreter*>(keldon_vector_get(c->interpreters, 3));
    EXPECT_TRUE(remote->fastcgi);
    EXPECT_EQ(remote->port, 9000);
    EXPECT_EQ(remote->file, nullptr);
    // checkexists "no" somewhere: the handlers for missing files.
    EXPECT_EQ(keldon_hooks_rank_of(h->hooks[KELDON_HPHASE_NO_HANDLER], keldon_scripting_handler_404) >= 0,
              true);
    // A rank of 0 or more means the handler is in the phase's list. One interpreter with
    // "checkexists" set to "no" is enough to bring in both handlers.
    EXPECT_EQ(keldon_hooks_rank_of(h->hooks[KELDON_HPHASE_HANDLER], keldon_scripting_handler_missing) >= 0,
              true);
    EXPECT_TRUE(new_errors().empty());
}

// Two kinds of failure are told apart: a bad value in the general parts or in an interpreter fails
// the whole section, while one in a script path costs only that path.
TEST_F(ScriptingConfig, BadValuesDisableTheHostWithTheirMessage) {
    // A null "message" asks for exactly one error without comparing its text.
    struct Case {
        const char* name;
        const char* inner;
        const char* message;
    };
    // The error file lies below /proc because no folder can be created there, not even by root. In
    // an ordinary place the missing folder would simply be made and the case would not fail.
    const Case cases[] = {
        {"a CGI time-out that is no number", "<cgi><timeout>soon</timeout></cgi>", "Bad integer"},
        {"a FastCGI debug level that is no number", "<fastcgi><debuglevel>x</debuglevel></fastcgi>",
         "Bad integer"},
        {"a bad Boolean", "<cgi><useshebang>maybe</useshebang></cgi>", "Bad Boolean"},
        {"a remote address that is none",
         "<interpreters><interpreter><interface>4</interface><addr>fcgi.example</addr><port>9000</port>"
         "</interpreter></interpreters>",
         "Bad IP address"},
        {"a remote port out of range",
         "<interpreters><interpreter><interface>4</interface><addr>127.0.0.1</addr><port>70000</port>"
         "</interpreter></interpreters>",
         "Bad port value"},
        {"an error file that cannot be opened",
         "<isapi><errorfile>/proc/no-such-folder/isapi.log</errorfile></isapi>", nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Moved up for each case, so that the count of exactly one error is not spoilt by the case
        // before.
        errors_seen_ = keldon_errlist_count();
        uint16_t port = 0;
        // The 0 is passed only here, where the section is meant to fail; the good sections leave
        // the argument out.
        scripting_host(c.inner, &port, 0);
        std::vector<std::string> errors = new_errors();
        // Must be an ASSERT: errors[0] is read next and does not exist in an empty list.
        ASSERT_EQ(errors.size(), 1u);
        if (c.message != nullptr) {
            EXPECT_EQ(errors[0], c.message);
        }
    }
    // A script path with a bad value is left out and reported; the host serves.
    errors_seen_ = keldon_errlist_count();
    uint16_t port = 0;
    keldon_host* h = scripting_host(
        "<paths><path><vpath>/bad</vpath><type>two</type></path><path><vpath>/good</vpath></path></paths>",
        &port);
    // "two" is no number for a type, so /bad is dropped with its message, and /good after it is
    // still read.
    EXPECT_EQ(paths(h), std::vector<std::string>{"/good"});
    EXPECT_EQ(new_errors(), std::vector<std::string>{"Bad integer"});
}

// The default configuration logs into the log folder, which a fresh root does not have.
TEST_F(ScriptingConfig, ErrorFilesInAFolderStillMissingAreCreated) {
    // A folder of its own, in which "log" does not exist yet, so both the folder and the file have
    // to be made.
    keldon::test::temp_dir fresh;
    uint16_t port = 0;
    std::string log = fresh.file("log/cgi.log");
    scripting_host("<cgi><errorfile>" + log + "</errorfile></cgi>", &port);
    struct stat st {};
    // The server is not started in this test, so the file must already be there once the section
    // has been read.
    EXPECT_EQ(::stat(log.c_str(), &st), 0);
    EXPECT_TRUE(new_errors().empty());
}

// ---- scripts on the engine ----------------------------------------------------------------

class CgiScripts : public ScriptsTest {
protected:
    // The scripts are written first, then the host is configured, then the server starts. The
    // programs echo their arguments and variables, so a test can read from the response body how
    // they were called.
    void SetUp() override {
        ScriptsTest::SetUp();
        // Arguments and a few variables, one a line.
        const std::string show =
            "printf 'Content-Type: text/plain\\r\\n\\r\\n'\n"
            "for a in \"$0\" \"$@\"; do echo \"arg[$a]\"; done\n"
            "echo \"CUSTOM=$CUSTOM\"\necho \"PATH_INFO=$PATH_INFO\"\necho "
            "\"PATH_TRANSLATED=$PATH_TRANSLATED\"\n";
        // Mode 0644 is enough here: /bin/sh is what gets run, and the script is only read by it.
        ASSERT_TRUE(script("cgi-bin/show.sh", "#!/bin/sh\n" + show, 0644));
        ASSERT_TRUE(script("cgi-bin/my script.sh", "#!/bin/sh\n" + show, 0644));
        ASSERT_TRUE(script("cgi-bin/prog.cgi", "#!/bin/sh\n" + show));
        // The same extension as prog.cgi but without the execute bit, so it must not be run as a
        // program.
        ASSERT_TRUE(script("cgi-bin/notaprogram.cgi", "#!/bin/sh\necho secret source\n", 0644));
        // A folder whose name looks like that of a program.
        ASSERT_TRUE(script("cgi-bin/folder.cgi/inner.txt", "inner", 0644));
        // A shell script in the role of the PHP interpreter. It prints its own argument vector and
        // variables, so no PHP is needed to see what an interpreter is given.
        ASSERT_TRUE(script("php-style", "#!/bin/sh\n" + show));
        ASSERT_TRUE(script("app/real.php", "<?php real ?>"));
        // Announces five bytes but writes ten, or only three when the query is "short", so both
        // kinds of wrong length come from one script.
        ASSERT_TRUE(script("cgi-bin/length.cgi",
                           "#!/bin/sh\nprintf 'Content-Type: text/plain\\r\\nContent-Length: 5\\r\\n\\r\\n'\n"
                           "case \"$QUERY_STRING\" in short) printf abc;; *) printf 0123456789;; esac\n"));
        h_ = scripting_host(
            "<environment><var><name>CUSTOM</name><value>from the host</value></var></environment>"
            "<paths><path><vpath>/cgi-bin</vpath></path><path><vpath>/app</vpath></path></paths>"
            "<interpreters><interpreter><file>/bin/sh</file><ext>sh</ext></interpreter>"
            "<interpreter><file>" +
                root_.file("php-style") +
                "</file><type>1</type><checkexists>no</checkexists><ext>php</ext></interpreter>"
                "</interpreters>",
            &port_);
        // Without a host there is nothing to serve, so the set-up ends before start().
        ASSERT_NE(h_, nullptr);
        start();
    }
    keldon_host* h_ = nullptr;
    uint16_t port_ = 0;
};

// For the interpreter, $0 is the bare name show.sh, so it has to run in the script's folder to
// find the file. Its query words are not passed on: CUSTOM follows directly after that one
// argument. A program gets a+b as two words, and of "-e+x+--rm" only x is left.
TEST_F(CgiScripts, InterpretersAndProgramsGetTheirArgumentVectors) {
    struct Case {
        const char* name;
        const char* path;
        const char* expected;
    };
    const Case cases[] = {
        {"an interpreter gets the script's name in its folder", "/cgi-bin/show.sh?a+b",
         "arg[show.sh]\nCUSTOM=from the host\nPATH_INFO=\n"},
        {"a script name with a blank is one word", "/cgi-bin/my%20script.sh", "arg[my script.sh]\n"},
        {"a program gets the query's words", "/cgi-bin/prog.cgi?a+b",
         "arg[a]\narg[b]\nCUSTOM=from the host\n"},
        {"no words from a query with =", "/cgi-bin/prog.cgi?a=b", "CUSTOM=from the host\n"},
        {"never a word that looks like an option", "/cgi-bin/prog.cgi?-e+x+--rm", "arg[x]\nCUSTOM="},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string body = curl(url(port_, c.path));
        // The expected text is a run of whole lines, so an argument slipped in between them breaks
        // the match. What may stand before the run, such as the program's path, is left open.
        EXPECT_NE(body.find(c.expected), std::string::npos) << body;
        // Checked for every case: no argument may start with a dash, or a query could set options
        // of the program.
        EXPECT_EQ(body.find("arg[-"), std::string::npos) << body;
    }
    // The program's own path comes first.
    EXPECT_EQ(curl(url(port_, "/cgi-bin/prog.cgi")).rfind("arg[" + root_.file("cgi-bin/prog.cgi") + "]\n", 0),
              0u);
}

TEST_F(CgiScripts, WhatIsNoProgramIsServedOrRefusedAsAFile) {
    // The source comes back word for word, as for any static file.
    EXPECT_EQ(curl(url(port_, "/cgi-bin/notaprogram.cgi")), "#!/bin/sh\necho secret source\n")
        << "not executable by its owner: a plain file";
    // The redirect is what a folder gets when its name is asked for without the closing slash.
    EXPECT_EQ(curl("-o /dev/null -w '%{http_code}' " + url(port_, "/cgi-bin/folder.cgi")), "301")
        << "a folder is never run";
    // The .cgi in the middle of the path does not keep a plain file inside the folder from being
    // served.
    EXPECT_EQ(curl(url(port_, "/cgi-bin/folder.cgi/inner.txt")), "inner");
}

// A PHP-style interpreter with "checkexists" "no" answers for files that do not exist, with
// the script named by PATH_INFO and PATH_TRANSLATED and an empty last argument.
TEST_F(CgiScripts, MissingFilesGoToTheInterpreterThatTakesThem) {
    // app/front.php is never created, unlike app/real.php, so only the "checkexists" setting can
    // lead this request to the interpreter.
    std::string body = curl(url(port_, "/app/front.php"));
    // The script's name does not travel as an argument here: the last word is empty, as in the
    // "PHP style" case of the argument vectors.
    EXPECT_NE(body.find("arg[]\n"), std::string::npos) << body;
    EXPECT_NE(body.find("PATH_INFO=/app/front.php\n"), std::string::npos) << body;
    // The path is the document root joined with the URL path, although no file is there.
    EXPECT_NE(body.find("PATH_TRANSLATED=" + root_.file("app/front.php")), std::string::npos) << body;
    EXPECT_EQ(curl("-o /dev/null -w '%{http_code}' " + url(port_, "/app/front.php")), "200");
    // The shell interpreter checks that its scripts exist: a missing one is a 404.
    EXPECT_EQ(curl("-o /dev/null -w '%{http_code}' " + url(port_, "/cgi-bin/missing.sh")), "404");
}

// Bytes past the script's Content-Length never reach the client, whose next request on the
// connection is answered; a body that falls short ends the connection.
TEST_F(CgiScripts, AScriptsContentLengthIsKept) {
    // curl fetches both addresses in one run and prints the number of new connections after each
    // body: "01234" and " 1", then "01234" and " 0". The 0 shows the connection was reused. Had
    // the surplus "56789" been sent, it would have stood where the second response should begin.
    std::string both = curl("-w ' %{num_connects}' " + url(port_, "/cgi-bin/length.cgi") + " " +
                            url(port_, "/cgi-bin/length.cgi"));
    EXPECT_EQ(both, "01234 101234 0") << "one connection, five bytes each";
    // Run through shell() because the exit status matters as well as the output. The time limit
    // ends the test if the server leaves the connection open while curl waits for the two missing
    // bytes.
    keldon::test::shell_result r =
        shell("curl -s --max-time 20 -w ' %{http_code}' " + url(port_, "/cgi-bin/length.cgi?short"));
    EXPECT_EQ(r.status, 18) << "a partial body";
    // The status line went out before the body fell short, so the code is still 200 and only the
    // closed connection tells the client.
    EXPECT_EQ(r.output, "abc 200");
}

// One script is placed under two paths, /xs with an X-Sendfile folder and /plain without, so that
// only the configuration differs between them.
class XSendfile : public ScriptsTest {
protected:
    void SetUp() override {
        ScriptsTest::SetUp();
        // The script names the file in its query; the rest of its output is dropped.
        const std::string send =
            "#!/bin/sh\nprintf 'Content-Type: application/x-test\\r\\nX-Sendfile: %s\\r\\n"
            "Content-Encoding: gzip\\r\\n\\r\\nthe script body' \"$QUERY_STRING\"\n";
        // The script copies its query into the header as it stands, without decoding it, so any
        // percent-decoding seen in the tests is done by the server.
        ASSERT_TRUE(script("xs/send.cgi", send));
        ASSERT_TRUE(script("plain/send.cgi", send));
        // printf turns %% into one percent sign, so the header says data.bin%00.txt. Decoded, that
        // has a NUL after data.bin, a file that exists; code that stopped at the NUL would send
        // it.
        ASSERT_TRUE(script("xs/nul.cgi", "#!/bin/sh\nprintf 'X-Sendfile: data.bin%%00.txt\\r\\n\\r\\n'\n"));
        // Each byte is the hexadecimal digit of its own position, so a range can be checked by
        // eye.
        ASSERT_TRUE(write_file(files_.file("data.bin"), "0123456789abcdef"));
        ASSERT_TRUE(write_file(files_.file("my file.txt"), "spaced"));
        ASSERT_EQ(shell("mkdir " + keldon::test::shell_quote(files_.file("sub"))).status, 0);
        ASSERT_TRUE(write_file(root_.file("secret.txt"), "outside the X-Sendfile folder"));
        ASSERT_NE(scripting_host("<paths><path><vpath>/xs</vpath><xsendfile>yes</xsendfile><xsendfilepath>" +
                                     files_.path() +
                                     "/</xsendfilepath></path><path><vpath>/plain</vpath></path></paths>",
                                 &port_),
                  nullptr);
        start();
    }
    // Separate from the document root, so the files in it are reached through the header and not
    // by a URL of their own.
    keldon::test::temp_dir files_;
    uint16_t port_ = 0;
};

TEST_F(XSendfile, TheNamedFileIsSentWithTheScriptsTypeRangesAndConditions) {
    std::string head = curl("-i " + url(port_, "/xs/send.cgi?data.bin"));
    EXPECT_EQ(ModuleTest::status_line(head), "HTTP/1.1 200 OK");
    // The type comes from the script and not from the name data.bin.
    EXPECT_EQ(ModuleTest::header_of(head, "Content-Type"), "application/x-test");
    // The script's gzip described the body that was dropped. Passed on, it would make clients try
    // to unpack the plain file.
    EXPECT_EQ(ModuleTest::header_of(head, "Content-Encoding"), "<none>");
    EXPECT_EQ(ModuleTest::header_of(head, "X-Sendfile"), "<none>");
    // The 4 skips the blank line, "\r\n\r\n", that ends the headers.
    EXPECT_EQ(head.substr(head.find("\r\n\r\n") + 4), "0123456789abcdef");
    // Both ends of a range are included, so 2-5 is four bytes.
    EXPECT_EQ(curl("-r 2-5 " + url(port_, "/xs/send.cgi?data.bin")), "2345");
    std::string modified = ModuleTest::header_of(head, "Last-Modified");
    // The value is sent back as a date next, so a missing header has to end the test here.
    ASSERT_NE(modified, "<none>");
    EXPECT_EQ(curl("-o /dev/null -w '%{http_code}' -H 'If-Modified-Since: " + modified + "' " +
                   url(port_, "/xs/send.cgi?data.bin")),
              "304");
    EXPECT_EQ(curl(url(port_, "/xs/send.cgi?my%20file.txt")), "spaced") << "the name is percent-decoded";
    // Decoded, the name is /data.bin. The leading slash does not make it an absolute path; it is
    // still looked up below the configured folder.
    EXPECT_EQ(curl(url(port_, "/xs/send.cgi?%2Fdata.bin")), "0123456789abcdef");
}

// The status tells the reasons apart: 500 for a name that is itself unacceptable, 403 for a folder
// and 404 for a good name without a file.
TEST_F(XSendfile, NamesThatLeaveTheFolderFoldersAndMissingFilesAreRefused) {
    struct Case {
        const char* name;
        const char* path;
        const char* status;
    };
    // %5C decodes to a backslash, so that case asks for ..\secret.txt. Its 500, where a missing
    // file gives 404, shows that the name was turned down and not just looked up in vain.
    const Case cases[] = {
        {"climbing out", "/xs/send.cgi?../secret.txt", "500"},
        {"climbing out with backslashes", "/xs/send.cgi?..%5Csecret.txt", "500"},
        {"a NUL byte", "/xs/nul.cgi", "500"},
        {"a folder", "/xs/send.cgi?sub", "403"},
        {"a missing file", "/xs/send.cgi?nope.bin", "404"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The status is written on a line of its own after the body, and the search from the end
        // finds it even when an error page has several lines.
        std::string out = curl("-w '\\n%{http_code}' " + url(port_, c.path));
        EXPECT_EQ(out.substr(out.rfind('\n') + 1), c.status);
        EXPECT_EQ(out.find("outside"), std::string::npos);
        // A refused name must not fall back to the script's own output either.
        EXPECT_EQ(out.find("the script body"), std::string::npos);
    }
    // Without an X-Sendfile root the header is the script's, for the client.
    std::string plain = curl("-i " + url(port_, "/plain/send.cgi?data.bin"));
    // The header reaches the client unchanged and the script's body is sent with it, although
    // data.bin exists in the other path's folder.
    EXPECT_EQ(ModuleTest::header_of(plain, "X-Sendfile"), "data.bin");
    EXPECT_EQ(plain.substr(plain.find("\r\n\r\n") + 4), "the script body");
}

}  // namespace
