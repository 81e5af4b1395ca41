// The words that name what this program was built for: its processor and its operating
// system, as the crash report and the server's software name show them. Macros, so that
// they join other literals at compile time.
#pragma once

#if defined(__x86_64__)
#define KELDON_BUILD_ARCH "x86_64"
#elif defined(__aarch64__)
#define KELDON_BUILD_ARCH "arm64"
#else
#define KELDON_BUILD_ARCH "unknown"
#endif

#if defined(__APPLE__)
#define KELDON_BUILD_OS "macOS"
#elif defined(__linux__)
#define KELDON_BUILD_OS "Linux"
#elif defined(__FreeBSD__)
#define KELDON_BUILD_OS "FreeBSD"
#else
#define KELDON_BUILD_OS "Unix"
#endif
