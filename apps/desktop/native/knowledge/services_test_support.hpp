// Fixtures of the knowledge service tests: a temporary vault and knowledge files.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "knowledge/models.hpp"

namespace tavo::knowledge::test {

namespace fs = std::filesystem;

// A fresh directory under the system temp dir, removed with everything in it at the end.
class TempVault {
 public:
  TempVault();
  ~TempVault();
  TempVault(const TempVault&) = delete;
  TempVault& operator=(const TempVault&) = delete;

  const fs::path& root() const { return root_; }
  fs::path operator/(std::string_view rel) const { return root_ / rel; }
  void write(std::string_view rel, std::string_view content) const;  // parents created
  std::string read(std::string_view rel) const;
  bool exists(std::string_view rel) const;  // without following a final link
  void mkdir(std::string_view rel) const;
  void symlink(const fs::path& target, std::string_view rel) const;
  // Names in a directory, sorted.
  std::vector<std::string> list(std::string_view rel) const;

 private:
  fs::path root_;
};

struct MemoryFixture {
  std::string id;
  std::string title;
  std::vector<std::string> tags = {};
  std::optional<std::string> kind = std::nullopt;
  std::string body = "Body text.\n";
  std::string updated_at = "2024-05-06T07:08:09Z";
};
std::string memory_file(const MemoryFixture& fixture);

struct WikiFixture {
  std::string id;
  std::string title;
  WikiPageType page_type = WikiPageType::Concept;
  std::vector<std::string> tags = {};
  std::string body = "Body text.\n";
  std::string updated_at = "2024-05-06T07:08:09Z";
};
std::string wiki_file(const WikiFixture& fixture);

// Writes "Knowledge/memory/{id}.md".
void put_memory(const TempVault& vault, const MemoryFixture& fixture);

}  // namespace tavo::knowledge::test
