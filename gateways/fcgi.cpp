// FastCGI servers and processes. Lock rule (see the header): the list's recursive mutex
// guards every server, slot and exchange record, the interpreter entries' counters and the
// counters of this file; it is held while a slot is chosen or a process started and while
// a slot is updated after its exchange, never during the exchange itself.
#include "gateways/fcgi.h"

#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <mutex>
#include <new>

#include "gateways/detail/support.h"
#include "gateways/fcgi_exchange.h"
#include "gateways/scripting.h"
#include "http/cgi.h"
#include "http/host.h"
#include "http/ip.h"
#include "http/pipeline.h"
#include "http/request.h"
#include "http/response.h"
#include "http/socket.h"
#include "modules/accesslog.h"
#include "runtime/array.h"
#include "runtime/context.h"
#include "runtime/date.h"
#include "runtime/detail/fail.h"
#include "runtime/file.h"
#include "runtime/mempool.h"
#include "runtime/object.h"
#include "runtime/process.h"
#include "runtime/string.h"
#include "runtime/strmap.h"
#include "runtime/text.h"
#include "runtime/thread.h"
#include "server/tasks.h"

using keldon::detail::error_keeper;

// One pair of counters serves every list in the process. local_processes rises in
// keldon_fcgi_get_process, falls in remove_slot and is compared with KELDON_FCGI_PROCESS_CAP.
// accepting is 1 while requests may look for a slot; keldon_fcgi_shutdown stores 0, which breaks
// the attempt loop of keldon_fcgi_handle_request and ends the waits in wait_room.
keldon_fcgi_counters keldon_fcgi_state{{0}, {1}};

namespace {

// What is made with this flag is let go by hand: each such object here needs its own release() on
// every path, error returns included.
constexpr uint32_t kOwned = KELDON_OBJ_UNREGISTERED;
// Marks a slot that age does not retire. keldon_fcgi_maintain tests for it before it compares
// ages, and a maxage of 0 in an interpreter entry is turned into it.
constexpr uint32_t kUnlimitedAge = 0xffffffffu;
// An interp_id for calls tied to no interpreter entry. With it, keldon_fcgi_find_local_server
// skips the test that keeps servers of differing interpreters apart.
constexpr uint32_t kNoInterpreter = 0xffffffffu;
constexpr uint32_t kMaintainInterval = 1000;
// The grace of a process that has served its last request: long, since it is expected to
// end by itself once it has answered.
constexpr uint32_t kRetireGrace = 1000;
// Longest wait for a server's last host to come back.
constexpr uint32_t kExpiryMax = 30;
// Steps of the waits between attempts, so that a stop request ends them soon.
constexpr int32_t kWaitStep = 100;

// Serial numbers of servers, slots and pipes; changed under a list's lock.
uint32_t g_suid = 0;
uint32_t g_puid = 0;
// Appended to each socket path, so two servers bound with the same pipe_name still get different
// files in the shared folder.
uint32_t g_pipe_suffix = 0;

// The private folder of local sockets, made once.
std::mutex g_folder_lock;
// Empty means there is no folder: make_folder creates one then, and keldon_fcgi_shutdown clears
// the text after removing the folder.
std::string g_folder;

// Holds one level of the list's mutex for a scope, but can be dropped and taken again in between,
// as the attempt loop does around its wait. Taking the lock can fail, so test ok() before touching
// the list.
class list_lock {
public:
    explicit list_lock(keldon_array* list) noexcept : list_(list) { lock(); }
    ~list_lock() { unlock(); }
    list_lock(const list_lock&) = delete;
    list_lock& operator=(const list_lock&) = delete;
    bool ok() const noexcept { return ok_; }
    bool lock() noexcept {
        // Does nothing when this object already holds the lock, so repeated calls add no second
        // level that a single unlock() would leave behind.
        if (!ok_) {
            ok_ = keldon_object_lock(list_) == 1;
        }
        return ok_;
    }
    void unlock() noexcept {
        if (ok_) {
            error_keeper keep;
            keldon_object_unlock(list_);
            // Clearing the flag lets the destructor run after a manual unlock() without giving
            // back a level it no longer holds.
            ok_ = false;
        }
    }

private:
    keldon_array* list_;
    bool ok_ = false;
};

template <class T>
void release(T*& object) noexcept {
    // Takes the pointer by reference and nulls it, so a second release of the same variable does
    // nothing. That is what lets keldon_fcgi_server_close work on a server that was only partly
    // built.
    if (object != nullptr) {
        error_keeper keep;
        keldon_object_release(object);
        object = nullptr;
    }
}

keldon_fcgi_server* server_at(keldon_array* list, uint32_t i) noexcept {
    return static_cast<keldon_fcgi_server*>(keldon_array_get(list, i));
}

bool has_ended(keldon_fcgi_process* slot) noexcept {
    error_keeper keep;
    // A slot without a process counts as ended. Remote slots are like that, so maintenance drops
    // them as soon as they are idle.
    return slot->process == nullptr || keldon_process_has_ended(slot->process) == 1;
}

// The counts first: a busy slot costs no look at its process.
bool local_usable(keldon_fcgi_process* slot) noexcept {
    return slot->in_use && !slot->stopping && slot->remaining != 0 && slot->active < slot->max_reqs &&
           !keldon_process_is_terminating(slot->process) && !has_ended(slot);
}

bool remote_usable(keldon_fcgi_process* slot) noexcept {
    // There is no process to look at here, so the counts alone decide. A remaining of -1 stands
    // for no limit and passes the test, while 0 means used up.
    return slot->in_use && slot->remaining != 0 && slot->active < slot->max_reqs;
}

// take_common sets max_processes to 1, so with that value one slot in use fills a server. More
// parallel work for the same program then comes from listing further servers, not from adding
// slots to this one.
bool full(const keldon_fcgi_server* server) noexcept {
    uint32_t in_use = 0;
    for (const keldon_fcgi_process* slot : server->processes) {
        in_use += slot->in_use ? 1 : 0;
    }
    return in_use >= server->max_processes;
}

bool same_command_line(const keldon_array* a, const keldon_array* b) noexcept {
    uint32_t n = keldon_array_count(a);
    // Two empty command lines do not match either, so a server without words is not reused by
    // accident.
    if (n != keldon_array_count(b) || n == 0) {
        return false;
    }
    for (uint32_t i = 0; i < n; ++i) {
        auto* x = static_cast<const keldon_string*>(keldon_array_get(a, i));
        auto* y = static_cast<const keldon_string*>(keldon_array_get(b, i));
        // Only the program word ignores case. With the arguments "-c A.ini" and "-c a.ini" the
        // second words differ and the servers stay separate.
        if (keldon_string_compare_string(x, y, i == 0 ? KELDON_CMP_NOCASE : 0) != 0) {
            return false;
        }
    }
    return true;
}

void add_host(keldon_fcgi_server* server, keldon_host* host) {
    if (host == nullptr) {
        return;
    }
    // Each host is kept once. keldon_fcgi_remove_host relies on this: it erases one match and
    // takes a size of 1 to mean that the last host is leaving.
    for (keldon_host* h : server->hosts) {
        if (h == host) {
            return;
        }
    }
    server->hosts.push_back(host);
}

// Lists a new server; one that cannot be listed is closed. The server, or null.
keldon_fcgi_server* list_server(keldon_array* servers, keldon_fcgi_server* server) noexcept {
    if (server != nullptr && !keldon_array_append(servers, server)) {
        keldon_fcgi_server_close(server);
        return nullptr;
    }
    return server;
}

// A server chosen for a request: it no longer expires and knows the host. False with ENOMEM.
bool take_server(keldon_fcgi_server* server, keldon_host* host) noexcept {
    server->expires = 0;
    try {
        add_host(server, host);
        return true;
    } catch (const std::bad_alloc&) {
        keldon_error_set(ENOMEM);
        return false;
    }
}

// A server of the list has a slot for one more exchange, or room for one.
template <class Usable>
bool has_room(keldon_fcgi_server* server, Usable usable) noexcept {
    for (keldon_fcgi_process* slot : server->processes) {
        if (usable(slot)) {
            return true;
        }
    }
    return !full(server);
}

uint32_t idle_timeout_of(uint32_t timeout_ms) noexcept {
    // Milliseconds in, whole seconds out, with a floor of 5: 1200 gives 5, 5000 gives 5 and 61500
    // gives 61.
    return timeout_ms < 5000 ? 5 : timeout_ms / 1000;
}

// What a local and a remote server take alike from the call that lists them.
void take_common(keldon_fcgi_server* server, const keldon_fcgi_call* call) noexcept {
    // Needs the list's lock because it advances g_suid. The log is kept only when the retain
    // succeeds, so the release in keldon_fcgi_server_close is matched by a reference taken here;
    // without one the server just does not log.
    server->idle_timeout = idle_timeout_of(call->timeout_ms);
    server->debuglevel = call->debuglevel;
    if (call->log != nullptr && keldon_object_retain(call->log)) {
        server->log = call->log;
    }
    server->alias = (call->type & KELDON_SCRIPTING_TYPE_ALIAS) != 0 ? 1 : 0;
    server->max_processes = 1;
    server->interp_id = call->interp_id;
    server->suid = g_suid++;
}

// A decimal number of an environment value, 0 when it is none.
uint32_t number_of(const keldon_string* s) noexcept {
    if (s == nullptr) {
        return 0;
    }
    const char* end = nullptr;
    int overflow = 0;
    error_keeper keep;
    uint64_t v = keldon_strtoul_plain(keldon_string_cstr(s), &end, 10, &overflow);
    // The result is later stored as an int32_t, so larger values count as no number: 3000000000
    // gives 0, and keldon_fcgi_server_bind then falls back to the interpreter entry's limit.
    return overflow || v > INT32_MAX ? 0 : static_cast<uint32_t>(v);
}

void write_line(const keldon_fcgi_server* server, uint32_t level, const std::string& prefix,
                const char* format, va_list ap) noexcept {
    // The level is checked before any formatting, so a silent server costs only this test.
    if (server == nullptr || server->log == nullptr || server->debuglevel < level) {
        return;
    }
    error_keeper keep;
    int saved = errno;
    char line[KELDON_FCGI_LOG_LINE + 1];
    char date[KELDON_DATE_CLF_SIZE] = "";
    keldon_date d{};
    int64_t now = std::time(nullptr);
    if (keldon_date_from_time(&d, &now, 1)) {
        keldon_date_format_clf(&d, date);
    }
    int n = std::snprintf(line, sizeof line, "%s\tSUID: %u\t%s", date, server->suid, prefix.c_str());
    // snprintf returns the length it wanted, not what fitted. The count is cut to the last
    // character really written, or the next write would start beyond the buffer; a negative result
    // counts as nothing written.
    size_t used = n < 0 ? 0 : static_cast<size_t>(n) < sizeof line ? static_cast<size_t>(n) : sizeof line - 1;
    int m = std::vsnprintf(line + used, sizeof line - used, format, ap);
    if (m > 0) {
        used += static_cast<size_t>(m) < sizeof line - used ? static_cast<size_t>(m) : sizeof line - used - 1;
    }
    // Leaves room for the newline. The buffer holds KELDON_FCGI_LOG_LINE + 1 bytes, text is cut at
    // KELDON_FCGI_LOG_LINE - 1, and with the newline at most KELDON_FCGI_LOG_LINE bytes go out in
    // one write. The line is written by length, so it needs no terminator.
    if (used > KELDON_FCGI_LOG_LINE - 1) {
        used = KELDON_FCGI_LOG_LINE - 1;
    }
    line[used++] = '\n';
    keldon_file_write(server->log, line, used);
    errno = saved;
}

// Removes the slot at the index: its process released (it has ended), the counts lowered.
void remove_slot(keldon_fcgi_server* server, size_t index) noexcept {
    keldon_fcgi_process* slot = server->processes[index];
    // Only slots with a process were counted when they were listed, so only these lower the
    // counters; remote slots leave them alone. The tests above 0 keep the unsigned entry counter
    // from wrapping.
    if (slot->process != nullptr) {
        if (server->entry != nullptr && server->entry->processes > 0) {
            server->entry->processes--;
        }
        if (keldon_fcgi_state.local_processes.load() > 0) {
            keldon_fcgi_state.local_processes--;
        }
    }
    release(slot->process);
    // Erasing moves the later slots down by one. Callers therefore walk from the back, and
    // pointers to this slot are dead after the delete.
    server->processes.erase(server->processes.begin() + static_cast<std::ptrdiff_t>(index));
    delete slot;
}

// Lowers an entry's deaths by one for each full decay period since it was last lowered.
void decay_deaths(keldon_fcgi_interp_entry* entry, uint32_t now) noexcept {
    // With no deaths the time stamp just follows the clock, so a death noted later is not forgiven
    // at once on account of a long quiet time before it.
    if (entry->deaths == 0) {
        entry->deaths_lowered = now;
        return;
    }
    // Unsigned subtraction keeps the distance right even if the seconds counter wraps.
    uint32_t periods = (now - entry->deaths_lowered) / KELDON_FCGI_DEATH_DECAY_SECONDS;
    if (periods == 0) {
        return;
    }
    entry->deaths = periods >= entry->deaths ? 0 : entry->deaths - periods;
    // Moves by whole periods and not to now, so the part of a period already gone still counts.
    // With 5 deaths and two and a half periods passed, deaths becomes 3 and the stamp advances by
    // two periods; the next one is due half a period later.
    entry->deaths_lowered += periods * KELDON_FCGI_DEATH_DECAY_SECONDS;
}

bool stop_requested() noexcept {
    // Two reasons to give up: the current thread was asked to stop, or the gateway as a whole no
    // longer accepts work.
    return keldon_thread_stop_requested() == 1 || keldon_fcgi_state.accepting.load() == 0;
}

// A request that found no room waits for its next attempt, but an exchange that ends makes
// room and wakes one waiter for a look in between.
struct room_signal {
    // A count and not a flag: a waiter remembers the number it saw and compares, so an end that
    // comes before it starts waiting is still noticed, and several waiters do not clear each
    // other's signal.
    std::mutex lock;
    std::condition_variable freed;
    uint64_t ends = 0;  // exchanges ended so far
};
room_signal g_room;

uint64_t room_ends() noexcept {
    std::lock_guard<std::mutex> hold(g_room.lock);
    return g_room.ends;
}

void room_made() noexcept {
    {
        std::lock_guard<std::mutex> hold(g_room.lock);
        // Raised under the mutex that wait_room holds while it compares, so the change cannot fall
        // between a waiter's test and its sleep.
        g_room.ends++;
    }
    g_room.freed.notify_one();
}

// Waits until the deadline or, sooner, until an exchange ended after `seen` was read, in
// steps that end on a stop request or a shutdown. True when woken by an end.
bool wait_room(uint64_t seen, std::chrono::steady_clock::time_point deadline) noexcept {
    std::unique_lock<std::mutex> hold(g_room.lock);
    while (g_room.ends == seen && !stop_requested()) {
        auto now = std::chrono::steady_clock::now();
        if (now >= deadline) {
            return false;
        }
        // Nothing signals the condition variable on a stop request, so each sleep is cut to
        // kWaitStep and the loop tests again. With 250 ms left it sleeps for up to 100, 100 and 50
        // ms.
        auto step = std::min<std::chrono::steady_clock::duration>(deadline - now,
                                                                  std::chrono::milliseconds(kWaitStep));
        g_room.freed.wait_for(hold, step);
    }
    // Read again after the loop, since it also ends on a stop request; in that case the answer is
    // false unless an exchange ended too.
    return g_room.ends != seen;
}

bool make_folder() noexcept {
    // The mutex covers the test and the creation, so two first callers cannot make two folders. On
    // failure g_folder stays empty and the next call tries again.
    std::lock_guard<std::mutex> lock(g_folder_lock);
    if (!g_folder.empty()) {
        return true;
    }
    const char* base = nullptr;
    for (const char* name : {"TMPDIR", "TMP", "TEMP"}) {
        base = std::getenv(name);
        if (base != nullptr && *base != '\0') {
            break;
        }
        // A variable that is set but empty is treated as unset, so the search goes on to the next
        // name and ends at /tmp.
        base = nullptr;
    }
    std::string pattern = std::string(base != nullptr ? base : "/tmp") + "/kdws-XXXXXX";
    // mkdtemp writes the chosen name over the X characters in place, so it needs a writable buffer
    // with its own terminator.
    std::vector<char> text(pattern.begin(), pattern.end());
    text.push_back('\0');
    if (::mkdtemp(text.data()) == nullptr) {
        return false;
    }
    g_folder = text.data();
    return true;
}

}  // namespace

// ---- the list ---------------------------------------------------------------------------

keldon_array* keldon_fcgi_servers_create(keldon_mempool* pool) noexcept {
    // The list needs a mutex of its own for list_lock, and keldon_fcgi_server_close as its item
    // function to take servers apart. A list that cannot get its timer is given up, because
    // nothing would then recycle its processes.
    keldon_array* list =
        keldon_array_new(pool, KELDON_OBJ_OWN_MUTEX | kOwned, keldon_fcgi_server_close, nullptr);
    if (list == nullptr) {
        return nullptr;
    }
    if (!keldon_tasks_add(keldon_fcgi_timer, list, kMaintainInterval)) {
        error_keeper keep;
        keldon_object_release(list);
        return nullptr;
    }
    // Set last, once the list and its timer exist. It also turns the gateway on again after an
    // earlier keldon_fcgi_shutdown.
    keldon_fcgi_state.accepting.store(1);
    return list;
}

keldon_vector* keldon_fcgi_interp_table_create(keldon_mempool* pool) noexcept {
    // The elements are pointers to entries, not the entries themselves, so an entry keeps its
    // address when the table grows. Servers hold such pointers and lower the counters through them
    // while closing, so the table has to outlive the servers.
    return keldon_vector_new(
        pool, kOwned, sizeof(keldon_fcgi_interp_entry*),
        [](void* element) {
            delete *static_cast<keldon_fcgi_interp_entry**>(element);
            return 1;
        },
        nullptr);
}

keldon_fcgi_interp_entry* keldon_fcgi_find_interpreter(keldon_vector* interp_table, uint32_t id) noexcept {
    // The first match wins, so an entry added later with an id already in the table is not
    // reached.
    for (uint32_t i = 0, n = keldon_vector_count(interp_table); i < n; ++i) {
        auto* e = *static_cast<keldon_fcgi_interp_entry**>(keldon_vector_get(interp_table, i));
        if (e->id == id) {
            return e;
        }
    }
    return nullptr;
}

keldon_fcgi_interp_entry* keldon_fcgi_add_interpreter(keldon_vector* interp_table,
                                                      const keldon_fcgi_interp_entry* limits) noexcept {
    if (interp_table == nullptr || limits == nullptr) {
        return keldon::detail::fail_null<keldon_fcgi_interp_entry>(EINVAL);
    }
    auto* e = new (std::nothrow) keldon_fcgi_interp_entry(*limits);
    if (e == nullptr) {
        return keldon::detail::fail_null<keldon_fcgi_interp_entry>(ENOMEM);
    }
    // Only the limits are taken from the caller. The running counters start from zero whatever the
    // copy held, and the decay stamp starts at the current second.
    e->processes = 0;
    e->deaths = 0;
    e->deaths_lowered = keldon_clock_seconds();
    if (!keldon_vector_append(interp_table, &e)) {
        delete e;
        return nullptr;
    }
    return e;
}

// ---- the debug log ------------------------------------------------------------------------

void keldon_fcgi_log_server(const keldon_fcgi_server* server, uint32_t level, const char* format,
                            ...) noexcept {
    va_list ap;
    va_start(ap, format);
    // These functions are noexcept while building the prefix can run out of memory. The line is
    // lost in that case, and va_end still runs.
    try {
        write_line(server, level, "", format, ap);
    } catch (...) {
    }
    va_end(ap);
}

void keldon_fcgi_log_process(const keldon_fcgi_process* slot, uint32_t level, const char* format,
                             ...) noexcept {
    if (slot == nullptr) {
        return;
    }
    va_list ap;
    va_start(ap, format);
    try {
        write_line(slot->server, level, "PUID: " + std::to_string(slot->puid) + "\t", format, ap);
    } catch (...) {
    }
    va_end(ap);
}

void keldon_fcgi_log_request(const keldon_fcgi_request* exchange, uint32_t level, const char* format,
                             ...) noexcept {
    if (exchange == nullptr || exchange->slot == nullptr) {
        return;
    }
    const keldon_fcgi_server* server = exchange->slot->server;
    // Repeats the test of write_line so that the prefix, with its escaped path, is not built for a
    // line nobody logs.
    if (server->log == nullptr || server->debuglevel < level) {
        return;
    }
    va_list ap;
    va_start(ap, format);
    try {
        std::string prefix = "PUID: " + std::to_string(exchange->slot->puid) +
                             "\tRUID: " + std::to_string(exchange->ruid) + "\t";
        // The path is put in only at debug level 1 exactly. It comes from the client, so it goes
        // through keldon_log_escape before it enters a line whose fields are split by tabs.
        if (server->debuglevel == 1 && exchange->request != nullptr) {
            prefix += "URI: ";
            keldon_string* path = exchange->request->decoded_path;
            keldon_log_escape(&prefix, {keldon_string_cstr(path), keldon_string_length(path)});
            prefix += "\t";
        }
        write_line(server, level, prefix, format, ap);
    } catch (...) {
    }
    va_end(ap);
}

// ---- servers and slots ---------------------------------------------------------------------

std::string keldon_fcgi_pipe_name(uint32_t counter) noexcept {
    char text[64];
    // The counter, the process id and the clock together tell names apart, both within this
    // process and between processes. The text is 35 characters long, 10 for the prefix, 24 hex
    // digits and a dash, and fits the buffer.
    std::snprintf(text, sizeof text, "kdws-fcgi-%08x-%08x%08x", counter, static_cast<unsigned>(::getpid()),
                  keldon_clock_ms());
    return text;
}

std::string keldon_fcgi_socket_folder() noexcept {
    try {
        if (!make_folder()) {
            return {};
        }
        // make_folder has let go of this mutex by now; it is not recursive, so the calls must stay
        // one after the other. An empty result means failure.
        std::lock_guard<std::mutex> lock(g_folder_lock);
        return g_folder;
    } catch (...) {
        return {};
    }
}

int keldon_fcgi_server_close(void* item) noexcept {
    auto* server = static_cast<keldon_fcgi_server*>(item);
    if (server == nullptr) {
        return 1;
    }
    // Slots go first, while server->entry can still be reached for its counters. It only lets go
    // of the process objects and sends no stop, so running processes must be ended before.
    while (!server->processes.empty()) {
        remove_slot(server, server->processes.size() - 1);
    }
    // Closing the listener removes the socket file it bound.
    release(server->listener);
    release(server->argv);
    release(server->env);
    release(server->log);
    // The pool goes after the objects that were made from it.
    release(server->pool);
    delete server;
    return 1;
}

keldon_fcgi_server* keldon_fcgi_server_bind(const keldon_fcgi_call* call, keldon_array* argv,
                                            keldon_fcgi_interp_entry* entry) noexcept {
    // The deleter is the normal close function, so each early return below takes the half-built
    // server apart. Only s.release() at the end hands it to the caller, who must list or close it.
    std::unique_ptr<keldon_fcgi_server, int (*)(void*)> s(new (std::nothrow) keldon_fcgi_server{},
                                                          keldon_fcgi_server_close);
    if (!s) {
        return keldon::detail::fail_null<keldon_fcgi_server>(ENOMEM);
    }
    try {
        keldon_fcgi_server* server = s.get();
        server->owner = call->host != nullptr ? keldon_host_get_server(call->host) : nullptr;
        server->pool = keldon::detail::unlisted_pool();
        if (server->pool == nullptr) {
            return nullptr;
        }
        server->argv = keldon_array_new(server->pool, kOwned, keldon_object_release, nullptr);
        server->env = keldon_strmap_new(server->pool, kOwned, 1);
        server->listener = keldon_socket_new(server->pool, kOwned);
        if (server->argv == nullptr || server->env == nullptr || server->listener == nullptr) {
            return nullptr;
        }
        // The words are copied into the server's own pool, because the argv of the call lives in a
        // scratch pool that keldon_fcgi_handle_request drops when it returns, while the server
        // starts processes from them later.
        for (uint32_t i = 0, n = keldon_array_count(argv); i < n; ++i) {
            auto* word = static_cast<const keldon_string*>(keldon_array_get(argv, i));
            keldon_string* copy = keldon_string_new(server->pool, kOwned, keldon_string_cstr(word));
            if (copy == nullptr || !keldon_array_append(server->argv, copy)) {
                // The array did not take the copy, so it is still ours to release.
                release(copy);
                return nullptr;
            }
        }
        // The program's folder is the processes' working folder.
        keldon_string* program = keldon_string_new(server->pool, kOwned, nullptr);
        keldon_string* folder = keldon_string_new(server->pool, kOwned, nullptr);
        bool named = program != nullptr && folder != nullptr &&
                     keldon_make_absolute_path(call->program, program) &&
                     keldon_path_split(program, nullptr, folder, nullptr, nullptr);
        if (named) {
            server->workdir = keldon_string_cstr(folder);
        }
        release(program);
        release(folder);
        if (!named) {
            return nullptr;
        }
        // The server's own environment with the host's variables over it.
        if (!keldon_env_copy(server->env) || !keldon_strmap_set_all(server->env, call->environment)) {
            return nullptr;
        }
        // The limit is looked up in the finished environment, so a host variable counts before an
        // inherited one. A variable of "500" gives 500; without a usable number the entry's
        // maxrequests applies; if that is 0 too, the limit becomes -1, which stands for none.
        uint32_t limit = 0;
        if (call->maxrequestsenvvar != nullptr && *call->maxrequestsenvvar != '\0') {
            error_keeper keep;
            limit = number_of(keldon_strmap_get_raw(server->env, call->maxrequestsenvvar));
        }
        if (limit == 0 && entry != nullptr) {
            limit = entry->maxrequests;
        }
        server->max_requests = limit == 0 ? -1 : static_cast<int32_t>(limit);
        take_common(server, call);
        server->io_timeout = call->io_timeout_ms < 1000 ? 1000 : call->io_timeout_ms;
        server->entry = entry;
        if (call->monitoredfile != nullptr) {
            server->monitoredfile = call->monitoredfile;
            // Recomputed on each maintenance pass; a slot that has seen another value is recycled.
            server->monitored_hash = keldon_file_hash(call->monitoredfile);
        }
        if (call->pipe) {
            std::string folder_path = keldon_fcgi_socket_folder();
            if (folder_path.empty()) {
                keldon_fcgi_log_server(server, KELDON_FCGI_LOG_ERRORS, "server_bind() = %s",
                                       std::strerror(errno));
                return nullptr;
            }
            char suffix[16];
            std::snprintf(suffix, sizeof suffix, "-%08x", g_pipe_suffix++);
            server->pipe_path =
                folder_path + "/" + (call->pipe_name != nullptr ? call->pipe_name : "") + suffix;
            if (!keldon_socket_bind_unix(server->listener, server->pipe_path.c_str())) {
                char text[256];
                keldon_error_last_text(text, sizeof text);
                keldon_fcgi_log_server(server, KELDON_FCGI_LOG_ERRORS, "server_bind() = %s", text);
                return nullptr;
            }
        } else {
            keldon_ipaddr_set_v4(&server->addr, 127, 0, 0, 1);
            bool bound = false;
            // Takes the first port of the range that binds. The loop variable is wider than a
            // port, so it can step past the last one without wrapping. server->port is set on each
            // try and holds the bound port when the loop ends by success.
            for (uint32_t port = KELDON_FCGI_FIRST_PORT; !bound && port <= KELDON_FCGI_LAST_PORT; ++port) {
                error_keeper keep;
                bound = keldon_socket_bind(server->listener, &server->addr, static_cast<uint16_t>(port)) == 1;
                server->port = static_cast<uint16_t>(port);
            }
            if (!bound) {
                keldon_fcgi_log_server(server, KELDON_FCGI_LOG_ERRORS, "server_bind() = no free port");
                return keldon::detail::fail_null<keldon_fcgi_server>(EADDRINUSE);
            }
        }
        // The processes accept with blocking calls: a listener that is not blocking makes
        // some of them (PHP) give up at their first accept.
        if (!keldon_socket_listen(server->listener) || !keldon_socket_set_blocking(server->listener, 1)) {
            return nullptr;
        }
        if (call->pipe) {
            // Has to be in the environment before the first process starts, since
            // keldon_fcgi_process_start hands server->env to the spawn as it is then.
            if (!keldon_strmap_set(server->env, "_FCGI_X_PIPE_", server->pipe_path.c_str())) {
                return nullptr;
            }
            keldon_fcgi_log_server(server, KELDON_FCGI_LOG_DETAILS, "server_bind() = {pipe=\"%s\"}",
                                   server->pipe_path.c_str());
        } else {
            keldon_fcgi_log_server(server, KELDON_FCGI_LOG_DETAILS, "server_bind() = {port=%u}",
                                   server->port);
        }
        return s.release();
    } catch (const std::bad_alloc&) {
        return keldon::detail::fail_null<keldon_fcgi_server>(ENOMEM);
    }
}

keldon_fcgi_server* keldon_fcgi_server_remote(const keldon_fcgi_call* call) noexcept {
    // argv is left null, and that is the mark of a remote server: both searches use it to tell the
    // two kinds apart in the one list.
    auto* server = new (std::nothrow) keldon_fcgi_server{};
    if (server == nullptr) {
        return keldon::detail::fail_null<keldon_fcgi_server>(ENOMEM);
    }
    try {
        server->owner = call->host != nullptr ? keldon_host_get_server(call->host) : nullptr;
        take_common(server, call);
        // A twentieth of the request time-out but at least 20 seconds. The two meet at 400000 ms,
        // which gives 20000; 600000 gives 30000.
        server->io_timeout = call->timeout_ms >= 400000 ? call->timeout_ms / 20 : 20000;
        server->max_requests = -1;
        // A pipe name wins over an address when the call has both. keldon_fcgi_find_remote_server
        // decides in the same order, and must, or it would not find again what was made here.
        if (call->pipe_name != nullptr && *call->pipe_name != '\0') {
            server->pipe_path = call->pipe_name;
            keldon_fcgi_log_server(server, KELDON_FCGI_LOG_DETAILS, "server_remote() = {pipe=\"%s\"}",
                                   server->pipe_path.c_str());
        } else if (call->remote_addr != nullptr) {
            keldon_ip_get(call->remote_addr, &server->addr);
            server->port = call->port;
            char text[KELDON_IPADDR_TEXT_SIZE];
            keldon_ipaddr_to_text(&server->addr, text);
            keldon_fcgi_log_server(server, KELDON_FCGI_LOG_DETAILS, "server_remote() = {server=\"%s:%u\"}",
                                   text, server->port);
        } else {
            keldon_fcgi_log_server(server, KELDON_FCGI_LOG_ERRORS, "server_init() = Failed");
            keldon_fcgi_server_close(server);
            return keldon::detail::fail_null<keldon_fcgi_server>(EINVAL);
        }
        return server;
    } catch (const std::bad_alloc&) {
        keldon_fcgi_server_close(server);
        return keldon::detail::fail_null<keldon_fcgi_server>(ENOMEM);
    }
}

keldon_fcgi_process* keldon_fcgi_process_start(keldon_fcgi_server* server) noexcept {
    // Gives a slot that is neither listed nor counted; keldon_fcgi_get_process does both
    // afterwards. On failure nothing is left but a used-up puid.
    auto* slot = new (std::nothrow) keldon_fcgi_process{};
    if (slot == nullptr) {
        return keldon::detail::fail_null<keldon_fcgi_process>(ENOMEM);
    }
    slot->server = server;
    // A new process is taken to handle one exchange at a time, so a second request finds this slot
    // busy.
    slot->max_reqs = 1;
    slot->max_conns = 1;
    slot->remaining = server->max_requests;
    slot->max_age =
        server->entry != nullptr && server->entry->maxage != 0 ? server->entry->maxage : kUnlimitedAge;
    slot->idle_timeout = server->idle_timeout;
    slot->puid = g_puid++;
    slot->in_use = 1;
    keldon_stdhandle* in = keldon_stdhandle_new(server->pool, kOwned);
    keldon_stdhandle* out = keldon_stdhandle_new(server->pool, kOwned);
    keldon_stdhandle* err = keldon_stdhandle_new(server->pool, kOwned);
    keldon_string* text = keldon_string_new(server->pool, kOwned, "");
    // A FastCGI program accepts its connections on descriptor 0, so the listening socket itself is
    // handed over as standard input, and here as standard output too. The server keeps its own
    // listener, so a later process can be started on the same address.
    bool ready = in != nullptr && out != nullptr && err != nullptr && text != nullptr &&
                 keldon_stdhandle_set_socket(in, server->listener, server->listener->os.fd) &&
                 keldon_stdhandle_set_socket(out, server->listener, server->listener->os.fd);
    // Never a closed standard error: the process's next descriptor would take its place,
    // and what it writes there would land in a connection or a file.
    if (ready && server->log != nullptr) {
        ready = keldon_stdhandle_set_file(err, server->log) == 1;
    } else if (ready) {
        keldon_file* null_file = keldon_file_open_in(server->pool, "/dev/null", 0, kOwned);
        ready = null_file != nullptr && keldon_stdhandle_set_file(err, null_file);
        release(null_file);
    }
    if (ready) {
        slot->process = keldon_process_spawn(server->pool, kOwned, server->argv, server->env,
                                             server->workdir.c_str(), in, out, err, text);
    }
    // Taken at once, because building the command line, logging and the releases below may change
    // the last error before it is reported.
    int saved = keldon_error_get();
    std::string command;
    if (keldon_string* line = keldon_cgi_command_line(server->argv)) {
        command = keldon_string_cstr(line);
        release(line);
    }
    if (!command.empty() && command.back() == ' ') {
        command.pop_back();
    }
    if (slot->process != nullptr) {
        keldon_fcgi_log_process(slot, KELDON_FCGI_LOG_DETAILS, "process_start(cmdline=\"%s\") = OK",
                                command.c_str());
        slot->started = std::max<uint32_t>(keldon_clock_seconds(), 1);  // 0 stands for a remote slot
    } else {
        // The spawn was given this string for its message; when it stayed empty the log says
        // "Unknown".
        const char* why = keldon_string_length(text) > 0 ? keldon_string_cstr(text) : "Unknown";
        keldon_fcgi_log_process(slot, KELDON_FCGI_LOG_ERRORS, "process_start(cmdline=\"%s\") = %s",
                                command.c_str(), why);
    }
    release(in);
    release(out);
    release(err);
    release(text);
    if (slot->process == nullptr) {
        delete slot;
        // A failure is not reported with error 0: when the spawn left none, the general process
        // error stands in.
        keldon_error_set(saved != 0 ? saved : KELDON_ERR_PROCESS);
        return nullptr;
    }
    return slot;
}

keldon_fcgi_process* keldon_fcgi_get_process(keldon_fcgi_server* server, int* started) noexcept {
    // A running process with room is preferred to a new one. The caller must hold the list's lock,
    // since the search, the start and the counting have to be one step for the limits to hold.
    for (keldon_fcgi_process* slot : server->processes) {
        if (local_usable(slot)) {
            return slot;
        }
    }
    if (full(server) || keldon_fcgi_state.local_processes.load() >= KELDON_FCGI_PROCESS_CAP) {
        return nullptr;
    }
    keldon_fcgi_process* slot = keldon_fcgi_process_start(server);
    if (slot == nullptr) {
        return nullptr;
    }
    try {
        server->processes.push_back(slot);
    } catch (const std::bad_alloc&) {
        // The process already runs but no list knows it, so maintenance could not find it later.
        // It is ended here without grace.
        keldon_process_terminate(slot->process, 0);
        release(slot->process);
        delete slot;
        return keldon::detail::fail_null<keldon_fcgi_process>(ENOMEM);
    }
    // Counted only once the slot is listed, so that each rise is matched by the fall in
    // remove_slot.
    keldon_fcgi_state.local_processes++;
    if (server->entry != nullptr) {
        server->entry->processes++;
    }
    if (started != nullptr) {
        *started = 1;
    }
    return slot;
}

keldon_fcgi_process* keldon_fcgi_get_remote_slot(keldon_fcgi_server* server) noexcept {
    for (keldon_fcgi_process* slot : server->processes) {
        if (remote_usable(slot)) {
            return slot;
        }
    }
    if (full(server)) {
        return nullptr;
    }
    auto* slot = new (std::nothrow) keldon_fcgi_process{};
    if (slot == nullptr) {
        return keldon::detail::fail_null<keldon_fcgi_process>(ENOMEM);
    }
    slot->server = server;
    slot->max_reqs = 1;
    slot->max_conns = 1;
    // No request limit and no age limit apply to a server run by someone else. started also stays
    // 0, so the age test in maintenance passes over the slot.
    slot->remaining = -1;
    slot->in_use = 1;
    slot->queried = 1;
    slot->max_age = kUnlimitedAge;
    slot->idle_timeout = server->idle_timeout;
    slot->puid = g_puid++;
    try {
        server->processes.push_back(slot);
    } catch (const std::bad_alloc&) {
        delete slot;
        return keldon::detail::fail_null<keldon_fcgi_process>(ENOMEM);
    }
    return slot;
}

keldon_fcgi_process* keldon_fcgi_find_local_server(const keldon_fcgi_call* call, keldon_array* argv,
                                                   int pre_spawn, int first, int* started) noexcept {
    keldon_fcgi_interp_entry* entry = keldon_fcgi_find_interpreter(call->interp_table, call->interp_id);
    uint32_t count = entry != nullptr ? entry->processes : 0;
    keldon_httpd* owner = call->host != nullptr ? keldon_host_get_server(call->host) : nullptr;
    if (entry != nullptr) {
        // Done before the conservative rule below reads deaths, so old deaths do not hold back a
        // start.
        decay_deaths(entry, keldon_clock_seconds());
    }
    keldon_fcgi_server* server = nullptr;
    if (pre_spawn) {
        // A pre-spawned process always gets a server of its own.
        if (entry == nullptr || count >= entry->minprocesses) {
            return nullptr;
        }
    } else {
        for (uint32_t i = 0, n = keldon_array_count(call->servers); i < n && server == nullptr; ++i) {
            keldon_fcgi_server* s = server_at(call->servers, i);
            // Candidates must belong to the same HTTP server, be local, use the same kind of
            // address and run the same command line. The pipe test skips a mismatch: a call that
            // wants a socket file passes over a server whose pipe_path is empty, and a call for a
            // port passes over one that has a path.
            if (s->owner != owner || s->argv == nullptr || s->pipe_path.empty() == (call->pipe != 0) ||
                !same_command_line(s->argv, argv)) {
                continue;
            }
            // Another interpreter's server may be shared, unless its entry limits maxprocesses:
            // using it then would take places that were set aside for that entry.
            if (call->interp_id != kNoInterpreter && s->interp_id != call->interp_id && s->entry != nullptr &&
                s->entry->maxprocesses != 0) {
                continue;
            }
            if (has_room(s, local_usable)) {
                server = s;
            }
        }
    }
    if (server == nullptr) {
        if (entry != nullptr) {
            // Reached only when no listed server had room, so what is limited is starting, not
            // reuse. A maxprocesses of 0 means no limit.
            if (entry->maxprocesses != 0 && count >= entry->maxprocesses) {
                return nullptr;
            }
            // The conservative rule: while processes keep dying, wait for a busy one to
            // become free before starting another.
            if (entry->deaths >= KELDON_FCGI_CONSERVATIVE_DEATHS && entry->conservativethreshold != 0 &&
                count >= entry->conservativethreshold && first) {
                return nullptr;
            }
        }
        if (keldon_fcgi_state.local_processes.load() >= KELDON_FCGI_PROCESS_CAP) {
            return nullptr;
        }
        server = list_server(call->servers, keldon_fcgi_server_bind(call, argv, entry));
    }
    if (server == nullptr || !take_server(server, call->host)) {
        return nullptr;
    }
    // If no process can be started, a newly listed server stays in the list without slots; the
    // next request may use it, or maintenance removes it.
    keldon_fcgi_process* slot = keldon_fcgi_get_process(server, started);
    return slot != nullptr && slot->remaining != 0 ? slot : nullptr;
}

keldon_fcgi_process* keldon_fcgi_find_remote_server(const keldon_fcgi_call* call) noexcept {
    keldon_httpd* owner = call->host != nullptr ? keldon_host_get_server(call->host) : nullptr;
    const bool by_pipe = call->pipe_name != nullptr && *call->pipe_name != '\0';
    keldon_ipaddr addr{};
    if (!by_pipe && call->remote_addr != nullptr) {
        keldon_ip_get(call->remote_addr, &addr);
    }
    keldon_fcgi_server* server = nullptr;
    for (uint32_t i = 0, n = keldon_array_count(call->servers); i < n && server == nullptr; ++i) {
        keldon_fcgi_server* s = server_at(call->servers, i);
        if (s->owner != owner || s->argv != nullptr) {
            continue;
        }
        // Pipe names compare without regard to case. For an address, both it and the port must
        // match, and servers reached by a pipe are left out.
        bool same =
            by_pipe ? strcasecmp(s->pipe_path.c_str(), call->pipe_name) == 0
                    : s->pipe_path.empty() && keldon_ipaddr_equal(&s->addr, &addr) && s->port == call->port;
        if (!same) {
            continue;
        }
        if (has_room(s, remote_usable)) {
            server = s;
        }
    }
    if (server == nullptr) {
        // Reached also when matching servers exist but their slots are busy, so parallel requests
        // to one address get one listed server each.
        server = list_server(call->servers, keldon_fcgi_server_remote(call));
    }
    if (server == nullptr || !take_server(server, call->host)) {
        return nullptr;
    }
    return keldon_fcgi_get_remote_slot(server);
}

// ---- requests -------------------------------------------------------------------------------

int keldon_fcgi_handle_request(const keldon_fcgi_call* call, int* started) noexcept {
    if (started != nullptr) {
        *started = 0;
    }
    if (call == nullptr || call->servers == nullptr) {
        return keldon::detail::fail(EINVAL);
    }
    keldon_request* r = call->request;
    keldon_fcgi_interp_entry* entry = keldon_fcgi_find_interpreter(call->interp_table, call->interp_id);
    uint32_t interval =
        entry != nullptr && entry->conservativetimeout != 0 ? entry->conservativetimeout : 1000;
    // About ten seconds divided by the interval. The default of 1000 ms gives 10 attempts, 4000
    // gives 2, and above 10000 the result is 0, which means a single look and no wait.
    uint32_t attempts = 10000 / interval;
    const bool alias = (call->type & KELDON_SCRIPTING_TYPE_ALIAS) != 0;
    // A call without a request that is not for an alias only asks for a process to be started
    // ahead of need.
    const bool pre_spawn = r == nullptr && !alias;
    const bool local = call->program != nullptr && *call->program != '\0';

    // What does not need the list is made before it is locked; a remote server needs no
    // command line, so no pool either.
    keldon_mempool* scratch = local ? keldon::detail::unlisted_pool() : nullptr;
    if (local && scratch == nullptr) {
        if (r != nullptr) {
            keldon_request_set_status(r, 500);
        }
        return 0;
    }
    // Drops the scratch pool, and the argv made from it, at each return below.
    struct scratch_pool {
        keldon_mempool* p;
        ~scratch_pool() { release(p); }
    } hold{scratch};
    keldon_array* argv = nullptr;
    if (local) {
        argv = keldon_interp_build_argv(scratch, kOwned, 0, call->program, call->arguments, "", 1);
        if (argv == nullptr) {
            if (r != nullptr) {
                keldon_request_set_status(r, 500);
            }
            return 0;
        }
    }
    std::vector<uint8_t> params;
    if (r != nullptr && !keldon_fcgi_build_params(r, call->type, &params)) {
        keldon_request_set_status(r, 500);
        return 0;
    }

    // Attempt k comes k intervals after the one before it; an exchange that ends meanwhile
    // brings a look in between, which counts as no attempt.
    list_lock lock(call->servers);
    keldon_fcgi_process* slot = nullptr;
    uint32_t k = 0;
    std::chrono::steady_clock::time_point next{};
    for (;;) {
        if (!lock.ok()) {
            if (r != nullptr) {
                keldon_request_set_status(r, 500);
            }
            return 0;
        }
        // Tested again on each turn, since a shutdown may begin while this thread waits.
        if (keldon_fcgi_state.accepting.load() == 0) {
            break;
        }
        // Read with the list locked, as the ends are counted: none slips between the look and the wait.
        const uint64_t seen = room_ends();
        if (local) {
            slot = keldon_fcgi_find_local_server(call, argv, pre_spawn, k == 0, started);
        } else if (r != nullptr) {
            slot = keldon_fcgi_find_remote_server(call);
        }
        // Without a request nobody is waiting for an answer, so one look is enough.
        if (slot == nullptr && r == nullptr) {
            return 0;
        }
        if (slot != nullptr) {
            break;
        }
        // On a stop request the attempts run out without waits.
        if (std::chrono::steady_clock::now() >= next || stop_requested()) {
            if (++k >= attempts) {
                break;
            }
            next = std::chrono::steady_clock::now() + std::chrono::milliseconds(uint64_t{k} * interval);
        }
        // The lock must be free during the wait: an exchange that ends needs it to update its
        // slot, and no room could appear otherwise.
        lock.unlock();
        wait_room(seen, next);
        lock.lock();
    }
    if (slot == nullptr) {
        lock.unlock();
        if (r != nullptr) {
            keldon_request_set_status(r, 503);
        }
        return 0;
    }
    if (r == nullptr) {
        return 1;
    }
    // Still under the lock that covered the choice of the slot, so no other request can pick the
    // same slot before this exchange is set up.
    keldon_fcgi_request* exchange = keldon_fcgi_new_request(slot, r);
    if (exchange == nullptr) {
        lock.unlock();
        keldon_request_set_status(r, 500);
        return 0;
    }
    // Copied because the slot's fields may be read only with the lock held. If memory runs out,
    // the alias is set only when both texts were copied.
    std::string alias_v;
    std::string alias_r;
    try {
        alias_v = slot->alias_v;
        alias_r = slot->alias_r;
    } catch (const std::bad_alloc&) {
    }
    // From here on the exchange runs unlocked. Maintenance may still ask the process to stop, but
    // it does not delete a slot whose requests list is not empty.
    lock.unlock();

    if (alias) {
        if (!alias_v.empty() && !alias_r.empty() && call->host != nullptr) {
            keldon_host_set_alias(call->host, alias_v.c_str(), alias_r.c_str());
        }
        keldon_request_set_follow_local_redirects(r, 0);
        keldon_fcgi_query_process(slot, call->servers);
    }
    int ok = keldon_fcgi_request_process(exchange, params, call->log, call->servers);

    list_lock after(call->servers);
    // Takes the exchange off the slot without freeing it: connect_timed_out is read next and the
    // delete comes later. It must come first, because the tests below ask whether other exchanges
    // are left.
    keldon_fcgi_free_request(exchange);
    // A failed exchange condemns the process, with one exception: if only the connect timed out
    // while other exchanges are still on the slot, the process is taken to be busy and is left to
    // them.
    if (!ok && (!exchange->connect_timed_out || slot->requests.empty())) {
        keldon_fcgi_process_shutdown(slot, 0);
    }
    // The last permitted request is done. If the failure above has already begun a stop, this call
    // with a grace changes nothing.
    if (slot->requests.empty() && slot->remaining == 0) {
        keldon_fcgi_process_shutdown(slot, kRetireGrace);
    }
    after.unlock();
    // Out of the list already: freed, and the waiters told, without holding it.
    delete exchange;
    // Announced on failure too, since the slot is given back either way, and only after the slot
    // was updated, so a woken waiter sees the new state.
    room_made();
    if (!ok) {
        keldon_request_set_status(r, 503);
        return 0;
    }
    return 1;
}

// ---- maintenance -----------------------------------------------------------------------------

void keldon_fcgi_process_shutdown(keldon_fcgi_process* slot, uint32_t grace_s) noexcept {
    if (slot == nullptr) {
        return;
    }
    // Set before the early return, so local_usable refuses the slot even when no signal is sent.
    // Maintenance also takes it to mean that a later end is expected and no death.
    slot->stopping = 1;
    // A stop now also ends one that was given a grace before.
    if (slot->process == nullptr || has_ended(slot) ||
        (grace_s > 0 && keldon_process_is_terminating(slot->process))) {
        return;
    }
    if (grace_s == 0) {
        keldon_fcgi_log_process(slot, KELDON_FCGI_LOG_ERRORS, "process_shutdown_now()");
    } else {
        keldon_fcgi_log_process(slot, KELDON_FCGI_LOG_ERRORS, "process_shutdown(timeout=%u s)", grace_s);
    }
    error_keeper keep;
    keldon_process_terminate(slot->process, static_cast<int32_t>(grace_s));
}

void keldon_fcgi_maintain(keldon_array* servers, uint32_t grace_ms, int stop_all, int expire) noexcept {
    if (servers == nullptr) {
        return;
    }
    list_lock lock(servers);
    if (!lock.ok()) {
        return;
    }
    // One pass over the list. With stop_all each slot is asked to stop; with expire, servers whose
    // last host left are given up once their time has come. The timer and keldon_fcgi_shutdown
    // share this code and differ only in the arguments.
    const uint32_t now = keldon_clock_seconds();
    // Whole seconds, rounded down: 5000 gives 5, and anything below 1000 gives 0, which ends a
    // process at once.
    const uint32_t grace = grace_ms / 1000;
    // Backwards, as the slot loop below, because the current item may be removed on the way.
    for (uint32_t i = keldon_array_count(servers); i-- > 0;) {
        keldon_fcgi_server* server = server_at(servers, i);
        const bool expired = expire && server->expires != 0 && server->expires <= now;
        server->monitored_hash =
            server->monitoredfile.empty() ? 0 : keldon_file_hash(server->monitoredfile.c_str());
        if (server->entry != nullptr) {
            decay_deaths(server->entry, now);
        }
        for (size_t k = server->processes.size(); k-- > 0;) {
            keldon_fcgi_process* slot = server->processes[k];
            // A hash_seen of 0 means nothing was recorded yet, so a slot's first pass only notes
            // the value. A difference on a later pass means that the monitored file changed after
            // the process was seen.
            const bool changed = slot->hash_seen != 0 && slot->hash_seen != server->monitored_hash;
            slot->hash_seen = server->monitored_hash;
            const bool idle = slot->requests.empty();
            // The slot of a dead process that still has exchanges is kept until they have finished
            // with it. Only an end that nobody asked for raises deaths, the figure behind the
            // conservative rule in keldon_fcgi_find_local_server.
            if (idle && has_ended(slot)) {
                if (!slot->stopping && slot->process != nullptr) {
                    keldon_fcgi_log_process(slot, KELDON_FCGI_LOG_ERRORS, "Found dead");
                    if (server->entry != nullptr) {
                        server->entry->deaths++;
                    }
                }
                remove_slot(server, k);
                continue;
            }
            if (slot->stopping && !stop_all) {
                continue;  // its stop is under way
            }
            // A busy process is stopped only when everything stops or its monitored file changed;
            // expiry waits until it is idle.
            bool stop = stop_all || (!idle && changed) || (idle && expired);
            if (!stop && idle) {
                // An idle process goes when its requests are used up, when it has rested too long,
                // when it is too old or when the file changed. With last_end at 100 and an
                // idle_timeout of 5 it goes from second 105 on. A last_end of 0 means it has not
                // served yet, so a process started ahead of need is not timed out.
                stop = slot->remaining == 0 ||
                       (slot->last_end != 0 && now >= slot->last_end + slot->idle_timeout) ||
                       (slot->max_age != kUnlimitedAge && slot->started != 0 &&
                        now - slot->started >= slot->max_age) ||
                       changed;
            }
            if (!stop) {
                continue;
            }
            keldon_fcgi_process_shutdown(slot, grace);
            if (!stop_all && !expired) {
                // Leaves the whole function, so servers not yet looked at wait for the next pass
                // and a changed file does not take all processes down together. A full stop and an
                // expired server are not slowed in this way.
                return;  // one recycled slot per pass
            }
        }
        if (server->processes.empty()) {
            keldon_array_remove(servers, i);  // it had none, or none is left
        }
    }
}

void keldon_fcgi_timer(void* servers) noexcept {
    // The periodic pass set up by keldon_fcgi_servers_create: five seconds of grace, no full stop,
    // expiry on.
    keldon_fcgi_maintain(static_cast<keldon_array*>(servers), 5000, 0, 1);
}

void keldon_fcgi_remove_host(keldon_array* servers, keldon_host* host) noexcept {
    if (servers == nullptr || host == nullptr) {
        return;
    }
    list_lock lock(servers);
    if (!lock.ok()) {
        return;
    }
    const uint32_t now = keldon_clock_seconds();
    for (uint32_t i = keldon_array_count(servers); i-- > 0;) {
        keldon_fcgi_server* server = server_at(servers, i);
        for (size_t k = 0; k < server->hosts.size(); ++k) {
            if (server->hosts[k] != host) {
                continue;
            }
            // The server is not closed with its last host but given a short time in which a host
            // may take it over again; take_server then sets expires back to 0. An idle_timeout of
            // 120 gives 30 seconds and one of 10 gives 10.
            if (server->hosts.size() == 1) {
                server->expires =
                    now + (server->idle_timeout < kExpiryMax ? server->idle_timeout : kExpiryMax);
            }
            // hosts holds plain pointers, so a host must be removed here before it is destroyed.
            server->hosts.erase(server->hosts.begin() + static_cast<std::ptrdiff_t>(k));
            break;
        }
    }
}

void keldon_fcgi_shutdown(keldon_array* servers) noexcept {
    // Comes first: otherwise a waiting request could start a new process while the list is being
    // emptied.
    keldon_fcgi_state.accepting.store(0);
    keldon_fcgi_maintain(servers, 900, 1, 1);
    // Killed processes are collected as they go; at most a second is given.
    for (int step = 0; step < 50; ++step) {
        // Each pass drops the slots whose processes have ended and then the servers left empty, so
        // the list shrinks to nothing. 50 steps of 20 ms make the second.
        keldon_fcgi_maintain(servers, 0, 1, 1);
        list_lock lock(servers);
        if (!lock.ok() || keldon_array_count(servers) == 0) {
            break;
        }
        // Released before the sleep so that running exchanges can take the lock and leave their
        // slots, without which those slots would not be removed.
        lock.unlock();
        keldon_sleep_ms(20);
    }
    std::lock_guard<std::mutex> lock(g_folder_lock);
    // Comes after the servers are closed, because rmdir removes only an empty folder and the
    // socket files go with their listeners. Clearing the name lets a later start create a new
    // folder.
    if (!g_folder.empty()) {
        ::rmdir(g_folder.c_str());
        g_folder.clear();
    }
}
