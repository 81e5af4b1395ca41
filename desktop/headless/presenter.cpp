/*
 * Turns interface events into transcript lines and answers alerts from a queue. Windows and
 * controls share describe for their values, while added text is also kept in a log that
 * wait_for_log searches. One mutex guards the answers, the log and the search position, since
 * scripts may use them from other threads while the main thread presents.
 */
#include "desktop/headless/presenter.h"

#include <cstdio>
#include <cstdlib>

#include "desktop/platform/platform.h"

namespace keldon::desktop::headless {

namespace {

const char* style_name(alert_style style) {
    switch (style) {
        case alert_style::informational:
            return "informational";
        case alert_style::critical:
            return "critical";
        case alert_style::warning:
        default:
            return "warning";
    }
}

std::string path_of(const control& c) {
    // A control "port" in a window titled "Console" gives "Console/port"; without an owner the
    // name stands alone.
    return (c.owner() != nullptr ? c.owner()->title() + "/" : std::string()) + c.name();
}

}  // namespace

void presenter::queue_answer(int32_t code) {
    std::lock_guard<std::mutex> hold(mutex_);
    answers_.push_back(code);
}

int32_t presenter::run_alert(const alert& a) {
    if (platform().loop != nullptr && !platform().loop->is_main_thread()) {
        // An alert shown from another thread is a fault of the program, as on the platform.
        std::fprintf(stderr, "alert \"%s\" shown off the main thread\n", a.message.c_str());
        std::abort();
    }
    std::string line = std::string("alert ") + style_name(a.style) + " " + transcript::quote(a.message) +
                       " " + transcript::quote(a.informative) + " [";
    // An alert without buttons counts as having one, shown as "OK".
    size_t buttons = a.buttons.empty() ? 1 : a.buttons.size();
    for (size_t i = 0; i < buttons; ++i) {
        line += (i > 0 ? " " : "") + transcript::quote(a.buttons.empty() ? "OK" : a.buttons[i]);
    }
    line += "] -> ";
    int32_t code = KELDON_ALERT_FIRST_BUTTON;
    bool scripted = false;
    {
        // Held just for the queue. An answer is used up even when it turns out to match no button.
        std::lock_guard<std::mutex> hold(mutex_);
        if (!answers_.empty()) {
            code = answers_.front();
            answers_.pop_front();
            scripted = true;
        }
    }
    // Two buttons allow 1000 to 1001. A queued 1002 is noted in the transcript and replaced by
    // 1000.
    int32_t last = KELDON_ALERT_FIRST_BUTTON + static_cast<int32_t>(buttons) - 1;
    if (code < KELDON_ALERT_FIRST_BUTTON || code > last) {
        // Nobody can press a button the alert does not have.
        line +=
            std::to_string(KELDON_ALERT_FIRST_BUTTON) + " (answer " + std::to_string(code) + " is no button)";
        code = KELDON_ALERT_FIRST_BUTTON;
    } else {
        line += std::to_string(code) + (scripted ? "" : " (unscripted)");
    }
    out_.line(line);
    return code;
}

std::string presenter::describe(const control& c) {
    if (auto* field = dynamic_cast<const text_field*>(&c)) {
        return c.name() + "=" + transcript::quote(field->string_value());
    }
    if (auto* radio = dynamic_cast<const radio_button*>(&c)) {
        return c.name() + (radio->state() ? "=on" : "=off");
    }
    // Other kinds of control have no value to show; callers skip the empty result.
    return {};
}

void presenter::window_shown(const window& w) {
    std::string line = "window " + transcript::quote(w.title()) + " shown";
    for (const auto& c : w.controls()) {
        std::string d = describe(*c);
        if (!d.empty()) {
            line += " " + d;
        }
    }
    out_.line(line);
}

void presenter::window_closed(const window& w) {
    out_.line("window " + transcript::quote(w.title()) + " closed");
}

void presenter::control_changed(const control& c) {
    std::string d = describe(c);
    if (!d.empty()) {
        // Drops the name and the "=" because the path already names the control: "port=on" leaves
        // "on".
        out_.line("control " + transcript::quote(path_of(c)) + " " + d.substr(c.name().size() + 1));
    }
}

void presenter::text_added(const text_view&, const std::string& text) {
    std::string entry = text;
    if (!entry.empty() && entry.back() == '\n') {
        // Removes one line end at most, so a text that ends in a blank line keeps the rest.
        entry.pop_back();
    }
    out_.line("log " + transcript::escape(entry));
    {
        std::lock_guard<std::mutex> hold(mutex_);
        // Stored unescaped, so searches compare with the text as it was logged.
        log_.push_back(entry);
    }
    grew_.notify_all();
}

bool presenter::wait_for_log(const std::string& text, std::chrono::milliseconds limit) {
    std::unique_lock<std::mutex> hold(mutex_);
    size_t from = found_up_to_;  // lines before it were looked at by this wait already
    auto found = [&] {
        for (; from < log_.size(); ++from) {
            if (log_[from].find(text) != std::string::npos) {
                // The next wait begins after this line, so two waits for the same text need two
                // matching lines. A wait that times out leaves the position alone, and its lines
                // are searched again.
                found_up_to_ = from + 1;
                return true;
            }
        }
        return false;
    };
    // The condition is tested before sleeping, so a line already in the log is found without
    // delay. The lock is released while waiting, which lets text_added append.
    return grew_.wait_for(hold, limit, found);
}

std::vector<std::string> presenter::log_lines() {
    std::lock_guard<std::mutex> hold(mutex_);
    // Returns a copy made under the lock, so the caller can read it while the log grows.
    return log_;
}

}  // namespace keldon::desktop::headless
