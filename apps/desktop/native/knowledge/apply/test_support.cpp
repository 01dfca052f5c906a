/*
 * Builds throwaway vaults and decision documents, makes chosen file operations fail, and runs
 * driver processes whose traces on disk are checked after a kill. The document builders write a
 * shared frontmatter and then a proposal block and a decision block per item, tied together by the
 * item's name. FaultyFileSystem asks its hook first and passes the call to the real file system if
 * the hook returns no error. For process runs, spawn_driver hands over a Child that wait_child
 * drains, closes and reaps. check_after_recovery then compares snapshots of the vault with its
 * state before the apply and with a reference result.
 */
#include "knowledge/apply/test_support.hpp"

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <set>
#include <stdexcept>

#include "knowledge/checksums.hpp"
#include "knowledge/models.hpp"
#include "knowledge/wiki.hpp"

namespace tavo::knowledge::apply::testing {
namespace {

// Both timestamps lie in 2024, before the 2026 time of ManualClock, so a time written by an apply
// can be told from the original. The custom key with its trailing comment gives a rewrite
// something extra to preserve.
std::string frontmatter(const std::string& doc_id, const std::string& target_kind) {
  return "---\n"
         "id: " + doc_id + "\n"
         "proposal_id: prop_review\n"
         "target_kind: " + target_kind + "\n"
         "request_source: ui_command\n"
         "status: pending\n"
         "created_at: 2024-05-06T07:08:09Z\n"
         "updated_at: 2024-05-06T07:08:09Z\n"
         "source_refs: []\n"
         "custom_key: kept # a comment\n"
         "---\n"
         "# Review\n\nSome prose.\n\n";
}

// The target_change_id repeats the "change_" id the document builders give the proposal, which is
// how a decision finds its proposal. The status stays pending even with an answer, as the answer
// is chosen but not yet applied.
std::string decision(const std::string& name, const std::string& answer) {
  std::string out = "```tavo-decision\n"
                    "id: decision_" + name + "\n"
                    "proposal_id: prop_review\n"
                    "target_change_id: change_" + name + "\n"
                    "question: \"Keep this?\"\n"
                    "selection_mode: single\n"
                    "required: true\n"
                    "status: pending\n";
  // With no answer the key is left out altogether instead of being written with an empty value.
  if (!answer.empty()) out += "selected_option_id: " + answer + "\n";
  out += "options:\n"
         "- id: yes\n"
         "  label: Yes\n"
         "- id: no\n"
         "  label: No\n"
         "- id: other\n"
         "  label: Other\n"
         "  requires_input: true\n";
  // The option "other" declares requires_input, so choosing it needs this text as well.
  if (answer == "other") out += "other_text: Say it differently\n";
  return out + "```\n";
}

}  // namespace

// mkdtemp replaces the X characters in place, so it needs the string's writable buffer, and the
// same string then holds the real path.
TempVault::TempVault() {
  std::string tmpl = (fs::temp_directory_path() / "tavo-apply-XXXXXX").string();
  if (!::mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
  root_ = tmpl;
}

// The error_code overload keeps a failed removal from throwing out of the destructor.
TempVault::~TempVault() {
  std::error_code ec;
  fs::remove_all(root_, ec);
}

// Goes straight to the disk and not through FaultyFileSystem, so it works while a fault is set and
// does not count as one of its calls. The temporary stream closes at the end of the statement, so
// the bytes can be read as soon as this returns.
void TempVault::write(const std::string& relative, const std::string& bytes) const {
  const fs::path p = root_ / relative;
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary | std::ios::trunc) << bytes;
}

// None means the file could not be opened; an empty file gives an empty string.
std::optional<std::string> TempVault::read(const std::string& relative) const {
  std::ifstream in(root_ / relative, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

bool TempVault::exists(const std::string& relative) const { return fs::exists(root_ / relative); }

// Directories are not recorded, so two snapshots can be equal although an empty directory was
// added or removed.
std::map<std::string, std::string> snapshot(const fs::path& root, bool include_state) {
  std::map<std::string, std::string> files;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
    const std::string rel = fs::relative(it->path(), root).generic_string();
    // The slash in the prefix matters: ".tavo/x" is left out, while a neighbour such as
    // ".tavo-notes" is kept.
    if (!include_state && (rel == ".tavo" || rel.starts_with(".tavo/"))) {
      // Keeps the iterator from descending into ".tavo" at all, so its files are not even visited.
      if (it->is_directory()) it.disable_recursion_pending();
      continue;
    }
    if (!it->is_regular_file()) continue;
    std::ifstream in(it->path(), std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    files[rel] = out.str();
  }
  return files;
}

// An item {"yes", "a"} becomes proposal change_a for memory mem_a, followed by decision_a with
// option yes selected. Items keep their order, and prose follows the last block so that a rewrite
// has text to preserve after it.
std::string memory_document(const std::vector<MemoryItemSpec>& items, const std::string& doc_id) {
  std::string out = frontmatter(doc_id, "memory");
  for (const auto& item : items) {
    out += "```tavo-memory-proposal\n"
           "id: change_" + item.name + "\n"
           "operation: create_memory\n"
           "memory:\n"
           "  id: mem_" + item.name + "\n"
           "  title: Item " + item.name + "\n"
           "  tags: [plan]\n"
           "  body: |\n"
           "    Remember " + item.name + ".\n"
           "  source_refs: []\n"
           "```\n\n" +
           decision(item.name, item.answer) + "\n";
  }
  return out + "Trailing prose.\n";
}

// Whether `expected` is set decides the operation: with a checksum the item is an update and
// carries it, without one it is a create. The path is written as given, so a test can pass one
// that still needs normalising.
std::string wiki_document(const std::vector<WikiItemSpec>& items, const std::string& doc_id) {
  std::string out = frontmatter(doc_id, "wiki");
  for (const auto& item : items) {
    out += "```tavo-wiki-proposal\n"
           "id: change_" + item.name + "\n"
           "operation: " + (item.expected ? "update_wiki_page" : "create_wiki_page") + "\n"
           "page:\n"
           "  path: " + item.path + "\n" +
           (item.expected ? "  expected_checksum: \"" + *item.expected + "\"\n" : "") +
           "  page_type: " + item.page_type + "\n"
           "  title: Page " + item.name + "\n"
           "  tags: []\n"
           "  body: About " + item.name + ".\n"
           "  source_refs: []\n"
           "```\n\n" +
           decision(item.name, item.answer) + "\n";
  }
  return out;
}

// Goes through the real serializer, so the result has the form the application itself writes. A
// status that is not recognised becomes Active without an error, so a misspelt one does not stop
// the test.
std::string wiki_page_file(const std::string& id, const std::string& title, const std::string& body,
                           const std::string& status) {
  WikiPage page;
  page.id = id;
  page.title = title;
  page.body = body;
  page.page_type = WikiPageType::Concept;
  page.status = wiki_page_status_from_string(status).value_or(WikiPageStatus::Active);
  page.created_at = "2024-01-02T03:04:05Z";
  page.updated_at = "2024-01-02T03:04:05Z";
  page.proposal_id = "prop_old";
  page.decision_document = "Knowledge/decisions/old.md";
  auto text = markdown::serialize_wiki_page(page);
  if (!text) throw std::runtime_error(text.error().message);
  return *text;
}

// The checksum covers the text passed in, not the file at `path`; tests pass an older text to act
// as an editor with a stale view.
ApplyDecisionDocumentRequest request_for(const std::string& document_text, const std::string& path) {
  return {path, markdown::sha256_checksum_bytes(document_text), std::string(kApplySource), true};
}

// Replaces any hook set before. The counter is shared through a pointer because std::function may
// copy the lambda, and because a lambda that is not mutable could not change a plain captured int.
void FaultyFileSystem::fail_nth(Op op, std::string needle, int n, int err) {
  auto count = std::make_shared<int>(0);
  fault = [op, needle = std::move(needle), n, err, count](Op o, const fs::path& p) -> std::optional<std::error_code> {
    // Calls of another kind or path are not counted. The needle may match anywhere in the path, so
    // "doc_review.json" would also match "doc_review.json.tmp".
    if (o != op || p.string().find(needle) == std::string::npos) return std::nullopt;
    // Fails one call: with n = 3, matching calls 1 and 2 pass, 3 fails, and 4 onwards pass again.
    // Code that writes a journal after the failure can therefore succeed.
    if (++*count != n) return std::nullopt;
    return std::error_code(err, std::system_category());
  };
}

// An empty std::function would throw when called, so a missing hook is answered here with no
// error.
std::optional<std::error_code> FaultyFileSystem::check(Op op, const fs::path& path) const {
  return fault ? fault(op, path) : std::nullopt;
}

// A macro because the return has to leave the calling method. The unexpected value converts to
// each IoResult type used below, whatever its success type.
#define TAVO_FAULT(op, path) \
  if (auto e = check(op, path)) return std::unexpected(*e)

IoResult<std::string> FaultyFileSystem::read(const fs::path& path) {
  TAVO_FAULT(Op::Read, path);
  auto r = RealFileSystem::read(path);
  // Changes the bytes handed to the caller and leaves the file on disk as it is.
  if (r && corrupt_read) corrupt_read(path, *r);
  return r;
}
IoResult<bool> FaultyFileSystem::exists(const fs::path& path) {
  TAVO_FAULT(Op::Exists, path);
  return RealFileSystem::exists(path);
}
IoResult<std::vector<std::string>> FaultyFileSystem::list_names(const fs::path& dir) {
  TAVO_FAULT(Op::List, dir);
  return RealFileSystem::list_names(dir);
}
IoResult<void> FaultyFileSystem::create_directories(const fs::path& path) {
  TAVO_FAULT(Op::CreateDirs, path);
  return RealFileSystem::create_directories(path);
}
IoResult<void> FaultyFileSystem::write_synced(const fs::path& path, std::string_view bytes) {
  TAVO_FAULT(Op::Write, path);
  return RealFileSystem::write_synced(path, bytes);
}
IoResult<void> FaultyFileSystem::create_exclusive(const fs::path& path) {
  TAVO_FAULT(Op::CreateExclusive, path);
  return RealFileSystem::create_exclusive(path);
}
IoResult<void> FaultyFileSystem::rename(const fs::path& from, const fs::path& to) {
  // Matched by destination, so a needle naming the document catches the moment a temporary file
  // would replace it.
  TAVO_FAULT(Op::Rename, to);
  return RealFileSystem::rename(from, to);
}
IoResult<void> FaultyFileSystem::hard_link(const fs::path& existing, const fs::path& link) {
  // Matched by the new name, not by the staged file it points to.
  TAVO_FAULT(Op::Link, link);
  return RealFileSystem::hard_link(existing, link);
}
IoResult<void> FaultyFileSystem::remove_file(const fs::path& path) {
  TAVO_FAULT(Op::Remove, path);
  return RealFileSystem::remove_file(path);
}
IoResult<void> FaultyFileSystem::remove_tree(const fs::path& path) {
  TAVO_FAULT(Op::RemoveTree, path);
  return RealFileSystem::remove_tree(path);
}
IoResult<FileStat> FaultyFileSystem::stat(const fs::path& path) {
  TAVO_FAULT(Op::Stat, path);
  return RealFileSystem::stat(path);
}

#undef TAVO_FAULT

}  // namespace tavo::knowledge::apply::testing

#include <fcntl.h>
#include <nlohmann/json.hpp>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include "knowledge/apply/journal.hpp"

namespace tavo::knowledge::apply::testing {

// Returns while the child is still running. args[0] must be the path of the program, since execve
// does not search PATH, and the caller has to pass the Child to wait_child.
Child spawn_driver(const std::vector<std::string>& args, const std::map<std::string, std::string>& env,
                   int stdin_fd) {
  int out[2];
  // Close-on-exec keeps the original pipe ends out of the started program. The copy dup2 makes on
  // descriptor 1 does not carry the flag, so standard output survives the exec.
  if (::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  // Everything the child needs is built before the fork: it only duplicates descriptors and execs.
  std::map<std::string, std::string> merged;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string_view entry(*e);
    // Splits at the first "=", so "A=b=c" gives the name A and the value "b=c".
    const auto eq = entry.find('=');
    if (eq != std::string_view::npos) merged[std::string(entry.substr(0, eq))] = std::string(entry.substr(eq + 1));
  }
  // Applied after the inherited variables so that the caller's values win, with one entry per
  // name.
  for (const auto& [k, v] : env) merged[k] = v;
  std::vector<std::string> env_text;
  for (const auto& [k, v] : merged) env_text.push_back(k + "=" + v);
  // These pointers refer into env_text, which must be complete first: growing it later could move
  // the strings and leave the pointers dangling.
  std::vector<char*> envp;
  for (auto& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  const pid_t pid = ::fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    ::dup2(out[1], 1);
    // The parent's copy of stdin_fd stays open and remains the caller's to close.
    if (stdin_fd >= 0) ::dup2(stdin_fd, 0);
    ::execve(argv[0], argv.data(), envp.data());
    ::_exit(127);
  }
  ::close(out[1]);
  // The parent's write end is closed by now. Were it open, wait_child would wait forever for the
  // end of the output.
  return {pid, out[0]};
}

// Reads to the end before waiting, because a child that fills the pipe would block and never exit
// if nobody read from it.
ProcessResult wait_child(Child child) {
  ProcessResult r;
  char buffer[4096];
  for (ssize_t n; (n = ::read(child.out_fd, buffer, sizeof buffer)) > 0;) r.out.append(buffer, static_cast<size_t>(n));
  ::close(child.out_fd);
  int status = 0;
  ::waitpid(child.pid, &status, 0);
  // Another signal than SIGKILL leaves `killed` false and the exit code at -1. An exit code of 127
  // can mean that the exec failed.
  r.killed = WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
  r.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return r;
}

ProcessResult run_driver(const std::vector<std::string>& args, const std::map<std::string, std::string>& env) {
  return wait_child(spawn_driver(args, env));
}

// Gathers every violation instead of stopping at the first, except when the envelope cannot be
// parsed. An empty result means that all checks held.
std::vector<std::string> check_after_recovery(const CrashScenario& s, const fs::path& root,
                                              const std::string& envelope_text) {
  std::vector<std::string> bad;
  const auto after = snapshot(root);
  const auto state = snapshot(root, true);
  // The last argument turns parse exceptions off, so bad text comes back as a discarded value.
  const auto envelope = nlohmann::json::parse(envelope_text, nullptr, false);
  if (envelope.is_discarded()) return {"envelope is not JSON: " + envelope_text};
  const bool ok = envelope.value("ok", false);
  const std::string code = ok ? "" : envelope["error"].value("code", "");

  // A missing file becomes none, so comparing two results also covers files that were created or
  // deleted.
  auto at = [](const std::map<std::string, std::string>& m, const std::string& k) -> std::optional<std::string> {
    auto it = m.find(k);
    return it == m.end() ? std::nullopt : std::optional<std::string>(it->second);
  };
  std::set<std::string> special(s.destinations.begin(), s.destinations.end());
  special.insert(s.document_path);
  std::set<std::string> all;
  for (const auto& [k, _] : after) all.insert(k);
  // Adds the paths from before, or a deleted file would go unnoticed. Those in ".tavo/" are
  // skipped because `after` does not hold them and they would look deleted.
  for (const auto& [k, _] : s.initial) {
    if (!k.starts_with(".tavo/")) all.insert(k);
  }
  for (const auto& path : all) {
    if (special.contains(path)) continue;
    if (at(after, path) != at(s.initial, path)) bad.push_back("changed outside the plan: " + path);
  }

  const auto doc = at(after, s.document_path);
  const bool doc_old = doc == at(s.initial, s.document_path);
  const bool doc_new = doc == at(s.reference, s.document_path);
  if (!doc_old && !doc_new) bad.push_back("document is neither the old bytes nor the new rendering");

  // A manual-cleanup refusal must leave a journal that names the path it is about.
  bool manual = false;
  if (code == "APPLY_RECOVERY_REQUIRED") {
    for (const auto& [path, text] : state) {
      if (!path.starts_with(std::string(kJournalDir))) continue;
      auto journal = journal_from_text(text);
      // A journal counts when it is in CleanupRequired and its error text contains one of the
      // destinations.
      if (!journal || journal->state != ApplyJournalState::CleanupRequired || !journal->error) continue;
      for (const auto& d : s.destinations) manual = manual || journal->error->find(d) != std::string::npos;
    }
    if (!manual) bad.push_back("recovery refused without a journal naming the path: " + envelope_text);
  }

  for (const auto& d : s.destinations) {
    const auto now = at(after, d);
    const bool planned = now == at(s.reference, d);
    const bool old = now == at(s.initial, d);
    // Holds even for a manual cleanup: the apply may stop halfway, but each destination must have
    // its old or its planned bytes.
    if (!planned && !old) bad.push_back("destination holds other bytes: " + d);
    // The document and its destinations must move together. A destination the apply creates counts
    // as old while it is absent, so a pending document beside a new file is reported by the next
    // check.
    if (!manual && doc_new && !planned) bad.push_back("document applied but destination not written: " + d);
    if (!manual && doc_old && !old) bad.push_back("document pending but destination written: " + d);
  }

  // Applied before the kill: the editor's checksum is now stale, or the document not pending.
  const bool settled = ok || ((code == "NOT_PENDING" || code == "DOCUMENT_CHANGED") && doc_new);
  if (!settled && !manual) bad.push_back("unexpected answer: " + envelope_text);
  if (ok && !doc_new) bad.push_back("success without the new document");
  // Leftovers are checked once the apply is settled; a manual refusal has to keep its journal.
  if (settled) {
    for (const auto& [path, _] : state) {
      if (path.starts_with(".tavo/")) bad.push_back("left behind: " + path);
      if (path.find(".apply-tmp") != std::string::npos) bad.push_back("left behind: " + path);
    }
  }
  return bad;
}

}  // namespace tavo::knowledge::apply::testing
