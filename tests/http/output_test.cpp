/*
 * Drives response output from the bare stage chain up to real sockets and HTTP/2 streams. The
 * first tests build a chain by hand from small stages that follow the buffer protocol: a stage
 * reads stage_in, fills stage_out and sets its input data to null once it has consumed it. Later
 * tests write through keldon_request_write_raw and look at what comes out at the far end: captured
 * pieces, bytes at a loopback peer, or calls into replaced HTTP/2 routines. The hand-made stages
 * and routines report through global pointers, so a test must set these before it runs any output.
 */
#include "http/output.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "http/detail/output.h"
#include "http/response.h"
#include "runtime/array.h"
#include "tests/http/engine_support.h"

namespace {

using keldon::test::dechunk;
using keldon::test::EngineTest;
using keldon::test::Loopback;

// The length with all bits set, which the tests pass together with KELDON_OUT_END to mark the end
// of the body.
constexpr uint64_t kEnd = ~uint64_t{0};

// ---- the chain on its own lists --------------------------------------------------------

// What the last stage of a hand-built chain received, and switches for the stages.
struct Sink {
    std::vector<std::string> got;
    // While this is above zero, pass counts it down and answers 2, which restarts the chain.
    int restarts_left = 0;
    // When not zero, pass returns this instead of 1 after handing its data on.
    int fail_with = 0;
    int first_stage_calls = 0;
};
// Points at the sink of the running test, because the stages get no argument of their own to carry
// it. ChainTest::SetUp sets it.
Sink* sink;

// Hands every input on twice: once unconsumed, then again consumed.
int twice(void*, void* second) noexcept {
    auto* c = static_cast<keldon_output_chain*>(second);
    sink->first_stage_calls++;
    // With no input there is nothing to repeat, so the output is cleared and the stage is done in
    // one call.
    if (c->stage_in->data == nullptr) {
        c->stage_out->data = nullptr;
        c->stage_out->length = 0;
        return 1;
    }
    // The scratch field of the output buffer carries state between calls: null on the first, the
    // chain's address as a plain marker on the second. It is set back to null then, so the next
    // input starts afresh.
    bool second_time = c->stage_out->scratch != nullptr;
    c->stage_out->data = c->stage_in->data;
    c->stage_out->length = c->stage_in->length;
    c->stage_out->scratch = second_time ? nullptr : c;
    // Leaving the input in place on the first call tells the chain that more is to come, and it
    // calls this stage again once the later ones have run. Clearing it says the input is used up.
    if (second_time) {
        c->stage_in->data = nullptr;
    }
    return 1;
}

// Passes its input on; may first ask for the chain to start again, leaving it untouched.
int pass(void*, void* second) noexcept {
    auto* c = static_cast<keldon_output_chain*>(second);
    // Returns before touching either buffer, so the input is still there when the chain comes
    // round again.
    if (sink->restarts_left > 0) {
        sink->restarts_left--;
        return 2;
    }
    c->stage_out->data = c->stage_in->data;
    c->stage_out->length = c->stage_in->length;
    c->stage_in->data = nullptr;
    // A failing result is returned only after the output was filled, so the tests can see that
    // such data goes no further.
    return sink->fail_with != 0 ? sink->fail_with : 1;
}

// Plays the last stage: stores a copy of any bytes, takes its input and leaves no output behind.
// Empty input is accepted without being recorded.
int collect(void*, void* second) noexcept {
    auto* c = static_cast<keldon_output_chain*>(second);
    if (c->stage_in->data != nullptr && c->stage_in->length > 0) {
        sink->got.emplace_back(c->stage_in->data, static_cast<size_t>(c->stage_in->length));
    }
    c->stage_in->data = nullptr;
    c->stage_out->data = nullptr;
    return 1;
}

class ChainTest : public keldon::test::PoolTest {
protected:
    void SetUp() override {
        // Comes first because the lists and the vector below are made from pool_, and TearDown
        // releases them before the base class for the same reason.
        PoolTest::SetUp();
        sink = &sink_;
        host_list_ = keldon_hooks_new(pool_, 0);
        server_list_ = keldon_hooks_new(pool_, 0);
        stages_ = keldon_vector_new(pool_, 0, sizeof(keldon_outbuf), nullptr, nullptr);
        ASSERT_TRUE(host_list_ && server_list_ && stages_);
    }
    void TearDown() override {
        keldon_object_release(host_list_);
        keldon_object_release(server_list_);
        keldon_object_release(stages_);
        PoolTest::TearDown();
    }
    // Runs both lists over one text. Null stands for a run without input and gets length 0, as
    // strlen must not be given a null pointer.
    int run(const char* data) {
        keldon_output_chain chain{};
        chain.stages = stages_;
        chain.input.data = data;
        chain.input.length = data != nullptr ? static_cast<int32_t>(std::strlen(data)) : 0;
        return keldon_output_chain_run(host_list_, server_list_, nullptr, &chain);
    }
    Sink sink_;
    keldon_hooks* host_list_ = nullptr;
    keldon_hooks* server_list_ = nullptr;
    keldon_vector* stages_ = nullptr;
};

TEST_F(ChainTest, StageEmittingTwoBuffersIsCalledAgainAfterLaterStagesTookTheFirst) {
    keldon_hooks_add(host_list_, nullptr, 1, twice);
    keldon_hooks_add(server_list_, nullptr, 1, pass);
    // Priority 0 places collect after pass, which has 1, so the order is twice, pass, collect. The
    // first "abc" reaches collect before twice is called for the second, and three stages leave
    // three buffers in the vector.
    keldon_hooks_add(server_list_, nullptr, 0, collect);
    EXPECT_EQ(run("abc"), 1);
    EXPECT_EQ(sink_.got, (std::vector<std::string>{"abc", "abc"}));
    EXPECT_EQ(keldon_vector_count(stages_), 3u) << "one buffer per stage";
}

TEST_F(ChainTest, HostStagesRunBeforeServerStages) {
    // Registered on the server list first and with the higher priority, still later.
    keldon_hooks_add(server_list_, nullptr, KELDON_HOOK_FIRST, collect);
    keldon_hooks_add(host_list_, nullptr, KELDON_HOOK_LAST, twice);
    EXPECT_EQ(run("x"), 1);
    // Two deliveries are possible only if twice ran ahead of collect; the other way round collect
    // would have taken the "x" once.
    EXPECT_EQ(sink_.got.size(), 2u);
}

TEST_F(ChainTest, ResultsOfStages) {
    struct Case {
        const char* name;
        int restarts;
        int fail_with;
        int expected;
        size_t delivered;
    };
    // With two restarts pass answers 2 twice and hands the data on at its third call, so it
    // arrives once. With 4 or 3 the run stops at pass and collect never sees the data.
    const Case cases[] = {
        {"restart goes back to the first stage", 2, 0, 1, 1},
        {"4 fails the write", 0, 4, 4, 0},
        {"3 is returned", 0, 3, 3, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        keldon_hooks* h = keldon_hooks_new(pool_, 0);
        keldon_hooks* s = keldon_hooks_new(pool_, 0);
        keldon_hooks_add(h, nullptr, 1, pass);
        keldon_hooks_add(s, nullptr, 1, collect);
        // Assigns to the same object, so the global pointer set in SetUp stays valid.
        sink_ = Sink{};
        sink_.restarts_left = c.restarts;
        sink_.fail_with = c.fail_with;
        keldon_output_chain chain{};
        chain.stages = stages_;
        chain.input.data = "data";
        chain.input.length = 4;
        EXPECT_EQ(keldon_output_chain_run(h, s, nullptr, &chain), c.expected);
        EXPECT_EQ(sink_.got.size(), c.delivered);
        keldon_object_release(h);
        keldon_object_release(s);
    }
}

int answer_zero(void*, void*) noexcept {
    return 0;
}

// A 0 also ends the run and comes back as 0, distinct from the 1 of a completed run.
TEST_F(ChainTest, ZeroFromAStageFailsTheRun) {
    keldon_hooks_add(server_list_, nullptr, 1, answer_zero);
    EXPECT_EQ(run("x"), 0);
}

TEST_F(ChainTest, EmptyInputStillRunsEveryStageOnce) {
    keldon_hooks_add(host_list_, nullptr, 1, twice);
    keldon_hooks_add(server_list_, nullptr, 1, collect);
    EXPECT_EQ(run(nullptr), 1);
    // Called exactly once: the stages run even without data, but a stage that leaves no input
    // pending is not called again.
    EXPECT_EQ(sink_.first_stage_calls, 1);
    EXPECT_TRUE(sink_.got.empty());
}

TEST_F(ChainTest, MissingListsAndChain) {
    keldon_hooks_add(server_list_, nullptr, 1, collect);
    keldon_output_chain chain{};
    chain.stages = stages_;
    chain.input.data = "z";
    chain.input.length = 1;
    // A null list is allowed and simply adds no stages. A null chain is an error and gives -1 with
    // EINVAL.
    EXPECT_EQ(keldon_output_chain_run(nullptr, server_list_, nullptr, &chain), 1);
    EXPECT_EQ(sink_.got, (std::vector<std::string>{"z"}));
    keldon_error_set(0);
    EXPECT_EQ(keldon_output_chain_run(host_list_, server_list_, nullptr, nullptr), -1);
    EXPECT_EQ(keldon_error_get(), EINVAL);
    keldon_error_set(0);
    EXPECT_EQ(keldon_host_output_run(nullptr, nullptr, nullptr, &chain), -1);
    EXPECT_EQ(keldon_error_get(), EINVAL);
}

// ---- chunk framing and the output buffer ----------------------------------------------

class OutputTest : public EngineTest {
protected:
    // capture() follows the base setup; from then on the tests read from captured_ what has passed
    // through the chain.
    void SetUp() override {
        EngineTest::SetUp();
        capture();
    }
};

TEST_F(OutputTest, ChunkedBodyOfHello) {
    keldon_request* r = request();
    // The flags are set by hand so that the bytes count as body; before the head is sent the chunk
    // filter leaves them alone.
    r->headers_sent = 1;
    r->chunked = 1;
    ASSERT_EQ(keldon_request_write_raw(r, "hello", 5), 1);
    ASSERT_EQ(keldon_request_write_raw(r, KELDON_OUT_END, kEnd), 1);
    // One write turns into three pieces, the size line, the data and a line break. The end mark
    // adds the zero-size chunk that closes the body.
    EXPECT_EQ(captured_.pieces, (std::vector<std::string>{"5\r\n", "hello", "\r\n", "0\r\n\r\n"}));
    EXPECT_EQ(captured_.ends, 1) << "the end mark still reaches later stages";
    bool last = false;
    EXPECT_EQ(dechunk(captured_.bytes(), &last), "hello");
    EXPECT_TRUE(last);
}

TEST_F(OutputTest, ChunkSizesAreHexadecimal) {
    keldon_request* r = request();
    r->headers_sent = 1;
    r->chunked = 1;
    std::string big(300, 'q');
    ASSERT_EQ(keldon_request_write_raw(r, big.data(), big.size()), 1);
    ASSERT_EQ(keldon_request_write_raw(r, "ab", 2), 1);
    ASSERT_EQ(keldon_request_write_raw(r, KELDON_OUT_END, kEnd), 1);
    ASSERT_GE(captured_.pieces.size(), 1u);
    // 300 is 0x12c, as 1*256 + 2*16 + 12, so a decimal size line would show here.
    EXPECT_EQ(captured_.pieces[0], "12c\r\n");
    EXPECT_EQ(dechunk(captured_.bytes()), big + "ab");
}

TEST_F(OutputTest, ChunkFilterPassesThroughWhenNotFraming) {
    struct Case {
        const char* name;
        uint32_t headers_sent, chunked, chunking_allowed, no_body;
    };
    // Framing needs 1, 1, 1, 0 in these columns. Each row changes just one of them, so each
    // condition is shown to be enough to turn framing off.
    const Case cases[] = {
        {"HTTP/1.0 response, not chunked", 1, 0, 1, 0},
        {"status line and headers themselves", 0, 1, 1, 0},
        {"chunking not allowed", 1, 1, 0, 0},
        {"response without body", 1, 1, 1, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        captured_ = {};
        keldon_request* r = request();
        r->headers_sent = c.headers_sent;
        r->chunked = c.chunked;
        r->chunking_allowed = c.chunking_allowed;
        r->no_body = c.no_body;
        ASSERT_EQ(keldon_request_write_raw(r, "hello", 5), 1);
        ASSERT_EQ(keldon_request_write_raw(r, KELDON_OUT_END, kEnd), 1);
        EXPECT_EQ(captured_.pieces, (std::vector<std::string>{"hello"}));
        EXPECT_EQ(captured_.ends, 1);
    }
}

TEST_F(OutputTest, EmptyWriteSendsNothing) {
    keldon_request* r = request();
    r->headers_sent = 1;
    r->chunked = 1;
    // A chunk of size 0 would be "0\r\n\r\n" and end the body early, so an empty write must not
    // reach the framing at all. A null pointer with a length above zero is refused instead.
    EXPECT_EQ(keldon_request_write_raw(r, nullptr, 0), 1);
    EXPECT_EQ(keldon_request_write_raw(r, "", 0), 1);
    EXPECT_TRUE(captured_.pieces.empty()) << "an empty write must not become a last chunk";
    keldon_error_set(0);
    EXPECT_EQ(keldon_request_write_raw(r, nullptr, 3), 0);
    EXPECT_EQ(keldon_error_get(), EINVAL);
}

TEST_F(OutputTest, OutputBufferCollectsSmallWrites) {
    keldon_request* r = request();
    r->headers_sent = 1;
    // With 8192 bytes the first two writes fill 6000 and are held. The third would make 9000, so
    // the 6000 go out as one piece and the third write waits in the emptied buffer until the end
    // mark.
    ASSERT_EQ(keldon_response_set_output_buffer(r, 8192), 1);
    std::string a(3000, 'a');
    std::string b(3000, 'b');
    std::string c(3000, 'c');
    ASSERT_EQ(keldon_request_write_raw(r, a.data(), a.size()), 1);
    ASSERT_EQ(keldon_request_write_raw(r, b.data(), b.size()), 1);
    EXPECT_EQ(captured_.calls, 0) << "nothing reaches the chain yet";
    ASSERT_EQ(keldon_request_write_raw(r, c.data(), c.size()), 1);
    EXPECT_EQ(captured_.pieces, (std::vector<std::string>{a + b})) << "the third write would overflow";
    ASSERT_EQ(keldon_request_write_raw(r, KELDON_OUT_END, kEnd), 1);
    EXPECT_EQ(captured_.pieces, (std::vector<std::string>{a + b, c}));
    EXPECT_EQ(captured_.ends, 1);
}

TEST_F(OutputTest, WriteLargerThanTheBufferGoesAtOnceAfterTheHeldBytes) {
    keldon_request* r = request();
    r->headers_sent = 1;
    ASSERT_EQ(keldon_response_set_output_buffer(r, 8192), 1);
    std::string big(10000, 'z');
    ASSERT_EQ(keldon_request_write_raw(r, "small", 5), 1);
    ASSERT_EQ(keldon_request_write_raw(r, big.data(), big.size()), 1);
    // 10000 bytes can never fit into 8192, so they skip the buffer, but only after the held bytes
    // have left, which keeps the order of the body.
    EXPECT_EQ(captured_.pieces, (std::vector<std::string>{"small", big}));
}

// The head and the body share the buffer, yet only the body may be framed. If the held head were
// sent as a chunk, the output would start with a size line instead of the status line.
TEST_F(OutputTest, HeadHeldInTheOutputBufferLeavesUnframed) {
    keldon_request* r = request();
    r->minor = 1;
    r->major = 1;
    keldon_request_set_status(r, 200);
    ASSERT_EQ(keldon_response_set_output_buffer(r, 8192), 1);
    ASSERT_EQ(keldon_response_write(r, "hello", 5), 1);
    ASSERT_EQ(keldon_response_finish(r), 1);
    std::string all = captured_.bytes();
    ASSERT_EQ(all.compare(0, 15, "HTTP/1.1 200 OK"), 0) << all;
    size_t body = all.find("\r\n\r\n");
    ASSERT_NE(body, std::string::npos);
    EXPECT_NE(all.substr(0, body).find("Transfer-Encoding: Chunked"), std::string::npos) << all;
    // The 4 skips the blank line that ends the head; what follows must decode as chunks.
    EXPECT_EQ(dechunk(all.substr(body + 4)), "hello");
}

TEST_F(OutputTest, DroppingTheOutputBufferKeepsHeldBytes) {
    keldon_request* r = request();
    ASSERT_EQ(keldon_response_set_output_buffer(r, 1024), 1);
    // An interim response written before the head sits in the buffer.
    ASSERT_EQ(keldon_request_write_raw(r, "HTTP/1.1 100 Continue\r\n\r\n", 25), 1);
    EXPECT_TRUE(captured_.pieces.empty());
    // Size 0 removes the buffer. What it held is sent first, otherwise the interim response would
    // be lost.
    ASSERT_EQ(keldon_response_set_output_buffer(r, 0), 1);
    EXPECT_EQ(captured_.bytes(), "HTTP/1.1 100 Continue\r\n\r\n");
    EXPECT_EQ(captured_.ends, 0) << "before the head no end of data is passed";
    EXPECT_EQ(r->out_buffer, nullptr);
}

TEST_F(OutputTest, ChangingTheBufferAfterTheHeadEndsTheBody) {
    keldon_request* r = request();
    r->headers_sent = 1;
    ASSERT_EQ(keldon_response_set_output_buffer(r, 1024), 1);
    ASSERT_EQ(keldon_request_write_raw(r, "held", 4), 1);
    // With the head already out, replacing the buffer sends the held bytes and also passes the end
    // mark, unlike the test above where headers_sent was 0. The new buffer starts empty.
    ASSERT_EQ(keldon_response_set_output_buffer(r, 2048), 1);
    EXPECT_EQ(captured_.pieces, (std::vector<std::string>{"held"}));
    EXPECT_EQ(captured_.ends, 1);
    EXPECT_EQ(r->out_capacity, 2048u);
    EXPECT_EQ(r->out_fill, 0u);
}

TEST_F(OutputTest, FailingOutputStageFailsTheWrite) {
    keldon_request* r = request();
    r->headers_sent = 1;
    r->chunked = 1;
    // The first call to the capturing stage fails, while "abc" and its closing line break are
    // still waiting behind the size line.
    captured_.fail_at_call = 1;
    EXPECT_EQ(keldon_request_write_raw(r, "abc", 3), 0);
    // A later write must not find pieces of the failed one in the stage buffers.
    captured_.fail_at_call = 0;
    captured_.pieces.clear();
    // Framing is switched off so that "def" is the one piece expected and a leftover would stand
    // out.
    r->chunked = 0;
    EXPECT_EQ(keldon_request_write_raw(r, "def", 3), 1);
    EXPECT_EQ(captured_.pieces, (std::vector<std::string>{"def"}));
}

// ---- the socket stage --------------------------------------------------------------

class SocketStageTest : public EngineTest {
protected:
    void SetUp() override {
        EngineTest::SetUp();
        ASSERT_TRUE(link_.open(pool_, server_));
    }
    void TearDown() override {
        // The requests hold a pointer to the connection, so they are released before the link is
        // closed. The list is then cleared so that no released pointers stay in it.
        for (keldon_request* r : requests_) {
            keldon_object_release(r);
        }
        requests_.clear();
        link_.close();
        EngineTest::TearDown();
    }
    Loopback link_;
};

TEST_F(SocketStageTest, WritesReachThePeerAndAreCounted) {
    keldon_request* r = request("GET", "/", link_.conn);
    ASSERT_EQ(r->conn, link_.conn);
    ASSERT_EQ(keldon_request_write_raw(r, "HEAD\r\n\r\n", 8), 1);
    r->headers_sent = 1;
    ASSERT_EQ(keldon_request_write_raw(r, "body", 4), 1);
    ASSERT_EQ(keldon_request_write_raw(r, KELDON_OUT_END, kEnd), 1);
    EXPECT_EQ(link_.client.read_n(12), "HEAD\r\n\r\nbody");
    // The headers_sent flag at the time of the write decides which counter grows: 8 bytes before
    // it is set, 4 after. The end mark adds none without framing, so the connection has written
    // 12.
    EXPECT_EQ(r->header_bytes_sent, 8u);
    EXPECT_EQ(r->body_bytes_sent, 4u);
    EXPECT_EQ(keldon_conn_bytes_written(link_.conn), 12);
}

TEST_F(SocketStageTest, ChunkedBodyOnTheWire) {
    keldon_request* r = request("GET", "/", link_.conn);
    r->headers_sent = 1;
    r->chunked = 1;
    ASSERT_EQ(keldon_request_write_raw(r, "hello", 5), 1);
    ASSERT_EQ(keldon_request_write_raw(r, KELDON_OUT_END, kEnd), 1);
    EXPECT_EQ(link_.client.read_n(15), "5\r\nhello\r\n0\r\n\r\n");
    // Framing counts as body: 3 for the size line, 5 for the data, 2 for the line break and 5 for
    // the last chunk make 15.
    EXPECT_EQ(r->body_bytes_sent, 15u);
}

TEST_F(SocketStageTest, FailedSocketWriteFailsTheWrite) {
    keldon_request* r = request("GET", "/", link_.conn);
    link_.break_server_side();
    keldon_error_set(0);
    EXPECT_EQ(keldon_request_write_raw(r, "lost", 4), 0);
    EXPECT_NE(keldon_error_get(), 0);
    EXPECT_EQ(keldon_conn_is_alive(link_.conn), 0) << "a failed write ends the connection";
    // headers_sent is still 0, so the bytes would have counted as header; a failed write must not
    // be counted.
    EXPECT_EQ(r->header_bytes_sent, 0u);
}

TEST_F(SocketStageTest, RequestWithoutConnectionHasNowhereToWrite) {
    keldon_request* r = request();
    keldon_error_set(0);
    EXPECT_EQ(keldon_request_write_raw(r, "x", 1), 0);
    EXPECT_EQ(keldon_error_get(), ENOTCONN);
}

// ---- HTTP/2 streams ------------------------------------------------------------------

struct H2Record {
    int heads = 0;
    std::string body;
    bool fail_write = false;
};
// Set by the test before it installs the routines below, which find their record only through this
// pointer.
H2Record* h2_record;

int h2_send_headers(keldon_h2_stream*) noexcept {
    h2_record->heads++;
    return 1;
}

// Returns the number of bytes taken, or -1 when the test asks for a failure.
int64_t h2_stream_write(keldon_h2_stream*, const void* bytes, uint64_t n) noexcept {
    if (h2_record->fail_write) {
        return -1;
    }
    h2_record->body.append(static_cast<const char*>(bytes), n);
    return static_cast<int64_t>(n);
}

TEST_F(EngineTest, StreamRequestsWriteThroughTheSessionLayer) {
    H2Record rec;
    h2_record = &rec;
    // The routines are called through this table. It is static, so it outlives the pointer handed
    // to set_h2_output.
    static const keldon::detail::h2_output_routines routines = {h2_send_headers, h2_stream_write};
    keldon_request* r = request();
    // Gives the request a non-null, aligned stream pointer, which is enough to choose the HTTP/2
    // route; the two routines above never look behind it.
    alignas(8) char stream_stand_in[8];
    r->h2_stream = reinterpret_cast<keldon_h2_stream*>(stream_stand_in);
    r->chunked = 0;

    // Without installed routines a stream request cannot be written, and ENOSYS says so.
    keldon::detail::set_h2_output(nullptr);
    keldon_error_set(0);
    EXPECT_EQ(keldon_request_write_raw(r, "x", 1), 0);
    EXPECT_EQ(keldon_error_get(), ENOSYS);

    keldon::detail::set_h2_output(&routines);
    ASSERT_EQ(keldon_request_write_raw(r, "abc", 3), 1);
    ASSERT_EQ(keldon_request_write_raw(r, "de", 2), 1);
    EXPECT_EQ(rec.heads, 1) << "the head goes once, before the first bytes";
    EXPECT_EQ(r->headers_sent, 1u);
    EXPECT_EQ(rec.body, "abcde");
    EXPECT_EQ(r->body_bytes_sent, 5u);
    rec.fail_write = true;
    EXPECT_EQ(keldon_request_write_raw(r, "f", 1), 0);
    // Both are cleared before the test returns: the routines are global and would reach later
    // tests, and the stream pointer refers to a local array that is about to go.
    keldon::detail::set_h2_output(nullptr);
    r->h2_stream = nullptr;
}

}  // namespace
