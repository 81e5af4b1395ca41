// Request bodies and Basic authentication end to end: keldon-testserver driven by curl
// (clear and TLS) for uploads with a Content-Length, chunked, with Expect: 100-continue,
// and for the Basic challenge and credentials; raw sockets for the bytes no real client
// sends (bad chunk framing, trailer fields, smuggling attempts, Authorization values that
// are not base64).
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cctype>
#include <cstdlib>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "tests/http/conn_support.h"
#include "tests/http/testserver_support.h"

namespace {

using keldon::test::Client;
using keldon::test::read_file;
using keldon::test::Reply;
using keldon::test::TempDir;
using keldon::test::TlsTestServer;
using keldon::test::write_file;

// Expected inside the challenge. It is not among the options given to the server in
// SetUpTestSuite, so it has to match the text the server uses by itself.
constexpr const char* kRealm = "Keldon test area";
// Passed to the server as --dechunk-limit, and 10000 in hexadecimal. The raw chunk size 10001 in a
// later test is therefore one byte over it.
constexpr uint32_t kDechunkLimit = 65536;
// The echo route's own bound on a body.
constexpr size_t kEchoLimit = 1 << 20;

// Makes header names into map keys and lets values such as close compare in any case. The cast
// matters because tolower is undefined for negative values, which a plain char above 127 can be.
std::string lower(std::string s) {
    for (char& c : s) {
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    return s;
}

// The responses in the bytes, in order; bodies framed by Content-Length (every response
// of these routes has one), or none at all when the bytes hold heads only. Bytes that hold
// no whole response become a last entry with status -1.
std::vector<Reply> split_replies(std::string_view bytes, bool heads_only = false) {
    std::vector<Reply> out;
    while (!bytes.empty()) {
        size_t end = bytes.find("\r\n\r\n");
        // Anything left over that does not begin a response ends up here, so a test that checks
        // the number of replies also notices stray bytes after the last one.
        if (bytes.substr(0, 5) != "HTTP/" || end == std::string_view::npos) {
            out.push_back(Reply{-1, {}, std::string(bytes)});
            break;
        }
        Reply r;
        // In "HTTP/1.1 200 OK" the code takes the three characters from offset 9.
        r.status = std::atoi(std::string(bytes.substr(9, 3)).c_str());
        // Keeps the line break of the last header line but not the blank line, so that each line,
        // the last one included, ends in CRLF.
        std::string_view head = bytes.substr(0, end + 2);
        // eol is the break before the line being read. For "HTTP/1.1 200 OK", "A: b" and a blank
        // line it starts at 15, the line runs from 17 to 20 and the next break is at 21; the head
        // is 23 long, so 21 + 2 ends the loop. A head with no fields ends it at once.
        for (size_t eol = head.find("\r\n"); eol + 2 < head.size();) {
            size_t next = head.find("\r\n", eol + 2);
            std::string_view line = head.substr(eol + 2, next - eol - 2);
            size_t colon = line.find(':');
            if (colon != std::string_view::npos) {
                std::string_view value = line.substr(colon + 1);
                while (!value.empty() && value.front() == ' ') {
                    value.remove_prefix(1);
                }
                // Names are stored in lower case, so tests must ask for them that way. When a name
                // comes twice, the later value replaces the earlier.
                r.headers[lower(std::string(line.substr(0, colon)))] = std::string(value);
            }
            eol = next;
        }
        bytes.remove_prefix(end + 4);
        size_t length = 0;
        // Interim answers, 204 and 304 have no body whatever their headers say. For other codes a
        // missing Content-Length reads as 0, and body bytes that follow anyway show up as an entry
        // with status -1.
        if (!heads_only && r.status >= 200 && r.status != 204 && r.status != 304) {
            length = std::strtoul(r.header("content-length").c_str(), nullptr, 10);
        }
        // The body was cut short. The head has already been taken off, so the entry holds just the
        // part of the body that came.
        if (length > bytes.size()) {
            out.push_back(Reply{-1, {}, std::string(bytes)});
            break;
        }
        r.body = bytes.substr(0, length);
        bytes.remove_prefix(length);
        out.push_back(std::move(r));
    }
    return out;
}

// A document root with a public file and a protected folder, and a scratch folder.
class Site {
public:
    Site() {
        ::mkdir(root().c_str(), 0755);
        ::mkdir((root() + "/private").c_str(), 0755);
        write_file(root() + "/a.txt", "hello\n");
        // Begins with the same letters as the protected folder but lies outside it, which shows
        // that the prefix must end at a whole path segment.
        write_file(root() + "/privateer.txt", "not protected\n");
        write_file(root() + "/private/secret.txt", "the secret\n");
    }
    std::string root() const { return dir_.path("root"); }
    // Scratch files lie beside the root, not in it, so the server does not offer uploads or curl's
    // output as documents.
    std::string scratch(const std::string& name) const { return dir_.path(name); }
    bool ok() const { return dir_.ok(); }

private:
    TempDir dir_{"keldon-body-e2e"};
};

// One server and one site serve the whole suite. curl sends well-formed requests and returns the
// last reply; exchange sends raw bytes and returns whatever comes back, which split_replies then
// cuts up. The scratch files have fixed names, so two curl calls must not run at once.
class BodyE2eTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        // The site comes first because its root is passed to the server, and in TearDownTestSuite
        // the server goes first, since it still serves those files. The asserts come after both
        // are created, so a failed start leaves nothing that the teardown could not delete.
        site_ = new Site;
        server_ = new TlsTestServer;
        ASSERT_TRUE(site_->ok());
        ASSERT_TRUE(server_->start({"--root", site_->root(), "--max-requests", "20", "--timeout", "3000",
                                    "--line-limit", "4096", "--basic", "/private=alice:s3cret",
                                    "--dechunk-limit", std::to_string(kDechunkLimit)}))
            << "keldon-testserver did not start";
    }
    static void TearDownTestSuite() {
        delete server_;
        delete site_;
        server_ = nullptr;
        site_ = nullptr;
    }

    static std::string url(bool tls, const std::string& path) { return server_->url(tls, path); }
    // The final response curl received, its body as written out, and the count of
    // interim 100 responses before it (curl keeps only the heads of the others).
    static Reply curl(bool tls, const std::string& path, const std::string& options = "",
                      int* continues = nullptr) {
        // Both files are removed before the call, so a curl that writes nothing cannot leave the
        // reply of an earlier case to be read as its own.
        std::string heads = site_->scratch("heads.txt");
        std::string body = site_->scratch("body.bin");
        ::unlink(heads.c_str());
        ::unlink(body.c_str());
        // options goes into the command unquoted, so that a case can pass several with their own
        // quotes. The path stands in single quotes and must not contain any.
        std::string errors = server_->curl(
            tls, "-D '" + heads + "' -o '" + body + "' " + options + " '" + url(tls, path) + "'");
        EXPECT_EQ(errors, "");
        std::string all = read_file(heads);
        Reply last;
        int n = 0;
        // Each head up to its blank line is split off and parsed alone, without a body, as the
        // bodies go to the other file. A 100 followed by a 200 gives 1 interim answer and status
        // 200; a 401 followed by a 200, as with --anyauth, gives 0 and also 200.
        for (size_t pos = 0; pos < all.size();) {
            size_t end = all.find("\r\n\r\n", pos);
            if (end == std::string::npos) {
                break;
            }
            std::vector<Reply> one = split_replies(std::string_view(all).substr(pos, end + 4 - pos), true);
            last = one.empty() ? Reply{} : one.front();
            n += last.status == 100;
            pos = end + 4;
        }
        last.body = read_file(body);
        if (continues != nullptr) {
            *continues = n;
        }
        return last;
    }
    // Everything the server answers to the bytes on a fresh connection until it closes;
    // *ended tells whether it closed.
    static std::string exchange(std::string_view bytes, bool* ended = nullptr) {
        Client c;
        EXPECT_TRUE(c.connect("127.0.0.1", server_->port()));
        // The result goes unchecked: the server may refuse the request and close before it has
        // taken all the bytes, and the reply is what counts.
        c.send(bytes);
        std::string out = c.read_all(8000);
        if (ended != nullptr) {
            *ended = c.sees_end(100);
        }
        return out;
    }
    // The fixed seed gives the same bytes on each run, so a failure can be repeated. The top byte
    // of x is used because the low bits of such a generator repeat after a few steps. An existing
    // file of that name is overwritten, and size 0 gives an empty file.
    static std::string upload(const std::string& name, size_t size) {
        std::string bytes(size, '\0');
        uint32_t x = 12345;
        for (char& b : bytes) {
            x = x * 1103515245u + 12345u;
            b = static_cast<char>(x >> 24);
        }
        std::string path = site_->scratch(name);
        write_file(path, bytes);
        return path;
    }

    static inline Site* site_ = nullptr;
    static inline TlsTestServer* server_ = nullptr;
};

const char* scheme(bool tls) {
    return tls ? "tls" : "clear";
}

// ---- uploads through curl -------------------------------------------------------------------

TEST_F(BodyE2eTest, UploadsArriveIntact) {
    struct Case {
        const char* name;
        size_t size;
        const char* options;
        bool interim;  // a 100 Continue comes before the answer
    };
    // The chunked sizes here are far above kDechunkLimit and still succeed, because the echo route
    // is held to its own bound, kEchoLimit, instead. The last chunked upload with data is exactly
    // that large, so the bound itself is still allowed.
    const Case cases[] = {
        {"content length", 200000, "", false},
        {"content length, 100-continue", 200000, "-H 'Expect: 100-continue'", true},
        {"chunked", 300001, "-H 'Transfer-Encoding: chunked'", false},
        {"chunked, 100-continue", 300001, "-H 'Transfer-Encoding: chunked' -H 'Expect: 100-continue'", true},
        {"chunked, at the handler's bound", kEchoLimit, "-H 'Transfer-Encoding: chunked'", false},
        {"empty chunked body", 0, "-H 'Transfer-Encoding: chunked'", false},
    };
    for (bool tls : {false, true}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(scheme(tls)) + ": " + c.name);
            // The bytes include line breaks and zeros, hence --data-binary below: curl's plain -d
            // would drop line breaks from a file.
            std::string in = upload("upload.bin", c.size);
            int continues = 0;
            Reply r =
                curl(tls, "/_test/echo", std::string(c.options) + " --data-binary '@" + in + "'", &continues);
            EXPECT_EQ(r.status, 200);
            EXPECT_EQ(continues, c.interim ? 1 : 0);
            // Holds for the empty upload too: the header is there and says 0.
            EXPECT_EQ(r.header("content-length"), std::to_string(c.size));
            // Compared inside EXPECT_TRUE so that a failure does not print the whole upload.
            EXPECT_TRUE(r.body == read_file(in)) << "the echoed bytes differ";
        }
    }
}

TEST_F(BodyE2eTest, ChunkedUploadsOverTheirLimitAreRefused) {
    struct Case {
        const char* name;
        const char* path;
        size_t size;
        int status;
    };
    // The two limits are tested one byte over: 1048577 bytes for the echo route and 65537 for the
    // plain file. The file request is refused although its handler has no use for the body.
    const Case cases[] = {
        {"over the handler's bound", "/_test/echo", kEchoLimit + 1, 413},
        {"over the decoding limit before any handler", "/a.txt", kDechunkLimit + 1, 413},
        {"within the decoding limit", "/_test/echo", kDechunkLimit, 200},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string in = upload("big.bin", c.size);
        Reply r = curl(false, c.path, "-H 'Transfer-Encoding: chunked' --data-binary '@" + in + "'");
        EXPECT_EQ(r.status, c.status);
        if (c.status != 200) {
            // The rest of the body may still be on its way, and on a connection kept open it would
            // be read as the next request.
            EXPECT_EQ(lower(r.header("connection")), "close");
        }
    }
}

// ---- framing on raw sockets -----------------------------------------------------------------

TEST_F(BodyE2eTest, BadChunkFramingGetsItsStatusAndEndsTheConnection) {
    const std::string head = "POST /_test/echo HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n";
    const std::string file_head = "POST /a.txt HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n";
    // A valid request put after the bad body. If the server carried on after the error, its answer
    // would appear as a second reply.
    const std::string next = "GET /a.txt HTTP/1.1\r\nHost: t\r\n\r\n";
    struct Case {
        const char* name;
        std::string bytes;
        int status;
    };
    // Some rows need a closer look. The chunk of 5 takes hello, so the A stands where the CRLF
    // belongs. The 5000 zeros leave the value at 5 but make the line longer than the 4096 given as
    // --line-limit, hence 414 instead of 400. In the trailer row the blank line after the last
    // chunk is missing, so the GET line arrives as a trailer field. The two rows with file_head
    // fail before any handler has asked for the body.
    const Case cases[] = {
        {"size that is not hexadecimal", head + "5x\r\nhello\r\n0\r\n\r\n" + next, 400},
        {"blank and a word after the size", head + "5 x\r\nhello\r\n0\r\n\r\n" + next, 400},
        {"size line ended by LF alone", head + "5\nhello\r\n0\r\n\r\n" + next, 400},
        {"CRLF missing after the data", head + "5\r\nhelloXY0\r\n\r\n" + next, 400},
        {"data longer than its size smuggles a size", head + "5\r\nhelloA\r\n" + next + "\r\n0\r\n\r\n", 400},
        {"size overflow", head + "fffffffffffffffff\r\n", 413},
        {"size line longer than the line buffer", head + std::string(5000, '0') + "5\r\nhello\r\n0\r\n\r\n",
         414},
        {"trailer line taken for a request line", head + "5\r\nhello\r\n0\r\n" + next, 400},
        {"over the decoding limit, before the handler", file_head + "10001\r\n", 413},
        {"bad framing, before the handler", file_head + "zz\r\n\r\n" + next, 400},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        bool ended = false;
        std::string out = exchange(c.bytes, &ended);
        std::vector<Reply> all = split_replies(out);
        // One answer, the error; nothing of the body reached a handler and nothing after
        // it was served.
        ASSERT_EQ(all.size(), 1u) << out.substr(0, 600);
        EXPECT_EQ(all[0].status, c.status);
        EXPECT_EQ(lower(all[0].header("connection")), "close");
        // The echo route would have sent this word back, so its absence shows that no part of the
        // data was echoed before the error.
        EXPECT_EQ(all[0].body.find("hello"), std::string::npos);
        EXPECT_TRUE(ended);
    }
}

TEST_F(BodyE2eTest, ChunkedBodiesKeepTheConnectionFramed) {
    // Asks for the connection to be closed, so that reading ends after this reply. Getting the
    // file's text for it shows that the server found the exact end of the chunked body before it.
    const std::string next = "GET /a.txt HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n";
    struct Case {
        const char* name;
        std::string bytes;
        std::vector<std::pair<int, std::string>> replies;
    };
    // Sizes are hexadecimal: 20 is 32 bytes, just the length of the GET line and the Host line
    // with their breaks. Together with the chunk's own CRLF they would make a complete request if
    // the size were ignored. The extension after 6; has no effect, and 5 + 6 bytes give hello
    // world. In the last row nobody wants the body, yet it and its trailer must be read away
    // before the next request.
    const Case cases[] = {
        {"trailer fields without a Trailer header",
         "POST /_test/echo HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n"
         "5\r\nhello\r\n6;ext=1\r\n world\r\n0\r\nX-Sum: 11\r\nX-Note: n\r\n\r\n" +
             next,
         {{200, "hello world"}, {200, "hello\n"}}},
        {"trailer fields announced",
         "POST /_test/echo HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\nTrailer: X-Sum\r\n\r\n"
         "3\r\nabc\r\n0\r\nX-Sum: 3\r\n\r\n" +
             next,
         {{200, "abc"}, {200, "hello\n"}}},
        {"a request inside the data is data",
         "POST /_test/echo HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n"
         "20\r\nGET /missing HTTP/1.1\r\nHost: t\r\n\r\n0\r\n\r\n" +
             next,
         {{200, "GET /missing HTTP/1.1\r\nHost: t\r\n"}, {200, "hello\n"}}},
        {"chunked body of a request whose handler ignores it",
         "GET /a.txt HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n"
         "6\r\nGET /m\r\n0\r\nX-A: GET /missing HTTP/1.1\r\n\r\n" +
             next,
         {{200, "hello\n"}, {200, "hello\n"}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        bool ended = false;
        std::string out = exchange(c.bytes, &ended);
        std::vector<Reply> all = split_replies(out);
        // A request wrongly found inside the data or the trailer would add a third reply.
        ASSERT_EQ(all.size(), c.replies.size()) << out.substr(0, 600);
        for (size_t i = 0; i < all.size(); ++i) {
            EXPECT_EQ(all[i].status, c.replies[i].first);
            EXPECT_EQ(all[i].body, c.replies[i].second);
        }
        EXPECT_TRUE(ended);
    }
}

TEST_F(BodyE2eTest, InterimResponseComesExactlyWhenTheBodyIsRead) {
    struct Case {
        const char* name;
        std::string head;
        std::string body;
        std::string echoed;
    };
    // The chunk size a is 10 in hexadecimal, so both rows carry the same ten digits.
    const Case cases[] = {
        {"content length", "Content-Length: 10\r\n", "0123456789", "0123456789"},
        {"chunked", "Transfer-Encoding: chunked\r\n", "a\r\n0123456789\r\n0\r\n\r\n", "0123456789"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Client client;
        ASSERT_TRUE(client.connect("127.0.0.1", server_->port()));
        ASSERT_TRUE(client.send("POST /_test/echo HTTP/1.1\r\nHost: t\r\nExpect: 100-continue\r\n" + c.head +
                                "Connection: close\r\n\r\n"));
        // The 25 bytes of the interim answer, and nothing else until the body is sent.
        EXPECT_EQ(client.read_n(25), "HTTP/1.1 100 Continue\r\n\r\n");
        // Waits 200 ms for further bytes while the body is still held back; 0 means that none
        // came.
        pollfd p{client.fd(), POLLIN, 0};
        EXPECT_EQ(::poll(&p, 1, 200), 0) << "the final answer came before the body";
        ASSERT_TRUE(client.send(c.body));
        // The interim answer has been read already, so a single reply here also shows that it was
        // sent once and not again with the final one.
        std::vector<Reply> all = split_replies(client.read_all(8000));
        ASSERT_EQ(all.size(), 1u);
        EXPECT_EQ(all[0].status, 200);
        EXPECT_EQ(all[0].body, c.echoed);
    }
    // A body nobody reads is never asked for.
    Client client;
    ASSERT_TRUE(client.connect("127.0.0.1", server_->port()));
    ASSERT_TRUE(
        client.send("POST /private/secret.txt HTTP/1.1\r\nHost: t\r\nExpect: 100-continue\r\n"
                    "Content-Length: 10\r\n\r\n"));
    std::vector<Reply> all = split_replies(client.read_all(8000));
    // A 100 before the refusal would count as a reply of its own. The ten announced bytes are
    // never sent, so the 401 must also come without waiting for them.
    ASSERT_EQ(all.size(), 1u);
    EXPECT_EQ(all[0].status, 401);
}

// ---- Basic authentication -------------------------------------------------------------------

TEST_F(BodyE2eTest, BasicChallengeAndCredentialsWithCurl) {
    // The whole header value is compared, so a change of the realm or of its quoting shows up
    // here.
    const std::string challenge = std::string("Basic Realm=\"") + kRealm + "\"";
    struct Case {
        const char* name;
        const char* path;
        const char* options;
        int status;
        std::string body;  // checked for 200 only
    };
    // --anyauth makes curl ask without credentials first and repeat the request after the 401; the
    // last reply is the one returned. --path-as-is stops curl from shortening /a/../private
    // itself, so the server gets the raw path and must clean it before it checks the prefix. The
    // two wrong passwords are one byte too short and one too long, which a comparison over the
    // shorter length would let through.
    const Case cases[] = {
        {"no credentials", "/private/secret.txt", "", 401, ""},
        {"right credentials", "/private/secret.txt", "-u alice:s3cret", 200, "the secret\n"},
        {"credentials after the challenge", "/private/secret.txt", "--anyauth -u alice:s3cret", 200,
         "the secret\n"},
        {"wrong password", "/private/secret.txt", "-u alice:s3cre", 401, ""},
        {"password with an extra byte", "/private/secret.txt", "-u alice:s3cret!", 401, ""},
        {"wrong user", "/private/secret.txt", "-u bob:s3cret", 401, ""},
        {"the protected folder itself", "/private", "", 401, ""},
        {"prefix without regard to case", "/PRIVATE/secret.txt", "", 401, ""},
        {"cleaned path still protected", "/a/../private/secret.txt", "--path-as-is", 401, ""},
        {"a name that only begins like the prefix", "/privateer.txt", "", 200, "not protected\n"},
        {"unprotected file", "/a.txt", "", 200, "hello\n"},
    };
    for (bool tls : {false, true}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(scheme(tls)) + ": " + c.name);
            Reply r = curl(tls, c.path, c.options);
            EXPECT_EQ(r.status, c.status);
            // The challenge must come with each 401 and with no other answer, as a client takes it
            // as a request for credentials.
            if (c.status == 401) {
                EXPECT_EQ(r.header("www-authenticate"), challenge);
            } else {
                EXPECT_EQ(r.body, c.body);
                EXPECT_EQ(r.header("www-authenticate"), "<none>");
            }
        }
    }
}

TEST_F(BodyE2eTest, AuthorizationThatIsNotBase64FailsAuthentication) {
    // base64 of "alice:s3cret" is YWxpY2U6czNjcmV0.
    struct Case {
        const char* name;
        const char* value;
        int status;
    };
    // The right credentials are 12 bytes and so 16 characters without padding. In the rows with
    // junk, a blank or an added URL-safe tail these characters are still complete, so a decoder
    // that skipped or cut off the rest would let the request in. The unpadded row has 15, which is
    // no whole number of groups.
    const Case cases[] = {
        {"well-formed", "Basic YWxpY2U6czNjcmV0", 200},
        {"scheme in lower case", "basic YWxpY2U6czNjcmV0", 200},
        {"junk a lenient decoder would skip", "Basic YWxp!Y2U6czNjcmV0", 401},
        {"blank inside the text", "Basic YWxp Y2U6czNjcmV0", 401},
        {"URL-safe alphabet", "Basic YWxpY2U6czNjcmV0-_-_", 401},
        {"unpadded", "Basic YWxpY2U6czNjcmV", 401},
        {"not base64 at all", "Basic alice:s3cret", 401},
        {"another scheme", "Bearer YWxpY2U6czNjcmV0", 401},
        {"scheme alone", "Basic", 401},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The value goes into the request byte for byte, which curl's -u would not allow, as it
        // encodes the credentials itself.
        std::string out =
            exchange(std::string("GET /private/secret.txt HTTP/1.1\r\nHost: t\r\nAuthorization: ") + c.value +
                     "\r\nConnection: close\r\n\r\n");
        std::vector<Reply> all = split_replies(out);
        ASSERT_EQ(all.size(), 1u) << out.substr(0, 400);
        // Credentials that cannot be decoded are answered like wrong ones, with 401 and a new
        // challenge, not as a bad request.
        EXPECT_EQ(all[0].status, c.status);
        EXPECT_EQ(all[0].header("www-authenticate") != "<none>", c.status == 401);
    }
}

}  // namespace
