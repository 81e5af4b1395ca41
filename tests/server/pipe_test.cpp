// The pipe protocol's replies that need no running server, executed in this process. The
// transcripts against the real program are in program_e2e_test.cpp.
#include "server/pipe.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "runtime/context.h"
#include "runtime/mempool.h"
#include "runtime/string.h"
#include "server/cmdline.h"
#include "server/config.h"
#include "server/errors.h"
#include "server/helpers.h"
#include "tests/server/fixtures/support.h"

namespace {

using keldon::test::temp_dir;

// The buffer is filled with x and not with zeros, so the end of the reply must be written by the
// command itself. The returned string stops at that terminator.
std::string run(const std::string& line) {
    std::vector<char> reply(KELDON_PIPE_REPLY_SIZE, 'x');
    keldon_pipesrv_execute(line.c_str(), reply.data());
    return reply.data();
}

// Splits at every single space and keeps empty fields, because an empty last value is part of the
// format. "0 0 " gives "0", "0" and "": after the second space pos equals the length, and the <=
// in the loop lets that last empty piece through.
std::vector<std::string> fields(const std::string& line) {
    std::vector<std::string> v;
    size_t pos = 0;
    while (pos <= line.size()) {
        size_t end = line.find(' ', pos);
        if (end == std::string::npos) {
            v.push_back(line.substr(pos));
            break;
        }
        v.push_back(line.substr(pos, end - pos));
        pos = end + 1;
    }
    return v;
}

class PipeTest : public ::testing::Test {
protected:
    void SetUp() override {
        static bool initialised = keldon_init() != 0;
        ASSERT_TRUE(initialised);
        ASSERT_TRUE(keldon_thread_context_ensure());
        ASSERT_EQ(keldon_errlist_create(), 1);
        const char* argv[] = {"/opt/kws/keldonws", "--root-path", dir_.path().c_str()};
        // Parsing fills the global options, from which the next line takes the root path, so the
        // two calls cannot change places.
        ASSERT_TRUE(keldon_cmdline_parse(3, argv));
        ASSERT_TRUE(keldon_dirs_init(argv[0], keldon_cmdline_options.root_path));
    }
    void TearDown() override {
        const char* argv[] = {"keldonws"};
        // The options are global and outlive the fixture; a command line with no options follows,
        // so that the next user does not start from this test's root path.
        keldon_cmdline_parse(1, argv);
    }
    // root/console/port as the file now holds it.
    std::string console_port() {
        keldon_mempool* pool = keldon_mempool_new(nullptr, 0, 0);
        keldon_conf_cursor c{};
        std::string v = "<none>";
        // The file is read with a pool and cursor of its own, so the result is what was saved to
        // disk. Each step runs only if the one before succeeded, and a failed step or an absent
        // port leaves the marker text.
        if (keldon_conf_init(&c, pool) && keldon_conf_set_file(&c, dir_.file("keldon.conf").c_str(), 0) &&
            keldon_conf_load(&c)) {
            if (keldon_string* s = keldon_conf_get_string_at(&c, "root/console/port", nullptr)) {
                v = keldon_string_cstr(s);
                keldon_object_release(s);
            }
        }
        keldon_conf_close(&c);
        keldon_object_release(pool);
        return v;
    }
    temp_dir dir_;
};

TEST_F(PipeTest, FixedReplies) {
    EXPECT_EQ(run("VERSION"), "2.16.20.1\n");
    EXPECT_EQ(run("LONGVERSION"), "Keldon Web Server Q5 (v 2.16.20.1)\n");
    EXPECT_EQ(run("YEAR"), "2025\n");
    std::string url = run("UPDATEURL");
    // Only the scheme and the tail with the version and system are compared; the host name between
    // them is left open.
    EXPECT_EQ(url.compare(0, 8, "https://"), 0) << url;
    EXPECT_NE(url.find("/keldonws/checkupdates/?v=Q5&iv=2.16.20.1&opsys=macos\n"), std::string::npos) << url;
}

TEST_F(PipeTest, AnythingOutsideTheTableIsAnUnknownCommand) {
    // Names match exactly: case counts, surrounding spaces are not trimmed and a tab does not
    // separate an argument. A command that takes an argument is unknown without the space after
    // its name, while one that takes none is unknown with anything behind it.
    const char* lines[] = {
        "status",
        "STATUS ",
        " STATUS",
        "HOST",
        "HOST\t1",
        "GETERROR",
        "VERSION 2",
        "START now",
        "HALTED",
        "",
        "HSTOP",
        "CONSOLEPORT",
        "FREEPORT",
        "STAT",
        // A line cut to its first 255 bytes is still only what those bytes say.
        "STATUS________________________________________________________________________________",
    };
    for (const char* line : lines) {
        EXPECT_EQ(run(line), "Unknown Command\n") << "[" << line << "]";
    }
}

TEST_F(PipeTest, StatusBeforeStartHasNoConsoleFields) {
    std::string line = run("STATUS");
    ASSERT_EQ(line.back(), '\n');
    // The newline goes first, or the empty last field would come out as a newline.
    line.pop_back();
    std::vector<std::string> f = fields(line);
    ASSERT_EQ(f.size(), 9u) << line;
    EXPECT_EQ(std::strtoul(f[0].c_str(), nullptr, 10) % 2, 0u) << "the start stamp is even";
    EXPECT_EQ(f[2], "0");
    EXPECT_EQ(f[3], "0");
    EXPECT_EQ(f[4], "0");
    EXPECT_EQ(f[5], "0") << "no host, no attention";
    EXPECT_EQ(f[7], "0");
    EXPECT_EQ(f[8], "") << "empty status message";
}

TEST_F(PipeTest, HostWithoutSuchHost) {
    for (const char* line : {"HOST 0", "HOST 99", "HOST -1", "HOST abc", "HOST "}) {
        // 4294967295 is -1 held in an unsigned 32-bit number. The space before the newline
        // introduces an empty last field.
        EXPECT_EQ(run(line), "0 -1 4294967295 0 0 \n") << line;
    }
}

TEST_F(PipeTest, GetErrorGivesFourLinesPerRecordAndKeepsTheFraming) {
    // The list may already hold records, so the indexes are taken relative to its present length.
    uint32_t first = keldon_errlist_count();
    std::string long_text(600, 'm');
    keldon_errlist_add(0, 17, 16, "Bad certificate: no\nnewline\rhere", "/etc/kws/keldon.conf", 12, 7,
                       "root/server/host@0/certificate");
    keldon_errlist_add(0, 0, 4, long_text.c_str(), nullptr, 0, 0, nullptr);
    // The newline and the carriage return inside the message come back as spaces. Otherwise the
    // reply would have more than four lines and a reader could not tell the fields apart.
    EXPECT_EQ(run("GETERROR " + std::to_string(first)),
              "0 17 16 12 7\nBad certificate: no newline here\nroot/server/host@0/certificate\n"
              "/etc/kws/keldon.conf\n");
    std::string second = run("GETERROR " + std::to_string(first + 1));
    // 254 characters and the newline make 255 bytes out of the 600 given. The absent path and file
    // still take a line each, so the count of four holds.
    EXPECT_EQ(second, "0 0 4 0 0\n" + std::string(254, 'm') + "\n\n\n") << "lines are cut to 255 bytes";
    for (const std::string& past : {std::to_string(first + 2), std::string("-1")}) {
        EXPECT_EQ(run("GETERROR " + past), "-1 -1 -1 0 0\n\n\n\n") << past;
    }
}

TEST_F(PipeTest, ConsolePortIsSavedOnlyForAPort) {
    EXPECT_EQ(run("CONSOLEPORT 0"), "0\n");
    EXPECT_EQ(run("CONSOLEPORT 65536"), "0\n");
    EXPECT_EQ(run("CONSOLEPORT port"), "0\n");
    EXPECT_EQ(run("CONSOLEPORT 8081"), "1\n");
    EXPECT_EQ(console_port(), "8081");
    // 65535 is the highest port and 65536 the first number refused.
    EXPECT_EQ(run("CONSOLEPORT 65535"), "1\n");
    EXPECT_EQ(console_port(), "65535");
}

TEST_F(PipeTest, ConsolePortIntoAnUnreadableConfigurationChangesNothing) {
    // The root element is not closed, so the file cannot be loaded. The command must then answer 0
    // and leave the file byte for byte as it was.
    const std::string broken = "<root><console><port>7777</port>";
    ASSERT_TRUE(keldon::test::write_file(dir_.file("keldon.conf"), broken));
    EXPECT_EQ(run("CONSOLEPORT 8081"), "0\n");
    EXPECT_EQ(keldon::test::read_file(dir_.file("keldon.conf")), broken);
}

TEST_F(PipeTest, HostConfigurationIndexWithoutAServer) {
    ASSERT_TRUE(keldon::test::write_file(
        dir_.file("keldon.conf"),
        "<root><version>2.16.20.1</version><server><host><id>1</id></host><host><id>3</id></host></server>"
        "<console><port>9999</port></console></root>"));
    // The second number counts the hosts in the file: it is 2 although the highest id is 3.
    EXPECT_EQ(run("HCONFINDEX 0"), "-1 2\n") << "no host object at the position";
    // A file of a newer version cannot be opened.
    ASSERT_TRUE(keldon::test::write_file(dir_.file("keldon.conf"),
                                         "<root><version>99.0.0.0</version><server/></root>"));
    // Here the count is -1 as well, which keeps a file that cannot be opened apart from one
    // without hosts.
    EXPECT_EQ(run("HCONFINDEX 0"), "-1 -1\n");
}

// Inside a network namespace of its own (the driver in helpers_test.cpp runs InNetns*).
TEST(InNetnsPipe, FreePortSearchesTheRangeFromTheStart) {
    // The ports from 8000 to 8010 must be free except for the one bound below, which a shared
    // network could not promise.
    KELDON_REQUIRE_NETNS();
    ASSERT_TRUE(keldon_thread_context_ensure());
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(8005);
    ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ASSERT_EQ(listen(fd, 1), 0);
    // The search begins at 8005, finds it taken by the listener above and moves on to 8006. With a
    // range of that one port there is nothing left, and the answer is 0.
    EXPECT_EQ(run("FREEPORT 8000 8010 8005"), "8006\n");
    EXPECT_EQ(run("FREEPORT 8005 8005 8005"), "0\n");
    EXPECT_EQ(run("FREEPORT 8000 8010"), "8000\n") << "a missing start reads as 0";
    EXPECT_EQ(run("FREEPORT 8010 8000 8005"), "0\n") << "a reversed range";
    // Less 65536, the numbers are 8005, 8009 and 8007, so the search starts at 8007, which is
    // free.
    EXPECT_EQ(run("FREEPORT 73541 73545 73543"), "8007\n") << "each number is taken as a 16-bit port";
    close(fd);
}

}  // namespace
