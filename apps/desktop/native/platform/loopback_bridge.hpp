#pragma once
// The command table and event bus over HTTP on 127.0.0.1, for running the page in an ordinary
// browser. One port and one token per bridge (the caller may ask for a port and pass a token):
//   GET  /<anything>    embedded assets (no token)
//   POST /ipc/<command> JSON argument object -> {"ok":true,"value":...} | {"ok":false,"error":...}
//   GET  /events        text/event-stream of every App event
//   GET  /vault-file/<path> a file of the open vault, read-only (platform/vault_files.hpp)
//   GET  /bridge/proof?nonce=N[&ticket=ID]  {"proof": hex HMAC-SHA256} (no token), see below
//   POST /bridge/ticket {"id","secret"}: a ticket for the page's next load (token)
//   POST /bridge/redeem with "Authorization: Ticket ID.SECRET" -> {"token","session"}; the ticket is used up
//   POST /bridge/session with "Authorization: Challenge C.MAC" -> {"session"}, see below
// /ipc, /events, /vault-file and /bridge/ticket need "Authorization: Bearer <token>" or
// "Authorization: Bearer <session>". Every
// request needs Host "127.0.0.1:<port>" and, when present, Origin "http://127.0.0.1:<port>". No
// CORS headers. Host, Origin and token are screened as soon as a head is read: a request that
// fails them is answered and its body is never taken in. Only /ipc requests carry a body.
//
// Proof: the page sends its token only to a server that shows it holds it. It asks for a proof
// of a fresh nonce N without the token; the answer is HMAC-SHA256 keyed by the token's text over
// "tavo-bridge-proof\n" + origin + "\n" + N, where origin is "http://127.0.0.1:<port>" of this
// bridge, so a proof relayed from a server on another port does not match the page's origin.
// With a ticket the key is the ticket's secret and the first line "tavo-bridge-ticket". A proof
// of the token also carries a challenge C; the page answers it with the same HMAC over C (first
// line "tavo-bridge-session") and gets a session, which it sends instead of the token from then on.
// A request the page sent to this address may reach another process that took the port after
// this one ended (the browser sends what it had queued, or sends a request again on a new
// connection): it then carries a session, which no other process, nor this one started again
// with the same token, takes. Validity: a challenge holds until it is answered or 64 newer ones
// have been issued, a session until 64 newer ones have been issued; neither outlives the bridge.
//
// Tickets let a page that reloads get the token back without keeping the token anywhere a script
// from another server on the same origin could read: the page keeps a ticket, and only this
// process can prove it and redeem it. Validity: a ticket holds from its issue until it is
// redeemed or 64 newer ones have been issued, and never beyond this bridge (it lives in memory).
//
// One thread serves every connection from an event loop: idle keep-alive connections, slow
// clients and open event streams hold a socket, never a thread. Commands run on the App's own
// executors and their answers come back to the loop, each written head and body in one piece.
// Connections that have not shown the token may fill all but `reserved_connections` slots; a new
// connection then pushes out the oldest of them, so a flood of them cannot shut a client out.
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
  // The request bodies being received may hold this much together; a request whose body would
  // go past it is refused with 503 before its body is read.
  size_t max_body_bytes_in_flight = 256u << 20;
  // A request head must arrive whole within this time of its first byte (of the connection's
  // start for a new connection).
  std::chrono::milliseconds head_timeout{5000};
  // A request body must arrive whole within this time of the end of its head.
  std::chrono::seconds body_timeout{30};
  // An answer the client does not read may stall this long.
  std::chrono::seconds write_timeout{30};
  // An idle connection between two requests is closed after this long.
  std::chrono::seconds idle_timeout{30};
  std::chrono::seconds keep_alive_interval{15};  // comment lines on the event stream
  size_t max_connections = 512;
  // Slots that only connections which showed the token may take.
  size_t reserved_connections = 64;
  // Port to bind when it is free (0: the system picks one; a taken port falls back to that).
  uint16_t preferred_port = 0;
  // The token of `preferred_port`: kept only when that port is bound again. Any other start
  // (no preferred port, the port taken, no token given) makes a fresh random one, so a token
  // never opens a server on a port someone else may have held.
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
