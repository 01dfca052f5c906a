#pragma once
// The command table and event bus over HTTP on 127.0.0.1, for running the page in an ordinary
// browser. One port and one token per bridge (the caller may ask for a port and pass a token):
//   GET  /<anything>    embedded assets (no token)
//   POST /ipc/<command> JSON argument object -> {"ok":true,"value":...} | {"ok":false,"error":...}
//   GET  /events        text/event-stream of every App event
//   GET  /vault-file/<path> a file of the open vault, read-only (platform/vault_files.hpp)
// /ipc, /events and /vault-file need "Authorization: Bearer <token>". Every request needs Host
// "127.0.0.1:<port>" and, when present, Origin "http://127.0.0.1:<port>". No CORS headers.
//
// One thread serves every connection from an event loop: idle keep-alive connections, slow
// clients and open event streams hold a socket, never a thread. Commands run on the App's own
// executors and their answers come back to the loop, each written head and body in one piece.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>

namespace tavo::platform {

class App;
struct AssetTable;

struct LoopbackOptions {
  size_t max_body_bytes = 64u << 20;
  // A request head must arrive whole within this time of its first byte (of the connection's
  // start for a new connection).
  std::chrono::milliseconds head_timeout{5000};
  // A request body, or an answer the client does not read, may stall this long.
  std::chrono::seconds read_timeout{30};
  std::chrono::seconds write_timeout{30};
  // An idle connection between two requests is closed after this long.
  std::chrono::seconds idle_timeout{30};
  std::chrono::seconds keep_alive_interval{15};  // comment lines on the event stream
  size_t max_connections = 512;
  // Port to bind when it is free (0: the system picks one; a taken port falls back to that).
  uint16_t preferred_port = 0;
  // Bearer token; empty: a fresh random one.
  std::string token;
  std::string window_label = "main";
};

class LoopbackBridge {
 public:
  LoopbackBridge(App& app, const AssetTable& assets, LoopbackOptions options = {});
  ~LoopbackBridge();
  LoopbackBridge(const LoopbackBridge&) = delete;
  LoopbackBridge& operator=(const LoopbackBridge&) = delete;

  // Binds 127.0.0.1 (the preferred port when free) and starts serving on a thread of its own.
  std::expected<void, std::string> start();
  // Stops serving and closes every connection and event stream. Also run by the destructor.
  void stop();

  uint16_t port() const;
  const std::string& token() const;
  // "http://127.0.0.1:PORT/#token=TOKEN"
  std::string start_url() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Constant-time equality of two texts (the length is not secret).
bool constant_time_equal(std::string_view a, std::string_view b);

// 32 bytes from the system's random source, as 64 lowercase hex digits.
std::string random_token();

}  // namespace tavo::platform
