// Fuzz entry for the HTTP/2 session: the input is what a client sends after the
// connection preface, on a cleartext connection of the engine whose streams run through
// the pipeline against a small site. The session must end once the client's bytes end,
// after its stream workers, and everything it wrote must be whole frames, the first its
// SETTINGS.
//
// The first input byte chooses the session's stream limit and initial window, and whether
// the client's end waits until the session has gone quiet (so that streams are answered)
// or comes at once (while workers still run).
#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz/wire.h"
#include "http/conn.h"
#include "http/h2.h"
#include "http/server.h"

namespace {

using keldon::fuzz::check;

constexpr char kPreface[] = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";

struct limits {
    uint32_t max_streams;
    uint32_t window;
};

void session(keldon_conn* c) noexcept {
    auto* l = static_cast<limits*>(c->data);
    keldon_httpd* s = c->server;
    keldon_h2_session_run(c, s, s->h2_callbacks, 1, l->max_streams, l->window);
}

// Whole frames only; the first one SETTINGS without ACK on stream 0.
bool whole_frames(const std::string& out) {
    size_t pos = 0;
    bool first = true;
    while (pos < out.size()) {
        if (out.size() - pos < 9) {
            return false;
        }
        auto b = [&](size_t i) { return static_cast<uint8_t>(out[pos + i]); };
        size_t length = (size_t{b(0)} << 16) | (size_t{b(1)} << 8) | b(2);
        if (first && (b(3) != 4 || (b(4) & 1) != 0 || (b(5) | b(6) | b(7) | b(8)) != 0)) {
            return false;
        }
        first = false;
        if (out.size() - pos - 9 < length) {
            return false;
        }
        pos += 9 + length;
    }
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0 || size > 65536) {
        return 0;
    }
    static constexpr uint32_t kStreams[] = {100, 1, 4, 16};
    static constexpr uint32_t kWindows[] = {65535, 1, 1000, 1 << 20};
    limits l{kStreams[data[0] & 3], kWindows[(data[0] >> 2) & 3]};
    std::string input(kPreface, sizeof kPreface - 1);
    input.append(reinterpret_cast<const char*>(data + 1), size - 1);
    int quiet_ms = (data[0] & 0x10) != 0 ? 0 : 5;
    std::string out = keldon::fuzz::run_connection(
        session, &l, reinterpret_cast<const uint8_t*>(input.data()), input.size(), quiet_ms);
    check(whole_frames(out));
    return 0;
}
