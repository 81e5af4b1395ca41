/*
 * Writes entries to a sink, standard output by default, and escapes text so that an entry fits on
 * one line.
 */
#include "desktop/headless/transcript.h"

#include <cstdio>

namespace keldon::desktop::headless {

transcript::transcript(sink to) : sink_(std::move(to)) {
    if (!sink_) {
        sink_ = [](const std::string& line) {
            std::fwrite(line.data(), 1, line.size(), stdout);
            std::fputc('\n', stdout);
            std::fflush(stdout);
        };
    }
}

void transcript::line(const std::string& text) {
    // Held during the sink call so that entries do not mix; a sink that called line again would
    // lock up.
    std::lock_guard<std::mutex> hold(mutex_);
    sink_(text);
}

std::string transcript::escape(const std::string& text) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(text.size());
    for (char ch : text) {
        // Unsigned, because UTF-8 bytes may be negative as char and would pass for control bytes.
        // A newline, 0x0A, becomes \x0a.
        auto c = static_cast<unsigned char>(ch);
        if (c < 0x20 || c == 0x7F || c == '"' || c == '\\') {
            out += "\\x";
            out.push_back(digits[c >> 4]);
            out.push_back(digits[c & 15]);
        } else {
            out.push_back(ch);
        }
    }
    return out;
}

std::string transcript::quote(const std::string& text) {
    return "\"" + escape(text) + "\"";
}

}  // namespace keldon::desktop::headless
