// The knowledge commands of the front end. Each resolves with the knowledge envelope; only a
// "request" that cannot be read fails at the bridge.
#pragma once

#include <string_view>
#include <array>

namespace tavo::platform {
class App;
}

namespace tavo::knowledge {

inline constexpr std::array<std::string_view, 14> kKnowledgeCommands{
    "knowledge_status",
    "knowledge_init",
    "knowledge_create_decision_document",
    "memory_propose",
    "knowledge_create_wiki_decision_document",
    "wiki_propose_page",
    "wiki_propose_update",
    "knowledge_read_decision_document",
    "knowledge_read_memory",
    "knowledge_read_wiki_page",
    "knowledge_search_memory",
    "knowledge_search_wiki",
    "knowledge_memory_context",
    "knowledge_context",
};

// Registers the commands above (asynchronous); vault::VaultState must be managed.
void register_commands(platform::App& app);

}  // namespace tavo::knowledge
