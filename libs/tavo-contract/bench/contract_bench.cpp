// A 4 MiB list response through each step of the response road (JSON read, binary encoding,
// view, owned copy), and sequential unary calls on one loopback connection.
#include <benchmark/benchmark.h>
#include <httplib.h>

#include <thread>

#include "tavo_contract/sync_v1.hpp"

namespace tc = tavo_contract;
using namespace tavo_contract::sync_v1;
using namespace std::chrono_literals;

namespace {

// Built once on first use and then shared by the benchmarks that need the large response.
const std::string& list_json() {
  static const std::string text = [] {
    std::string s = R"({"commits":[)";
    // The size is tested before each commit is added. A commit takes roughly 460 bytes and the
    // closing text about 45, so the 600-byte margin keeps the finished text below kReceiveLimit.
    for (int i = 0; s.size() < tc::kReceiveLimit - 600; ++i) {
      if (i) s += ',';
      s += R"({"commitId":"commit_0123456789abcdef0123456789abcdef","commitKind":"SYNC_COMMIT_KIND_INCREMENTAL",)"
           R"("parentCommitIds":["commit_00000000000000000000000000000000"],"authorDeviceId":"device-1",)"
           R"("deviceSeq":")" + std::to_string(i) + R"(","bodyObjectId":"obj-)" + std::to_string(i) +
           R"(","bodyCiphertextSha256":"e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855",)"
           R"("bodySizeBytes":"4096","signature":"AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=",)"
           R"("serverSeq":)" + std::to_string(i) + R"(,"createdAt":"2024-05-01T12:00:00Z"})";
    }
    s += R"(],"hasMore":true,"nextAfterServerSeq":"99"})";
    return s;
  }();
  return text;
}

void BM_JsonRead(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(ListCommitsResponse::from_json(list_json()));
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(list_json().size()));
}
BENCHMARK(BM_JsonRead)->Unit(benchmark::kMillisecond);

void BM_BinaryEncode(benchmark::State& state) {
  // Parsed outside the loop so that only encoding is timed. The result is dereferenced unchecked,
  // so the sample text must stay readable by from_json.
  auto msg = *ListCommitsResponse::from_json(list_json());
  for (auto _ : state) benchmark::DoNotOptimize(msg.encode_to_vec());
  // The rate counts binary bytes, whereas BM_JsonRead counts JSON bytes, so compare the two by
  // time rather than by throughput.
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(msg.encode_to_vec().size()));
}
BENCHMARK(BM_BinaryEncode)->Unit(benchmark::kMillisecond);

void BM_DecodeView(benchmark::State& state) {
  // The buffer is kept in a local so that it outlives the views decoded from it.
  auto bytes = ListCommitsResponse::from_json(list_json())->encode_to_vec();
  for (auto _ : state) benchmark::DoNotOptimize(ListCommitsResponseView::decode_view(bytes));
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(bytes.size()));
}
BENCHMARK(BM_DecodeView)->Unit(benchmark::kMillisecond);

void BM_OwnedCopy(benchmark::State& state) {
  auto view = *tc::BufferedView<ListCommitsResponseView>::from_message(*ListCommitsResponse::from_json(list_json()));
  for (auto _ : state) benchmark::DoNotOptimize(view.to_owned_message());
}
BENCHMARK(BM_OwnedCopy)->Unit(benchmark::kMillisecond);

void BM_SequentialUnaryCalls(benchmark::State& state) {
  httplib::Server server;
  // The three iterations make 3000 calls, far below this limit, so the server does not close the
  // connection midway and add reconnects to the timing.
  server.set_keep_alive_max_count(1'000'000);
  server.set_tcp_nodelay(true);
  server.Post(".*", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(R"({"currentHeadCommitId":"c","headVersion":"1"})", "application/json");
  });
  // Binding before the thread starts makes the port known here; the wait for is_running then keeps
  // server start-up out of the measured loop.
  int port = server.bind_to_any_port("127.0.0.1");
  std::thread t([&] { server.listen_after_bind(); });
  while (!server.is_running()) std::this_thread::sleep_for(1ms);
  auto client = *tc::make_service_client("http://127.0.0.1:" + std::to_string(port), tc::kDefaultTimeout,
                                         "Invalid TAVO_API_URL");
  SyncServiceClient sync(client);
  GetHeadRequest req;
  req.workspace_id = "w";
  for (auto _ : state) {
    for (int i = 0; i < 1000; ++i) {
      auto r = sync.get_head_with_options(req);
      if (!r) state.SkipWithError(r.error().display().c_str());
    }
  }
  // Each iteration is 1000 calls, so the reported milliseconds per iteration equal microseconds
  // per call.
  state.SetItemsProcessed(state.iterations() * 1000);
  // Must come before join, since listen_after_bind returns only once the server is stopped.
  server.stop();
  t.join();
}
BENCHMARK(BM_SequentialUnaryCalls)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
