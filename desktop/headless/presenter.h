// The headless presenter of the user interface: it writes what a person would have seen
// to the transcript and answers alerts from a queue the script fills ("answer 1001");
// an alert with no answer queued gets its first button, 1000, marked "unscripted".
//
// The main thread presents (an alert raised on another thread stops the program, a fault
// the platform would not let pass); queue_answer and wait_for_log may be called from any
// thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

#include "desktop/headless/transcript.h"
#include "desktop/platform/ui.h"

namespace keldon::desktop::headless {

class presenter : public ui {
public:
    explicit presenter(transcript& out) : out_(out) {}

    // The answer for the next alert, whoever raises it.
    void queue_answer(int32_t code);

    int32_t run_alert(const alert& a) override;
    void window_shown(const window& w) override;
    void window_closed(const window& w) override;
    void control_changed(const control& c) override;
    void text_added(const text_view& view, const std::string& text) override;

    // Waits until a log line appended after the last one found holds the text; false when
    // none does within the limit.
    bool wait_for_log(const std::string& text, std::chrono::milliseconds limit);
    // Every log line so far, without its line end.
    std::vector<std::string> log_lines();

private:
    static std::string describe(const control& c);

    transcript& out_;
    std::mutex mutex_;
    std::condition_variable grew_;
    std::deque<int32_t> answers_;
    std::vector<std::string> log_;
    size_t found_up_to_ = 0;  // the line after the last one found
};

}  // namespace keldon::desktop::headless
