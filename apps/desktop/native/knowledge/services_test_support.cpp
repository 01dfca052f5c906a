/*
 * Provides temporary vault directories and ready-made knowledge files for tests. Fixtures are
 * turned into text by the module's own serializers, so tests read files in the real format, and
 * put_memory combines the two by storing such a text in a vault. Failed setup throws, while
 * lookups answer empty or false for what is not there.
 */
#include "knowledge/services_test_support.hpp"

#include <stdlib.h>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "knowledge/memory.hpp"
#include "knowledge/wiki.hpp"

namespace tavo::knowledge::test {

// mkdtemp replaces the X characters in place, so the template must be a writable buffer, and it
// holds the real path afterwards.
TempVault::TempVault() {
  std::string tmpl = (fs::temp_directory_path() / "tavo-knowledge-XXXXXX").string();
  if (!::mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
  root_ = tmpl;
}

// The error code overload keeps the destructor from throwing. Links are removed without being
// followed, so a vault linked from this one keeps its contents.
TempVault::~TempVault() {
  std::error_code ec;
  fs::remove_all(root_, ec);
}

void TempVault::write(std::string_view rel, std::string_view content) const {
  const fs::path p = root_ / rel;
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << content;
}

// A missing file reads as an empty string; use exists() to tell the two apart.
std::string TempVault::read(std::string_view rel) const {
  std::ifstream in(root_ / rel, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// A dangling link counts as existing, and a failed lookup as absent.
bool TempVault::exists(std::string_view rel) const {
  std::error_code ec;
  return fs::exists(fs::symlink_status(root_ / rel, ec));
}

void TempVault::mkdir(std::string_view rel) const { fs::create_directories(root_ / rel); }

// The target need not exist. A relative one would be resolved from the link's own directory, so
// pass an absolute path.
void TempVault::symlink(const fs::path& target, std::string_view rel) const {
  fs::create_directories((root_ / rel).parent_path());
  fs::create_symlink(target, root_ / rel);
}

// One level only; an empty `rel` lists the root. A missing directory gives an empty list, like an
// empty one.
std::vector<std::string> TempVault::list(std::string_view rel) const {
  std::vector<std::string> names;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(root_ / rel, ec)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// Throws with the field and message when the serializer refuses the fixture, so a bad fixture
// fails loudly.
std::string memory_file(const MemoryFixture& fixture) {
  MemoryItem item;
  item.id = fixture.id;
  item.kind = fixture.kind;
  item.title = fixture.title;
  item.tags = fixture.tags;
  item.created_at = "2024-01-01T00:00:00Z";
  item.updated_at = fixture.updated_at;
  item.proposal_id = "prop_fixture";
  item.decision_document = "Knowledge/decisions/fixture.md";
  item.body = fixture.body;
  auto text = markdown::serialize_memory_item(item);
  if (!text) throw std::runtime_error(text.error().field + ": " + text.error().message);
  return *text;
}

std::string wiki_file(const WikiFixture& fixture) {
  WikiPage page;
  page.id = fixture.id;
  page.page_type = fixture.page_type;
  page.title = fixture.title;
  page.tags = fixture.tags;
  page.created_at = "2024-01-01T00:00:00Z";
  page.updated_at = fixture.updated_at;
  page.proposal_id = "prop_fixture";
  page.decision_document = "Knowledge/decisions/fixture.md";
  page.body = fixture.body;
  auto text = markdown::serialize_wiki_page(page);
  if (!text) throw std::runtime_error(text.error().field + ": " + text.error().message);
  return *text;
}

// The id is both file name and record id, so a second fixture with the same id replaces the first.
void put_memory(const TempVault& vault, const MemoryFixture& fixture) {
  vault.write("Knowledge/memory/" + fixture.id + ".md", memory_file(fixture));
}

}  // namespace tavo::knowledge::test
