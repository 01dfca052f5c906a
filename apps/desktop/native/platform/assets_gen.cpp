// Build-time generator of the embedded asset table: walks a web build directory, compresses
// every file with Brotli and writes a C++ source holding the streams as string literals, sorted
// by key, together with the Content-Security-Policy (with the SHA-256 of each inline script of
// the page).
//
//   tavo_assets_gen <dist-dir> <out.cpp> <function-name>
#include <algorithm>
#include <brotli/encode.h>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sodium.h>
#include <sstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

[[noreturn]] void die(const std::string& msg) {
  std::fprintf(stderr, "tavo_assets_gen: %s\n", msg.c_str());
  std::exit(1);
}

std::string read_all(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  if (!in) die("cannot read " + p.string());
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

bool already_compressed(const std::string& key) {
  for (const char* ext : {".woff2", ".woff", ".png", ".jpg", ".jpeg", ".gif", ".webp", ".ico"})
    if (key.ends_with(ext)) return true;
  return false;
}

std::string compress(const std::string& data, bool quick) {
  size_t out_size = BrotliEncoderMaxCompressedSize(data.size());
  if (out_size == 0) out_size = data.size() + 1024;
  std::string out(out_size, '\0');
  const int quality = quick ? 1 : BROTLI_MAX_QUALITY;
  if (!BrotliEncoderCompress(quality, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, data.size(),
                             reinterpret_cast<const uint8_t*>(data.data()), &out_size,
                             reinterpret_cast<uint8_t*>(out.data())))
    die("brotli compression failed");
  out.resize(out_size);
  return out;
}

// Inline scripts of an HTML page (script elements without a src attribute), with line breaks
// normalised as the HTML parser does before the policy hashes them.
std::vector<std::string> inline_scripts(const std::string& html) {
  std::vector<std::string> out;
  std::string lower = html;
  std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
  size_t pos = 0;
  while ((pos = lower.find("<script", pos)) != std::string::npos) {
    const size_t tag_end = lower.find('>', pos);
    if (tag_end == std::string::npos) break;
    const std::string tag = lower.substr(pos, tag_end - pos);
    const size_t close = lower.find("</script", tag_end);
    if (close == std::string::npos) break;
    if (tag.find(" src=") == std::string::npos && tag.find("\nsrc=") == std::string::npos) {
      std::string body = html.substr(tag_end + 1, close - tag_end - 1);
      std::string norm;
      for (size_t i = 0; i < body.size(); ++i) {
        if (body[i] == '\r') {
          norm.push_back('\n');
          if (i + 1 < body.size() && body[i + 1] == '\n') ++i;
        } else {
          norm.push_back(body[i]);
        }
      }
      out.push_back(std::move(norm));
    }
    pos = close;
  }
  return out;
}

std::string sha256_base64(const std::string& s) {
  unsigned char digest[crypto_hash_sha256_BYTES];
  crypto_hash_sha256(digest, reinterpret_cast<const unsigned char*>(s.data()), s.size());
  char b64[sodium_base64_ENCODED_LEN(crypto_hash_sha256_BYTES, sodium_base64_VARIANT_ORIGINAL)];
  sodium_bin2base64(b64, sizeof b64, digest, sizeof digest, sodium_base64_VARIANT_ORIGINAL);
  return b64;
}

std::string policy(const std::vector<std::string>& scripts) {
  std::string script_src = "'self'";
  for (const auto& s : scripts) script_src += " 'sha256-" + sha256_base64(s) + "'";
  return "default-src 'self'; script-src " + script_src +
         "; style-src 'self' 'unsafe-inline'; img-src 'self' data: blob:; font-src 'self' data:; "
         "connect-src 'self'; media-src 'self' blob:; worker-src 'self' blob:; object-src 'none'; "
         "base-uri 'none'; form-action 'none'; frame-ancestors 'none'";
}

// A C++ string literal; octal escapes are always three digits so a following digit is safe.
void write_literal(std::ostream& os, const std::string& bytes) {
  os << '"';
  size_t col = 0;
  for (unsigned char c : bytes) {
    if (col >= 100) {
      os << "\"\n\"";
      col = 0;
    }
    if (c >= 0x20 && c < 0x7f && c != '"' && c != '\\' && c != '?') {
      os << static_cast<char>(c);
      col += 1;
    } else {
      char buf[5];
      std::snprintf(buf, sizeof buf, "\\%03o", c);
      os << buf;
      col += 4;
    }
  }
  os << '"';
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) die("usage: tavo_assets_gen <dist-dir> <out.cpp> <function-name>");
  if (sodium_init() < 0) die("libsodium failed to initialise");
  const fs::path root = argv[1];
  const fs::path out_path = argv[2];
  const std::string fn = argv[3];
  if (!fs::is_directory(root)) die("not a directory: " + root.string());

  struct File {
    std::string key;
    std::string stream;
  };
  std::vector<File> files;
  std::vector<std::string> scripts;
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    if (!e.is_regular_file()) continue;
    std::string key = "/" + fs::relative(e.path(), root).generic_string();
    const std::string data = read_all(e.path());
    if (key == "/index.html") scripts = inline_scripts(data);
    files.push_back({key, compress(data, already_compressed(key))});
  }
  std::sort(files.begin(), files.end(), [](const File& a, const File& b) { return a.key < b.key; });

  std::ostringstream os;
  os << "// Generated by tavo_assets_gen from the web build output; do not edit.\n"
        "#include \"platform/assets.hpp\"\n\nnamespace tavo::platform {\nnamespace {\n\n";
  for (size_t i = 0; i < files.size(); ++i) {
    os << "// " << files[i].key << "\nconstexpr char kData" << i << "[] =\n";
    write_literal(os, files[i].stream);
    os << ";\n\n";
  }
  os << "constexpr AssetEntry kEntries[] = {\n";
  for (size_t i = 0; i < files.size(); ++i) {
    os << "    {";
    write_literal(os, files[i].key);
    os << ", {kData" << i << ", " << files[i].stream.size() << "}},\n";
  }
  if (files.empty()) os << "    {{}, {}},\n";
  os << "};\n\n}  // namespace\n\nconst AssetTable& " << fn << "() {\n"
     << "  static const AssetTable table{std::span<const AssetEntry>(kEntries, " << files.size()
     << "), ";
  write_literal(os, policy(scripts));
  os << "};\n  return table;\n}\n\n}  // namespace tavo::platform\n";

  // Rewrite only on change, so an unchanged web build does not recompile the table.
  const std::string text = os.str();
  std::error_code ec;
  if (fs::exists(out_path, ec) && read_all(out_path) == text) return 0;
  std::ofstream out(out_path, std::ios::binary | std::ios::trunc);
  if (!out) die("cannot write " + out_path.string());
  out << text;
  return out.good() ? 0 : 1;
}
