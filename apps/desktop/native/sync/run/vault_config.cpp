/*
 * Reads, checks and writes the sync settings a vault keeps in `.tavo/sync.json`. Reading goes from
 * raw bytes through a parse that refuses repeated keys, then a version probe, then the
 * field-by-field record, and ends with checks across fields; a missing file is an empty optional
 * and not an error. Writing trims the ids, derives the names of the credential store entries from
 * them and replaces the file atomically. Resetting uses the vault id in the file to remove that
 * vault's credentials, and only then deletes the file.
 */
#include "sync/run/vault_config.hpp"

#include <fmt/format.h>
#include <sys/stat.h>
#include <unicode/uchar.h>
#include <unicode/utf8.h>
#include <unistd.h>

#include <cerrno>
#include <nlohmann/json.hpp>
#include <unordered_set>
#include <vector>

#include "common/fs.hpp"
#include "common/json_read.hpp"
#include "common/os_error.hpp"
#include "common/result.hpp"
#include "common/utf8.hpp"
#include "platform/args.hpp"
#include "sync/base/json_read.hpp"
#include "sync/keys/keys.hpp"

namespace tavo::sync {

namespace {

// The code point at `i` (advanced past it), or -1 for an invalid sequence.
UChar32 next_cp(std::string_view s, size_t& i) {
  // U8_NEXT reads a byte before it checks anything, so `i` must lie inside the text. ICU counts in
  // int32_t, which limits the text to less than 2^31 bytes.
  UChar32 c;
  int32_t idx = static_cast<int32_t>(i);
  U8_NEXT(s.data(), idx, static_cast<int32_t>(s.size()), c);
  i = static_cast<size_t>(idx);
  return c;
}

// The sign check keeps an invalid sequence from counting as white space, so trimming treats it as
// content and leaves it in place.
bool is_ws(UChar32 c) { return c >= 0 && u_hasBinaryProperty(c, UCHAR_WHITE_SPACE); }

}  // namespace

// Goes by code points, so multi-byte spaces such as U+00A0 are trimmed too. For "  a b " the first
// loop stops with begin at 2; the second moves end to 3 after "a" and to 5 after "b", which gives
// "a b".
std::string trim_white_space(std::string_view text) {
  size_t begin = 0;
  while (begin < text.size()) {
    size_t next = begin;
    if (!is_ws(next_cp(text, next))) break;
    begin = next;
  }
  // Starting end at begin makes text of nothing but white space come out empty.
  size_t end = begin, i = begin;
  while (i < text.size()) {
    const UChar32 c = next_cp(text, i);
    if (!is_ws(c)) end = i;
  }
  return std::string(text.substr(begin, end - begin));
}

bool is_blank_text(std::string_view text) { return trim_white_space(text).empty(); }

std::filesystem::path sync_config_path(const std::filesystem::path& root) { return root / ".tavo" / "sync.json"; }

namespace {

// Gives a plain message the same kind of error as a failed parse.
SyncError ser(std::string message) { return SyncError::from_json(message); }

// One JSON value with every object's keys unique ("duplicate field `{}`" otherwise).
SyncResult<Json> parse_unique(std::string_view text) {
  // One set of keys for each object still open, innermost last. The same name at different depths
  // is therefore fine, as in {"a":{"a":1}}, while {"a":1,"a":2} is reported. The check is needed
  // because the parser itself accepts a repeated key without complaint.
  std::vector<std::unordered_set<std::string>> seen;
  std::optional<std::string> repeated;
  auto cb = [&](int, Json::parse_event_t ev, Json& parsed) {
    switch (ev) {
      case Json::parse_event_t::object_start: seen.emplace_back(); break;
      case Json::parse_event_t::object_end:
        if (!seen.empty()) seen.pop_back();
        break;
      case Json::parse_event_t::key:
        if (!seen.empty() && !seen.back().insert(parsed.get<std::string>()).second && !repeated)
          repeated = parsed.get<std::string>();
        break;
      default: break;
    }
    // Returning false would drop the value from the result; the callback only observes.
    return true;
  };
  // Checked on the text, before any nested value is built.
  if (json_text_too_deep(text)) return std::unexpected(ser(json_too_deep_text()));
  Json value;
  try {
    value = Json::parse(text.begin(), text.end(), cb);
  } catch (const std::exception& e) {
    return std::unexpected(SyncError::from_json(e));
  }
  // Looked at only after the whole text has parsed, so a syntax error takes precedence over a
  // repeated key.
  if (repeated) return std::unexpected(ser(fmt::format("duplicate field `{}`", *repeated)));
  return value;
}

json_read::Document doc_of(const Json& v) { return json_read::Document{v, {}}; }

// The readers address fields by their position in these tables: 0 is schemaVersion, 11 is
// updatedAtMs. Inserting or moving a name means changing the index lists and every numbered read
// that goes with the table.
constexpr std::string_view kFileNames[] = {"schemaVersion", "vaultId",     "accountKeyId", "remoteWorkspaceId",
                                           "workspaceName", "deviceId",    "deviceName",   "enabled",
                                           "rememberWorkspaceKey", "secure", "status",     "updatedAtMs"};
constexpr std::string_view kSecureNames[] = {"accountRootKeyAccount", "accountRecoveryPhraseAccount",
                                             "workspaceKeyAccount", "passphraseAccount", "deviceSigningKeyAccount"};
constexpr std::string_view kStatusNames[] = {"lastSyncedAtMs", "remote"};

SyncResult<SyncVaultSecureRefs> read_secure(const Json& v) {
  const auto doc = doc_of(v);
  TAVO_TRY(auto f, json_read::Fields::open(doc, kSecureNames, false, "SyncVaultSecureRefs"));
  // The two names left out, 0 and 1, belong to the account key and are not written when the config
  // has no account key id.
  constexpr size_t required[] = {2, 3, 4};
  TAVO_TRY_VOID(f.require(required));
  SyncVaultSecureRefs s;
  TAVO_TRY(s.account_root_key_account, f.opt_text(0));
  TAVO_TRY(s.account_recovery_phrase_account, f.opt_text(1));
  TAVO_TRY(s.workspace_key_account, f.text(2));
  TAVO_TRY(s.passphrase_account, f.text(3));
  TAVO_TRY(s.device_signing_key_account, f.text(4));
  return s;
}

SyncResult<SyncVaultStatusFile> read_status(const Json& v) {
  const auto doc = doc_of(v);
  TAVO_TRY(auto f, json_read::Fields::open(doc, kStatusNames, false, "SyncVaultStatusFile"));
  SyncVaultStatusFile s;
  TAVO_TRY(s.last_synced_at_ms, f.opt_i64(0));
  // An absent "remote" and a null one both leave the field empty.
  if (const Json* r = f.get(1); r && !r->is_null()) {
    TAVO_TRY(auto remote, read_sync_remote_status(*r));
    s.remote = std::move(remote);
  }
  return s;
}

SyncResult<SyncVaultConfigFile> read_file_record(const Json& v) {
  const auto doc = doc_of(v);
  TAVO_TRY(auto f, json_read::Fields::open(doc, kFileNames, false, "SyncVaultConfigFile"));
  // Leaves out 2, 4, 6 and 10 (accountKeyId, workspaceName, deviceName and status), which are the
  // keys sync_config_text omits when they have no value.
  constexpr size_t required[] = {0, 1, 3, 5, 7, 8, 9, 11};
  TAVO_TRY_VOID(f.require(required));
  SyncVaultConfigFile c;
  TAVO_TRY(c.schema_version, f.u32(0));
  TAVO_TRY(c.vault_id, f.text(1));
  TAVO_TRY(c.account_key_id, f.opt_text(2));
  TAVO_TRY(c.remote_workspace_id, f.text(3));
  TAVO_TRY(c.workspace_name, f.opt_text(4));
  TAVO_TRY(c.device_id, f.text(5));
  TAVO_TRY(c.device_name, f.opt_text(6));
  TAVO_TRY(c.enabled, f.boolean(7));
  TAVO_TRY(c.remember_workspace_key, f.boolean(8));
  // Field 9 is in the required list, so it is present by now.
  TAVO_TRY(c.secure, read_secure(*f.get(9)));
  if (const Json* s = f.get(10)) {
    // An absent status means an empty one, but an explicit null is an error, unlike "remote"
    // inside it.
    if (s->is_null()) return std::unexpected(ser(platform::invalid_type(*s, "struct SyncVaultStatusFile")));
    TAVO_TRY(c.status, read_status(*s));
  }
  TAVO_TRY(c.updated_at_ms, f.i64(11));
  return c;
}

// The schema version alone; any other key is left unread.
SyncResult<uint64_t> probe_version(const Json& v) {
  constexpr std::string_view names[] = {"schemaVersion"};
  const auto doc = doc_of(v);
  TAVO_TRY(auto f, json_read::Fields::open(doc, names, false, "SyncVaultConfigVersion"));
  const Json* s = f.get(0);
  if (!s) return std::unexpected(ser(platform::missing_field("schemaVersion")));
  // The parser stores non-negative and negative integers as different kinds. 5 is returned as it
  // is, -1 is an invalid value, and 5.0 or "5" is an invalid type. The result is wider than u32,
  // so the caller checks the upper limit.
  if (s->is_number_unsigned()) return s->get<uint64_t>();
  if (s->is_number_integer()) {
    if (s->get<int64_t>() >= 0) return static_cast<uint64_t>(s->get<int64_t>());
    return std::unexpected(ser(platform::invalid_value(*s, "u32")));
  }
  return std::unexpected(ser(platform::invalid_type(*s, "u32")));
}

void put_opt(Json& j, const char* key, const std::optional<std::string>& v) {
  if (v) j[key] = *v;
}

// Text of only white space counts as no value. Without this a blank account key id could be
// written, and read_sync_config would then refuse the file.
std::optional<std::string> trimmed_or_none(const std::optional<std::string>& v) {
  if (!v) return std::nullopt;
  std::string t = trim_white_space(*v);
  if (t.empty()) return std::nullopt;
  return t;
}

// ENOTDIR means that a parent in the path is not a folder, so the file cannot exist either.
bool not_found(int err) { return err == ENOENT || err == ENOTDIR; }

}  // namespace

std::string sync_config_text(const SyncVaultConfigFile& c) {
  Json j = Json::object();
  j["schemaVersion"] = c.schema_version;
  j["vaultId"] = c.vault_id;
  put_opt(j, "accountKeyId", c.account_key_id);
  j["remoteWorkspaceId"] = c.remote_workspace_id;
  put_opt(j, "workspaceName", c.workspace_name);
  j["deviceId"] = c.device_id;
  put_opt(j, "deviceName", c.device_name);
  j["enabled"] = c.enabled;
  j["rememberWorkspaceKey"] = c.remember_workspace_key;
  Json s = Json::object();
  put_opt(s, "accountRootKeyAccount", c.secure.account_root_key_account);
  put_opt(s, "accountRecoveryPhraseAccount", c.secure.account_recovery_phrase_account);
  s["workspaceKeyAccount"] = c.secure.workspace_key_account;
  s["passphraseAccount"] = c.secure.passphrase_account;
  s["deviceSigningKeyAccount"] = c.secure.device_signing_key_account;
  j["secure"] = std::move(s);
  // An empty status is left out entirely; writing null would make the file unreadable to
  // read_file_record.
  if (!c.status.empty()) {
    Json st = Json::object();
    if (c.status.last_synced_at_ms) st["lastSyncedAtMs"] = *c.status.last_synced_at_ms;
    if (c.status.remote) st["remote"] = *c.status.remote;
    j["status"] = std::move(st);
  }
  j["updatedAtMs"] = c.updated_at_ms;
  return j.dump(2);
}

// Checks the shape only, not the version number or blank ids. reset_sync_config relies on this to
// get the vault id from a file that read_sync_config would refuse.
SyncResult<SyncVaultConfigFile> parse_sync_config_file(std::string_view text) {
  TAVO_TRY(auto v, parse_unique(text));
  return read_file_record(v);
}

SyncResult<std::optional<std::string>> read_sync_config_bytes(const std::filesystem::path& root) {
  const auto path = sync_config_path(root);
  struct stat meta {};
  // Any failure of stat counts as having no config. It follows links, so a link to nothing counts
  // as well.
  if (::stat(path.c_str(), &meta) != 0) return std::optional<std::string>{};
  auto bytes = read_file(path);
  if (!bytes)
    return std::unexpected(SyncError::storage(
        fmt::format("failed to read vault sync config {}: {}", path.string(), os_error_text(bytes.error()))));
  return std::optional<std::string>(std::move(*bytes));
}

SyncResult<std::optional<SyncVaultConfigFile>> read_sync_config(const std::filesystem::path& root) {
  TAVO_TRY(auto bytes, read_sync_config_bytes(root));
  if (!bytes) return std::optional<SyncVaultConfigFile>{};
  TAVO_TRY(auto value, parse_unique(*bytes));
  // Probed before the record is read, so a file with another layout is reported by its version and
  // not by the first field that differs.
  TAVO_TRY(uint64_t version, probe_version(value));
  if (version > UINT32_MAX) return std::unexpected(ser(platform::invalid_value(value["schemaVersion"], "u32")));
  // The error carries a single byte, so larger versions are capped: 300 is reported as 255, where
  // a bare cast would give 44.
  if (version != kSyncConfigSchemaVersion)
    return std::unexpected(SyncError::unsupported_version(static_cast<uint8_t>(std::min<uint64_t>(version, 255))));
  TAVO_TRY(auto file, read_file_record(value));
  // The write path refuses blank ids and drops a status of another workspace, so these checks
  // catch files that were changed or made elsewhere.
  if (is_blank_text(file.vault_id))
    return std::unexpected(SyncError::invalid_argument("vault sync config is missing vault_id"));
  if (is_blank_text(file.remote_workspace_id))
    return std::unexpected(SyncError::invalid_argument("vault sync config is missing remote_workspace_id"));
  if (is_blank_text(file.device_id))
    return std::unexpected(SyncError::invalid_argument("vault sync config is missing device_id"));
  if (file.account_key_id && is_blank_text(*file.account_key_id))
    return std::unexpected(SyncError::invalid_argument("vault sync config has empty account_key_id"));
  if (file.status.remote && file.status.remote->workspace_id != file.remote_workspace_id)
    return std::unexpected(SyncError::invalid_argument("vault sync status remote workspace does not match config"));
  return std::optional<SyncVaultConfigFile>(std::move(file));
}

SyncResult<SyncVaultConfigFile> write_sync_config_with_status(const std::filesystem::path& root,
                                                              const SyncVaultConfig& config, bool enabled,
                                                              int64_t updated_at_ms, SyncVaultStatusFile status) {
  // The trimmed ids go both into the file and into the credential account names below, so the two
  // agree whatever spacing the caller passed.
  const std::string vault_id = trim_white_space(config.vault_id);
  const std::string workspace_id = trim_white_space(config.remote_workspace_id);
  const std::string device_id = trim_white_space(config.device_id);
  if (vault_id.empty()) return std::unexpected(SyncError::invalid_argument("vault_id is required"));
  if (workspace_id.empty()) return std::unexpected(SyncError::invalid_argument("remote_workspace_id is required"));
  if (device_id.empty()) return std::unexpected(SyncError::invalid_argument("device_id is required"));
  // The whole status goes, last sync time included, because it describes another workspace;
  // read_sync_config would reject the mismatch. A status without a remote cannot be checked here,
  // which is why write_sync_config compares the workspace ids itself.
  if (status.remote && status.remote->workspace_id != workspace_id) status = {};

  SyncVaultConfigFile file;
  file.vault_id = vault_id;
  file.account_key_id = trimmed_or_none(config.account_key_id);
  file.remote_workspace_id = workspace_id;
  file.workspace_name = trimmed_or_none(config.workspace_name);
  file.device_id = device_id;
  file.device_name = trimmed_or_none(config.device_name);
  file.enabled = enabled;
  file.remember_workspace_key = config.remember_workspace_key;
  // These two names depend on the account key id, the three below on the vault id. Without an
  // account key id they stay unset.
  if (file.account_key_id) {
    file.secure.account_root_key_account = keys::root_key_account(*file.account_key_id);
    file.secure.account_recovery_phrase_account = keys::recovery_phrase_account(*file.account_key_id);
  }
  file.secure.workspace_key_account = keys::workspace_key_account(vault_id);
  file.secure.passphrase_account = keys::passphrase_account(vault_id);
  file.secure.device_signing_key_account = keys::device_signing_key_account(vault_id);
  file.status = std::move(status);
  file.updated_at_ms = updated_at_ms;

  const auto path = sync_config_path(root);
  const auto dir = path.parent_path();
  if (dir.empty()) return std::unexpected(SyncError::storage("vault sync config path has no parent"));
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec)
    return std::unexpected(SyncError::storage(
        fmt::format("failed to create vault sync config directory {}: {}", dir.string(), os_error_text(ec))));
  // A directory in the file's place is refused rather than replaced.
  struct stat meta {};
  // lstat looks at the entry itself, so a link to a directory does not count as a directory and is
  // replaced like any other link.
  if (::lstat(path.c_str(), &meta) == 0 && S_ISDIR(meta.st_mode))
    return std::unexpected(SyncError::storage(
        fmt::format("failed to write vault sync config {}: {}", path.string(), os_error_text(EISDIR))));
  // Renamed over the target: a link there is replaced, never written through.
  if (auto w = write_file_atomic(path, sync_config_text(file)); !w)
    return std::unexpected(SyncError::storage(
        fmt::format("failed to write vault sync config {}: {}", path.string(), os_error_text(w.error()))));
  // The record as written, with trimmed ids and derived names, so the caller need not read it
  // back.
  return file;
}

// Carries the stored status over while the workspace stays the same, and starts with an empty one
// when it changes. As the current file is read first, one that is malformed or of another version
// makes the call fail and is not overwritten.
SyncResult<SyncVaultConfigFile> write_sync_config(const std::filesystem::path& root, const SyncVaultConfig& config,
                                                  bool enabled, int64_t updated_at_ms) {
  TAVO_TRY(auto current, read_sync_config(root));
  SyncVaultStatusFile status;
  // The file holds the id trimmed, so the new one must be trimmed before the comparison, or stray
  // spaces would lose the status.
  if (current && current->remote_workspace_id == trim_white_space(config.remote_workspace_id))
    status = current->status;
  return write_sync_config_with_status(root, config, enabled, updated_at_ms, std::move(status));
}

SyncResult<void> delete_sync_config(const std::filesystem::path& root) {
  const auto path = sync_config_path(root);
  // A file that is already gone counts as success, so deleting twice does no harm. unlink removes
  // a link itself, not its target.
  if (::unlink(path.c_str()) != 0 && !not_found(errno))
    return std::unexpected(SyncError::storage(
        fmt::format("failed to delete vault sync config {}: {}", path.string(), last_os_error_text())));
  return {};
}

// Unlike write_sync_config, this gets past a damaged file: if it cannot be read or parsed, or its
// vault id is blank, there is no id to find credentials by, and only the file is deleted.
SyncResult<void> reset_sync_config(platform::CredentialStore& store, const std::filesystem::path& root) {
  auto bytes = read_sync_config_bytes(root);
  if (!bytes || !*bytes) return delete_sync_config(root);
  auto file = parse_sync_config_file(**bytes);
  if (!file) return delete_sync_config(root);
  const std::string vault_id = trim_white_space(file->vault_id);
  if (vault_id.empty()) return delete_sync_config(root);
  // Credentials go before the file, since the file is where the vault id comes from. If one
  // removal fails, the function returns with the file still there, and a later reset can try
  // again. The account root key and recovery phrase are not touched, as they hang on the account
  // key id and not on this vault.
  TAVO_TRY_VOID(keys::forget_workspace_key(store, vault_id));
  TAVO_TRY_VOID(keys::forget_passphrase(store, vault_id));
  TAVO_TRY_VOID(keys::forget_device_signing_key(store, vault_id));
  return delete_sync_config(root);
}

// Leaves behind what only the file needs: the enabled flag, account names, status and update time.
SyncVaultConfig runtime_config_from_file(const std::filesystem::path& root, const SyncVaultConfigFile& file) {
  SyncVaultConfig c;
  c.vault_id = file.vault_id;
  c.account_key_id = file.account_key_id;
  c.remote_workspace_id = file.remote_workspace_id;
  c.workspace_name = file.workspace_name;
  c.device_id = file.device_id;
  c.device_name = file.device_name;
  c.remember_workspace_key = file.remember_workspace_key;
  // The file stores no path, so the root comes from the caller and a moved vault folder needs no
  // edit to its config.
  c.root_path = lossy_utf8(root.string());
  return c;
}

}  // namespace tavo::sync
