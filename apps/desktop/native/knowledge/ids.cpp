/*
 * Builds and checks ids made of a prefix, an underscore and a body, and turns titles into slugs.
 * Both sides use the same prefix table and length limit, and ids and slugs share one word-cleaning
 * routine. The generators clean the seed before they cut it, so the ids they return pass the
 * checks here.
 */
#include "knowledge/ids.hpp"

#include <array>

#include "knowledge/text.hpp"

namespace tavo::knowledge {

namespace {
// Indexed by KnowledgeIdPrefix, so the order must follow that enum. No entry may contain an
// underscore, because is_valid_knowledge_id splits at the first one.
constexpr std::array<std::string_view, 6> kPrefixTexts{"mem", "wiki", "prop", "change", "decision", "doc"};
}

std::string_view prefix_text(KnowledgeIdPrefix prefix) { return kPrefixTexts[static_cast<std::size_t>(prefix)]; }

}  // namespace tavo::knowledge

namespace tavo::knowledge::markdown {
namespace {

bool is_lower_alnum(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }
bool is_ascii_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }

// Lower-cased ASCII letters and digits; every run of anything else becomes one separator,
// never leading; trailing separators removed.
std::string collapse_words(std::string_view s, char separator) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    const char c = s[i];
    if (is_ascii_alpha(c)) {
      // Setting bit 0x20 turns 'A' (0x41) into 'a' (0x61) and leaves lower case alone; it holds
      // for letters only, hence the test above.
      out += static_cast<char>(c | 0x20);
      ++i;
    } else if (is_ascii_digit(c)) {
      out += c;
      ++i;
    } else {
      if (!out.empty() && out.back() != separator) out += separator;
      // Steps over a whole decoded character, so the bytes of a multi-byte one are not looked at
      // singly.
      i += text::decode_at(s, i).length;
    }
  }
  while (!out.empty() && out.back() == separator) out.pop_back();
  return out;
}

}  // namespace

bool valid_id_body(std::string_view body) {
  // Emptiness is tested first because front() on an empty view is undefined.
  if (body.empty() || body.size() > kMaxIdBodyChars || !is_lower_alnum(body.front())) return false;
  for (char c : body) {
    if (!is_lower_alnum(c) && c != '_') return false;
  }
  return true;
}

bool is_valid_knowledge_id(std::string_view id) {
  // Splitting at the first underscore lets the body hold more: "decision_a_b" gives "decision" and
  // "a_b".
  const auto underscore = id.find('_');
  if (underscore == std::string_view::npos) return false;
  const auto prefix = id.substr(0, underscore);
  bool known = false;
  for (auto p : kPrefixTexts) known = known || p == prefix;
  return known && valid_id_body(id.substr(underscore + 1));
}

std::expected<void, KnowledgeModelError> validate_prefixed_id(std::string_view id, KnowledgeIdPrefix prefix,
                                                              std::string_view field) {
  const auto p = prefix_text(prefix);
  // The strict size comparison keeps id[p.size()] in range; a bare "mem" fails before index 3 is
  // read.
  if (id.size() > p.size() && id.starts_with(p) && id[p.size()] == '_' && valid_id_body(id.substr(p.size() + 1))) {
    return {};
  }
  return std::unexpected(KnowledgeModelError::make(std::string(field), "Invalid Knowledge id"));
}

std::string sanitize_id_body(std::string_view seed) {
  // Strips at most one prefix, and case counts: "wiki_mem_a" leaves "mem_a".
  for (auto p : kPrefixTexts) {
    if (seed.size() > p.size() && seed.starts_with(p) && seed[p.size()] == '_') {
      seed.remove_prefix(p.size() + 1);
      break;
    }
  }
  std::string body = collapse_words(seed, '_');
  if (body.empty()) body = "memory";
  // Only ASCII is left by now, so cutting by bytes cannot split a character.
  if (body.size() > kMaxIdBodyChars) body.resize(kMaxIdBodyChars);
  return body;
}

std::expected<std::string, KnowledgeModelError> make_collision_free_knowledge_id(
    KnowledgeIdPrefix prefix, std::string_view seed, const std::set<std::string, std::less<>>& taken) {
  const std::string body = sanitize_id_body(seed);
  for (int n = 1; n <= 100; ++n) {
    const std::string suffix = n == 1 ? std::string() : "_" + std::to_string(n);
    std::string candidate(prefix_text(prefix));
    candidate += '_';
    // The body gives way to the suffix: 80 characters with "_2" keep 78. The longest suffix,
    // "_100", takes 4, so the subtraction cannot wrap.
    candidate += std::string_view(body).substr(0, kMaxIdBodyChars - suffix.size());
    candidate += suffix;
    if (!taken.contains(candidate)) return candidate;
  }
  return std::unexpected(KnowledgeModelError::make("id", "No collision-free Knowledge id is available"));
}

// Has no set to test against, so uniqueness is left to the caller.
std::string make_collision_free_knowledge_id(KnowledgeIdPrefix prefix, std::string_view seed) {
  std::string id(prefix_text(prefix));
  id += '_';
  id += sanitize_id_body(seed);
  return id;
}

// The "-" between words is not allowed in an id body, so a slug of several words cannot serve as
// one.
std::string slugify_title(std::string_view title) {
  std::string slug = collapse_words(title, '-');
  if (slug.empty()) slug = "memory-proposal";
  if (slug.size() > kMaxIdBodyChars) slug.resize(kMaxIdBodyChars);
  return slug;
}

}  // namespace tavo::knowledge::markdown
