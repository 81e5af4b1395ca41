/*
 * Checks how the server's command line becomes the global record keldon_cmdline_options, and how
 * the folder paths are then worked out from it. Most tests call the parser in the test process and
 * read the record afterwards. The folder tests also hand the parsed root path to keldon_dirs_init,
 * so a parse has to come before it. Since the record outlives a test, the fixture puts it back at
 * the end. The last test starts the real program as a child process and compares its exit status
 * and both output streams.
 */
#include "server/cmdline.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "runtime/context.h"
#include "runtime/string.h"
#include "server/errors.h"
#include "tests/server/fixtures/support.h"

namespace {

std::string text(const keldon_string* s) {
    return s == nullptr ? "<none>" : keldon_string_cstr(s);
}

// The arguments start with the program name, as in main. The pointer array has no closing null, so
// the parser has to go by the count. The array dies when the call returns, but the callers here
// pass string literals, which live on.
int parse(std::vector<const char*> args) {
    return keldon_cmdline_parse(static_cast<int>(args.size()), args.data());
}

class CmdlineTest : public ::testing::Test {
protected:
    // A failed assertion in SetUp keeps the test body from running, so the tests can take the
    // thread context for granted.
    void SetUp() override { ASSERT_TRUE(keldon_thread_context_ensure()); }
    void TearDown() override {
        // Later tests of the binary find the options as a plain start leaves them.
        keldon_cmdline_options.stop_mode = 0;
        // A bare program name resets the flags, the port and the configuration strings. stop_mode
        // is set by hand before it because TheLaterOfStopAndRestartCounts leaves it at 1 and the
        // clean-record checks do not cover that field.
        parse({"keldonws"});
    }
};

TEST_F(CmdlineTest, OptionTable) {
    struct row {
        const char* name;
        std::vector<const char*> args;
        int valid;
    };
    // The port rows sit on both sides of the limits: 65535 passes, 0 and 65536 do not, and
    // 99999999999 does not fit a 32-bit integer. Reading stops at the first character that is no
    // digit, so "8080x" passes while "abc", with no digit at all, fails. An option that takes a
    // value fails as the last argument.
    const row rows[] = {
        {"no options", {"keldonws"}, 1},
        {"help is no option", {"keldonws", "-h"}, 0},
        {"unknown option", {"keldonws", "--verbose"}, 0},
        {"options compare with case", {"keldonws", "--Slave"}, 0},
        {"a bare word", {"keldonws", "serve"}, 0},
        {"port 0", {"keldonws", "-p", "0"}, 0},
        {"port 65536", {"keldonws", "-p", "65536"}, 0},
        {"port far too large", {"keldonws", "--console-port", "99999999999"}, 0},
        {"negative port", {"keldonws", "-p", "-80"}, 0},
        {"port without digits", {"keldonws", "-p", "abc"}, 0},
        {"port as last argument", {"keldonws", "-p"}, 0},
        {"port 65535", {"keldonws", "-p", "65535"}, 1},
        {"port with trailing letters", {"keldonws", "--console-port", "8080x"}, 1},
        {"root path without value", {"keldonws", "--root-path"}, 0},
        {"configuration without value", {"keldonws", "-c"}, 0},
        {"configuration root without value", {"keldonws", "-cr"}, 0},
        {"every flag", {"keldonws", "--slave", "-d", "--nodetach", "--interactive", "-r"}, 1},
        {"long and short forms",
         {"keldonws", "--daemon", "--service", "--allow-root", "--configuration", "a.conf",
          "--configuration-root", "/etc/kws", "--root-path", "/srv"},
         1},
    };
    for (const row& r : rows) {
        // Adds the row's name to a failure message, which would otherwise show just the two
        // numbers.
        SCOPED_TRACE(r.name);
        EXPECT_EQ(parse(r.args), r.valid);
    }
}

TEST_F(CmdlineTest, ValuesAndFlagsLandInTheRecord) {
    // --root-path is given twice to show that the later value replaces the earlier one.
    ASSERT_TRUE(
        parse({"/opt/ws/bin/keldonws", "--slave", "-d", "--nodetach", "--interactive", "-r", "-p", "8443",
               "-c", "other.conf", "-cr", "/etc/kws", "--root-path", "/srv/a", "--root-path", "/srv/b"}));
    // A reference, not a copy: the checks after the second parse read the new contents through the
    // same name.
    const keldon_cmdline_options_record& o = keldon_cmdline_options;
    EXPECT_EQ(o.slave, 1);
    EXPECT_EQ(o.daemon, 1);
    EXPECT_EQ(o.nodetach, 1);
    EXPECT_EQ(o.interactive, 1);
    EXPECT_EQ(o.allow_root, 1);
    EXPECT_EQ(o.console_port, 8443);
    EXPECT_EQ(text(o.config_file), "other.conf");
    EXPECT_EQ(text(o.config_root), "/etc/kws");
    EXPECT_EQ(text(o.root_path), "/srv/b");

    // A new parse starts from a clean record.
    ASSERT_TRUE(parse({"/opt/ws/bin/keldonws"}));
    // One sum covers the five flags. It is 0 when each of them was cleared, given that flags hold
    // 0 or 1.
    EXPECT_EQ(o.slave + o.daemon + o.nodetach + o.interactive + o.allow_root, 0);
    EXPECT_EQ(o.console_port, 0);
    EXPECT_EQ(o.config_file, nullptr);
    EXPECT_EQ(o.config_root, nullptr);
    // Unlike the two configuration strings, the root path is not null after a plain start but is
    // taken from the program path.
    EXPECT_EQ(text(o.root_path), "/opt/ws/bin/");
}

// Both options write the same field, 1 for stop and 2 for restart, so the order on the command
// line decides.
TEST_F(CmdlineTest, TheLaterOfStopAndRestartCounts) {
    ASSERT_TRUE(parse({"keldonws", "--stop", "--restart"}));
    EXPECT_EQ(keldon_cmdline_options.stop_mode, 2);
    ASSERT_TRUE(parse({"keldonws", "--restart", "--stop"}));
    EXPECT_EQ(keldon_cmdline_options.stop_mode, 1);
}

// The default is the program path up to and including its last slash, and "./" when there is none.
// It may still be relative here, as "bin/" shows; keldon_dirs_init makes it absolute later.
TEST_F(CmdlineTest, DefaultRootPathComesFromTheProgramPath) {
    ASSERT_TRUE(parse({"keldonws"}));
    EXPECT_EQ(text(keldon_cmdline_options.root_path), "./");
    ASSERT_TRUE(parse({"/opt/ws/bin/keldonws"}));
    EXPECT_EQ(text(keldon_cmdline_options.root_path), "/opt/ws/bin/");
    ASSERT_TRUE(parse({"bin/keldonws"}));
    EXPECT_EQ(text(keldon_cmdline_options.root_path), "bin/");
}

TEST_F(CmdlineTest, FolderTable) {
    char cwd[4096];
    ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
    // Keeps exactly one slash at the end: "/tmp" becomes "/tmp/", while "/" stays as it is.
    std::string here = std::string(cwd) + (std::strcmp(cwd, "/") == 0 ? "" : "/");
    // An empty resources string means the value is not compared. That is so for a program directly
    // in the current folder, whose parent depends on where the tests run, and for one in "/".
    struct row {
        const char* name;
        std::vector<const char*> args;
        std::string exe, exe_folder, resources, root, config, keystore;
    };
    // The defaults form a chain: the configuration folder falls back to the root folder, and the
    // keystore is "kcstore/" below the configuration folder. Resources lies beside the program's
    // folder, so "/opt/ws/bin/" gives "/opt/ws/Resources/". Dot parts and double slashes are
    // resolved: "site/../www" ends as "www/" below the current folder.
    const row rows[] = {
        {"program without a folder",
         {"keldonws"},
         here + "keldonws",
         here,
         "",
         here,
         here,
         here + "kcstore/"},
        // The server changes into its root folder: a relative one would then name another.
        {"relative program path",
         {"build/keldonws"},
         here + "build/keldonws",
         here + "build/",
         here + "Resources/",
         here + "build/",
         here + "build/",
         here + "build/kcstore/"},
        {"relative root and configuration folders",
         {"/opt/ws/bin/keldonws", "--root-path", "site/../www", "-cr", "./conf"},
         "/opt/ws/bin/keldonws",
         "/opt/ws/bin/",
         "/opt/ws/Resources/",
         here + "www/",
         here + "conf/",
         here + "conf/kcstore/"},
        {"the file-system root",
         {"/keldonws", "--root-path", "/"},
         "/keldonws",
         "/",
         "",
         "/",
         "/",
         "/kcstore/"},
        {"absolute program path",
         {"/opt/ws/bin/keldonws"},
         "/opt/ws/bin/keldonws",
         "/opt/ws/bin/",
         "/opt/ws/Resources/",
         "/opt/ws/bin/",
         "/opt/ws/bin/",
         "/opt/ws/bin/kcstore/"},
        {"root path given",
         {"/opt/ws/bin/keldonws", "--root-path", "/srv/www"},
         "/opt/ws/bin/keldonws",
         "/opt/ws/bin/",
         "/opt/ws/Resources/",
         "/srv/www/",
         "/srv/www/",
         "/srv/www/kcstore/"},
        {"root path is cleaned",
         {"/opt/ws/bin/keldonws", "--root-path", "/srv//www/./x/../"},
         "/opt/ws/bin/keldonws",
         "/opt/ws/bin/",
         "/opt/ws/Resources/",
         "/srv/www/",
         "/srv/www/",
         "/srv/www/kcstore/"},
        {"configuration folder of its own",
         {"/opt/ws/bin/keldonws", "--root-path", "/srv/www", "-cr", "/etc/kws"},
         "/opt/ws/bin/keldonws",
         "/opt/ws/bin/",
         "/opt/ws/Resources/",
         "/srv/www/",
         "/etc/kws/",
         "/etc/kws/kcstore/"},
        {"application bundle",
         {"/Applications/A.app/Contents/MacOS/keldonws"},
         "/Applications/A.app/Contents/MacOS/keldonws",
         "/Applications/A.app/Contents/MacOS/",
         "/Applications/A.app/Contents/Resources/",
         "/Applications/A.app/Contents/MacOS/",
         "/Applications/A.app/Contents/MacOS/",
         "/Applications/A.app/Contents/MacOS/kcstore/"},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        ASSERT_TRUE(parse(r.args));
        // Must follow the parse of the same row. The root path is passed in, but the value of -cr
        // reaches this call just through what the parse left behind.
        ASSERT_TRUE(keldon_dirs_init(r.args[0], keldon_cmdline_options.root_path));
        EXPECT_EQ(text(keldon_exe_path), r.exe);
        EXPECT_EQ(text(keldon_exe_folder), r.exe_folder);
        if (!r.resources.empty()) {
            EXPECT_EQ(text(keldon_resources_folder), r.resources);
        }
        EXPECT_EQ(text(keldon_root_folder), r.root);
        EXPECT_EQ(text(keldon_config_folder), r.config);
        EXPECT_EQ(text(keldon_keystore_folder), r.keystore);
    }
}

TEST_F(CmdlineTest, SlaveInitMakesTheErrorListAndEmptiesTheStatus) {
    // Puts text into the buffer first, so that the empty string found later proves that the call
    // cleared it.
    std::strcpy(keldon_status_message, "left over");
    ASSERT_TRUE(parse({"/opt/ws/bin/keldonws"}));
    ASSERT_TRUE(keldon_slave_init("/opt/ws/bin/keldonws", keldon_cmdline_options.root_path));
    EXPECT_TRUE(keldon_errlist_exists());
    EXPECT_STREQ(keldon_status_message, "");
    EXPECT_EQ(text(keldon_root_folder), "/opt/ws/bin/");
}

// ---- the program -------------------------------------------------------------------------

struct run_result {
    // Stays -1 when the temporary folder or the child could not be made, or when a signal ended
    // the child, so it cannot be mistaken for an exit status.
    int status = -1;
    std::string out;
    std::string err;
};

// Runs args[0] as a path, without a search through PATH, so args must not be empty. The output
// goes to files instead of pipes: the parent can wait first and read later without the child
// blocking on a full pipe.
run_result run_program(const std::vector<std::string>& args) {
    // mkdtemp writes the final name over the X characters, so this has to be a writable array.
    char dir[] = "/tmp/kws-cmdline-XXXXXX";
    run_result r;
    if (mkdtemp(dir) == nullptr) {
        return r;
    }
    std::string out = std::string(dir) + "/out";
    std::string err = std::string(dir) + "/err";
    pid_t pid = fork();
    if (pid == 0) {
        // Plain descriptors: the inherited stdio buffers must not be flushed twice.
        int o = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        int e = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        // From here on descriptors 1 and 2 lead to the files. On failure the child leaves with
        // _exit, which skips the exit handlers and the test framework's state copied by fork.
        if (o < 0 || e < 0 || dup2(o, 1) < 0 || dup2(e, 2) < 0) {
            _exit(126);
        }
        std::vector<char*> argv;
        for (const std::string& a : args) {
            argv.push_back(const_cast<char*>(a.c_str()));
        }
        argv.push_back(nullptr);
        execv(argv[0], argv.data());
        // Reached just when execv failed, since a successful call does not return.
        _exit(127);
    }
    int status = 0;
    if (pid > 0 && waitpid(pid, &status, 0) == pid && WIFEXITED(status)) {
        r.status = WEXITSTATUS(status);
    }
    r.out = keldon::test::read_file(out);
    r.err = keldon::test::read_file(err);
    unlink(out.c_str());
    unlink(err.c_str());
    rmdir(dir);
    return r;
}

// The program appears in the usage under the name it was started with, hence the parameter.
std::string usage_of(const std::string& program) {
    return "Usage: " + program +
           " [-d] [-h] [-p console port] [-c configuration file]\n\n -d : Run as a daemon\n -h : Show this "
           "help\n"
           " -r : Allow running as root\n -c configuration file : Specify configuration file path\n"
           " -p console port : Console port (overrides the console port specified in the configuration "
           "file)\n\n";
}

// Help counts as a bad command line here: "-h" also ends with 1 and writes to standard error,
// leaving standard output empty.
TEST(KeldonwsProgram, BadCommandLinesPrintTheUsageAndEndWithOne) {
    const std::string program = KELDON_TEST_KELDONWS;
    const std::vector<std::vector<std::string>> rows = {
        {"-h"}, {"-p", "65536"}, {"-p", "0"}, {"-p"}, {"--no-such-option"}, {"--root-path"},
    };
    for (const auto& extra : rows) {
        std::vector<std::string> args = {program};
        args.insert(args.end(), extra.begin(), extra.end());
        SCOPED_TRACE(args.back());
        run_result r = run_program(args);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, usage_of(program));
        EXPECT_EQ(r.out, "");
    }
}

}  // namespace
