#pragma once
// Proxy tools: implemented by the front end, which answers each call through a command.
#include <expected>
#include <map>
#include <mutex>
#include <string>

#include "common/channel.hpp"
#include <nlohmann/json.hpp>

#include "common/json.hpp"
#include "tavo_ai/error.hpp"
#include "tavo_ai/tools/descriptor.hpp"

namespace tavo_ai::tools::proxy {

struct ProxyToolDescriptor {
  std::string tool_id;
  std::string name;
  std::string description;
  tavo::Json parameters;  // held with object keys in byte order
  std::string category;

  descriptor::ToolDescriptor as_tool_descriptor() const;
};
std::expected<ProxyToolDescriptor, std::string> read_proxy_descriptor(const tavo::Json& v);

struct ProxyToolResult {
  std::string output;
  bool is_error = false;
};

// Pairs each proxy call announced to the front end with its answer, by call id. One broker
// serves every session.
class ProxyBroker {
 public:
  struct Pending {
    tavo::OneShotReceiver<ProxyToolResult> receiver;
    // False when a call with this id was already pending; that call keeps its channel and the
    // receiver here is closed.
    bool registered;
  };
  Pending register_pending(const std::string& call_id);
  std::expected<void, AiError> resolve(const std::string& call_id, ProxyToolResult result);
  void clear(const std::string& call_id);

 private:
  std::mutex mu_;
  std::map<std::string, tavo::OneShotSender<ProxyToolResult>, std::less<>> pending_;
};

}  // namespace tavo_ai::tools::proxy
