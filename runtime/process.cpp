#include "runtime/process.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include "runtime/array.h"
#include "runtime/context.h"
#include "runtime/date.h"
#include "runtime/detail/fail.h"
#include "runtime/file.h"
#include "runtime/string.h"
#include "runtime/strmap.h"
#include "runtime/thread.h"

using keldon::detail::fail;
using keldon::detail::fail_null;

namespace {

// ---- process-wide state, all under g_lock ----------------------------------------------

// One recursive lock guards the list, the terminator slot and every process's flags, so
// that checking whether a child is still ours and signalling it cannot be split by
// another thread collecting it in between.
pthread_mutex_t g_lock = PTHREAD_RECURSIVE_MUTEX_INITIALIZER_NP;
keldon_array* g_list = nullptr;     // retained processes waiting for their deadline
keldon_thread* g_thread = nullptr;  // the running terminator, or null
int32_t g_quiet_until = 0;          // tick-clock seconds; the terminator stays until then
bool g_stopping = false;            // cleanup is waiting for the terminator

// Children whose objects went before they could be collected. The terminator collects
// them; one that was sent SIGKILL keeps it running until then, since it dies at once.
struct orphan {
    pid_t pid;
    bool killed;
};
// Never freed: a detached terminator may still run while the program exits.
std::vector<orphan>& orphans() {
    static auto* list = new std::vector<orphan>;
    return *list;
}

class state_lock {
public:
    state_lock() noexcept : ok_(pthread_mutex_lock(&g_lock) == 0) {}
    ~state_lock() {
        if (ok_) {
            pthread_mutex_unlock(&g_lock);
        }
    }
    state_lock(const state_lock&) = delete;
    state_lock& operator=(const state_lock&) = delete;
    bool ok() const noexcept { return ok_; }

private:
    bool ok_;
};

int32_t now_seconds() noexcept {
    return static_cast<int32_t>(keldon_clock_seconds());
}

// True when the child with this pid is gone: collected now, or unknown to the system
// because someone else collected it. Never blocks.
bool pid_gone(pid_t pid) noexcept {
    for (;;) {
        int status = 0;
        pid_t r = waitpid(pid, &status, WNOHANG);
        if (r == pid) {
            return true;
        }
        if (r == 0) {
            return false;
        }
        int e = errno;
        if (e == EINTR) {
            continue;
        }
        return e == ECHILD;
    }
}

// Once collected, a pid is never waited for or signalled again: it may be reused.
bool gone(keldon_process* p) noexcept {
    if (p->collected) {
        return true;
    }
    if (p->pid <= 0 || pid_gone(p->pid)) {
        p->collected = 1;
        return true;
    }
    return false;
}

// Signals the child unless it is gone. True when the signal was sent.
bool send(keldon_process* p, int sig) noexcept {
    if (gone(p)) {
        return false;
    }
    kill(p->pid, sig);
    if (sig == SIGKILL) {
        p->killed = 1;
    }
    return true;
}

// Takes the process off the list. The list's reference goes, so p may be freed.
int unlist_locked(keldon_process* p) noexcept {
    if (p->deadline == -1) {
        return 1;
    }
    // Cleared first: the destructor, if this was the last reference, must not kill.
    p->deadline = -1;
    if (g_list == nullptr) {
        return 1;
    }
    int32_t i = keldon_array_find(g_list, nullptr, p, 0);
    if (i < 0) {
        return 1;
    }
    return keldon_array_remove(g_list, static_cast<uint32_t>(i));
}

bool start_terminator() noexcept {
    if (g_thread != nullptr) {
        return true;
    }
    if (g_list == nullptr || g_stopping) {
        keldon_error_set(ECANCELED);
        return false;
    }
    keldon_thread* t =
        keldon_thread_new(keldon_thread_get_pool(KELDON_BASE), keldon_process_reaper_main, g_list);
    if (t == nullptr) {
        return false;
    }
    g_thread = t;
    return true;
}

void collect_orphans() noexcept {
    auto& list = orphans();
    std::erase_if(list, [](const orphan& o) { return pid_gone(o.pid); });
}

bool killed_orphans_left() noexcept {
    auto& list = orphans();
    return std::any_of(list.begin(), list.end(), [](const orphan& o) { return o.killed; });
}

void process_destroy(keldon_object* obj) {
    auto* p = static_cast<keldon_process*>(obj);
    keldon::detail::error_keeper keep;
    state_lock lock;
    if (p->deadline != -1) {
        send(p, SIGKILL);
        p->deadline = -1;
    }
    if (gone(p)) {
        return;
    }
    try {
        orphans().push_back({p->pid, p->killed != 0});
    } catch (const std::bad_alloc&) {
        return;
    }
    if (p->killed) {
        start_terminator();
    }
}

// ---- standard-stream handles -----------------------------------------------------------

void handle_clear(keldon_stdhandle* h) noexcept {
    keldon_object* socket = h->socket;
    keldon_file* file = h->file;
    h->socket = nullptr;
    h->file = nullptr;
    h->none = 0;
    h->socket_fd = -1;
    keldon::detail::error_keeper keep;
    if (socket != nullptr) {
        keldon_object_release(socket);
    }
    if (file != nullptr) {
        keldon_object_release(file);
    }
}

void handle_destroy(keldon_object* obj) {
    handle_clear(static_cast<keldon_stdhandle*>(obj));
}

int handle_visit(void* obj, keldon_visitor* v) {
    auto* h = static_cast<keldon_stdhandle*>(obj);
    return keldon_object_visit_item(h->socket, v) && keldon_object_visit_item(h->file, v);
}

// ---- spawning --------------------------------------------------------------------------

constexpr const char* kPipe = "Pipe";
constexpr const char* kChild = "Child process";

// Closes a descriptor this call made, unless handed over.
class owned_fd {
public:
    owned_fd() noexcept = default;
    ~owned_fd() { reset(-1); }
    owned_fd(const owned_fd&) = delete;
    owned_fd& operator=(const owned_fd&) = delete;
    void reset(int fd) noexcept {
        if (fd_ >= 0) {
            int saved = errno;
            close(fd_);
            errno = saved;
        }
        fd_ = fd;
    }
    int get() const noexcept { return fd_; }

private:
    int fd_ = -1;
};

class spawn_actions {
public:
    spawn_actions() noexcept : rc_(posix_spawn_file_actions_init(&fa_)) {}
    ~spawn_actions() {
        if (rc_ == 0) {
            posix_spawn_file_actions_destroy(&fa_);
        }
    }
    spawn_actions(const spawn_actions&) = delete;
    spawn_actions& operator=(const spawn_actions&) = delete;
    int status() const noexcept { return rc_; }
    posix_spawn_file_actions_t* get() noexcept { return &fa_; }

private:
    posix_spawn_file_actions_t fa_;
    int rc_;
};

class spawn_attributes {
public:
    spawn_attributes() noexcept : rc_(posix_spawnattr_init(&attr_)) {}
    ~spawn_attributes() {
        if (rc_ == 0) {
            posix_spawnattr_destroy(&attr_);
        }
    }
    spawn_attributes(const spawn_attributes&) = delete;
    spawn_attributes& operator=(const spawn_attributes&) = delete;
    int status() const noexcept { return rc_; }
    posix_spawnattr_t* get() noexcept { return &attr_; }

private:
    posix_spawnattr_t attr_;
    int rc_;
};

// Every standard signal back to its default action and nothing blocked: a server that
// ignores SIGPIPE or blocks signals in its threads must not hand that to its children.
int reset_signals(posix_spawnattr_t* attr) noexcept {
    sigset_t defaults;
    sigemptyset(&defaults);
    for (int sig = 1; sig < 32; ++sig) {
        if (sig != SIGKILL && sig != SIGSTOP) {
            sigaddset(&defaults, sig);
        }
    }
    sigset_t none;
    sigemptyset(&none);
    int rc = posix_spawnattr_setsigdefault(attr, &defaults);
    if (rc == 0) {
        rc = posix_spawnattr_setsigmask(attr, &none);
    }
    if (rc == 0) {
        rc = posix_spawnattr_setflags(attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
    }
    return rc;
}

keldon_process* spawn_failed(keldon_string* error, const char* step, int err) noexcept {
    if (error != nullptr) {
        char text[512];
        std::snprintf(text, sizeof text, "%s creation failed - OS error %u", step,
                      static_cast<unsigned>(err));
        keldon_string_set(error, text);
    }
    keldon_error_set(err);
    return nullptr;
}

int32_t error_or(int32_t fallback) noexcept {
    int32_t e = keldon_error_get();
    return e != 0 ? e : fallback;
}

// The child's end of a standard stream: a new pipe for a handle of kind 0 (the parent's
// end goes into the handle), else the handle's descriptor (-1 to keep the inherited one).
// child_reads tells which end the child gets. 0 on a pipe failure, with err set.
bool stream_end(keldon_stdhandle* h, bool child_reads, owned_fd& child_end, int& fd, int& err) noexcept {
    fd = -1;
    if (h == nullptr) {
        return true;
    }
    if (keldon_stdhandle_kind(h) != KELDON_STDHANDLE_PIPE) {
        fd = keldon_stdhandle_fd(h);
        return true;
    }
    int ends[2];
    // Close-on-exec on both ends, so that children spawned meanwhile by other threads
    // do not hold them open.
    if (pipe2(ends, O_CLOEXEC) != 0) {
        err = errno;
        return false;
    }
    child_end.reset(child_reads ? ends[0] : ends[1]);
    if (!keldon_stdhandle_set_fd(h, child_reads ? ends[1] : ends[0])) {
        err = error_or(ENOMEM);
        return false;
    }
    fd = child_end.get();
    return true;
}

// A source descriptor below 3 could be overwritten by another stream's dup2 in the
// child, so it is moved up first.
bool lift(int& fd, owned_fd& copy, int& err) noexcept {
    if (fd < 0 || fd > 2) {
        return true;
    }
    int d = fcntl(fd, F_DUPFD_CLOEXEC, 3);
    if (d < 0) {
        err = errno;
        return false;
    }
    copy.reset(d);
    fd = d;
    return true;
}

struct release_on_exit {
    keldon_object* obj;
    ~release_on_exit() {
        if (obj != nullptr) {
            keldon::detail::error_keeper keep;
            keldon_object_release(obj);
        }
    }
};

keldon_process* spawn(keldon_mempool* pool, uint32_t flags, const keldon_array* args,
                      const keldon_strmap* env, const char* workdir, keldon_stdhandle* in,
                      keldon_stdhandle* out, keldon_stdhandle* err, keldon_string* error) {
    if (args == nullptr || keldon_array_count(args) == 0 || keldon_array_get(args, 0) == nullptr) {
        return spawn_failed(error, kChild, EINVAL);
    }
    auto* p = keldon::detail::new_object<keldon_process>(pool, flags);
    if (p == nullptr) {
        return spawn_failed(error, kChild, error_or(ENOMEM));
    }
    p->pid = -1;
    p->deadline = -1;
    p->terminating = 0;
    p->ended = 0;
    p->grace = 5;
    p->collected = 0;
    p->killed = 0;
    release_on_exit drop{p};

    int e = 0;
    owned_fd child_in;
    owned_fd child_out;
    int in_fd = -1;
    int out_fd = -1;
    if (!stream_end(in, true, child_in, in_fd, e) || !stream_end(out, false, child_out, out_fd, e)) {
        return spawn_failed(error, kPipe, e);
    }
    int err_fd = -1;
    bool close_err = false;
    if (err != nullptr) {
        if (keldon_stdhandle_kind(err) == KELDON_STDHANDLE_PIPE) {
            close_err = true;
        } else {
            err_fd = keldon_stdhandle_fd(err);
        }
    }
    owned_fd lifted[3];
    if (!lift(in_fd, lifted[0], e) || !lift(out_fd, lifted[1], e) || !lift(err_fd, lifted[2], e)) {
        return spawn_failed(error, kChild, e);
    }

    // Everything the child needs is built here, before the child exists.
    keldon_string* program = keldon_string_new(nullptr, KELDON_OBJ_UNREGISTERED, "");
    if (program == nullptr) {
        return spawn_failed(error, kChild, error_or(ENOMEM));
    }
    release_on_exit drop_program{program};
    auto* first = static_cast<const keldon_string*>(keldon_array_get(args, 0));
    if (!keldon_make_absolute_path(keldon_string_cstr(first), program)) {
        return spawn_failed(error, kChild, error_or(ENOMEM));
    }
    uint32_t argc = keldon_array_count(args);
    std::vector<char*> argv;
    argv.reserve(argc + 1);
    argv.push_back(const_cast<char*>(keldon_string_cstr(program)));
    for (uint32_t i = 1; i < argc; ++i) {
        auto* a = static_cast<const keldon_string*>(keldon_array_get(args, i));
        argv.push_back(const_cast<char*>(keldon_string_cstr(a)));
    }
    argv.push_back(nullptr);

    uint32_t envc = keldon_strmap_count(env);
    std::vector<std::string> texts;
    std::vector<char*> envp;
    texts.reserve(envc);
    envp.reserve(envc + 1);
    for (uint32_t i = 0; i < envc; ++i) {
        auto* entry = static_cast<const keldon_strmap_entry*>(keldon_vector_get(env->entries, i));
        if (entry == nullptr) {
            break;
        }
        try {
            std::string t = keldon_string_cstr(entry->name);
            t += '=';
            t += keldon_string_cstr(entry->value);
            texts.push_back(std::move(t));
        } catch (const std::bad_alloc&) {
            break;  // the environment ends at the last entry that could be built
        }
    }
    for (auto& t : texts) {
        envp.push_back(t.data());
    }
    envp.push_back(nullptr);

    spawn_actions actions;
    spawn_attributes attributes;
    int rc = actions.status() != 0 ? actions.status() : attributes.status();
    posix_spawn_file_actions_t* fa = actions.get();
    if (rc == 0 && err_fd >= 0) {
        rc = posix_spawn_file_actions_adddup2(fa, err_fd, 2);
    } else if (rc == 0 && close_err) {
        rc = posix_spawn_file_actions_addclose(fa, 2);
    }
    if (rc == 0 && in_fd >= 0) {
        rc = posix_spawn_file_actions_adddup2(fa, in_fd, 0);
    }
    if (rc == 0 && out_fd >= 0) {
        rc = posix_spawn_file_actions_adddup2(fa, out_fd, 1);
    }
    if (rc == 0 && workdir != nullptr && workdir[0] != '\0') {
        rc = posix_spawn_file_actions_addchdir_np(fa, workdir);
    }
    if (rc == 0) {
        rc = reset_signals(attributes.get());
    }
    // The child runs only system calls up to the exec (no allocation, no locks), and a
    // failed chdir or exec comes back here as the error of the spawn, the child having
    // ended with status 127 and been collected.
    pid_t pid = -1;
    if (rc == 0) {
        rc = posix_spawn(&pid, argv[0], fa, attributes.get(), argv.data(), envp.data());
    }
    if (rc != 0) {
        return spawn_failed(error, kChild, rc);
    }
    p->pid = pid;
    keldon_object_set_destructor(p, process_destroy, nullptr);
    drop.obj = nullptr;
    return p;
}

}  // namespace

// ---- standard-stream handles -----------------------------------------------------------

keldon_stdhandle* keldon_stdhandle_new(keldon_mempool* pool, uint32_t flags) noexcept {
    auto* h = keldon::detail::new_object<keldon_stdhandle>(pool, flags);
    if (h == nullptr) {
        return nullptr;
    }
    h->socket = nullptr;
    h->file = nullptr;
    h->none = 0;
    h->socket_fd = -1;
    keldon_object_set_destructor(h, handle_destroy, handle_visit);
    return h;
}

keldon_stdhandle* keldon_stdhandle_create() noexcept {
    return keldon_stdhandle_new(keldon_thread_pool(), 0);
}

int keldon_stdhandle_set_file(keldon_stdhandle* h, keldon_file* file) noexcept {
    if (h == nullptr || file == nullptr) {
        return fail(EINVAL);
    }
    // Retained before the old one goes, so that setting the file it holds keeps it.
    if (!keldon_object_retain(file)) {
        return 0;
    }
    handle_clear(h);
    h->file = file;
    return 1;
}

int keldon_stdhandle_set_socket(keldon_stdhandle* h, keldon_object* socket, int32_t fd) noexcept {
    if (h == nullptr || fd < 0) {
        return fail(EINVAL);
    }
    if (socket != nullptr && !keldon_object_retain(socket)) {
        return 0;
    }
    handle_clear(h);
    h->socket = socket;
    h->socket_fd = fd;
    return 1;
}

int keldon_stdhandle_set_none(keldon_stdhandle* h) noexcept {
    if (h == nullptr) {
        return fail(EINVAL);
    }
    handle_clear(h);
    h->none = 1;
    return 1;
}

int keldon_stdhandle_set_fd(keldon_stdhandle* h, int32_t fd) noexcept {
    if (h == nullptr) {
        if (fd >= 0) {
            close(fd);
        }
        return fail(EINVAL);
    }
    if (fd == -1) {
        return keldon_stdhandle_set_none(h);
    }
    if (h->file != nullptr && h->file->fd == fd) {
        return 1;  // already held: releasing the old file would close it
    }
    handle_clear(h);
    keldon_file* file = keldon_file_from_fd(h->pool, KELDON_OBJ_UNREGISTERED, fd);
    if (file == nullptr) {
        return 0;
    }
    h->file = file;
    return 1;
}

int32_t keldon_stdhandle_kind(const keldon_stdhandle* h) noexcept {
    if (h == nullptr) {
        return keldon::detail::fail_index(EINVAL);
    }
    if (h->socket != nullptr || h->socket_fd >= 0) {
        return KELDON_STDHANDLE_SOCKET;
    }
    if (h->file != nullptr) {
        return KELDON_STDHANDLE_FILE;
    }
    return h->none ? KELDON_STDHANDLE_NONE : KELDON_STDHANDLE_PIPE;
}

int32_t keldon_stdhandle_fd(const keldon_stdhandle* h) noexcept {
    if (h == nullptr) {
        return -1;
    }
    if (h->socket_fd >= 0) {
        return h->socket_fd;
    }
    return h->file != nullptr ? h->file->fd : -1;
}

// ---- processes -------------------------------------------------------------------------

keldon_process* keldon_process_spawn(keldon_mempool* pool, uint32_t flags, const keldon_array* args,
                                     const keldon_strmap* env, const char* workdir, keldon_stdhandle* in,
                                     keldon_stdhandle* out, keldon_stdhandle* err,
                                     keldon_string* error) noexcept {
    try {
        return spawn(pool, flags, args, env, workdir, in, out, err, error);
    } catch (const std::bad_alloc&) {
        return spawn_failed(error, kChild, ENOMEM);
    }
}

int keldon_process_has_ended(keldon_process* p) noexcept {
    if (p == nullptr) {
        return 1;
    }
    state_lock lock;
    if (!lock.ok()) {
        return p->ended;
    }
    if (gone(p)) {
        p->ended = 1;
        p->terminating = 0;
        unlist_locked(p);
        return 1;
    }
    return p->ended;
}

int keldon_process_terminate(keldon_process* p, int32_t grace) noexcept {
    if (p == nullptr) {
        return fail(EINVAL);
    }
    state_lock lock;
    if (!lock.ok()) {
        // The list is out of reach, but the stop still happens.
        if (!p->collected && !p->ended) {
            kill(p->pid, grace > 0 ? SIGTERM : SIGKILL);
        }
        return 1;
    }
    if (grace <= 0) {
        if (!p->ended) {
            send(p, SIGKILL);
        }
        p->ended = 1;
        p->terminating = 0;
        unlist_locked(p);
        return 1;
    }
    if (p->ended || (p->terminating && p->deadline != -1)) {
        return 1;  // gone, killed, or already on its way out: listed once, signalled once
    }
    if (gone(p)) {
        p->ended = 1;
        p->terminating = 0;
        unlist_locked(p);
        return 1;
    }
    p->terminating = 1;
    keldon_process_reap_later(p, grace);
    kill(p->pid, SIGTERM);
    return 1;
}

int keldon_process_is_terminating(const keldon_process* p) noexcept {
    if (p == nullptr) {
        return 1;
    }
    state_lock lock;
    return p->terminating;
}

int keldon_process_reap_later(keldon_process* p, int32_t grace) noexcept {
    if (p == nullptr) {
        return fail(EINVAL);
    }
    state_lock lock;
    if (!lock.ok()) {
        return fail(ENOLCK);
    }
    if (g_list == nullptr) {
        return fail(ENOENT);
    }
    int32_t deadline = now_seconds() + std::max(grace, 0);
    if (p->deadline != -1) {
        p->deadline = deadline;
        return 1;
    }
    if (!keldon_object_retain(p)) {
        return 0;
    }
    if (!keldon_array_append(g_list, p)) {
        keldon::detail::error_keeper keep;
        keldon_object_release(p);
        return 0;
    }
    p->deadline = deadline;
    if (!start_terminator()) {
        keldon::detail::error_keeper keep;
        unlist_locked(p);
        return 0;
    }
    return 1;
}

int keldon_process_unlist(keldon_process* p) noexcept {
    if (p == nullptr) {
        return fail(EINVAL);
    }
    state_lock lock;
    if (!lock.ok()) {
        return fail(ENOLCK);
    }
    return unlist_locked(p);
}

void keldon_process_reaper_main(void* argument) noexcept {
    auto* list = static_cast<keldon_array*>(argument);
    for (;;) {
        {
            state_lock lock;
            if (lock.ok()) {
                uint32_t count = keldon_array_count(list);
                int32_t now = now_seconds();
                if (g_stopping || keldon_thread_stop_requested() ||
                    (count == 0 && g_quiet_until < now && !killed_orphans_left())) {
                    // Cleared under the lock, so the next listing starts a new terminator.
                    keldon_thread* self = g_thread;
                    g_thread = nullptr;
                    if (self != nullptr) {
                        keldon_object_release(self);
                    }
                    return;
                }
                for (uint32_t i = count; i-- > 0;) {
                    if (i >= keldon_array_count(list)) {
                        continue;  // an earlier step took several entries
                    }
                    // The list's own reference keeps p until unlisting, the last step.
                    auto* p = static_cast<keldon_process*>(keldon_array_get(list, i));
                    if (p == nullptr || p->deadline >= now) {
                        continue;
                    }
                    if (p->terminating) {
                        if (send(p, SIGKILL)) {
                            g_quiet_until = now + 30;
                        }
                        p->ended = 1;
                        p->terminating = 0;
                        unlist_locked(p);
                    } else {
                        keldon_process_terminate(p, p->grace);
                    }
                }
                collect_orphans();
            }
        }
        keldon_sleep_ms(500);
    }
}

int keldon_process_init() noexcept {
    state_lock lock;
    if (!lock.ok()) {
        return fail(ENOLCK);
    }
    if (g_list != nullptr) {
        return 1;
    }
    // Never in a registry: the list lives until cleanup, whatever scope made it.
    keldon_array* list = keldon_array_new(keldon_thread_get_pool(KELDON_BASE), KELDON_OBJ_UNREGISTERED,
                                          keldon_object_release, nullptr);
    if (list == nullptr) {
        return 0;
    }
    g_list = list;
    g_thread = nullptr;
    g_quiet_until = 0;
    g_stopping = false;
    return 1;
}

void keldon_process_cleanup() noexcept {
    {
        state_lock lock;
        if (!lock.ok() || g_list == nullptr) {
            return;
        }
        g_stopping = true;
        if (g_thread != nullptr) {
            keldon_thread_cancel(g_thread);
        }
    }
    // The terminator ends itself at its next pass; it is never cancelled.
    for (;;) {
        {
            state_lock lock;
            if (g_thread == nullptr) {
                break;
            }
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    state_lock lock;
    keldon_array* list = g_list;
    g_list = nullptr;
    // No grace can be kept any more: whatever is still listed is killed now.
    for (uint32_t i = 0; i < keldon_array_count(list); ++i) {
        auto* p = static_cast<keldon_process*>(keldon_array_get(list, i));
        if (p != nullptr) {
            if (!p->ended) {
                send(p, SIGKILL);
            }
            p->ended = 1;
            p->terminating = 0;
            p->deadline = -1;
        }
    }
    keldon_object_release(list);
    collect_orphans();
    g_quiet_until = 0;
    g_stopping = false;
}
