// keldon-launchd FOLDER: the headless stand-in of launchd for the Launch Daemons of one
// folder. It reads every "*.plist" of the folder that is a regular file owned by root and
// not writable by group or others (any other is skipped, said on standard error), runs
// each job whose RunAtLoad is true with its ProgramArguments, starts a job that ended
// again when its KeepAlive asks for it (true: always; a dictionary with Crashed true:
// when a signal ended it), at most once a second, and on SIGTERM, SIGINT or SIGHUP asks
// every job to end with SIGTERM, waits for them (SIGKILL after 20 seconds) and ends. Each
// job runs in a process group of its own; when the job's process ends, whatever it left
// in that group is killed, as launchd does.
//
// Thread rule: one thread; the program's main only.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace keldon::privileged::headless {

struct launchd_job {
    std::string file;
    std::string label;
    std::vector<std::string> arguments;
    bool run_at_load = false;
    bool keep_alive = false;          // KeepAlive true
    bool keep_alive_crashed = false;  // KeepAlive's Crashed true
};

// The jobs of the folder's lists, in file-name order; each list skipped is said on
// standard error.
std::vector<launchd_job> launchd_load(const std::string& folder);

// Whether a job that ended so is started again.
bool launchd_restarts(const launchd_job& job, int wait_status);

// The program: 0 after a stop signal, 2 for a folder that cannot be read.
int launchd_main(int argc, char** argv);

}  // namespace keldon::privileged::headless
