/*
 * Reads commands line by line from standard input, runs each one and writes its reply to standard
 * output before taking the next. keldon_pipesrv_run drives this: line_reader cuts the input into
 * lines, execute picks the command and builds the reply through put_line, and write_all sends it.
 * Facts about the running server are copied out by reader callbacks while keldon_server_state_with
 * holds the state lock, so the commands use no host pointer outside it. Commands that change
 * settings write the configuration file through a cursor of their own; HSTART and HSTOP then ask
 * for a restart. keldon_pipesrv_quit ends the loop, whichever thread sets it.
 */
#include "server/pipe.h"

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <string_view>

#include "http/host.h"
#include "http/server.h"
#include "modules/stats.h"
#include "runtime/array.h"
#include "runtime/context.h"
#include "runtime/date.h"
#include "runtime/detail/string_view.h"
#include "runtime/mempool.h"
#include "runtime/string.h"
#include "runtime/thread.h"
#include "server/cmdline.h"
#include "server/conffile.h"
#include "server/config.h"
#include "server/entry.h"
#include "server/errors.h"
#include "server/helpers.h"
#include "server/module.h"
#include "server/run.h"

std::atomic<int32_t> keldon_pipesrv_quit{0};

using keldon::detail::view;

namespace {

using keldon::detail::held;

// Milliseconds, for both the sleeps and the poll timeout. It bounds how long a flag set by the
// server thread can go unnoticed here.
constexpr int32_t kWaitStep = 100;

// Zero until keldon_pipesrv_run sets it; the first number of the status line.
std::atomic<uint32_t> g_start_stamp{0};
// The server thread was started by a START of this loop.
std::atomic<int32_t> g_server_thread{0};

// Writes one reply line: CR and LF inside the text would break the framing and become
// blanks; the text is cut so that the line with its LF is at most 255 bytes.
void put_line(std::string* out, std::string_view text) {
    constexpr size_t room = KELDON_PIPE_REPLY_LINE - 2;  // the line with its LF stays below the buffer's size
    size_t n = text.size() < room ? text.size() : room;
    for (size_t i = 0; i < n; ++i) {
        char c = text[i];
        out->push_back(c == '\r' || c == '\n' ? ' ' : c);
    }
    out->push_back('\n');
}

// The buffer must hold KELDON_PIPE_REPLY_SIZE bytes. Four full lines take 4 * 255 = 1020 of its
// 1024 bytes, so a GETERROR reply fits with its NUL.
void copy_reply(const std::string& text, char* reply) {
    size_t n = text.size() < KELDON_PIPE_REPLY_SIZE - 1 ? text.size() : KELDON_PIPE_REPLY_SIZE - 1;
    std::memcpy(reply, text.data(), n);
    reply[n] = 0;
}

// A null host counts as not listening, so callers can pass the console without checking that there
// is one.
bool listens(keldon_host* host) {
    return host != nullptr && (keldon_host_get_options(host) & KELDON_HOST_LISTENING) != 0;
}

// Errors of a host are filed under KELDON_CONTEXT_HOST_BASE plus its number. A host with a
// negative number has no such context and reports 0.
int32_t host_severity(keldon_host* host) {
    int32_t number = keldon_hostid_get_number(host);
    return number < 0 ? 0 : keldon_errlist_max_severity(0, KELDON_CONTEXT_HOST_BASE + number);
}

// ---- status and host lines ---------------------------------------------------------------

struct status_fields {
    int32_t console_tls = 0;
    int32_t console_port = 0;
    int32_t attention = 0;
};

// Runs with the state lock held, so it must not call keldon_server_halt or anything else that
// takes that lock: the mutex is not recursive. Both pointers can be null, the server until
// start-up has published it and the console also when its port is configured as 0.
void read_status(keldon_httpd* server, keldon_host* console, void* arg) {
    auto* f = static_cast<status_fields*>(arg);
    if (listens(console)) {
        f->console_tls = keldon_host_is_secure(console) ? 1 : 0;
        f->console_port = keldon_host_get_port(console);
    }
    if (server == nullptr) {
        return;
    }
    for (uint32_t i = 0; keldon_host* host = keldon_httpd_get_host(server, i); ++i) {
        if (host == console) {
            continue;
        }
        // The first test does not depend on the host: a console that exists but does not listen
        // raises attention at the first other host. Otherwise it takes a host with a severity of
        // at least KELDON_SEVERITY_ERROR. One hit settles the flag, so the loop ends there.
        if ((console != nullptr && !listens(console)) || host_severity(host) >= KELDON_SEVERITY_ERROR) {
            f->attention = 1;
            break;
        }
    }
}

// The initial values are themselves the answer for a host that does not exist:
// keldon_pipesrv_host_info then prints "0 -1 4294967295 0 0 " with an empty name at the end.
struct host_fields {
    int32_t n;
    bool found = false;
    uint32_t secure = 0;
    int32_t port = -1;
    uint32_t options = 0xFFFFFFFFu;
    int32_t severity = 0;
    // 1 when name holds the display name, 0 when it holds the first of the host's names or
    // nothing.
    int32_t named = 0;
    std::string name;
    int32_t number = -1;
};

// Copies what the reply needs while the state lock is held, because the host is only borrowed and
// the server thread may take it down once the lock is free.
void read_host(keldon_httpd* server, keldon_host* console, void* arg) {
    auto* f = static_cast<host_fields*>(arg);
    keldon_host* host = keldon_pipesrv_host_at(server, console, f->n);
    if (host == nullptr) {
        return;
    }
    f->found = true;
    f->secure = keldon_host_is_secure(host) ? 1 : 0;
    f->port = keldon_host_get_port(host);
    f->options = static_cast<uint32_t>(keldon_host_get_options(host));
    f->severity = host_severity(host);
    f->number = keldon_hostid_get_number(host);
    keldon_string* display = keldon_host_get_display_name(host);
    if (display != nullptr) {
        f->named = 1;
        f->name = view(display);
    } else if (keldon_array* names = keldon_host_get_names(host); keldon_array_count(names) > 0) {
        f->name = view(static_cast<keldon_string*>(keldon_array_get(names, 0)));
    }
}

// ---- the configuration, in a cursor of the loop's own ----------------------------------

// Each command opens the file afresh in a pool of its own, which goes with the command.
class own_configuration {
public:
    own_configuration() noexcept {
        pool_ = keldon_mempool_new(nullptr, 0, KELDON_OBJ_UNREGISTERED);
        // Each step runs only if the one before it succeeded, and ok_ is true only after all
        // three. Callers must check ok() before they use the cursor.
        ok_ = pool_ != nullptr && keldon_conf_init(&cursor_, pool_) &&
              keldon_conf_open(&cursor_, keldon_conf_file_name(), nullptr);
    }
    ~own_configuration() {
        // Runs after a failed construction too, when the cursor may still be in its
        // zero-initialised state. The cursor was set up on the pool, so it is closed before the
        // pool is released.
        keldon_conf_close(&cursor_);
        if (pool_ != nullptr) {
            keldon_object_release(pool_);
        }
    }
    // A copy would release the same pool a second time.
    own_configuration(const own_configuration&) = delete;
    own_configuration& operator=(const own_configuration&) = delete;
    bool ok() const noexcept { return ok_; }
    keldon_conf_cursor* get() noexcept { return &cursor_; }

private:
    keldon_mempool* pool_ = nullptr;
    keldon_conf_cursor cursor_{};
    bool ok_ = false;
};

// The id of the host element a host object was read from: the plain object's number, or
// the secure object's number minus 1. -1 for none.
int32_t element_id(int32_t number) {
    if (number < 1) {
        return -1;
    }
    // Ids are odd: numbers 7 and 8 both give 7, the plain and the secure object of one element.
    return (number % 2 == 1) ? number : number - 1;
}

// Index of the first host element with that id, -1 when none; *count the elements.
int32_t find_element(keldon_conf_cursor* c, int32_t id, int32_t* count) {
    uint32_t n = keldon_conf_count(c, "root/server/host");
    *count = static_cast<int32_t>(n);
    // An id of -1 skips the search, yet *count is already set by then. An element without an id is
    // passed over, and one whose id is not a number reads as 0, which cannot match a positive id.
    for (uint32_t k = 0; id > 0 && k < n; ++k) {
        std::string path = "root/server/host@" + std::to_string(k) + "/id";
        held<keldon_string> v(keldon_conf_get_string_at(c, path.c_str(), nullptr));
        if (v.p != nullptr && std::atoi(keldon_string_cstr(v.p)) == id) {
            return static_cast<int32_t>(k);
        }
    }
    return -1;
}

// ---- commands ----------------------------------------------------------------------------

void server_thread(void*) noexcept {
    keldon_server_run(nullptr);
}

// The first START creates the server thread and waits for it. A later one asks for a restart
// instead: the server is told to stop, and end_run then ends the whole process with status 1.
void start_command() {
    if (g_server_thread.exchange(1) == 0) {
        keldon_thread* t = keldon_thread_create(server_thread, nullptr);
        if (t == nullptr) {
            // Clearing the flag lets a later START try again.
            g_server_thread.store(0);
            return;
        }
        // Gives up only this reference. The thread is not joined; its end is seen through
        // keldon_server_state.stopped.
        keldon_object_release(t);
        // end_run sets started after a failed start-up as well, so this wait ends either way and
        // the status line that follows can report the failure.
        while (!keldon_server_state.started.load()) {
            keldon_sleep_ms(kWaitStep);
        }
        return;
    }
    keldon_server_halt(1);
}

std::string geterror_reply(int32_t index) {
    std::string out;
    // The sign is tested before the cast, since -1 would turn into index 4294967295.
    const keldon_errlist_entry* e = index >= 0 ? keldon_errlist_get(static_cast<uint32_t>(index)) : nullptr;
    if (e == nullptr) {
        // An index without an entry still gets four lines, so the other side can read a fixed
        // number of them.
        put_line(&out, "-1 -1 -1 0 0");
        put_line(&out, "");
        put_line(&out, "");
        put_line(&out, "");
        return out;
    }
    char head[96];
    // Five ints of at most 11 characters and four blanks make 59 characters, which fit the 96
    // bytes.
    std::snprintf(head, sizeof head, "%d %d %d %d %d", e->subcontext, e->context, e->severity, e->line,
                  e->column);
    put_line(&out, head);
    put_line(&out, view(e->message));
    put_line(&out, view(e->key));
    put_line(&out, view(e->file));
    return out;
}

std::string freeport_reply(std::string_view arg) {
    int first = 0, last = 0, start = 0;
    std::string text(arg);
    // Numbers missing from the argument stay 0.
    std::sscanf(text.c_str(), "%d %d %d", &first, &last, &start);
    uint32_t port = static_cast<uint16_t>(start);
    // port goes in as the place to start and comes back as the port found; the reply is 0 when
    // there is none.
    int found = keldon_find_free_port(static_cast<uint16_t>(first), static_cast<uint16_t>(last), 0, &port);
    return std::to_string(found ? port : 0);
}

std::string consoleport_reply(std::string_view arg) {
    int port = std::atoi(std::string(arg).c_str());
    // Text that is not a number reads as 0 and is refused here with the rest. Port 0 must not be
    // stored this way, because start_up takes it as "no console".
    if (port < 1 || port > 65535) {
        return "0";
    }
    own_configuration conf;
    if (!conf.ok()) {
        return "0";
    }
    // The file is saved only if the value was set. No restart is asked for here, so the port
    // counts from the next start-up.
    bool saved = keldon_conf_set_uint(conf.get(), "root/console/port", static_cast<uint32_t>(port), 0, 1) &&
                 keldon_conf_save(conf.get());
    return saved ? "1" : "0";
}

// The argument of "WORD arg": exactly one blank after the word.
bool argument(std::string_view line, std::string_view word, std::string_view* arg) {
    // The length test comes first so that line[word.size()] exists. "HOST 2" yields "2"; "HOST"
    // alone and "HOSTX 2" do not match.
    if (line.size() <= word.size() || line.substr(0, word.size()) != word || line[word.size()] != ' ') {
        return false;
    }
    *arg = line.substr(word.size() + 1);
    return true;
}

// The copy supplies the NUL that atoi needs and a string_view does not promise. Text that does not
// start with a number gives 0.
int number_of(std::string_view arg) {
    return std::atoi(std::string(arg).c_str());
}

std::string execute(std::string_view line) {
    std::string out;
    char buf[KELDON_PIPE_REPLY_LINE];
    std::string_view arg;
    if (line == "START" || line == "STARTC") {
        start_command();
        keldon_pipesrv_status_line(buf);
        put_line(&out, buf);
    } else if (line == "STATUS") {
        keldon_pipesrv_status_line(buf);
        put_line(&out, buf);
    } else if (line == "HALT") {
        // Before the server has started this call ends the process, so BYE is sent only
        // afterwards. The reply still goes out with the quit flag set, because the loop tests the
        // flag only before it reads the next line.
        keldon_server_halt(0);
        keldon_pipesrv_quit.store(1);
        put_line(&out, KELDON_PIPE_BYE);
    } else if (argument(line, "HOST", &arg)) {
        keldon_pipesrv_host_info(number_of(arg), buf);
        put_line(&out, buf);
    } else if (argument(line, "HSTART", &arg) || argument(line, "HSTOP", &arg)) {
        // The change must be saved before the halt: the restart is what makes the server read it,
        // and the halt ends the process at once when the server has not started. The first five
        // letters tell the two words apart, "HSTAR" from "HSTOP".
        keldon_pipesrv_set_host_running(number_of(arg), line.substr(0, 5) == "HSTOP" ? 1 : 0);
        keldon_server_halt(1);
        keldon_pipesrv_status_line(buf);
        put_line(&out, buf);
    } else if (argument(line, "HCONFINDEX", &arg)) {
        int32_t count = -1;
        // Replies "-1 3" when none of three elements matches, and "-1 -1" when the configuration
        // cannot be opened.
        int32_t index = keldon_pipesrv_host_conf_index(number_of(arg), &count);
        put_line(&out, std::to_string(index) + " " + std::to_string(count));
    } else if (argument(line, "GETERROR", &arg)) {
        out = geterror_reply(number_of(arg));
    } else if (line == "VERSION") {
        put_line(&out, KELDON_VERSION);
    } else if (line == "LONGVERSION") {
        put_line(&out, KELDON_LONG_VERSION);
    } else if (line == "YEAR") {
        put_line(&out, KELDON_YEAR);
    } else if (line == "UPDATEURL") {
        held<keldon_string> url(keldon_update_check_url());
        put_line(&out, view(url.p));
    } else if (argument(line, "FREEPORT", &arg)) {
        put_line(&out, freeport_reply(arg));
    } else if (argument(line, "CONSOLEPORT", &arg)) {
        put_line(&out, consoleport_reply(arg));
    } else {
        put_line(&out, KELDON_PIPE_UNKNOWN);
    }
    return out;
}

// ---- the loop ----------------------------------------------------------------------------

// Command lines from standard input: at most KELDON_PIPE_LINE_MAX bytes of each are kept.
class line_reader {
public:
    // 1 with a line; 0 at the end of the input or on a stop. A last line that the end of
    // the input closes instead of an LF is a line too.
    int next(std::string* line) {
        line->clear();
        bool started = false;
        for (;;) {
            // Bytes after an LF stay in the buffer for the next call, so one read that brings
            // several commands serves them one by one.
            while (pos_ < len_) {
                char c = buf_[pos_++];
                if (c == '\n') {
                    return 1;
                }
                // Tells an unfinished last line from no line at all: "STATUS" followed by the end
                // of the input is a line, while an end right after an LF is not. An empty line
                // closed by an LF returns 1 above.
                started = true;
                // Bytes over the limit are still consumed up to the LF; otherwise the tail of a
                // long line would be taken for the next command.
                if (line->size() < KELDON_PIPE_LINE_MAX) {
                    line->push_back(c);
                }
            }
            if (!fill()) {
                // ended_ stays false on a stop or a read error, so a half-received command is
                // dropped then instead of being run.
                return started && ended_ ? 1 : 0;
            }
        }
    }

private:
    // Waits for input, handling signals meanwhile; a stop from the server thread (a signal
    // it handled) is seen within one step. False at the end of the input or on a stop.
    bool fill() {
        for (;;) {
            if (keldon_pipesrv_quit.load()) {
                return false;
            }
            pollfd fds[2] = {{STDIN_FILENO, POLLIN, 0}, {keldon_signal_fd(), POLLIN, 0}};
            // A quit flag set by another thread wakes no descriptor, hence the timeout. Without a
            // signal descriptor only standard input is polled.
            int r = ::poll(fds, fds[1].fd >= 0 ? 2 : 1, kWaitStep);
            if (r < 0) {
                if (errno == EINTR) {
                    continue;
                }
                return false;
            }
            if (fds[1].fd >= 0 && (fds[1].revents & POLLIN)) {
                keldon_signals_dispatch();
                // Back to the top, so that a stop set by a signal handler is seen before more
                // input is read.
                continue;
            }
            // A hang-up is read as well: bytes still in the pipe come first, and then read returns
            // 0, which marks the end.
            if (fds[0].revents & (POLLIN | POLLHUP | POLLERR)) {
                ssize_t n = ::read(STDIN_FILENO, buf_, sizeof buf_);
                if (n < 0 && errno == EINTR) {
                    continue;
                }
                if (n <= 0) {
                    ended_ = n == 0;
                    return false;
                }
                // Overwriting the buffer loses nothing, because next calls fill only when pos_ has
                // reached len_.
                pos_ = 0;
                len_ = static_cast<size_t>(n);
                return true;
            }
        }
    }

    // The unread bytes are those from pos_ up to len_.
    char buf_[1024];
    size_t pos_ = 0;
    size_t len_ = 0;
    bool ended_ = false;  // the input has ended
};

// A pipe may take only part of the text, so the rest is offered again from where the last write
// stopped. False means the output cannot be written, and the loop then ends.
bool write_all(const std::string& text) {
    size_t done = 0;
    while (done < text.size()) {
        ssize_t n = ::write(STDOUT_FILENO, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return false;
        }
        done += static_cast<size_t>(n);
    }
    return true;
}

}  // namespace

// A null line is treated as an empty one and gets the unknown-command reply. An exception leaves
// an empty reply, as none may leave a noexcept function.
void keldon_pipesrv_execute(const char* line, char* reply) noexcept {
    try {
        copy_reply(execute(line != nullptr ? line : ""), reply);
    } catch (...) {
        copy_reply("", reply);
    }
}

void keldon_pipesrv_status_line(char* reply) noexcept {
    status_fields f;
    keldon_server_state_with(read_status, &f);
    // The unsigned subtraction stays right when the 32-bit clock wraps: with the last request at
    // 4294967290 and the clock at 10 it gives 16, plus 1 is 17. A request in this very millisecond
    // gives 1.
    uint32_t idle = keldon_clock_ms() - keldon_stats_last_request_ms.load(std::memory_order_relaxed) + 1;
    // A long message is cut to the line's size.
    if (std::snprintf(reply, KELDON_PIPE_REPLY_LINE, "%u %d %d %d %d %d %u %d %s", g_start_stamp.load(),
                      keldon_server_state.config_created.load(), 0, f.console_tls, f.console_port,
                      f.attention, idle, keldon_server_state.console_listen_failed.load(),
                      keldon_status_message) < 0) {
        reply[0] = 0;
    }
}

keldon_host* keldon_pipesrv_host_at(keldon_httpd* server, keldon_host* console, int32_t n) noexcept {
    if (server == nullptr || n < 0) {
        return nullptr;
    }
    // Counts only the hosts other than the console. With console, A, B and n = 1, the console is
    // skipped, A takes 0 and B is returned.
    int32_t seen = 0;
    for (uint32_t i = 0; keldon_host* host = keldon_httpd_get_host(server, i); ++i) {
        if (host == console) {
            continue;
        }
        if (seen++ == n) {
            return host;
        }
    }
    return nullptr;
}

// Hands out the number and not the host, since the number stays usable after the state lock is
// released.
int32_t keldon_pipesrv_host_number_at(int32_t n) noexcept {
    host_fields f;
    f.n = n;
    keldon_server_state_with(read_host, &f);
    return f.found ? f.number : -1;
}

void keldon_pipesrv_host_info(int32_t n, char* reply) noexcept {
    try {
        host_fields f;
        f.n = n;
        keldon_server_state_with(read_host, &f);
        if (std::snprintf(reply, KELDON_PIPE_REPLY_LINE, "%u %d %u %u %d %s", f.secure, f.port, f.options,
                          static_cast<uint32_t>(f.severity), f.named, f.name.c_str()) < 0) {
            reply[0] = 0;
        }
    } catch (...) {
        reply[0] = 0;
    }
}

void keldon_pipesrv_set_host_running(int32_t n, int stop) noexcept {
    try {
        // The number is looked up first and the state lock is free again before the file is
        // opened, so slow file work does not hold up the server thread.
        int32_t id = element_id(keldon_pipesrv_host_number_at(n));
        own_configuration conf;
        if (!conf.ok()) {
            return;
        }
        int32_t count = 0;
        int32_t k = find_element(conf.get(), id, &count);
        // A plain and a secure object share one element: HSTOP for object 8 writes to the element
        // with id 7, the same one as for object 7.
        if (k >= 0) {
            std::string path = "root/server/host@" + std::to_string(k) + "/running";
            keldon_conf_set_string(conf.get(), path.c_str(), stop ? "no" : "yes", 0, 1);
        }
        keldon_conf_save(conf.get());
    } catch (...) {
        keldon_error_set(ENOMEM);
    }
}

int32_t keldon_pipesrv_host_conf_index(int32_t n, int32_t* count) noexcept {
    int32_t ignored = 0;
    // A caller that does not want the count may pass null; the writes below then go to a local.
    int32_t* c = count != nullptr ? count : &ignored;
    *c = -1;
    try {
        int32_t id = element_id(keldon_pipesrv_host_number_at(n));
        own_configuration conf;
        if (!conf.ok()) {
            return -1;
        }
        return find_element(conf.get(), id, c);
    } catch (...) {
        return -1;
    }
}

void keldon_pipesrv_run(int, char**) noexcept {
    keldon_pipesrv_quit.store(0);
    if (!keldon_thread_context_ensure()) {
        std::exit(1);
    }
    uint32_t now = static_cast<uint32_t>(std::time(nullptr));
    // Halves the seconds and clears the lowest bit, so the stamp is even and changes every 4
    // seconds: 1700000007 gives 850000003 and then 850000002.
    g_start_stamp.store((now / 2) & ~1u);
    // Until a START there is no server to wait for. start_up clears this flag and end_run sets it
    // again, so without the 1 here the wait at the end would never finish when no server was
    // started.
    keldon_server_state.stopped.store(1);
    try {
        line_reader reader;
        std::string line;
        while (!keldon_pipesrv_quit.load() && reader.next(&line)) {
            if (!write_all(execute(line))) {
                break;
            }
        }
    } catch (...) {
        keldon_error_set(ENOMEM);
    }
    // The end of the input does not itself stop the server, so this waits until the server thread
    // has finished its teardown. Signals are still dispatched, as line_reader no longer does it
    // and a stop signal must get through.
    while (!keldon_server_state.stopped.load()) {
        keldon_signals_dispatch();
        keldon_sleep_ms(kWaitStep);
    }
}
