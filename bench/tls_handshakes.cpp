// New TLS connections, each a full TLS 1.3 handshake: CONNS threads each open a connection,
// shake hands without any session to resume (no cache, no tickets), ask once for PATH with
// "Connection: close", read the answer to its end and start over, for SECONDS seconds.
// wrk and h2load resume sessions, so their new-connection figures would hide the handshake.
// For bench/compare; prints the line its parser reads:
//   SUMMARY <connections/s> <bytes/s> <p99 latency in us> <errors>
//
// Usage: bench_tls_handshakes HOST PORT PATH CONNS SECONDS
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

using clock_type = std::chrono::steady_clock;

struct totals {
    std::vector<uint32_t> latencies_us;  // one per good connection
    uint64_t bytes = 0;
    uint64_t errors = 0;
};

struct target {
    sockaddr_storage address{};
    socklen_t length = 0;
    std::string request;
    clock_type::time_point end;
};

// One connection from connect to the end of the answer; false for any failure or an
// answer that is not 2xx.
bool one_connection(SSL_CTX* ctx, const target& t, uint64_t* bytes) {
    int fd = socket(t.address.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        return false;
    }
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    bool ok = false;
    SSL* ssl = nullptr;
    if (connect(fd, reinterpret_cast<const sockaddr*>(&t.address), t.length) == 0 &&
        (ssl = SSL_new(ctx)) != nullptr && SSL_set_fd(ssl, fd) == 1 &&
        SSL_set_tlsext_host_name(ssl, "localhost") == 1 && SSL_connect(ssl) == 1 &&
        SSL_write(ssl, t.request.data(), static_cast<int>(t.request.size())) ==
            static_cast<int>(t.request.size())) {
        char buf[16384];
        std::string head;
        uint64_t got = 0;
        for (;;) {
            int n = SSL_read(ssl, buf, sizeof buf);
            if (n <= 0) {
                break;
            }
            if (head.size() < 12) {
                head.append(buf, static_cast<size_t>(std::min(n, 12)));
            }
            got += static_cast<uint64_t>(n);
        }
        ok = head.size() >= 12 && head.compare(0, 5, "HTTP/") == 0 && head[9] == '2';
        *bytes += got;
    }
    if (ssl != nullptr) {
        SSL_free(ssl);
    }
    close(fd);
    ERR_clear_error();
    return ok;
}

void worker(SSL_CTX* ctx, const target* t, totals* out) {
    while (clock_type::now() < t->end) {
        auto start = clock_type::now();
        if (one_connection(ctx, *t, &out->bytes)) {
            auto us =
                std::chrono::duration_cast<std::chrono::microseconds>(clock_type::now() - start).count();
            out->latencies_us.push_back(static_cast<uint32_t>(std::min<int64_t>(us, UINT32_MAX)));
        } else {
            out->errors++;
        }
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 6) {
        std::fprintf(stderr, "usage: %s HOST PORT PATH CONNS SECONDS\n", argv[0]);
        return 2;
    }
    int conns = std::atoi(argv[4]);
    int seconds = std::atoi(argv[5]);
    if (conns < 1 || seconds < 1) {
        std::fprintf(stderr, "CONNS and SECONDS must be positive\n");
        return 2;
    }
    target t;
    addrinfo hints{};
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    if (getaddrinfo(argv[1], argv[2], &hints, &found) != 0 || found == nullptr) {
        std::fprintf(stderr, "cannot resolve %s:%s\n", argv[1], argv[2]);
        return 1;
    }
    std::memcpy(&t.address, found->ai_addr, found->ai_addrlen);
    t.length = found->ai_addrlen;
    freeaddrinfo(found);
    t.request = std::string("GET ") + argv[3] + " HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n";

    SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
    if (ctx == nullptr || SSL_CTX_set_min_proto_version(ctx, TLS1_3_VERSION) != 1) {
        std::fprintf(stderr, "no TLS 1.3 client context\n");
        return 1;
    }
    // Every connection a full handshake: nothing kept to resume.
    SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_OFF);
    SSL_CTX_set_options(ctx, SSL_OP_NO_TICKET);
    SSL_CTX_set_verify(ctx, SSL_VERIFY_NONE, nullptr);

    std::vector<totals> results(static_cast<size_t>(conns));
    std::vector<std::thread> threads;
    auto start = clock_type::now();
    t.end = start + std::chrono::seconds(seconds);
    for (int i = 0; i < conns; i++) {
        threads.emplace_back(worker, ctx, &t, &results[static_cast<size_t>(i)]);
    }
    for (auto& th : threads) {
        th.join();
    }
    double elapsed = std::chrono::duration<double>(clock_type::now() - start).count();
    std::vector<uint32_t> all;
    uint64_t bytes = 0, errors = 0;
    for (auto& r : results) {
        all.insert(all.end(), r.latencies_us.begin(), r.latencies_us.end());
        bytes += r.bytes;
        errors += r.errors;
    }
    uint32_t p99 = 0;
    if (!all.empty()) {
        size_t k = all.size() * 99 / 100;
        std::nth_element(all.begin(), all.begin() + static_cast<ptrdiff_t>(k), all.end());
        p99 = all[k];
    }
    std::printf("SUMMARY %.1f %.1f %u %llu\n", static_cast<double>(all.size()) / elapsed,
                static_cast<double>(bytes) / elapsed, p99, static_cast<unsigned long long>(errors));
    SSL_CTX_free(ctx);
    return 0;
}
