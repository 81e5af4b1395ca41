// Reading request bodies: in pieces up to the Content-Length, from memory or from the
// connection, with the interim "100 Continue" before the first read; strict decoding of
// chunked bodies and their trailer sections; dropping an unread chunked body; the byte
// counters and the target as received.
#include "http/body.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <vector>

#include "http/conn.h"
#include "http/detail/body.h"
#include "http/pipeline.h"
#include "http/request.h"
#include "runtime/context.h"
#include "runtime/detail/fail.h"
#include "runtime/string.h"
#include "runtime/strmap.h"
#include "tests/http/engine_support.h"

namespace {

using keldon::test::EngineTest;

// The tests here and in ChunkedTest share these helpers and the members pool_, server_, host_,
// captured_ and requests_. Tests put each request they create into requests_ and do not release it
// themselves. A new test should do the same.
class BodyTest : public EngineTest {
protected:
    // An internal request holding the body in memory.
    keldon_request* with_body(const std::string& body) {
        // The body is passed with its size, so it may hold any bytes, and an empty string gives a
        // body of size 0. A request made this way needs no Loopback, which keeps the tests of
        // piece sizes and counters free of socket timing.
        keldon_request* r =
            keldon_request_new_internal(pool_, 0, "POST", "/", body.data(), body.size(), host_, nullptr);
        // A fatal ASSERT cannot be used in a function that returns a value, so a failed creation
        // is recorded here and nullptr is returned. The calling test stops on it with its own
        // ASSERT_NE.
        EXPECT_NE(r, nullptr);
        if (r != nullptr) {
            // The tests look for the interim answer in captured_, so the request has to point to
            // it before its first read.
            r->data = &captured_;
            requests_.push_back(r);
        }
        return r;
    }
    // Reads with pieces of the given size to the end; the sizes read, -1 for a failure.
    static std::vector<int64_t> read_all(keldon_request* r, uint64_t piece, std::string* out) {
        // The terminating 0 or -1 is recorded too, so an expected list such as {4, 4, 2, 0} also
        // states how the body ended. The piece must not exceed the 64 bytes of buf.
        std::vector<int64_t> sizes;
        char buf[64];
        // The bound turns a read that never reports the end into a failed comparison instead of a
        // hanging test. A body that needs more than 19 reads before its end would be cut short
        // here, so such a case needs a larger piece.
        for (int i = 0; i < 20; ++i) {
            int64_t n = keldon_request_read(r, buf, piece);
            sizes.push_back(n);
            if (n <= 0) {
                break;
            }
            // Only bytes from successful reads are appended, so after a failure out holds what was
            // handed out before it.
            out->append(buf, static_cast<size_t>(n));
        }
        return sizes;
    }
};

TEST_F(BodyTest, ReadsInPiecesUpToTheLength) {
    // Ten bytes in pieces of 4 give 4, 4 and 2, then 0. With a length of 5 the second read shrinks
    // to 1 although five more bytes are held. With a length of 9 and four bytes held, the read
    // gives 4 and then 0, so the smaller of length and held bytes is the end, and running out of
    // held bytes is no failure.
    struct Case {
        const char* name;
        std::string body;
        int64_t length;  // -1: as the body
        uint64_t piece;
        std::vector<int64_t> sizes;
        std::string read;
    };
    const Case cases[] = {
        {"pieces and a short last one", "0123456789", -1, 4, {4, 4, 2, 0}, "0123456789"},
        {"one piece", "abc", -1, 64, {3, 0}, "abc"},
        {"empty body", "", -1, 8, {0}, ""},
        {"never past the length", "0123456789", 5, 4, {4, 1, 0}, "01234"},
        {"never past the bytes held", "0123", 9, 8, {4, 0}, "0123"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        keldon_request* r = with_body(c.body);
        ASSERT_NE(r, nullptr);
        // A length set after creation replaces the one that belongs to the body, which is how the
        // table makes the two disagree. The value -1 leaves it alone.
        if (c.length >= 0) {
            r->content_length = static_cast<uint64_t>(c.length);
        }
        std::string got;
        EXPECT_EQ(read_all(r, c.piece, &got), c.sizes);
        EXPECT_EQ(got, c.read);
        // The counter follows the bytes handed out, not the announced length: for the case with
        // length 9 it must stop at 4.
        EXPECT_EQ(r->body_consumed, c.read.size());
    }
}

TEST_F(BodyTest, RefusesNullArgumentsAndHasNoBodyWithoutSource) {
    char buf[4];
    // A null request and a null buffer both give -1 with EINVAL, which a caller can tell from the
    // 0 that means the end of the body.
    EXPECT_EQ(keldon_request_read(nullptr, buf, sizeof buf), -1);
    EXPECT_EQ(keldon_error_get(), EINVAL);
    keldon_request* r = with_body("abc");
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(keldon_request_read(r, nullptr, 4), -1);
    EXPECT_EQ(keldon_error_get(), EINVAL);
    // No connection and no body held: a Content-Length alone gives nothing to read.
    keldon_request* bare = keldon_request_new(pool_, 0, nullptr, 0);
    ASSERT_NE(bare, nullptr);
    requests_.push_back(bare);
    bare->content_length = 10;
    // Having no source is an ordinary end of body, so the result is 0 and not the -1 of a failed
    // read.
    EXPECT_EQ(keldon_request_read(bare, buf, sizeof buf), 0);
}

TEST_F(BodyTest, ContinueGoesOutOnceBeforeTheFirstRead) {
    capture();
    keldon_request* r = with_body("hello");
    ASSERT_NE(r, nullptr);
    r->expects_continue = 1;
    // Expecting the interim answer is not enough to send it; nothing may go out until somebody
    // asks for the body.
    EXPECT_EQ(captured_.bytes(), "");
    // Two bytes are too few for "hello", so further reads must follow the first one, and these
    // would show a repeated interim answer.
    char buf[2];
    EXPECT_EQ(keldon_request_read(r, buf, sizeof buf), 2);
    EXPECT_EQ(captured_.bytes(), "HTTP/1.1 100 Continue\r\n\r\n");
    std::string rest;
    read_all(r, sizeof buf, &rest);
    EXPECT_EQ(rest, "llo");
    EXPECT_EQ(captured_.bytes(), "HTTP/1.1 100 Continue\r\n\r\n");
    EXPECT_EQ(r->continue_sent, 1u);
    // The interim answer is recorded in continue_sent alone. If it also set headers_sent, the
    // final answer would look as if its headers had already gone out.
    EXPECT_EQ(r->headers_sent, 0u);
}

TEST_F(BodyTest, NoContinueUnlessExpected) {
    capture();
    keldon_request* r = with_body("hello");
    ASSERT_NE(r, nullptr);
    std::string got;
    read_all(r, 8, &got);
    EXPECT_EQ(got, "hello");
    EXPECT_EQ(captured_.bytes(), "");
}

TEST_F(BodyTest, ConnectionBodyBuffered) {
    keldon::test::Loopback loop;
    ASSERT_TRUE(loop.open(pool_, server_));
    keldon_request* r = keldon_request_new(pool_, 0, loop.conn, 0);
    ASSERT_NE(r, nullptr);
    requests_.push_back(r);
    r->content_length = 12;
    // Seventeen bytes are sent against a length of 12, so the five bytes of "EXTRA" must not
    // appear in the body even though they arrive with it.
    ASSERT_TRUE(loop.client.send("0123456789abEXTRA"));
    std::string got;
    std::vector<int64_t> sizes = read_all(r, 5, &got);
    EXPECT_EQ(got, "0123456789ab");
    // Only the final 0 is checked, not the sizes before it, because the pieces in which a
    // connection delivers its bytes are not part of what this test fixes.
    EXPECT_EQ(sizes.back(), 0);
    loop.close();
}

TEST_F(BodyTest, PeerClosingEarlyFailsTheRead) {
    keldon::test::Loopback loop;
    ASSERT_TRUE(loop.open(pool_, server_));
    keldon_request* r = keldon_request_new(pool_, 0, loop.conn, 0);
    ASSERT_NE(r, nullptr);
    requests_.push_back(r);
    r->content_length = 20;
    ASSERT_TRUE(loop.client.send("0123"));
    // Closing the sending side makes the missing 16 of 20 bytes a definite end of input, so the
    // read fails with EPIPE instead of waiting for more.
    loop.client.shutdown_write();
    std::string got;
    std::vector<int64_t> sizes = read_all(r, 16, &got);
    // What came is handed out; the missing rest is a failure, never the end of the body.
    EXPECT_EQ(got, "0123");
    EXPECT_EQ(sizes.back(), -1);
    EXPECT_EQ(keldon_error_get(), EPIPE);
    loop.close();
}

// ---- chunked bodies -------------------------------------------------------------------

// A request on a real loopback connection whose client sends a chunked body.
class ChunkedTest : public BodyTest {
protected:
    void SetUp() override {
        // The base fixture has to run first, since server_ is changed right after it.
        BodyTest::SetUp();
        // Small enough for a size line to overflow the line buffer, short waits.
        server_->request_line_limit = 256;
        server_->request_timeout = 300;
    }
    // The caller owns the Loopback and must keep it while the request is read, because the request
    // works on loop.conn and the test sends through loop.client. The nullptr returned on failure
    // is meant for the caller's ASSERT_NE.
    keldon_request* chunked_request(keldon::test::Loopback& loop, const char* te = "chunked") {
        if (!loop.open(pool_, server_)) {
            ADD_FAILURE() << "no loopback connection";
            return nullptr;
        }
        keldon_request* r = keldon_request_new(pool_, 0, loop.conn, 0);
        EXPECT_NE(r, nullptr);
        if (r != nullptr) {
            requests_.push_back(r);
            r->major = 1;
            r->minor = 1;
            // Both keep-alive flags start at 1 so that a test can see framing errors clear
            // keepalive_allowed, and can see that a Connection field in a trailer leaves
            // keepalive_requested alone.
            r->keepalive_requested = 1;
            r->keepalive_allowed = 1;
            EXPECT_EQ(keldon_request_add_header(r, "Transfer-Encoding", te, nullptr, 0), 1);
        }
        return r;
    }
    // The loop ends on 0 and on -1 alike, so a failed read shows up as a shorter string in the
    // comparison and not as an error of its own.
    static std::string body_of(keldon_request* r) {
        std::string out;
        char buf[256];
        for (int64_t n; (n = keldon_request_read(r, buf, sizeof buf)) > 0;) {
            out.append(buf, static_cast<size_t>(n));
        }
        return out;
    }
    static std::string header_of(keldon_request* r, const char* name) {
        keldon::detail::error_keeper keep;
        keldon_string* v = keldon_strmap_get_raw(r->headers, name);
        // The marker separates a field that is missing from one that is present with an empty
        // value.
        return v != nullptr ? keldon_string_cstr(v) : "<none>";
    }
    // What follows the body in the connection: the next request's first bytes.
    static std::string next_bytes(keldon_conn* c, size_t n) {
        // This is a single read with a time limit. A failure or a time-out gives an empty string,
        // and fewer bytes than asked give a shorter one, so the caller's comparison fails in
        // either case.
        std::string out(n, '\0');
        int64_t got = keldon_conn_read(c, out.data(), n, 1000);
        out.resize(got > 0 ? static_cast<size_t>(got) : 0);
        return out;
    }
};

TEST_F(ChunkedTest, WellFormedBodiesDecodeAndLeaveTheNextRequest) {
    // Sizes are hexadecimal: A is 10 bytes, b is 11, and 2001 is 8193. In the case with CRLF
    // inside the data, the seven bytes are CRLF, 0, CRLF, CRLF; a decoder that searched for line
    // ends instead of counting would stop at that inner last chunk. The limit is inclusive, as 5 +
    // 3 passes with a limit of 8.
    struct Case {
        const char* name;
        std::string bytes;
        uint64_t limit;
        std::string body;
    };
    const Case cases[] = {
        {"one chunk", "5\r\nhello\r\n0\r\n\r\n", 100, "hello"},
        {"several chunks, sizes in either case",
         "3\r\nabc\r\nA\r\n0123456789\r\nb\r\nABCDEFGHIJK\r\n0\r\n\r\n", 100, "abc0123456789ABCDEFGHIJK"},
        {"leading zeros", "0005\r\nhello\r\n000\r\n\r\n", 100, "hello"},
        {"extensions ignored", "5;name=value\r\nhello\r\n0;last\r\n\r\n", 100, "hello"},
        {"empty body", "0\r\n\r\n", 100, ""},
        {"exactly the limit", "5\r\nhello\r\n3\r\nabc\r\n0\r\n\r\n", 8, "helloabc"},
        {"data holding CRLF and a size line", "7\r\n\r\n0\r\n\r\n\r\n0\r\n\r\n", 100, "\r\n0\r\n\r\n"},
        {"chunk larger than a read piece", "2001\r\n" + std::string(0x2001, 'z') + "\r\n0\r\n\r\n", 0x2001,
         std::string(0x2001, 'z')},
        {"unannounced trailer fields dropped", "5\r\nhello\r\n0\r\nX-Sum: 1\r\nX-More: 2\r\n\r\n", 100,
         "hello"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        keldon::test::Loopback loop;
        keldon_request* r = chunked_request(loop);
        ASSERT_NE(r, nullptr);
        // The start of a second request is sent together with the body, so a decoder that takes
        // too much or too little is noticed at the check of the next bytes.
        ASSERT_TRUE(loop.client.send(c.bytes + "GET /next"));
        ASSERT_EQ(keldon_request_read_body(r, c.limit), 1) << keldon_error_get();
        EXPECT_EQ(r->status, 0u);
        // After decoding, the request looks as if it had come with a plain length: Content-Length
        // is the number of decoded bytes and Transfer-Encoding is removed. Code that later reads
        // the body therefore needs no knowledge of chunks.
        EXPECT_EQ(keldon_request_content_length(r), static_cast<int64_t>(c.body.size()));
        EXPECT_EQ(header_of(r, "Content-Length"), std::to_string(c.body.size()));
        EXPECT_EQ(header_of(r, "Transfer-Encoding"), "<none>");
        EXPECT_EQ(header_of(r, "X-Sum"), "<none>");
        EXPECT_EQ(body_of(r), c.body);
        EXPECT_EQ(r->keepalive_allowed, 1u);
        // Trailer fields and the empty line are gone with the body.
        EXPECT_EQ(next_bytes(loop.conn, 9), "GET /next");
        loop.close();
    }
}

TEST_F(ChunkedTest, BadFramingIsRefusedWithItsStatus) {
    // Strings with a NUL are built with an explicit length, since the constructor would otherwise
    // stop at the NUL and the case would test something else. The lengths 16, 15 and 23 count the
    // whole literal and must be adjusted when one is edited.
    struct Case {
        const char* name;
        std::string bytes;
        uint64_t limit;
        uint32_t status;  // 0: none
        int32_t error;
        bool close_write;
    };
    // The 400 zeros followed by 5 still have the value 5, and leading zeros are accepted
    // elsewhere, so the length of the line, beyond the limit of 256, is what refuses it.
    const std::string big_line(400, '0');
    // The two 413 cases differ in their error. The size 1 followed by sixteen zeros is 2 to the
    // 64th and does not fit, which gives KELDON_ERR_SESSION even with the largest limit. A size
    // that fits but passes the limit, such as 5 + 4 = 9 against 8, gives E2BIG. In the case of the
    // data's tail, "A" would read as a valid size of 10 if the missing CRLF were overlooked.
    const Case cases[] = {
        {"blank and a word after the size", "5 x\r\nhello\r\n0\r\n\r\n", 100, 400, KELDON_ERR_SESSION, false},
        {"blank after the size", "5 \r\nhello\r\n0\r\n\r\n", 100, 400, KELDON_ERR_SESSION, false},
        {"blank before the size", " 5\r\nhello\r\n0\r\n\r\n", 100, 400, KELDON_ERR_SESSION, false},
        {"plus sign", "+5\r\nhello\r\n0\r\n\r\n", 100, 400, KELDON_ERR_SESSION, false},
        {"0x prefix", "0x5\r\nhello\r\n0\r\n\r\n", 100, 400, KELDON_ERR_SESSION, false},
        {"no digit", "zz\r\nhello\r\n0\r\n\r\n", 100, 400, KELDON_ERR_SESSION, false},
        {"empty size line", "\r\n5\r\nhello\r\n0\r\n\r\n", 100, 400, KELDON_ERR_SESSION, false},
        {"size line ended by LF alone", "5\nhello\r\n0\r\n\r\n", 100, 400, KELDON_ERR_SESSION, false},
        {"NUL inside the size line", std::string("5\0\r\nhello\r\n0\r\n\r\n", 16), 100, 400,
         KELDON_ERR_SESSION, false},
        {"NUL before a bare LF taken for the empty trailer line", std::string("5\r\nhello\r\n0\r\n\0\n", 15),
         100, 400, KELDON_ERR_SESSION, false},
        {"NUL before a bare LF ending a trailer line", std::string("5\r\nhello\r\n0\r\nX-A: 1\0\n\r\n", 23),
         100, 400, KELDON_ERR_SESSION, false},
        {"control byte in an extension", "5;a\x01\r\nhello\r\n0\r\n\r\n", 100, 400, KELDON_ERR_SESSION,
         false},
        {"data longer than its size", "5\r\nhelloX\r\n0\r\n\r\n", 100, 400, KELDON_ERR_SESSION, false},
        {"data ended by LF alone", "5\r\nhello\n0\r\n\r\n", 100, 400, KELDON_ERR_SESSION, false},
        {"size taken from the data's tail", "5\r\nhelloA\r\n0123456789\r\n0\r\n\r\n", 100, 400,
         KELDON_ERR_SESSION, false},
        {"size overflow", "10000000000000000\r\nx\r\n", UINT64_MAX, 413, KELDON_ERR_SESSION, false},
        {"one chunk over the limit", "9\r\nhelloabcd\r\n0\r\n\r\n", 8, 413, E2BIG, false},
        {"chunks adding up to limit + 1", "5\r\nhello\r\n4\r\nabcd\r\n0\r\n\r\n", 8, 413, E2BIG, false},
        {"size line longer than the line buffer", big_line + "5\r\nhello\r\n0\r\n\r\n", 100, 414, ENOSPC,
         false},
        {"trailer section larger than the line buffer",
         "5\r\nhello\r\n0\r\nX-A: " + std::string(300, 'a') + "\r\n\r\n", 100, 414, ENOSPC, false},
        {"folded trailer line", "5\r\nhello\r\n0\r\nX-A: 1\r\n  2\r\n\r\n", 100, 400, KELDON_ERR_SESSION,
         false},
        {"trailer line without a colon", "5\r\nhello\r\n0\r\nnot a field\r\n\r\n", 100, 400,
         KELDON_ERR_SESSION, false},
        {"peer gone after a size line", "5\r\n", 100, 0, EPIPE, true},
        {"peer gone inside the data", "5\r\nhel", 100, 0, EPIPE, true},
        {"peer gone before the last chunk", "5\r\nhello\r\n", 100, 0, EPIPE, true},
        {"peer gone inside the trailer section", "5\r\nhello\r\n0\r\nX-A: 1\r\n", 100, 0, EPIPE, true},
        {"time-out on a size line", "5\r\nhello\r\n", 100, 408, KELDON_ERR_TIMEOUT, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        keldon::test::Loopback loop;
        keldon_request* r = chunked_request(loop);
        ASSERT_NE(r, nullptr);
        ASSERT_TRUE(loop.client.send(c.bytes));
        // The same bytes, "5", CRLF, "hello", CRLF, appear twice in the table. With the sending
        // side closed they give EPIPE and no status, since nobody is left to answer; with it open
        // the read waits until the time-out and sets 408.
        if (c.close_write) {
            loop.client.shutdown_write();
        }
        EXPECT_EQ(keldon_request_read_body(r, c.limit), 0);
        EXPECT_EQ(keldon_error_get(), c.error);
        EXPECT_EQ(r->status, c.status);
        // The rest of the connection cannot be framed any more.
        EXPECT_EQ(r->keepalive_allowed, 0u);
        loop.close();
    }
}

TEST_F(ChunkedTest, TooManyTrailerLinesAreRefused) {
    // Room for them all in the line buffer: the count is what refuses them.
    server_->request_line_limit = 8192;
    keldon::test::Loopback loop;
    keldon_request* r = chunked_request(loop);
    ASSERT_NE(r, nullptr);
    std::string bytes = "1\r\nx\r\n0\r\n";
    // The loop includes its upper bound and so makes one trailer line more than
    // KELDON_MAX_REQUEST_HEADERS.
    for (uint32_t i = 0; i <= KELDON_MAX_REQUEST_HEADERS; ++i) {
        bytes += "X-" + std::to_string(i) + ": v\r\n";
    }
    ASSERT_TRUE(loop.client.send(bytes + "\r\n"));
    EXPECT_EQ(keldon_request_read_body(r, 100), 0);
    EXPECT_EQ(r->status, 400u);
    loop.close();
}

TEST_F(ChunkedTest, AnnouncedTrailerFieldsJoinTheHeadersExceptFramingOnes) {
    keldon::test::Loopback loop;
    keldon_request* r = chunked_request(loop);
    ASSERT_NE(r, nullptr);
    // Content-Length is announced on purpose: being named in Trailer is enough for X-Sum to be
    // taken, but not for a field that frames the message.
    ASSERT_EQ(keldon_request_add_header(r, "Trailer", "X-Sum, Content-Length", nullptr, 0), 1);
    ASSERT_TRUE(
        loop.client.send("5\r\nhello\r\n0\r\nX-Sum: 42\r\nContent-Length: 99\r\nHost: elsewhere\r\n"
                         "Transfer-Encoding: chunked\r\nConnection: close\r\nTrailer: X-Sum\r\n\r\nNEXT"));
    ASSERT_EQ(keldon_request_read_body(r, 100), 1) << keldon_error_get();
    EXPECT_EQ(header_of(r, "X-Sum"), "42");
    // The value is the decoded size of "hello", not the 99 from the trailer. Taking the 99 would
    // make later reads expect bytes that do not belong to this body.
    EXPECT_EQ(header_of(r, "Content-Length"), "5");
    EXPECT_EQ(header_of(r, "Transfer-Encoding"), "<none>");
    EXPECT_EQ(header_of(r, "Trailer"), "<none>");
    // Host was not announced, so it is dropped, and a trailer cannot give the request a host it
    // did not have in its headers.
    EXPECT_EQ(header_of(r, "Host"), "<none>");
    // "Connection: close" in the trailer must not change what the headers asked for.
    EXPECT_EQ(r->keepalive_requested, 1u);
    EXPECT_EQ(body_of(r), "hello");
    EXPECT_EQ(next_bytes(loop.conn, 4), "NEXT");
    loop.close();
}

TEST_F(ChunkedTest, OnlyAPlainChunkedCodingIsDecoded) {
    keldon::test::Loopback loop;
    keldon_request* r = chunked_request(loop, "gzip, chunked");
    ASSERT_NE(r, nullptr);
    ASSERT_TRUE(loop.client.send("5\r\nhello\r\n0\r\n\r\n"));
    // The call succeeds without decoding anything: the header stays and no body is held. A result
    // of 1 therefore does not prove that the body is in memory.
    EXPECT_EQ(keldon_request_read_body(r, 100), 1);
    EXPECT_EQ(header_of(r, "Transfer-Encoding"), "gzip, chunked");
    EXPECT_EQ(r->body, nullptr);
    // The keep-alive loop still frames it to its end before the next request.
    EXPECT_EQ(keldon_request_discard_body(r), 1);
    loop.close();

    // A body that is not chunked is left for reading on demand.
    keldon_request* plain = with_body("abc");
    ASSERT_NE(plain, nullptr);
    // The limit of 1 is smaller than the three bytes held and the call still succeeds, so the
    // limit does not apply to a body that is not chunked.
    EXPECT_EQ(keldon_request_read_body(plain, 1), 1);
    EXPECT_EQ(body_of(plain), "abc");
}

TEST_F(ChunkedTest, OneChunkAtATime) {
    keldon::test::Loopback loop;
    keldon_request* r = chunked_request(loop);
    ASSERT_NE(r, nullptr);
    ASSERT_TRUE(loop.client.send("3\r\nabc\r\n2\r\nde\r\n0\r\n\r\n"));
    ASSERT_EQ(keldon_request_read_chunk(r, 100), 1);
    EXPECT_EQ(keldon_request_content_length(r), 3);
    // The limit counts for the chunk being read and not for the total: three bytes are already
    // held, and a limit of 2 still admits a chunk of 2. A caller that wants a bound on the whole
    // body has to subtract what it already has.
    ASSERT_EQ(keldon_request_read_chunk(r, 2), 1);
    EXPECT_EQ(keldon_request_content_length(r), 5);
    // The last chunk adds nothing; its trailer section stays unread.
    ASSERT_EQ(keldon_request_read_chunk(r, 0), 1);
    EXPECT_EQ(keldon_request_content_length(r), 5);
    EXPECT_EQ(body_of(r), "abcde");
    // The CRLF left over is the empty line that ends the trailer section. Whoever reads chunk by
    // chunk has to deal with it before the next request can be read from the connection.
    EXPECT_EQ(next_bytes(loop.conn, 2), "\r\n");
    loop.close();
}

TEST_F(ChunkedTest, ContinueGoesOutBeforeTheChunksAreRead) {
    capture();
    keldon::test::Loopback loop;
    keldon_request* r = chunked_request(loop);
    ASSERT_NE(r, nullptr);
    // Unlike with_body, chunked_request does not set this pointer, so the test has to do it before
    // the body is read.
    r->data = &captured_;
    r->expects_continue = 1;
    // The Expect field in the trailer must not bring about a second interim answer, which the last
    // check of the captured bytes confirms after the body has been read as well.
    ASSERT_TRUE(loop.client.send("5\r\nhello\r\n0\r\nExpect: 100-continue\r\n\r\n"));
    ASSERT_EQ(keldon_request_read_body(r, 100), 1);
    EXPECT_EQ(captured_.bytes(), "HTTP/1.1 100 Continue\r\n\r\n");
    EXPECT_EQ(body_of(r), "hello");
    EXPECT_EQ(captured_.bytes(), "HTTP/1.1 100 Continue\r\n\r\n");
    loop.close();
}

TEST_F(ChunkedTest, NullRequestsAndRequestsWithoutConnection) {
    EXPECT_EQ(keldon_request_read_body(nullptr, 1), 0);
    EXPECT_EQ(keldon_error_get(), EINVAL);
    EXPECT_EQ(keldon_request_read_chunk(nullptr, 1), 0);
    EXPECT_EQ(keldon_error_get(), EINVAL);
    keldon_request* r = keldon_request_new(pool_, 0, nullptr, 0);
    ASSERT_NE(r, nullptr);
    requests_.push_back(r);
    // The header makes the request claim a chunked body without a connection to read it from. That
    // is reported as ENOENT, apart from the EINVAL of a null request.
    ASSERT_EQ(keldon_request_set_header(r, "Transfer-Encoding", "chunked"), 1);
    EXPECT_EQ(keldon_request_read_body(r, 100), 0);
    EXPECT_EQ(keldon_error_get(), ENOENT);
}

TEST_F(ChunkedTest, DiscardFramesAnUnreadBodyToItsEnd) {
    struct Case {
        const char* name;
        std::string bytes;
        int result;
        std::string next;  // what the connection holds after it
    };
    // In the embedded case the size 20 is 32 bytes, while the request text has 33. The chunk thus
    // ends between the last CR and LF, the next two bytes are not CRLF, and the discard fails. The
    // request text must not be taken for a new request at that point.
    const Case cases[] = {
        {"body and trailer dropped",
         "5\r\nhello\r\n1000\r\n" + std::string(0x1000, 'x') + "\r\n0\r\nX-A: 1\r\n\r\nGET", 1, "GET"},
        {"an embedded request is data, not a request",
         "20\r\nGET /b.html HTTP/1.1\r\nHost: t\r\n\r\n\r\n0\r\n\r\nGET", 0, ""},
        {"bad size line", "zz\r\nGET", 0, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        keldon::test::Loopback loop;
        keldon_request* r = chunked_request(loop);
        ASSERT_NE(r, nullptr);
        ASSERT_TRUE(loop.client.send(c.bytes));
        EXPECT_EQ(keldon_request_discard_body(r), c.result);
        EXPECT_EQ(r->body, nullptr);  // dropped, not held
        // A successful discard leaves the connection at the first byte of the next request and fit
        // for reuse. After a failure that position is unknown, so the only thing to check is that
        // keep-alive is off.
        if (c.result == 1) {
            EXPECT_EQ(r->keepalive_allowed, 1u);
            EXPECT_EQ(next_bytes(loop.conn, c.next.size()), c.next);
        } else {
            EXPECT_EQ(r->keepalive_allowed, 0u);
        }
        loop.close();
    }
}

// Streaming never holds the body: the bytes come out as they are read, the trailer is
// taken, and what follows stays for the next request. A body left part of the way is never
// framed afterwards, whatever its remaining bytes look like.
TEST_F(ChunkedTest, StreamsChunksWithoutHoldingThem) {
    struct Case {
        const char* name;
        std::string bytes;
        uint64_t piece;
        std::string body;  // what was read before the end or the failure
        bool ends;         // 0 came; else -1
        uint32_t status;   // set by a failure
        std::string next;
    };
    // In the case without CRLF, a read of 8 covers the whole chunk, and nothing is handed out
    // although "abc" had arrived: the line end is checked before the chunk's last bytes are
    // returned. In the last case ffffffffffffffff alone fits in 64 bits, but with the 3 bytes
    // already read the total does not; it would wrap round to 2.
    const Case cases[] = {
        {"chunks in small pieces, trailer kept for the next",
         "3\r\nabc\r\n5\r\ndefgh\r\n0\r\nX-Sum: 9\r\n\r\nGET", 2, "abcdefgh", true, 0, "GET"},
        {"one large read per chunk", "3\r\nabc\r\n2\r\nde\r\n0\r\n\r\nPOST", 64, "abcde", true, 0, "POST"},
        {"empty body", "0\r\n\r\nGET", 8, "", true, 0, "GET"},
        {"data not followed by CRLF", "3\r\nabcX\r\n0\r\n\r\n", 8, "", false, 400, ""},
        {"bad size", "zz\r\n", 8, "", false, 400, ""},
        {"size past 64 bits", "3\r\nabc\r\nffffffffffffffff\r\n", 8, "abc", false, 413, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        keldon::test::Loopback loop;
        keldon_request* r = chunked_request(loop);
        ASSERT_NE(r, nullptr);
        ASSERT_TRUE(loop.client.send(c.bytes));
        std::string got;
        char buf[64];
        int64_t n = 0;
        // The condition stores n before testing it, so after the loop n tells the end, 0, from a
        // failure, -1. The bound of 40 stops a stream that does not end.
        for (int i = 0; i < 40 && (n = keldon_request_read_chunked(r, buf, c.piece)) > 0; ++i) {
            EXPECT_LE(static_cast<uint64_t>(n), c.piece);
            got.append(buf, static_cast<size_t>(n));
        }
        EXPECT_EQ(got, c.body);
        EXPECT_EQ(r->body, nullptr);
        if (c.ends) {
            EXPECT_EQ(n, 0);
            // The length becomes known once the last chunk has been read, and it is then set to
            // the number of bytes streamed although none of them are held.
            EXPECT_EQ(keldon_request_content_length(r), static_cast<int64_t>(c.body.size()));
            EXPECT_EQ(header_of(r, "Transfer-Encoding"), "<none>");
            EXPECT_EQ(keldon_request_read_chunked(r, buf, sizeof buf), 0) << "read again after the end";
            // Once the stream has ended, a discard has nothing left to drop and succeeds without
            // touching the bytes of the next request.
            EXPECT_EQ(keldon_request_discard_body(r), 1);
            EXPECT_EQ(next_bytes(loop.conn, c.next.size()), c.next);
        } else {
            EXPECT_EQ(n, -1);
            EXPECT_EQ(r->status, c.status);
            EXPECT_EQ(r->keepalive_allowed, 0u);
        }
        loop.close();
    }
    // Left inside a chunk whose data looks like a request and a last chunk.
    keldon::test::Loopback loop;
    keldon_request* r = chunked_request(loop);
    ASSERT_NE(r, nullptr);
    // Once the first data byte, x, has been read, the remaining bytes start with 0, CRLF, CRLF,
    // which looks just like a last chunk, and a complete request follows. A discard that started
    // afresh with a size line would accept both.
    ASSERT_TRUE(loop.client.send("20\r\nx0\r\n\r\nGET /b.html HTTP/1.1\r\nHost: t\r\n\r\n\r\n0\r\n\r\n"));
    char one[1];
    ASSERT_EQ(keldon_request_read_chunked(r, one, 1), 1);
    // The discard has to refuse and switch keep-alive off, because the read stopped in the middle
    // of a chunk.
    EXPECT_EQ(keldon_request_discard_body(r), 0);
    EXPECT_EQ(r->keepalive_allowed, 0u);
    loop.close();
}

TEST_F(ChunkedTest, StreamingSendsContinueFirst) {
    capture();
    keldon::test::Loopback loop;
    keldon_request* r = chunked_request(loop);
    ASSERT_NE(r, nullptr);
    r->data = &captured_;
    r->expects_continue = 1;
    ASSERT_TRUE(loop.client.send("2\r\nhi\r\n0\r\n\r\n"));
    char buf[8];
    // The buffer holds 8 bytes but the chunk has 2, so the read returns 2; the end is reported by
    // the next call.
    ASSERT_EQ(keldon_request_read_chunked(r, buf, sizeof buf), 2);
    EXPECT_EQ(captured_.bytes(), "HTTP/1.1 100 Continue\r\n\r\n");
    EXPECT_EQ(keldon_request_read_chunked(r, buf, sizeof buf), 0);
    loop.close();
}

TEST_F(ChunkedTest, DiscardNeverAsksForABodyAfterTheFinalAnswer) {
    keldon::test::Loopback loop;
    keldon_request* r = chunked_request(loop);
    ASSERT_NE(r, nullptr);
    // This is the state after a final answer went out while the client was still waiting for the
    // interim one. The client may never send the body, so the discard gives up with ECANCELED
    // without sending the interim answer.
    r->expects_continue = 1;
    r->headers_sent = 1;
    EXPECT_EQ(keldon_request_discard_body(r), 0);
    EXPECT_EQ(keldon_error_get(), ECANCELED);
    EXPECT_EQ(r->continue_sent, 0u);
    loop.close();
}

// ---- accessors ---------------------------------------------------------------------------

TEST_F(BodyTest, CountersAndTheTargetAsReceived) {
    keldon_request* r = with_body("");
    ASSERT_NE(r, nullptr);
    r->header_bytes_sent = 120;
    r->body_bytes_sent = 30;
    uint64_t n = 7;
    // Selector 0 gives header and body bytes together, 120 + 30 = 150, and selector 1 the body
    // bytes alone.
    EXPECT_EQ(keldon_request_counters(r, 0, &n), 1);
    EXPECT_EQ(n, 150u);
    EXPECT_EQ(keldon_request_counters(r, 1, &n), 1);
    EXPECT_EQ(n, 30u);
    // A value other than 0 is put in first, to show that a failed call also writes the output and
    // does not leave the earlier number there.
    n = 7;
    EXPECT_EQ(keldon_request_counters(nullptr, 0, &n), 0);
    EXPECT_EQ(n, 0u);

    keldon_request* moved =
        keldon_request_new_internal(pool_, 0, "GET", "/first?x=1", nullptr, 0, host_, nullptr);
    ASSERT_NE(moved, nullptr);
    requests_.push_back(moved);
    // The target is changed after creation; the original must still be returned with its query
    // string.
    ASSERT_EQ(keldon_request_set_uri(moved, "/second"), 1);
    keldon_string* uri = keldon_request_original_uri(moved);
    ASSERT_NE(uri, nullptr);
    EXPECT_STREQ(keldon_string_cstr(uri), "/first?x=1");
    // The returned string carries a reference that belongs to the caller, so it has to be released
    // here.
    keldon_object_release(uri);
    EXPECT_EQ(keldon_request_original_uri(nullptr), nullptr);
    EXPECT_EQ(keldon_error_get(), EINVAL);
}

}  // namespace
