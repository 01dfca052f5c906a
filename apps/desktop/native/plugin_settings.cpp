/*
 * Keeps each plug-in's settings in a JSON file in its own directory and the secure fields in the
 * credential store. In place of a secure value the file holds a record under kSecureMember that
 * tells whether one is present; saving strips the values out of the object, loading puts them
 * back. Saves stage the complete new file before it replaces the old one. Clearing everything
 * finds the secrets through those records, so it has to read the files before deleting them. The
 * registered commands parse arguments and turn results into replies.
 */
#include "plugin_settings.hpp"

#include <algorithm>
#include <cerrno>
#include <dirent.h>
#include <fmt/core.h>
#include <memory>
#include <nlohmann/json.hpp>
#include <sys/stat.h>
#include <unistd.h>

#include "app_settings.hpp"
#include "common/fs.hpp"
#include "common/os_error.hpp"
#include "common/result.hpp"
#include "common/staged_file.hpp"
#include "common/utf8.hpp"
#include "platform/app.hpp"
#include "platform/args.hpp"
#include "platform/credential_store.hpp"
#include "plugin_secrets.hpp"
#include "variant.hpp"

namespace tavo::plugin_settings {
namespace fs = std::filesystem;

namespace {

using plugin_secrets::PluginSecretError;

// Follows symbolic links and answers false on any stat failure, so a dangling link or an
// unreachable path counts as absent.
bool has_metadata(const fs::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0;
}

std::expected<fs::path, std::string> data_root() {
  const auto home = variant::home_dir();
  if (!home) return std::unexpected(std::string("Cannot resolve home directory"));
  return variant::data_root(*home);
}

// Deletes a secret; a missing entry counts as done.
std::expected<void, std::string> forget_secret(platform::CredentialStore& store, std::string_view plugin_id,
                                               std::string_view key) {
  // Ignoring NotFound makes clearing repeatable: a run that stopped halfway can start again
  // although some of its secrets are already gone.
  auto r = plugin_secrets::delete_plugin_secret(store, plugin_id, key);
  if (!r && r.error().kind != PluginSecretError::Kind::NotFound) return std::unexpected(r.error().display());
  return {};
}

// The settings file written in full to a temporary file beside it, not yet in place.
std::expected<StagedFile, std::string> stage_settings_object(std::string_view plugin_id, const Json& object) {
  auto path = settings_path(plugin_id);
  if (!path) return std::unexpected(path.error());
  std::error_code ec;
  make_directories(path->parent_path(), ec);
  if (ec) return std::unexpected("Failed to create settings directory: " + os_error_text(ec));
  std::string text;
  // An exception while serializing becomes the error result that callers expect; no settings file
  // has been written at this point.
  try {
    text = to_settings_text(object);
  } catch (const std::exception& e) {
    return std::unexpected(fmt::format("Failed to serialize settings: {}", e.what()));
  }
  // The directory check and the staging both use this target instead of the plain path, so the
  // check looks at the very file that will be replaced.
  const fs::path target = app_settings::write_target(*path);
  // The rename would fail only after the secrets changed; refuse now.
  if (struct stat st {}; ::stat(target.c_str(), &st) == 0 && S_ISDIR(st.st_mode))
    return std::unexpected("Failed to write settings: " + os_error_text(EISDIR));
  auto staged = StagedFile::prepare(target, text);
  if (!staged) return std::unexpected("Failed to write settings: " + os_error_text(staged.error()));
  // The staged file passes to the caller, who has to commit it for the new settings to take
  // effect.
  return std::move(*staged);
}

std::expected<void, std::string> commit(StagedFile& staged) {
  if (auto r = staged.commit(); !r) return std::unexpected("Failed to write settings: " + os_error_text(r.error()));
  return {};
}

std::string settings_not_object() { return "Settings must be a JSON object"; }

}  // namespace

std::expected<fs::path, std::string> plugins_root_path() {
  auto root = data_root();
  if (!root) return std::unexpected(root.error());
  return *root / "plugins";
}

// The id is checked before it becomes a path component. It can't contain "/" or be "." or "..", so
// the file is always exactly one directory below "plugins".
std::expected<fs::path, std::string> settings_path(std::string_view plugin_id) {
  if (!plugin_secrets::is_valid_plugin_id(plugin_id)) return std::unexpected(std::string("invalid plugin id"));
  auto root = plugins_root_path();
  if (!root) return std::unexpected(root.error());
  return *root / std::string(plugin_id) / "settings.json";
}

std::expected<std::string, std::string> ensure_root_dirs() {
  auto root = data_root();
  if (!root) return std::unexpected(root.error());
  std::error_code ec;
  make_directories(*root / "plugins", ec);
  if (ec) return std::unexpected("Failed to create root dirs: " + os_error_text(ec));
  // Checked after the directories were made, so they exist even when this fails. The path goes out
  // as a JSON string, which has to be UTF-8.
  if (!is_valid_utf8(root->native())) return std::unexpected(std::string("App root path contains invalid UTF-8"));
  return root->native();
}

std::expected<Json, std::string> read_settings_object_at_path(const fs::path& path) {
  return app_settings::read_settings_object_at(path);
}

std::expected<void, std::string> write_settings_object(std::string_view plugin_id, const Json& object) {
  auto staged = stage_settings_object(plugin_id, object);
  if (!staged) return std::unexpected(staged.error());
  return commit(*staged);
}

// clear_all_plugin_secure_secrets matches on this "storage" text; changing it here alone would
// make that cleanup pass over the secrets.
Json secure_meta_entry(bool present) {
  Json e = Json::object();
  e["present"] = present;
  e["storage"] = "keyring";
  e["version"] = 1;
  return e;
}

// Returns a copy, so callers can erase the member and later put back an altered version. A missing
// member or one that isn't an object gives an empty object.
Json extract_secure_meta(const Json& object) {
  if (object.is_object()) {
    if (auto it = object.find(kSecureMember); it != object.end() && it->is_object()) return *it;
  }
  return Json::object();
}

// Checks all names up front, so a bad one at the end of the list can't stop an operation after
// secrets or files have already changed.
std::expected<void, std::string> validate_secure_keys(const std::vector<std::string>& keys) {
  for (const auto& k : keys)
    if (!plugin_secrets::is_valid_field_name(k)) return std::unexpected(std::string("invalid secret field name"));
  return {};
}

// Puts loaded secrets into the object. With apiKey = "s" and token without a value, the object
// gets apiKey "s" and token null, and their records say present true and false. Records of fields
// not listed in values stay as they were.
void apply_secure_values(Json& object, const SecretValues& values) {
  Json meta = extract_secure_meta(object);
  object.erase(std::string(kSecureMember));
  for (const auto& [key, secret] : values) {
    object[key] = secret ? Json(*secret) : Json(nullptr);
    meta[key] = secure_meta_entry(secret.has_value());
  }
  if (!meta.empty()) object[std::string(kSecureMember)] = std::move(meta);
}

// Splits an object into a part for the file and a part for the store. With keys apiKey and token
// and the object {apiKey: "s", token: "", theme: "dark"}, the object keeps theme plus records with
// present true and false, and the result is apiKey "s" and token without a value. meta brings the
// records of the existing file, so fields not named in keys keep theirs.
std::expected<SecretValues, std::string> strip_secure_values_for_save(Json& object,
                                                                      const std::vector<std::string>& keys,
                                                                      Json meta) {
  // Check every value before changing the object.
  for (const auto& key : keys) {
    auto it = object.find(key);
    if (it != object.end() && !it->is_null() && !it->is_string())
      return std::unexpected(fmt::format("Secure setting '{}' must be a string or null", key));
  }
  // Records sent in by the caller are dropped; the ones written come from meta and the keys
  // handled below.
  object.erase(std::string(kSecureMember));
  SecretValues values;
  for (const auto& key : keys) {
    std::optional<std::string> value;
    if (auto it = object.find(key); it != object.end()) {
      // An empty string counts as no value, just like null or a missing field, and the save then
      // deletes the stored secret.
      if (it->is_string() && !it->get_ref<const std::string&>().empty()) value = it->get<std::string>();
      object.erase(it);
    }
    meta[key] = secure_meta_entry(value.has_value());
    values.emplace_back(key, std::move(value));
  }
  if (!meta.empty()) object[std::string(kSecureMember)] = std::move(meta);
  return values;
}

// Goes through the plug-in directories and deletes each secret that a settings file has a keyring
// record for; secrets without such a record aren't found. The first failed delete ends the walk,
// and the deletions before it stay done.
std::expected<void, std::string> clear_all_plugin_secure_secrets(platform::CredentialStore& store,
                                                                 const fs::path& root) {
  std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir(root.c_str()), ::closedir);
  if (!dir)
    return std::unexpected("Failed to enumerate plugin settings directories for secret cleanup: " +
                           last_os_error_text());
  for (;;) {
    // readdir returns null both at the end and on an error. Only errno tells them apart, so it has
    // to be cleared before each call.
    errno = 0;
    const dirent* ent = ::readdir(dir.get());
    if (!ent) {
      if (errno != 0)
        return std::unexpected("Failed to read plugin settings directory entry for secret cleanup: " +
                               last_os_error_text());
      break;
    }
    const std::string name = ent->d_name;
    if (name == "." || name == "..") continue;
    const fs::path entry = root / name;
    bool is_dir = ent->d_type == DT_DIR;
    // Some file systems don't report the type. lstat, not stat, so that a link to a directory is
    // skipped here just as it is when d_type is known.
    if (ent->d_type == DT_UNKNOWN) {
      struct stat st {};
      is_dir = ::lstat(entry.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
    }
    // A name that fails the id rule can't own secrets, because secret_account refuses it.
    if (!is_dir || !is_valid_utf8(name) || !plugin_secrets::is_valid_plugin_id(name)) continue;
    auto object = read_settings_object_at_path(entry / "settings.json");
    if (!object) continue;  // an unreadable file keeps its secrets
    // Sorted, so the order of deletion, and with it the secret a failure stops at, doesn't depend
    // on the order in the file.
    const Json meta = sorted_by_key(extract_secure_meta(*object));
    for (auto it = meta.begin(); it != meta.end(); ++it) {
      const Json& e = it.value();
      if (!e.is_object()) continue;
      const auto storage = e.find("storage");
      // The "present" flag isn't consulted, since forgetting a missing entry succeeds anyway. A
      // key that breaks the name rule is skipped, as its error would otherwise end the whole
      // cleanup.
      if (storage == e.end() || *storage != "keyring" || !plugin_secrets::is_valid_field_name(it.key())) continue;
      if (auto r = forget_secret(store, name, it.key()); !r) return r;
    }
  }
  return {};
}

// Gives the file's content as it stands: the records are included, the secret values are not.
std::expected<Json, std::string> get_settings(std::string_view plugin_id) {
  auto path = settings_path(plugin_id);
  if (!path) return std::unexpected(path.error());
  return read_settings_object_at_path(*path);
}

// Writes the object as given, with whatever it holds under kSecureMember, and leaves the
// credential store alone.
std::expected<void, std::string> save_settings(std::string_view plugin_id, const Json& settings) {
  if (!settings.is_object()) return std::unexpected(settings_not_object());
  return write_settings_object(plugin_id, settings);
}

std::expected<Json, std::string> get_settings_with_secrets(platform::CredentialStore& store,
                                                           std::string_view plugin_id,
                                                           const std::vector<std::string>& secure_keys) {
  if (auto r = validate_secure_keys(secure_keys); !r) return std::unexpected(r.error());
  auto path = settings_path(plugin_id);
  if (!path) return std::unexpected(path.error());
  auto object = read_settings_object_at_path(*path);
  if (!object) return std::unexpected(object.error());
  SecretValues values;
  // The first store error ends the load, so a caller never gets an object with only part of its
  // secrets. A field without an entry isn't an error and comes back as null.
  for (const auto& key : secure_keys) {
    auto secret = plugin_secrets::read_plugin_secret(store, plugin_id, key);
    if (!secret) return std::unexpected(secret.error().display());
    values.emplace_back(key, std::move(*secret));
  }
  apply_secure_values(*object, values);
  return sorted_by_key(*object);
}

// The new file is written out in full before any secret changes and put in place after they
// all succeeded: a failed file write leaves the credential store untouched, and a failed
// secret leaves the old file.
std::expected<void, std::string> save_settings_with_secrets(platform::CredentialStore& store,
                                                            std::string_view plugin_id, const Json& settings,
                                                            const std::vector<std::string>& secure_keys) {
  if (auto r = validate_secure_keys(secure_keys); !r) return std::unexpected(r.error());
  if (!settings.is_object()) return std::unexpected(settings_not_object());

  // The existing file's record; an unreadable or invalid file is replaced by this save.
  Json base_meta = Json::object();
  // An invalid id is passed over here; stage_settings_object reports it below, still before any
  // secret changes.
  if (auto path = settings_path(plugin_id)) {
    if (auto existing = read_settings_object_at_path(*path)) base_meta = extract_secure_meta(*existing);
  }

  // Works on a copy, since the secure values have to be taken out before the text for the file is
  // made.
  Json object = settings;
  auto values = strip_secure_values_for_save(object, secure_keys, std::move(base_meta));
  if (!values) return std::unexpected(values.error());

  auto staged = stage_settings_object(plugin_id, object);
  if (!staged) return std::unexpected(staged.error());

  // Fields are handled one by one, and the first failure returns without a commit; secrets changed
  // before it keep their new state.
  for (const auto& [key, value] : *values) {
    if (value) {
      if (auto r = plugin_secrets::write_plugin_secret(store, plugin_id, key, *value); !r)
        return std::unexpected(r.error().display());
    } else if (auto r = forget_secret(store, plugin_id, key); !r) {
      return r;
    }
  }
  return commit(*staged);
}

std::expected<void, std::string> clear_settings_with_secrets(platform::CredentialStore& store,
                                                             std::string_view plugin_id,
                                                             const std::vector<std::string>& secure_keys) {
  if (auto r = validate_secure_keys(secure_keys); !r) return std::unexpected(r.error());
  auto path = settings_path(plugin_id);
  if (!path) return std::unexpected(path.error());
  // A missing file is fine, so the call can be repeated to finish a clear that failed at a secret.
  // If the path is itself a symbolic link, unlink removes the link and not its target.
  if (has_metadata(*path) && ::unlink(path->c_str()) != 0)
    return std::unexpected("Failed to clear settings: " + last_os_error_text());
  // The file and its records are gone by now, so only the fields named by the caller are
  // forgotten.
  for (const auto& key : secure_keys)
    if (auto r = forget_secret(store, plugin_id, key); !r) return r;
  return {};
}

std::expected<void, std::string> clear_all_settings(platform::CredentialStore& store) {
  auto root = plugins_root_path();
  if (!root) return std::unexpected(root.error());
  if (has_metadata(*root)) {
    // Secrets go before files: the records in the files are what tells which secrets to delete, so
    // a failed cleanup has to leave the directory in place for another try.
    if (auto r = clear_all_plugin_secure_secrets(store, *root); !r) return r;
    std::error_code ec;
    // Takes the whole "plugins" tree, which includes the files that plug-ins stored through the
    // plugin_fs commands, as those lie in the same directories.
    fs::remove_all(*root, ec);
    if (ec) return std::unexpected("Failed to clear plugin settings: " + os_error_text(ec));
  }
  // Runs even when there was nothing to clear, so the directory exists after each successful call.
  std::error_code ec;
  make_directories(*root, ec);
  if (ec) return std::unexpected("Failed to recreate plugin settings directory: " + os_error_text(ec));
  return {};
}

// Each handler reads its arguments first, and TAVO_TRY leaves it with the argument's error before
// any settings function runs. The two helpers below are captured by copy because they are locals
// of this function, while the handlers run after it has returned.
void register_commands(platform::App& app) {
  using platform::Call;
  using platform::Exec;
  using platform::Reply;
  using platform::arg;
  using platform::path_arg;
  // Success without a result is answered as JSON null.
  const auto null_or = [](std::expected<void, std::string> r) -> Reply {
    if (!r) return platform::fail(std::move(r.error()));
    return Json(nullptr);
  };
  const auto value_or = [](std::expected<Json, std::string> r) -> Reply {
    if (!r) return platform::fail(std::move(r.error()));
    return std::move(*r);
  };

  app.add_command("plugin_ensure_root_dirs", Exec::Async, [](const Call&) -> Reply {
    auto r = ensure_root_dirs();
    if (!r) return platform::fail(std::move(r.error()));
    return Json(std::move(*r));
  });
  app.add_command("plugin_get_settings", Exec::Async, [value_or](const Call& c) -> Reply {
    TAVO_TRY(auto id, path_arg(c, "pluginId"));
    return value_or(get_settings(id));
  });
  app.add_command("plugin_save_settings", Exec::Async, [null_or](const Call& c) -> Reply {
    TAVO_TRY(auto id, path_arg(c, "pluginId"));
    TAVO_TRY(auto settings, arg<Json>(c, "settings"));
    return null_or(save_settings(id, settings));
  });
  app.add_command("plugin_get_settings_with_secrets", Exec::Async, [value_or](const Call& c) -> Reply {
    TAVO_TRY(auto id, path_arg(c, "pluginId"));
    TAVO_TRY(auto keys, arg<std::vector<std::string>>(c, "secureKeys"));
    // The credential store is looked up in the app's state on each call, so it has to be in place
    // there before a command that uses secrets runs.
    return value_or(get_settings_with_secrets(c.app().state<platform::CredentialStore>(), id, keys));
  });
  app.add_command("plugin_save_settings_with_secrets", Exec::Async, [null_or](const Call& c) -> Reply {
    TAVO_TRY(auto id, path_arg(c, "pluginId"));
    TAVO_TRY(auto settings, arg<Json>(c, "settings"));
    TAVO_TRY(auto keys, arg<std::vector<std::string>>(c, "secureKeys"));
    return null_or(save_settings_with_secrets(c.app().state<platform::CredentialStore>(), id, settings, keys));
  });
  app.add_command("plugin_clear_settings_with_secrets", Exec::Async, [null_or](const Call& c) -> Reply {
    TAVO_TRY(auto id, path_arg(c, "pluginId"));
    TAVO_TRY(auto keys, arg<std::vector<std::string>>(c, "secureKeys"));
    return null_or(clear_settings_with_secrets(c.app().state<platform::CredentialStore>(), id, keys));
  });
  app.add_command("plugin_clear_all_settings", Exec::Async, [null_or](const Call& c) -> Reply {
    return null_or(clear_all_settings(c.app().state<platform::CredentialStore>()));
  });
}

}  // namespace tavo::plugin_settings
