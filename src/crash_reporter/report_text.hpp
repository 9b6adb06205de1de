#pragma once
// The pieces of a report's text, written through any sink with
// put(std::string_view). The same code fills the heap buffer of an ordinary
// panic and the fixed buffer of a fatal-signal handler, so it allocates
// nothing and formats numbers by hand.
#include <dlfcn.h>

#include <cstdint>
#include <string_view>

#include "util/version.hpp"

#ifndef HOLVIK_SYSTEM_PROCESSOR
#error "HOLVIK_SYSTEM_PROCESSOR must name the build's target architecture"
#endif

namespace holvik::crash_reporter::detail {

inline constexpr std::string_view kReportTitle = "holvik-desktop crash report\n";
inline constexpr std::string_view kOsLine = "os: linux " HOLVIK_SYSTEM_PROCESSOR " (unix)\n";
inline constexpr std::string_view kPanicHeading = "\n=== panic message ===\n";
inline constexpr std::string_view kBacktraceHeading = "\n=== backtrace ===\n";
inline constexpr std::string_view kPrivacyNote =
    "\n"
    "=== privacy note ===\n"
    "This file lives only in your home directory.\n"
    "holvik never uploads it. To help us fix the bug,\n"
    "please copy its contents into a new issue at\n"
    "https://github.com/holvik-dev/holvik-desktop/issues\n"
    "or e-mail it to crash-reports@holvik.dev\n";
inline constexpr std::string_view kUnnamedThread = "<unnamed>";
inline constexpr std::string_view kFallbackPrefix = "holvik crash reporter: could not write ";

// Decimal, left-padded with zeros to at least min_width digits.
template <class Out>
void put_u64(Out& out, uint64_t value, int min_width = 1) {
  char digits[24];
  int n = 0;
  do {
    digits[sizeof digits - 1 - n] = static_cast<char>('0' + value % 10);
    value /= 10;
    ++n;
  } while (value != 0);
  while (n < min_width && n < static_cast<int>(sizeof digits)) {
    digits[sizeof digits - 1 - n] = '0';
    ++n;
  }
  out.put(std::string_view(digits + sizeof digits - n, static_cast<size_t>(n)));
}

template <class Out>
void put_hex(Out& out, uint64_t value) {
  char digits[16];
  int n = 0;
  do {
    digits[sizeof digits - 1 - n] = "0123456789abcdef"[value & 0xf];
    value >>= 4;
    ++n;
  } while (value != 0);
  out.put("0x");
  out.put(std::string_view(digits + sizeof digits - n, static_cast<size_t>(n)));
}

// One backtrace line (without line feed): "   3: module(symbol+0x1f) [0x5566…]".
// Frames are return addresses, which point just past the call; the symbol is
// looked up for the byte before, so that a call that ends its function (as a
// call to a function that never returns does) is still named after the
// caller. put_symbol(out, name) writes a symbol name, demangled or not.
template <class Out, class PutSymbol>
void put_frame(Out& out, unsigned index, const void* address, PutSymbol&& put_symbol) {
  char pad[4] = {' ', ' ', ' ', ' '};
  unsigned width = index >= 1000 ? 4 : index >= 100 ? 3 : index >= 10 ? 2 : 1;
  out.put(std::string_view(pad, 4 - width));
  put_u64(out, index);
  out.put(": ");
  auto addr = reinterpret_cast<uintptr_t>(address);
  Dl_info info{};
  if (addr > 0 && ::dladdr(reinterpret_cast<void*>(addr - 1), &info) != 0 && info.dli_fname) {
    out.put(info.dli_fname);
    out.put("(");
    if (info.dli_sname && info.dli_saddr) {
      put_symbol(out, info.dli_sname);
      out.put("+");
      put_hex(out, addr - reinterpret_cast<uintptr_t>(info.dli_saddr));
    } else {
      out.put("+");
      put_hex(out, addr - reinterpret_cast<uintptr_t>(info.dli_fbase));
    }
    out.put(") ");
  }
  out.put("[");
  put_hex(out, addr);
  out.put("]");
}

template <class Out>
void put_file_name(Out& out, uint64_t secs, uint32_t nanos, uint64_t pid) {
  out.put("crash-");
  put_u64(out, secs);
  out.put("-");
  put_u64(out, nanos, 9);
  out.put("-");
  put_u64(out, pid);
  out.put(".txt");
}

// Pieces 1 to 7: everything before the panic's description.
template <class Out>
void put_head(Out& out, uint64_t secs, uint32_t nanos, uint64_t pid, std::string_view thread) {
  out.put(kReportTitle);
  out.put("version: ");
  out.put(kVersion);
  out.put("\n");
  out.put(kOsLine);
  out.put("thread: ");
  out.put(thread.empty() ? kUnnamedThread : thread);
  out.put("\npid: ");
  put_u64(out, pid);
  out.put("\ntimestamp_unix: ");
  put_u64(out, secs);
  out.put(".");
  put_u64(out, nanos, 9);
  out.put("\n");
  out.put(kPanicHeading);
}

}  // namespace holvik::crash_reporter::detail
