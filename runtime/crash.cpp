/*
 * Turns a fatal processor fault into a text block appended to a report file, then ends the
 * process. Installation stores the paths, readies the unwinder and registers the handler; from
 * then on a fault takes the lock, captures the stack, shifts it so that the faulting instruction
 * has a fixed place, and passes it on to be written. Date and text formatting are done by hand on
 * static buffers, since a signal may interrupt the C library in the middle of an allocation or
 * while it holds a lock. The lock is what keeps two faulting threads from mixing their data in
 * those buffers, so it has to be taken before any of them is touched.
 */
#include "runtime/crash.h"

#include <execinfo.h>
#include <fcntl.h>
#include <sys/types.h>
#include <time.h>
#include <ucontext.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstring>

#include "runtime/build.h"
#include "runtime/detail/fail.h"

namespace {

constexpr const char kHeader[] =
    "************************************************************\n"
    "This is a crash report. It only contains information about\n"
    "the reason of the crash you have experienced.\n"
    "It does not include any private information.\n"
    "\n"
    "Please send this file unchanged to support@keldonws.example, it will help\n"
    "us to improve the software and to fix the causes of the crash.\n"
    "\n"
    "Thank you in advance.\n"
    "\n";

// All of it set up before any fault: the handler allocates nothing.
const char* g_crash_path = nullptr;
const char* g_dump_path = nullptr;
const char* g_extra = nullptr;
// The fault lock: the thread id of the reporting thread, 0 while free. Recursive, so a
// thread that faults again inside its own report does not wait for itself.
std::atomic<pid_t> g_fault_owner{0};
// Static, so that a report needs little of the faulting thread's stack. The report writer uses the
// buffers below without locking, so whoever calls it must hold the fault lock or otherwise be
// alone.
void* g_frames[KELDON_FAULT_MAX_FRAMES];
// 29 characters of date and the terminator.
char g_date_text[30];
char g_buffer[KELDON_FAULT_BUFFER_SIZE];
int g_crash_fd = -1;

void fault_lock() noexcept {
    pid_t self = gettid();
    pid_t expected = 0;
    // A failed exchange loads the present owner into expected, so the second test recognises a
    // thread that already holds the lock.
    if (g_fault_owner.compare_exchange_strong(expected, self) || expected == self) {
        return;
    }
    // The owner never gives the lock back; its _exit ends this wait together with the process. The
    // loop is there because pause returns after a handled signal.
    for (;;) {
        pause();
    }
}

// The program counter saved when the signal arrived. Null, for want of a context or on another
// processor, makes keldon_fault_backtrace leave the stack as captured.
void* interrupted_pc(void* context) noexcept {
    if (context == nullptr) {
        return nullptr;
    }
    auto* uc = static_cast<ucontext_t*>(context);
#if defined(__x86_64__)
    return reinterpret_cast<void*>(uc->uc_mcontext.gregs[REG_RIP]);
#elif defined(__aarch64__)
    return reinterpret_cast<void*>(uc->uc_mcontext.pc);
#else
    return nullptr;
#endif
}

// "Sun, 06 Nov 1994 08:49:37 GMT" of the current time, without the C library's date
// routines (they are not safe in a signal handler).
void format_http_date(char* out) noexcept {
    static constexpr const char kDays[][4] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    static constexpr const char kMonths[][4] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    int64_t t = ts.tv_sec;
    int64_t days = t / 86400;
    int64_t secs = t % 86400;
    // Division truncates toward zero, so an instant before 1970 is moved to the day it falls in:
    // -1 becomes day -1, second 86399.
    if (secs < 0) {
        secs += 86400;
        days--;
    }
    // Adding 11 rather than 4 keeps the sum positive for negative days: day -1 gives 10 % 7 = 3, a
    // Wednesday.
    int weekday = static_cast<int>(((days % 7) + 11) % 7);  // 1970-01-01 was a Thursday
    // Civil date from the day count (proleptic Gregorian calendar).
    int64_t z = days + 719468;
    // Years are counted from 1 March, which puts the leap day last, in eras of 400 years or 146097
    // days. For 6 Nov 1994, days is 9075 and z 728543, so era is 4, doe 144155, yoe 394, doy 250
    // and mp 8, which gives day 6, month 11 and year 1994.
    int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    int64_t doe = z - era * 146097;
    int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    int64_t mp = (5 * doy + 2) / 153;
    int day = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
    int month = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
    // January and February close a year that began in March, so they belong to the next calendar
    // year.
    int64_t year = yoe + era * 400 + (month <= 2 ? 1 : 0);
    auto two = [](char* p, int v) {
        p[0] = static_cast<char>('0' + v / 10);
        p[1] = static_cast<char>('0' + v % 10);
    };
    std::memcpy(out, kDays[weekday], 3);
    out[3] = ',';
    out[4] = ' ';
    two(out + 5, day);
    out[7] = ' ';
    std::memcpy(out + 8, kMonths[month - 1], 3);
    out[11] = ' ';
    int y = static_cast<int>(year % 10000);
    two(out + 12, y / 100);
    two(out + 14, y % 100);
    out[16] = ' ';
    two(out + 17, static_cast<int>(secs / 3600));
    out[19] = ':';
    two(out + 20, static_cast<int>(secs / 60 % 60));
    out[22] = ':';
    two(out + 23, static_cast<int>(secs % 60));
    // Five bytes: the terminator goes along and fills the last of the 30.
    std::memcpy(out + 25, " GMT", 5);
}

// A bounded writer into the formatting buffer.
struct sink {
    char* buf;
    size_t cap;  // bytes that may be written, the terminator excluded
    size_t len;
    void put(char c) noexcept {
        // Bytes past the capacity are dropped, so len never exceeds cap and the terminator has its
        // place.
        if (len < cap) {
            buf[len++] = c;
        }
    }
    void put(const char* s) noexcept {
        while (*s != '\0') {
            put(*s++);
        }
    }
    void number(uint64_t v, unsigned base) noexcept {
        // Enough for 64 bits: at most 20 digits in decimal, 16 in hexadecimal.
        char digits[24];
        int n = 0;
        // Digits come out lowest first and are then written backwards. Testing at the end lets
        // zero print as "0".
        do {
            digits[n++] = "0123456789abcdef"[v % base];
            v /= base;
        } while (v != 0);
        while (n > 0) {
            put(digits[--n]);
        }
    }
};

// The size must be at least 1, for the terminator. Returns the length without it.
size_t format(char* buf, size_t size, const char* fmt, va_list args) noexcept {
    sink out{buf, size - 1, 0};
    for (const char* p = fmt; *p != '\0'; p++) {
        // A "%" that ends the format is printed as it is; stepping past it would run over the
        // terminator.
        if (*p != '%' || p[1] == '\0') {
            out.put(*p);
            continue;
        }
        switch (*++p) {
            case 's': {
                const char* s = va_arg(args, const char*);
                out.put(s != nullptr ? s : "(null)");
                break;
            }
            case 'd':
            case 'i': {
                int v = va_arg(args, int);
                if (v < 0) {
                    out.put('-');
                }
                // Negated as an unsigned 64-bit value, so that INT_MIN prints as 2147483648 after
                // its sign instead of overflowing.
                out.number(v < 0 ? 0 - static_cast<uint64_t>(v) : static_cast<uint64_t>(v), 10);
                break;
            }
            case 'u':
                out.number(va_arg(args, unsigned), 10);
                break;
            case 'x':
                out.number(va_arg(args, unsigned), 16);
                break;
            case 'p':
                out.put("0x");
                out.number(reinterpret_cast<uintptr_t>(va_arg(args, void*)), 16);
                break;
            case 'c':
                out.put(static_cast<char>(va_arg(args, int)));
                break;
            case '%':
                out.put('%');
                break;
            // An unknown conversion is echoed and takes no argument, so the next known one reads
            // the argument meant for it.
            default:
                out.put('%');
                out.put(*p);
                break;
        }
    }
    buf[out.len] = '\0';
    return out.len;
}

}  // namespace

int keldon_thread_install_fault_handler(int, const char* crash_path, const char* dump_path,
                                        const char* extra) noexcept {
    // Stored before the handler is registered: a fault may come right after the first sigaction.
    g_crash_path = crash_path;
    g_dump_path = dump_path;
    g_extra = extra;
    g_fault_owner.store(0);
    // The first backtrace loads the unwinder; inside the handler that would allocate.
    int n = backtrace(g_frames, KELDON_FAULT_MAX_FRAMES);
    // Descriptor -1 makes the writes fail, so nothing is printed; the call just runs the symbol
    // code once outside the handler.
    backtrace_symbols_fd(g_frames, n, -1);
    struct sigaction sa {};
    sa.sa_sigaction = keldon_thread_signal_handler;
    sigfillset(&sa.sa_mask);
    // Selects the three-argument handler, which receives the fault address and the machine
    // context.
    sa.sa_flags = SA_SIGINFO;
    for (int sig : {SIGSEGV, SIGILL, SIGFPE, SIGBUS}) {
        if (sigaction(sig, &sa, nullptr) != 0) {
            return keldon::detail::fail(errno);
        }
    }
    return 1;
}

void keldon_thread_signal_handler(int signo, siginfo_t* info, void* context) noexcept {
    fault_lock();
    // Index 0 places the faulting instruction at entry 4, the first one passed to the report.
    int n = keldon_fault_backtrace(g_frames, KELDON_FAULT_MAX_FRAMES, context, 0);
    // Entries 0-3 are the handler's own frames and the signal trampoline.
    keldon_thread_fault_handler(info, g_frames + 4, n - 4, g_crash_path, kHeader);
    // The parent sees the low 8 bits: exit code 127 whatever the signal.
    _exit(signo * 256 + 127);
}

void keldon_thread_fault_handler(const siginfo_t* info, void* const* addresses, int count,
                                 const char* crash_path, const char* header) noexcept {
    if (info == nullptr || addresses == nullptr || crash_path == nullptr || count <= 0) {
        return;
    }
    // O_NOFOLLOW makes the open fail when the last part of the path is a symbolic link; no report
    // is written then.
    g_crash_fd = open(crash_path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (g_crash_fd < 0) {
        return;
    }
    // O_APPEND already sends each write to the end, so the result is what counts here: a pipe, for
    // one, cannot be positioned.
    if (lseek(g_crash_fd, 0, SEEK_END) < 0) {
        close(g_crash_fd);
        g_crash_fd = -1;
        return;
    }
    format_http_date(g_date_text);
    // The routine's own address is a fixed point: load addresses may change from run to run, but
    // the distance from it to a frame in the same program image does not.
    keldon_fault_printf(g_crash_fd, g_buffer,
                        "%s\nArchitecture: " KELDON_BUILD_ARCH "\t" KELDON_BUILD_OS
                        "\nDate: %s\tExtra info: %s\nFault no: %d\tcode: %d\t%s\nFault address: "
                        "%p\nReference (keldon_thread_fault_handler): %p\n",
                        header != nullptr ? header : "", g_date_text, g_extra != nullptr ? g_extra : "",
                        info->si_signo, info->si_code, keldon_signal_name(info), info->si_addr,
                        reinterpret_cast<void*>(&keldon_thread_fault_handler));
    // Writes straight to the descriptor, where backtrace_symbols would allocate its result.
    backtrace_symbols_fd(addresses, count, g_crash_fd);
    ssize_t w = write(g_crash_fd, "\n\n", 2);
    (void)w;
    close(g_crash_fd);
    g_crash_fd = -1;
}

const char* keldon_signal_name(const siginfo_t* info) noexcept {
    if (info == nullptr) {
        return "Unknown signal";
    }
    switch (info->si_signo) {
        case SIGINT:
            return "SIGINT";
        case SIGILL:
            // Codes have a meaning only within their signal: ILL_ILLOPC and FPE_INTDIV share a
            // number. A code not listed, as when another process sent the signal, gives the bare
            // name.
            switch (info->si_code) {
                case ILL_ILLOPC:
                    return "SIGILL: illegal opcode";
                case ILL_ILLTRP:
                    return "SIGILL: illegal trap";
                case ILL_PRVOPC:
                    return "SIGILL: privileged opcode";
                case ILL_ILLOPN:
                    return "SIGILL: illegal operand";
                case ILL_ILLADR:
                    return "SIGILL: illegal addressing mode";
                case ILL_PRVREG:
                    return "SIGILL: privileged register";
                case ILL_COPROC:
                    return "SIGILL: coprocessor error";
                case ILL_BADSTK:
                    return "SIGILL: internal stack error";
                default:
                    return "SIGILL";
            }
        case SIGABRT:
            return "SIGABRT";
        case SIGFPE:
            switch (info->si_code) {
                case FPE_FLTDIV:
                    return "SIGFPE: floating-point divide by zero";
                case FPE_FLTOVF:
                    return "SIGFPE: floating-point overflow";
                case FPE_FLTUND:
                    return "SIGFPE: floating-point underflow";
                case FPE_FLTRES:
                    return "SIGFPE: floating-point inexact result";
                case FPE_FLTINV:
                    return "SIGFPE: floating-point invalid operation";
                case FPE_FLTSUB:
                    return "SIGFPE: subscript out of range";
                case FPE_INTDIV:
                    return "SIGFPE: integer divide by zero";
                case FPE_INTOVF:
                    return "SIGFPE: integer overflow";
                default:
                    return "SIGFPE";
            }
        case SIGSEGV:
            return "SIGSEGV";
        case SIGTERM:
            return "SIGTERM";
        default:
            return "Unknown signal";
    }
}

int keldon_fault_backtrace(void** addresses, int capacity, void* context, int index) noexcept {
    if (addresses == nullptr || capacity <= 0) {
        return 0;
    }
    int n = backtrace(addresses, capacity);
    void* pc = interrupted_pc(context);
    int target = index + 4;
    if (pc == nullptr || target < 0 || target >= capacity) {
        return n;
    }
    // The unwinder steps through the signal frame to the interrupted instruction, but
    // after as many handler frames as inlining left: move that entry to its place.
    int k = -1;
    // The search stops at entry target + 7, so that the same address far down the stack is not
    // taken for the fault.
    for (int i = 0; i < n && i < target + 8; i++) {
        if (addresses[i] == pc) {
            k = i;
            break;
        }
    }
    // The unwinder missed the instruction, so it is put in by hand. With n = 2 and target 4,
    // entries 2 to 4 become pc and 5 is returned; with n = 20 just entry 4 is overwritten.
    if (k < 0) {
        for (int i = n; i < target; i++) {
            addresses[i] = pc;
        }
        addresses[target] = pc;
        return n > target ? n : target + 1;
    }
    // Too many handler frames: with k = 6, target 4 and n = 20, 14 entries move down by two and 18
    // remain.
    if (k > target) {
        std::memmove(addresses + target, addresses + k, sizeof(void*) * static_cast<size_t>(n - k));
        return n - (k - target);
    }
    int shift = target - k;
    // Too few handler frames: the entries move up, and the outermost callers are cut when they
    // would pass the end. With k = 2, target 4, n = 127 and capacity 128, kept is 126, so 124
    // entries land in 4 to 127 and 128 is returned.
    int kept = n + shift > capacity ? capacity - shift : n;
    std::memmove(addresses + target, addresses + k, sizeof(void*) * static_cast<size_t>(kept - k));
    return kept + shift;
}

void keldon_fault_printf(int fd, char* buffer, const char* format_text, ...) noexcept {
    if (buffer == nullptr || format_text == nullptr) {
        return;
    }
    va_list args;
    va_start(args, format_text);
    // The length is the formatter's own count, so a zero byte printed by %c does not end the text
    // early.
    size_t n = format(buffer, KELDON_FAULT_BUFFER_SIZE, format_text, args);
    va_end(args);
    if (n > 0) {
        ssize_t w = write(fd, buffer, n);
        (void)w;
    }
}
