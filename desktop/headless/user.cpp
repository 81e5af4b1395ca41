/*
 * Plays a script of commands against the application's menus, panels and prompts.
 * take_leading_answers first handles the answers already waiting at the head of the input, then
 * start reads the rest on its own thread; both go through next_line and perform. buffer_ and
 * pending_ are passed between them without a lock, so take_leading_answers has to finish before
 * start is called. Commands that touch menus or controls go through on_main, which holds the
 * script back until the main thread has done them, while waits block the script thread alone.
 */
#include "desktop/headless/user.h"

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <future>

namespace keldon::desktop::headless {

namespace {

constexpr auto kLogWait = std::chrono::seconds(120);

// Titles use the ellipsis character; a script may write three dots instead.
std::string plain_dots(const std::string& text) {
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        // The ellipsis takes three bytes in UTF-8; the loop's own step skips the first and i += 2
        // the other two.
        if (text.compare(i, 3, "\u2026") == 0) {
            out += "...";
            i += 2;
        } else {
            out.push_back(text[i]);
        }
    }
    return out;
}

// Whether the title stands at the position of the path as a whole segment; the end of
// that segment.
bool segment_is(const std::string& path, size_t at, const std::string& title, size_t* end) {
    // The title gets plain dots here and the path has to have them already, which perform sees to.
    // The position may be at most the path's length, as compare throws beyond it; callers pass 0
    // or the place just after a slash.
    std::string t = plain_dots(title);
    if (path.compare(at, t.size(), t) != 0) {
        return false;
    }
    // In "File/Open" the title "File" fits and ends at 4, before the slash; "Fil" is refused
    // because "e" follows it.
    size_t after = at + t.size();
    if (after != path.size() && path[after] != '/') {
        return false;
    }
    *end = after;
    return true;
}

// The item the rest of the path names in the menu (titles may hold "/" themselves, so
// every item whose title fits is tried).
std::shared_ptr<menu_item> find_item(const menu& m, const std::string& path, size_t at) {
    for (int32_t i = 0; i < m.count(); ++i) {
        std::shared_ptr<menu_item> item = m.item_at(i);
        size_t end = 0;
        if (item->is_separator() || !segment_is(path, at, item->title(), &end)) {
            continue;
        }
        // The path is used up, so this is the item meant; otherwise the rest, after the slash, is
        // sought in the submenu. If that fails the loop goes on, as a later title may hold the
        // slash itself: for "A/B/C", first "A" and then "A/B" may be tried.
        if (end == path.size()) {
            return item;
        }
        if (item->submenu() != nullptr) {
            if (auto found = find_item(*item->submenu(), path, end + 1)) {
                return found;
            }
        }
    }
    return nullptr;
}

void list(const menu& m, int depth, transcript& out) {
    std::string indent(static_cast<size_t>(depth) * 2, ' ');
    for (int32_t i = 0; i < m.count(); ++i) {
        std::shared_ptr<menu_item> item = m.item_at(i);
        if (item->is_separator()) {
            out.line(indent + "separator");
            continue;
        }
        out.line(indent + "item " + transcript::quote(item->title()) + " tag " + std::to_string(item->tag()) +
                 (item->enabled() ? " enabled" : " disabled"));
        if (item->submenu() != nullptr) {
            list(*item->submenu(), depth + 1, out);
        }
    }
}

}  // namespace

user::user(run_loop& loop, presenter& screen, transcript& out, const interface& ui, application& app,
           int input)
    : loop_(loop), screen_(screen), out_(out), ui_(ui), app_(app), input_(input) {}

// Takes lines from buffer_, which keeps what was read beyond the current one. A call without
// waiting that finds half a line returns false and leaves it there for a later call to complete.
bool user::next_line(std::string* line, bool wait) {
    for (;;) {
        size_t end = buffer_.find('\n');
        if (end != std::string::npos) {
            *line = buffer_.substr(0, end);
            buffer_.erase(0, end + 1);
            return true;
        }
        if (ended_) {
            if (buffer_.empty()) {
                return false;
            }
            *line = buffer_;  // a last line without its line end
            buffer_.clear();
            return true;
        }
        if (!wait) {
            pollfd p{input_, POLLIN, 0};
            // A zero timeout only asks whether there is input. A closed input may count as ready
            // too, and the read below then finds the end.
            if (::poll(&p, 1, 0) <= 0) {
                return false;
            }
        }
        char buf[4096];
        ssize_t n = ::read(input_, buf, sizeof buf);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        // A read error ends the script just as its end does. Going round once more hands out a
        // last line still in the buffer.
        if (n <= 0) {
            ended_ = true;
            continue;
        }
        buffer_.append(buf, static_cast<size_t>(n));
    }
}

void user::take_leading_answers() {
    std::string line;
    while (next_line(&line, false)) {
        if (line.rfind("answer ", 0) != 0 && line.rfind("authorize ", 0) != 0) {
            // This line has already left buffer_, so it is kept for start to perform first. A
            // blank line or a comment also ends the leading answers.
            pending_ = line;
            return;
        }
        perform(line);
    }
}

void user::start() {
    thread_ = std::thread([this] {
        std::string line;
        // The line that take_leading_answers read but did not perform comes before the rest of the
        // input.
        if (pending_) {
            line = *pending_;
            pending_.reset();
            if (!perform(line)) {
                // After quit the thread ends without the end-of-script line, and the remaining
                // input is left unread.
                return;
            }
        }
        while (next_line(&line, true)) {
            if (!perform(line)) {
                return;
            }
        }
        out_.line("# end of script");
    });
    // The thread ends with the script; the program may end before it does.
    thread_.detach();
}

void user::on_main(const std::function<void()>& work) {
    // Posting and then waiting on the main thread would block the very loop that has to run the
    // task.
    if (loop_.is_main_thread()) {
        work();
        return;
    }
    std::promise<void> done;
    // Capturing by reference works because this function does not return until the task has set
    // the promise. A script command that uses it is therefore finished before the next line is
    // read.
    loop_.post_main([&] {
        work();
        done.set_value();
    });
    done.get_future().wait();
}

bool user::perform(const std::string& raw) {
    std::string line = raw;
    // A script with CR LF line ends leaves the CR on the line, where it would become part of a
    // title or a value.
    if (!line.empty() && line.back() == '\r') {
        line.pop_back();
    }
    if (line.find_first_not_of(" \t") == std::string::npos || line[0] == '#') {
        return true;
    }
    out_.line("> " + transcript::escape(line));
    size_t space = line.find(' ');
    std::string command = line.substr(0, space);
    std::string rest = space == std::string::npos ? std::string() : line.substr(space + 1);
    if (command == "answer") {
        char* end = nullptr;
        long code = std::strtol(rest.c_str(), &end, 10);
        // Trailing text, as in "1000x", stops strtol before the end and is refused. The empty text
        // needs its own test, since there strtol stops at the terminating zero as if all had been
        // read.
        if (rest.empty() || *end != 0) {
            out_.line("# not a button code: " + transcript::escape(rest));
        } else {
            screen_.queue_answer(static_cast<int32_t>(code));
        }
    } else if (command == "authorize") {
        // Without an authorizer set, the answer is reported in the same way as an unknown word.
        if (!authorizer_ || !authorizer_(rest)) {
            out_.line("# not an answer of the administrator prompt: " + transcript::escape(rest));
        }
    } else if (command == "choose") {
        on_main([&] { choose(plain_dots(rest)); });
    } else if (command == "dump") {
        on_main([&] { dump(plain_dots(rest)); });
    } else if (command == "set" || command == "select" || command == "press") {
        on_main([&] { with_control(command, rest); });
    } else if (command == "wait") {
        // Text that is not a number reads as 0, so there is no pause and no message.
        double seconds = std::strtod(rest.c_str(), nullptr);
        if (seconds > 0) {
            std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
        }
    } else if (command == "wait-log") {
        if (!screen_.wait_for_log(rest, kLogWait)) {
            out_.line("# wait-log timed out: " + transcript::escape(rest));
        }
    } else if (command == "quit") {
        // Posted without waiting, unlike the other main-thread commands; false then tells the
        // reader to stop.
        loop_.post_main([this] { app_.terminate(nullptr); });
        return false;
    } else {
        out_.line("# unknown command: " + transcript::escape(command));
    }
    return true;
}

void user::choose(const std::string& path) {
    for (const auto& top : ui_.main_menu) {
        size_t end = 0;
        // A path that names just the menu has no item to pick, so it is passed over and ends in
        // the "no such menu item" line.
        if (!segment_is(path, 0, top->title(), &end) || end == path.size()) {
            continue;
        }
        if (std::shared_ptr<menu_item> item = find_item(*top, path, end + 1)) {
            // The search ends at the first item that fits, even a disabled one: it is reported,
            // and no later menu is tried in its place.
            if (!item->enabled() || !item->has_action()) {
                out_.line("# not enabled: " + transcript::escape(path));
            } else {
                item->perform();
            }
            return;
        }
    }
    out_.line("# no such menu item: " + transcript::escape(path));
}

void user::dump(const std::string& path) {
    for (const auto& top : ui_.main_menu) {
        size_t end = 0;
        if (!segment_is(path, 0, top->title(), &end)) {
            continue;
        }
        // The path is either a top menu, listed whole, or an item below it, listed by its submenu.
        // An item without a submenu does not count as a menu, and the search goes on with the next
        // top menu.
        if (end == path.size()) {
            out_.line("menu " + transcript::quote(top->title()));
            list(*top, 1, out_);
            return;
        }
        std::shared_ptr<menu_item> item = find_item(*top, path, end + 1);
        if (item != nullptr && item->submenu() != nullptr) {
            out_.line("menu " + transcript::quote(item->title()));
            list(*item->submenu(), 1, out_);
            return;
        }
    }
    out_.line("# no such menu: " + transcript::escape(path));
}

// Splits by known titles and names, as these may hold spaces or slashes. For "Server/Port 8080", a
// panel "Server" leaves "Port 8080", and its control "Port" leaves the value "8080". The first
// control that fits is taken.
void user::with_control(const std::string& command, const std::string& rest) {
    for (const auto& p : ui_.panels) {
        const std::string& title = p->title();
        // The length test comes before the index, so that a text as short as the title is not read
        // past its end.
        if (rest.compare(0, title.size(), title) != 0 || rest.size() <= title.size() ||
            rest[title.size()] != '/') {
            continue;
        }
        std::string tail = rest.substr(title.size() + 1);
        for (const auto& c : p->controls()) {
            const std::string& name = c->name();
            if (tail.compare(0, name.size(), name) != 0 ||
                (tail.size() != name.size() && tail[name.size()] != ' ')) {
                continue;
            }
            // A control on a hidden panel is reported and left alone, since a person could not
            // reach it.
            if (!p->is_visible()) {
                out_.line("# panel not shown: " + transcript::escape(title));
                return;
            }
            auto* field = dynamic_cast<text_field*>(c.get());
            auto* radio = dynamic_cast<radio_button*>(c.get());
            auto* knob = dynamic_cast<button*>(c.get());
            if (command == "set" && field != nullptr) {
                // The text after the one space is taken as it stands, further spaces included; a
                // line that stops at the name clears the field.
                field->set_string_value(tail.size() > name.size() ? tail.substr(name.size() + 1) : "");
            } else if (command == "select" && radio != nullptr) {
                radio->set_state(true);
            } else if (command == "press" && knob != nullptr) {
                knob->perform_click();
            } else {
                out_.line("# cannot " + command + " " + transcript::escape(title + "/" + name));
            }
            return;
        }
    }
    out_.line("# no such control: " + transcript::escape(rest));
}

}  // namespace keldon::desktop::headless
