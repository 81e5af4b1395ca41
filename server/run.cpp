#include "server/run.h"

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <vector>

#include "certs/acme_account.h"
#include "certs/acme_bot.h"
#include "console/console.h"
#include "gateways/upstream_pool.h"
#include "http/host.h"
#include "http/server.h"
#include "http/tls.h"
#include "modules/hostmodules.h"
#include "runtime/context.h"
#include "runtime/crash.h"
#include "runtime/detail/fail.h"
#include "runtime/file.h"
#include "runtime/object.h"
#include "runtime/string.h"
#include "runtime/thread.h"
#include "server/cmdline.h"
#include "server/conffile.h"
#include "server/config.h"
#include "server/detail/conf_read.h"
#include "server/entry.h"
#include "server/errors.h"
#include "server/helpers.h"
#include "server/hosts.h"
#include "server/module.h"
#include "server/pipe.h"
#include "server/tasks.h"
#include "server/tlslist.h"

keldon_server_state_record keldon_server_state;

namespace {

using keldon::detail::conf_text;
using keldon::detail::fail;
using keldon::detail::held;

constexpr uint32_t kInitialConnections = 10;
constexpr uint32_t kPersistInterval = 30000;
constexpr int32_t kPurgeWait = 500;
// How long the end of the run waits for the ACME bot thread, whose requests end at once when
// it is asked to stop (a name lookup in progress may take longer).
constexpr uint32_t kBotEndWait = 30000;

// Guards running_server and console_host against the server thread taking them down
// while another thread reads them.
std::mutex g_state_lock;

// The footer of the server's own pages, with a link to the maker's site.
std::string page_footer() {
    std::string site(KELDON_SITE_HOST);
    return "<p><HR>Powered by <b><i>Keldon Web Server</i></b> Q5<br>Made by Morvel - <a href=\"http://" +
           site + "/\">" + site + "</a></p>";
}

void publish_server(keldon_httpd* server) {
    std::lock_guard<std::mutex> lock(g_state_lock);
    keldon_server_state.running_server.store(server);
}

void publish_console(keldon_host* host) {
    std::lock_guard<std::mutex> lock(g_state_lock);
    keldon_server_state.console_host.store(host);
}

// ---- the operating-system user ------------------------------------------------------------

// The user and group the server runs as once it has started, when root started it.
struct run_as {
    bool set = false;
    uid_t uid = 0;
    gid_t gid = 0;
    std::string user;
};
run_as g_run_as;

bool lookup_user(const std::string& name, uid_t* uid, gid_t* gid, std::string* canonical) {
    std::vector<char> buf(16384);
    passwd pw{};
    passwd* found = nullptr;
    if (getpwnam_r(name.c_str(), &pw, buf.data(), buf.size(), &found) != 0 || found == nullptr) {
        return false;
    }
    *uid = pw.pw_uid;
    *gid = pw.pw_gid;
    *canonical = pw.pw_name;
    return true;
}

bool lookup_group(const std::string& name, gid_t* gid) {
    std::vector<char> buf(16384);
    group gr{};
    group* found = nullptr;
    if (getgrnam_r(name.c_str(), &gr, buf.data(), buf.size(), &found) != 0 || found == nullptr) {
        return false;
    }
    *gid = gr.gr_gid;
    return true;
}

// Gives up root for good. True when the process runs with the configured ids only (or,
// for a setuid-root executable, with its real user's).
bool drop_root_for_good(keldon_conf_cursor* cursor) {
    if (::getuid() == 0) {
        if (!g_run_as.set) {
            if (keldon_cmdline_options.allow_root) {
                return true;
            }
            keldon_conf_report(cursor, KELDON_SEVERITY_CRITICAL, KELDON_MSG_ROOT_REFUSED);
            return false;
        }
        // Groups first: once the user id is not root, the groups can no longer change.
        bool ok = ::initgroups(g_run_as.user.c_str(), g_run_as.gid) == 0 && ::setgid(g_run_as.gid) == 0 &&
                  ::setuid(g_run_as.uid) == 0;
        ok = ok && ::getuid() == g_run_as.uid && ::geteuid() == g_run_as.uid && ::getgid() == g_run_as.gid &&
             ::getegid() == g_run_as.gid;
        // A process that can become root again has not given it up.
        ok = ok && (g_run_as.uid == 0 || ::setuid(0) != 0);
        if (!ok) {
            keldon_conf_report(cursor, KELDON_SEVERITY_CRITICAL, KELDON_MSG_ROOT_REFUSED);
        }
        return ok;
    }
    if (!keldon_priv_give_up()) {
        keldon_conf_report(cursor, KELDON_SEVERITY_CRITICAL, KELDON_MSG_ROOT_REFUSED);
        return false;
    }
    return true;
}

// ---- the process ID file ------------------------------------------------------------------

// Held open and locked for the life of the process: "--stop" and "--restart" signal only a
// process that holds the lock.
keldon_file* g_pidfile = nullptr;

bool write_pidfile(const std::string& path) {
    constexpr uint32_t flags = KELDON_FILE_APPEND;
    keldon_file* f = keldon_file_open_owned(nullptr, path.c_str(), flags, KELDON_OBJ_UNREGISTERED);
    if (f == nullptr && keldon_error_get() == ENOENT && keldon_make_parent_folders(path.c_str())) {
        f = keldon_file_open_owned(nullptr, path.c_str(), flags, KELDON_OBJ_UNREGISTERED);
    }
    if (f == nullptr) {
        return false;
    }
    // A file another server holds locked is that server's; it is left as it is.
    if (::flock(f->fd, LOCK_EX | LOCK_NB) != 0) {
        keldon_error_set(errno);
        keldon_object_release(f);
        return false;
    }
    char text[24];
    int n = std::snprintf(text, sizeof text, "%ld", static_cast<long>(::getpid()));
    if (!keldon_file_truncate(f) || !keldon_file_write(f, text, static_cast<uint64_t>(n))) {
        keldon_object_release(f);
        return false;
    }
    g_pidfile = f;
    return true;
}

// ---- start-up -----------------------------------------------------------------------------

void report_failure(keldon_conf_cursor* cursor) {
    keldon_conf_report_last_error(cursor, KELDON_SEVERITY_CRITICAL);
}

// The ACME bot of this run: made at the start of keldon_server_run, freed after the server
// is taken down (the bot thread has ended by then).
keldon_acme_bot g_bot;
bool g_bot_ready = false;

// The text at a path from the top; empty when missing.
std::string text_at(keldon_conf_cursor* c, const std::string& path) {
    held<keldon_string> s(keldon_conf_get_string_at(c, path.c_str(), nullptr));
    return s.p != nullptr ? std::string(keldon_string_cstr(s.p)) : std::string();
}

// A port taken as it is (no report); 0 for none or a value that is not one.
uint32_t read_proxy_port(keldon_conf_cursor* c, const char* path) {
    uint32_t port = 0;
    if (!keldon_conf_get_uint(c, path, &port, 0, 0) || port > 65535) {
        return 0;
    }
    return port;
}

// The ACME settings under root/certificates/acme into the bot, then its accounts (cursor at
// the top). False after a report.
bool read_acme_settings(keldon_conf_cursor* c, keldon_acme_bot* bot) {
    constexpr int32_t sev = KELDON_SEVERITY_ERROR;
    uint32_t debuglevel = 0;
    uint32_t restart = KELDON_ACME_RESTART_DELTA;
    uint32_t renewal = KELDON_ACME_RENEWAL_DELTA;
    uint32_t retry = KELDON_ACME_RETRY_DELTA;
    bool ok = keldon_conf_get_uint(c, "root/certificates/acme/debuglevel", &debuglevel, 0, sev) != 0;
    std::string logfile = text_at(c, "root/certificates/acme/logfile");
    if (ok && !logfile.empty() && !keldon_acme_bot_open_log(bot, logfile.c_str(), debuglevel)) {
        keldon_conf_report_last_error(c, KELDON_SEVERITY_ERROR);
    }
    ok = ok && keldon_conf_get_uint(c, "root/certificates/acme/restartdelta", &restart, restart, sev);
    ok = ok && keldon_conf_get_uint(c, "root/certificates/acme/renewaldelta", &renewal, renewal, sev);
    ok = ok && keldon_conf_get_uint(c, "root/certificates/acme/retrydelta", &retry, retry, sev);
    if (!ok) {
        return false;
    }
    bot->restart_delta = restart;
    bot->renewal_delta = renewal;
    bot->retry_delta = retry;
    if (text_at(c, "root/certificates/acme/proxy/type") == "http") {
        bot->proxy.port = read_proxy_port(c, "root/certificates/acme/proxy/port");
        std::string ip = text_at(c, "root/certificates/acme/proxy/ip");
        if (!keldon_ipaddr_parse(&bot->proxy.address, ip.c_str())) {
            keldon_conf_report(c, KELDON_SEVERITY_ERROR, KELDON_MSG_ACME_PROXY);
            return false;
        }
    }
    // The key names and files, read from the top before the accounts are entered.
    std::vector<std::pair<std::string, std::string>> pkeys;
    for (uint32_t m = 0;; ++m) {
        std::string path = "root/certificates/pkeys/pkey@" + std::to_string(m);
        if (!keldon_conf_exists(c, path.c_str())) {
            break;
        }
        pkeys.emplace_back(text_at(c, path + "/name"), text_at(c, path + "/file"));
    }
    if (!keldon_conf_enter_path(c, "root/certificates/acme/accounts", 0)) {
        return false;
    }
    bool good = true;
    for (int32_t i = 0; good && keldon_conf_enter_existing(c, "account", i); ++i) {
        std::string name = conf_text(c, "name");
        std::string directory = conf_text(c, "directory");
        std::string email = conf_text(c, "email");
        std::string pkey = conf_text(c, "pkey");
        auto key = std::find_if(pkeys.begin(), pkeys.end(), [&](const auto& k) { return k.first == pkey; });
        if (name.empty() || directory.empty() || email.empty() || pkey.empty()) {
            keldon_conf_report(c, KELDON_SEVERITY_CRITICAL, KELDON_MSG_ACME_ACCOUNT_INFO);
            good = false;
        } else if (key == pkeys.end()) {
            keldon_conf_report(c, KELDON_SEVERITY_CRITICAL, KELDON_MSG_CERT_BAD_PKEY);
            good = false;
        } else {
            keldon_acme_account account;
            if (!keldon_acme_account_init(&account, keldon_thread_get_pool(KELDON_BASE), name.c_str(),
                                          directory.c_str(), email.c_str(), key->second.c_str(), nullptr)) {
                keldon_conf_report(c, KELDON_SEVERITY_CRITICAL, KELDON_MSG_ACME_ACCOUNT_ADD);
                good = false;
            } else if (!keldon_acme_bot_add_account(bot, &account)) {
                keldon_acme_account_free(&account);
                keldon_conf_report(c, KELDON_SEVERITY_CRITICAL, KELDON_MSG_ACME_ACCOUNT_ADD);
                good = false;
            }
        }
        keldon_conf_leave(c);
    }
    for (int levels = 0; levels < 4; ++levels) {
        keldon_conf_leave(c);
    }
    return good;
}

// The ordered teardown, reached after the accept loop or any start-up failure.
int end_run(keldon_httpd* server, bool persist_loaded) {
    // The bot stops first: a CA request in progress ends at once, and the record stays
    // until its thread has ended.
    bool bot_ended = true;
    if (g_bot_ready) {
        keldon_acme_bot_stop(&g_bot);
        keldon_acme_bot_current.store(nullptr);
        bot_ended = keldon_acme_bot_wait(&g_bot, kBotEndWait) != 0;
    }
    publish_server(nullptr);
    keldon_tasks_stop();
    if (persist_loaded && server != nullptr) {
        keldon_persist_save(server);
    }
    publish_console(nullptr);
    keldon_server_shutdown(server, keldon_server_state.restart.load());
    // A thread that never ended keeps its record: the process ends soon anyway.
    if (g_bot_ready && bot_ended) {
        keldon_acme_bot_free(&g_bot);
        g_bot_ready = false;
    }
    keldon_upstream_pool_free();
    keldon_server_state.started.store(1);
    keldon_server_state.stopped.store(1);
    if (keldon_server_state.restart.load()) {
        std::exit(1);
    }
    return 0;
}

// The whole start-up; false when it failed (the reasons are in the error list).
bool start_up(keldon_conf_cursor* cursor, keldon_httpd** out_server, bool* persist_loaded) {
    auto started_at = std::chrono::steady_clock::now();
    keldon_mempool* base = keldon_thread_get_pool(KELDON_BASE);

    // 3-7: the process.
    if (keldon_root_folder != nullptr) {
        keldon_os_chdir_string(keldon_root_folder);
    }
    static std::string crash_path;
    if (keldon_root_folder != nullptr) {
        crash_path = std::string(keldon_string_cstr(keldon_root_folder)) + "crashrep.txt";
        keldon_thread_install_fault_handler(0, crash_path.c_str(), nullptr, KELDON_VERSION_TEXT);
    }
    std::atexit(keldon_pidfile_remove_at_exit);
    keldon_set_child_hook(keldon_on_sigchld);
    if (keldon_registry* r = keldon_registry_new(base)) {
        keldon_thread_set_registry(r, KELDON_BASE);
        keldon_object_release(r);
    }
    if (keldon_registry* r = keldon_registry_new(base)) {
        keldon_thread_set_registry(r, KELDON_CURRENT);
        keldon_object_release(r);
    }
    keldon_thread_set_pool(nullptr, KELDON_CURRENT);
    keldon_server_state.stopped.store(0);
    if (!keldon_priv_drop()) {
        return false;
    }
    keldon_tasks_reset();

    // 8: the configuration.
    int created = 0;
    int opened = keldon_conf_open_main(cursor, &created);
    keldon_server_state.config_created.store(created);
    if (!opened) {
        return false;
    }
    keldon_conf_enter(cursor, "root", 0);

    // 9: the modules.
    if (!keldon_module_list_create(base) || !keldon_module_registries_create(base) ||
        !keldon_module_register_all() || !keldon_module_install_all(&keldon_module_keys, cursor)) {
        report_failure(cursor);
        return false;
    }

    // 10: the server object.
    keldon_httpd* server = keldon_httpd_new(base, KELDON_OBJ_OWN_MUTEX, kInitialConnections);
    if (server == nullptr) {
        report_failure(cursor);
        return false;
    }
    *out_server = server;
    if (!keldon_httpd_set_software(server, KELDON_SOFTWARE_NAME) ||
        !keldon_httpd_set_page_footer(server, page_footer().c_str()) ||
        !keldon_object_set_keyreg(server, keldon_module_keys.server_registry)) {
        report_failure(cursor);
        return false;
    }
    keldon_httpd_set_request_keyreg(server, keldon_module_keys.request_registry);

    // 11-12: the console.
    keldon_conf_set_report_context(cursor, 0, KELDON_CONTEXT_CONSOLE);
    if (!keldon_console_state_init(cursor)) {
        report_failure(cursor);
        return false;
    }
    keldon_conf_enter(cursor, "console", 0);
    uint32_t console_port = KELDON_CONSOLE_DEFAULT_PORT;
    int port_read = keldon_conf_get_uint(cursor, "port", &console_port, KELDON_CONSOLE_DEFAULT_PORT, 0);
    bool console_on = !port_read || console_port != 0;
    keldon_host* console = nullptr;
    if (console_on) {
        console = keldon_console_create(cursor, keldon_module_keys.host_registry);
        if (console == nullptr || !keldon_httpd_add_host(server, console)) {
            if (console != nullptr) {
                keldon_object_release(console);
            }
            keldon_conf_leave(cursor);
            report_failure(cursor);
            return false;
        }
        keldon_object_release(console);  // the server holds it
        keldon_host_set_options(
            console, static_cast<uint32_t>(keldon_host_get_options(console)) | KELDON_HOST_ENABLED);
        publish_console(console);
    }
    keldon_conf_leave(cursor);

    // 13: the operating-system user.
    keldon_conf_set_report_context(cursor, 0, KELDON_CONTEXT_SERVER);
    keldon_conf_enter(cursor, "server", 0);
    if (!keldon_conf_apply_opsys_user(nullptr, cursor)) {
        return false;
    }
    keldon_conf_apply_owner(cursor);
    keldon_conf_leave(cursor);

    // 14-18: the console language, the ACME settings and accounts, the certificate store.
    keldon_conf_leave(cursor);
    keldon_acme_bot* bot = g_bot_ready ? &g_bot : nullptr;
    bool acme_ok = bot != nullptr;
    if (bot != nullptr) {
        held<keldon_string> language(keldon_conf_get_string_at(cursor, "root/console/language", nullptr));
        keldon_acme_bot_set_language(bot, language.p != nullptr ? keldon_string_cstr(language.p) : nullptr);
        acme_ok = read_acme_settings(cursor, bot);
    }
    keldon_conf_enter_path(cursor, "root/server", 0);
    if (!acme_ok) {
        report_failure(cursor);
        return false;
    }
    keldon_acme_store_scan(&bot->store);

    // 19-21: parameters, server modules, hosts.
    if (!keldon_conf_read_http_parameters(server, cursor)) {
        return false;
    }
    if (!keldon_module_init_all(server, KELDON_MODULE_SERVER, cursor)) {
        report_failure(cursor);
        return false;
    }
    if (!keldon_module_configure_all(server, KELDON_MODULE_SERVER, cursor)) {
        return false;
    }
    if (!keldon_conf_read_hosts(server, bot, cursor)) {
        report_failure(cursor);
        return false;
    }
    keldon_conf_leave(cursor);

    // 22-24: persistent data, the challenge responder, then the ports.
    *persist_loaded = keldon_persist_load(server, cursor) != 0;
    keldon_acme_responder_install(bot, server);
    keldon_priv_raise();
    keldon_httpd_start(server);

    // 25: the process ID file and the end of root. A set-user-ID program gives root up right
    // after binding, before it opens any file; root itself writes the file first and then
    // switches to the configured user.
    keldon_conf_set_report_context(cursor, 0, KELDON_CONTEXT_SERVER);
    keldon_conf_enter(cursor, "server", 0);
    if (::getuid() != 0 && !drop_root_for_good(cursor)) {
        keldon_conf_leave(cursor);
        return false;
    }
    int pid_ok = keldon_conf_write_pidfile(nullptr, cursor);
    keldon_conf_leave(cursor);
    if (!pid_ok) {
        return false;
    }

    // 26: the console must listen.
    if (console != nullptr) {
        if (!(keldon_host_get_options(console) & KELDON_HOST_LISTENING)) {
            keldon_errlist_add(0, KELDON_CONTEXT_SERVER, KELDON_SEVERITY_CRITICAL, KELDON_MSG_CONSOLE_LISTEN,
                               nullptr, 0, 0, nullptr);
            keldon_server_state.console_listen_failed.store(1);
            return false;
        }
        keldon_antihack_attach_host(server, console);
        keldon_console_assign_host_ids();
    }

    // Without a pool the reverse proxy answers 502; the hosts still serve.
    if (!keldon_upstream_pool_init()) {
        keldon_conf_report_last_error(cursor, KELDON_SEVERITY_ERROR);
    }

    // 27-28: running. The server counts as running before anyone can see it: a stop asked
    // for from then on (a pipe HALT, a signal) is never undone.
    keldon_httpd_set_running(server);
    keldon_server_state.started.store(1);
    keldon_set_stop_hook(keldon_server_stop_callback);
    keldon_set_restart_hook(keldon_server_restart_callback);
    publish_server(server);
    auto seconds =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - started_at);
    keldon_server_state.startup_seconds.store(seconds.count() <= 2 ? 3
                                                                   : static_cast<int32_t>(seconds.count()));

    // 29-31: post-configuration and the periodic tasks.
    for (uint32_t i = 0; keldon_host* host = keldon_httpd_get_host(server, i); ++i) {
        if (!keldon_module_post_configure_all(host, KELDON_MODULE_HOST, cursor)) {
            report_failure(cursor);
            return false;
        }
    }
    if (!keldon_module_post_configure_all(server, KELDON_MODULE_SERVER, cursor)) {
        report_failure(cursor);
        return false;
    }
    keldon_tasks_add(keldon_persist_save, server, kPersistInterval);
    keldon_tasks_add(keldon_upstream_pool_purge_task, nullptr, KELDON_UPSTREAM_PURGE_INTERVAL_MS);
    keldon_tasks_start();

    // 31: the ACME bot thread.
    if (!keldon_acme_bot_start(bot)) {
        keldon_conf_report_last_error(cursor, KELDON_SEVERITY_ERROR);
    }
    return true;
}

}  // namespace

void keldon_server_state_with(void (*reader)(keldon_httpd* server, keldon_host* console, void* arg),
                              void* arg) noexcept {
    if (reader == nullptr) {
        return;
    }
    std::lock_guard<std::mutex> lock(g_state_lock);
    reader(keldon_server_state.running_server.load(), keldon_server_state.console_host.load(), arg);
}

int keldon_server_run(void*) noexcept {
    keldon_tls_init();
    keldon_tls_ctx_list_create(keldon_thread_get_pool(KELDON_BASE));
    if (!keldon_thread_context_ensure()) {
        std::exit(1);
    }
    g_bot_ready = keldon_acme_bot_init(&g_bot, keldon_thread_get_pool(KELDON_BASE)) != 0;
    if (g_bot_ready) {
        keldon_acme_bot_current.store(&g_bot);
    }
    keldon_conf_cursor cursor{};
    keldon_httpd* server = nullptr;
    bool persist_loaded = false;
    if (start_up(&cursor, &server, &persist_loaded)) {
        while (!keldon_tasks_stop_requested() && keldon_httpd_is_running(server)) {
            keldon_signals_dispatch();
            keldon_httpd_serve_once(server);
        }
    } else {
        keldon_server_state.restart.store(0);
    }
    int result = end_run(server, persist_loaded);
    keldon_conf_close(&cursor);
    return result;
}

void keldon_server_halt(int32_t restart) noexcept {
    keldon_server_state.restart.store(restart);
    {
        std::lock_guard<std::mutex> lock(g_state_lock);
        if (keldon_httpd* server = keldon_server_state.running_server.load()) {
            keldon_httpd_stop_after(server, 0);
        }
    }
    if (!keldon_server_state.started.load()) {
        std::exit(0);
    }
    if (restart == 0) {
        keldon_pipesrv_quit.store(1);
    }
}

void keldon_server_stop_callback(int) noexcept {
    keldon_server_halt(0);
}

void keldon_server_restart_callback(int) noexcept {
    keldon_server_state.restart.store(1);
    {
        std::lock_guard<std::mutex> lock(g_state_lock);
        if (keldon_httpd* server = keldon_server_state.running_server.load()) {
            keldon_httpd_stop_after(server, 0);
        }
    }
    if (!keldon_server_state.started.load()) {
        std::exit(0);
    }
}

void keldon_on_sigchld(int) noexcept {
    for (;;) {
        int status = 0;
        pid_t r = ::waitpid(-1, &status, WNOHANG);
        if (r > 0) {
            continue;
        }
        if (r < 0 && errno == EINTR) {
            continue;
        }
        break;
    }
}

void keldon_pidfile_remove_at_exit() noexcept {
    if (g_pidfile != nullptr) {
        keldon_file_truncate(g_pidfile);
    }
}

int keldon_conf_apply_opsys_user(void*, keldon_conf_cursor* cursor) noexcept {
    if (cursor == nullptr) {
        return fail(EINVAL);
    }
    try {
        std::string user = conf_text(cursor, "parameters/opsys/sysuser");
        if (::getuid() != 0) {
            return 1;
        }
        if (user.empty()) {
            std::string group = conf_text(cursor, "parameters/opsys/sysgroup");
            if (keldon_cmdline_options.allow_root) {
                return 1;
            }
            keldon_conf_report(cursor, KELDON_SEVERITY_CRITICAL, KELDON_MSG_ROOT_REFUSED);
            return 0;
        }
        run_as r;
        if (!lookup_user(user, &r.uid, &r.gid, &r.user)) {
            keldon_conf_report(cursor, KELDON_SEVERITY_CRITICAL, KELDON_MSG_UNKNOWN_USER);
            return 0;
        }
        std::string group = conf_text(cursor, "parameters/opsys/sysgroup");
        if (!group.empty() && !lookup_group(group, &r.gid)) {
            keldon_conf_report(cursor, KELDON_SEVERITY_CRITICAL, KELDON_MSG_UNKNOWN_GROUP);
            return 0;
        }
        r.set = true;
        g_run_as = r;
        keldon_conf_set_owner(cursor, static_cast<int32_t>(r.uid), static_cast<int32_t>(r.gid));
        keldon_file_owner_set(static_cast<int32_t>(r.uid), static_cast<int32_t>(r.gid));
        return 1;
    } catch (...) {
        return fail(ENOMEM);
    }
}

int keldon_conf_write_pidfile(void*, keldon_conf_cursor* cursor) noexcept {
    if (cursor == nullptr) {
        return fail(EINVAL);
    }
    try {
        int result = 1;
        std::string path = conf_text(cursor, "parameters/opsys/pidfile");
        if (!path.empty() && !write_pidfile(path)) {
            keldon_conf_report(cursor, KELDON_SEVERITY_ERROR, (KELDON_MSG_PIDFILE + path).c_str());
            result = 0;
        }
        if (!drop_root_for_good(cursor)) {
            result = 0;
        }
        return result;
    } catch (...) {
        return fail(ENOMEM);
    }
}

void keldon_server_shutdown(keldon_httpd* server, int32_t restart) noexcept {
    if (server == nullptr) {
        return;
    }
    while (keldon_host* host = keldon_httpd_get_host(server, 0)) {
        if (!keldon_httpd_remove_host(server, host)) {
            break;
        }
    }
    while (keldon_httpd_purge_removed_hosts(server) > 0) {
        keldon_sleep_ms(kPurgeWait);
    }
    keldon_module_shutdown_all(server, KELDON_MODULE_SERVER, restart);
    keldon_object_release(server);
}

void keldon_server_host_destructor(keldon_host* host) noexcept {
    keldon_module_shutdown_all(host, KELDON_MODULE_HOST, keldon_server_state.restart.load());
}
