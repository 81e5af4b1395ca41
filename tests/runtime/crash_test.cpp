/*
 * Tests crash reporting from two sides. The fixture starts a separate fault program, since a real
 * fault ends the process that raises it, and then reads crashrep.txt back from a temporary folder.
 * That text is cut into blocks and compared line by line with a table of expected faults. Signal
 * names, the small formatter and the report writer are called directly in the test process, with
 * hand-made inputs and, for the formatter, a pipe as output. Times read before and after a crash
 * bound the date in the report.
 */
#include "runtime/crash.h"

#include <execinfo.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <climits>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

extern char** environ;

namespace {

namespace fs = std::filesystem;

#if defined(__x86_64__)
constexpr const char* kArch = "x86_64";
#else
constexpr const char* kArch = "arm64";
#endif

// Opening line of a block. blocks_of() also relies on it to find where the next block begins.
const std::string kStars(60, '*');

class CrashTest : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp overwrites the six X characters in place, so this has to be a writable array and
        // not a pointer to a literal.
        char name[] = "/tmp/keldon-crash-XXXXXX";
        ASSERT_NE(mkdtemp(name), nullptr);
        dir_ = name;
    }
    void TearDown() override { fs::remove_all(dir_); }

    // Runs the fault program; its wait status.
    static int run_faults(const std::string& kind, const std::string& folder) {
        // The first argument doubles as the program's path, because posix_spawn does not search
        // PATH. These strings must stay alive and unresized once their addresses are taken, since
        // argv only points into them.
        std::vector<std::string> args = {KELDON_TEST_CRASH_FAULTS, kind, folder};
        std::vector<char*> argv;
        for (auto& a : args) {
            argv.push_back(a.data());
        }
        argv.push_back(nullptr);
        pid_t pid;
        // The caller can tell -1 from a normal exit: its low seven bits are set, so WIFEXITED is
        // false, and WEXITSTATUS gives 255 rather than 127.
        if (posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) {
            return -1;
        }
        int status = 0;
        while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
        return status;
    }

    // A file that cannot be opened reads as an empty string, the same as an empty file.
    static std::string read_file(const fs::path& p) {
        std::ifstream f(p, std::ios::binary);
        std::stringstream ss;
        ss << f.rdbuf();
        return ss.str();
    }

    fs::path dir_;
};

struct Fault {
    const char* name;
    // Passed to the fault program and, in the per-fault test, also the name of a subfolder, so it
    // must be unique in the table.
    const char* kind;
    int signo;
    int code;
    const char* text;
    const char* function;  // the frame the backtrace must start with
};

// The blocks of a crash file, each starting with the line of stars.
std::vector<std::string> blocks_of(const std::string& content) {
    std::vector<std::string> out;
    const std::string start = kStars + "\n";
    size_t pos = 0;
    while (pos < content.size()) {
        // The pattern begins with line breaks, so the stars that open the current block are not
        // taken for the next one. If the first block's last three breaks are at 897 to 899, next
        // is 897 and end is 900: the breaks stay with the first block and the second starts at its
        // stars.
        size_t next = content.find("\n\n\n" + start, pos);
        size_t end = next == std::string::npos ? content.size() : next + 3;
        out.push_back(content.substr(pos, end - pos));
        pos = end;
    }
    return out;
}

// Builds the day part of the report's date in UTC. Its own name tables keep it independent of the
// locale. For 784111777, gmtime_r gives weekday 0, day 6, month 10 and year 94, which prints as
// "Sun, 06 Nov 1994".
std::string date_of(time_t t) {
    static const char* const months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                         "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    static const char* const days[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    tm g{};
    gmtime_r(&t, &g);
    char buf[32];
    snprintf(buf, sizeof buf, "%s, %02d %s %04d", days[g.tm_wday], g.tm_mday, months[g.tm_mon],
             g.tm_year + 1900);
    return buf;
}

// '#' in the pattern stands for a digit.
bool fits(const std::string& text, const std::string& pattern) {
    if (text.size() != pattern.size()) {
        return false;
    }
    for (size_t i = 0; i < text.size(); i++) {
        // The cast matters because isdigit is undefined for most negative values, which a plain
        // char can hold. "10:42:07" fits "##:##:##", while "1:42:07" has already failed on its
        // length.
        if (pattern[i] == '#' ? !isdigit(static_cast<unsigned char>(text[i])) : text[i] != pattern[i]) {
            return false;
        }
    }
    return true;
}

// At least one lower-case hex digit must follow the 0x, and nothing else may come after the
// digits: 0x0 passes, while a bare 0x, 0xAB or a trailing space does not.
bool is_address_line(const std::string& line, const std::string& prefix) {
    std::string start = prefix + "0x";
    return line.size() > start.size() && line.compare(0, start.size(), start) == 0 &&
           line.find_first_not_of("0123456789abcdef", start.size()) == std::string::npos;
}

// Checks one block: header, the fixed lines, the fault line and a backtrace that starts
// at the faulting function.
void expect_block(const std::string& block, const Fault& f, time_t before, time_t after) {
    std::istringstream in(block);
    std::vector<std::string> lines;
    // getline drops the line breaks and adds no entry after the last one, so a block that ends in
    // a frame and three breaks gives the frame followed by two empty strings.
    for (std::string line; std::getline(in, line);) {
        lines.push_back(line);
    }
    // Guards the fixed indexes below. Sixteen lines come before the frames and two empty ones
    // after them, so 20 lines mean at least two frames. ASSERT leaves only this helper; the
    // calling test goes on.
    ASSERT_GE(lines.size(), 20u) << block;
    EXPECT_EQ(lines[0], kStars);
    EXPECT_EQ(lines[1], "This is a crash report. It only contains information about");
    EXPECT_EQ(lines[2], "the reason of the crash you have experienced.");
    EXPECT_EQ(lines[3], "It does not include any private information.");
    EXPECT_EQ(lines[4], "");
    EXPECT_EQ(lines[7], "");
    EXPECT_EQ(lines[8], "Thank you in advance.");
    EXPECT_EQ(lines[9], "");
    EXPECT_EQ(lines[10], "");
    EXPECT_EQ(lines[11], std::string("Architecture: ") + kArch + "\tLinux");
    const std::string time_and_extra = " ##:##:## GMT\tExtra info: Q5-2.16.20.1";
    // Midnight UTC may pass while the fault program runs, so the day from before or after the
    // crash is accepted. The time of day is checked for its shape only.
    EXPECT_TRUE(fits(lines[12], "Date: " + date_of(before) + time_and_extra) ||
                fits(lines[12], "Date: " + date_of(after) + time_and_extra))
        << lines[12];
    EXPECT_EQ(lines[13],
              "Fault no: " + std::to_string(f.signo) + "\tcode: " + std::to_string(f.code) + "\t" + f.text);
    EXPECT_TRUE(is_address_line(lines[14], "Fault address: ")) << lines[14];
    EXPECT_TRUE(is_address_line(lines[15], "Reference (keldon_thread_fault_handler): ")) << lines[15];
    EXPECT_NE(lines[16].find(f.function), std::string::npos) << "first frame: " << lines[16];
    EXPECT_NE(lines[16].find("[0x"), std::string::npos);
    // Frames, then two empty lines end the block.
    ASSERT_GE(block.size(), 3u);
    EXPECT_EQ(block.substr(block.size() - 3), "\n\n\n") << "the last frame, then two empty lines";
    EXPECT_EQ(lines[lines.size() - 2], "");
    EXPECT_NE(lines[lines.size() - 3], "");
}

// The test of successive crashes picks rows by position, 0 for segv and 3 for fpe, so inserting or
// moving rows means changing those indexes.
constexpr Fault kFaults[] = {
    {"null write on the main thread", "segv", SIGSEGV, SEGV_MAPERR, "SIGSEGV", "fault_segv"},
    {"null write on a library thread", "segv-thread", SIGSEGV, SEGV_MAPERR, "SIGSEGV", "fault_segv"},
    {"read past the end of a mapped file", "bus", SIGBUS, BUS_ADRERR, "Unknown signal", "fault_bus"},
    {"integer divide by zero", "fpe", SIGFPE, FPE_INTDIV, "SIGFPE: integer divide by zero", "fault_fpe"},
    {"undefined instruction", "ill", SIGILL, ILL_ILLOPN, "SIGILL: illegal operand", "fault_ill"},
};

TEST_F(CrashTest, EachFaultAppendsOneBlockAndExitsWith127) {
    for (const Fault& f : kFaults) {
        SCOPED_TRACE(f.name);
        // A folder of its own means no crash file is there yet, so the count of one block below
        // speaks for this crash alone.
        fs::path folder = dir_ / f.kind;
        fs::create_directory(folder);
        time_t before = time(nullptr);
        int status = run_faults(f.kind, folder);
        time_t after = time(nullptr);
        ASSERT_TRUE(WIFEXITED(status)) << "status " << status;
        EXPECT_EQ(WEXITSTATUS(status), 127);
        fs::path crash = folder / "crashrep.txt";
        ASSERT_TRUE(fs::exists(crash));
        // The mask drops the special mode bits. What remains must be exactly 0600, so group and
        // others get no access.
        EXPECT_EQ(fs::status(crash).permissions() & fs::perms::all,
                  fs::perms::owner_read | fs::perms::owner_write);
        std::vector<std::string> blocks = blocks_of(read_file(crash));
        ASSERT_EQ(blocks.size(), 1u);
        expect_block(blocks[0], f, before, after);
    }
}

TEST_F(CrashTest, SuccessiveCrashesAppendToTheSameFile) {
    time_t before = time(nullptr);
    EXPECT_EQ(WEXITSTATUS(run_faults("segv", dir_)), 127);
    EXPECT_EQ(WEXITSTATUS(run_faults("fpe", dir_)), 127);
    time_t after = time(nullptr);
    std::vector<std::string> blocks = blocks_of(read_file(dir_ / "crashrep.txt"));
    ASSERT_EQ(blocks.size(), 2u);
    expect_block(blocks[0], kFaults[0], before, after);
    expect_block(blocks[1], kFaults[3], before, after);
}

TEST_F(CrashTest, UnwritableFolderGetsNothingAndTheExitCodeStays) {
    fs::path plain = dir_ / "plain";
    std::ofstream(plain) << "keep";
    fs::path linked = dir_ / "linked";
    fs::create_directory(linked);
    // The link's target exists and is empty, so a writer that followed the link would succeed and
    // leave its text here.
    fs::path target = dir_ / "target";
    std::ofstream(target) << "";
    fs::create_symlink(target, linked / "crashrep.txt");
    struct Case {
        const char* name;
        fs::path folder;
    } cases[] = {
        {"folder that does not exist", dir_ / "missing" / "deeper"},
        {"a file in place of the folder", plain},
        {"crash file is a symbolic link", linked},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        int status = run_faults("segv", c.folder);
        ASSERT_TRUE(WIFEXITED(status));
        EXPECT_EQ(WEXITSTATUS(status), 127);
    }
    EXPECT_FALSE(fs::exists(dir_ / "missing"));
    EXPECT_EQ(read_file(plain), "keep");
    EXPECT_EQ(read_file(target), "") << "the link is not followed";
}

// What a code means depends on the signal: on Linux ILL_ILLOPC and FPE_INTDIV are both 1, so the
// signal has to be looked at first. SI_USER, which says that a process sent the signal, leaves the
// bare signal name.
TEST(CrashReport, SignalNames) {
    struct Case {
        const char* name;
        int signo;
        int code;
        const char* text;
    } cases[] = {
        {"segmentation fault", SIGSEGV, SEGV_ACCERR, "SIGSEGV"},
        {"bus error has no name of its own", SIGBUS, BUS_ADRALN, "Unknown signal"},
        {"interrupt", SIGINT, SI_USER, "SIGINT"},
        {"abort", SIGABRT, SI_TKILL, "SIGABRT"},
        {"terminate", SIGTERM, SI_USER, "SIGTERM"},
        {"illegal opcode", SIGILL, ILL_ILLOPC, "SIGILL: illegal opcode"},
        {"illegal trap", SIGILL, ILL_ILLTRP, "SIGILL: illegal trap"},
        {"privileged opcode", SIGILL, ILL_PRVOPC, "SIGILL: privileged opcode"},
        {"illegal operand", SIGILL, ILL_ILLOPN, "SIGILL: illegal operand"},
        {"illegal addressing mode", SIGILL, ILL_ILLADR, "SIGILL: illegal addressing mode"},
        {"privileged register", SIGILL, ILL_PRVREG, "SIGILL: privileged register"},
        {"coprocessor error", SIGILL, ILL_COPROC, "SIGILL: coprocessor error"},
        {"bad stack", SIGILL, ILL_BADSTK, "SIGILL: internal stack error"},
        {"SIGILL sent by a process", SIGILL, SI_USER, "SIGILL"},
        {"float divide", SIGFPE, FPE_FLTDIV, "SIGFPE: floating-point divide by zero"},
        {"float overflow", SIGFPE, FPE_FLTOVF, "SIGFPE: floating-point overflow"},
        {"float underflow", SIGFPE, FPE_FLTUND, "SIGFPE: floating-point underflow"},
        {"float inexact", SIGFPE, FPE_FLTRES, "SIGFPE: floating-point inexact result"},
        {"float invalid", SIGFPE, FPE_FLTINV, "SIGFPE: floating-point invalid operation"},
        {"subscript", SIGFPE, FPE_FLTSUB, "SIGFPE: subscript out of range"},
        {"integer divide", SIGFPE, FPE_INTDIV, "SIGFPE: integer divide by zero"},
        {"integer overflow", SIGFPE, FPE_INTOVF, "SIGFPE: integer overflow"},
        {"SIGFPE sent by a process", SIGFPE, SI_USER, "SIGFPE"},
        {"other signal", SIGUSR1, SI_USER, "Unknown signal"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        siginfo_t info{};
        info.si_signo = c.signo;
        info.si_code = c.code;
        EXPECT_STREQ(keldon_signal_name(&info), c.text);
    }
    EXPECT_STREQ(keldon_signal_name(nullptr), "Unknown signal");
}

class FaultPrintf : public ::testing::Test {
protected:
    // Without O_NONBLOCK, reading the empty pipe would hang: the test keeps the write end open, so
    // no end of file comes. drain() stops on the -1 that an empty pipe gives instead.
    void SetUp() override { ASSERT_EQ(pipe2(fd_, O_CLOEXEC | O_NONBLOCK), 0); }
    void TearDown() override {
        close(fd_[0]);
        close(fd_[1]);
    }
    std::string drain() {
        std::string out;
        char chunk[4096];
        ssize_t n;
        while ((n = read(fd_[0], chunk, sizeof chunk)) > 0) {
            out.append(chunk, static_cast<size_t>(n));
        }
        return out;
    }
    int fd_[2];
    char buf_[KELDON_FAULT_BUFFER_SIZE];
};

// INT_MIN has no positive counterpart in an int, so plain negation cannot give its digits, and
// 4000000000 would turn negative if read as signed. A null pointer prints as 0x0, where glibc's
// printf gives (nil).
TEST_F(FaultPrintf, FormatsWithoutTheCLibrary) {
    keldon_fault_printf(fd_[1], buf_, "%s|%d|%d|%d|%u|%x|%p|%p|%c|%%", "text", -42, 0, INT_MIN, 4000000000u,
                        0xbeefu, static_cast<void*>(nullptr), reinterpret_cast<void*>(0x1234), 'Z');
    EXPECT_EQ(drain(), "text|-42|0|-2147483648|4000000000|beef|0x0|0x1234|Z|%");
}

TEST_F(FaultPrintf, LongTextIsCutAndEmptyTextWritesNothing) {
    // Has to be longer than the buffer, or nothing is cut. One byte of the buffer is kept back, so
    // the output is one letter short of its size.
    std::string big(20000, 'a');
    keldon_fault_printf(fd_[1], buf_, "%s", big.c_str());
    EXPECT_EQ(drain(), std::string(KELDON_FAULT_BUFFER_SIZE - 1, 'a'));
    keldon_fault_printf(fd_[1], buf_, "%s", "");
    char c;
    EXPECT_EQ(read(fd_[0], &c, 1), -1);
    EXPECT_EQ(errno, EAGAIN) << "no write at all";
}

// The first four calls each spoil one argument and keep the others valid, so each check is tested
// on its own. None of them may create the file, so a single existence check covers all four and
// the fifth call starts without a file.
TEST_F(CrashTest, ReportBlockNeedsInformationAddressesAndAPath) {
    void* frames[8];
    int n = backtrace(frames, 8);
    siginfo_t info{};
    info.si_signo = SIGSEGV;
    info.si_code = SEGV_MAPERR;
    std::string path = (dir_ / "crashrep.txt").string();
    keldon_thread_fault_handler(nullptr, frames, n, path.c_str(), "header");
    keldon_thread_fault_handler(&info, nullptr, n, path.c_str(), "header");
    keldon_thread_fault_handler(&info, frames, 0, path.c_str(), "header");
    keldon_thread_fault_handler(&info, frames, n, nullptr, "header");
    EXPECT_FALSE(fs::exists(path));
    // Without a header text the block starts with the line break before the architecture.
    keldon_thread_fault_handler(&info, frames, n, path.c_str(), nullptr);
    std::string content = read_file(path);
    EXPECT_EQ(content.rfind(std::string("\nArchitecture: ") + kArch + "\tLinux\n", 0), 0u) << content;
    std::string fault =
        "\nFault no: " + std::to_string(SIGSEGV) + "\tcode: " + std::to_string(SEGV_MAPERR) + "\tSIGSEGV\n";
    EXPECT_NE(content.find(fault), std::string::npos);
    EXPECT_EQ(content.substr(content.size() - 3), "\n\n\n");
}

}  // namespace
