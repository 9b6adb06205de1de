/*
 * Raises the soft descriptor limit to the hard one and keeps the first soft value seen in an
 * atomic, from which a forked child restores it before exec.
 */
#include "util/descriptor_limit.hpp"

#include <atomic>

namespace holvik::util {
namespace {

// 0 until raised; read in forked children, so a plain atomic, no lock.
std::atomic<rlim_t> g_original{0};

}  // namespace

void raise_descriptor_limit() {
  rlimit r{};
  if (getrlimit(RLIMIT_NOFILE, &r) != 0) return;
  rlim_t expected = 0;
  // The exchange succeeds only while the value is 0, so a second call, which reads the raised
  // limit, cannot overwrite an original of 1024.
  g_original.compare_exchange_strong(expected, r.rlim_cur);
  if (r.rlim_cur >= r.rlim_max) return;
  r.rlim_cur = r.rlim_max;
  setrlimit(RLIMIT_NOFILE, &r);
}

rlim_t original_descriptor_limit() {
  rlim_t original = g_original.load();
  return original != 0 ? original : descriptor_limit();
}

rlim_t descriptor_limit() {
  rlimit r{};
  if (getrlimit(RLIMIT_NOFILE, &r) != 0) return 1024;
  return r.rlim_cur;
}

void restore_descriptor_limit_in_child() {
  rlim_t original = g_original.load();
  if (original == 0) return;
  rlimit r{};
  if (getrlimit(RLIMIT_NOFILE, &r) != 0 || r.rlim_cur == original) return;
  r.rlim_cur = original;
  setrlimit(RLIMIT_NOFILE, &r);
}

}  // namespace holvik::util
