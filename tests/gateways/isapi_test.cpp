// ISAPI extensions loaded into a real engine server: the control block and its variables, a
// body taken by prefetch and ReadClient, headers sent by the support functions, SEND_URL as
// a GET of another path, redirects, an extension that writes its own status line, mapping
// URLs to paths, results and statuses, the log, extensions that cannot be loaded or must not
// be, and requests to one extension at once.
#include "gateways/isapi.h"

#include <gtest/gtest.h>

#include <future>
#include <string>
#include <vector>

#include "tests/gateways/support/gateway_server.h"

namespace {

using keldon::test::read_file;
using keldon::test::ScriptsTest;
using keldon::test::shell;
using keldon::test::shell_quote;
using keldon::test::write_file;

// Lays out a folder of libraries, starts a server over it and asks it through curl. The query
// string picks what the extension does, such as ?vars or ?slow, and the tests judge the answer
// text, the status or the log named by log_.
class IsapiExtension : public ScriptsTest {
protected:
    // log_ has to be set before the configuration is built from it, and the files have to be in
    // place before start(). A failed ASSERT ends SetUp, and gtest then skips the test body.
    void SetUp() override {
        ScriptsTest::SetUp();
        log_ = root_.file("isapi.log");
        struct Copy {
            const char* from;
            const char* to;
            const char* mode;
        };
        // ext.so, writable.so and plain.so are copies of one library, so their different fates
        // come from the mode alone: 755 is loaded, 775 is refused because its group may write, and
        // 644 lacks the owner's execute bit and is served as a file.
        const Copy copies[] = {
            {KELDON_TEST_ISAPI_EXT, "isapi/ext.so", "755"},
            {KELDON_TEST_ISAPI_NOPROC, "isapi/noproc.so", "755"},
            {KELDON_TEST_ISAPI_REFUSE, "isapi/refuse.so", "755"},
            {KELDON_TEST_ISAPI_EXT, "isapi/writable.so", "775"},
            {KELDON_TEST_ISAPI_EXT, "isapi/plain.so", "644"},
        };
        ASSERT_EQ(
            shell("mkdir -p " + shell_quote(root_.file("isapi")) + " " + shell_quote(root_.file("docs")))
                .status,
            0);
        for (const Copy& c : copies) {
            ASSERT_EQ(shell(std::string("cp ") + c.from + " " + shell_quote(root_.file(c.to)) + " && chmod " +
                            c.mode + " " + shell_quote(root_.file(c.to)))
                          .status,
                      0);
        }
        ASSERT_TRUE(write_file(root_.file("target.txt"), "the target"));
        ASSERT_TRUE(write_file(root_.file("docs/file.txt"), "a document"));
        ASSERT_TRUE(write_file(root_.file("isapi/x.pl"), "print 1;"));
        // The interpreter entry hands .pl files to ext.so as well, so the answer for /isapi/x.pl
        // comes from the extension. port_ is filled through the pointer; get() and status() build
        // their URLs from it.
        ASSERT_NE(scripting_host("<isapi><ext>so</ext><errorfile>" + log_ +
                                     "</errorfile><debuglevel>1</debuglevel></isapi>"
                                     "<paths><path><vpath>/isapi</vpath></path></paths>"
                                     "<interpreters><interpreter><file>" +
                                     root_.file("isapi/ext.so") +
                                     "</file><type>2</type><ext>pl</ext></interpreter></interpreters>",
                                 &port_),
                  nullptr);
        start();
    }
    std::string get(const std::string& path, const std::string& options = "") {
        return curl(options + " " + url(port_, path));
    }
    std::string status(const std::string& path, const std::string& options = "") {
        return curl(options + " -o /dev/null -w '%{http_code}' " + url(port_, path));
    }
    std::string log_;
    uint16_t port_ = 0;
};

TEST_F(IsapiExtension, VariablesAndTheControlBlock) {
    std::string out = get("/isapi/ext.so?vars", "-H 'X-Sent: yes'");
    // A successful size counts the closing NUL: GET gives 4, vars gives 5 and an empty value 1. A
    // header the client did not send reads as empty, while an unknown name fails. The line ends
    // are part of the search, so size=1 cannot match size=19.
    for (const char* line :
         {"AUTH_TYPE= size=1\n", "REQUEST_METHOD=GET size=4\n", "HTTP_X_NOT_SENT= size=1\n",
          "HTTP_X_SENT=yes size=4\n", "NO_SUCH_NAME!errno=5 size=256\n", "REQUEST_METHOD!errno=3 size=3\n",
          "QUERY_STRING=vars size=5\n", "method=GET\n", "query=vars\n", "size=192 version=6\n"}) {
        EXPECT_NE(out.find(line), std::string::npos) << line << out;
    }
}

TEST_F(IsapiExtension, ABodyComesByPrefetchAndReadClient) {
    std::string body = root_.file("body.bin");
    std::string bytes;
    uint64_t sum = 0;
    // 100000 bytes exceed the 49152 available at the start, so the other 50848 have to come
    // through ReadClient. The sum takes the bytes as unsigned and shows a wrong byte that the
    // total would miss; it does not depend on their order.
    for (int i = 0; i < 100000; ++i) {
        bytes += static_cast<char>('a' + i % 23);
        sum += static_cast<uint8_t>(bytes.back());
    }
    ASSERT_TRUE(write_file(body, bytes));
    EXPECT_EQ(get("/isapi/ext.so?post", "--data-binary @" + shell_quote(body)),
              "total=100000 available=49152 read=100000 sum=" + std::to_string(sum) + "\n");
}

TEST_F(IsapiExtension, HeadersRedirectsAndStatusLines) {
    std::string head = get("/isapi/ext.so?header", "-i");
    EXPECT_EQ(keldon::test::ModuleTest::status_line(head), "HTTP/1.1 404 Not Found");
    EXPECT_EQ(keldon::test::ModuleTest::header_of(head, "X-Isapi"), "1");
    EXPECT_EQ(head.substr(head.find("\r\n\r\n") + 4), "missing");
    head = get("/isapi/ext.so?header-ex", "-i");
    EXPECT_EQ(keldon::test::ModuleTest::status_line(head), "HTTP/1.1 201 Created");
    EXPECT_EQ(keldon::test::ModuleTest::header_of(head, "X-Isapi"), "ex");
    EXPECT_EQ(head.substr(head.find("\r\n\r\n") + 4), "made first=1 again=0") << "the head goes once";
    // SEND_URL serves the path as a GET, also for a POST (the static file answers GET only).
    EXPECT_EQ(get("/isapi/ext.so?send-url"), "the target");
    EXPECT_EQ(get("/isapi/ext.so?send-url", "--data-binary x"), "the target");
    head = get("/isapi/ext.so?redirect", "-i");
    EXPECT_EQ(keldon::test::ModuleTest::status_line(head), "HTTP/1.1 302 Moved Temporarily");
    EXPECT_EQ(keldon::test::ModuleTest::header_of(head, "Location"), "http://example.invalid/elsewhere");
    // An ActivePerl-style interpreter's own status line sets the status.
    head = get("/isapi/x.pl?perl", "-i");
    EXPECT_EQ(keldon::test::ModuleTest::status_line(head), "HTTP/1.1 203 Non-Authoritative Information");
    EXPECT_EQ(head.substr(head.find("\r\n\r\n") + 4), "from perl");
}

TEST_F(IsapiExtension, UrlsMapToPaths) {
    std::string out = get("/isapi/ext.so?map");
    const std::string file = root_.file("docs/file.txt");
    const std::string folder = root_.file("docs");
    // Unlike the server variables, the size here leaves out the closing NUL and equals the length
    // of the path.
    EXPECT_NE(out.find("path=" + file + " size=" + std::to_string(file.size()) + "\n"), std::string::npos)
        << out;
    // The folder comes back with a slash added, and the matching count includes it: a folder path
    // of 20 characters gives 21.
    EXPECT_NE(out.find("ex=" + folder + "/ flags=1 matching=" + std::to_string(folder.size() + 1) + ",7\n"),
              std::string::npos)
        << out;
}

TEST_F(IsapiExtension, ResultsStatusesAndTheLog) {
    EXPECT_EQ(status("/isapi/ext.so?error"), "500");
    EXPECT_EQ(status("/isapi/ext.so?odd"), "500") << "a result outside 0 to 4";
    EXPECT_EQ(status("/isapi/ext.so?teapot"), "418") << "its own status wins";
    EXPECT_EQ(get("/isapi/ext.so?log"), "logged");
    EXPECT_EQ(get("/isapi/ext.so?support"), "keep=1 connected=1 transmit=0/1 done=1\n");
    std::string log = read_file(log_);
    EXPECT_NE(log.find("\tLog: the extension's log line\n"), std::string::npos) << log;
    EXPECT_NE(log.find("\tLog: appended words\n"), std::string::npos) << log;
    EXPECT_NE(log.find("Unsupported Callback ServerSupportFunction(dwHSERequest=HSE_REQ_TRANSMIT_FILE/1006)"),
              std::string::npos)
        << log;
    // The search text stops at the # so that the test does not depend on the request's number.
    EXPECT_NE(log.find("Module: " + root_.file("isapi/ext.so") + "\tURI: /isapi/ext.so?log\tRequest #"),
              std::string::npos)
        << log;
}

TEST_F(IsapiExtension, LibrariesThatCannotOrMustNotBeLoaded) {
    struct Case {
        const char* name;
        const char* path;
        const char* log;  // what the log says, or null for a file served as it is
    };
    const Case cases[] = {
        {"no HttpExtensionProc", "/isapi/noproc.so", "HttpExtensionProc"},
        {"GetExtensionVersion refuses", "/isapi/refuse.so", ": GetExtensionVersion() failed\n"},
        {"a library its group may write", "/isapi/writable.so",
         ": the library may be written by its group or by others\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(status(c.path), "500");
        std::string log = read_file(log_);
        // substr(1) drops the leading slash, so the URL path /isapi/noproc.so becomes the file
        // isapi/noproc.so below the root, whose full path the log gives.
        size_t at = log.find("Cannot load " + root_.file(std::string(c.path).substr(1)) + ": ");
        ASSERT_NE(at, std::string::npos) << log;
        // The cases share one log, so the search starts at this library's entry; a reason logged
        // earlier for another one cannot match.
        EXPECT_NE(log.find(c.log, at), std::string::npos) << log;
    }
    // Not executable by its owner: a file like any other, never loaded.
    EXPECT_EQ(get("/isapi/plain.so").substr(0, 4),
              "\x7f"
              "ELF");
    // The log already holds the three refusals above, so a missing name means that plain.so was
    // not tried, not that the log is empty.
    EXPECT_EQ(read_file(log_).find("plain.so"), std::string::npos);
}

// Requests run in one loaded library at the same time, each on its own thread.
TEST_F(IsapiExtension, ConcurrentRequestsShareOneLoad) {
    std::vector<std::future<std::string>> answers;
    for (int i = 0; i < 6; ++i) {
        // launch::async runs each get() on its own thread at once; the default policy could put
        // the calls off until a.get() and run them one after another.
        answers.push_back(std::async(std::launch::async, [this] { return get("/isapi/ext.so?slow"); }));
    }
    int most_threads = 0;
    for (auto& a : answers) {
        std::string out = a.get();
        // rfind at position 0 tests the prefix. versions=1 has to hold in all six answers, however
        // the requests overlap.
        EXPECT_EQ(out.rfind("versions=1 threads=", 0), 0u) << out;
        size_t at = out.find("threads=");
        if (at != std::string::npos) {
            // The 8 skips the text threads= and stoi stops at the first non-digit. The largest
            // count is kept because a request that ran before the others joined may report fewer.
            most_threads = std::max(most_threads, std::stoi(out.substr(at + 8)));
        }
    }
    EXPECT_GE(most_threads, 2) << "the requests overlapped";
}

}  // namespace
