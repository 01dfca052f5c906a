/*
 * Registers the knowledge commands of the front end on the app. A call's "request" goes through a
 * reader into a record, the root of the open vault is looked up, and a service, read or search
 * function does the work. Its value or error is wrapped in a JSON envelope, so errors from that
 * work, and a vault that is not open, still resolve the call. Two helpers hold this sequence, and
 * register_commands only pairs names with readers and functions.
 */
#include "knowledge/commands.hpp"

#include <filesystem>

#include <nlohmann/json.hpp>

#include "common/result.hpp"
#include "knowledge/envelope.hpp"
#include "knowledge/read.hpp"
#include "knowledge/requests.hpp"
#include "knowledge/search.hpp"
#include "knowledge/service.hpp"
#include "platform/app.hpp"
#include "platform/args.hpp"
#include "vault/vault.hpp"

namespace tavo::knowledge {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

template <class T>
Json envelope(const std::expected<T, KnowledgeError>& result) {
  if (!result) return error_envelope(result.error());
  return ok_envelope(Json(*result));
}

// The open vault's root, or the envelope of "No vault is currently open".
std::expected<fs::path, Json> vault_root(const platform::Call& call) {
  // The root is looked up on each call, not at registration, so commands can be registered before
  // a vault is open.
  auto root = vault::get_vault_root(call.app().state<vault::VaultState>());
  if (!root) return std::unexpected(error_envelope({KnowledgeErrorCode::IoError, root.error(), std::nullopt}));
  return fs::path(*root);
}

// The arguments are never looked at, so extra keys do no harm. The handler outlives this function,
// which is why `run` is captured by copy.
void add_without_request(platform::App& app, std::string_view name, auto run) {
  app.add_command(std::string(name), platform::Exec::Async, [run](const platform::Call& call) -> platform::Reply {
    auto root = vault_root(call);
    if (!root) return root.error();
    return envelope(run(*root));
  });
}

// `read` turns the "request" value into the record; `run` does the work on the root.
void add_with_request(platform::App& app, std::string_view name, auto read, auto run) {
  // The request is read before the vault is looked up, so an unreadable request fails even with no
  // vault open. `name` is captured as a view, so the text behind it must live as long as the
  // handler; the string literals passed below do.
  app.add_command(std::string(name), platform::Exec::Async,
                  [name, read, run](const platform::Call& call) -> platform::Reply {
                    TAVO_TRY(const Json value, platform::arg<Json>(call, "request"));
                    auto request = read(value);
                    if (!request) return platform::fail(platform::invalid_args("request", name, request.error()));
                    auto root = vault_root(call);
                    // The error is itself an envelope, so returning it resolves the call instead
                    // of failing it.
                    if (!root) return root.error();
                    return envelope(run(*root, *request));
                  });
}

}  // namespace

void register_commands(platform::App& app) {
  using Source = ProposalRequestSource;
  add_without_request(app, "knowledge_status", service::knowledge_status_for_root);
  add_without_request(app, "knowledge_init", service::knowledge_init_for_root);

  // Two commands share this reader and differ only in the record name they pass, which is kept as
  // a view of a string literal.
  const auto memory_reader = [](std::string_view record) {
    return [record](const Json& v) { return read_create_decision_document_request(v, record); };
  };
  // The source is bound at registration and handed over beside the request, so the command decides
  // it: the UI command and the AI tool run the same function with different sources.
  const auto memory_pipeline = [](Source source) {
    return [source](const fs::path& root, const CreateDecisionDocumentRequest& r) {
      return service::create_decision_document_for_root(root, r, source);
    };
  };
  add_with_request(app, "knowledge_create_decision_document", memory_reader("CreateDecisionDocumentRequest"),
                   memory_pipeline(Source::UiCommand));
  add_with_request(app, "memory_propose", memory_reader("MemoryProposeRequest"), memory_pipeline(Source::AiTool));

  const auto pages = [](const Json& v) { return read_wiki_proposal_request(v, kProposedPagesKey); };
  const auto wiki_pipeline = [](Source source) {
    return [source](const fs::path& root, const WikiProposePageRequest& r) {
      return service::create_wiki_decision_document_for_root(root, r, source);
    };
  };
  add_with_request(app, "knowledge_create_wiki_decision_document", pages, wiki_pipeline(Source::UiCommand));
  add_with_request(app, "wiki_propose_page", pages, wiki_pipeline(Source::AiTool));
  // Updates use the same reader as new pages, with another key for the list.
  add_with_request(
      app, "wiki_propose_update", [](const Json& v) { return read_wiki_proposal_request(v, kProposedUpdatesKey); },
      [](const fs::path& root, const WikiProposeUpdateRequest& r) {
        return service::create_wiki_update_decision_document_for_root(root, r, Source::AiTool);
      });

  // These functions already take the root and the request in that order, so they are passed
  // without a wrapper.
  add_with_request(app, "knowledge_read_decision_document", read_decision_document_request,
                   read::read_decision_document_for_root);
  add_with_request(app, "knowledge_read_memory", read_memory_request, read::read_memory_for_root);
  add_with_request(app, "knowledge_read_wiki_page", read_wiki_page_request, read::read_wiki_page_for_root);

  add_with_request(app, "knowledge_search_memory", read_search_memory_request, search::search_memory_for_root);
  add_with_request(app, "knowledge_search_wiki", read_search_wiki_request, search::search_wiki_for_root);
  add_with_request(app, "knowledge_memory_context", read_memory_context_request, search::memory_context_for_root);
  add_with_request(app, "knowledge_context", read_knowledge_context_request, search::knowledge_context_for_root);
}

}  // namespace tavo::knowledge
