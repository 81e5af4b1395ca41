// Reading request bodies: in pieces up to the Content-Length, from memory or from the
// connection, with the interim "100 Continue" before the first read.
#include "http/body.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <string>

#include "http/request.h"
#include "runtime/context.h"
#include "tests/http/engine_support.h"

namespace {

using keldon::test::EngineTest;

class BodyTest : public EngineTest {
protected:
    // An internal request holding the body in memory.
    keldon_request* with_body(const std::string& body) {
        keldon_request* r =
            keldon_request_new_internal(pool_, 0, "POST", "/", body.data(), body.size(), host_, nullptr);
        EXPECT_NE(r, nullptr);
        if (r != nullptr) {
            r->data = &captured_;
            requests_.push_back(r);
        }
        return r;
    }
    // Reads with pieces of the given size to the end; the sizes read, -1 for a failure.
    static std::vector<int64_t> read_all(keldon_request* r, uint64_t piece, std::string* out) {
        std::vector<int64_t> sizes;
        char buf[64];
        for (int i = 0; i < 20; ++i) {
            int64_t n = keldon_request_read(r, buf, piece);
            sizes.push_back(n);
            if (n <= 0) {
                break;
            }
            out->append(buf, static_cast<size_t>(n));
        }
        return sizes;
    }
};

TEST_F(BodyTest, ReadsInPiecesUpToTheLength) {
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
        if (c.length >= 0) {
            r->content_length = static_cast<uint64_t>(c.length);
        }
        std::string got;
        EXPECT_EQ(read_all(r, c.piece, &got), c.sizes);
        EXPECT_EQ(got, c.read);
        EXPECT_EQ(r->body_consumed, c.read.size());
    }
}

TEST_F(BodyTest, RefusesNullArgumentsAndHasNoBodyWithoutSource) {
    char buf[4];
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
    EXPECT_EQ(keldon_request_read(bare, buf, sizeof buf), 0);
}

TEST_F(BodyTest, ContinueGoesOutOnceBeforeTheFirstRead) {
    capture();
    keldon_request* r = with_body("hello");
    ASSERT_NE(r, nullptr);
    r->expects_continue = 1;
    EXPECT_EQ(captured_.bytes(), "");
    char buf[2];
    EXPECT_EQ(keldon_request_read(r, buf, sizeof buf), 2);
    EXPECT_EQ(captured_.bytes(), "HTTP/1.1 100 Continue\r\n\r\n");
    std::string rest;
    read_all(r, sizeof buf, &rest);
    EXPECT_EQ(rest, "llo");
    EXPECT_EQ(captured_.bytes(), "HTTP/1.1 100 Continue\r\n\r\n");
    EXPECT_EQ(r->continue_sent, 1u);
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
    ASSERT_TRUE(loop.client.send("0123456789abEXTRA"));
    std::string got;
    std::vector<int64_t> sizes = read_all(r, 5, &got);
    EXPECT_EQ(got, "0123456789ab");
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
    loop.client.shutdown_write();
    std::string got;
    std::vector<int64_t> sizes = read_all(r, 16, &got);
    // What came is handed out; the missing rest is a failure, never the end of the body.
    EXPECT_EQ(got, "0123");
    EXPECT_EQ(sizes.back(), -1);
    EXPECT_EQ(keldon_error_get(), EPIPE);
    loop.close();
}

}  // namespace
