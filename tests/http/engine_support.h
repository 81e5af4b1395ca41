// Shared pieces of the host, output and response tests: a server with one host, a
// capture stage that collects what reaches the output ahead of the socket write, a real
// loopback connection whose thread waits until the test is done, and a small parser
// for what the client receives.
#pragma once

#include <gtest/gtest.h>

#include <strings.h>

#include <condition_variable>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "http/conn.h"
#include "http/host.h"
#include "http/output.h"
#include "http/request.h"
#include "http/server.h"
#include "http/socket.h"
#include "runtime/context.h"
#include "runtime/thread.h"
#include "tests/http/conn_support.h"
#include "tests/support/pool_fixture.h"

namespace keldon::test {

// What the output chain delivered for one request: each buffer as it arrived at the
// capture stage, and whether the end-of-data mark came.
struct Captured {
    std::vector<std::string> pieces;
    int ends = 0;
    int calls = 0;
    int fail_at_call = 0;  // 1-based call number answered with 0 (0: never)
    std::string bytes() const {
        std::string all;
        for (const std::string& p : pieces) {
            all += p;
        }
        return all;
    }
};

// A server phase-3 stage ahead of the socket write: records its input in the request's
// user data (a Captured) and consumes it, so nothing reaches the socket stage; requests
// without a Captured pass through to the socket.
inline int capture_stage(void* first, void* second) noexcept {
    auto* r = static_cast<keldon_request*>(first);
    auto* c = static_cast<keldon_output_chain*>(second);
    auto* cap = static_cast<Captured*>(r->data);
    if (cap == nullptr) {
        // Not watched: on to the socket stage.
        c->stage_out->data = c->stage_in->data;
        c->stage_out->length = c->stage_in->length;
        c->stage_in->data = nullptr;
        return 1;
    }
    c->stage_out->data = nullptr;
    c->stage_out->length = 0;
    cap->calls++;
    if (cap->fail_at_call != 0 && cap->calls == cap->fail_at_call) {
        return 0;
    }
    if (c->stage_in->data != nullptr) {
        if (c->stage_in->length == KELDON_OUT_END_LENGTH) {
            cap->ends++;
        } else if (c->stage_in->length > 0) {
            cap->pieces.emplace_back(c->stage_in->data, static_cast<size_t>(c->stage_in->length));
        }
    }
    c->stage_in->data = nullptr;
    return 1;
}

// A server with one nameless host on port 8080 rooted at /tmp; requests made by
// request() have no connection and write into `captured`.
class EngineTest : public PoolTest {
protected:
    void SetUp() override {
        PoolTest::SetUp();
        static bool initialised = keldon_init() != 0;
        ASSERT_TRUE(initialised);
        server_ = keldon_httpd_new(pool_, KELDON_OBJ_OWN_MUTEX, 10);
        ASSERT_NE(server_, nullptr);
        ASSERT_EQ(keldon_httpd_set_software(server_, "Test/1.0"), 1);
        host_ = keldon_host_new(pool_, 0, nullptr, 8080, nullptr, "/tmp");
        ASSERT_NE(host_, nullptr);
        ASSERT_EQ(keldon_httpd_add_host(server_, host_), 1);
    }
    void TearDown() override {
        for (keldon_request* r : requests_) {
            keldon_object_release(r);
        }
        if (host_ != nullptr) {
            keldon_object_release(host_);
        }
        if (server_ != nullptr) {
            keldon_object_release(server_);
        }
        PoolTest::TearDown();
    }
    void capture() {
        ASSERT_EQ(keldon_httpd_add_hook(server_, KELDON_SPHASE_OUTPUT, KELDON_HOOK_FIRST, capture_stage), 1);
    }
    // An HTTP/1.1 request as a keep-alive client sends it, without a connection.
    keldon_request* request(const char* method = "GET", const char* uri = "/", keldon_conn* conn = nullptr) {
        keldon_request* r = keldon_request_new_internal(pool_, 0, method, uri, nullptr, 0, host_, conn);
        EXPECT_NE(r, nullptr);
        if (r != nullptr) {
            r->keepalive_requested = 1;
            r->keepalive_allowed = 1;
            r->data = &captured_;
            requests_.push_back(r);
        }
        return r;
    }
    keldon_httpd* server_ = nullptr;
    keldon_host* host_ = nullptr;
    Captured captured_;
    std::vector<keldon_request*> requests_;
};

// A connection accepted from a real loopback client; its thread waits in the entry
// routine until close() so that the test thread can write through it.
class Loopback {
public:
    bool open(keldon_mempool* pool, keldon_httpd* server) {
        listening_ = keldon_socket_new(pool, 0);
        keldon_ipaddr lo{};
        keldon_ipaddr_set_v4(&lo, 127, 0, 0, 1);
        uint16_t port = 0;
        keldon_ipaddr bound{};
        if (listening_ == nullptr || !keldon_socket_bind(listening_, &lo, 0) ||
            !keldon_socket_listen(listening_) ||
            !keldon_os_socket_local_address(&listening_->os, &bound, &port) ||
            !client.connect("127.0.0.1", port)) {
            return false;
        }
        keldon_socket_set_timeout(listening_, 5000);
        accepted_ = keldon_socket_accept(pool, listening_);
        if (accepted_ == nullptr) {
            return false;
        }
        conn = keldon_conn_new(pool, 0, server, accepted_, &lo, port, &accepted_->peer, accepted_->peer_port,
                               nullptr, nullptr, wait_entry, this, 1);
        return conn != nullptr;
    }
    void close() {
        {
            std::lock_guard<std::mutex> hold(m_);
            done_ = true;
        }
        cv_.notify_all();
        if (conn != nullptr) {
            // The connection thread still uses the record until it has ended.
            while (keldon_conn_is_active(conn)) {
                keldon_sleep_ms(5);
            }
            keldon_object_release(conn);
            conn = nullptr;
        }
        if (accepted_ != nullptr) {
            keldon_object_release(accepted_);
            accepted_ = nullptr;
        }
        if (listening_ != nullptr) {
            keldon_object_release(listening_);
            listening_ = nullptr;
        }
    }
    ~Loopback() { close(); }

    // Shuts the server side down: the client sees the end, the next write through the connection fails.
    void break_server_side() { keldon_socket_shutdown(accepted_); }

    Client client;
    keldon_conn* conn = nullptr;

private:
    static void wait_entry(keldon_conn* c) noexcept {
        auto* self = static_cast<Loopback*>(c->data);
        std::unique_lock<std::mutex> hold(self->m_);
        self->cv_.wait(hold, [self] { return self->done_; });
    }
    keldon_socket* listening_ = nullptr;
    keldon_socket* accepted_ = nullptr;
    std::mutex m_;
    std::condition_variable cv_;
    bool done_ = false;
};

// A response split into its parts.
struct Response {
    std::string status_line;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    bool complete = false;  // the head ended with an empty line

    int count(std::string_view name) const {
        int n = 0;
        for (const auto& h : headers) {
            n += strcasecmp(h.first.c_str(), std::string(name).c_str()) == 0;
        }
        return n;
    }
    std::string header(std::string_view name) const {
        for (const auto& h : headers) {
            if (strcasecmp(h.first.c_str(), std::string(name).c_str()) == 0) {
                return h.second;
            }
        }
        return "<none>";
    }
};

inline Response parse_response(const std::string& raw) {
    Response r;
    size_t end = raw.find("\r\n\r\n");
    if (end == std::string::npos) {
        r.body = raw;
        return r;
    }
    r.complete = true;
    std::string head = raw.substr(0, end + 2);
    r.body = raw.substr(end + 4);
    size_t pos = head.find("\r\n");
    r.status_line = head.substr(0, pos);
    pos += 2;
    while (pos < head.size()) {
        size_t eol = head.find("\r\n", pos);
        std::string line = head.substr(pos, eol - pos);
        size_t colon = line.find(": ");
        r.headers.emplace_back(line.substr(0, colon),
                               colon == std::string::npos ? "" : line.substr(colon + 2));
        pos = eol + 2;
    }
    return r;
}

// The data of a chunked body, or "<bad framing>" when it is not well formed; *last is set
// when the last chunk ("0") closed it.
inline std::string dechunk(const std::string& body, bool* last = nullptr) {
    std::string out;
    size_t pos = 0;
    if (last != nullptr) {
        *last = false;
    }
    while (pos < body.size()) {
        size_t eol = body.find("\r\n", pos);
        if (eol == std::string::npos) {
            return "<bad framing>";
        }
        size_t n = std::stoul(body.substr(pos, eol - pos), nullptr, 16);
        pos = eol + 2;
        if (n == 0) {
            if (body.compare(pos, 2, "\r\n") != 0) {
                return "<bad framing>";
            }
            if (last != nullptr) {
                *last = pos + 2 == body.size();
            }
            return out;
        }
        if (pos + n + 2 > body.size() || body.compare(pos + n, 2, "\r\n") != 0) {
            return "<bad framing>";
        }
        out += body.substr(pos, n);
        pos += n + 2;
    }
    return "<bad framing>";
}

}  // namespace keldon::test
