// The envelope every knowledge command resolves with: {"ok": true, "value": ...} or
// {"ok": false, "error": KnowledgeError}. A knowledge command reports the failures of its own
// work here and never through the bridge's error channel.
#pragma once

#include <nlohmann/json.hpp>

#include "knowledge/knowledge_error.hpp"

namespace tavo::knowledge {

inline nlohmann::ordered_json ok_envelope(nlohmann::ordered_json value) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["ok"] = true;
  out["value"] = std::move(value);
  return out;
}

inline nlohmann::ordered_json error_envelope(const KnowledgeError& error) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["ok"] = false;
  out["error"] = error;
  return out;
}

}  // namespace tavo::knowledge
