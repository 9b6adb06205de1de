/*
 * Checks text escaping, path comparison, random identifiers, a lock that a panic poisons, and the
 * coroutine runtime. The text cases are tables of input and expected output. The runtime cases use
 * block_on to wait on the test thread for a coroutine's value, within a time limit, and post to
 * the network loops from several threads at once. The last case looks at which allocator serves
 * malloc.
 */
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <gtest/gtest.h>

#include <asio/this_coro.hpp>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "util/guarded.hpp"
#include "util/runtime.hpp"
#include "util/text.hpp"
#include "util/uuid.hpp"

namespace holvik::util {
namespace {

// The count of replacements depends on where a sequence breaks: E2 82 is a proper beginning and
// gives one, while ED cannot be followed by A0, so each of the three bytes gives its own.
TEST(Text, LossyUtf8ReplacesEachInvalidSequence) {
  struct Row {
    std::string in, out;
  } rows[] = {
      {"plain", "plain"},
      {"caf\xC3\xA9", "caf\xC3\xA9"},
      {"a\xFF" "b", "a\xEF\xBF\xBD" "b"},
      {"\xE2\x82", "\xEF\xBF\xBD"},                        // truncated sequence: one replacement
      {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // surrogate: not UTF-8
      {"\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD"},            // overlong
  };
  for (const auto& r : rows) {
    EXPECT_EQ(lossy_utf8(r.in), r.out);
    EXPECT_EQ(is_valid_utf8(r.in), r.in == r.out);
  }
}

// A name from a sandbox cannot break a line, reorder what follows it or
// hide: newlines, controls, bidirectional and invisible marks are escaped.
TEST(Text, ShownNameEscapesWhatWouldForgeTheTextAroundIt) {
  struct Row {
    std::string in, out;
  } rows[] = {
      {"plain.txt", "plain.txt"},
      {"caf\xC3\xA9", "caf\xC3\xA9"},
      {"a\nNo deletions.\n", "a\xE2\x8F\x8ENo deletions.\xE2\x8F\x8E"},
      {"tab\tcr\r\x1b[2J", "tab\\u0009cr\\u000d\\u001b[2J"},
      {"evil\xE2\x80\xAEtxt.exe", "evil\\u202etxt.exe"},       // right-to-left override
      {"\xE2\x81\xA6iso\xE2\x81\xA9", "\\u2066iso\\u2069"},    // isolates
      {"zw\xE2\x80\x8Bsp\xE2\x80\xA8ls", "zw\\u200bsp\\u2028ls"},  // zero width, line separator
      {"c1\xC2\x85", "c1\\u0085"},
      {"bad\xFF", "bad\xEF\xBF\xBD"},
  };
  for (const auto& r : rows) EXPECT_EQ(shown_name(r.in), r.out) << r.in;
  // Cut in the middle, never inside an escape; short names are whole.
  EXPECT_EQ(shown_name("abcdefghij", 10), "abcdefghij");
  // Eleven characters against a limit of 7 keep three at each end, with the ellipsis as the
  // seventh.
  EXPECT_EQ(shown_name("abcdefghijk", 7), "abc\xE2\x80\xA6ijk");
  // The limit counts shown characters, not bytes: each newline symbol takes three bytes but counts
  // once.
  EXPECT_EQ(shown_name("\n\n\n\n\n\n", 3), "\xE2\x8F\x8E\xE2\x80\xA6\xE2\x8F\x8E");
  // 159 letters and a three-byte ellipsis make the default limit 160 characters.
  EXPECT_EQ(shown_name(std::string(5000, 'x')).size(), 159 + 3u);
}

TEST(Text, TrimRemovesUnicodeWhiteSpaceOnly) {
  EXPECT_EQ(trim_unicode("  kitty \t\n"), "kitty");
  EXPECT_EQ(trim_unicode("\xC2\xA0\xE3\x80\x80x y\xE2\x80\x83"), "x y");  // NBSP, ideographic, em space
  EXPECT_EQ(trim_unicode("   "), "");
  EXPECT_EQ(trim_unicode("\xE2\x80\x8Bx"), "\xE2\x80\x8Bx");  // zero-width space is not white space
}

// Repeated and trailing slashes and an inner dot are ignored, but .. is not resolved, since /a may
// be a link and /a/.. another directory than the root. A leading dot and letter case count.
TEST(Text, SamePathComparesComponents) {
  struct Row {
    const char *a, *b;
    bool same;
  } rows[] = {
      {"/a/b", "/a/b/", true},      {"/a//b", "/a/b", true},   {"/a/./b", "/a/b", true},
      {"/a/../b", "/b", false},     {"a/b", "/a/b", false},    {"./a", "a", false},
      {"/a/B", "/a/b", false},      {"/", "//", true},         {"a/./b", "a/b", true},
  };
  for (const auto& r : rows) EXPECT_EQ(same_path(r.a, r.b), r.same) << r.a << " vs " << r.b;
}

TEST(Uuid, V4AndTokensAreWellFormedAndDistinct) {
  std::set<std::string> seen;
  for (int i = 0; i < 200; ++i) {
    Uuid u = Uuid::new_v4();
    std::string h = u.hyphenated();
    ASSERT_EQ(h.size(), 36u);
    EXPECT_EQ(h[14], '4');
    // Position 19 holds the variant, whose top two bits are 10, which leaves 8, 9, a or b;
    // position 14 above is the version.
    EXPECT_NE(std::string("89ab").find(h[19]), std::string::npos);
    EXPECT_EQ(parse_uuid(h).value(), u);
    std::string t = random_token();
    EXPECT_EQ(t.size(), 32u);
    EXPECT_EQ(t.find_first_not_of("0123456789abcdef"), std::string::npos);
    EXPECT_TRUE(seen.insert(t).second);
  }
}

TEST(Guarded, APanicWhileHoldingTheLockPoisonsIt) {
  Guarded<int> data("test lock poisoned", 1);
  std::string error;
  bool ok = run_catching_panic(
      [&] {
        // The lock is still held when panic unwinds the lambda, and that marks data as poisoned.
        auto lock = data.lock();
        *lock = 2;
        panic("midway");
      },
      &error);
  EXPECT_FALSE(ok);
  EXPECT_EQ(error, "midway");
  // The next lock() itself panics, with the message given to the constructor.
  ok = run_catching_panic([&] { (void)data.lock(); }, &error);
  EXPECT_FALSE(ok);
  EXPECT_EQ(error, "test lock poisoned");
}

TEST(Guarded, ALockReleasedNormallyStaysUsable) {
  Guarded<int> data("unused", 0);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&] {
      // The temporary lock lives to the end of the statement, so the increment happens under it.
      for (int i = 0; i < 1000; ++i) ++*data.lock();
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(*data.lock(), 4000);
}

asio::awaitable<int> sleep_then(int value, std::chrono::milliseconds delay) {
  asio::steady_timer timer(co_await asio::this_coro::executor, delay);
  co_await timer.async_wait(asio::use_awaitable);
  co_return value;
}

TEST(Runtime, BlockOnAnswersOrGivesUpAtTheLimit) {
  EXPECT_EQ(runtime::block_on(sleep_then(7, std::chrono::milliseconds(1)), std::chrono::seconds(2)),
            std::optional<int>(7));
  // A sleep of 30 s meets a limit of 100 ms; the bound of 2 s below shows that block_on does not
  // wait the sleep out.
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(runtime::block_on(sleep_then(7, std::chrono::seconds(30)), std::chrono::milliseconds(100)),
            std::nullopt);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
}

TEST(Runtime, APanicInATaskEndsOnlyThatTask) {
  auto bad = []() -> asio::awaitable<int> {
    panic("task failure");
    // Never reached, but co_return makes the lambda a coroutine; without it the panic would come
    // from the call itself and not from the task.
    co_return 0;
  };
  EXPECT_EQ(runtime::block_on(bad(), std::chrono::seconds(2)), std::nullopt);
  EXPECT_EQ(runtime::block_on(sleep_then(3, std::chrono::milliseconds(1)), std::chrono::seconds(2)),
            std::optional<int>(3));
}


// Work posted to a network loop, from any thread, runs on that loop's one
// thread, which knows its index; no other thread (the test's, the
// scheduler's) counts as a network loop.
TEST(Runtime, EachNetworkLoopRunsOnOneThreadOfItsOwn) {
  const size_t loops = runtime::net_loop_count();
  ASSERT_GE(loops, 1u);
  ASSERT_LE(loops, 4u);
  EXPECT_FALSE(runtime::current_net_loop());
  auto off_loops = runtime::block_on(
      []() -> asio::awaitable<bool> { co_return !runtime::current_net_loop(); }(), std::chrono::seconds(2));
  EXPECT_EQ(off_loops, std::optional<bool>(true));

  constexpr int kPerLoop = 200;
  struct Seen {
    std::mutex mutex;
    std::set<std::thread::id> threads;
    int wrong_index = 0;
    int done = 0;
  };
  // Sized once, because a Seen holds a mutex and cannot be moved if the vector grows.
  std::vector<Seen> seen(loops);
  std::vector<std::thread> posters;
  for (int p = 0; p < 4; ++p) {
    posters.emplace_back([&] {
      for (int i = 0; i < kPerLoop; ++i) {
        for (size_t l = 0; l < loops; ++l) {
          // l is copied because the loop variable may have changed or gone when the work runs.
          asio::post(runtime::net_loop(l), [&seen, l] {
            Seen& s = seen[l];
            std::lock_guard lock(s.mutex);
            s.threads.insert(std::this_thread::get_id());
            if (runtime::current_net_loop() != std::optional<size_t>(l)) ++s.wrong_index;
            ++s.done;
          });
        }
      }
    });
  }
  for (auto& t : posters) t.join();
  std::set<std::thread::id> all;
  for (size_t l = 0; l < loops; ++l) {
    Seen& s = seen[l];
    for (int spin = 0; spin < 2000; ++spin) {
      {
        // This inner scope frees the mutex before the sleep, so waiting work can record itself.
        std::lock_guard lock(s.mutex);
        if (s.done == 4 * kPerLoop) break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    std::lock_guard lock(s.mutex);
    EXPECT_EQ(s.done, 4 * kPerLoop) << "loop " << l;
    EXPECT_EQ(s.wrong_index, 0) << "loop " << l;
    EXPECT_EQ(s.threads.size(), 1u) << "loop " << l;
    all.insert(s.threads.begin(), s.threads.end());
  }
  // With one thread for each loop, the union is as large as the number of loops only if all of
  // them differ.
  EXPECT_EQ(all.size(), loops) << "two loops share a thread";
  EXPECT_FALSE(all.contains(std::this_thread::get_id()));
}

}  // namespace
}  // namespace holvik::util

#include <mimalloc.h>

namespace holvik::util {
namespace {
TEST(Allocator, MallocIsMimalloc) {
  auto* p = static_cast<char*>(std::malloc(64));
  ASSERT_NE(p, nullptr);
  p[0] = 1;
  // True only for memory that mimalloc manages, so this shows that std::malloc is served by it
  // here.
  EXPECT_TRUE(mi_is_in_heap_region(p));
  std::free(p);
}

}  // namespace
}  // namespace holvik::util
