// The headless layer's transcript: one line for each thing a person at the screen would
// have seen (a log line, an alert and its answer, an opened URL or help page, a window
// shown or closed, a control that changed, a menu listed on request) and the script's
// own lines. Control bytes, '"' and '\' inside a text are written as \xHH, so each entry
// stays one line. Any thread may write.
#pragma once

#include <functional>
#include <mutex>
#include <string>

namespace keldon::desktop::headless {

class transcript {
public:
    using sink = std::function<void(const std::string& line)>;
    // Without a sink, lines go to standard output, flushed at once.
    explicit transcript(sink to = {});

    void line(const std::string& text);

    // The text with control bytes, '"' and '\' as \xHH.
    static std::string escape(const std::string& text);
    // The escaped text between double quotes.
    static std::string quote(const std::string& text);

private:
    std::mutex mutex_;
    sink sink_;
};

}  // namespace keldon::desktop::headless
