/*
 * Supervises the jobs described by a folder of property lists, on one thread, until a stop signal
 * has brought them all down. The lists are loaded once at start; after that a loop starts what is
 * due, sleeps until a signal or the next due time, collects ended children and decides whether
 * each is to run again. A job's pid and due time are its whole scheduling state. The signals are
 * blocked before the first job is spawned and taken synchronously, so no handler ever runs beside
 * the loop.
 */
#include "privileged/headless/launchd.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>

#include "privileged/plist.h"

extern char** environ;

namespace keldon::privileged::headless {

namespace {

// The shortest time between two starts of one job, measured from start to start.
constexpr int64_t kThrottleMs = 1000;
// How long jobs may take to end after SIGTERM before they are killed.
constexpr int64_t kExitTimeoutMs = 20000;

// Monotonic, so setting the system's clock neither delays nor hastens restarts and deadlines. The
// values compare only with each other.
int64_t now_ms() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// The list's text, read through a descriptor whose file is checked: the check and the
// read see the same file.
bool read_checked(const std::string& path, std::string* text, std::string* why) {
    // O_NOFOLLOW refuses a symbolic link as the last path component, and O_NONBLOCK keeps the open
    // from hanging on a FIFO before the file type is checked below.
    int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        *why = std::strerror(errno);
        return false;
    }
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != 0 ||
        (st.st_mode & (S_IWGRP | S_IWOTH))) {
        ::close(fd);
        *why = "not a regular file of root's closed to group and others";
        return false;
    }
    char buf[8192];
    ssize_t n;
    while ((n = ::read(fd, buf, sizeof buf)) > 0) {
        text->append(buf, static_cast<size_t>(n));
    }
    ::close(fd);
    return true;
}

// Label and a non-empty array of strings are required; the rest is optional. On false the job may
// be partly filled, so the caller must discard it.
bool job_of(const plist_value& list, launchd_job* job) {
    const plist_value* label = list.find("Label");
    const plist_value* args = list.find("ProgramArguments");
    if (label == nullptr || !label->is(plist_value::kind::string) || label->string_value().empty() ||
        args == nullptr || !args->is(plist_value::kind::array) || args->items().empty()) {
        return false;
    }
    job->label = label->string_value();
    for (const plist_value& a : args->items()) {
        if (!a.is(plist_value::kind::string)) {
            return false;
        }
        job->arguments.push_back(a.string_value());
    }
    if (const plist_value* run = list.find("RunAtLoad")) {
        // A value of another type counts as false and does not reject the list.
        job->run_at_load = run->is(plist_value::kind::boolean) && run->bool_value();
    }
    if (const plist_value* keep = list.find("KeepAlive")) {
        if (keep->is(plist_value::kind::boolean)) {
            job->keep_alive = keep->bool_value();
        } else if (const plist_value* crashed = keep->find("Crashed")) {
            // In the dictionary form only the Crashed key is read, and it sets the narrower flag,
            // leaving keep_alive false.
            job->keep_alive_crashed = crashed->is(plist_value::kind::boolean) && crashed->bool_value();
        }
    }
    return true;
}

pid_t spawn(const launchd_job& job) {
    std::vector<char*> argv;
    for (const std::string& a : job.arguments) {
        // The pointers refer to the job's own strings, which must stay unchanged until the spawn
        // call returns.
        argv.push_back(const_cast<char*>(a.c_str()));
    }
    argv.push_back(nullptr);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t none, all;
    sigemptyset(&none);
    sigfillset(&all);
    // The signal mask is inherited across exec, and launchd_main has blocked SIGTERM and others;
    // without this reset a job would start with them blocked and not react to a stop.
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setsigdefault(&attr, &all);
    // A process group of its own, which goes with the job.
    posix_spawnattr_setpgroup(&attr, 0);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETPGROUP);
    posix_spawn_file_actions_t files;
    posix_spawn_file_actions_init(&files);
    // Standard input is empty for the job, while output and error stay those of this process.
    posix_spawn_file_actions_addopen(&files, 0, "/dev/null", O_RDONLY, 0);
    pid_t pid = -1;
    // Returns an error number directly instead of setting errno, hence strerror(rc) below.
    int rc = posix_spawnp(&pid, argv[0], &files, &attr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&files);
    posix_spawnattr_destroy(&attr);
    if (rc != 0) {
        std::fprintf(stderr, "keldon-launchd: cannot run %s for %s: %s\n", argv[0], job.label.c_str(),
                     std::strerror(rc));
        return -1;
    }
    return pid;
}

// pid is above 0 exactly while the job runs; due matters only while it does not.
struct running_job {
    launchd_job job;
    pid_t pid = -1;
    int64_t started = 0;
    int64_t due = -1;  // when it is to be started again; -1: not
};

}  // namespace

std::vector<launchd_job> launchd_load(const std::string& folder) {
    std::vector<std::string> names;
    if (DIR* d = ::opendir(folder.c_str())) {
        while (dirent* e = ::readdir(d)) {
            std::string name = e->d_name;
            // The length test excludes a file named just ".plist", and names starting with a dot
            // are passed over.
            if (name.size() > 6 && name[0] != '.' && name.compare(name.size() - 6, 6, ".plist") == 0) {
                names.push_back(name);
            }
        }
        ::closedir(d);
    }
    // Directory order is unspecified; sorting makes the jobs start in the order of their file
    // names.
    std::sort(names.begin(), names.end());
    std::vector<launchd_job> jobs;
    for (const std::string& name : names) {
        std::string path = folder + (folder.empty() || folder.back() == '/' ? "" : "/") + name;
        std::string text, why;
        plist_value list;
        launchd_job job;
        job.file = path;
        if (!read_checked(path, &text, &why)) {
            std::fprintf(stderr, "keldon-launchd: skipping %s: %s\n", path.c_str(), why.c_str());
        } else if (!plist_parse(text, &list) || !job_of(list, &job)) {
            std::fprintf(stderr, "keldon-launchd: skipping %s: not a job's property list\n", path.c_str());
        } else {
            jobs.push_back(job);
        }
    }
    return jobs;
}

// Crashed means ended by a signal: with keep_alive_crashed alone, a job killed by SIGSEGV is
// restarted, one that exits with status 1 is not.
bool launchd_restarts(const launchd_job& job, int wait_status) {
    return job.keep_alive || (job.keep_alive_crashed && WIFSIGNALED(wait_status));
}

int launchd_main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: keldon-launchd FOLDER\n");
        return 2;
    }
    DIR* d = ::opendir(argv[1]);
    if (d == nullptr) {
        std::fprintf(stderr, "keldon-launchd: cannot read %s: %s\n", argv[1], std::strerror(errno));
        return 2;
    }
    ::closedir(d);
    sigset_t waited;
    sigemptyset(&waited);
    for (int sig : {SIGCHLD, SIGTERM, SIGINT, SIGHUP}) {
        sigaddset(&waited, sig);
    }
    // Must precede the first spawn: a SIGCHLD from a job that ends at once then stays pending
    // until sigtimedwait takes it, instead of being lost.
    sigprocmask(SIG_BLOCK, &waited, nullptr);

    std::vector<running_job> jobs;
    for (launchd_job& j : launchd_load(argv[1])) {
        running_job r;
        r.job = std::move(j);
        // 0 lies in the past for the monotonic clock, so the first pass of the loop starts these
        // jobs.
        r.due = r.job.run_at_load ? 0 : -1;
        jobs.push_back(std::move(r));
    }
    bool stopping = false;
    int64_t deadline = -1;
    for (;;) {
        int64_t now = now_ms();
        int64_t next = -1;
        for (running_job& r : jobs) {
            if (!stopping && r.pid < 0 && r.due >= 0 && r.due <= now) {
                r.due = -1;
                r.started = now;
                r.pid = spawn(r.job);
            }
            // Finds the earliest start still ahead, which bounds the sleep below.
            if (!stopping && r.pid < 0 && r.due >= 0) {
                next = next < 0 ? r.due : std::min(next, r.due);
            }
        }
        bool any = std::any_of(jobs.begin(), jobs.end(), [](const running_job& r) { return r.pid > 0; });
        if (stopping && !any) {
            return 0;
        }
        // Happens once: clearing the deadline afterwards leaves the loop waiting for the killed
        // jobs to be collected.
        if (stopping && deadline >= 0 && now >= deadline) {
            for (running_job& r : jobs) {
                if (r.pid > 0) {
                    ::kill(r.pid, SIGKILL);
                }
            }
            deadline = -1;
        }
        // While stopping, the sleep lasts until the deadline, or a second at a time once it has
        // passed; otherwise until the next start, or a minute when none is planned. The split
        // below turns 1500 ms into 1 s and 500000000 ns, and a time already past into 0.
        int64_t wait = stopping ? (deadline >= 0 ? deadline - now : 1000) : (next >= 0 ? next - now : 60000);
        timespec ts{static_cast<time_t>(std::max<int64_t>(wait, 0) / 1000),
                    static_cast<long>(std::max<int64_t>(wait, 0) % 1000) * 1000000};
        siginfo_t info{};
        int sig = ::sigtimedwait(&waited, &info, &ts);
        if (sig == SIGTERM || sig == SIGINT || sig == SIGHUP) {
            // A second stop signal changes nothing, so it cannot push the deadline back.
            if (!stopping) {
                stopping = true;
                deadline = now_ms() + kExitTimeoutMs;
                for (running_job& r : jobs) {
                    if (r.pid > 0) {
                        ::kill(r.pid, SIGTERM);
                    }
                }
            }
        }
        // Whatever woke the loop, every job that ended is collected.
        int status = 0;
        pid_t ended;
        // Pending SIGCHLDs merge into one, so a single wake-up may stand for several ended jobs;
        // the loop runs until no ended child is left.
        while ((ended = ::waitpid(-1, &status, WNOHANG)) > 0) {
            for (running_job& r : jobs) {
                if (r.pid != ended) {
                    continue;
                }
                r.pid = -1;
                // What the job left running in its group ends with it.
                ::kill(-ended, SIGKILL);
                if (!stopping && launchd_restarts(r.job, status)) {
                    // A job started at 5000 that ends at 5200 is due at 6000; one that ends at
                    // 8000 is due at once.
                    r.due = std::max(now_ms(), r.started + kThrottleMs);
                }
            }
        }
    }
}

}  // namespace keldon::privileged::headless
