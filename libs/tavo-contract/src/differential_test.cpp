// Cross-check against libprotobuf: random messages encoded or written by one side read back
// as the same values on the other, in the binary encoding and in JSON.
#include <gtest/gtest.h>
#include <google/protobuf/util/json_util.h>
#include <google/protobuf/util/message_differencer.h>

#include <random>

#include "ai_v1.pb.h"
#include "auth_v1.pb.h"
#include "contract_random.hpp"
#include "sync_v1.pb.h"
#include "user_v1.pb.h"

namespace tc = tavo_contract;
using namespace tavo_contract;

namespace {

// Source of values for fill_random, weighted toward cases that tend to break codecs: zeros,
// negatives, unknown enum numbers, escapes and multi-byte text.
class Random {
 public:
  explicit Random(std::uint64_t seed) : g_(seed) {}
  bool coin() { return below(2) == 1; }
  // n has to be positive, since it is the divisor.
  int below(int n) { return static_cast<int>(g_() % static_cast<std::uint64_t>(n)); }
  int count() { return below(4); }
  std::int64_t i64() {
    switch (below(4)) {
      case 0: return 0;
      case 1: return -static_cast<std::int64_t>(g_() % 1000);
      case 2: return static_cast<std::int64_t>(g_());
      default: return static_cast<std::int64_t>(g_() % 100000);
    }
  }
  std::uint64_t u64() { return coin() ? g_() : g_() % 1000; }
  // Keeps the low 32 bits, so a full-width draw from i64 can come out with either sign.
  std::int32_t i32() { return static_cast<std::int32_t>(i64()); }
  // Four draws in five are in 0..max. The rest are outside it, so with max 3 they give 4 to 103 or
  // -1 to -100000 and exercise numbers that have no name.
  std::int32_t enum_number(int max) {
    if (below(5) != 0) return below(max + 1);
    return coin() ? max + 1 + below(100) : -1 - below(100000);
  }
  std::string text() {
    static const char* kPieces[] = {"a", "Z", "0", " ", "é", "😀", "\"", "\\", "\n", "\x01", "/", "日本"};
    std::string s;
    // The 12 is the length of kPieces and has to change with it.
    for (int i = 0, n = below(6); i < n; ++i) s += kPieces[below(12)];
    return s;
  }
  tc::Bytes bytes() {
    tc::Bytes b(static_cast<std::size_t>(below(9)));
    for (auto& x : b) x = static_cast<std::uint8_t>(g_());
    return b;
  }
  tc::Timestamp timestamp() {
    tc::Timestamp t;
    t.seconds = static_cast<std::int64_t>(g_() % 253402300800ULL) - (coin() ? 62135596800LL : 0);
    // The bounds are the first second of year 1 and the last second of year 9999, the same limits
    // parse_rfc3339 enforces.
    t.seconds = std::clamp<std::int64_t>(t.seconds, -62135596800LL, 253402300799LL);
    t.nanos = coin() ? 0 : static_cast<std::int32_t>(g_() % 1000000000);
    return t;
  }
  tc::Struct structure(int depth = 0) {
    tc::Struct s;
    for (int i = 0, n = below(4); i < n; ++i) s.fields[text()] = value(depth + 1);
    return s;
  }
  tc::Value value(int depth) {
    tc::Value v;
    // From depth 3 on, cases 4 and 5 are out of reach, which ends the recursion between value and
    // structure.
    switch (below(depth < 3 ? 6 : 4)) {
      case 0: v.kind = tc::NullValue{}; break;
      // Both forms are finite, as write_value refuses NaN and infinity.
      case 1: v.kind = coin() ? static_cast<double>(i32()) : std::ldexp(static_cast<double>(g_() % 100000), -below(40)); break;
      case 2: v.kind = text(); break;
      case 3: v.kind = coin(); break;
      case 4: v.kind = tc::Box<tc::Struct>(structure(depth)); break;
      default: {
        tc::ListValue l;
        for (int i = 0, n = below(3); i < n; ++i) l.values.push_back(value(depth + 1));
        v.kind = tc::Box<tc::ListValue>(std::move(l));
      }
    }
    return v;
  }

 private:
  std::mt19937_64 g_;
};

template <class Ours, class Theirs, bool Sends, bool Receives>
void cross_check(const char* name) {
  using google::protobuf::util::MessageDifferencer;
  // Seeding from the name gives a message type the same sequence on each run with the same
  // standard library, so a failure can be repeated.
  Random r(std::hash<std::string_view>{}(name));
  for (int i = 0; i < 300; ++i) {
    Ours m;
    fill_random(m, r);
    auto ours = m.encode_to_vec();
    ASSERT_EQ(ours.size(), m.cached_size()) << name;
    Theirs theirs;
    ASSERT_TRUE(theirs.ParseFromArray(ours.data(), static_cast<int>(ours.size()))) << name;
    if constexpr (Sends) {
      auto json = to_json(m);
      // A failed ASSERT returns from cross_check alone, so the other message types are still
      // tested.
      ASSERT_TRUE(json) << json.error();
      Theirs from_json;
      auto st = google::protobuf::util::JsonStringToMessage(*json, &from_json);
      ASSERT_TRUE(st.ok()) << name << ": " << st.ToString() << "\n" << *json;
      // The binary form and the JSON form of m have to reach libprotobuf as the same message.
      EXPECT_TRUE(MessageDifferencer::Equals(theirs, from_json)) << name << "\n" << *json;
    }
    if constexpr (Receives) {
      // Here libprotobuf does the writing, and both of its encodings have to lead back to m
      // itself.
      std::string bin = theirs.SerializeAsString();
      auto view = Ours::View::_decode_depth(
          tc::ByteSpan(reinterpret_cast<const std::uint8_t*>(bin.data()), bin.size()), tc::kViewDepth);
      ASSERT_TRUE(view) << name << ": " << view.error().to_string();
      EXPECT_EQ(view->to_owned_message(), m) << name;
      std::string json;
      ASSERT_TRUE(google::protobuf::util::MessageToJsonString(theirs, &json).ok());
      auto back = Ours::from_json(json);
      ASSERT_TRUE(back) << name << ": " << back.error() << "\n" << json;
      EXPECT_EQ(*back, m) << name << "\n" << json;
    }
  }
}

}  // namespace

TEST(Differential, EveryMessageAgreesWithLibprotobuf) {
// The list macro expands this once per entry. The stringized type serves as both failure label and
// random seed.
#define TAVO_CROSS_CHECK(ours, theirs, sends, receives) \
  cross_check<ours, theirs, sends, receives>(#ours);
  TAVO_CONTRACT_MESSAGES(TAVO_CROSS_CHECK)
#undef TAVO_CROSS_CHECK
}
