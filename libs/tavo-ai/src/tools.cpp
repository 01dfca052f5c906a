/*
 * Keeps the tools that a model can be offered and routes the answers of proxy calls back to
 * whoever waits for them. ToolRegistry holds native tools and proxy descriptors in two maps by
 * name, each under its own lock; descriptors() merges them into one sorted list, which
 * allowed_tools narrows to a chat mode. ProxyBroker ties a call id to a one-shot channel:
 * register_pending must come before the call is announced, after which resolve delivers the answer
 * or clear gives the call up.
 */
#include <algorithm>
#include <nlohmann/json.hpp>

#include "platform/args.hpp"
#include "tavo_ai/tools/descriptor.hpp"
#include "tavo_ai/tools/proxy.hpp"
#include "tavo_ai/tools/registry.hpp"

namespace tavo_ai::tools {

namespace descriptor {

tavo::Json to_json(const ToolDescriptor& d) {
  tavo::Json j = tavo::Json::object();
  j["toolId"] = d.tool_id;
  j["name"] = d.name;
  j["description"] = d.description;
  j["parameters"] = types::sorted_json(d.parameters);
  j["category"] = d.category;
  j["access"] = d.access == ToolAccess::ReadOnly ? "readOnly" : "proposesMutation";
  j["source"] = d.source == ToolSource::Native ? "native" : "proxy";
  return j;
}

std::vector<ToolDescriptor> allowed_tools(types::ChatMode mode, const std::vector<ToolDescriptor>& all) {
  std::vector<ToolDescriptor> out;
  for (const auto& d : all) {
    bool keep = false;
    switch (mode) {
      case types::ChatMode::Agent:
        keep = true;
        break;
      case types::ChatMode::Ask:
        keep = d.access == ToolAccess::ReadOnly;
        break;
      case types::ChatMode::Inline:
        // Inline mode admits a single tool that can change files, recognised by its id or its
        // name.
        keep = d.access == ToolAccess::ReadOnly || d.tool_id == "builtin.edit_file" || d.name == "edit_file";
        break;
    }
    if (keep) out.push_back(d);
  }
  return out;
}

}  // namespace descriptor

namespace proxy {

// Proxy tools are always reported as read-only, so allowed_tools keeps them in each mode.
descriptor::ToolDescriptor ProxyToolDescriptor::as_tool_descriptor() const {
  return {tool_id, name, description, parameters, category, descriptor::ToolAccess::ReadOnly,
          descriptor::ToolSource::Proxy};
}

// Fields are checked in a fixed order and the first missing or mistyped one is the error returned.
// "parameters" must be present, but its JSON type is not checked.
std::expected<ProxyToolDescriptor, std::string> read_proxy_descriptor(const tavo::Json& v) {
  namespace pf = tavo::platform;
  if (!v.is_object()) return std::unexpected(pf::invalid_type(v, "struct ProxyToolDescriptor"));
  ProxyToolDescriptor d;
  auto text = [&](std::string_view key, std::string& out) -> std::expected<void, std::string> {
    auto it = v.find(std::string(key));
    if (it == v.end()) return std::unexpected(pf::missing_field(key));
    auto r = pf::Decode<std::string>::from(*it);
    if (!r) return std::unexpected(r.error());
    out = std::move(*r);
    return {};
  };
  if (auto r = text("toolId", d.tool_id); !r) return std::unexpected(r.error());
  if (auto r = text("name", d.name); !r) return std::unexpected(r.error());
  if (auto r = text("description", d.description); !r) return std::unexpected(r.error());
  auto p = v.find("parameters");
  if (p == v.end()) return std::unexpected(pf::missing_field("parameters"));
  d.parameters = types::sorted_json(*p);
  if (auto r = text("category", d.category); !r) return std::unexpected(r.error());
  return d;
}

ProxyBroker::Pending ProxyBroker::register_pending(const std::string& call_id) {
  auto [tx, rx] = tavo::oneshot<ProxyToolResult>();
  std::lock_guard lk(mu_);
  // One map serves every session and the page answers by call id alone: a second call under a
  // pending id must not take the first one's answer.
  if (pending_.contains(call_id)) return {tavo::OneShotReceiver<ProxyToolResult>{}, false};
  pending_.emplace(call_id, std::move(tx));
  return {std::move(rx), true};
}

// The sender leaves the map under the lock but sends after the lock is released, so the woken
// waiter can call the broker without blocking on mu_. A second answer for the same id finds no
// entry and gets tool_not_found.
std::expected<void, AiError> ProxyBroker::resolve(const std::string& call_id, ProxyToolResult result) {
  tavo::OneShotSender<ProxyToolResult> tx;
  {
    std::lock_guard lk(mu_);
    auto it = pending_.find(call_id);
    if (it == pending_.end()) return std::unexpected(AiError::tool_not_found(call_id));
    tx = std::move(it->second);
    pending_.erase(it);
  }
  if (!tx.send(std::move(result))) return std::unexpected(AiError::state("Proxy call " + call_id + " is no longer pending"));
  return {};
}

void ProxyBroker::clear(const std::string& call_id) {
  // Declared before the lock so that it is destroyed after the unlock; dropping a sender can wake
  // its receiver.
  tavo::OneShotSender<ProxyToolResult> tx;
  std::lock_guard lk(mu_);
  if (auto it = pending_.find(call_id); it != pending_.end()) {
    tx = std::move(it->second);
    pending_.erase(it);
  }
}

}  // namespace proxy

void ToolRegistry::register_native(std::shared_ptr<native::AiNativeTool> tool) {
  // Outlives the lock, so a replaced tool whose last reference this is gets destroyed outside
  // native_mu_.
  std::shared_ptr<native::AiNativeTool> old;
  std::unique_lock lk(native_mu_);
  auto name = tool->descriptor().name;
  auto& slot = native_[name];
  old = std::move(slot);
  slot = std::move(tool);
}

// The returned pointer shares ownership, so a running call keeps its tool alive even if another is
// registered under the name.
std::shared_ptr<native::AiNativeTool> ToolRegistry::get_native(const std::string& name) const {
  std::shared_lock lk(native_mu_);
  auto it = native_.find(name);
  return it == native_.end() ? nullptr : it->second;
}

void ToolRegistry::register_proxy(proxy::ProxyToolDescriptor d) {
  std::unique_lock lk(proxy_mu_);
  // Copied first, because d itself is moved into the map in the same call.
  auto name = d.name;
  proxy_.insert_or_assign(std::move(name), std::move(d));
}

void ToolRegistry::unregister_proxy(const std::string& name) {
  std::unique_lock lk(proxy_mu_);
  proxy_.erase(name);
}

std::optional<proxy::ProxyToolDescriptor> ToolRegistry::get_proxy(const std::string& name) const {
  std::shared_lock lk(proxy_mu_);
  auto it = proxy_.find(name);
  if (it == proxy_.end()) return std::nullopt;
  return it->second;
}

// The two locks are taken one after the other, never together, so a change between them can show
// in just one half of the list.
std::vector<descriptor::ToolDescriptor> ToolRegistry::descriptors() const {
  std::vector<descriptor::ToolDescriptor> out;
  {
    std::shared_lock lk(native_mu_);
    for (const auto& [_, tool] : native_) {
      out.push_back(tool->descriptor());
      out.back().parameters = types::sorted_json(out.back().parameters);
    }
  }
  {
    std::shared_lock lk(proxy_mu_);
    for (const auto& [_, d] : proxy_) out.push_back(d.as_tool_descriptor());
  }
  // Stability matters for equal names: the native tool stays ahead of the proxy, and a search for
  // the first match finds the native one.
  std::stable_sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.name < b.name; });
  return out;
}

}  // namespace tavo_ai::tools
