/*
 * Connects the application's command names to SearchState. Each handler decodes its arguments from
 * the call, looks up the SearchState that the app manages, and turns the result into a reply: a
 * JSON value, a failure with the error's text, or finished JSON text for the graph. The state must
 * therefore be managed by the app before a command is invoked. Handlers keep nothing of their own
 * between calls.
 */
#include "search/commands.hpp"

#include <nlohmann/json.hpp>

#include "platform/app.hpp"
#include "common/result.hpp"
#include "platform/args.hpp"
#include "search/mod.hpp"

namespace tavo::platform {

// Lets platform::arg read this type from a call. A specialization has to stand in the template's
// namespace and ahead of its first use, which is why both come before the handlers.
template <>
struct Decode<search::IndexerConfig> {
  static std::expected<search::IndexerConfig, std::string> from(const Json& v) { return search::read_indexer_config(v); }
};

template <>
struct Decode<search::AdvancedQueryRequest> {
  static std::expected<search::AdvancedQueryRequest, std::string> from(const Json& v) {
    return search::read_advanced_query_request(v);
  }
};

}  // namespace tavo::platform

namespace tavo::search {

namespace {

using platform::Call;
using platform::Exec;
using platform::Reply;

// For results that may fail: the error's text becomes a failed reply, and a value is converted
// through the to_json of its type, so T needs one.
template <class T>
Reply reply(std::expected<T, std::string> r) {
  if (!r) return platform::fail(std::move(r.error()));
  Json out = *r;
  return out;
}

}  // namespace

void register_commands(platform::App& app) {
  app.add_command("search_get_status", Exec::Async, [](const Call& call) -> Reply {
    Json out = call.app().state<SearchState>().get_status();
    return out;
  });
  app.add_command("search_get_debug_status", Exec::Async, [](const Call& call) -> Reply {
    Json out = call.app().state<SearchState>().get_debug_status();
    return out;
  });
  app.add_command("search_get_config", Exec::Async, [](const Call& call) -> Reply {
    Json out = call.app().state<SearchState>().get_config();
    return out;
  });
  app.add_command("search_set_config", Exec::Async, [](const Call& call) -> Reply {
    // A config that can't be decoded ends the handler here, before the state is touched.
    TAVO_TRY(auto config, platform::arg<IndexerConfig>(call, "config"));
    if (auto r = call.app().state<SearchState>().set_config(config); !r) return platform::fail(std::move(r.error()));
    // Success without data is a JSON null.
    return Json(nullptr);
  });
  app.add_command("search_request_rebuild", Exec::Async, [](const Call& call) -> Reply {
    // The reply says that the rebuild was requested, not how it ended; that is for the status
    // commands to tell.
    call.app().state<SearchState>().request_rebuild_with_reason(kReasonManualRebuild);
    return Json(nullptr);
  });
  app.add_command("search_query_simple", Exec::Async, [](const Call& call) -> Reply {
    TAVO_TRY(auto query, platform::arg<std::string>(call, "query"));
    TAVO_TRY(auto max, platform::opt_arg<uint64_t>(call, "maxResults"));
    // Without maxResults the caller gets at most 20 results.
    return reply(call.app().state<SearchState>().query_simple(query, max.value_or(20)));
  });
  app.add_command("search_query_advanced", Exec::Async, [](const Call& call) -> Reply {
    TAVO_TRY(auto request, platform::arg<AdvancedQueryRequest>(call, "request"));
    return reply(call.app().state<SearchState>().query_advanced(request));
  });
  app.add_command("search_resolve_wikilink", Exec::Async, [](const Call& call) -> Reply {
    TAVO_TRY(auto source, platform::path_arg(call, "sourcePath"));
    TAVO_TRY(auto target, platform::arg<std::string>(call, "rawTarget"));
    return reply(call.app().state<SearchState>().resolve_wikilink(source, target));
  });
  app.add_command("search_get_graph_snapshot", Exec::Async, [](const Call& call) -> Reply {
    // Megabytes for a large vault: the result goes out as its kept text, without a tree or a copy.
    auto graph = call.app().state<SearchState>().get_graph_snapshot_text();
    if (!graph) return platform::fail(std::move(graph.error()));
    // Handing over the text skips the tree that the other handlers build, so readers of this reply
    // must take its text and not expect a JSON value in it.
    return Reply::of_text(std::move(*graph));
  });
}

}  // namespace tavo::search
