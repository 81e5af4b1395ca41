// keldon_crash_faults <kind> <folder>: installs the fault handler with <folder>/crashrep.txt
// as crash file and raises the fault of <kind>: segv, segv-thread (on a library thread),
// bus, fpe or ill. Exits with 2 on bad usage, 3 when set-up fails, 4 when no fault came.
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <string>

#include "runtime/context.h"
#include "runtime/crash.h"
#include "runtime/thread.h"

// Read at run time, so the compiler cannot see the null pointer and turn the store
// into a trap of its own.
volatile uintptr_t g_bad_address = 0;
volatile int g_zero = 0;
volatile int g_one = 1;
volatile int g_sink = 0;

__attribute__((noinline, no_sanitize("address", "undefined"))) void fault_segv() {
    *reinterpret_cast<volatile int*>(g_bad_address) = 1;
}

// A shared mapping beyond the end of its (empty) file.
__attribute__((noinline, no_sanitize("address", "undefined"))) void fault_bus() {
    int fd = memfd_create("keldon-crash", 0);
    void* p = fd < 0 ? MAP_FAILED : mmap(nullptr, 4096, PROT_READ, MAP_SHARED, fd, 0);
    if (p != MAP_FAILED) {
        g_sink = *static_cast<volatile char*>(p);
    }
}

__attribute__((noinline, no_sanitize("address", "undefined"))) void fault_fpe() {
    g_sink = g_one / g_zero;
}

__attribute__((noinline, no_sanitize("address", "undefined"))) void fault_ill() {
    __builtin_trap();
}

void on_thread(void*) {
    fault_segv();
}

int main(int argc, char** argv) {
    if (argc != 3) {
        return 2;
    }
    static const std::string crash = std::string(argv[2]) + "/crashrep.txt";
    static const std::string dump = std::string(argv[2]) + "/mini.dump";
    if (!keldon_init() ||
        !keldon_thread_install_fault_handler(0, crash.c_str(), dump.c_str(), "Q5-2.16.20.1")) {
        return 3;
    }
    std::string kind = argv[1];
    if (kind == "segv") {
        fault_segv();
    } else if (kind == "segv-thread") {
        keldon_thread* t = keldon_thread_create(on_thread, nullptr);
        if (t == nullptr) {
            return 3;
        }
        keldon_object_release(t);
        for (;;) {
            keldon_sleep_ms(1000);
        }
    } else if (kind == "bus") {
        fault_bus();
    } else if (kind == "fpe") {
        fault_fpe();
    } else if (kind == "ill") {
        fault_ill();
    } else {
        return 2;
    }
    return 4;
}
