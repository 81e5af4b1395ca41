// Shared pieces of the engine's fuzz entries: one process-wide server with a host rooted
// at a small folder of its own, and connections whose peer is the fuzz input, written
// over a socket pair and then ended, so that every read of the engine sees the input and
// then the end of the stream, never a wait for the network.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "http/conn.h"
#include "http/host.h"
#include "http/ip.h"
#include "http/server.h"
#include "http/socket.h"
#include "runtime/context.h"
#include "runtime/mempool.h"
#include "runtime/object.h"
#include "runtime/thread.h"

namespace keldon::fuzz {

inline void check(bool ok) {
    if (!ok) {
        std::abort();
    }
}

// The port of the host and of every connection made here.
inline constexpr uint16_t kPort = 8080;

struct world {
    keldon_mempool* pool = nullptr;
    keldon_httpd* server = nullptr;
    keldon_host* host = nullptr;
    std::string root;
};

// Made once: the server (short time-outs, a small line buffer so that long lines reach
// their limits) and its host, serving a folder with one file.
inline world& the_world() {
    static world w = [] {
        world made;
        check(keldon_init() != 0 && keldon_thread_context_ensure() != 0);
        made.pool = keldon_mempool_new(nullptr, 0, KELDON_OBJ_OWN_MUTEX);
        check(made.pool != nullptr);
        // The folder goes with the process: libFuzzer ends its runs through exit. Kept in
        // a buffer of its own, which outlives the world's destruction.
        static char folder[] = "/tmp/keldon-fuzz-XXXXXX";
        static char file[sizeof folder + 6];
        check(::mkdtemp(folder) != nullptr);
        std::snprintf(file, sizeof file, "%s/a.txt", folder);
        check(std::atexit([] {
                  ::unlink(file);
                  ::rmdir(folder);
              }) == 0);
        made.root = folder;
        if (FILE* f = std::fopen(file, "w")) {
            std::fputs("file a\n", f);
            std::fclose(f);
        }
        made.server = keldon_httpd_new(made.pool, KELDON_OBJ_OWN_MUTEX, 10);
        check(made.server != nullptr);
        check(keldon_httpd_set_limits(made.server, 0, 0, 0, 200, 1024, 4096, 0, 0, 0) == 1);
        made.host =
            keldon_host_new(made.pool, KELDON_OBJ_OWN_MUTEX, nullptr, kPort, nullptr, made.root.c_str());
        check(made.host != nullptr);
        check(keldon_host_add_address_text(made.host, "127.0.0.1") == 1);
        check(keldon_host_add_index_file(made.host, "a.txt") == 1);
        keldon_host_set_options(made.host, KELDON_HOST_ENABLED | KELDON_HOST_LISTENING);
        check(keldon_httpd_add_host(made.server, made.host) == 1);
        return made;
    }();
    return w;
}

// Writes the input to the peer end, ends it and reads everything that comes back until
// the engine closes its end; the peer end is closed on return. With quiet_ms, the end
// waits until the engine has written nothing for that long (so that it may answer
// first). What came back.
inline std::string pump(int fd, const uint8_t* data, size_t size, int quiet_ms = 0) {
    std::string out;
    size_t sent = 0;
    bool shut = false;
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
    for (;;) {
        if (sent == size && !shut && quiet_ms > 0) {
            pollfd q{fd, POLLIN, 0};
            if (::poll(&q, 1, quiet_ms) == 0) {  // an interrupted wait just waits again
                quiet_ms = 0;
            }
        }
        if (sent == size && !shut && quiet_ms == 0) {
            ::shutdown(fd, SHUT_WR);
            shut = true;
        }
        pollfd p{fd, static_cast<short>(POLLIN | (shut ? 0 : POLLOUT)), 0};
        // A guard against a hang of the engine, not a measure: its time-outs are far shorter.
        int ready = ::poll(&p, 1, 20000);
        if (ready < 0 && errno == EINTR) {
            continue;  // libFuzzer's own timer signal
        }
        if (ready <= 0) {
            std::fprintf(stderr, "fuzz: the engine neither read nor closed for 20 s\n");
            std::abort();
        }
        if (p.revents & POLLOUT) {
            ssize_t n = ::send(fd, data + sent, size - sent, MSG_NOSIGNAL);
            if (n > 0) {
                sent += static_cast<size_t>(n);
            } else if (n < 0 && errno == EPIPE) {
                sent = size;  // the engine closed its end early
            }
        }
        if (p.revents & (POLLIN | POLLHUP | POLLERR)) {
            char buf[16384];
            ssize_t n = ::recv(fd, buf, sizeof buf, 0);
            if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) {
                break;
            }
            if (n > 0) {
                out.append(buf, static_cast<size_t>(n));
            }
        }
    }
    ::close(fd);
    return out;
}

// Threads of this process (its tasks).
inline int thread_count() {
    int n = 0;
    if (FILE* f = std::fopen("/proc/self/status", "r")) {
        char line[256];
        while (std::fgets(line, sizeof line, f) != nullptr) {
            if (std::strncmp(line, "Threads:", 8) == 0) {
                n = std::atoi(line + 8);
            }
        }
        std::fclose(f);
    }
    return n;
}

// Finished threads the runtime keeps for reuse (for half a minute at most).
inline constexpr int kCachedThreads = 64;

// A connection of the server whose thread runs entry, its peer the input. Waits until its
// thread has ended and the threads it started (stream workers) have ended too or wait in
// the runtime's cache: more than that means threads left behind.
inline std::string run_connection(keldon_conn_entry_fn entry, void* data, const uint8_t* input, size_t size,
                                  int quiet_ms = 0) {
    world& w = the_world();
    static const int floor = thread_count();
    int fds[2];
    check(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) == 0);
    // On the heap, not in a pool: each record goes with its last reference (a pool would
    // only grow over the runs).
    keldon_socket* s = keldon_socket_new(nullptr, 0);
    check(s != nullptr);
    s->os.fd = fds[0];
    keldon_ipaddr_set_v4(&s->peer, 127, 0, 0, 1);
    s->peer_port = 40000;
    keldon_socket_set_timeout(s, 200);
    keldon_ipaddr local{};
    keldon_ipaddr_set_v4(&local, 127, 0, 0, 1);
    keldon_conn* c = keldon_conn_new(nullptr, 0, w.server, s, &local, kPort, &s->peer, s->peer_port, nullptr,
                                     nullptr, entry, data, 1);
    check(c != nullptr);
    std::string out = pump(fds[1], input, size, quiet_ms);
    while (keldon_conn_is_active(c)) {
        keldon_sleep_ms(1);
    }
    // A guard against a leak, not a measure.
    for (int waited = 0; thread_count() > floor + kCachedThreads + 1; ++waited) {
        if (waited == 20000) {
            std::fprintf(stderr, "fuzz: threads of the connection still run 20 s after its end\n");
            std::abort();
        }
        keldon_sleep_ms(1);
    }
    keldon_object_release(c);
    keldon_object_release(s);
    return out;
}

}  // namespace keldon::fuzz
