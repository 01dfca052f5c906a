/*
 * Drives the knowledge service against throwaway vaults: setting up and inspecting the directory
 * tree, the document write lock, publication of composed documents, and the request pipelines.
 * Most tests arrange files or links in a vault, call one service function, then check both the
 * answer and what is left on disk. Publication is given a fixed time and a document built by the
 * real normalise and render steps, so expected paths can be spelled out. The last tests fork child
 * processes, which share only the vault and pipes with the parent, to check that locking holds
 * between processes.
 */
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <nlohmann/json.hpp>

#include "knowledge/checksums.hpp"
#include "knowledge/proposal.hpp"
#include "knowledge/service.hpp"
#include "knowledge/services_test_support.hpp"

namespace tavo::knowledge::service {
namespace {

using namespace std::chrono;
using test::TempVault;

// The time of day shows up as T070809Z in every expected document path below, so changing it means
// changing those literals too.
const system_clock::time_point kNow = sys_days{2024y / 5 / 6} + 7h + 8min + 9s;
constexpr std::string_view kDecisions = "Knowledge/decisions";

// The iterator pair picks the range constructor, which builds one string from each view.
std::vector<std::string> all_dirs() { return {kRequiredDirs.begin(), kRequiredDirs.end()}; }

// A composed memory document for `title`.
proposal::RenderedDecisionDocument composed(std::string title, std::string* slug = nullptr) {
  // Takes the same two steps as a real request, normalise then render, with the time pinned to
  // kNow. `slug` receives the normalised slug, which publication takes as a separate argument.
  CreateDecisionDocumentRequest r;
  r.title = title;
  r.proposed_memories.push_back({});
  r.proposed_memories[0].title = "Item";
  r.proposed_memories[0].body = "Body";
  auto p = proposal::normalize_request(r, ProposalRequestSource::UiCommand, kNow);
  if (slug) *slug = p->slug;
  return *proposal::render_decision_document(*p);
}

// A second run must create nothing and report the same status, so initialisation can be repeated
// freely.
TEST(KnowledgeInit, CreatesWhatIsMissingInListOrder) {
  TempVault v;
  auto first = knowledge_init_for_root(v.root());
  ASSERT_TRUE(first) << first.error().message;
  EXPECT_EQ(first->created_dirs, all_dirs());
  EXPECT_TRUE(first->status.initialized);

  auto again = knowledge_init_for_root(v.root());
  ASSERT_TRUE(again);
  EXPECT_TRUE(again->created_dirs.empty());
  EXPECT_EQ(again->status, first->status);

  TempVault partial;
  // `.tavo` itself is not a required entry, so having it does not shorten the expected list. The
  // next call also makes the parents of concepts, which leaves 14 - 3 = 11 directories to create.
  partial.mkdir(".tavo");
  partial.mkdir("Knowledge/wiki/concepts");
  auto some = knowledge_init_for_root(partial.root());
  ASSERT_TRUE(some);
  std::vector<std::string> expected;
  for (auto d : kRequiredDirs) {
    if (d != "Knowledge" && d != "Knowledge/wiki" && d != "Knowledge/wiki/concepts") expected.emplace_back(d);
  }
  EXPECT_EQ(some->created_dirs, expected);
}

// A link to a directory inside the vault satisfies the requirement: it is reported as existing and
// stays out of created_dirs.
TEST(KnowledgeInit, SymlinksCountAsWhatTheyNameInsideTheVault) {
  TempVault v;
  v.mkdir("elsewhere/memory");
  v.mkdir("Knowledge");
  v.symlink(v / "elsewhere/memory", "Knowledge/memory");
  auto r = knowledge_init_for_root(v.root());
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_TRUE(r->status.memory_dir_exists);
  EXPECT_EQ(std::count(r->created_dirs.begin(), r->created_dirs.end(), "Knowledge/memory"), 0);
}

// One refusal: `arrange` spoils a fresh vault, and `code` and `message` are the exact error
// expected from initialisation.
struct InitFailure {
  std::string name;
  std::function<void(const TempVault&)> arrange;
  KnowledgeErrorCode code;
  std::string message;
};

// Inspection has to finish for the whole list before the first directory is made. With the link at
// .tavo/knowledge, for instance, a version that created as it inspected would leave a Knowledge
// directory behind, and the listing would show it.
TEST(KnowledgeInit, RefusalsLeaveTheDiskAlone) {
  TempVault outside;
  // When .tavo itself is the link, the message names .tavo/knowledge, because that is the first
  // required entry reached through it.
  const InitFailure cases[] = {
      {"file at wiki", [](auto& v) { v.write("Knowledge/wiki", "x"); }, KnowledgeErrorCode::AlreadyExists,
       "Required Knowledge directory path exists as a file: Knowledge/wiki"},
      {"file at root", [](auto& v) { v.write("Knowledge", "x"); }, KnowledgeErrorCode::AlreadyExists,
       "Required Knowledge directory path exists as a file: Knowledge"},
      {"link to a file",
       [](auto& v) {
         v.write("notes.md", "x");
         v.symlink(v / "notes.md", ".tavo/knowledge");
       },
       KnowledgeErrorCode::AlreadyExists, "Required Knowledge directory path exists as a file: .tavo/knowledge"},
      {"link out of the vault", [&](auto& v) { v.symlink(outside.root(), "Knowledge"); },
       KnowledgeErrorCode::UnsafePath, "Knowledge path resolves outside the vault: Knowledge"},
      {"hidden tree out of the vault", [&](auto& v) { v.symlink(outside.root(), ".tavo"); },
       KnowledgeErrorCode::UnsafePath, "Knowledge path resolves outside the vault: .tavo/knowledge"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempVault v;
    c.arrange(v);
    // Only top-level names are compared; the contents of deeper directories are not.
    const auto before = v.list("");
    auto r = knowledge_init_for_root(v.root());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code, c.code);
    EXPECT_EQ(r.error().message, c.message);
    EXPECT_EQ(v.list(""), before);
    EXPECT_TRUE(outside.list("").empty());
  }
}

// Inspection follows the link, finds nothing there and lets the entry pass as missing. Creating
// the directory then fails because the link itself occupies the name, and the link's target must
// not come into being either.
TEST(KnowledgeInit, DanglingLinkFailsAtCreation) {
  TempVault v;
  v.mkdir("Knowledge");
  v.symlink(v / "missing", "Knowledge/memory");
  auto r = knowledge_init_for_root(v.root());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code, KnowledgeErrorCode::IoError);
  EXPECT_EQ(r.error().message, "Failed to create Knowledge/memory: File exists (os error 17)");
  EXPECT_FALSE(v.exists("missing"));
}

TEST(KnowledgeStatus, ReportsWithoutChanging) {
  TempVault v;
  auto empty = knowledge_status_for_root(v.root());
  ASSERT_TRUE(empty);
  EXPECT_EQ(*empty, KnowledgeStatusResult{});
  EXPECT_TRUE(v.list("").empty());

  // These five, with the Knowledge parent that mkdir adds, are enough for `initialized`, though
  // initialisation creates fourteen.
  for (auto d : {"Knowledge/memory", "Knowledge/proposals", "Knowledge/decisions", "Knowledge/wiki", ".tavo/knowledge"})
    v.mkdir(d);
  auto done = knowledge_status_for_root(v.root());
  ASSERT_TRUE(done);
  EXPECT_TRUE(done->initialized);  // wiki and hidden subdirectories are not examined

  // Status answers differently from initialisation here: looking below a regular file gives the
  // system's own error, not the AlreadyExists refusal.
  TempVault file;
  file.write("Knowledge", "x");
  auto refused = knowledge_status_for_root(file.root());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code, KnowledgeErrorCode::IoError);
  EXPECT_EQ(refused.error().message, "Not a directory (os error 20)");
}

TEST(DocumentWriteLock, NamedByThePathHashAndExclusive) {
  TempVault v;
  const std::string doc = "Knowledge/decisions/2024-05-06T070809Z-notes.md";
  {
    // The vault starts empty, so acquiring must also create the lock directory. The inner scope
    // ends the lock's life, letting the last check see that its destructor removed the file.
    auto lock = DocumentWriteLock::acquire(v.root(), doc);
    ASSERT_TRUE(lock) << lock.error().message;
    EXPECT_EQ(v.list(kDocumentWriteLockDir), std::vector<std::string>{markdown::sha256_hex(doc) + ".lock"});
    auto second = DocumentWriteLock::acquire(v.root(), doc);
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error().code, KnowledgeErrorCode::ApplyInProgress);
    EXPECT_EQ(second.error().message, "Decision document write is already in progress");
  }
  EXPECT_TRUE(v.list(kDocumentWriteLockDir).empty());
}

TEST(CaseInsensitiveExists, FoldsAsciiOnly) {
  TempVault v;
  v.write("dir/Goals.md", "x");
  v.write("dir/Äpfel.md", "x");
  struct Case {
    std::string path;
    bool exists;
  };
  // goals.MD matches since both names fold to goals.md, while goal.md shows that a near match is
  // not enough. Ä and ä stay distinct because only ASCII is folded, and a missing parent directory
  // answers false, not an error.
  const Case cases[] = {{"dir/Goals.md", true},  {"dir/goals.MD", true},  {"dir/goal.md", false},
                        {"dir/äpfel.md", false}, {"none/goals.md", false}};
  for (const auto& c : cases) {
    auto r = exact_or_case_insensitive_exists(v / c.path);
    ASSERT_TRUE(r) << c.path;
    EXPECT_EQ(*r, c.exists) << c.path;
  }
}

TEST(Publish, WritesTheFirstFreeCandidate) {
  TempVault v;
  std::string slug;
  const auto doc = composed("Goals", &slug);
  ASSERT_EQ(slug, "goals");
  // Differs from the first candidate only in capitals, yet counts as taken, so publication moves
  // on to the -2 name.
  v.write("Knowledge/decisions/2024-05-06T070809Z-GOALS.md", "taken");
  auto r = publish_decision_document(v.root(), doc, slug, kNow);
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->path, "Knowledge/decisions/2024-05-06T070809Z-goals-2.md");
  EXPECT_EQ(r->doc_id, "doc_goals");
  EXPECT_EQ(r->title, "Goals");
  EXPECT_TRUE(r->created && r->should_open);
  EXPECT_EQ(v.read(r->path), doc.markdown);
  EXPECT_TRUE(v.list(kDocumentWriteLockDir).empty());

  // The stem stays within 80 characters: with the plain name taken, the slug is cut to 78 to make
  // room for the two characters of "-2".
  const std::string long_slug(80, 's');
  v.write("Knowledge/decisions/2024-05-06T070809Z-" + long_slug + ".md", "taken");
  auto second = publish_decision_document(v.root(), doc, long_slug, kNow);
  ASSERT_TRUE(second);
  EXPECT_EQ(second->path, "Knowledge/decisions/2024-05-06T070809Z-" + std::string(78, 's') + "-2.md");
}

TEST(Publish, GivesUpAfterAHundredCandidates) {
  TempVault v;
  const auto doc = composed("Goals");
  v.write("Knowledge/decisions/2024-05-06T070809Z-goals.md", "");
  // With the unnumbered file above, numbers 2 to 100 make 1 + 99 = 100 taken names, which is the
  // whole supply of candidates.
  for (int n = 2; n <= 100; ++n) v.write("Knowledge/decisions/2024-05-06T070809Z-goals-" + std::to_string(n) + ".md", "");
  auto r = publish_decision_document(v.root(), doc, "goals", kNow);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code, KnowledgeErrorCode::AlreadyExists);
  EXPECT_EQ(r.error().message, "No available decision document path after 100 attempts");
  EXPECT_TRUE(v.list(kDocumentWriteLockDir).empty());
}

// A lock file blocks its path even when no process holds it, and the refusal ends the attempt
// without trying -2.
TEST(Publish, LeftoverLockRefusesOnlyItsPath) {
  TempVault v;
  const auto doc = composed("Goals");
  const std::string first = "Knowledge/decisions/2024-05-06T070809Z-goals.md";
  v.write(std::string(kDocumentWriteLockDir) + "/" + document_write_lock_name(first), "");
  auto refused = publish_decision_document(v.root(), doc, "goals", kNow);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code, KnowledgeErrorCode::ApplyInProgress);
  EXPECT_FALSE(v.exists(first));
  // One second later the candidate path is different, and so is the hash that names its lock, so
  // the leftover file no longer matters.
  auto later = publish_decision_document(v.root(), doc, "goals", kNow + 1s);
  ASSERT_TRUE(later);
  EXPECT_EQ(later->path, "Knowledge/decisions/2024-05-06T070810Z-goals.md");
}

// The check works both ways: `extra` has a block in its text that the records lack, and `dropped`
// has one in its text that was removed from the records. Both must be refused before the decisions
// directory is even created.
TEST(Publish, RefusesATextThatDoesNotReadBackAsComposed) {
  TempVault v;
  auto doc = composed("Goals");
  auto extra = doc;
  extra.markdown += "```tavo-decision\nid: decision_x\n```\n";
  auto dropped = doc;
  dropped.blocks.pop_back();
  for (const auto* d : {&extra, &dropped}) {
    auto r = publish_decision_document(v.root(), *d, "goals", kNow);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code, KnowledgeErrorCode::ValidationFailed);
  }
  EXPECT_FALSE(v.exists("Knowledge/decisions"));
}

// Both places publication writes to are covered, the document directory and the lock directory. A
// link out of the vault at either one must stop it before anything lands outside.
TEST(Publish, NoWriteLeavesTheVaultThroughALink) {
  TempVault outside;
  for (std::string link : {"Knowledge/decisions", ".tavo/knowledge/document-write-lock"}) {
    SCOPED_TRACE(link);
    TempVault v;
    v.symlink(outside.root(), link);
    auto r = publish_decision_document(v.root(), composed("Goals"), "goals", kNow);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code, KnowledgeErrorCode::UnsafePath);
    EXPECT_TRUE(outside.list("").empty());
  }
  // A link that stays inside the vault is followed.
  TempVault v;
  v.mkdir("archive/decisions");
  v.symlink(v / "archive/decisions", "Knowledge/decisions");
  auto r = publish_decision_document(v.root(), composed("Goals"), "goals", kNow);
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(v.list("archive/decisions").size(), 1u);
}

// Builds a request with one item for both wiki pipelines; the update calls pass a checksum and the
// creation call passes none.
WikiProposalRequest wiki_request(std::string path, std::optional<std::string> checksum) {
  WikiProposalRequest r;
  r.items.push_back({});
  r.items[0].path = std::move(path);
  r.items[0].title = "Graphs";
  r.items[0].body = "Body";
  r.items[0].expected_checksum = std::move(checksum);
  return r;
}

// The same lookup serves opposite demands: Graphs.md on disk answers for graphs.md, which lets the
// update through and refuses the creation. Error messages repeat the path as requested, not as
// spelled on disk.
TEST(Pipelines, WikiPageChecksIgnoreAsciiCase) {
  TempVault v;
  v.write("Knowledge/wiki/Graphs.md", "x");
  const std::string sum = "sha256:" + std::string(64, '0');
  auto update = create_wiki_update_decision_document_for_root(v.root(), wiki_request("Knowledge/wiki/graphs.md", sum),
                                                              ProposalRequestSource::AiTool);
  ASSERT_TRUE(update) << update.error().message;
  auto create = create_wiki_decision_document_for_root(v.root(), wiki_request("Knowledge/wiki/graphs.md", {}),
                                                       ProposalRequestSource::AiTool);
  ASSERT_FALSE(create);
  EXPECT_EQ(create.error().code, KnowledgeErrorCode::AlreadyExists);
  EXPECT_EQ(create.error().message, "Wiki page already exists: Knowledge/wiki/graphs.md");
  auto missing = create_wiki_update_decision_document_for_root(
      v.root(), wiki_request("Knowledge/wiki/none.md", sum), ProposalRequestSource::AiTool);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().code, KnowledgeErrorCode::InvalidArgument);
  EXPECT_EQ(missing.error().message, "Wiki page does not exist: Knowledge/wiki/none.md");
}

// The tree is set up before the request is checked, so even an empty request leaves an initialised
// vault.
TEST(Pipelines, RefusedRequestStillCreatesTheTree) {
  TempVault v;
  auto r = create_decision_document_for_root(v.root(), CreateDecisionDocumentRequest{}, ProposalRequestSource::AiTool);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "proposed_memories must contain at least one item");
  auto status = knowledge_status_for_root(v.root());
  ASSERT_TRUE(status);
  EXPECT_TRUE(status->initialized);
}

// Runs `work` in a child process and answers what it wrote to the pipe.
struct Child {
  // Reaped by finish(), which must be called once for each child.
  pid_t pid;
  // Read end of the child's result pipe, closed by finish().
  int out;
};

// The child works on a copy of the parent's memory, so a failed expectation inside `work` would
// not reach the parent; report through the returned text. It leaves with _exit so that its copy of
// the TempVault is never destroyed, which would delete the directory under the parent. The parent
// must close its write end, or finish() would never see the end of the pipe.
template <class F>
Child spawn(F work) {
  int fds[2];
  if (::pipe(fds) != 0) std::abort();
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    const std::string text = work();
    (void)!::write(fds[1], text.data(), text.size());
    ::_exit(0);
  }
  ::close(fds[1]);
  return {pid, fds[0]};
}

// Reads to the end before waiting. The other way round, a child with more text than the pipe can
// hold would block in write while the parent blocked in waitpid.
std::string finish(Child c) {
  std::string out;
  char buf[512];
  ssize_t n;
  while ((n = ::read(c.out, buf, sizeof buf)) > 0) out.append(buf, static_cast<std::size_t>(n));
  ::close(c.out);
  int status = 0;
  ::waitpid(c.pid, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  return out;
}

// Flattens a result to text that can cross a pipe: "ok " and the path, or the error code alone.
std::string outcome(const ServiceResult<CreateDecisionDocumentResult>& r) {
  return r ? "ok " + r->path : std::string(to_string(r.error().code));
}

// One process holds the candidate's lock mid-publication: the other is refused at once, then
// moves on to the next candidate once the first has written.
TEST(PublishAcrossProcesses, HeldLockRefusesTheOther) {
  TempVault v;
  const auto doc = composed("Goals");
  const std::string first = "Knowledge/decisions/2024-05-06T070809Z-goals.md";
  // `held` tells the parent that the lock is taken; `go` tells the holder to write and finish.
  int go[2], held[2];
  ASSERT_EQ(::pipe(go), 0);
  ASSERT_EQ(::pipe(held), 0);
  // Writes with write_exclusive_verified because publishing would ask for the lock this process
  // already holds. The lock is released when the lambda returns, before the result is sent, so
  // reading "written" means the lock file is gone.
  Child holder = spawn([&] {
    auto lock = DocumentWriteLock::acquire(v.root(), first);
    (void)!::write(held[1], "h", 1);
    char c;
    (void)!::read(go[0], &c, 1);
    auto w = write_exclusive_verified(v.root(), first, doc.markdown);
    return std::string(lock && w ? "written" : "failed");
  });
  char c;
  // Without this wait the second process could run before the lock exists and publish the first
  // candidate itself.
  ASSERT_EQ(::read(held[0], &c, 1), 1);
  Child other = spawn([&] { return outcome(publish_decision_document(v.root(), doc, "goals", kNow)); });
  // Must be collected before the go byte is sent, so that the refusal happens while the lock is
  // still held.
  EXPECT_EQ(finish(other), "APPLY_IN_PROGRESS");
  ASSERT_EQ(::write(go[1], "g", 1), 1);
  EXPECT_EQ(finish(holder), "written");
  for (int fd : {go[0], go[1], held[0], held[1]}) ::close(fd);

  // Same title and second, but now the first path exists and is unlocked, so the next candidate is
  // used.
  EXPECT_EQ(outcome(publish_decision_document(v.root(), doc, "goals", kNow)),
            "ok Knowledge/decisions/2024-05-06T070809Z-goals-2.md");
  EXPECT_EQ(v.read(first), doc.markdown);
  EXPECT_TRUE(v.list(kDocumentWriteLockDir).empty());
}

// Two processes racing on the same title and second: each either publishes a whole document
// or is refused as in progress; nothing is half-written and no lock stays.
TEST(PublishAcrossProcesses, RaceLeavesOnlyWholeDocuments) {
  std::string slug;
  const auto doc = composed("Goals", &slug);
  // How the two processes interleave varies from run to run; several rounds, each in a fresh
  // vault, give different orders a chance to occur.
  for (int round = 0; round < 10; ++round) {
    TempVault v;
    int go[2];
    ASSERT_EQ(::pipe(go), 0);
    // Blocks on the pipe first, so neither racer publishes until both have been forked.
    auto racer = [&] {
      char c;
      (void)!::read(go[0], &c, 1);
      return outcome(publish_decision_document(v.root(), doc, slug, kNow));
    };
    Child a = spawn(racer), b = spawn(racer);
    // Two bytes, one for each racer's single-byte read.
    ASSERT_EQ(::write(go[1], "gg", 2), 2);
    const std::string ra = finish(a), rb = finish(b);
    ::close(go[0]);
    ::close(go[1]);
    int ok = 0;
    for (const auto& r : {ra, rb}) {
      if (r.starts_with("ok ")) {
        ++ok;
        EXPECT_EQ(v.read(r.substr(3)), doc.markdown);
      } else {
        EXPECT_EQ(r, "APPLY_IN_PROGRESS");
      }
    }
    // A racer is refused only while the other holds the lock, so at least one must succeed. If
    // both do, the later one found the first file and took another name.
    EXPECT_GE(ok, 1);
    if (ok == 2) {
      EXPECT_NE(ra, rb);
    }
    // One file for each success also proves that a refused racer left none behind.
    EXPECT_EQ(v.list(kDecisions).size(), static_cast<std::size_t>(ok));
    EXPECT_TRUE(v.list(kDocumentWriteLockDir).empty());
  }
}

}  // namespace
}  // namespace tavo::knowledge::service
