// The headless platform layer: the run loop and its queues, the transcript, the scripted
// user and the user defaults file.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "desktop/headless/layer.h"
#include "server/entry.h"
#include "tests/desktop/support.h"

namespace {

using keldon::desktop::headless::loop;
using keldon::desktop::headless::transcript;
using keldon::test::desktop_case;
using keldon::test::host_line;
using keldon::test::kRunning;

// Each task carries its thread number and its place in that thread's sequence, so order is checked
// per thread; how the four threads interleave is left open.
TEST(RunLoop, PostsFromOtherThreadsRunOnTheMainThreadInTheirOrder) {
    loop l(loop::clock_kind::real);
    constexpr int kThreads = 4, kPosts = 200;
    // The inner vectors need no lock: the posters only capture the reference, and the pushes
    // happen inside tasks that the loop runs one after another on this thread.
    std::vector<std::vector<int>> seen(kThreads);
    std::atomic<int> off_main{0};
    std::atomic<int> done{0};
    std::vector<std::thread> posters;
    for (int t = 0; t < kThreads; ++t) {
        posters.emplace_back([&, t] {
            for (int i = 0; i < kPosts; ++i) {
                l.post_main([&, t, i] {
                    off_main += l.is_main_thread() ? 0 : 1;
                    seen[t].push_back(i);
                    // The increment is atomic and tested in the same step, so exactly one task
                    // sees 4 * 200 = 800 and stops the loop, with every other task already
                    // counted.
                    if (++done == kThreads * kPosts) {
                        l.stop(7);
                    }
                });
            }
        });
    }
    // The posters are already running here, so tasks posted before the loop starts must be kept
    // for it. The joins can come later because run() returns only after all 800 tasks have been
    // counted.
    EXPECT_EQ(l.run(), 7);
    for (std::thread& p : posters) {
        p.join();
    }
    EXPECT_EQ(off_main, 0);
    for (int t = 0; t < kThreads; ++t) {
        // The size is asserted first, because a short vector would make the indexing below run
        // past its end.
        ASSERT_EQ(seen[t].size(), static_cast<size_t>(kPosts));
        for (int i = 0; i < kPosts; ++i) {
            ASSERT_EQ(seen[t][i], i) << "thread " << t;
        }
    }
}

TEST(RunLoop, SerialQueueRunsInOrderOffTheMainThreadAndFinishesItsWork) {
    loop l(loop::clock_kind::simulated);
    std::vector<int> order;
    // Once set, the flag stays set through the || in the task, so a single task on the main thread
    // is enough to fail the test.
    std::atomic<bool> on_main{false};
    {
        auto q = l.make_serial_queue("test queue");
        for (int i = 0; i < 100; ++i) {
            q->async([&, i] {
                on_main = on_main || l.is_main_thread();
                order.push_back(i);  // one task at a time: no lock needed
            });
        }
    }  // the last reference: what is queued still runs
    // The vector is read without a lock, which holds only because giving up the queue waits for
    // its 100 tasks. If the release returned early, this would race with the worker.
    ASSERT_EQ(order.size(), 100u);
    for (int i = 0; i < 100; ++i) {
        EXPECT_EQ(order[static_cast<size_t>(i)], i);
    }
    EXPECT_FALSE(on_main);
}

TEST(RunLoop, RepeatingTimersOnTheSimulatedClock) {
    loop l(loop::clock_kind::simulated);
    std::vector<uint64_t> a, b;
    // Only this timer's id is kept, for the cancel below; the 2.5 s timer runs to the end of the
    // test.
    uint64_t ta = l.schedule_repeating(1.0, [&] { a.push_back(l.now_ms()); });
    l.schedule_repeating(2.5, [&] { b.push_back(l.now_ms()); });
    l.advance(0.999);
    EXPECT_TRUE(a.empty()) << "the first firing is one interval away";
    // 0.999 + 4.001 brings the clock to exactly 5000 ms. Within this one call each callback must
    // see the time of its own firing, not the end time: 1000, 2000 and so on for a, 2500 and 5000
    // for b. A firing due exactly at the end is included.
    l.advance(4.001);
    EXPECT_EQ(a, (std::vector<uint64_t>{1000, 2000, 3000, 4000, 5000}));
    EXPECT_EQ(b, (std::vector<uint64_t>{2500, 5000}));
    l.cancel_timer(ta);
    // The clock goes from 5000 to 8000 ms. The first timer would have fired at 6000, 7000 and
    // 8000; the other has just 7500 in that span.
    l.advance(3.0);
    EXPECT_EQ(a.size(), 5u) << "cancelled";
    EXPECT_EQ(b, (std::vector<uint64_t>{2500, 5000, 7500}));
}

TEST(RunLoop, LateFiringsAreNotMadeUpFor) {
    loop l(loop::clock_kind::real);
    int fired = 0;
    // The first firing, at about 50 ms, blocks the loop until about 290 ms, past the firings due
    // at 100, 150, 200 and 250 ms.
    l.schedule_repeating(0.05, [&] {
        if (++fired == 1) {
            std::this_thread::sleep_for(std::chrono::milliseconds(240));  // past four firing times
        }
    });
    // Ends the run at about 330 ms, before the repeating timer's 350 ms firing.
    l.schedule_repeating(0.33, [&] { l.stop(0); });
    l.run();
    // At 50 ms, once for the four missed ones, then on the grid at 300 ms: never a burst.
    EXPECT_GE(fired, 2);
    // The ideal count is three; the range from two to four allows for scheduling delays on a busy
    // machine. Making up for all missed firings would give about six.
    EXPECT_LE(fired, 4);
}

TEST(RunLoop, RecordedSignalsAreDispatchedOnTheMainThread) {
    // This has to come before the sender starts: the default action of SIGUSR1 would end the whole
    // test process.
    ASSERT_TRUE(keldon_signals_install());
    loop l(loop::clock_kind::real);
    // The hook is a lambda without captures, so it can reach the loop and its result only through
    // statics.
    static loop* running = nullptr;
    static std::atomic<bool> hook_on_main{false};
    running = &l;
    keldon_set_restart_hook([](int sig) {
        hook_on_main = running->is_main_thread();
        running->stop(sig);
    });
    std::thread sender([] {
        // The pause gives run() time to start, so that the signal usually arrives while the loop
        // is waiting.
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        kill(getpid(), SIGUSR1);
    });
    EXPECT_EQ(l.run(), SIGUSR1);
    sender.join();
    EXPECT_TRUE(hook_on_main);
    // The hook points to the local loop through the static pointer, so it is removed before that
    // loop is destroyed.
    keldon_set_restart_hook(nullptr);
}

TEST(Transcript, ControlBytesQuotesAndBackslashesAreEscaped) {
    // The literal is split after \x7f because a hex escape takes in every hex digit that follows,
    // and "f" is one. The accented letter, which is not ASCII, passes through unchanged.
    EXPECT_EQ(transcript::escape("a\nb\tc\"d\\e\x7f"
                                 "f\u00e9"),
              "a\\x0ab\\x09c\\x22d\\x5ce\\x7ff\u00e9");
    EXPECT_EQ(transcript::quote("say \"hi\""), "\"say \\x22hi\\x22\"");
}

class Script : public desktop_case {
protected:
    void SetUp() override {
        desktop_case::SetUp();
        table("run\nstamp 1000\nconsole 9999 0\n" + host_line(0, 8000, kRunning));
        launch();
        poll();
        user_ = std::make_unique<keldon::desktop::headless::user>(
            platform_layer().main_loop, platform_layer().screen, platform_layer().out, ui(), platform_layer(),
            -1);
    }
    void TearDown() override {
        // The user was built from parts of the platform layer and the UI, so it goes before the
        // base class takes those down.
        user_.reset();
        desktop_case::TearDown();
    }
    // Performs one script line and returns just the transcript lines it added, each with a
    // newline. The count is taken before the call, so output from the launch or from earlier
    // commands is left out; a line that writes nothing gives an empty string.
    std::string after(const std::string& line) {
        size_t from = lines().size();
        user_->perform(line);
        std::string text;
        std::vector<std::string> now = lines();
        for (size_t i = from; i < now.size(); ++i) {
            text += now[i] + "\n";
        }
        return text;
    }
    std::unique_ptr<keldon::desktop::headless::user> user_;
};

TEST_F(Script, CommandsActAsAPersonWouldAndSayWhyWhenTheyCannot) {
    // The order matters, as all cases share one running application: the Console Port panel is
    // opened by the second case, edited by the third and closed by the fourth, which is why
    // pressing OK in the fifth finds no panel.
    struct {
        const char* line;
        std::string shown;
    } cases[] = {
        {"choose Hosts/Console", "> choose Hosts/Console\nopen http://127.0.0.1:9999\n"},
        {"choose Keldon Web Server/Console Port...",
         "> choose Keldon Web Server/Console Port...\n"
         "window \"Console Port\" shown Port=\"9999\"\n"},
        {"set Console Port/Port 12 34",
         "> set Console Port/Port 12 34\ncontrol \"Console Port/Port\" \"12 34\"\n"},
        {"press Console Port/Cancel", "> press Console Port/Cancel\nwindow \"Console Port\" closed\n"},
        {"press Console Port/OK", "> press Console Port/OK\n# panel not shown: Console Port\n"},
        {"choose Hosts/Browse Site", "> choose Hosts/Browse Site\n# not enabled: Hosts/Browse Site\n"},
        {"choose Hosts/Nothing", "> choose Hosts/Nothing\n# no such menu item: Hosts/Nothing\n"},
        {"choose Hosts/Default host on port 8000 [Running]/Browse",
         "> choose Hosts/Default host on port 8000 [Running]/Browse\nopen http://127.0.0.1:8000\n"},
        {"select Startup/Nowhere", "> select Startup/Nowhere\n# no such control: Startup/Nowhere\n"},
        {"answer maybe", "> answer maybe\n# not a button code: maybe\n"},
        {"fly away", "> fly away\n# unknown command: fly\n"},
        {"# a comment", ""},
        {"", ""},
        {"dump Hosts/Default host on port 8000 [Running]",
         "> dump Hosts/Default host on port 8000 [Running]\nmenu \"Default host on port 8000 [Running]\"\n"
         "  item \"Start\" tag 0 disabled\n  item \"Stop\" tag 1 enabled\n  item \"Edit\" tag 2 enabled\n"
         "  item \"Browse\" tag 3 enabled\n"},
        {"dump Help", "> dump Help\nmenu \"Help\"\n  item \"Getting Started\" tag 0 enabled\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        EXPECT_EQ(after(c.line), c.shown);
    }
}

TEST_F(Script, WaitLogFindsEachLineOnce) {
    auto& screen = platform_layer().screen;
    EXPECT_TRUE(screen.wait_for_log("Console local URL", std::chrono::milliseconds(10)))
        << "a line logged before the wait counts";
    std::atomic<bool> found{false};
    std::thread waiter([&] { found = screen.wait_for_log("late line", std::chrono::seconds(30)); });
    // Lets the waiter block first, so that the new line has to wake it. Should the thread be slow
    // to start, the line is still found, as one logged before the wait.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    keldon_tty_print_line("late line");
    waiter.join();
    EXPECT_TRUE(found);
    EXPECT_FALSE(screen.wait_for_log("late line", std::chrono::milliseconds(10))) << "found once only";
    EXPECT_FALSE(screen.wait_for_log("Console local URL", std::chrono::milliseconds(10)))
        << "lines before the last one found are not searched again";
}

TEST_F(Script, UserDefaultsAreKeptInAPropertyListReplacedWhole) {
    auto& defaults = platform_layer().system.defaults();
    EXPECT_EQ(defaults.integer_for_key("Setuid"), 1) << "the launch's check keeps the state it measured";
    EXPECT_EQ(defaults.integer_for_key("Missing"), 0);
    // Setuid exists already and is overwritten, while Other is new. In the file Other comes first
    // although it is set last.
    defaults.set_integer("Setuid", 2);
    defaults.set_integer("Other", -5);
    std::string folder = dir_.file("home/Library/Preferences");
    std::string path = folder + "/com.morvel.KeldonWebServer.plist";
    std::string text;
    bool line_start = true;
    for (char c : keldon::test::read_file(path)) {
        // Drops newlines and the indentation after them but keeps spaces within a line: "\n
        // <key>" becomes "<key>", while the space in "<plist version" stays. The comparison then
        // does not depend on the layout.
        line_start = c == '\n' || (line_start && c == ' ');
        text += line_start ? std::string() : std::string(1, c);
    }
    EXPECT_NE(text.find("<plist version=\"1.0\"><dict><key>Other</key><integer>-5</integer><key>Setuid</key>"
                        "<integer>2</integer></dict></plist>"),
              std::string::npos)
        << text;
    struct stat st {};
    ASSERT_EQ(stat(folder.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    // A second object on the same home folder has to get its values from the file, not from the
    // first object's memory.
    keldon::desktop::headless::defaults_file again(dir_.file("home"), platform_layer().out);
    EXPECT_EQ(again.integer_for_key("Setuid"), 2) << "read back by the next run";
    EXPECT_EQ(again.integer_for_key("Other"), -5);

    // A save that cannot replace the file says so and leaves no half-written file.
    ASSERT_EQ(unlink(path.c_str()), 0);
    // A directory under the file's name blocks the save even when the test runs as root, which
    // removing write permission would not do.
    ASSERT_EQ(mkdir(path.c_str(), 0700), 0);
    defaults.set_integer("Setuid", 1);
    EXPECT_TRUE(has("syslog Cannot save the user defaults in " + path)) << all();
    // With -A names that begin with a dot are listed too, so a leftover temporary file would show;
    // the one name expected is the directory made above.
    EXPECT_EQ(keldon::test::shell("ls -A " + keldon::test::shell_quote(folder)).output,
              "com.morvel.KeldonWebServer.plist\n");
}

}  // namespace
