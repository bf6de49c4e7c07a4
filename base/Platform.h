// The platform and run-time system this build targets (compile-time texts).
#pragma once

#include <string_view>

#ifndef OST_PLATFORM
#error "OST_PLATFORM must be defined by the build (\"os arch\")"
#endif

#if defined(__clang__)
#define OST_RUNTIME_NAME "clang++ " __clang_version__
#elif defined(__GNUC__)
#define OST_RUNTIME_NAME "g++ " __VERSION__
#else
#define OST_RUNTIME_NAME "c++"
#endif

namespace ostrelda {

// The operating system and processor this build targets, e.g. "linux amd64".
inline constexpr std::string_view G_sPlatform = OST_PLATFORM;

// The run-time system the library was built with, a blank, and G_sPlatform,
// e.g. "g++ 12.2.0 linux amd64".
inline constexpr std::string_view G_sRuntime = OST_RUNTIME_NAME " " OST_PLATFORM;

}  // namespace ostrelda
