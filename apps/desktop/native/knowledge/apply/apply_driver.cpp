// Applies one decision document, as the command would, and prints the envelope.
//
//   tavo_apply_driver VAULT_ROOT DOCUMENT_PATH EXPECTED_CHECKSUM [--no-recover]
//
// TAVO_APPLY_DRIVER_TIME (RFC 3339 UTC) fixes the clock, so that every run plans the same bytes.
// TAVO_APPLY_DRIVER_WAIT=1 reads standard input to its end first, so that a test can start many
// drivers at one moment by closing a pipe.
// Exit status: 0 for {"ok": true}, 1 for {"ok": false}, 2 for bad usage.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>
#include <string_view>
#include <unistd.h>

#include "knowledge/apply/apply.hpp"

namespace {

using namespace tavo::knowledge::apply;

class FixedClock : public Clock {
 public:
  explicit FixedClock(std::chrono::system_clock::time_point t) : t_(t) {}
  std::chrono::system_clock::time_point now() const override { return t_; }

 private:
  std::chrono::system_clock::time_point t_;
};

bool parse_time(const char* text, std::chrono::system_clock::time_point& out) {
  std::tm tm{};
  if (!strptime(text, "%Y-%m-%dT%H:%M:%SZ", &tm)) return false;
  out = std::chrono::system_clock::from_time_t(timegm(&tm));
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4 || argc > 5 || (argc == 5 && std::string_view(argv[4]) != "--no-recover")) {
    std::fprintf(stderr, "usage: %s VAULT_ROOT DOCUMENT_PATH EXPECTED_CHECKSUM [--no-recover]\n", argv[0]);
    return 2;
  }
  if (const char* wait = std::getenv("TAVO_APPLY_DRIVER_WAIT"); wait && std::string_view(wait) == "1") {
    char buffer[64];
    while (::read(0, buffer, sizeof buffer) > 0) {
    }
  }
  RealFileSystem real;
  SystemClock system_clock;
  std::chrono::system_clock::time_point fixed{};
  const char* time_text = std::getenv("TAVO_APPLY_DRIVER_TIME");
  if (time_text && !parse_time(time_text, fixed)) {
    std::fprintf(stderr, "bad TAVO_APPLY_DRIVER_TIME\n");
    return 2;
  }
  FixedClock fixed_clock(fixed);
  const ApplyEnv env{real, time_text ? static_cast<const Clock&>(fixed_clock) : system_clock};
  ApplyServices services;
  const std::string root = argv[1];
  services.vault_root = [root]() -> std::expected<std::string, std::string> { return root; };
  ApplyDecisionDocumentRequest request{argv[2], argv[3], std::string(kApplySource), argc != 5};
  const auto envelope = run_apply_command(env, services, request);
  std::printf("%s\n", envelope.dump().c_str());
  return envelope.at("ok").get<bool>() ? 0 : 1;
}
