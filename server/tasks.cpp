/*
 * Runs a table of timed routines on one background thread and moves module data between memory and
 * an XML file. The expected order is reset, add the rows, start, and later stop; two atomic flags
 * carry the stop request to the thread and its end back to the caller. Loading and saving walk the
 * same root, server and host levels and call the same module hooks, so the layout written by one
 * must stay readable by the other. The halves meet only when the save routine is added as a task
 * row.
 */
#include "server/tasks.h"

#include <atomic>
#include <cerrno>

#include "http/host.h"
#include "http/server.h"
#include "runtime/array.h"
#include "runtime/context.h"
#include "runtime/date.h"
#include "runtime/detail/fail.h"
#include "runtime/file.h"
#include "runtime/mempool.h"
#include "runtime/thread.h"
#include "server/conffile.h"
#include "server/config.h"
#include "server/errors.h"
#include "server/module.h"

using keldon::detail::error_keeper;
using keldon::detail::fail;

namespace {

// The table is written only before the thread starts; the flags are shared with the thread
// and the server's accept loop.
keldon_vector* g_table = nullptr;
std::atomic<int> g_running{0};
// Stays set after a stop until keldon_tasks_reset clears it; a thread started before that would
// leave its loop at once.
std::atomic<int> g_stop{0};

// Both the pace of the passes and the step in which a stop is noticed. Due times are whole
// seconds, so a shorter tick would not make the rows finer.
constexpr int32_t kTickMs = 1000;

}  // namespace

int keldon_tasks_add(keldon_task_fn routine, void* data, uint32_t interval_ms) noexcept {
    if (routine == nullptr) {
        return fail(EINVAL);
    }
    if (g_table == nullptr) {
        // Lives until the task thread ends, whatever scope created it.
        g_table = keldon_vector_new(keldon_thread_pool(), KELDON_OBJ_UNREGISTERED,
                                    sizeof(keldon_periodic_task), nullptr, nullptr);
        if (g_table == nullptr) {
            return 0;
        }
    }
    // Whole seconds, rounded down: 2500 ms becomes 2, and anything under 1000 ms becomes 0, which
    // makes the row due again once the clock reaches a later second.
    keldon_periodic_task row{routine, data, interval_ms / 1000, 0};
    return keldon_vector_append(g_table, &row);
}

void keldon_tasks_reset() noexcept {
    g_table = nullptr;
    g_running = 0;
    g_stop = 0;
}

int keldon_tasks_start() noexcept {
    // Set before the thread exists, so that a stop right after this call waits for it, and so that
    // a thread ending quickly cannot have its own clearing overwritten.
    g_running = 1;
    keldon_thread* t = keldon_thread_create(keldon_tasks_thread, nullptr);
    if (t == nullptr) {
        g_running = 0;
        return 0;
    }
    // Gives up the only handle held here; keldon_tasks_stop therefore waits on the running flag
    // and does not join.
    keldon_object_release(t);
    return 1;
}

void keldon_tasks_run_due(uint32_t now) noexcept {
    // The count is read again at each step: a routine may add rows.
    for (uint32_t i = 0; i < keldon_vector_count(g_table); ++i) {
        // Tested before each row, so a stop lets the current routine finish but starts no further
        // one.
        if (g_stop) {
            return;
        }
        auto* row = static_cast<keldon_periodic_task*>(keldon_vector_get(g_table, i));
        if (row == nullptr || row->routine == nullptr) {
            continue;
        }
        // Strictly later: with an interval of 5 and a run that ended at 100, next is 105 and the
        // row runs at the first pass that reads 106 or more.
        if (now > row->next) {
            row->routine(row->data);
            // The row may have moved if the routine added rows.
            row = static_cast<keldon_periodic_task*>(keldon_vector_get(g_table, i));
            if (row != nullptr) {
                // Counted from the end of the run, not from the pass's reading, so a slow routine
                // does not build up missed runs.
                row->next = keldon_clock_seconds() + row->interval;
            }
        }
    }
}

void keldon_tasks_thread(void* /*unused*/) noexcept {
    while (!g_stop) {
        keldon_sleep_ms(kTickMs);
        uint32_t now = keldon_clock_seconds();
        // A stop may arrive during the sleep; this keeps it from being followed by another pass.
        if (g_stop) {
            break;
        }
        keldon_tasks_run_due(now);
    }
    if (g_table != nullptr) {
        keldon_object_release(g_table);
        g_table = nullptr;
    }
    // Must come last: once keldon_tasks_stop sees it clear, the caller may reset and start again,
    // so the table has to be gone by then.
    g_running = 0;
}

// Can last through the running routine plus the sleeps on both sides. It must not be called from a
// task routine, since the thread would then wait for itself to end.
void keldon_tasks_stop() noexcept {
    g_stop = 1;
    while (g_running) {
        keldon_sleep_ms(kTickMs);
    }
}

int keldon_tasks_stop_requested() noexcept {
    return g_stop;
}

int keldon_tasks_running() noexcept {
    return g_running;
}

const keldon_periodic_task* keldon_tasks_get(uint32_t index) noexcept {
    if (index >= keldon_vector_count(g_table)) {
        return nullptr;
    }
    return static_cast<const keldon_periodic_task*>(keldon_vector_get(g_table, index));
}

// ---- persistent data ------------------------------------------------------------------------

namespace {

// A cursor over persist.data in a heap pool of its own, closed and freed at the end: a cursor
// made in a long-lived pool would leave a whole document behind at every save.
struct persist_cursor {
    keldon_mempool* pool = nullptr;
    keldon_conf_cursor c{};
    bool ready = false;

    bool open() noexcept {
        pool = keldon_mempool_new(nullptr, 0, 0);
        if (pool == nullptr) {
            return false;
        }
        if (!keldon_conf_init(&c, pool) || !keldon_conf_set_file(&c, KELDON_PERSIST_FILE, 1)) {
            return false;
        }
        ready = true;
        return true;
    }
    // The cursor is closed before the pool it was made in is released. The error keeper is
    // declared first, so it is destroyed after both steps.
    ~persist_cursor() {
        error_keeper keep;
        if (ready) {
            keldon_conf_close(&c);
        }
        if (pool != nullptr) {
            keldon_object_release(pool);
        }
    }
};

void report_server(const char* message) noexcept {
    keldon_errlist_add(0, KELDON_CONTEXT_SERVER, KELDON_SEVERITY_WARNING, message, nullptr, 0, 0, nullptr);
}

void report_last_error() noexcept {
    char text[1024];
    keldon_error_last_text(text, sizeof text);
    report_server(text);
}

// Writes the empty document over a missing or broken file, with the configured owner.
void replace_with_empty(persist_cursor& pc, keldon_conf_cursor* main) noexcept {
    // The owner is given to the cursor before the save and applied again only once the save has
    // succeeded.
    keldon_conf_set_owner(&pc.c, main->owner_uid, main->owner_gid);
    if (!keldon_conf_save(&pc.c)) {
        report_last_error();
        report_server(KELDON_MSG_PERSIST_SAVE);
        return;
    }
    keldon_conf_apply_owner(&pc.c);
}

}  // namespace

int keldon_persist_load(keldon_httpd* server, keldon_conf_cursor* main) noexcept {
    if (server == nullptr || main == nullptr) {
        return fail(EINVAL);
    }
    persist_cursor pc;
    if (!pc.open()) {
        return 0;
    }
    keldon_conf_cursor* c = &pc.c;
    keldon_fileinfo_record info{};
    bool exists = keldon_os_stat(keldon_conf_get_file(c), &info) != 0;
    if (!exists) {
        replace_with_empty(pc, main);
        return 1;
    }
    // conf_load installs an empty document when the file cannot be opened; an existing file
    // that cannot be opened is as broken as one that is not XML.
    keldon_file* probe = keldon_file_open_in(nullptr, keldon_conf_get_file(c), KELDON_FILE_READONLY, 0);
    bool readable = probe != nullptr;
    if (probe != nullptr) {
        keldon_object_release(probe);
    }
    // A failed load keeps the cursor's fresh empty document.
    bool directory = (info.flags & KELDON_FILEINFO_DIRECTORY) != 0;
    // The tests run left to right, so the load is not tried on a directory or on a file that
    // failed to open.
    if (!readable || directory || !keldon_conf_load(c)) {
        report_server(KELDON_MSG_PERSIST_BROKEN);
        // A directory under this name is reported but left in place; the modules keep their
        // defaults and start-up goes on.
        if (!directory) {
            replace_with_empty(pc, main);
        }
        return 1;
    }
    if (!keldon_conf_exists(c, "root/server")) {
        return 1;
    }
    keldon_conf_enter(c, "root", 0);
    keldon_conf_enter(c, "server", 0);
    keldon_module_persist_all(server, KELDON_MODULE_SERVER, c);
    for (int32_t k = 0;; ++k) {
        if (!keldon_conf_enter(c, "host", k)) {
            keldon_conf_leave(c);
            break;
        }
        uint32_t id = 0;
        keldon_conf_get_uint(c, "id", &id, 0, KELDON_SEVERITY_NONE);
        keldon_host* host = keldon_host_find_by_id(server, id);
        // A section whose id matches no host is skipped, and its data is lost at the next save,
        // which writes only the hosts of the server.
        if (host != nullptr) {
            keldon_module_persist_all(host, KELDON_MODULE_HOST, c);
        }
        keldon_conf_leave(c);
    }
    return 1;
}

void keldon_persist_save(void* object) noexcept {
    auto* server = static_cast<keldon_httpd*>(object);
    if (server == nullptr || !keldon_object_lock(server)) {
        return;
    }
    {
        // The inner block ends the cursor's life, and so closes and frees it, before the server is
        // unlocked.
        persist_cursor pc;
        if (pc.open()) {
            keldon_conf_cursor* c = &pc.c;
            // The hooks get the same arguments as in loading, apart from this mode on the cursor.
            // It is set before the first enter because the old file is not loaded and the document
            // starts empty.
            keldon_conf_set_write_mode(c, 1);
            keldon_conf_enter(c, "root", 0);
            keldon_conf_enter(c, "server", 0);
            keldon_module_persist_all(server, KELDON_MODULE_SERVER, c);
            int32_t written = 0;
            for (uint32_t i = 0;; ++i) {
                keldon_host* host = keldon_httpd_get_host(server, i);
                if (host == nullptr) {
                    break;
                }
                int32_t number = keldon_hostid_get_number(host);
                if (number <= 0) {
                    continue;
                }
                // Numbered apart from i so that skipped hosts leave no gap, as loading stops at
                // the first missing index. Host numbers 0, 3 and 7 give host 0 with id 3 and host
                // 1 with id 7.
                keldon_conf_enter(c, "host", written++);
                keldon_conf_set_uint(c, "id", static_cast<uint32_t>(number), 0, 0);
                keldon_module_persist_all(host, KELDON_MODULE_HOST, c);
                keldon_conf_leave(c);
            }
            if (!keldon_conf_save(c)) {
                report_last_error();
                report_server(KELDON_MSG_PERSIST_SAVE);
            }
        }
    }
    keldon_object_unlock(server);
}
