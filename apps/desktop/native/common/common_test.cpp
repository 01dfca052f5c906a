/*
 * Runs the shared helpers on fixed inputs and compares them with exact results: UTF-8 repair,
 * error texts, JSON writing and checked reading, file access, channels, the thread pool and time
 * formatting. The compact JSON writers are held to the JSON library's own dump, so that reference
 * decides escapes and replacements. The tests share no state; the file test works in its own
 * folder under the system's temporary directory and removes it in its last step. Helper threads
 * are std::jthread locals declared after what they capture by reference, so they are joined before
 * it is destroyed.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <thread>

#include "common/channel.hpp"
#include "common/fs.hpp"
#include "common/json.hpp"
#include "common/json_read.hpp"
#include "common/json_text.hpp"
#include "common/os_error.hpp"
#include "common/thread_pool.hpp"
#include "common/time.hpp"
#include "common/utf8.hpp"

namespace tavo {
namespace {

TEST(Utf8, ReplacesEachMaximalInvalidSubpart) {
  // U+FFFD, the replacement character, as its three UTF-8 bytes. Literals below such as "a\x80"
  // "b" are split because a hex escape would otherwise swallow a following letter that is also a
  // hex digit.
  const std::string R = "\xEF\xBF\xBD";
  struct Case { std::string in, out; } cases[] = {
      {"plain", "plain"},
      {"caf\xC3\xA9", "caf\xC3\xA9"},
      {"a\x80" "b", "a" + R + "b"},
      {"\xC0\xAF", R + R},                 // overlong lead byte, then a lone continuation
      {"\xE2\x82", R},                     // truncated three-byte sequence: one replacement
      {"\xE2\x82" "A", R + "A"},
      {"\xED\xA0\x80", R + R + R},         // surrogate: lead accepted only with 80..9F
      {"\xF0\x9F\x98", R},                 // truncated four-byte sequence
      {"\xF4\x90\x80\x80", R + R + R + R}, // above U+10FFFF
      {"\xFF", R},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(lossy_utf8(c.in), c.out) << c.in;
    // Validity needs no column of its own: a string is well-formed exactly when the repair leaves
    // it unchanged.
    EXPECT_EQ(is_valid_utf8(c.in), c.in == c.out) << c.in;
  }
}

// Both ways in are covered: a bare errno value and a std::error_code of the system category. Each
// text ends with the number in brackets.
TEST(OsError, CarriesTextAndCode) {
  EXPECT_EQ(os_error_text(ENOENT), "No such file or directory (os error 2)");
  EXPECT_EQ(os_error_text(std::error_code(EACCES, std::system_category())),
            "Permission denied (os error 13)");
}

TEST(Json, SettingsTextIsSortedIndentedAndUnterminated) {
  // The keys are out of order at three depths, one of them inside an array, so sorting has to
  // reach objects nested in arrays while the array's own order stays.
  Json v = Json::parse(R"({"b":1,"a":{"z":[1,{"y":2,"x":3}],"c":true}})");
  EXPECT_EQ(to_settings_text(v),
            "{\n  \"a\": {\n    \"c\": true,\n    \"z\": [\n      1,\n      {\n        \"x\": 3,\n"
            "        \"y\": 2\n      }\n    ]\n  },\n  \"b\": 1\n}");
  // The compact text keeps insertion order, z before a; only the settings text sorts.
  Json o = Json::object();
  o["z"] = 1;
  o["a"] = 2;
  EXPECT_EQ(to_compact_text(o), R"({"z":1,"a":2})");
}

// The compact writer gives the library's text byte for byte, invalid UTF-8 included.
TEST(Json, CompactTextMatchesTheLibrarysDump) {
  // INT64_MIN and UINT64_MAX are the ends of the two integer ranges, and NaN has no JSON number.
  // The explicit length 12 keeps the bytes after the embedded NUL, which a plain literal would cut
  // off.
  std::vector<Json> cases = {
      Json(nullptr), Json(true), Json(false), Json(0), Json(-1), Json(INT64_MIN), Json(UINT64_MAX), Json(1.5),
      Json(1.0), Json(-0.0), Json(1e300), Json(std::nan("")), Json(""), Json("plain"),
      Json("quote \" back \\ slash / \b\f\n\r\t \x01\x1f\x7f end"), Json("caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80"),
      Json(std::string("nul \0 inside", 12)), Json("bad \xC3 end"), Json("\xED\xA0\x80 surrogate"),
      Json("\xC0\xAF overlong"), Json("cut \xF0\x9F\x98"), Json("\xFF\xFE"), Json::array(), Json::object(),
      Json::binary({1, 2, 3}),
  };
  Json nested = Json::object();
  nested["z\x01"] = Json::array({1, "two", nullptr, Json::object({{"k", 2.25}}), Json::array()});
  nested["bad\xC3 key"] = "v";
  nested["a"] = Json::object({{"deep", Json::array({Json::array({Json::array({true})})})}});
  cases.push_back(nested);
  for (const Json& v : cases) {
    // The replace handler is needed for the broken strings: the library's default handler throws
    // on invalid UTF-8.
    const std::string want = v.dump(-1, ' ', false, Json::error_handler_t::replace);
    EXPECT_EQ(to_compact_text(v), want);
    // Starting from "x" shows that the writer appends and leaves earlier content alone.
    std::string appended = "x";
    append_compact_text(appended, v);
    EXPECT_EQ(appended, "x" + want);
    if (!v.is_string()) continue;
    // The byte-buffer writer of the same strings, and the size it is reserved by.
    std::vector<std::uint8_t> bytes = {'x'};
    append_json_string(bytes, v.get_ref<const std::string&>());
    EXPECT_EQ(std::string(bytes.begin(), bytes.end()), "x" + want);
    EXPECT_EQ(json_string_size(v.get_ref<const std::string&>()), want.size());
    // One byte more than needed, filled with '#': the cursor writer checks no bounds, so an intact
    // last byte shows that it stopped exactly at the predicted size.
    std::vector<std::uint8_t> room(want.size() + 1, '#');
    const std::uint8_t* end = write_json_string(room.data(), v.get_ref<const std::string&>());
    EXPECT_EQ(end - room.data(), static_cast<std::ptrdiff_t>(want.size()));
    EXPECT_EQ(std::string(room.begin(), room.end()), want + "#");
  }
}

// The path lists only the object members that lead to the repeat, as array positions add nothing.
// In the "tags" case the inner k is reported although args is repeated as well, because k comes
// first in the text. Equal keys in sibling objects, as in the first case, are no repeat.
TEST(Json, CheckedParseFindsTheFirstRepeatedKeyAndItsPath) {
  struct Case {
    const char* text;
    std::vector<std::string> path;  // empty with key "" for none
    const char* key;
  } cases[] = {
      {R"({"a":1,"b":{"a":2},"c":[{"a":3},{"a":4}]})", {}, ""},
      {R"({"path":"x","path":"y"})", {}, "path"},
      {R"({"config":{"incrementalUpdates":true,"incrementalUpdates":false}})", {"config"}, "incrementalUpdates"},
      {R"({"args":{"request":{"tags":[{"k":1,"k":2}]}},"args":3})", {"args", "request", "tags"}, "k"},
      {R"([{"x":{"y":1,"y":1}}])", {"x"}, "y"},
  };
  for (const auto& c : cases) {
    CheckedJson r = parse_checked(c.text);
    ASSERT_FALSE(r.value.is_discarded()) << c.text;
    if (*c.key == 0) {
      EXPECT_FALSE(r.repeated) << c.text;
      EXPECT_EQ(r.value.dump(), Json::parse(c.text).dump());
      continue;
    }
    ASSERT_TRUE(r.repeated) << c.text;
    EXPECT_EQ(r.repeated->path, c.path) << c.text;
    EXPECT_EQ(r.repeated->key, c.key) << c.text;
  }
  // The key repeats before the text breaks off, yet a failed parse reports no repeat.
  EXPECT_TRUE(parse_checked(R"({"a":1,"a":)").value.is_discarded());
  EXPECT_FALSE(parse_checked(R"({"a":1,"a":)").repeated);
}

TEST(Json, NestingPastTheCapIsRefusedBeforeParsing) {
  // Alternates arrays (even levels) and objects (odd levels): nested(3) gives [{"k":[0]}]. The
  // closers run from the innermost level outwards.
  auto nested = [](size_t depth, std::string inner = "0") {
    std::string t;
    for (size_t i = 0; i < depth; ++i) t += i % 2 ? "{\"k\":" : "[";
    t += inner;
    for (size_t i = depth; i-- > 0;) t += i % 2 ? "}" : "]";
    return t;
  };
  struct Case {
    std::string text;
    bool too_deep;
  } cases[] = {
      {nested(kMaxJsonDepth), false},
      {nested(kMaxJsonDepth + 1), true},
      {nested(70000), true},
      // Brackets inside strings (also after an escaped quote) do not count.
      {nested(kMaxJsonDepth, "\"\\\"" + std::string(1000, '[') + "\""), false},
      {"\"" + std::string(1000, '{') + "\"", false},
      {"[]", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(json_text_too_deep(c.text), c.too_deep) << c.text.substr(0, 40);
    CheckedJson parsed = parse_checked(c.text);
    EXPECT_EQ(parsed.too_deep, c.too_deep);
    EXPECT_EQ(parsed.value.is_discarded(), c.too_deep);
    if (!c.too_deep) EXPECT_FALSE(json_value_too_deep(parsed.value));
  }
  // [] is already one level, so kMaxJsonDepth wraps make one level too many, and its first element
  // sits exactly at the cap. Built in memory, because such a value cannot come out of
  // parse_checked.
  Json deep = Json::array();
  for (size_t i = 0; i < kMaxJsonDepth; ++i) deep = Json::array({std::move(deep), 1});
  EXPECT_TRUE(json_value_too_deep(deep));
  EXPECT_FALSE(json_value_too_deep(deep[0]));
  EXPECT_EQ(json_too_deep_text(), "JSON nested more than 256 levels deep");
}

TEST(Fs, AtomicWriteReplacesAndLeavesNoTemporary) {
  // The process id keeps test processes that run at the same time out of each other's folder.
  auto dir = std::filesystem::temp_directory_path() / ("tavo-common-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  auto file = dir / "a.json";
  ASSERT_TRUE(write_file_in_place(file, "old").has_value());
  ASSERT_TRUE(write_file_atomic(file, "new content").has_value());
  EXPECT_EQ(*read_file(file), "new content");
  // One entry left means the temporary file was renamed over the target and not left beside it.
  size_t n = 0;
  for ([[maybe_unused]] auto& e : std::filesystem::directory_iterator(dir)) ++n;
  EXPECT_EQ(n, 1u);
  // The folder "no" does not exist, so creating the temporary file in it already fails.
  auto missing = write_file_atomic(dir / "no" / "x", "y");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().value(), ENOENT);
  EXPECT_EQ(read_file(dir).error().value(), EISDIR);
  // A named pipe without a writer: refused at once, not waited on.
  ASSERT_EQ(::mkfifo((dir / "pipe").c_str(), 0600), 0);
  const auto pipe = read_file(dir / "pipe");
  ASSERT_FALSE(pipe.has_value());
  EXPECT_EQ(pipe.error().category(), not_regular_category());
  EXPECT_EQ(os_error_text(pipe.error()), "Not a regular file");
  std::filesystem::remove_all(dir);
}

TEST(Channel, DeliversInOrderAndStopsOnCloseOrCancel) {
  Channel<int> ch;
  // close() follows the last send, so the loop below ends only after the queued values are
  // drained: 0 to 99 arrive, then recv comes back empty.
  std::jthread producer([&] {
    for (int i = 0; i < 100; ++i) ch.send(i);
    ch.close();
  });
  int expect = 0;
  while (auto v = ch.recv()) EXPECT_EQ(*v, expect++);
  EXPECT_EQ(expect, 100);
  EXPECT_FALSE(ch.send(1));

  // Nothing is sent here and the channel stays open, so only the stop request can end the wait.
  Channel<int> idle;
  std::stop_source stop;
  std::jthread canceller([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    stop.request_stop();
  });
  EXPECT_FALSE(idle.recv(stop.get_token()).has_value());
}

TEST(ThreadPool, RunsEveryTaskBeforeDestruction) {
  std::atomic<int> count{0};
  {
    // Leaving the inner scope destroys the pool, which has to finish the queued tasks first. The
    // counter is declared outside because the tasks still use it during that destruction.
    ThreadPool pool(4);
    for (int i = 0; i < 1000; ++i) pool.post([&] { count.fetch_add(1); });
  }
  EXPECT_EQ(count.load(), 1000);
  OneShot<int> once;
  EXPECT_TRUE(once.set(7));
  // The first value wins: the second set is refused and wait still gives 7.
  EXPECT_FALSE(once.set(8));
  EXPECT_EQ(*once.wait(), 7);
}

TEST(Channel, OneShotPairEndsCloseWhenDropped) {
  using namespace std::chrono_literals;
  {  // value
    auto [tx, rx] = oneshot<int>();
    std::jthread t([tx = std::move(tx)]() mutable { EXPECT_TRUE(tx.send(5)); });
    auto r = rx.wait();
    EXPECT_EQ(r.status, RecvStatus::Value);
    EXPECT_EQ(*r.value, 5);
  }
  {  // sender dropped without a value
    auto [tx, rx] = oneshot<int>();
    // Moving the sender into a local destroys it when the lambda ends, which wakes the waiting
    // receiver with Closed.
    std::jthread t([tx = std::move(tx)]() mutable { auto gone = std::move(tx); });
    EXPECT_EQ(rx.wait().status, RecvStatus::Closed);
  }
  {  // receiver dropped: the send fails
    auto [tx, rx] = oneshot<int>();
    { auto gone = std::move(rx); }
    EXPECT_FALSE(tx.send(1));
  }
  {  // cancelled, then timed out, then the value still arrives
    auto [tx, rx] = oneshot<int>();
    std::stop_source stop;
    std::jthread canceller([&] {
      std::this_thread::sleep_for(10ms);
      stop.request_stop();
    });
    // Neither a cancelled nor a timed-out wait uses up the pair: the later send succeeds and its
    // value is received. The one-hour limit is not reached, as the value is there before the wait
    // begins.
    EXPECT_EQ(rx.wait(stop.get_token()).status, RecvStatus::Cancelled);
    EXPECT_EQ(rx.wait_for(5ms).status, RecvStatus::TimedOut);
    EXPECT_TRUE(tx.send(3));
    EXPECT_FALSE(tx.send(4));
    EXPECT_EQ(*rx.wait_for(1h).value, 3);
  }
}

TEST(Channel, BoundedSendWaitsForRoom) {
  Channel<int> ch(2);
  EXPECT_TRUE(ch.send(1));
  EXPECT_TRUE(ch.send(2));
  std::stop_source stopped;
  stopped.request_stop();
  // The refused 9 must not be queued; the receives below see 1, 2, 3.
  EXPECT_FALSE(ch.send(9, stopped.get_token()));  // full, and the sender gave up
  // With two values queued this send has no room until the first recv takes one out.
  std::jthread producer([&] { EXPECT_TRUE(ch.send(3)); });
  EXPECT_EQ(*ch.recv(), 1);
  EXPECT_EQ(*ch.recv(), 2);
  EXPECT_EQ(*ch.recv(), 3);
  // Joined before close(), so that closing cannot overlap the producer's send.
  producer.join();
  ch.close();
  EXPECT_FALSE(ch.send(4));
  EXPECT_FALSE(ch.recv());
}

TEST(Time, MillisecondsClampAndFormat) {
  using namespace std::chrono;
  // Times before the epoch clamp to 0 and do not go negative.
  EXPECT_EQ(to_unix_ms(system_clock::time_point(seconds(-5))), 0);
  EXPECT_EQ(to_unix_ms(system_clock::time_point(milliseconds(1234567))), 1234567);
  // 86400 s is one day and 3661 s is 1 h 1 min 1 s, hence 01:01:01 on 2 January.
  EXPECT_EQ(rfc3339_utc(system_clock::time_point(seconds(86400 + 3661))), "1970-01-02T01:01:01Z");
}

}  // namespace
}  // namespace tavo
