/*
 * Drives the plug-in file sandbox end to end: a fixture points HOME at a fresh temporary
 * directory, registers the commands on an App, sends them as JSON calls and compares replies and
 * exact error texts with what is on disk. Path and id rules are also checked directly through
 * resolve_sandboxed_path. Permission failures need a process that isn't root, so one test prepares
 * a tree, starts this same binary again with an environment variable set, and compares the lines
 * the child prints between markers.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <cstdio>
#include <functional>
#include <future>
#include <nlohmann/json.hpp>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "common/fs.hpp"
#include "platform/app.hpp"
#include "plugin_fs.hpp"
#include "variant.hpp"

namespace tavo::plugin_fs {
namespace {

namespace fs = std::filesystem;

// Turns the callback style of App::invoke into a blocking call: the callback fulfils a promise and
// get() waits for it, so a handler may answer from another thread. A command that never replied
// would hang the test here.
platform::Reply invoke(platform::App& app, std::string name, Json args) {
  std::promise<platform::Reply> p;
  auto f = p.get_future();
  app.invoke("main", std::move(name), std::move(args), [&](platform::Reply r) { p.set_value(std::move(r)); });
  return f.get();
}

// Each test gets its own App and an empty home directory, so no sandbox carries over. SetUp
// doesn't create the plugins directory; tests rely on that to see whether a refused call touched
// the disk.
class PluginFs : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/tavo-sandbox-XXXXXX";
    // mkdtemp fills in the X's in place, hence the writable array, and creates the directory with
    // owner-only access, which the permission test later has to widen.
    home_ = ::mkdtemp(tmpl);
    ::setenv("HOME", home_.c_str(), 1);
    plugins_ = variant::data_root(home_) / "plugins";
    root_ = plugins_ / "p";
    register_commands(app_);
  }
  void TearDown() override { fs::remove_all(home_); }

  // Extra members are merged over the two common arguments by key, so a command's own argument
  // such as "content" is added, and an extra with the same name would replace the common one.
  platform::Reply call(std::string name, std::string path, Json extra = Json::object(), std::string id = "p") {
    Json args = {{"pluginId", id}, {"path", path}};
    for (auto& [k, v] : extra.items()) args[k] = v;
    return invoke(app_, std::move(name), std::move(args));
  }
  // An empty string stands for success, so a comparison with a non-empty text also proves that the
  // command failed.
  std::string error_of(std::string name, std::string path, Json extra = Json::object(), std::string id = "p") {
    auto r = call(std::move(name), std::move(path), std::move(extra), std::move(id));
    return r ? "" : r.error().get<std::string>();
  }

  fs::path home_, plugins_, root_;
  platform::App app_;
};

// Resolution works on the text alone: "missing/../x" gives "x" although no "missing" exists. A
// path may climb back to the root but not above it: "a/../../x" goes one level down, one up to the
// root, then one too many. "./../p/x" is refused even though it would end inside the sandbox
// again.
TEST_F(PluginFs, LexicalResolution) {
  struct Case {
    const char* path;
    const char* below;  // relative to the sandbox root, or the error when `error` is set
    bool error;
  } cases[] = {
      {"", "", false},
      {".", "", false},
      {"./", "", false},
      {"a/..", "", false},
      {"a/../b", "b", false},
      {"a//b/./c/", "a/b/c", false},
      {"a\\b", "a\\b", false},
      {"...", "...", false},
      {"missing/../x", "x", false},
      {"../x", "Path traversal denied: '../x' escapes plugin sandbox", true},
      {"a/../../x", "Path traversal denied: 'a/../../x' escapes plugin sandbox", true},
      {"..", "Path traversal denied: '..' escapes plugin sandbox", true},
      {"./../p/x", "Path traversal denied: './../p/x' escapes plugin sandbox", true},
      {"/tmp/x", "Absolute paths not allowed: '/tmp/x'", true},
      {"//x", "Absolute paths not allowed: '//x'", true},
  };
  for (const auto& c : cases) {
    auto r = resolve_sandboxed_path("p", c.path);
    if (c.error) {
      ASSERT_FALSE(r.has_value()) << c.path;
      EXPECT_EQ(r.error(), c.below);
    } else {
      ASSERT_TRUE(r.has_value()) << c.path << ": " << r.error();
      // root_ / "" would add a trailing slash and compare unequal to root_, so paths that resolve
      // to the root are compared on their own.
      EXPECT_EQ(*r, std::string_view(c.below).empty() ? root_ : root_ / c.below) << c.path;
    }
  }
  // Even the sandbox's own absolute path is refused: absolute input is turned down whether or not
  // it points inside.
  const std::string own = root_.string();
  EXPECT_EQ(resolve_sandboxed_path("p", own).error(), "Absolute paths not allowed: '" + own + "'");
}

TEST_F(PluginFs, PluginIds) {
  // The explicit length 3 keeps the NUL in the id; a plain literal would end at "a", which is a
  // valid id.
  for (const std::string& id : std::vector<std::string>{"", "a/b", "a\\b", ".", "..", std::string("a\0b", 3)}) {
    EXPECT_EQ(resolve_sandboxed_path(id, "x").error(), "Invalid plugin ID") << id;
  }
  // A refused id must leave no directory behind. This has to come before the next loop, whose
  // valid ids create their sandboxes.
  EXPECT_FALSE(fs::exists(plugins_));
  // A space, a colon and a non-ASCII letter pass here, while plugin_secrets::is_valid_plugin_id
  // refuses them; the two id rules differ.
  for (const char* id : {"my plugin", "a:b", "...", "\xc3\xa9"}) EXPECT_TRUE(resolve_sandboxed_path(id, "x").has_value()) << id;
}

TEST_F(PluginFs, NulBytesAreRefused) {
  // All 10 bytes are passed on. A check that stopped at the NUL would see just "a" and miss the
  // climb behind it.
  EXPECT_EQ(resolve_sandboxed_path("p", std::string("a\0/../../x", 10)).error(), "Path contains a NUL byte");
  // Through a command, the argument check answers first, with a text that names the argument and
  // the command.
  EXPECT_EQ(error_of("plugin_fs_write_text", std::string("a\0b", 3), {{"content", "x"}}),
            "invalid args `path` for command `plugin_fs_write_text`: contains a NUL byte");
  EXPECT_FALSE(fs::exists(plugins_));
}

// Runs 8 commands on 6 paths. Wherever the link stands, at the end, in the middle, dangling or
// after "..", the error is the same and names the link itself, not the path asked for.
TEST_F(PluginFs, SymlinksAnywhereBelowTheRootAreRefused) {
  const fs::path outside = home_ / "outside";
  fs::create_directories(outside);
  ASSERT_TRUE(write_file_in_place(outside / "f", "outside").has_value());
  fs::create_directories(root_ / "dir");
  fs::create_directory_symlink(outside, root_ / "link");
  fs::create_symlink(outside / "f", root_ / "dir" / "last");
  // The target doesn't exist. A check with fs::exists, which follows links, would take this for a
  // free name, and a write would then create the file outside.
  fs::create_symlink(outside / "new", root_ / "dangling");

  struct Case {
    const char* path;
    // The link that stops the walk: for "link/new/deeper" that is "link", and the parts behind it
    // play no role.
    fs::path named;
  } cases[] = {
      {"link", root_ / "link"},
      {"link/f", root_ / "link"},
      {"link/new/deeper", root_ / "link"},
      {"dir/last", root_ / "dir" / "last"},
      {"dangling", root_ / "dangling"},
      {"dir/../link", root_ / "link"},
  };
  const std::pair<const char*, Json> commands[] = {
      {"plugin_fs_read_text", Json::object()},      {"plugin_fs_write_text", {{"content", "x"}}},
      {"plugin_fs_read_binary", Json::object()},    {"plugin_fs_write_binary", {{"data", {1u}}}},
      {"plugin_fs_exists", Json::object()},         {"plugin_fs_mkdir", Json::object()},
      {"plugin_fs_read_dir", Json::object()},       {"plugin_fs_remove", Json::object()},
  };
  for (const auto& c : cases)
    for (const auto& [name, extra] : commands)
      EXPECT_EQ(error_of(name, c.path, extra), "Symlinks are not allowed in plugin sandbox: " + c.named.string())
          << name << " " << c.path;
  // The refusals must also have had no effect: the outside file keeps its text, nothing was
  // created through a link, and the remove command left the link in place.
  EXPECT_EQ(read_file(outside / "f").value(), "outside");
  EXPECT_FALSE(fs::exists(outside / "new"));
  EXPECT_TRUE(fs::is_symlink(root_ / "link"));
}

TEST_F(PluginFs, TextAndBinaryFiles) {
  // The parent "notes" doesn't exist yet; the write creates it.
  EXPECT_EQ(call("plugin_fs_write_text", "notes/today.md", {{"content", "# Today \xc3\xa9"}}).value(), Json(nullptr));
  EXPECT_TRUE(fs::is_directory(root_ / "notes"));
  EXPECT_EQ(call("plugin_fs_read_text", "notes/today.md").value(), "# Today \xc3\xa9");
  EXPECT_EQ(call("plugin_fs_write_text", "notes/today.md", {{"content", "x"}}).value(), Json(nullptr));
  EXPECT_EQ(call("plugin_fs_read_text", "notes/./today.md").value(), "x") << "rewritten, not appended";

  // The bytes 0, 255 and 128 show that data passes unchanged. The same file then serves as bad
  // text below, since 255 can't occur in UTF-8.
  EXPECT_EQ(call("plugin_fs_write_binary", "bin/b.dat", {{"data", {0u, 255u, 10u, 128u}}}).value(), Json(nullptr));
  // The extra parentheses keep the macro from splitting the braced list at its commas.
  EXPECT_EQ(call("plugin_fs_read_binary", "bin/b.dat").value(), (Json{0, 255, 10, 128}));
  const fs::path bad = root_ / "bin" / "b.dat";
  EXPECT_EQ(error_of("plugin_fs_read_text", "bin/b.dat"),
            "Failed to read '" + bad.string() + "': stream did not contain valid UTF-8");
  // An empty array makes an empty file, which reads back as an empty array and not as null.
  EXPECT_EQ(call("plugin_fs_write_binary", "empty", {{"data", Json::array()}}).value(), Json(nullptr));
  EXPECT_EQ(call("plugin_fs_read_binary", "empty").value(), Json::array());

  EXPECT_EQ(error_of("plugin_fs_read_text", "nope.txt"),
            "Failed to read '" + (root_ / "nope.txt").string() + "': No such file or directory (os error 2)");
  EXPECT_EQ(error_of("plugin_fs_read_binary", "notes"),
            "Failed to read binary '" + (root_ / "notes").string() + "': Is a directory (os error 21)");
  EXPECT_EQ(error_of("plugin_fs_write_text", "notes", {{"content", "x"}}),
            "Failed to write '" + (root_ / "notes").string() + "': Is a directory (os error 21)");
  // today.md is a file and can't become a parent directory, so the error comes from creating the
  // parents, before any write is tried.
  EXPECT_EQ(error_of("plugin_fs_write_binary", "notes/today.md/x", {{"data", {1u}}}),
            "Failed to create parent dirs: Not a directory (os error 20)");
  // A bad byte is refused by the dispatcher before the sandbox is touched.
  EXPECT_TRUE(error_of("plugin_fs_write_binary", "z", {{"data", {1u, 256u}}}, "fresh").starts_with("invalid args `data`"));
  // Needs an id that no call has used before: the sandbox of "p" already exists and would hide a
  // directory created too early.
  EXPECT_FALSE(fs::exists(plugins_ / "fresh"));
}

TEST_F(PluginFs, DirectoriesExistsAndRemove) {
  // A plug-in that never stored anything: false, and its directory now exists.
  EXPECT_EQ(call("plugin_fs_exists", "x").value(), false);
  EXPECT_TRUE(fs::is_directory(root_));
  // Three spellings of the root itself. The listing is expected to be empty, so this has to run
  // before the files below are written.
  for (const char* root_path : {"", ".", "a/.."}) {
    EXPECT_EQ(call("plugin_fs_exists", root_path).value(), true);
    EXPECT_EQ(call("plugin_fs_mkdir", root_path).value(), Json(nullptr));
    EXPECT_EQ(call("plugin_fs_read_dir", root_path).value(), Json::array());
    EXPECT_EQ(error_of("plugin_fs_remove", root_path), "Cannot remove plugin root directory");
  }

  // Written out of order on purpose, so that the listing below can show its sorting.
  for (const char* name : {"b", "B", "a", ".hidden"})
    ASSERT_TRUE(call("plugin_fs_write_text", std::string("d/") + name, {{"content", name}}).has_value());
  EXPECT_EQ(call("plugin_fs_mkdir", "d/sub/deep").value(), Json(nullptr));
  EXPECT_EQ(call("plugin_fs_mkdir", "d/sub").value(), Json(nullptr));
  // Names come in byte order, hidden ones included: "." (0x2E), then "B" (0x42), then "a" (0x61).
  // A sort that ignored case would not put "B" ahead of "a".
  EXPECT_EQ(call("plugin_fs_read_dir", "d").value(), (Json{".hidden", "B", "a", "b", "sub"}));
  EXPECT_EQ(error_of("plugin_fs_read_dir", "d/a"),
            "Failed to read directory '" + (root_ / "d" / "a").string() + "': Not a directory (os error 20)");
  EXPECT_EQ(error_of("plugin_fs_mkdir", "d/a/x"), "Failed to create directory '" + (root_ / "d" / "a" / "x").string() +
                                                      "': Not a directory (os error 20)");

  EXPECT_EQ(call("plugin_fs_remove", "d/a").value(), Json(nullptr));
  EXPECT_EQ(call("plugin_fs_exists", "d/a").value(), false);
  EXPECT_EQ(call("plugin_fs_remove", "d/a").value(), Json(nullptr)) << "nothing there is no failure";
  // "d" still holds files and the nested "sub/deep", so this one call has to remove a whole tree.
  EXPECT_EQ(call("plugin_fs_remove", "d").value(), Json(nullptr));
  EXPECT_FALSE(fs::exists(root_ / "d"));
  EXPECT_TRUE(fs::is_directory(root_));
}

// The unprivileged half of the permission test. It runs only in a fresh process that the test
// below starts (forking a threaded test process can deadlock inside the allocator), with HOME
// set to the prepared sandbox; it drops to "nobody" and prints one line per command.
TEST(PluginFsAsNobody, Commands) {
  // Guards ordinary runs of the suite: past this point a root process gives up its user for good,
  // and tests run after it in the same process would inherit that.
  if (::getenv("TAVO_PLUGIN_FS_AS_NOBODY") == nullptr) GTEST_SKIP() << "started by the permission test only";
  // The group has to change first; once setuid has dropped root, the process may no longer change
  // it.
  ASSERT_EQ(::setgid(65534), 0);
  ASSERT_EQ(::setuid(65534), 0);
  platform::App app;
  register_commands(app);
  std::string lines;
  // Failures become lines of text instead of assertions, because the parent does the comparing.
  // The order of the calls below must match the list expected there.
  const auto run = [&](std::string name, std::string id, std::string path, Json extra) {
    Json args = {{"pluginId", id}, {"path", path}};
    for (auto& [k, v] : extra.items()) args[k] = v;
    auto r = invoke(app, name, args);
    lines += (r ? std::string("ok") : r.error().get<std::string>()) + "\n";
  };
  // An id without a directory forces a sandbox to be created, which "nobody" may not do in root's
  // plugins directory.
  run("plugin_fs_exists", "newcomer", "x", Json::object());
  run("plugin_fs_read_text", "p", "private.txt", Json::object());
  run("plugin_fs_write_text", "p", "ro/new.txt", {{"content", "x"}});
  // Fails one step earlier than the call above: "ro/sub" would have to be created first, so the
  // message is about parent dirs.
  run("plugin_fs_write_text", "p", "ro/sub/new.txt", {{"content", "x"}});
  run("plugin_fs_mkdir", "p", "ro/d", Json::object());
  run("plugin_fs_remove", "p", "ro/f", Json::object());
  run("plugin_fs_remove", "p", "ro", Json::object());
  // Reading needs no write permission, so this one succeeds and shows that the refusals above
  // don't come from an unreachable directory.
  run("plugin_fs_read_dir", "p", "ro", Json::object());
  // The test framework prints to the same stdout; the markers let the parent cut these lines out.
  std::printf("<<<%s>>>\n", lines.c_str());
}

// Runs the test above in a new process of this binary and answers what it printed between its markers.
std::string run_as_nobody(const fs::path& home) {
  int fds[2];
  if (::pipe(fds) != 0) return "<pipe failed>";
  // The child gets the write end of the pipe as its stdout and drops the read end.
  posix_spawn_file_actions_t actions;
  ::posix_spawn_file_actions_init(&actions);
  ::posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
  ::posix_spawn_file_actions_addclose(&actions, fds[0]);
  std::string filter = "--gtest_filter=PluginFsAsNobody.Commands";
  std::string self = fs::read_symlink("/proc/self/exe").string();
  char* argv[] = {self.data(), filter.data(), nullptr};
  // The child starts with just these variables, not a copy of this environment. HOME leads it to
  // the prepared tree, and the first variable lifts its skip.
  std::vector<std::string> env_text = {"TAVO_PLUGIN_FS_AS_NOBODY=1", "HOME=" + home.string()};
  for (const char* name : {"PATH", "ASAN_OPTIONS", "UBSAN_OPTIONS"}) {
    if (const char* v = ::getenv(name)) env_text.push_back(std::string(name) + "=" + v);
  }
  // These pointers lead into the strings of env_text, which therefore must be complete before this
  // point; a later push_back could move the strings and leave the pointers dangling.
  std::vector<char*> envp;
  for (auto& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);
  pid_t pid = 0;
  const int spawned = ::posix_spawn(&pid, self.c_str(), &actions, nullptr, argv, envp.data());
  ::posix_spawn_file_actions_destroy(&actions);
  ::close(fds[1]);
  // Drained before waitpid: a child that fills the pipe would block on its write while the parent
  // waits for its exit. The read loop ends only because the parent has closed its own write end
  // above.
  std::string out;
  char buf[512];
  for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) out.append(buf, static_cast<size_t>(n));
  ::close(fds[0]);
  // Checked after the pipe is closed, so this path leaks no descriptor. Without a child there is
  // no writer and the loop above ends at once.
  if (spawned != 0) return "<spawn failed>";
  int status = 0;
  ::waitpid(pid, &status, 0);
  const auto open = out.find("<<<");
  const auto close = out.rfind(">>>");
  // Without both markers in order the whole output is returned, so the failed comparison shows
  // what the child said.
  if (open == std::string::npos || close == std::string::npos || close < open) return "<no answer>\n" + out;
  // With "<<<" at 10 and ">>>" at 20, this takes the 7 characters from 13 on.
  return out.substr(open + 3, close - open - 3);
}

TEST_F(PluginFs, PermissionFailuresAsAnUnprivilegedUser) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to switch to an unprivileged user";
  // Everything here belongs to root; "nobody" may look but not change.
  fs::permissions(home_, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                             fs::perms::others_read | fs::perms::others_exec);
  fs::create_directories(root_ / "ro");
  ASSERT_TRUE(write_file_in_place(root_ / "ro" / "f", "x").has_value());
  ASSERT_TRUE(write_file_in_place(root_ / "private.txt", "x").has_value());
  // Readable by root alone, so the child's read fails at the file itself and not on the way to it.
  fs::permissions(root_ / "private.txt", fs::perms::owner_read | fs::perms::owner_write);
  // Every directory on the way must be traversable whatever the umask was.
  for (fs::path d = root_ / "ro"; d != home_; d = d.parent_path()) {
    fs::permissions(d, fs::perms::group_read | fs::perms::group_exec | fs::perms::others_read |
                           fs::perms::others_exec, fs::perm_options::add);
  }

  const std::string out = run_as_nobody(home_);
  const std::string denied = "Permission denied (os error 13)";
  const std::string r = root_.string();
  // One line for each of the child's eight calls, in the same order.
  EXPECT_EQ(out, "Failed to create sandbox dir: " + denied + "\n" +
                     "Failed to read '" + r + "/private.txt': " + denied + "\n" +
                     "Failed to write '" + r + "/ro/new.txt': " + denied + "\n" +
                     "Failed to create parent dirs: " + denied + "\n" +
                     "Failed to create directory '" + r + "/ro/d': " + denied + "\n" +
                     "Failed to remove file '" + r + "/ro/f': " + denied + "\n" +
                     "Failed to remove directory '" + r + "/ro': " + denied + "\n" +
                     "ok\n");
  // The refused removal of "ro" must not have emptied it first.
  EXPECT_TRUE(fs::exists(root_ / "ro" / "f"));
}

}  // namespace
}  // namespace tavo::plugin_fs
