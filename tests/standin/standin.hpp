#pragma once
// Runs the loopback stand-in (tests/standin/server.mjs) for one test and talks to its control
// routes. Needs the compile definitions TAVO_STANDIN_SCRIPT, TAVO_CONTRACT_DESCRIPTORS and, for
// --tls, TAVO_TEST_CA_DIR. The process ends when the object is destroyed.
#include <curl/curl.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace tavo::testing {

struct StandinOptions {
  bool tls = false;
  std::string state_dir;
  bool no_object_bodies = false;  // object PUT bodies stay out of the request log
};

class Standin {
 public:
  using Options = StandinOptions;

  explicit Standin(Options o = {}) : tls_(o.tls) {
    std::vector<std::string> args = {"node", TAVO_STANDIN_SCRIPT, "--descriptors",
                                      TAVO_CONTRACT_DESCRIPTORS};
#ifdef TAVO_TEST_CA_DIR
    if (o.tls) {
      args.insert(args.end(), {"--tls", "--cert", std::string(TAVO_TEST_CA_DIR) + "/server.pem",
                               "--key", std::string(TAVO_TEST_CA_DIR) + "/server.key"});
    }
#endif
    if (!o.state_dir.empty()) args.insert(args.end(), {"--state", o.state_dir});
    if (o.no_object_bodies) args.push_back("--no-object-bodies");
    int in[2], out[2];
    // Close-on-exec: other children must not hold the stand-in's stdin open past stop().
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) {
      error_ = "pipe failed";
      return;
    }
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(in[0], 0);
      ::dup2(out[1], 1);
      ::close(in[1]);
      ::close(out[0]);
      std::vector<char*> argv;
      for (auto& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      ::execvp("node", argv.data());
      ::_exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    stdin_ = in[1];
    std::string line;
    char c;
    while (::read(out[0], &c, 1) == 1 && c != '\n') line.push_back(c);
    ::close(out[0]);
    if (line.empty()) {
      error_ = "stand-in did not start (npm ci in tests/standin?)";
      return;
    }
    port_ = line;
  }
  Standin(const Standin&) = delete;
  Standin& operator=(const Standin&) = delete;
  ~Standin() { stop(); }

  // Ends the process and waits for it.
  void stop() {
    if (stdin_ >= 0) ::close(stdin_);
    stdin_ = -1;
    if (pid_ > 0) {
      int status;
      ::waitpid(pid_, &status, 0);
    }
    pid_ = -1;
  }

  bool ok() const { return error_.empty(); }
  const std::string& error() const { return error_; }
  std::string origin() const { return std::string(tls_ ? "https" : "http") + "://127.0.0.1:" + port_; }

  nlohmann::json control(const nlohmann::json& body) const { return request("/__control", body.dump()); }
  nlohmann::json dump() const { return request("/__dump", ""); }
  nlohmann::json log() const { return dump()["log"]; }
  void add_token(const std::string& token, const std::string& user) const {
    control({{"op", "token"}, {"token", token}, {"user", user}});
  }
  int rule(const nlohmann::json& rule) const {
    return control({{"op", "rule"}, {"rule", rule}}).value("id", 0);
  }
  void release(int id) const { control({{"op", "release"}, {"id", id}}); }
  void clear_rules() const { control({{"op", "clearRules"}}); }
  void clear_log() const { control({{"op", "clearLog"}}); }
  // One Connect JSON call, e.g. call("tavo.sync.v1.SyncService/ListWorkspaces", {}, "tok").
  nlohmann::json call(const std::string& path, const nlohmann::json& body, const std::string& token) const {
    return post(path, body.dump(), token);
  }
  // The same with a body of any text.
  nlohmann::json post(const std::string& path, const std::string& body, const std::string& token) const {
    return request("/" + path, body, {"content-type: application/json", "authorization: Bearer " + token});
  }

 private:
  static size_t collect(char* d, size_t s, size_t n, void* u) {
    static_cast<std::string*>(u)->append(d, s * n);
    return s * n;
  }
  // POST when a body is given, GET otherwise; the answer read as JSON (null on failure).
  nlohmann::json request(const std::string& path, const std::string& body,
                         const std::vector<std::string>& headers = {}) const {
    CURL* h = curl_easy_init();
    curl_slist* list = nullptr;
    for (const auto& line : headers) list = curl_slist_append(list, line.c_str());
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, list);
    std::string url = origin() + path, answer;
    curl_easy_setopt(h, CURLOPT_URL, url.c_str());
    curl_easy_setopt(h, CURLOPT_NOPROXY, "*");
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, collect);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &answer);
#ifdef TAVO_TEST_CA_DIR
    std::string ca = std::string(TAVO_TEST_CA_DIR) + "/ca.pem";
    curl_easy_setopt(h, CURLOPT_CAINFO, ca.c_str());
#endif
    if (!body.empty()) {
      curl_easy_setopt(h, CURLOPT_POSTFIELDS, body.c_str());
    }
    CURLcode rc = curl_easy_perform(h);
    curl_easy_cleanup(h);
    curl_slist_free_all(list);
    if (rc != CURLE_OK) return nullptr;
    return nlohmann::json::parse(answer, nullptr, false);
  }

  bool tls_ = false;
  std::string error_;
  std::string port_;
  pid_t pid_ = -1;
  int stdin_ = -1;
};

}  // namespace tavo::testing
