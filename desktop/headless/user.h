// The headless user: a script read from a descriptor (standard input in the program), one
// command a line, acted on as a person at the screen would:
//
//   answer 1000|1001          the button for the next alert (whoever raises it)
//   authorize allow|deny|cancel  the answer of the next administrator prompt
//   choose Menu/Item[/Item]   picks an enabled menu item ("..." also matches "…")
//   set Panel/Field text      types the text into a field of a shown panel
//   select Panel/Radio        turns a radio button of a shown panel on
//   press Panel/Button        clicks a button of a shown panel
//   wait seconds              pauses the script
//   wait-log text             pauses until a new log line holds the text (at most 120 s)
//   dump Menu[/Item...]       lists the menu with its items' tags and states
//   quit                      as the Quit item: the application terminates
//
// Each line is echoed to the transcript ("> line"); a line that cannot be acted on gets a
// "# ..." line saying why. Blank lines and lines starting with "#" are skipped. The end of
// the script ends nothing: the application keeps running until it is told to quit.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "desktop/headless/presenter.h"
#include "desktop/headless/transcript.h"
#include "desktop/interface.h"
#include "desktop/platform/application.h"
#include "desktop/platform/runloop.h"

namespace keldon::desktop::headless {

class user {
public:
    user(run_loop& loop, presenter& screen, transcript& out, const interface& ui, application& app,
         int input);
    user(const user&) = delete;
    user& operator=(const user&) = delete;

    // Before the launch: queues the answer lines at the head of the script that are there
    // already, so that alerts of the launch itself can be answered.
    void take_leading_answers();
    // Reads and acts on the rest on a thread of its own.
    void start();
    // Acts on one line; main-thread work is handed to the main queue and awaited (or done
    // at once when called on the main thread). False after quit.
    bool perform(const std::string& line);
    // Who takes the answers of "authorize": false for a word it does not know.
    void set_authorizer(std::function<bool(const std::string& answer)> take) {
        authorizer_ = std::move(take);
    }

private:
    // The next line: false at the end of the script, or without waiting when no whole
    // line is there yet.
    bool next_line(std::string* line, bool wait);
    void on_main(const std::function<void()>& work);
    void choose(const std::string& path);
    void dump(const std::string& path);
    void with_control(const std::string& command, const std::string& rest);

    run_loop& loop_;
    presenter& screen_;
    transcript& out_;
    const interface& ui_;
    application& app_;
    int input_;
    std::string buffer_;
    bool ended_ = false;
    std::optional<std::string> pending_;
    std::function<bool(const std::string&)> authorizer_;
    std::thread thread_;
};

}  // namespace keldon::desktop::headless
