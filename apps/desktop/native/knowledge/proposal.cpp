/*
 * Turns requests to remember memories or to create or update wiki pages into normalised proposals,
 * with trimmed texts, checked limits and generated ids. Both kinds run the same course: check the
 * number of items, fill the shared head, normalise the items in order, then assign the document
 * ids. The first fault ends the work with an error that names the field, and no partial proposal
 * is returned. One time value, taken from `now`, is used for the head and for every source
 * reference.
 */
#include "knowledge/proposal.hpp"

#include <set>

#include <fmt/format.h>

#include "knowledge/checksums.hpp"
#include "knowledge/ids.hpp"
#include "knowledge/source_refs.hpp"
#include "knowledge/text.hpp"
#include "knowledge/timestamps.hpp"
#include "knowledge/wiki.hpp"

namespace tavo::knowledge::proposal {
namespace {

using IdSet = std::set<std::string, std::less<>>;

// kMaxItems and kMaxTags count entries; the other limits count characters after trimming.
constexpr std::size_t kMaxItems = 20;
constexpr std::size_t kTitleLimit = 160;
constexpr std::size_t kQuestionLimit = 160;
constexpr std::size_t kContextLimit = 10000;
constexpr std::size_t kBodyLimit = 20000;
constexpr std::size_t kKindLimit = 40;
constexpr std::size_t kOtherTextLimit = 4000;
constexpr std::size_t kTagLimit = 40;
constexpr std::size_t kMaxTags = 30;

ProposalServiceError invalid(std::string message) {
  return {KnowledgeErrorCode::InvalidArgument, std::move(message), std::nullopt};
}

// Keeps the order of the inputs and stops at the first bad one. The capture time comes from the
// caller, so all references of a proposal carry the same time.
ProposalResult<std::vector<SourceRef>> normalize_refs(const std::vector<SourceRefInput>& inputs,
                                                      std::string_view captured_at) {
  std::vector<SourceRef> refs;
  refs.reserve(inputs.size());
  for (const auto& input : inputs) {
    auto ref = markdown::normalize_source_ref(input, captured_at);
    if (!ref) return std::unexpected(to_knowledge_error(ref.error()));
    refs.push_back(std::move(*ref));
  }
  return refs;
}

// The next free id for `seed`, which then joins `taken`.
ProposalResult<std::string> take_id(KnowledgeIdPrefix prefix, std::string_view seed, IdSet& taken) {
  auto id = markdown::make_collision_free_knowledge_id(prefix, seed, taken);
  if (!id) return std::unexpected(to_knowledge_error(id.error()));
  // Recording the id is what makes the next call with the same seed yield a different one; without
  // it, two items with equal titles would share an id.
  taken.insert(*id);
  return std::move(*id);
}

// Steps shared by both kinds: time, first title, title, slug, context, references, ids.
ProposalResult<void> normalize_head(NormalizedProposalHead& head, const std::optional<std::string>& title,
                                    const std::optional<std::string>& context,
                                    const std::vector<SourceRefInput>& source_refs, std::string_view first_title,
                                    std::string_view first_field, std::string_view default_prefix,
                                    ProposalRequestSource source, std::chrono::system_clock::time_point now) {
  // Must be set before the references below, which use it as their capture time.
  head.created_at = markdown::format_utc_timestamp(now);
  head.updated_at = head.created_at;
  // The first item's title is checked even when the request has its own title, so a blank one is
  // reported ahead of faults in the title or context.
  auto first = trim_required(first_title, first_field, kTitleLimit);
  if (!first) return std::unexpected(first.error());
  if (title) {
    auto t = trim_required(*title, "title", kTitleLimit);
    if (!t) return std::unexpected(t.error());
    head.title = std::move(*t);
  } else {
    // For a first item titled "Release checklist", a memory request gets "Memory Proposal -
    // Release checklist". The limit was applied to the item title alone: with 160 characters
    // there, this prefix and separator make 178.
    head.title = fmt::format("{} - {}", default_prefix, *first);
  }
  // Built from the final title, so it has to follow both branches above.
  head.slug = markdown::slugify_title(head.title);
  auto ctx = optional_limited(context, "context", kContextLimit);
  if (!ctx) return std::unexpected(ctx.error());
  head.context = std::move(*ctx);
  auto refs = normalize_refs(source_refs, head.created_at);
  if (!refs) return std::unexpected(refs.error());
  head.source_refs = std::move(*refs);
  head.request_source = source;
  return {};
}

// Needs the title that normalize_head sets, since both ids are derived from it. The empty set
// means that the document id is not compared with ids already in use.
void assign_document_ids(NormalizedProposalHead& head) {
  head.doc_id = *markdown::make_collision_free_knowledge_id(KnowledgeIdPrefix::Document, head.title, IdSet{});
  head.proposal_id = markdown::make_collision_free_knowledge_id(KnowledgeIdPrefix::Proposal, head.title);
  head.status = "pending";
}

}  // namespace

std::string_view to_string(WikiOperation operation) {
  return operation == WikiOperation::Create ? kCreateWikiPage : kUpdateWikiPage;
}

// The limit is measured after trimming, so surrounding whitespace never makes a value too long. A
// blank value is an error here, unlike in optional_limited.
ProposalResult<std::string> trim_required(std::string_view value, std::string_view field, std::size_t limit) {
  const std::string_view trimmed = text::trim(value);
  if (trimmed.empty()) return std::unexpected(invalid(fmt::format("{} is empty", field)));
  if (text::char_count(trimmed) > limit) return std::unexpected(invalid(fmt::format("{} is too long", field)));
  return std::string(trimmed);
}

ProposalResult<std::optional<std::string>> optional_limited(const std::optional<std::string>& value,
                                                            std::string_view field, std::size_t limit) {
  if (!value) return std::optional<std::string>();
  const std::string_view trimmed = text::trim(*value);
  // Blank text counts as absent, so callers can treat an empty input box like a missing field.
  if (trimmed.empty()) return std::optional<std::string>();
  if (text::char_count(trimmed) > limit) return std::unexpected(invalid(fmt::format("{} is too long", field)));
  return std::optional<std::string>(trimmed);
}

ProposalResult<std::vector<std::string>> normalize_tags(const std::vector<std::string>& tags, std::string_view field) {
  std::vector<std::string> out;
  for (const auto& tag : tags) {
    const std::string_view trimmed = text::trim(tag);
    // Blank tags are dropped before the count is checked: 31 entries of which one is blank leave
    // 30 and pass. Repeated tags are kept, and each of them counts.
    if (trimmed.empty()) continue;
    if (text::char_count(trimmed) > kTagLimit) {
      return std::unexpected(invalid(fmt::format("{} contains a tag that is too long", field)));
    }
    out.emplace_back(trimmed);
  }
  if (out.size() > kMaxTags) return std::unexpected(invalid(fmt::format("{} contains too many tags", field)));
  return out;
}

// Completes a decision that may be missing in part or in whole. An explicit choice wins over the
// request's default selection, and `field` is the prefix for error messages.
ProposalResult<NormalizedDecisionDraft> normalize_decision(const std::optional<ProposedDecisionInput>& decision,
                                                           ProposalDefaultSelection default_selection,
                                                           std::string_view field, std::string_view default_question) {
  NormalizedDecisionDraft draft;
  // A missing question takes the default, but one that is given and blank is an error, because
  // trim_required does not accept empty text.
  if (decision && decision->question) {
    auto q = trim_required(*decision->question, fmt::format("{}.question", field), kQuestionLimit);
    if (!q) return std::unexpected(q.error());
    draft.question = std::move(*q);
  } else {
    draft.question = default_question;
  }
  if (decision && decision->selected_option_id) {
    draft.selected_option_id = decision->selected_option_id;
  } else if (default_selection == ProposalDefaultSelection::Yes) {
    // With a default other than Yes and no explicit choice, the draft keeps its initial selection.
    draft.selected_option_id = DecisionOptionId::Yes;
  }
  auto other = optional_limited(decision ? decision->other_text : std::nullopt, fmt::format("{}.other_text", field),
                                kOtherTextLimit);
  if (!other) return std::unexpected(other.error());
  draft.other_text = std::move(*other);
  return draft;
}

// Memory requests have their own loop, because their items carry a kind and an optional suggested
// id, while wiki items carry a path and a checksum.
ProposalResult<NormalizedProposal> normalize_request(const CreateDecisionDocumentRequest& request,
                                                     ProposalRequestSource source,
                                                     std::chrono::system_clock::time_point now) {
  const auto& items = request.proposed_memories;
  // Has to come first: items.front() below needs at least one item.
  if (items.empty()) return std::unexpected(invalid("proposed_memories must contain at least one item"));
  if (items.size() > kMaxItems) return std::unexpected(invalid("proposed_memories contains too many items"));

  NormalizedProposal proposal;
  if (auto r = normalize_head(proposal, request.title, request.context, request.source_refs, items.front().title,
                              "proposed_memories[0].title", "Memory Proposal", source, now);
      !r) {
    return std::unexpected(r.error());
  }

  // These sets start empty for each request, so they keep ids distinct within one proposal and say
  // nothing about records already stored. Each kind of id has its own set.
  IdSet memory_ids, change_ids, decision_ids;
  for (std::size_t i = 0; i < items.size(); ++i) {
    const auto& item = items[i];
    // Builds the field name for messages, such as "proposed_memories[2].title" for the third item.
    const auto path = [&](std::string_view key) { return fmt::format("proposed_memories[{}].{}", i, key); };
    NormalizedProposedMemory m;
    auto title = trim_required(item.title, path("title"), kTitleLimit);
    if (!title) return std::unexpected(title.error());
    m.title = std::move(*title);
    auto body = trim_required(item.body, path("body"), kBodyLimit);
    if (!body) return std::unexpected(body.error());
    m.body = std::move(*body);
    auto kind = optional_limited(item.kind, path("kind"), kKindLimit);
    if (!kind) return std::unexpected(kind.error());
    m.kind = std::move(*kind);
    auto tags = normalize_tags(item.tags, path("tags"));
    if (!tags) return std::unexpected(tags.error());
    m.tags = std::move(*tags);
    auto refs = normalize_refs(item.source_refs, proposal.created_at);
    if (!refs) return std::unexpected(refs.error());
    m.source_refs = std::move(*refs);

    // A suggested id is a seed like the title, not a final value: the id that results may differ,
    // for example when an earlier item already took it.
    auto id = take_id(KnowledgeIdPrefix::Memory, item.suggested_id ? *item.suggested_id : m.title, memory_ids);
    if (!id) return std::unexpected(id.error());
    m.id = std::move(*id);
    // Change and decision ids are seeded from the title even when the item suggests its own id.
    auto change = take_id(KnowledgeIdPrefix::Change, m.title, change_ids);
    if (!change) return std::unexpected(change.error());
    m.change_id = std::move(*change);
    auto decision_id = take_id(KnowledgeIdPrefix::Decision, m.title, decision_ids);
    if (!decision_id) return std::unexpected(decision_id.error());
    m.decision_id = std::move(*decision_id);

    auto decision = normalize_decision(item.decision, request.default_selection, path("decision"),
                                       "Remember this memory?");
    if (!decision) return std::unexpected(decision.error());
    m.decision = std::move(*decision);
    proposal.memories.push_back(std::move(m));
  }
  assign_document_ids(proposal);
  return proposal;
}

// Serves both wiki operations. `operation` selects the checksum rule, the wording and the id
// seeds, and `list_key` is the name that error messages give to the item list.
ProposalResult<NormalizedWikiProposal> normalize_wiki_request_parts(
    const std::optional<std::string>& title, const std::optional<std::string>& context,
    const std::vector<SourceRefInput>& source_refs, const std::vector<ProposedWikiPageInput>& items,
    ProposalDefaultSelection default_selection, WikiOperation operation, ProposalRequestSource source,
    std::chrono::system_clock::time_point now, std::string_view list_key) {
  // As with memories, the empty check protects the items.front() call below.
  if (items.empty()) return std::unexpected(invalid(fmt::format("{} must contain at least one item", list_key)));
  if (items.size() > kMaxItems) return std::unexpected(invalid(fmt::format("{} contains too many items", list_key)));

  const bool update = operation == WikiOperation::Update;
  NormalizedWikiProposal proposal;
  proposal.operation = operation;
  if (auto r = normalize_head(proposal, title, context, source_refs, items.front().title,
                              fmt::format("{}[0].title", list_key),
                              update ? "Wiki Update Proposal" : "Wiki Proposal", source, now);
      !r) {
    return std::unexpected(r.error());
  }

  IdSet paths, change_ids, decision_ids;
  for (std::size_t i = 0; i < items.size(); ++i) {
    const auto& item = items[i];
    const auto path = [&](std::string_view key) { return fmt::format("{}[{}].{}", list_key, i, key); };
    NormalizedProposedWikiPage p;
    auto page_path = markdown::validate_wiki_page_path(item.path, path("path"));
    if (!page_path) return std::unexpected(to_knowledge_error(page_path.error()));
    // Compares the validated form, in which backslashes have become slashes, so two spellings of
    // one page count as duplicates. A repeated path is an error, whereas a repeated title merely
    // leads to another id.
    if (!paths.insert(*page_path).second) return std::unexpected(invalid(fmt::format("{} is duplicated", path("path"))));
    p.path = std::move(*page_path);

    // An update must state the checksum it expects, and a create must not have one. Passing the
    // wrong form fails instead of being ignored.
    if (update) {
      if (!item.expected_checksum) {
        return std::unexpected(
            invalid(fmt::format("{} is required for update_wiki_page", path("expected_checksum"))));
      }
      // Checks the form of the checksum; nothing is compared with a stored page at this point.
      if (auto c = markdown::validate_sha256_checksum(*item.expected_checksum, path("expected_checksum")); !c) {
        return std::unexpected(to_knowledge_error(c.error()));
      }
      p.expected_checksum = item.expected_checksum;
    } else if (item.expected_checksum) {
      return std::unexpected(
          invalid(fmt::format("{} is not allowed for create_wiki_page", path("expected_checksum"))));
    }

    auto t = trim_required(item.title, path("title"), kTitleLimit);
    if (!t) return std::unexpected(t.error());
    p.title = std::move(*t);
    auto body = trim_required(item.body, path("body"), kBodyLimit);
    if (!body) return std::unexpected(body.error());
    p.body = std::move(*body);
    auto tags = normalize_tags(item.tags, path("tags"));
    if (!tags) return std::unexpected(tags.error());
    p.tags = std::move(*tags);
    auto refs = normalize_refs(item.source_refs, proposal.created_at);
    if (!refs) return std::unexpected(refs.error());
    p.source_refs = std::move(*refs);

    // The operation is part of the seed, so the change and decision ids reflect what is done to
    // the page as well as its title. It uses the trimmed title and so must follow the title check.
    const std::string seed = fmt::format("{} {}", to_string(operation), p.title);
    auto change = take_id(KnowledgeIdPrefix::Change, seed, change_ids);
    if (!change) return std::unexpected(change.error());
    p.change_id = std::move(*change);
    auto decision_id = take_id(KnowledgeIdPrefix::Decision, seed, decision_ids);
    if (!decision_id) return std::unexpected(decision_id.error());
    p.decision_id = std::move(*decision_id);

    // The default question depends on the operation; a question in the item's own decision
    // replaces it.
    auto decision = normalize_decision(item.decision, default_selection, path("decision"),
                                       update ? "Update this wiki page?" : "Create this wiki page?");
    if (!decision) return std::unexpected(decision.error());
    p.decision = std::move(*decision);
    p.page_type = item.page_type;
    proposal.pages.push_back(std::move(p));
  }
  // Runs after the loop, so a request that fails on one of its items never gets document ids or
  // the "pending" status.
  assign_document_ids(proposal);
  return proposal;
}

}  // namespace tavo::knowledge::proposal
