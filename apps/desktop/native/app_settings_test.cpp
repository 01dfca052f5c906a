/*
 * Exercises the settings commands and the functions beneath them against real files in a temporary
 * home directory. The fixture points HOME there and registers the commands on its own App; each
 * test then places files, calls through invoke or directly, and compares exact bytes and messages.
 * Environment variables, and in one test a resource limit, belong to the whole process, so they
 * are put back before the next test can see them.
 */
#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <nlohmann/json.hpp>
#include <sys/resource.h>

#include "app_settings.hpp"
#include "common/fs.hpp"
#include "platform/app.hpp"
#include "variant.hpp"

namespace tavo::app_settings {
namespace {

namespace fs = std::filesystem;

// Turns the callback reply into a return value by blocking until it arrives. The callback must run
// exactly once: a second set_value would throw, and without a first one this waits forever.
platform::Reply invoke(platform::App& app, std::string name, Json args) {
  std::promise<platform::Reply> p;
  auto f = p.get_future();
  app.invoke("main", std::move(name), std::move(args), [&](platform::Reply r) { p.set_value(std::move(r)); });
  return f.get();
}

std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  // directory_iterator gives no particular order, so the names are sorted to make comparisons
  // stable.
  std::sort(out.begin(), out.end());
  return out;
}

class AppSettings : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the final name into this buffer, so it has to be a writable array and not a
    // string literal.
    char tmpl[] = "/tmp/tavo-settings-XXXXXX";
    home_ = ::mkdtemp(tmpl);
    ::setenv("HOME", home_.c_str(), 1);
    ::unsetenv(kPathVariable);
    // Computed here without creating anything, so tests can check whether the code under test made
    // the directory.
    root_ = variant::data_root(home_);
    file_ = root_ / "settings.json";
    register_commands(app_);
  }
  void TearDown() override {
    ::unsetenv(kPathVariable);
    fs::remove_all(home_);
  }
  void put(const fs::path& p, std::string_view text) {
    // Creates the parents too, because a fresh home has no data root yet.
    fs::create_directories(p.parent_path());
    ASSERT_TRUE(write_file_in_place(p, text).has_value());
  }
  std::string content(const fs::path& p) { return read_file(p).value(); }

  fs::path home_, root_, file_;
  platform::App app_;
};

TEST_F(AppSettings, NoFileReadsEmptyAndCreatesOnlyTheDataRoot) {
  auto r = invoke(app_, "app_settings_get", Json::object());
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(*r, Json::object());
  EXPECT_TRUE(fs::is_directory(root_));
  EXPECT_FALSE(fs::exists(file_));
}

TEST_F(AppSettings, NonObjectFilesReadEmptyAndStayUnchanged) {
  // All are valid JSON. The last one is an object with spaces around it, and the byte comparison
  // shows that reading does not rewrite the file in its normal form.
  for (const char* text : {"[1,2]", "\"s\"", "42", "true", "null", " {} "}) {
    put(file_, text);
    EXPECT_EQ(read_settings().value(), Json::object()) << text;
    EXPECT_EQ(content(file_), text);
  }
}

TEST_F(AppSettings, UnreadableOrInvalidFiles) {
  struct Case {
    std::string text;
    const char* prefix;
  } cases[] = {
      {"{\"a\": \"\xff\"}", "Failed to read settings: stream did not contain valid UTF-8"},
      {"{\"a\": 1", "Invalid settings JSON: "},
      {"{\"a\": 1,}", "Invalid settings JSON: "},
      {"[1,]", "Invalid settings JSON: "},
      {"// c\n{}", "Invalid settings JSON: "},
      {"{} {}", "Invalid settings JSON: "},
      {"\xEF\xBB\xBF{}", "Invalid settings JSON: "},
      {"", "Invalid settings JSON: "},
  };
  for (const auto& c : cases) {
    put(file_, c.text);
    auto r = invoke(app_, "app_settings_get", Json::object());
    ASSERT_FALSE(r.has_value()) << c.text;
    const std::string msg = r.error().get<std::string>();
    EXPECT_TRUE(msg.starts_with(c.prefix)) << msg;
    // The longer prefix check alone would accept a message that stops after the colon; this one
    // demands that some detail follows.
    EXPECT_GT(msg.size(), std::string_view("Invalid settings JSON: ").size()) << msg;
    // The library's own exception tag must have been cut off by parser_text.
    EXPECT_EQ(msg.find("json.exception"), std::string::npos) << msg;
  }
  // A directory in the file's place passes stat, so it is not taken for a missing file; the
  // failure comes from the read itself.
  fs::remove(file_);
  fs::create_directory(file_);
  EXPECT_EQ(read_settings().error(), "Failed to read settings: Is a directory (os error 21)");
}

TEST_F(AppSettings, WrittenFormIsSortedIndentedWithoutFinalNewline) {
  Json v = Json::parse(R"({"b": 1, "a": {"y": [], "x": {}, "w": [1, "é"]}, "A": "\u00e9\"", "": null})");
  auto r = invoke(app_, "app_settings_set", Json{{"settings", v}});
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_EQ(*r, Json(nullptr));
  EXPECT_EQ(content(file_),
            "{\n"
            "  \"\": null,\n"
            "  \"A\": \"\xc3\xa9\\\"\",\n"
            "  \"a\": {\n"
            "    \"w\": [\n"
            "      1,\n"
            "      \"\xc3\xa9\"\n"
            "    ],\n"
            "    \"x\": {},\n"
            "    \"y\": []\n"
            "  },\n"
            "  \"b\": 1\n"
            "}");
  // Read back whole and ordered by key; a second set replaces, nothing is merged.
  auto back = invoke(app_, "app_settings_get", Json::object()).value();
  // Comparing the dumped text makes the member order count.
  EXPECT_EQ(back.dump(), sorted_by_key(v).dump());
  ASSERT_TRUE(write_settings(Json{{"only", true}}).has_value());
  EXPECT_EQ(read_settings().value(), (Json{{"only", true}}));
  EXPECT_EQ(names_in(root_), std::vector<std::string>{"settings.json"}) << "no temporary file left";
}

TEST_F(AppSettings, DuplicateKeysKeepTheLast) {
  put(file_, R"({"b": 1, "a": 2, "b": {"c": 3}})");
  // The first "b" is 1 and the later object replaces it; the result is then sorted, which puts "a"
  // in front.
  EXPECT_EQ(read_settings().value().dump(), R"({"a":2,"b":{"c":3}})");
}

TEST_F(AppSettings, NonObjectValueIsRefusedBeforeAnythingIsCreated) {
  for (const Json& v : {Json::array(), Json(nullptr), Json("x"), Json(1)}) {
    auto r = invoke(app_, "app_settings_set", Json{{"settings", v}});
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), "Settings must be a JSON object");
  }
  // The refusal comes before the path is resolved, so not even the data root exists.
  EXPECT_FALSE(fs::exists(root_));
  // Here the argument is absent altogether, which is caught while the arguments are read and so
  // has another message than a value of the wrong type.
  auto missing = invoke(app_, "app_settings_set", Json::object());
  EXPECT_EQ(missing.error(),
            "invalid args `settings` for command `app_settings_set`: command app_settings_set missing required key "
            "settings");
}

TEST_F(AppSettings, PathVariableNamesTheFileUnchanged) {
  const fs::path custom = home_ / "elsewhere" / "my.json";
  ::setenv(kPathVariable, custom.c_str(), 1);
  EXPECT_EQ(settings_path().value(), custom);
  EXPECT_EQ(invoke(app_, "app_settings_get", Json::object()).value(), Json::object());
  // A named file's parent directory is not created on its behalf, so the write fails until the
  // test makes the directory itself.
  EXPECT_EQ(invoke(app_, "app_settings_set", Json{{"settings", {{"a", 1}}}}).error(),
            "Failed to write settings: No such file or directory (os error 2)");
  EXPECT_FALSE(fs::exists(root_)) << "no data root for an explicit path";
  fs::create_directories(custom.parent_path());
  ASSERT_TRUE(write_settings(Json{{"a", 1}}).has_value());
  EXPECT_EQ(content(custom), "{\n  \"a\": 1\n}");

  ::setenv(kPathVariable, "", 1);
  EXPECT_EQ(settings_path().value(), fs::path());
  EXPECT_EQ(read_settings().value(), Json::object());
  EXPECT_EQ(write_settings(Json::object()).error(), "Failed to write settings: No such file or directory (os error 2)");

  ::setenv(kPathVariable, "/tmp/\xff.json", 1);  // not valid Unicode: as if unset
  // Falls back to the default file, and resolving that creates the data root.
  EXPECT_EQ(settings_path().value(), file_);
}

// The file is replaced atomically: a write that fails part-way leaves the old file whole.
TEST_F(AppSettings, FailedWriteLeavesThePreviousFile) {
  ASSERT_TRUE(write_settings(Json{{"keep", "me"}}).has_value());
  const std::string before = content(file_);

  // Going over the file size limit raises SIGXFSZ, which ends the process by default. With the
  // signal ignored, the write returns EFBIG instead.
  std::signal(SIGXFSZ, SIG_IGN);
  rlimit old{};
  ::getrlimit(RLIMIT_FSIZE, &old);
  rlimit small = old;
  // Only the soft limit is lowered, so the process may raise it again. At 16 bytes, the
  // 4096-character value is sure to fail part-way.
  small.rlim_cur = 16;
  ::setrlimit(RLIMIT_FSIZE, &small);
  auto r = write_settings(Json{{"big", std::string(4096, 'x')}});
  ::setrlimit(RLIMIT_FSIZE, &old);

  // Asserted only after the limit is restored, since a failed assertion leaves the test at once
  // and would keep the limit for later tests.
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), "Failed to write settings: File too large (os error 27)");
  EXPECT_EQ(content(file_), before);
  // The temporary file of the failed write has to be gone too.
  EXPECT_EQ(names_in(root_), std::vector<std::string>{"settings.json"});
}

TEST_F(AppSettings, SymlinkedFileStaysALink) {
  const fs::path real = home_ / "dotfiles" / "tavo.json";
  put(real, "{}");
  // The link's own directory must exist before the link can be made; put only created the
  // target's.
  fs::create_directories(root_);
  fs::create_symlink(real, file_);
  ASSERT_TRUE(write_settings(Json{{"a", 1}}).has_value());
  // Had the rename hit the link's name, a regular file would stand here and the target would still
  // hold "{}".
  EXPECT_TRUE(fs::is_symlink(file_));
  EXPECT_EQ(content(real), "{\n  \"a\": 1\n}");
}

TEST_F(AppSettings, RestartAnswersNullAndAsksForARestart) {
  std::promise<std::pair<int, bool>> asked;
  // Installed before the command, because the exit request is posted to the UI thread and may run
  // before or after the reply.
  app_.set_exit_handler([&](int code, bool restart) { asked.set_value({code, restart}); });
  EXPECT_EQ(invoke(app_, "app_restart", Json::object()).value(), Json(nullptr));
  EXPECT_EQ(asked.get_future().get(), std::make_pair(0, true));
}

}  // namespace
}  // namespace tavo::app_settings
