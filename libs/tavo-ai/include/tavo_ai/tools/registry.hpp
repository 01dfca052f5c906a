#pragma once
// Registered native and proxy tools, each map behind its own lock.
#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include "tavo_ai/tools/descriptor.hpp"
#include "tavo_ai/tools/native.hpp"
#include "tavo_ai/tools/proxy.hpp"

namespace tavo_ai::tools {

class ToolRegistry {
 public:
  void register_native(std::shared_ptr<native::AiNativeTool> tool);
  std::shared_ptr<native::AiNativeTool> get_native(const std::string& name) const;
  void register_proxy(proxy::ProxyToolDescriptor d);
  void unregister_proxy(const std::string& name);
  std::optional<proxy::ProxyToolDescriptor> get_proxy(const std::string& name) const;
  // Every tool, sorted by name in byte order; native before proxy on a tie.
  std::vector<descriptor::ToolDescriptor> descriptors() const;

 private:
  mutable std::shared_mutex native_mu_;
  std::map<std::string, std::shared_ptr<native::AiNativeTool>, std::less<>> native_;
  mutable std::shared_mutex proxy_mu_;
  std::map<std::string, proxy::ProxyToolDescriptor, std::less<>> proxy_;
};

}  // namespace tavo_ai::tools
