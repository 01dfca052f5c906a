#pragma once
// The application's services to the AI plug-in.
#include <expected>
#include <optional>
#include <string>

#include "tavo_ai/error.hpp"
#include "tavo_ai/mutation.hpp"

namespace tavo_ai::host {

class AiHostBindings {
 public:
  virtual ~AiHostBindings() = default;
  virtual std::expected<mutation::MutationApplyResult, AiError> apply_mutation(mutation::MutationPlan plan) const = 0;
  // The complete "Authorization" header value; none when no header can be given.
  virtual std::expected<std::optional<std::string>, AiError> authorization_header(const std::string& plugin_id) const = 0;
  virtual std::expected<std::optional<std::string>, AiError> refresh_authorization_header(
      const std::string& plugin_id) const = 0;
};

}  // namespace tavo_ai::host
