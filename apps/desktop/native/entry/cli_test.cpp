// tavo-cli end to end: JSON lines in, one line per reply out, exit 0 at end of input.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <set>
#include <sys/stat.h>
#include <sstream>

namespace {

// Feeds `input` to a fresh tavo-cli through a file and gives its output lines parsed, with the raw
// pclose status in `status`. Each call starts from an empty HOME, because the directory is removed
// at the end. A line that is not JSON makes the parse throw, which fails the test.
std::vector<nlohmann::json> run_cli(const std::string& input, int* status) {
  namespace fs = std::filesystem;
  const fs::path dir = fs::temp_directory_path() / ("tavo-cli-test-" + std::to_string(::getpid()));
  fs::create_directories(dir / "home");
  { std::ofstream(dir / "in.jsonl") << input; }
  // TAVO_CLI is a string literal joined to its neighbours at compile time. The single quotes keep
  // paths with spaces whole in the shell.
  const std::string cmd = "HOME='" + (dir / "home").string() + "' TAVO_CREDENTIAL_STORE=memory '" TAVO_CLI "' < '" +
                          (dir / "in.jsonl").string() + "'";
  FILE* p = popen(cmd.c_str(), "r");
  std::string out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  *status = pclose(p);
  // pclose has waited for the process by now, so nothing still uses the directory.
  fs::remove_all(dir);
  std::vector<nlohmann::json> lines;
  std::istringstream ss(out);
  for (std::string line; std::getline(ss, line);) lines.push_back(nlohmann::json::parse(line));
  return lines;
}

TEST(Cli, AnswersEveryLineAndExitsAtEndOfInput) {
  int status = -1;
  // The blank line must give no reply. Ids 5 and 6 separate a wrong type for "args" from null,
  // which counts as absent. Ids 9 and 10 repeat a key inside an argument and in the request
  // itself, and the two are reported differently. Id 8 yields an event besides its reply, so
  // twelve requests give thirteen lines.
  const auto lines = run_cli(
      "{\"id\": 1, \"cmd\": \"plugin:app|version\"}\n"
      "\n"
      "{\"id\": 2, \"cmd\": \"no_such_command\", \"args\": {}}\n"
      "not json\n"
      "{\"id\": 3}\n"
      "{\"id\": \"four\", \"cmd\": \"plugin:window|set_size\", \"args\": {}}\n"
      "{\"id\": 5, \"cmd\": \"plugin:app|name\", \"args\": []}\n"
      "{\"id\": 6, \"cmd\": \"plugin:app|name\", \"args\": null}\n"
      "{\"id\": 7, \"cmd\": \"plugin:window|is_fullscreen\"}\n"
      "{\"id\": 8, \"cmd\": \"plugin:window|set_theme\", \"args\": {\"theme\": \"dark\"}}\n"
      "{\"id\": 9, \"cmd\": \"search_set_config\", \"args\": {\"config\": "
      "{\"incrementalUpdates\": true, \"incrementalUpdates\": false}}}\n"
      "{\"id\": 10, \"cmd\": \"plugin:app|name\", \"cmd\": \"plugin:app|version\"}\n"
      "{\"id\": 11, \"cmd\": \"search_get_graph_snapshot\"}\n",
      &status);
  EXPECT_EQ(status, 0);
  std::set<std::string> got;
  // Compared as a set, since the lines may come in any order. nlohmann::json sorts members by key,
  // so dump() gives "error" before "id" whatever order the process wrote them in, and the expected
  // texts follow that.
  for (const auto& l : lines) got.insert(l.dump());
  const std::set<std::string> want = {
      R"({"id":1,"ok":true,"value":"0.5.2"})",
      R"({"error":"Command no_such_command not found","id":2,"ok":false})",
      R"({"error":"invalid request: not a JSON value","id":null,"ok":false})",
      R"({"error":"invalid request: \"cmd\" must be a string","id":3,"ok":false})",
      R"({"error":"Command plugin:window|set_size not allowed by ACL","id":"four","ok":false})",
      R"({"error":"invalid request: \"args\" must be an object","id":5,"ok":false})",
      R"({"id":6,"ok":true,"value":"Tavo"})",
      R"({"id":7,"ok":true,"value":false})",
      R"({"id":8,"ok":true,"value":null})",
      R"({"event":"window:theme-changed","payload":{"theme":"dark"}})",
      R"({"error":"invalid args `config` for command `search_set_config`: duplicate key `incrementalUpdates`","id":9,"ok":false})",
      R"({"error":"invalid request: duplicate key `cmd`","id":10,"ok":false})",
      R"({"id":11,"ok":true,"value":{"adjacencyMap":{},"ambiguousCount":0,"links":[],"nodes":[],"unresolvedCount":0}})",
  };
  EXPECT_EQ(got, want);
}

// Arguments taken as raw JSON, nested just past the nesting cap and far past it: each line is
// refused with one clear answer and the process goes on. Nested just within the cap, the same
// value reaches the command (which answers with its own refusal).
TEST(Cli, RefusesArgumentsNestedPastTheCap) {
  // Depth 2 gives "[[]]": arrays only, so the text's nesting is exactly `depth` plus whatever
  // surrounds it.
  auto nested = [](size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); };
  const char* commands[][2] = {
      {"sync_configure_vault", "config"},
      {"plugin_save_settings", "settings"},
      {"knowledge_create_decision_document", "request"},
      {"knowledge_apply_decision_document", "request"},
  };
  // The request object and the argument object are two levels: 255 more reach 257.
  std::string input;
  int id = 0;
  for (const auto& c : commands) {
    // 255 is the first depth over the cap; 70000 is far enough past it that handling the value by
    // recursion could exhaust the stack.
    for (size_t depth : {size_t{255}, size_t{70000}}) {
      input += "{\"id\": " + std::to_string(++id) + ", \"cmd\": \"" + c[0] + "\", \"args\": {\"" + c[1] +
               "\": " + nested(depth) + "}}\n";
    }
  }
  // 254 and the two surrounding objects make 256, exactly the cap, so this line must get through
  // to the command.
  input += "{\"id\": \"within\", \"cmd\": \"sync_configure_vault\", \"args\": {\"config\": " + nested(254) + "}}\n";
  // An ordinary request at the end shows that the process still answers after the refusals.
  input += "{\"id\": \"last\", \"cmd\": \"plugin:app|name\"}\n";
  int status = -1;
  const auto lines = run_cli(input, &status);
  EXPECT_EQ(status, 0);
  size_t refused = 0;
  bool within = false, last = false;
  for (const auto& l : lines) {
    // A refusal for depth has a null id, so it cannot be matched to its request and is only
    // counted.
    if (l["id"].is_null()) {
      EXPECT_EQ(l["error"], "invalid request: JSON nested more than 256 levels deep");
      ++refused;
    } else if (l["id"] == "within") {
      within = true;
      EXPECT_EQ(l["ok"], false);
      // dump() puts the error in quotes, hence the escaped quote at the start. Naming the argument
      // and the command shows that the refusal came from the command's own check, not from the
      // nesting cap.
      EXPECT_TRUE(l["error"].dump().starts_with("\"invalid args `config` for command `sync_configure_vault`"))
          << l.dump();
    } else if (l["id"] == "last") {
      last = true;
      EXPECT_EQ(l["value"], "Tavo");
    }
  }
  // Four commands at two depths each: eight refusals.
  EXPECT_EQ(refused, std::size(commands) * 2);
  EXPECT_TRUE(within);
  EXPECT_TRUE(last);
}

// The application's folder and files are the user's alone after a first start, and a start
// tightens what an earlier version left readable; links are left alone.
TEST(Cli, ApplicationFilesArePrivate) {
  namespace fs = std::filesystem;
  const fs::path dir = fs::temp_directory_path() / ("tavo-cli-modes-" + std::to_string(::getpid()));
  // Leftovers of an earlier run with the same process id would bring their own modes into the
  // check.
  fs::remove_all(dir);
  auto mode = [](const fs::path& p) {
    // lstat looks at a link itself rather than at its target.
    struct stat st {};
    EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
    // Drops the file type bits, so the result compares directly with values such as 0700.
    return st.st_mode & 07777;
  };
  auto run = [&](const std::string& input) {
    { std::ofstream(dir / "in.jsonl") << input; }
    // Replies are discarded: this test looks only at the exit status and at what is left on disk.
    const std::string cmd = "HOME='" + (dir / "home").string() + "' TAVO_CREDENTIAL_STORE=memory '" TAVO_CLI "' < '" +
                            (dir / "in.jsonl").string() + "' > /dev/null";
    EXPECT_EQ(std::system(cmd.c_str()), 0);
  };
  fs::create_directories(dir / "home");
  // Two commands that save settings, so that the first start has something to write.
  run("{\"id\": 1, \"cmd\": \"app_settings_set\", \"args\": {\"settings\": {\"a\": 1}}}\n"
      "{\"id\": 2, \"cmd\": \"plugin_save_settings\", \"args\": {\"pluginId\": \"p\", \"settings\": {\"b\": 2}}}\n");
  // The folder is found by the start of its name, so the test does not depend on the rest of it.
  fs::path root;
  for (const auto& e : fs::directory_iterator(dir / "home"))
    if (e.path().filename().string().starts_with(".tavo")) root = e.path();
  // Must stop here: the checks below walk and change modes under `root`.
  ASSERT_FALSE(root.empty());
  EXPECT_EQ(mode(root), 0700u);
  size_t files = 0;
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    if (e.is_directory()) {
      EXPECT_EQ(mode(e.path()), 0700u) << e.path();
    } else if (e.is_regular_file()) {
      EXPECT_EQ(mode(e.path()), 0600u) << e.path();
      ++files;
    }
  }
  // Without a file the loop above would have checked no file mode and still passed.
  EXPECT_GE(files, 1u);

  // Left readable by an earlier version: tightened at the next start.
  fs::create_directories(root / "old");
  { std::ofstream(root / "old" / "f.json") << "{}"; }
  { std::ofstream(dir / "outside") << "x"; }
  ::chmod(root.c_str(), 0755);
  ::chmod((root / "old").c_str(), 0775);
  ::chmod((root / "old" / "f.json").c_str(), 0664);
  ::chmod((dir / "outside").c_str(), 0644);
  // chmod follows links, so tightening "link" like an ordinary file would change "outside", which
  // lies beyond the application's folder. Its mode is checked for that after the run.
  fs::create_symlink(dir / "outside", root / "link");
  // The command touches no settings, so the changes checked below come from the start itself.
  run("{\"id\": 1, \"cmd\": \"plugin:app|name\"}\n");
  EXPECT_EQ(mode(root), 0700u);
  EXPECT_EQ(mode(root / "old"), 0700u);
  EXPECT_EQ(mode(root / "old" / "f.json"), 0600u);
  // Still 0644: the walk over the folder did not reach through the link.
  EXPECT_EQ(mode(dir / "outside"), 0644u);
  fs::remove_all(dir);
}

}  // namespace
