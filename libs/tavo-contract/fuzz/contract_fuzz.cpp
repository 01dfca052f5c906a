// Mutation fuzzer of the JSON readers and the view decoders, for a bounded time.
// usage: tavo_contract_fuzz <seconds> [seed]
// Besides crashes (caught by AddressSanitizer and UBSan) it checks two invariants: a message
// read from JSON re-encodes into a view whose owned copy equals it (or is refused only for
// depth), and a decoded view's owned copy survives another encode and decode unchanged.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "tavo_contract/ai_v1.hpp"
#include "tavo_contract/auth_v1.hpp"
#include "tavo_contract/sync_v1.hpp"

namespace tc = tavo_contract;
using namespace tavo_contract;

namespace {

[[noreturn]] void fail(const char* what, const std::string& input) {
  std::fprintf(stderr, "invariant broken: %s\ninput (%zu bytes):", what, input.size());
  // Read as unsigned char so that a byte such as FF prints as two digits; a negative char would be
  // widened to FFFFFFFF.
  for (unsigned char c : input) std::fprintf(stderr, " %02X", c);
  std::fprintf(stderr, "\n");
  std::abort();
}

template <class M>
void json_target(const std::string& text) {
  auto msg = M::from_json(text);
  // A refused text is a valid outcome, not a failure; the checks apply only to input the reader
  // accepts.
  if (!msg) return;
  auto view = tc::BufferedView<typename M::View>::from_message(*msg);
  if (!view) {
    if (view.error().kind != tc::WireFormatError::Kind::TooDeep) fail("re-encode refused", text);
    return;
  }
  if (!(view->to_owned_message() == *msg)) fail("JSON round trip changed the message", text);
}

template <class V>
void view_target(const std::string& bytes) {
  // The span only borrows the bytes, which the caller keeps alive for the whole check.
  tc::ByteSpan span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
  auto view = V::_decode_depth(span, tc::kViewDepth);
  if (!view) return;
  auto owned = view->to_owned_message();
  // The second pass starts from the encoder's own output, and messages are compared instead of
  // bytes, so the input need not be encoded the way the encoder would do it.
  auto again = tc::BufferedView<V>::decode(owned.encode_to_vec());
  if (!again) fail("owned copy does not decode", bytes);
  if (!(again->to_owned_message() == owned)) fail("binary round trip changed the message", bytes);
}

// Every input goes to both the JSON readers and the binary decoders, whichever form it started in,
// so each side also meets data meant for the other.
void run_one(const std::string& in) {
  json_target<sync_v1::ListCommitsResponse>(in);
  json_target<sync_v1::CompleteObjectUploadBatchResponse>(in);
  json_target<sync_v1::CreateObjectDownloadBatchResponse>(in);
  json_target<sync_v1::ListKeyEnvelopesResponse>(in);
  json_target<sync_v1::DeleteWorkspaceResponse>(in);
  json_target<auth_v1::ProfileResponse>(in);
  json_target<ai_v1::CompleteResponse>(in);
  view_target<sync_v1::ListCommitsResponseView>(in);
  view_target<sync_v1::CompleteObjectUploadBatchResponseView>(in);
  view_target<sync_v1::GetHeadResponseView>(in);
  view_target<ai_v1::CompleteResponseView>(in);
}

// The texts cover varied spellings: numbers in quotes, an exponent (1e3), enums by name and by
// number, messages written as arrays, and a surrogate pair. Those that a reader below accepts are
// also added in binary form.
std::vector<std::string> seeds() {
  std::vector<std::string> s = {
      R"({"commits": [{"commitId": "c", "commitKind": "SYNC_COMMIT_KIND_MERGE", "parentCommitIds": ["p"],
          "deviceSeq": "7", "signature": "+/8=", "createdAt": "2024-02-29T23:59:59.5+01:00"}], "hasMore": true})",
      R"({"objects": [{"object": {"objectId": "o", "kind": 2, "sizeBytes": 1e3}, "errorReason": 7}]})",
      R"({"toolCalls": {"toolCalls": [{"callId": "x", "arguments": {"a": [1, {"b": null}], "c": "d"}}]}})",
      R"({"finished": {"finishReason": "FINISH_REASON_STOP", "usage": {"inputTokens": "12"}}})",
      R"(["c1", "5", "k"])",
      R"({"user": {"email": "a@b", "id": "\u00e9\ud83d\ude00"}})",
      R"({"envelopes": [["w1", "e1", 1, null, 0, "{}", "", "d"]]})",
  };
  auto add = [&](const auto& m) {
    auto b = m.encode_to_vec();
    s.emplace_back(b.begin(), b.end());
  };
  // n is taken before the loop because add appends to s; only the JSON texts are visited, not the
  // binary seeds made from them. A text that several readers accept yields several seeds.
  for (std::size_t i = 0, n = s.size(); i < n; ++i) {
    if (auto m = sync_v1::ListCommitsResponse::from_json(s[i])) add(*m);
    if (auto m = sync_v1::CompleteObjectUploadBatchResponse::from_json(s[i])) add(*m);
    if (auto m = ai_v1::CompleteResponse::from_json(s[i])) add(*m);
  }
  s.push_back(std::string("\x7B\x08\x01\x7C\x48\x05", 6));
  return s;
}

// Takes s by value, so the corpus entry it came from stays unchanged. Applies one to four random
// edits in a row.
std::string mutate(std::string s, std::mt19937_64& g, const std::vector<std::string>& corpus) {
  static const char* kTokens[] = {"{", "}", "[", "]", "\"", ":", ",", "null", "true", "-", "0",
                                  "1e400", "\\u", "\\ud800", "9223372036854775808", "\xFF", "\x0A",
                                  "\x12", "\x80", "\x7B", "\x7C", "\x0F"};
  int rounds = 1 + static_cast<int>(g() % 4);
  for (int r = 0; r < rounds; ++r) {
    // The position may equal the size, so inserts can also append: for three bytes it is 0 to 3.
    // The edits that touch an existing byte therefore test at < s.size() first.
    std::size_t at = s.empty() ? 0 : g() % (s.size() + 1);
    switch (g() % 6) {
      case 0:
        if (!s.empty() && at < s.size()) s[at] = static_cast<char>(g());
        break;
      case 1:
        // Removes one to eight bytes; erase stops at the end of the string if fewer remain.
        if (!s.empty() && at < s.size()) s.erase(at, 1 + g() % 8);
        break;
      case 2:
        s.insert(at, kTokens[g() % (sizeof kTokens / sizeof *kTokens)]);
        break;
      case 3: {
        const auto& other = corpus[g() % corpus.size()];
        // Kept below the size of the other entry, since substr throws when the start lies past the
        // end. Up to 31 bytes are spliced in.
        std::size_t from = other.empty() ? 0 : g() % other.size();
        s.insert(at, other.substr(from, g() % 32));
        break;
      }
      case 4:
        // Repeats up to 15 bytes in place, which gives duplicated keys, elements or fields.
        if (at < s.size()) s.insert(at, s.substr(at, g() % 16));
        break;
      default:
        // Flips exactly one bit, so the byte surely changes, while the random byte of the first
        // case may equal the old one.
        if (!s.empty() && at < s.size()) s[at] ^= static_cast<char>(1 << (g() % 8));
    }
  }
  return s;
}

}  // namespace

int main(int argc, char** argv) {
  // Text that is not a number gives 0, and then only the seeds are run, with no mutations.
  int seconds = argc > 1 ? std::atoi(argv[1]) : 30;
  // The same seed repeats the same sequence of inputs; the time limit only decides how far the run
  // gets into it.
  std::uint64_t seed = argc > 2 ? std::strtoull(argv[2], nullptr, 10) : std::random_device{}();
  std::mt19937_64 g(seed);
  // Grows during the run, up to 4096 entries, as accepted mutations are added.
  auto corpus = seeds();
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  std::uint64_t runs = 0;
  // The unmutated seeds are checked first and are not counted in runs.
  for (const auto& s : corpus) run_one(s);
  while (std::chrono::steady_clock::now() < end) {
    // The clock is read once per 256 inputs, so a run may pass its time limit by up to one batch.
    for (int i = 0; i < 256; ++i) {
      auto in = mutate(corpus[g() % corpus.size()], g, corpus);
      run_one(in);
      ++runs;
      // Keep inputs that still read, so mutations go deeper.
      if (corpus.size() < 4096 && (ai_v1::CompleteResponse::from_json(in) ||
                                   sync_v1::ListCommitsResponse::from_json(in)))
        corpus.push_back(std::move(in));
    }
  }
  // Reached only when every check held, because fail aborts the process.
  std::printf("contract fuzz: %llu inputs in %d s (seed %llu), corpus %zu, no failures\n",
              static_cast<unsigned long long>(runs), seconds, static_cast<unsigned long long>(seed),
              corpus.size());
  return 0;
}
