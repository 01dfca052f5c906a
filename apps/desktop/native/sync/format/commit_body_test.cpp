/*
 * Pins the commit body's JSON from both sides: the exact bytes the writer emits, and what the
 * strict reader accepts or refuses. One sample body goes through write, read and write again, and
 * must come back equal both as a value and as bytes. The reader is then fed hand-made JSON in two
 * tables, one that must parse and one that must fail with a given message.
 */
#include "sync/format/commit_body.hpp"

#include <gtest/gtest.h>

namespace tavo::sync {
namespace {

// Holds both kinds of change and a path with quotes, so the round trip covers the variant and
// string escaping. Format and version keep their defaults.
CommitBody sample() {
  CommitBody b;
  b.commit_id = "commit_0123";
  b.commit_kind = "merge";
  // Deliberately not in sorted order: the expected bytes keep r before l, so a writer that sorted
  // the parents would fail.
  b.parent_commit_ids = {"commit_r", "commit_l"};
  b.tree_id = "tree_1";
  b.changes = {CommitBodyUpsert{"file_1", "Notes/\"Q\".md", "notes/\"q\".md", "h1", 6, {"obj_1", "entry_1"}},
               CommitBodyDelete{"file_2", "b.md", "b.md"}};
  b.packs = {{"content_pack-0", "obj_1", "content_pack", 0, 1}};
  return b;
}

TEST(CommitBody, CanonicalRoundTrip) {
  std::string bytes = write_commit_body(sample());
  // Key order and spelling are part of the format: the body, content_ref and packs use camelCase
  // keys, while the fields of a change use snake_case.
  EXPECT_EQ(bytes,
            R"({"format":"tavo.sync.commit-body","version":1,"commitId":"commit_0123","commitKind":"merge",)"
            R"("parentCommitIds":["commit_r","commit_l"],"treeId":"tree_1","changes":[{"op":"upsert_file",)"
            R"("file_id":"file_1","path":"Notes/\"Q\".md","normalized_path":"notes/\"q\".md","plaintext_hash":"h1",)"
            R"("size_bytes":6,"content_ref":{"objectId":"obj_1","entryId":"entry_1"}},{"op":"delete_file",)"
            R"("file_id":"file_2","path":"b.md","normalized_path":"b.md"}],"packs":[{"packRef":"content_pack-0",)"
            R"("objectId":"obj_1","packKind":"content_pack","shardIndex":0,"entryCount":1}]})");
  auto back = read_commit_body(bytes);
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(*back, sample());
  EXPECT_EQ(write_commit_body(*back), bytes);
  EXPECT_EQ(write_commit_body_file_op(sample().changes[1]),
            R"({"op":"delete_file","file_id":"file_2","path":"b.md","normalized_path":"b.md"})");
}

// Splices text into a body that is otherwise valid. Since rest follows the changes, a case can
// replace the packs or repeat an earlier key such as treeId.
std::string body_with(std::string_view changes, std::string_view rest = R"("packs":[])") {
  return std::string(R"({"format":"f","version":1,"commitId":"c","commitKind":"k","parentCommitIds":[],"treeId":"t",)") +
         R"("changes":[)" + std::string(changes) + "]," + std::string(rest) + "}";
}

TEST(CommitBody, ReaderRules) {
  // Accepted: other key orders, unknown keys, "op" anywhere, extra fields of a delete, negative
  // sizes, other versions, and the array form.
  struct Ok {
    std::string json;
    // The array form lists values in the order the writer emits the fields, tag first, so
    // ["o","e"] is object_id and then entry_id.
    CommitBodyFileOp first;
  } ok[] = {
      {body_with(R"({"normalized_path":"a","path":"A","op":"delete_file","file_id":"f","plaintext_hash":"x","future":[1,{"y":2}]})"),
       CommitBodyDelete{"f", "A", "a"}},
      {body_with(R"({"op":"upsert_file","file_id":"f","path":"A","normalized_path":"a","plaintext_hash":"h","size_bytes":-5,"content_ref":{"entryId":"e","objectId":"o","z":0}})"),
       CommitBodyUpsert{"f", "A", "a", "h", -5, {"o", "e"}}},
      {body_with(R"(["upsert_file","f","A","a","h",1,["o","e"]])"), CommitBodyUpsert{"f", "A", "a", "h", 1, {"o", "e"}}},
  };
  for (const auto& c : ok) {
    auto r = read_commit_body(c.json);
    ASSERT_TRUE(r) << c.json << "\n" << r.error().message();
    EXPECT_EQ(r->changes.at(0), c.first);
  }
  // Whitespace around the document is allowed, and format and version are returned as read, not
  // checked against the defaults.
  auto v2 = read_commit_body(R"( {"version":2,"format":"x","commitId":"c","commitKind":"?","parentCommitIds":[],"treeId":"t","changes":[],"packs":[]} )");
  ASSERT_TRUE(v2);
  EXPECT_EQ(v2->version, 2);
  // The whole body may be positional too, with the pack's 1 and 2 landing in shard_index and
  // entry_count.
  EXPECT_TRUE(read_commit_body(R"(["f",1,"c","k",["p"],"t",[],[["r","o","k",1,2]]])"));

  struct Bad {
    std::string json, message;
  } bad[] = {
      {body_with(R"({"op":"rename_file","file_id":"f"})"), "unknown variant `rename_file`, expected `upsert_file` or `delete_file`"},
      {body_with(R"({"file_id":"f","path":"A","normalized_path":"a"})"), "missing field `op`"},
      {body_with(R"({"op":"delete_file","file_id":"f","path":"A"})"), "missing field `normalized_path`"},
      {body_with(R"({"op":"delete_file","file_id":"f","file_id":"g","path":"A","normalized_path":"a"})"), "duplicate field `file_id`"},
      {body_with(R"({"op":"upsert_file","file_id":"f","path":"A","normalized_path":"a","plaintext_hash":"h","size_bytes":1.5,"content_ref":{"objectId":"o","entryId":"e"}})"),
       "invalid type: floating point `1.5`, expected i64"},
      {body_with("", R"("treeId":"again","packs":[])"), "duplicate field `treeId`"},
      {R"({"format":"f","version":1,"commitId":"c","commitKind":"k","parentCommitIds":[],"treeId":"t","changes":[]})",
       "missing field `packs`"},
      {R"({"format":"f","version":256,"commitId":"c","commitKind":"k","parentCommitIds":[],"treeId":"t","changes":[],"packs":[]})",
       "invalid value: integer `256`, expected u8"},
      {R"({"format":"f","version":-1,"commitId":"c","commitKind":"k","parentCommitIds":[],"treeId":"t","changes":[],"packs":[]})",
       "invalid value: integer `-1`, expected u8"},
      {body_with("", R"("packs":[{"packRef":"r","objectId":"o","packKind":"k","shardIndex":-1,"entryCount":0}])"),
       "invalid value: integer `-1`, expected u64"},
      {body_with("") + " {}", "trailing characters"},
      {"{\"format\":1}", "invalid type: integer `1`, expected a string"},
  };
  for (const auto& c : bad) {
    auto r = read_commit_body(c.json);
    ASSERT_FALSE(r) << c.json;
    EXPECT_TRUE(r.error().is(SyncError::Kind::Serialization));
    // Only the line is pinned here, as each of these bodies is a single line; the column is left
    // open.
    EXPECT_TRUE(r.error().text().starts_with(c.message + " at line 1 column ")) << r.error().text();
  }
  // The position counts lines of the body.
  auto multi = read_commit_body("{\n  \"format\": \"f\",\n  \"version\": 1.0\n}");
  ASSERT_FALSE(multi);
  // The third line is 16 characters long and 1.0 ends it, so the reported column, 17, is the one
  // just past the number. A whole value written as 1.0 still isn't an integer.
  EXPECT_EQ(multi.error().text(), "invalid type: floating point `1.0`, expected u8 at line 3 column 17");
}

}  // namespace
}  // namespace tavo::sync
