// The command from request to envelope, on real files.
#include <gtest/gtest.h>

#include <future>

#include "knowledge/apply/apply.hpp"
#include "knowledge/apply/journal.hpp"
#include "knowledge/apply/test_support.hpp"
#include "knowledge/checksums.hpp"
#include "knowledge/decision_parser.hpp"
#include "knowledge/memory.hpp"

namespace tavo::knowledge::apply {
namespace {

using namespace testing;
using Json = nlohmann::ordered_json;

// GoogleTest builds a new fixture for each test, so each one starts with its own vault and
// environment.
struct ApplyTest : ::testing::Test {
  TempVault vault;
  TestEnv t;
  // The text last stored by put; apply() builds its default request from it, so the expected
  // checksum matches the file unless a test changes one of them.
  std::string doc;

  void put(std::string text) {
    doc = std::move(text);
    vault.write(kDocPath, doc);
  }
  ApplyResult apply(std::optional<ApplyDecisionDocumentRequest> request = std::nullopt) {
    return apply_decision_document_for_root(t.env(), vault.root(), request.value_or(request_for(doc)));
  }
  // Dereferences without checking, so it may be called only while the document exists and parses.
  decision_document::ParsedDecisionDocument saved() {
    return *decision_document::parse_decision_document(*vault.read(kDocPath));
  }
  // Nothing of the engine's own is left under .tavo/knowledge.
  void expect_no_leftovers() {
    for (const auto& [path, _] : snapshot(vault.root(), true)) {
      EXPECT_FALSE(path.starts_with(".tavo/")) << path;
      // Catches temporary files beside their destinations, which the .tavo/ check above would
      // miss.
      EXPECT_EQ(path.find(".apply-tmp"), std::string::npos) << path;
    }
  }
};

TEST_F(ApplyTest, MemoryApplyWritesItemsAndRecordsEveryOutcome) {
  // The four answers cover the three kinds of outcome: yes commits, no rejects and other asks for
  // a revision. Mixing them is what makes the overall status partially applied.
  put(memory_document({{"yes", "alpha"}, {"no", "beta"}, {"other", "gamma"}, {"yes", "delta"}}));
  auto r = apply();
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->doc_id, "doc_review");
  EXPECT_EQ(r->status, ApplyDecisionDocumentStatus::PartiallyApplied);
  // The paths come in document order and contain only the two items answered yes.
  EXPECT_EQ(r->committed_memory_paths,
            (std::vector<std::string>{"Knowledge/memory/mem_alpha.md", "Knowledge/memory/mem_delta.md"}));
  EXPECT_EQ(r->rejected_decision_ids, std::vector<std::string>{"decision_beta"});
  EXPECT_EQ(r->needs_revision_decision_ids, std::vector<std::string>{"decision_gamma"});
  EXPECT_FALSE(r->journal_cleanup_required);

  auto item = markdown::parse_memory_item(*vault.read("Knowledge/memory/mem_alpha.md"));
  ASSERT_TRUE(item);
  // The same time is expected in the item, in the document's updated_at and in each decision's
  // resolved_at, which shows that one timestamp serves the whole apply.
  EXPECT_EQ(item->created_at, "2026-03-14T09:15:02Z");
  EXPECT_EQ(item->decision_document, kDocPath);
  EXPECT_EQ(item->proposal_id, "prop_review");
  EXPECT_FALSE(vault.exists("Knowledge/memory/mem_beta.md"));

  const auto d = saved();
  EXPECT_EQ(d.frontmatter.known.status, "partially_applied");
  EXPECT_EQ(d.frontmatter.known.updated_at, "2026-03-14T09:15:02Z");
  std::vector<std::string> statuses;
  for (const auto& b : d.blocks) {
    // decision() gives null for blocks of other kinds, which are skipped, so the list holds
    // decisions only, in document order.
    if (const auto* dec = b.decision()) {
      statuses.push_back(dec->status);
      EXPECT_EQ(dec->resolved_at, "2026-03-14T09:15:02Z");
    }
  }
  EXPECT_EQ(statuses, (std::vector<std::string>{"committed", "rejected", "needs_revision", "committed"}));
  // A frontmatter key that the engine does not know must survive the rewrite.
  EXPECT_NE(vault.read(kDocPath)->find("custom_key: kept"), std::string::npos);
  expect_no_leftovers();
}

TEST_F(ApplyTest, ZeroWriteDocumentsUseNoJournal) {
  // Rejections alone settle the document as applied, while a single "other" makes it need
  // revision, even beside a rejection.
  const struct {
    std::vector<MemoryItemSpec> items;
    ApplyDecisionDocumentStatus status;
  } cases[] = {
      {{{"no", "a"}, {"no", "b"}}, ApplyDecisionDocumentStatus::Applied},
      {{{"other", "a"}, {"no", "b"}}, ApplyDecisionDocumentStatus::NeedsRevision},
  };
  // Both rounds share one vault; put overwrites the document that the previous round applied, so
  // it is pending again.
  for (const auto& c : cases) {
    put(memory_document(c.items));
    std::vector<fs::path> writes;
    // The fault hook serves as a recorder: returning nullopt lets the operation go ahead. It is
    // set again each round because it refers to that round's vector.
    t.fs.fault = [&](FaultyFileSystem::Op op, const fs::path& p) -> std::optional<std::error_code> {
      if (op == FaultyFileSystem::Op::Write) writes.push_back(p);
      return std::nullopt;
    };
    auto r = apply();
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(r->status, c.status);
    EXPECT_TRUE(r->committed_memory_paths.empty());
    // ASSERT is needed here because the next line indexes the first element. A journal or an item
    // file would show up as a second write.
    ASSERT_EQ(writes.size(), 1u);  // the document's temporary file only
    EXPECT_EQ(writes[0].filename(), ".2026-03-14T091502Z-review.md.apply-tmp");
    EXPECT_FALSE(vault.exists("Knowledge/memory"));
    expect_no_leftovers();
  }
}

// Each case breaks one thing in an otherwise valid request and expects the exact code and message.
TEST_F(ApplyTest, RequestAndDocumentChecksRefuseBeforeWriting) {
  put(memory_document({{"yes", "a"}}));
  const auto ok = request_for(doc);
  // Works on a copy of the valid request, so one case cannot affect the next.
  auto with = [&](auto change) {
    auto r = ok;
    change(r);
    return r;
  };
  // The two bad checksums have the right length, 7 characters for "sha256:" plus 64 digits makes
  // 71, so the length cannot be what fails. The last one is well formed but belongs to other
  // bytes, so it passes the form check and is refused only after the document has been read under
  // the locks.
  const struct {
    ApplyDecisionDocumentRequest request;
    KnowledgeErrorCode code;
    std::string message;
  } cases[] = {
      {with([](auto& r) { r.source = "editor_document_apply "; }), KnowledgeErrorCode::ValidationFailed,
       "Unsupported decision document apply source"},
      {with([](auto& r) { r.expected_checksum = "sha256:" + std::string(64, 'A'); }),
       KnowledgeErrorCode::ValidationFailed, "Checksum hex must be lowercase"},
      {with([](auto& r) { r.expected_checksum = std::string(71, 'a'); }), KnowledgeErrorCode::ValidationFailed,
       "Invalid checksum prefix"},
      {with([](auto& r) { r.path = "knowledge/decisions/x.md"; }), KnowledgeErrorCode::ValidationFailed,
       "Decision document path must be under Knowledge/decisions/"},
      {with([](auto& r) { r.path = "Knowledge/decisions/../x.md"; }), KnowledgeErrorCode::ValidationFailed,
       "Path contains a dot segment"},
      {with([](auto& r) { r.path = "Knowledge/decisions/missing.md"; }), KnowledgeErrorCode::IoError,
       "No such file or directory (os error 2)"},
      {with([](auto& r) { r.expected_checksum = markdown::sha256_checksum_bytes("other"); }),
       KnowledgeErrorCode::DocumentChanged, "Decision document changed before apply"},
  };
  const auto before = snapshot(vault.root(), true);
  for (const auto& c : cases) {
    auto r = apply(c.request);
    ASSERT_FALSE(r) << c.message;
    EXPECT_EQ(r.error().code, c.code) << c.message;
    EXPECT_EQ(r.error().message, c.message);
    EXPECT_FALSE(r.error().details);
  }
  // Lock directories may now exist; no lock file or other file does.
  EXPECT_EQ(snapshot(vault.root(), true), before);
}

TEST_F(ApplyTest, DocumentLevelRefusals) {
  // The requests are built from these same texts, so the checksum matches and the refusal comes
  // from the content of the document.
  const struct {
    std::string text;
    KnowledgeErrorCode code;
    std::string message;
  } cases[] = {
      {[] {
         auto d = memory_document({{"yes", "a"}});
         // "status: pending" is 15 characters long, so the replacement covers exactly that text.
         d.replace(d.find("status: pending"), 15, "status: applied");
         return d;
       }(),
       KnowledgeErrorCode::NotPending, "Decision document is not pending"},
      {memory_document({{"Yes", "a"}}), KnowledgeErrorCode::ValidationFailed, "Unknown selected option id: Yes"},
      {memory_document({{"", "a"}}), KnowledgeErrorCode::ValidationFailed,
       "Required decision is missing selected_option_id"},
      // The id names lock, journal and staging paths: it is checked right after parsing.
      {memory_document({{"yes", "a"}}, "doc_../../escape"), KnowledgeErrorCode::ValidationFailed,
       "Invalid document id"},
  };
  for (const auto& c : cases) {
    put(c.text);
    auto r = apply();
    ASSERT_FALSE(r) << c.message;
    EXPECT_EQ(r.error().code, c.code);
    EXPECT_EQ(r.error().message, c.message);
    // The document must be byte for byte what was put, with no status or time recorded by the
    // refused apply.
    EXPECT_EQ(*vault.read(kDocPath), c.text);
    expect_no_leftovers();
  }
}

// A folder on the way to any file the engine writes (destinations, the document, locks,
// journal, staging) that is a link leading out of the vault refuses the apply before anything
// is written, inside or outside.
TEST(ApplyPaths, LinkedFoldersLeavingTheVaultAreRefusedBeforeAnyWrite) {
  // The page has to exist with known bytes, because the update case names their checksum; the
  // create case gives only a destination.
  const auto page = wiki_page_file("wiki_old", "Old", "Old text.\n");
  const auto memory_doc = memory_document({{"yes", "a"}});
  const auto create_doc = wiki_document({{"yes", "a", "Knowledge/wiki/concepts/A.md"}});
  const auto update_doc = wiki_document({{"yes", "u", "Knowledge/wiki/Old.md", markdown::sha256_checksum_bytes(page)}});
  // The shown path is the one whose check fails first. With .tavo itself linked, that is the apply
  // lock folder, the first of the engine's folders to be checked. The "missing" case makes a
  // dangling link, which must be refused as well although its target does not exist.
  const struct {
    std::string link;    // the vault folder that is a link
    std::string target;  // below the outside directory; "missing" names nothing
    std::string document;
    std::string shown;
  } cases[] = {
      {"Knowledge/memory", "", memory_doc, "Knowledge/memory/mem_a.md"},
      {"Knowledge/memory", "missing", memory_doc, "Knowledge/memory/mem_a.md"},
      {"Knowledge/wiki", "", create_doc, "Knowledge/wiki/concepts/A.md"},
      {"Knowledge/wiki/concepts", "", create_doc, "Knowledge/wiki/concepts/A.md"},
      {"Knowledge/wiki", "", update_doc, "Knowledge/wiki/Old.md"},
      {"Knowledge/decisions", "", memory_doc, kDocPath},
      {".tavo", "", memory_doc, ".tavo/knowledge/apply-lock"},
      {".tavo/knowledge/apply-journal", "", memory_doc, ".tavo/knowledge/apply-journal"},
      {".tavo/knowledge/apply-tmp", "", memory_doc, ".tavo/knowledge/apply-tmp/doc_review"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.link + " -> " + c.target);
    TempVault vault;
    TempVault outside;
    // Only the parent is created, since the last component has to be free for the link.
    fs::create_directories((vault.root() / c.link).parent_path());
    fs::create_directory_symlink(outside.root() / c.target, vault.root() / c.link);
    // These writes go through the link where it lies on their path, so the page or the document
    // may land in the outside folder. The snapshots are therefore taken after them.
    vault.write("Knowledge/wiki/Old.md", page);
    vault.write(kDocPath, c.document);
    const auto inside_before = snapshot(vault.root(), true);
    const auto outside_before = snapshot(outside.root(), true);
    TestEnv t;
    auto r = apply_decision_document_for_root(t.env(), vault.root(), request_for(c.document));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code, KnowledgeErrorCode::UnsafePath);
    EXPECT_EQ(r.error().message, "Knowledge path resolves outside the vault: " + c.shown);
    // Both sides are compared, so a refusal that came only after creating a file on either side
    // would fail here.
    EXPECT_EQ(snapshot(vault.root(), true), inside_before);
    EXPECT_EQ(snapshot(outside.root(), true), outside_before);
  }

  // A link that stays inside the vault is followed.
  TempVault vault;
  fs::create_directories(vault.root() / "Archive/memory");
  fs::create_directories(vault.root() / "Knowledge");
  // A relative target is resolved from the folder holding the link, so from Knowledge/ this leads
  // to Archive/memory in the vault root.
  fs::create_directory_symlink("../Archive/memory", vault.root() / "Knowledge/memory");
  vault.write(kDocPath, memory_doc);
  TestEnv t;
  auto r = apply_decision_document_for_root(t.env(), vault.root(), request_for(memory_doc));
  ASSERT_TRUE(r) << r.error().message;
  // Looks in the real folder, which shows that the write went through the link and did not replace
  // it.
  EXPECT_TRUE(vault.exists("Archive/memory/mem_a.md"));
}

TEST_F(ApplyTest, ResultPathIsTheNormalisedPathAndSharesItsWriteLock) {
  put(memory_document({{"no", "a"}}));
  // Outer spaces and backslashes are normalised away, which leaves exactly kDocPath.
  auto request = request_for(doc, " Knowledge\\decisions\\2026-03-14T091502Z-review.md ");
  // A write lock held for the normalised form refuses the other spelling.
  const fs::path lock_dir = vault.root() / ".tavo/knowledge/document-write-lock";
  fs::create_directories(lock_dir);
  // The lock file is named by the hash of the normalised path, so this one stands for another
  // writer holding the same document.
  const auto lock = lock_dir / (markdown::sha256_hex(kDocPath) + ".lock");
  // vault.write takes a path relative to the vault, hence the conversion.
  vault.write(fs::relative(lock, vault.root()).string(), "");
  // The lock file was created just now in real time, so the test clock is moved to the same moment
  // to keep the lock from looking old.
  t.clock.t = std::chrono::system_clock::now();
  auto busy = apply(request);
  ASSERT_FALSE(busy);
  EXPECT_EQ(busy.error().code, KnowledgeErrorCode::ApplyInProgress);
  EXPECT_EQ(busy.error().message, "Decision document write is already in progress");
  // The apply lock is taken before the write lock, so it has to be given back when the second one
  // is refused.
  EXPECT_FALSE(fs::exists(vault.root() / ".tavo/knowledge/apply-lock/doc_review.lock"));
  fs::remove(lock);
  // The same request passes once the lock is gone, so the spelling of the path was not what
  // refused it.
  auto r = apply(request);
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->path, kDocPath);
}

TEST_F(ApplyTest, MalformedJournalBlocksTheDocument) {
  put(memory_document({{"yes", "a"}}));
  // An empty object is valid JSON but lacks what a journal needs, so the failure comes from its
  // content and not from its syntax.
  vault.write(".tavo/knowledge/apply-journal/doc_review.json", "{}");
  // The second round shows that the first refusal did not discard the journal: the document stays
  // blocked instead of being applied on a retry.
  for (int i = 0; i < 2; ++i) {
    auto r = apply();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code, KnowledgeErrorCode::ValidationFailed);
    EXPECT_TRUE(r.error().message.starts_with("Malformed apply journal: ")) << r.error().message;
  }
  EXPECT_EQ(*vault.read(kDocPath), doc);
  // The error is returned while both locks are held, so this checks that the apply lock is
  // released on that way out.
  EXPECT_FALSE(fs::exists(vault.root() / ".tavo/knowledge/apply-lock/doc_review.lock"));
}

TEST_F(ApplyTest, CommandEnvelopeNotifiesSearchAndTurnsRefusalsIntoWarnings) {
  put(memory_document({{"yes", "a"}, {"yes", "b"}}));
  std::vector<std::string> notified;
  ApplyServices services;
  services.vault_root = [&]() -> std::expected<std::string, std::string> { return vault.root().string(); };
  // Accepts the first item and refuses the second, so the test sees that one refusal neither fails
  // the apply nor hides the other notice.
  services.notify_written = [&](const std::string& path, std::string_view source) -> std::expected<void, std::string> {
    EXPECT_EQ(source, "knowledge-apply");
    notified.push_back(path);
    if (path.ends_with("mem_b.md")) return std::unexpected("Failed to enqueue index job: closed");
    return {};
  };
  const Json envelope = run_apply_command(t.env(), services, request_for(doc));
  ASSERT_EQ(envelope.at("ok"), true) << envelope.dump();
  // The ordered JSON type keeps insertion order, so this fixes "ok" as the first key of the
  // envelope.
  EXPECT_EQ(envelope.begin().key(), "ok");
  EXPECT_EQ(notified, (std::vector<std::string>{"Knowledge/memory/mem_a.md", "Knowledge/memory/mem_b.md"}));
  EXPECT_EQ(envelope.at("value").at("warnings"), Json::array({"Failed to enqueue index job: closed"}));

  // The root lookup fails before the document is looked at, so it does not matter that the
  // document has already been applied.
  services.vault_root = []() -> std::expected<std::string, std::string> {
    return std::unexpected("No vault is currently open");
  };
  // Comparing the whole dump also fixes the key order and the absence of a details field.
  EXPECT_EQ(run_apply_command(t.env(), services, request_for(doc)).dump(),
            R"({"ok":false,"error":{"code":"IO_ERROR","message":"No vault is currently open"}})");
}

}  // namespace
}  // namespace tavo::knowledge::apply

#include "platform/app.hpp"

namespace tavo::knowledge::apply {
namespace {

TEST(ApplyCommand, RefusesUnreadableRequestsAtTheBridgeAndAnswersTheEnvelopeOtherwise) {
  platform::App app;
  TempVault vault;
  // The null second member leaves notify_written empty, so the command runs without search
  // notices.
  register_commands(app, ApplyServices{[&]() -> std::expected<std::string, std::string> { return vault.root().string(); },
                                       nullptr});
  // Makes the call synchronous. The callback refers to the local promise, which stays alive
  // because get() blocks until the reply is there.
  auto call = [&](Json args) {
    std::promise<platform::Reply> reply;
    app.invoke("main", std::string(kCommandName), std::move(args), [&](platform::Reply r) { reply.set_value(r); });
    return reply.get_future().get();
  };
  // The unknown field is refused while the arguments are read, so the caller gets an error reply
  // and not an envelope.
  auto extra = call(Json::parse(R"({"request":{"path":"p","expected_checksum":"c","source":"s","force":1}})"));
  ASSERT_FALSE(extra);
  EXPECT_TRUE(extra.error().get<std::string>().starts_with(
      "invalid args `request` for command `knowledge_apply_decision_document`: unknown field `force`"));
  Json nul = Json::parse(R"({"request":{"expected_checksum":"c","source":"s"}})");
  // The explicit length keeps the embedded zero byte: 21 characters up to "a", the zero, and ".md"
  // make 25. Without it the string would end at "a".
  nul["request"]["path"] = std::string("Knowledge/decisions/a\0.md", 25);
  EXPECT_FALSE(call(nul));
  EXPECT_FALSE(call(Json::object()));
  // A body failure still resolves the call.
  auto body = call(Json::parse(R"({"request":{"path":"p","expected_checksum":"c","source":"s"}})"));
  // The reply itself succeeds and the failure sits inside the envelope, unlike the argument errors
  // above, which fail the reply.
  ASSERT_TRUE(body);
  EXPECT_EQ(body->dump(),
            R"({"ok":false,"error":{"code":"VALIDATION_FAILED","message":"Unsupported decision document apply source"}})");
}

}  // namespace
}  // namespace tavo::knowledge::apply
