/*
 * Turns operating system error codes into the engine's error, and the engine's error into the
 * command boundary's KnowledgeError.
 */
#include "knowledge/apply/errors.hpp"

#include "common/os_error.hpp"

namespace tavo::knowledge::apply {

ApplyServiceError ApplyServiceError::io(const std::error_code& ec) { return io(os_error_text(ec)); }

KnowledgeError to_knowledge_error(const ApplyServiceError& error) {
  return KnowledgeError{error.code, error.message, error.details};
}

}  // namespace tavo::knowledge::apply
