// The nine native tools and an agent turn on a real vault (watcher and search index running), in
// an application assembled as the shell's set-up hook does, with a scripted back end.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <future>

#include <nlohmann/json.hpp>
#include <set>

#include "ai_tools/test_support.hpp"
#include "testing/corpus.hpp"
#include "vault/checksum.hpp"

namespace tavo::ai_tools {
namespace {

using test::AiVault;
using tavo_ai::types::ChatMode;
using tavo_ai::tools::native::NativeToolContext;
using vault::checksum::compute_checksum;

TEST(NativeTools, RegisteredByTheSetupHook) {
  AiVault a;
  auto r = a.vapp.ok("plugin:tavo-ai|ai_list_tools");
  std::string names;
  for (const auto& d : r) names += d["name"].get<std::string>() + " ";
  EXPECT_EQ(names, "create_file delete_file edit_file get_outline get_tags list_files move_file read_file search_vault ");
  std::map<std::string, std::string> by_name;
  for (const auto& d : r) by_name[d["name"]] = d.dump();
  EXPECT_EQ(by_name["create_file"],
            R"({"toolId":"builtin.create_file","name":"create_file","description":"Create a new file or directory in the vault","parameters":{"properties":{"content":{"description":"Required when kind is 'file'. Omit for directories.","type":"string"},"kind":{"description":"Defaults to 'file'. Use 'directory' to create a folder.","enum":["file","directory"],"type":"string"},"path":{"type":"string"}},"required":["path"],"title":"create_file","type":"object"},"category":"file","access":"proposesMutation","source":"native"})");
  EXPECT_EQ(by_name["delete_file"],
            R"({"toolId":"builtin.delete_file","name":"delete_file","description":"Delete a file or directory from the vault. Directory deletions are recursive.","parameters":{"properties":{"kind":{"description":"Optional hint. Omit to auto-detect from the current vault path.","enum":["file","directory"],"type":"string"},"path":{"type":"string"}},"title":"delete_file","type":"object"},"category":"file","access":"proposesMutation","source":"native"})");
  EXPECT_EQ(by_name["search_vault"],
            R"({"toolId":"builtin.search_vault","name":"search_vault","description":"Search indexed markdown content in the vault","parameters":{"properties":{"max_results":{"type":"integer"},"query":{"type":"string"}},"required":["query"],"title":"search_vault","type":"object"},"category":"search","access":"readOnly","source":"native"})");
  EXPECT_EQ(by_name["get_tags"],
            R"({"toolId":"builtin.get_tags","name":"get_tags","description":"Extract tags from a markdown document. Currently reads YAML frontmatter tags.","parameters":{"properties":{"path":{"description":"Vault-relative file path. Falls back to the active editor file if omitted.","type":"string"}},"title":"get_tags","type":"object"},"category":"document","access":"readOnly","source":"native"})");
  EXPECT_EQ(by_name["move_file"],
            R"({"toolId":"builtin.move_file","name":"move_file","description":"Move or rename a file or directory within the vault. Requires approval.","parameters":{"properties":{"from":{"description":"Current vault-relative path.","type":"string"},"to":{"description":"New vault-relative path.","type":"string"}},"required":["from","to"],"title":"move_file","type":"object"},"category":"file","access":"proposesMutation","source":"native"})");
}

// Calls in order on one session: what each read records is what the proposals after it use.
TEST(NativeTools, ReadListProposeAndRefuse) {
  AiVault a;
  const auto& v = a.v();
  v.write("notes/a.md", "# A\n\nalpha");
  v.write("notes/sub/b.md", "beta");
  v.write("notes/only/x.txt", "plain");
  v.write("latin1.md", "caf\xe9");
  v.write("Knowledge/wiki/p.md", "page");
  v.write(".tavo/state.json", "{}");
  v.write("notes/cafe\u0301.md", "decomposed");
  ASSERT_EQ(::symlink((v / "notes/sub").c_str(), (v / "notes/link").c_str()), 0);
  a.open();
  const std::string s = a.session();
  const std::string sum_a = compute_checksum("# A\n\nalpha");
  const std::string only_sum = vault::checksum::compute_directory_checksum(v / "notes/only").value();
  const std::string link_refusal = "invalid: Symlinks are not allowed in the vault: " + (v / "notes/link");
  const std::string thousand(1000, 'x');
  const std::string wiki = "invalid: AI raw file mutation is not allowed for protected Knowledge path: knowledge/WIKI/p.md";

  struct Step {
    std::string tool;
    Json args;
    std::string want;
    std::optional<std::string> active = std::nullopt;
    ChatMode mode = ChatMode::Agent;
  } steps[] = {
      {"read_file", Json::object(), "invalid: No path specified"},
      {"edit_file", {{"path", "notes/a.md"}, {"content", "x"}},
       "invalid: Missing read-time checksum for notes/a.md. Call read_file on this path before edit_file."},
      {"read_file", {{"path", "/"}}, "# A\n\nalpha", "notes/a.md"},
      {"edit_file", {{"path", "./notes/a.md/"}, {"content", "new"}},
       R"(plan {"summary":"Edit notes/a.md","operations":[{"kind":"replaceFile","path":"notes/a.md","content":"new","expected_checksum":")" +
           sum_a + R"("}]} preview new)"},
      {"edit_file", {{"path", "notes/a.md"}, {"content", "y"}}, "plan", "notes/a.md", ChatMode::Inline},
      {"edit_file", {{"path", "notes/sub/b.md"}, {"content", "y"}}, "invalid: Inline mode can only edit the active file: notes/a.md",
       "notes/a.md", ChatMode::Inline},
      {"edit_file", {{"content", "y"}}, "invalid: Inline mode can only edit the active file, but no active file is available.",
       std::nullopt, ChatMode::Inline},
      {"edit_file", {{"path", "notes/a.md"}, {"content", thousand}}, "plan preview " + std::string(240, 'x')},
      {"edit_file", {{"path", "notes/a.md"}}, "invalid: Missing content"},
      {"edit_file", {{"path", "notes/none.md"}, {"content", "y"}}, "invalid: Path does not exist: notes/none.md"},
      // Links: refused by every reading tool, outlines and tags included.
      {"read_file", {{"path", "notes/link/b.md"}}, link_refusal + "*"},
      {"get_outline", {{"path", "notes/link/b.md"}}, link_refusal + "*"},
      {"get_tags", {{"path", "notes/link/b.md"}}, link_refusal + "*"},
      // The application's own state is neither read nor changed.
      {"read_file", {{"path", ".TAVO/state.json"}}, "invalid: AI access is not allowed for application state path: .TAVO/state.json"},
      {"list_files", {{"path", ".tavo"}}, "invalid: AI access is not allowed for application state path: .tavo"},
      {"create_file", {{"path", ".tavo/x.json"}, {"content", "{}"}},
       "invalid: AI raw file mutation is not allowed for application state path: .tavo/x.json"},
      {"read_file", {{"path", "latin1.md"}}, "failed: stream did not contain valid UTF-8"},
      {"edit_file", {{"path", "latin1.md"}, {"content", "y"}},
       "invalid: Missing read-time checksum for latin1.md. Call read_file on this path before edit_file."},
      {"read_file", {{"path", "notes/gone.md"}}, "failed: No such file or directory (os error 2)"},
      // Directories: listed, then proposed for deletion with the listing's checksum.
      {"list_files", {{"path", "notes/only"}}, "[]"},
      {"edit_file", {{"path", "notes/only"}, {"content", "y"}},
       "invalid: Path is a directory: notes/only. Use list_files before directory operations."},
      {"delete_file", {{"path", "notes/only"}, {"kind", "file"}},
       "invalid: Path kind mismatch for notes/only: requested file, detected directory"},
      {"delete_file", {{"path", "notes/only"}},
       R"(plan {"summary":"Delete directory notes/only","operations":[{"kind":"deleteDirectory","path":"notes/only","expected_checksum":")" +
           only_sum + R"("}]} preview Delete directory notes/only recursively)"},
      {"delete_file", {{"path", "notes/sub"}},
       "invalid: Missing read-time checksum for notes/sub. Call list_files on this directory before delete_file."},
      {"delete_file", {{"path", "notes/sub/b.md"}},
       "invalid: Missing read-time checksum for notes/sub/b.md. Call read_file on this path before delete_file."},
      {"delete_file", Json::object(), R"(plan {"summary":"Delete notes/a.md")", "notes/a.md"},
      {"list_files", Json::object(), "[\n  {\n    \"name\": \"only\",\n    \"path\": \"notes/only\",", "notes/a.md"},
      {"list_files", {{"path", ""}}, "[\n  {\n    \"name\": \"Knowledge\",", "notes/a.md"},
      // Bad paths: nothing is read and no plan is made.
      {"read_file", {{"path", "notes/../../x.md"}}, "invalid: Path traversal denied: 'notes/../../x.md' escapes vault root"},
      {"create_file", {{"path", "notes/../x.md"}, {"content", "x"}},
       R"(plan {"summary":"Create x.md","operations":[{"kind":"createFile","path":"x.md","content":"x"}]} preview x)"},
      {"edit_file", {{"path", "a\u0001b.md"}, {"content", "x"}}, "invalid: Path contains NUL or control characters"},
      {"delete_file", {{"path", "a%2Fb.md"}}, "invalid: Percent-encoded separators are not allowed"},
      {"move_file", {{"from", "notes/a.md"}, {"to", "x%zz.md"}}, "invalid: Malformed percent encoding"},
      // Creations and moves.
      {"create_file", {{"path", "/"}, {"content", "x"}}, "invalid: Missing path"},
      {"create_file", {{"path", "./new/x.md/"}, {"content", "hello"}},
       R"(plan {"summary":"Create new/x.md","operations":[{"kind":"createFile","path":"new/x.md","content":"hello"}]} preview hello)"},
      {"create_file", {{"path", "made"}, {"kind", " FOLDER "}},
       R"(plan {"summary":"Create directory made","operations":[{"kind":"createDirectory","path":"made"}]} preview Create directory made)"},
      {"create_file", {{"path", "made"}, {"kind", "dir/"}}, "invalid: Unsupported kind 'dir/'. Use 'file' or 'directory'."},
      {"create_file", {{"path", "n.md"}}, "invalid: Missing content"},
      {"move_file", {{"from", "./notes/a.md/"}, {"to", "notes/a.md"}}, "invalid: Source and destination must be different"},
      {"move_file", {{"from", "notes/a.md"}}, "invalid: Missing to"},
      {"move_file", {{"from", "notes/nope.md"}, {"to", "n.md"}}, "invalid: Source path does not exist: notes/nope.md"},
      {"move_file", {{"from", "notes/sub"}, {"to", "moved"}},
       R"(plan {"summary":"Move notes/sub to moved","operations":[{"kind":"renameFile","from":"notes/sub","to":"moved"}]} preview Move: notes/sub -> moved)"},
      // Protected knowledge in any letter case, for every proposing tool.
      {"create_file", {{"path", "knowledge/WIKI/p.md"}, {"content", "x"}}, wiki},
      {"edit_file", {{"path", "knowledge/WIKI/p.md"}, {"content", "x"}}, wiki},
      {"delete_file", {{"path", "knowledge/WIKI/p.md"}}, wiki},
      {"move_file", {{"from", "knowledge/WIKI/p.md"}, {"to", "p.md"}}, wiki},
      {"search_vault", {{"max_results", 3}}, "invalid: Missing query"},
  };
  for (const auto& st : steps) {
    const std::string got = a.run(s, st.tool, st.args, st.mode, st.active);
    SCOPED_TRACE(st.tool + " " + st.args.dump());
    if (st.want == "plan") EXPECT_TRUE(got.starts_with("plan ")) << got;
    else if (st.want.starts_with("plan preview ")) EXPECT_TRUE(got.ends_with(st.want.substr(5))) << got;
    else if (st.want.ends_with("*")) EXPECT_TRUE(got.starts_with(st.want.substr(0, st.want.size() - 1))) << got;
    else if (st.want.starts_with("plan {\"summary\":\"Delete notes/a.md\"") || st.want.starts_with("[\n"))
      EXPECT_TRUE(got.starts_with(st.want)) << got;
    else EXPECT_EQ(got, st.want);
  }
  // The snapshot of "notes/only" is the listing's directory checksum; the root listing one of "".
  EXPECT_EQ(a.ai().path_snapshot(s, "notes/only").value()->checksum, only_sum);

  // A name stored decomposed: read under its own spelling, edited and applied.
  EXPECT_EQ(a.run(s, "read_file", {{"path", "notes/cafe\u0301.md"}}), "decomposed");
  auto edit = a.ai().tools().get_native("edit_file")->call(NativeToolContext{a.vapp.app(), s, {}, ChatMode::Agent},
                                                          {{"path", "notes/cafe\u0301.md"}, {"content", "composed"}});
  ASSERT_TRUE(edit) << edit.error().message;
  EXPECT_EQ(edit->mutation->summary, "Edit notes/caf\u00e9.md");
  auto applied = a.ai().host()->apply_mutation(*edit->mutation);
  ASSERT_TRUE(applied && std::holds_alternative<tavo_ai::mutation::Applied>(*applied));
  EXPECT_EQ(v.read("notes/cafe\u0301.md"), "composed");

  // A session that is gone: the reading tools fail after reading, the others never look.
  EXPECT_EQ(a.run("nope", "read_file", {{"path", "notes/a.md"}}), "failed: AI session not found.");
  EXPECT_EQ(a.run("nope", "list_files", {{"path", ""}}), "failed: AI session not found.");
  EXPECT_EQ(a.run("nope", "edit_file", {{"path", "notes/a.md"}, {"content", "x"}}), "failed: AI session not found.");

  // No vault: an execution failure.
  a.vapp.ok("vault_close");
  EXPECT_EQ(a.run(s, "read_file", {{"path", "notes/a.md"}}), "failed: No vault is currently open");
  EXPECT_EQ(a.run(s, "create_file", {{"path", "n.md"}, {"content", ""}}), "failed: No vault is currently open");
}

// Every tool resolves "." and ".." before it checks a path, refuses a path written absolute, and
// refuses a link on the way (one leading out of the vault included) when it is called.
TEST(NativeTools, PathsAreNormalisedBeforeEveryCheck) {
  AiVault a;
  const auto& v = a.v();
  v.write("a.md", "# A\n");
  v.write("notes/b.md", "# B\n");
  v.write(".tavo/x.md", "# secret\n");
  const vault::test::TempDir outside;
  outside.write("o.md", "# outside\n");
  ASSERT_EQ(::symlink(outside.path().c_str(), (v / "out").c_str()), 0);
  a.open();
  const std::string s = a.session();
  const std::string state_read = "invalid: AI access is not allowed for application state path: ";
  const std::string state_change = "invalid: AI raw file mutation is not allowed for application state path: ";
  const std::string link = "invalid: Symlinks are not allowed in the vault: " + (v / "out");
  const std::string absolute = "invalid: Absolute paths not allowed: '/notes/b.md'";
  struct Case {
    std::string tool;
    Json args;
    std::string want;
  } cases[] = {
      {"read_file", {{"path", "notes/../.tavo/x.md"}}, state_read + ".tavo/x.md"},
      {"list_files", {{"path", "notes/./../.tavo"}}, state_read + ".tavo"},
      {"get_outline", {{"path", "notes//../.tavo/x.md"}}, state_read + ".tavo/x.md"},
      {"get_tags", {{"path", "a/../.TAVO/x.md"}}, state_read + ".TAVO/x.md"},
      {"create_file", {{"path", "notes/../.tavo/new.md"}, {"content", "x"}}, state_change + ".tavo/new.md"},
      {"edit_file", {{"path", "notes/../.tavo/x.md"}, {"content", "x"}}, state_change + ".tavo/x.md"},
      {"delete_file", {{"path", "notes/../.tavo"}}, state_change + ".tavo"},
      {"move_file", {{"from", "notes/b.md"}, {"to", "notes/../.tavo/b.md"}}, state_change + ".tavo/b.md"},
      {"move_file", {{"from", "a/../.tavo/x.md"}, {"to", "x.md"}}, state_change + ".tavo/x.md"},
      {"read_file", {{"path", "/notes/b.md"}}, absolute},
      {"list_files", {{"path", "/notes/b.md"}}, absolute},
      {"get_outline", {{"path", "/notes/b.md"}}, absolute},
      {"get_tags", {{"path", "/notes/b.md"}}, absolute},
      {"create_file", {{"path", "/notes/b.md"}, {"content", "x"}}, absolute},
      {"edit_file", {{"path", "/notes/b.md"}, {"content", "x"}}, absolute},
      {"delete_file", {{"path", "/notes/b.md"}}, absolute},
      {"move_file", {{"from", "/notes/b.md"}, {"to", "c.md"}}, absolute},
      {"move_file", {{"from", "a.md"}, {"to", "/notes/b.md"}}, absolute},
      {"read_file", {{"path", "notes/../out/o.md"}}, link},
      {"list_files", {{"path", "out"}}, link},
      {"get_outline", {{"path", "out/o.md"}}, link},
      {"get_tags", {{"path", "out/o.md"}}, link},
      {"create_file", {{"path", "out/new.md"}, {"content", "x"}}, link},
      {"create_file", {{"path", "out/made"}, {"kind", "directory"}}, link},
      {"edit_file", {{"path", "out/o.md"}, {"content", "x"}}, link},
      {"delete_file", {{"path", "out/o.md"}}, link},
      {"move_file", {{"from", "a.md"}, {"to", "out/a.md"}}, link},
  };
  for (const auto& c : cases) EXPECT_EQ(a.run(s, c.tool, c.args), c.want) << c.tool << " " << c.args.dump();
  EXPECT_FALSE(a.ai().path_snapshot(s, ".tavo/x.md").value());

  // What a read records is the path it led to: an edit of that path finds the reading.
  EXPECT_EQ(a.run(s, "read_file", {{"path", "notes/../a.md"}}), "# A\n");
  EXPECT_TRUE(a.run(s, "edit_file", {{"path", "a.md"}, {"content", "new"}}).starts_with(R"(plan {"summary":"Edit a.md")"));
  EXPECT_EQ(a.run(s, "list_files", {{"path", "notes/.."}}).substr(0, 1), "[");
  EXPECT_TRUE(a.ai().path_snapshot(s, "").value());
  // Nothing outside the vault or in its state changed.
  EXPECT_EQ(outside.read("o.md"), "# outside\n");
  EXPECT_EQ(v.read(".tavo/x.md"), "# secret\n");
  EXPECT_FALSE(outside.exists("new.md"));
}

// What the app never shows never reaches the model: every tool refuses a hidden name however the
// path spells it, and neither a listing nor a search shows one.
TEST(NativeTools, HiddenPathsAreRefusedAndNeverShown) {
  AiVault a;
  const auto& v = a.v();
  v.write(".git/config", "[remote \"origin\"]\n\turl = https://user:tok@example.invalid/r\n");
  v.write(".env", "API_KEY=secret\n");
  v.write(".hidden/n.md", "# Hidden\n\nquokka\n");
  v.write("notes/.draft.md", "# Draft\n\nquokka\n");
  v.write("notes/a.md", "# A\n");
  a.open();
  a.vapp.ok("search_request_rebuild");
  a.f.settle();
  const std::string s = a.session();
  const std::string read = "invalid: AI access is not allowed for hidden path: ";
  const std::string change = "invalid: AI raw file mutation is not allowed for hidden path: ";
  struct Case {
    std::string tool;
    Json args;
    std::string want;
    std::optional<std::string> active = std::nullopt;
  } cases[] = {
      {"read_file", {{"path", ".git/config"}}, read + ".git/config"},
      {"read_file", {{"path", "./.env"}}, read + ".env"},
      {"read_file", {{"path", "notes/../.env"}}, read + ".env"},
      {"read_file", {{"path", "notes/.draft.md"}}, read + "notes/.draft.md"},
      {"read_file", Json::object(), read + ".env", ".env"},
      {"list_files", {{"path", ".git"}}, read + ".git"},
      {"get_outline", {{"path", ".hidden/n.md"}}, read + ".hidden/n.md"},
      {"get_tags", {{"path", "notes/.draft.md"}}, read + "notes/.draft.md"},
      {"create_file", {{"path", ".git/hooks/pre-commit"}, {"content", "#!/bin/sh\n"}}, change + ".git/hooks/pre-commit"},
      {"create_file", {{"path", "%2Egit/hooks/pre-commit"}, {"content", "x"}}, change + ".git/hooks/pre-commit"},
      {"create_file", {{"path", "notes\\.x.md"}, {"content", "x"}}, change + "notes/.x.md"},
      {"create_file", {{"path", ".githooks"}, {"kind", "directory"}}, change + ".githooks"},
      {"edit_file", {{"path", ".git/config"}, {"content", "[core]\n\tfsmonitor = x\n"}}, change + ".git/config"},
      {"edit_file", {{"content", "x"}}, change + ".env", ".env"},
      {"delete_file", {{"path", ".env"}}, change + ".env"},
      {"delete_file", {{"path", ".git"}}, change + ".git"},
      {"move_file", {{"from", "notes/a.md"}, {"to", ".git/a.md"}}, change + ".git/a.md"},
      {"move_file", {{"from", ".env"}, {"to", "env.md"}}, change + ".env"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(a.run(s, c.tool, c.args, ChatMode::Agent, c.active), c.want) << c.tool << " " << c.args.dump();
  for (const char* p : {".git/config", ".env", ".hidden/n.md", "notes/.draft.md"})
    EXPECT_FALSE(a.ai().path_snapshot(s, p).value()) << p;
  EXPECT_FALSE(v.exists(".git/hooks/pre-commit"));

  // A name that only contains a dot is no hidden name.
  v.write("notes/v1.2.md", "# Version\n");
  EXPECT_EQ(a.run(s, "read_file", {{"path", "notes/v1.2.md"}}), "# Version\n");
  for (const std::string dir : {"", "notes"}) {
    const std::string listed = a.run(s, "list_files", {{"path", dir}});
    ASSERT_TRUE(listed.starts_with("[")) << listed;
    for (const char* name : {".git", ".env", ".hidden", ".draft"}) EXPECT_EQ(listed.find(name), std::string::npos) << listed;
  }
  EXPECT_EQ(Json::parse(a.run(s, "search_vault", {{"query", "quokka"}}))["items"].size(), 0u);
}

TEST(NativeTools, SearchOutlineAndTags) {
  AiVault a;
  const auto& v = a.v();
  v.write("t.md", "---\ntags: [b, a, b, '  ']\ntag: c\ntags_extra: z\n---\n# Top\n\n## Mid\n\n###### Deep\n\ntext\n\n# Second\n");
  v.write("plain.md", "no headings, only words about zebras");
  for (int i = 0; i < 5; ++i) v.write("z" + std::to_string(i) + ".md", "zebras " + std::to_string(i));
  a.open();
  a.vapp.ok("search_request_rebuild");
  a.f.settle();
  const std::string s = a.session();
  EXPECT_EQ(a.run(s, "get_tags", {{"path", "t.md"}}),
            "{\n  \"path\": \"t.md\",\n  \"frontmatterTags\": [\n    \"a\",\n    \"b\",\n    \"c\"\n  ],\n  \"inlineTags\": []\n}");
  auto outline = Json::parse(a.run(s, "get_outline", {{"path", "t.md"}}));
  EXPECT_EQ(outline.dump(),
            R"({"path":"t.md","outline":[{"level":1,"text":"Top","breadcrumb":"Top"},{"level":2,"text":"Mid","breadcrumb":"Top > Mid"},{"level":6,"text":"Deep","breadcrumb":"Top > Mid > Deep"},{"level":1,"text":"Second","breadcrumb":"Second"}]})");
  EXPECT_EQ(a.run(s, "get_outline", Json::object(), ChatMode::Agent, "plain.md"),
            "{\n  \"path\": \"plain.md\",\n  \"outline\": []\n}");
  EXPECT_EQ(a.run(s, "get_outline", Json::object()), "invalid: No path specified");

  struct Max {
    Json value;
    size_t at_most;
  } maxes[] = {{-5, 20}, {2.5, 20}, {3, 3}, {"4", 20}};
  for (const auto& m : maxes) {
    auto r = Json::parse(a.run(s, "search_vault", {{"query", "zebras"}, {"max_results", m.value}}));
    EXPECT_LE(r["items"].size(), m.at_most) << m.value;
    EXPECT_GE(r["items"].size(), std::min<size_t>(m.at_most, 6)) << m.value;
  }
}

// A named pipe is no regular file: every reading tool answers at once (nothing waits for a
// writer) and reads nothing.
TEST(NativeTools, NamedPipesAreRefusedWithoutWaiting) {
  AiVault a;
  const auto& v = a.v();
  v.write("notes/a.md", "# A\n");
  ASSERT_EQ(::mkfifo((v / "fifo.md").c_str(), 0644), 0);
  ASSERT_EQ(::mkfifo((v / "notes/pipe.md").c_str(), 0644), 0);
  a.open();
  const std::string s = a.session();
  // A call still blocked after the bound is let go by a writer opening and closing the pipe.
  auto answer = [&](const std::string& tool, const Json& args, const char* pipe) {
    auto pending = std::async(std::launch::async, [&, tool, args] { return a.run(s, tool, args); });
    if (pending.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
      ADD_FAILURE() << tool << " still waits on the pipe";
      if (const int fd = ::open((v / pipe).c_str(), O_WRONLY | O_NONBLOCK); fd >= 0) ::close(fd);
    }
    return pending.get();
  };
  const std::string refused = "failed: Not a regular file";
  EXPECT_EQ(answer("read_file", {{"path", "fifo.md"}}, "fifo.md"), refused);
  EXPECT_EQ(answer("get_outline", {{"path", "fifo.md"}}, "fifo.md"), refused);
  EXPECT_EQ(answer("get_tags", {{"path", "notes/pipe.md"}}, "notes/pipe.md"), refused);
  EXPECT_TRUE(answer("list_files", {{"path", "notes"}}, "notes/pipe.md").ends_with("notes/pipe.md: Not a regular file"));
  EXPECT_FALSE(a.ai().path_snapshot(s, "fifo.md").value());
  EXPECT_EQ(a.run(s, "read_file", {{"path", "notes/a.md"}}), "# A\n");
}

// Every Markdown note of the corpora: outlines and tags never fail, levels stay 1 to 6.
TEST(NativeTools, OutlineAndTagsOverRealMarkdown) {
  const auto source = tavo_indexer::testing::source_dir();
  std::vector<tavo_indexer::testing::Note> notes;
  if (auto c = tavo_indexer::testing::commonmark_examples(source)) notes.insert(notes.end(), c->begin(), c->end());
  if (auto d = tavo_indexer::testing::debian_markdown_docs(source)) notes.insert(notes.end(), d->begin(), d->end());
  if (notes.empty()) GTEST_SKIP() << "no Markdown corpus in this checkout";
  AiVault a;
  for (size_t i = 0; i < notes.size(); ++i) a.v().write("c/" + std::to_string(i) + ".md", notes[i].text);
  a.open();
  const std::string s = a.session();
  std::set<unsigned> levels;
  size_t skipped = 0;
  for (size_t i = 0; i < notes.size(); ++i) {
    const Json args = {{"path", "c/" + std::to_string(i) + ".md"}};
    const std::string outline = a.run(s, "get_outline", args);
    if (outline == "failed: stream did not contain valid UTF-8") {
      ++skipped;
      continue;
    }
    auto o = Json::parse(outline, nullptr, false);
    ASSERT_FALSE(o.is_discarded()) << notes[i].name << ": " << outline;
    for (const auto& item : o["outline"]) {
      levels.insert(item["level"].get<unsigned>());
      EXPECT_EQ(item["breadcrumb"].get<std::string>().ends_with(item["text"].get<std::string>()), true);
    }
    auto t = Json::parse(a.run(s, "get_tags", args), nullptr, false);
    ASSERT_FALSE(t.is_discarded()) << notes[i].name;
  }
  EXPECT_LT(skipped, notes.size() / 10);
  EXPECT_EQ(levels, (std::set<unsigned>{1, 2, 3, 4, 5, 6}));
}

}  // namespace
}  // namespace tavo::ai_tools
