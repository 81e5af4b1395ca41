#include "server/supervisor.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>

#include "server/entry.h"

namespace {

constexpr const char* kDiedMessage =
    "The server died unexpectedly (code=0x%X), it is being restarted automatically.";

// A child that ends sooner than this after its start counts as a crash loop: the next
// automatic restart waits, twice as long each time up to the cap.
constexpr uint64_t kShortLifeMs = 10000;
constexpr uint32_t kFirstPauseMs = 250;
constexpr uint32_t kMaxPauseMs = 4000;

std::recursive_mutex* mutex_of(keldon_srvctl* s) {
    return static_cast<std::recursive_mutex*>(s->lock);
}

uint64_t now_ms() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1000u + static_cast<uint64_t>(ts.tv_nsec) / 1000000u;
}

// Waits, but a signal cuts the wait short so that the loop can act on it.
void pause_ms_for(uint32_t ms) {
    int fd = keldon_signal_fd();
    pollfd p{fd, POLLIN, 0};
    if (fd >= 0) {
        ::poll(&p, 1, static_cast<int>(ms));
    } else {
        ::poll(nullptr, 0, static_cast<int>(ms));
    }
}

struct locked {
    explicit locked(keldon_srvctl* s) : s_(s), ok_(keldon_srvctl_lock(s) != 0) {}
    ~locked() {
        if (ok_) {
            keldon_srvctl_unlock(s_);
        }
    }
    locked(const locked&) = delete;
    locked& operator=(const locked&) = delete;
    bool ok() const { return ok_; }

private:
    keldon_srvctl* s_;
    bool ok_;
};

char* dup_text(const char* text) {
    size_t n = std::strlen(text);
    char* p = static_cast<char*>(std::malloc(n + 1));
    if (p != nullptr) {
        std::memcpy(p, text, n + 1);
    }
    return p;
}

// Sends a command whose reply is not a status line, starting a child first when asked.
int ask(keldon_srvctl* s, void* caller, const char* command, bool start_first) {
    if (start_first && s->pid == -1 && !keldon_srvctl_spawn(s)) {
        return 0;
    }
    return keldon_srvctl_send(s, caller, command);
}

void close_pair(int (&fds)[2]) {
    for (int& fd : fds) {
        if (fd >= 0) {
            ::close(fd);
            fd = -1;
        }
    }
}

size_t vector_length(char** argv) {
    size_t n = 0;
    while (argv[n] != nullptr) {
        ++n;
    }
    return n;
}

}  // namespace

// ---- record and lock ----------------------------------------------------------------------

int keldon_srvctl_init(keldon_srvctl* s, char** argv) noexcept {
    std::memset(s, 0, sizeof *s);
    s->attention = -1;
    s->snap_console_port = -1;
    s->snap_attention = -1;
    s->listen_failure = -1;
    s->snap_created = -1;
    s->snap_start_stamp = 0;
    s->auto_restart = 1;
    s->argv = argv;
    s->pid = -1;
    s->to_child = -1;
    s->from_child = -1;
    s->restart_pause_ms = kFirstPauseMs;
    return 1;
}

void keldon_srvctl_free(keldon_srvctl* s) noexcept {
    delete mutex_of(s);
    s->lock = nullptr;
}

int keldon_srvctl_lock(keldon_srvctl* s) noexcept {
    if (s->lock == nullptr) {
        return 0;
    }
    try {
        mutex_of(s)->lock();
        return 1;
    } catch (...) {
        return 0;
    }
}

int keldon_srvctl_unlock(keldon_srvctl* s) noexcept {
    if (s->lock == nullptr) {
        return 0;
    }
    mutex_of(s)->unlock();
    return 1;
}

int keldon_srvctl_trylock(keldon_srvctl* s) noexcept {
    return s->lock != nullptr && mutex_of(s)->try_lock() ? 1 : 0;
}

int keldon_srvctl_is_running(const keldon_srvctl* s) noexcept {
    return s->pid != -1 ? 1 : 0;
}

int keldon_srvctl_server_restarted(const keldon_srvctl* s) noexcept {
    return s->start_stamp != s->snap_start_stamp ? 1 : 0;
}

void keldon_srvctl_snapshot(keldon_srvctl* s) noexcept {
    s->snap_console_port = s->console_port;
    s->snap_console_tls = s->console_tls;
    s->snap_attention = s->attention;
    s->snap_created = s->created;
    s->snap_start_stamp = s->start_stamp;
}

void keldon_srvctl_notify(keldon_srvctl* s, int32_t severity, void* caller, const char* text) noexcept {
    if (s->on_event != nullptr) {
        s->on_event(severity, caller, text);
    }
}

// ---- child and commands -------------------------------------------------------------------

int keldon_srvctl_spawn(keldon_srvctl* s) noexcept {
    s->reply[0] = 0;
    if (s->lock == nullptr) {
        s->lock = new (std::nothrow) std::recursive_mutex;
        if (s->lock == nullptr) {
            return 0;
        }
    }
    locked hold(s);
    char** with_interactive = keldon_argv_insert(s->argv, "--interactive");
    char** vector = keldon_argv_insert(with_interactive, "--slave");
    std::free(with_interactive);
    if (vector == nullptr) {
        return 0;
    }
    int32_t to = -1, from = -1;
    int32_t pid = keldon_proc_spawn(vector, 0, &to, &from, 0);
    std::free(vector);
    if (pid == -1) {
        return 0;
    }
    s->pid = pid;
    s->to_child = to;
    s->from_child = from;
    s->spawned_ms = now_ms();
    return 1;
}

int keldon_srvctl_send(keldon_srvctl* s, void* caller, const char* command) noexcept {
    if (s->pid == -1) {
        return 0;
    }
    size_t n = std::strlen(command);
    char line[1100];
    if (n + 1 >= sizeof line) {
        n = sizeof line - 2;
    }
    std::memcpy(line, command, n);
    line[n] = '\n';
    // A failed write shows as the reply that does not come.
    (void)keldon_proc_write(s->to_child, line, n + 1);
    if (keldon_proc_read_line(s->from_child, s->reply, sizeof s->reply) == 0) {
        keldon_srvctl_reap(s, caller);
        return 0;
    }
    return 1;
}

int keldon_srvctl_read_reply(keldon_srvctl* s) noexcept {
    if (s->pid == -1) {
        return 0;
    }
    return keldon_proc_read_line(s->from_child, s->reply, sizeof s->reply) != 0 ? 1 : 0;
}

int keldon_srvctl_command(keldon_srvctl* s, void* caller, const char* command) noexcept {
    if (s->pid == -1) {
        return 0;
    }
    locked hold(s);
    if (!hold.ok()) {
        return 0;
    }
    int got = keldon_srvctl_send(s, caller, command);
    if (got) {
        keldon_srvctl_parse_status(s, caller);
    }
    return got;
}

void keldon_srvctl_parse_status(keldon_srvctl* s, void* caller) noexcept {
    if (s->pid == -1) {
        s->listen_failure = 0;
        s->console_port = s->console_tls = s->attention = 0;
        s->idle_ms = 0;
        s->start_stamp = s->created = s->owner_word = s->reserved3 = 0;
        return;
    }
    std::sscanf(s->reply, "%d %d %d %d %d %d %u %d", &s->start_stamp, &s->created, &s->reserved3,
                &s->console_tls, &s->console_port, &s->attention, &s->idle_ms, &s->listen_failure);
    const char* message = s->reply;
    for (int blanks = 0; blanks < 8 && message != nullptr; ++blanks) {
        message = std::strchr(message, ' ');
        if (message != nullptr) {
            ++message;
        }
    }
    if (message == nullptr) {
        message = "";
    }
    if (std::strcmp(message, s->last_message) == 0) {
        return;
    }
    std::snprintf(s->last_message, sizeof s->last_message, "%s", message);
    if (message[0] != 0) {
        keldon_srvctl_notify(s, 8, caller, s->last_message);
    }
}

void keldon_srvctl_reap(keldon_srvctl* s, void* caller) noexcept {
    locked hold(s);
    if (s->pid == -1) {
        return;
    }
    keldon_proc_close(s->to_child);
    keldon_proc_close(s->from_child);
    s->to_child = s->from_child = -1;
    int code = keldon_proc_wait(s->pid);
    s->pid = -1;
    uint32_t ucode = static_cast<uint32_t>(code);
    bool restart = false;
    if (ucode > 1) {
        if (s->console_port != 0 && s->auto_restart == 1) {
            s->auto_restart = 0;
            char text[128];
            std::snprintf(text, sizeof text, kDiedMessage, ucode);
            keldon_srvctl_notify(s, 16, caller, text);
            restart = true;
        }
    } else if (ucode == 1 && s->auto_restart == 1) {
        s->auto_restart = 0;
        restart = true;
    }
    if (!restart) {
        return;
    }
    // A child that keeps ending right after its start must not make the supervisor spin.
    keldon_proc_restart_pause(s->spawned_ms, &s->restart_pause_ms);
    // Only a child that runs again brings automatic restarts back.
    if (keldon_srvctl_spawn(s)) {
        if (s->pid != -1 && keldon_srvctl_send(s, caller, "START")) {
            keldon_srvctl_parse_status(s, caller);
        }
        s->auto_restart = 1;
    }
    s->snap_attention = -1;
    s->snap_console_port = -1;
    s->snap_created = -1;
}

// ---- queries ------------------------------------------------------------------------------

int keldon_srvctl_host(keldon_srvctl* s, void* caller, int32_t position, int32_t* tls, int32_t* port,
                       uint32_t* options, uint32_t* severity, int32_t* named, char** name) noexcept {
    locked hold(s);
    char command[32];
    std::snprintf(command, sizeof command, "HOST %d", position);
    if (!hold.ok() || !keldon_srvctl_send(s, caller, command)) {
        return 0;
    }
    std::sscanf(s->reply, "%d %d %u %u %d", tls, port, options, severity, named);
    const char* p = s->reply;
    for (int blanks = 0; blanks < 5 && p != nullptr; ++blanks) {
        p = std::strchr(p, ' ');
        if (p != nullptr) {
            ++p;
        }
    }
    if (p == nullptr) {
        return 0;
    }
    while (*p != 0 && static_cast<unsigned char>(*p) < '!') {
        ++p;
    }
    *name = dup_text(p);
    return *name != nullptr ? 1 : 0;
}

int keldon_srvctl_geterror(keldon_srvctl* s, void* caller, int32_t index, int32_t* severity,
                           int32_t* subcontext, int32_t* context, int32_t* line, int32_t* column,
                           char** message, char** file, char** key) noexcept {
    locked hold(s);
    char command[32];
    std::snprintf(command, sizeof command, "GETERROR %d", index);
    if (!hold.ok() || !keldon_srvctl_send(s, caller, command)) {
        return 0;
    }
    int32_t sub = -1, ctx = -1, sev = -1, ln = 0, col = 0;
    std::sscanf(s->reply, "%d %d %d %d %d", &sub, &ctx, &sev, &ln, &col);
    bool exists = sev != -1;
    if (exists) {
        *subcontext = sub;
        *context = ctx;
        *severity = sev;
        *line = ln;
        *column = col;
    }
    char** places[3] = {message, key, file};
    for (char** place : places) {
        if (!keldon_srvctl_read_reply(s)) {
            return 0;
        }
        if (exists) {
            *place = s->reply[0] != 0 ? dup_text(s->reply) : nullptr;
        }
    }
    return exists ? 1 : 0;
}

int keldon_srvctl_version_year(keldon_srvctl* s, void* caller, char** long_version, int32_t* year) noexcept {
    locked hold(s);
    if (!hold.ok()) {
        return 0;
    }
    if (long_version != nullptr) {
        if (!keldon_srvctl_send(s, caller, "LONGVERSION")) {
            return 0;
        }
        *long_version = dup_text(s->reply);
        if (*long_version == nullptr) {
            return 0;
        }
    }
    if (year != nullptr) {
        if (!keldon_srvctl_send(s, caller, "YEAR") || std::sscanf(s->reply, "%d", year) != 1) {
            return 0;
        }
    }
    return 1;
}

int keldon_srvctl_query(keldon_srvctl* s, void* caller, const char* command, char** reply) noexcept {
    if (reply == nullptr) {
        return 1;
    }
    locked hold(s);
    if (!hold.ok() || !keldon_srvctl_send(s, caller, command)) {
        return 0;
    }
    *reply = dup_text(s->reply);
    return *reply != nullptr ? 1 : 0;
}

int keldon_srvctl_updateurl(keldon_srvctl* s, void* caller, char** reply) noexcept {
    return keldon_srvctl_query(s, caller, "UPDATEURL", reply);
}

int keldon_srvctl_consoleport(keldon_srvctl* s, void* caller, int32_t port) noexcept {
    char command[32];
    std::snprintf(command, sizeof command, "CONSOLEPORT %d", port);
    if (s->pid == -1 && !keldon_srvctl_spawn(s)) {
        return 0;
    }
    locked hold(s);
    if (!hold.ok() || !ask(s, caller, command, true)) {
        return 0;
    }
    return std::atoi(s->reply);
}

int keldon_srvctl_freeport(keldon_srvctl* s, void* caller, int32_t first, int32_t last,
                           int32_t* port) noexcept {
    char command[64];
    std::snprintf(command, sizeof command, "FREEPORT %d %d %d", first, last, *port);
    if (s->pid == -1 && !keldon_srvctl_spawn(s)) {
        return 0;
    }
    locked hold(s);
    if (!hold.ok() || !ask(s, caller, command, true)) {
        return 0;
    }
    int32_t found = std::atoi(s->reply);
    if (found == 0) {
        return 0;
    }
    *port = found;
    return 1;
}

int32_t keldon_srvctl_hconfindex(keldon_srvctl* s, void* caller, uint32_t position, int32_t* count) noexcept {
    *count = -1;
    char command[32];
    std::snprintf(command, sizeof command, "HCONFINDEX %u", position);
    if (s->pid == -1 && !keldon_srvctl_spawn(s)) {
        return -1;
    }
    locked hold(s);
    if (!hold.ok() || !ask(s, caller, command, true)) {
        return -1;
    }
    int32_t index = -1, n = -1;
    if (std::sscanf(s->reply, "%d %d", &index, &n) < 1) {
        return -1;
    }
    *count = n;
    return index;
}

// ---- process utilities --------------------------------------------------------------------

uint64_t keldon_proc_now_ms() noexcept {
    return now_ms();
}

void keldon_proc_restart_pause(uint64_t started_ms, uint32_t* pause_ms) noexcept {
    if (now_ms() - started_ms >= kShortLifeMs) {
        *pause_ms = kFirstPauseMs;
        return;
    }
    if (*pause_ms < kFirstPauseMs) {
        *pause_ms = kFirstPauseMs;
    }
    pause_ms_for(*pause_ms);
    *pause_ms = *pause_ms * 2 > kMaxPauseMs ? kMaxPauseMs : *pause_ms * 2;
}

int keldon_proc_close(int fd) noexcept {
    return fd >= 0 ? ::close(fd) : -1;
}

long keldon_proc_read(int fd, void* buffer, unsigned long length) noexcept {
    return ::read(fd, buffer, length);
}

long keldon_proc_write(int fd, const void* buffer, unsigned long length) noexcept {
    return ::write(fd, buffer, length);
}

int keldon_proc_read_line(int fd, char* buffer, unsigned long size) noexcept {
    unsigned long kept = 0;
    bool full = false;
    for (;;) {
        char c = 0;
        ssize_t got = ::read(fd, &c, 1);
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got <= 0) {
            if (size > 0) {
                buffer[0] = 0;
            }
            return 0;
        }
        if (c == '\n') {
            break;
        }
        if (kept + 1 < size) {
            buffer[kept++] = c;
        } else {
            full = true;
        }
    }
    if (size > 0) {
        buffer[kept] = 0;
    }
    return full || (size > 0 && kept == size - 1) ? 2 : 1;
}

int keldon_proc_wait(int32_t pid) noexcept {
    if (pid == -1) {
        return -1;
    }
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) {
            return -1;
        }
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

int32_t keldon_proc_spawn(char** argv, int no_pipe, int32_t* to_child, int32_t* from_child,
                          int32_t stderr_fd) noexcept {
    if (argv == nullptr || argv[0] == nullptr) {
        errno = EINVAL;
        return -1;
    }
    int in[2] = {-1, -1}, out[2] = {-1, -1};
    if (!no_pipe) {
        if (::pipe2(in, O_CLOEXEC) != 0) {
            return -1;
        }
        if (::pipe2(out, O_CLOEXEC) != 0) {
            int err = errno;
            close_pair(in);
            errno = err;
            return -1;
        }
    }
    // The child reports a failed exec on this pipe; a successful one closes it unwritten.
    int report[2] = {-1, -1};
    if (::pipe2(report, O_CLOEXEC) != 0) {
        int err = errno;
        close_pair(in);
        close_pair(out);
        errno = err;
        return -1;
    }
    pid_t pid = ::fork();
    if (pid < 0) {
        int err = errno;
        close_pair(in);
        close_pair(out);
        close_pair(report);
        errno = err;
        return -1;
    }
    if (pid == 0) {
        // Only async-signal-safe calls from here to exec.
        ::close(report[0]);
        if (!no_pipe) {
            if (stderr_fd > 0) {
                ::dup2(stderr_fd, 2);
                ::fcntl(stderr_fd, F_SETFD, FD_CLOEXEC);
            }
            ::dup2(in[0], 0);
            ::dup2(out[1], 1);
            ::close(in[0]);
            ::close(in[1]);
            ::close(out[0]);
            ::close(out[1]);
        }
        struct sigaction dfl {};
        dfl.sa_handler = SIG_DFL;
        sigemptyset(&dfl.sa_mask);
        ::sigaction(SIGPIPE, &dfl, nullptr);
        ::execv(argv[0], argv);
        int err = errno;
        ssize_t ignored = ::write(report[1], &err, sizeof err);
        (void)ignored;
        ::_exit(127);
    }
    ::close(report[1]);
    int exec_error = 0;
    ssize_t got;
    while ((got = ::read(report[0], &exec_error, sizeof exec_error)) < 0 && errno == EINTR) {
    }
    ::close(report[0]);
    if (got > 0) {
        // The program never ran: collect the child and report the exec's error.
        int status = 0;
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
        close_pair(in);
        close_pair(out);
        errno = exec_error != 0 ? exec_error : ENOEXEC;
        return -1;
    }
    if (!no_pipe) {
        ::close(in[0]);
        ::close(out[1]);
        *to_child = in[1];
        *from_child = out[0];
    }
    return pid;
}

char** keldon_argv_insert(char** argv, const char* text) noexcept {
    if (argv == nullptr || text == nullptr || argv[0] == nullptr) {
        return nullptr;
    }
    size_t n = vector_length(argv);
    char** out = static_cast<char**>(std::malloc((n + 2) * sizeof(char*)));
    if (out == nullptr) {
        return nullptr;
    }
    out[0] = argv[0];
    out[1] = const_cast<char*>(text);
    for (size_t i = 1; i <= n; ++i) {
        out[i + 1] = argv[i];
    }
    return out;
}

char** keldon_argv_copy(char** argv) noexcept {
    if (argv == nullptr) {
        return nullptr;
    }
    size_t n = vector_length(argv);
    char** out = static_cast<char**>(std::malloc((n + 1) * sizeof(char*)));
    if (out != nullptr) {
        std::memcpy(out, argv, (n + 1) * sizeof(char*));
    }
    return out;
}

void keldon_argv_shift(char** argv) noexcept {
    if (argv == nullptr || argv[0] == nullptr) {
        return;
    }
    for (size_t i = 0; argv[i] != nullptr; ++i) {
        argv[i] = argv[i + 1];
    }
}

char** keldon_argv_split(const char* line, int32_t* count) noexcept {
    if (line == nullptr) {
        return nullptr;
    }
    size_t len = std::strlen(line);
    // At most one word per two bytes, plus the null end.
    size_t slots = len / 2 + 2;
    char** out = static_cast<char**>(std::malloc(slots * sizeof(char*) + len + 1));
    if (out == nullptr) {
        return nullptr;
    }
    char* text = reinterpret_cast<char*>(out + slots);
    std::memcpy(text, line, len + 1);
    int32_t n = 0;
    char* p = text;
    auto blank = [](char c) {
        return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
    };
    while (*p != 0) {
        while (*p != 0 && blank(*p)) {
            ++p;
        }
        if (*p == 0) {
            break;
        }
        char* word = p;
        if (*p == '"') {
            word = ++p;
            while (*p != 0 && *p != '"') {
                ++p;
            }
        } else {
            while (*p != 0 && !blank(*p)) {
                ++p;
            }
        }
        bool more = *p != 0;
        *p = 0;
        if (*word != 0) {
            out[n++] = word;
        }
        if (more) {
            ++p;
        }
    }
    out[n] = nullptr;
    if (count != nullptr) {
        *count = n;
    }
    return out;
}

void keldon_argv_print(char** argv) noexcept {
    if (argv == nullptr) {
        std::fprintf(stderr, "NULL argv\n");
        return;
    }
    for (size_t i = 0; argv[i] != nullptr; ++i) {
        std::fprintf(stderr, "[%s] ", argv[i]);
    }
    std::fprintf(stderr, "\n");
}
