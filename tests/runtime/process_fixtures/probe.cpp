// A child program for the process tests. It reports what it inherited on its standard
// output, one line per question:
//   probe trap-term   catches SIGTERM (writes "TERM"), says "ready", answers each input
//                     line with "pong <line>" and never ends on its own
//   probe signals     dispositions of SIGUSR1 and SIGPIPE and the blocked signals 1..31
//   probe fds         what descriptors 0, 1 and 2 are ("closed", or type:device:inode)
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

namespace {

void say(const std::string& text) {
    const char* p = text.data();
    size_t left = text.size();
    while (left > 0) {
        ssize_t n = write(1, p, left);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            _exit(3);
        }
        p += n;
        left -= static_cast<size_t>(n);
    }
}

void on_term(int) {
    static const char text[] = "TERM\n";
    ssize_t ignored = write(1, text, sizeof text - 1);
    (void)ignored;
}

int trap_term() {
    struct sigaction sa {};
    sa.sa_handler = on_term;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGTERM, &sa, nullptr);
    say("ready\n");
    std::string line;
    char c;
    for (;;) {
        ssize_t n = read(0, &c, 1);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            break;
        }
        if (c == '\n') {
            say("pong " + line + "\n");
            line.clear();
        } else {
            line += c;
        }
    }
    for (;;) {
        pause();
    }
}

std::string disposition(int sig) {
    struct sigaction sa {};
    sigaction(sig, nullptr, &sa);
    if (sa.sa_handler == SIG_IGN) {
        return "ignored";
    }
    return sa.sa_handler == SIG_DFL ? "default" : "caught";
}

int signals() {
    sigset_t mask;
    sigprocmask(SIG_BLOCK, nullptr, &mask);
    std::string blocked;
    for (int sig = 1; sig < 32; ++sig) {
        if (sigismember(&mask, sig) == 1) {
            blocked += " " + std::to_string(sig);
        }
    }
    say("SIGUSR1 " + disposition(SIGUSR1) + "\n");
    say("SIGPIPE " + disposition(SIGPIPE) + "\n");
    say("blocked" + blocked + "\n");
    return 0;
}

std::string describe(int fd) {
    struct stat st {};
    if (fstat(fd, &st) != 0) {
        return "closed";
    }
    const char* type = S_ISSOCK(st.st_mode) ? "socket" : S_ISFIFO(st.st_mode) ? "fifo" : "other";
    return std::string(type) + ":" + std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino);
}

int fds() {
    // Descriptor 1 may be the one being described, so the text is built first.
    std::string text;
    for (int fd = 0; fd < 3; ++fd) {
        text += std::to_string(fd) + " " + describe(fd) + "\n";
    }
    say(text);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        return 2;
    }
    if (std::strcmp(argv[1], "trap-term") == 0) {
        return trap_term();
    }
    if (std::strcmp(argv[1], "signals") == 0) {
        return signals();
    }
    if (std::strcmp(argv[1], "fds") == 0) {
        return fds();
    }
    return 2;
}
