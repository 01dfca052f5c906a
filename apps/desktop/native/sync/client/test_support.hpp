#pragma once
// Shared by the sync client tests: one stand-in per test process, the process-wide sync
// client pointed at it, and helpers for scripted answers and the request log.
#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <string>

#include "standin/standin.hpp"
#include "sync/client/client.hpp"

namespace tavo::sync::client::testing {

using nlohmann::json;

inline tavo::testing::Standin*& standin_slot() {
  static tavo::testing::Standin* s = nullptr;
  return s;
}
inline tavo::testing::Standin& standin() { return *standin_slot(); }

// Starts the stand-in before the first test and points the shared client at it.
class StandinEnvironment : public ::testing::Environment {
 public:
  explicit StandinEnvironment(tavo::testing::Standin::Options o = {}) : options_(o) {}
  void SetUp() override {
    owned_ = std::make_unique<tavo::testing::Standin>(options_);
    ASSERT_TRUE(owned_->ok()) << owned_->error();
    standin_slot() = owned_.get();
    ::setenv("TAVO_API_URL_OVERRIDE", owned_->origin().c_str(), 1);
    owned_->add_token("tok-1", "user-1");
  }
  void TearDown() override {
    standin_slot() = nullptr;
    owned_.reset();
  }

 private:
  tavo::testing::Standin::Options options_;
  std::unique_ptr<tavo::testing::Standin> owned_;
};

inline ConnectSyncClient signed_in() { return ConnectSyncClient(std::string("Bearer tok-1")); }

// The next call of `method` is answered 200 with this JSON body.
inline void script(const std::string& method, const std::string& body) {
  standin().rule({{"method", method},
                  {"times", 1},
                  {"action",
                   {{"status", 200}, {"headers", {{"content-type", "application/json"}}}, {"body", body}}}});
}

// The next call of `method` fails with this Connect error.
inline void script_error(const std::string& method, const std::string& code,
                         const std::optional<std::string>& message) {
  json err = {{"code", code}};
  if (message) err["message"] = *message;
  standin().rule({{"method", method}, {"times", 1}, {"action", {{"connectError", err}}}});
}

// The last logged request of a Connect method path ending in `/method`.
inline json last_request(const std::string& method) {
  json log = standin().log();
  for (auto it = log.rbegin(); it != log.rend(); ++it) {
    std::string path = (*it)["path"];
    if (path.size() > method.size() && path.ends_with("/" + method)) return *it;
  }
  return nullptr;
}

// How many requests of a Connect method the stand-in has logged.
inline std::size_t logged_calls(const std::string& method) {
  std::size_t n = 0;
  for (const auto& e : standin().log()) n += e["path"].get<std::string>().ends_with("/" + method);
  return n;
}

inline std::optional<std::string> header(const json& entry, const std::string& name) {
  for (const auto& pair : entry["headers"]) {
    std::string k = pair[0];
    std::transform(k.begin(), k.end(), k.begin(), [](unsigned char c) { return std::tolower(c); });
    if (k == name) return pair[1].get<std::string>();
  }
  return std::nullopt;
}

inline std::string base64(std::string_view in) {
  static const char* t = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  std::size_t i = 0;
  auto at = [&](std::size_t k) { return k < in.size() ? static_cast<unsigned char>(in[k]) : 0u; };
  for (; i < in.size(); i += 3) {
    unsigned v = (at(i) << 16) | (at(i + 1) << 8) | at(i + 2);
    out += t[v >> 18];
    out += t[(v >> 12) & 63];
    out += i + 1 < in.size() ? t[(v >> 6) & 63] : '=';
    out += i + 2 < in.size() ? t[v & 63] : '=';
  }
  return out;
}

template <class T>
std::string error_of(const SyncResult<T>& r) {
  return r ? std::string("(success)") : r.error().message();
}

class StandinTest : public ::testing::Test {
 protected:
  void SetUp() override {
    standin().clear_rules();
    standin().clear_log();
  }
};

}  // namespace tavo::sync::client::testing
