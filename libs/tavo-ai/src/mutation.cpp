/*
 * Renders one file operation, or a whole plan of them, in two forms: a short English line for
 * display and a JSON object. Both dispatch on the operation variant through std::visit with a
 * lambda per alternative, so a new alternative will not compile until both visitors handle it. The
 * plan serializer calls the single-operation one for each entry and keeps their order.
 */
#include "tavo_ai/mutation.hpp"

#include <nlohmann/json.hpp>

namespace tavo_ai::mutation {

using tavo::Json;

namespace {
// Inherits from the lambdas and exposes their call operators together, so std::visit picks the
// branch by the alternative's type.
template <class... F>
struct overload : F... {
  using F::operator()...;
};
template <class... F>
overload(F...) -> overload<F...>;
}  // namespace

std::string operation_summary(const MutationOp& op) {
  return std::visit(overload{
                        [](const CreateFile& o) { return "Created " + o.path; },
                        [](const CreateDirectory& o) { return "Created directory " + o.path; },
                        [](const ReplaceFile& o) { return "Modified " + o.path; },
                        [](const DeleteFile& o) { return "Deleted " + o.path; },
                        [](const DeleteDirectory& o) { return "Deleted directory " + o.path; },
                        [](const RenameFile& o) { return "Renamed " + o.from + " -> " + o.to; },
                    },
                    op);
}

Json to_json(const MutationOp& op) {
  // The tests compare the dumped text, with kind first and the other fields in the order assigned
  // here.
  Json j = Json::object();
  std::visit(overload{
                 [&](const CreateFile& o) {
                   j["kind"] = "createFile";
                   j["path"] = o.path;
                   j["content"] = o.content;
                 },
                 [&](const CreateDirectory& o) {
                   j["kind"] = "createDirectory";
                   j["path"] = o.path;
                 },
                 [&](const ReplaceFile& o) {
                   j["kind"] = "replaceFile";
                   j["path"] = o.path;
                   j["content"] = o.content;
                   j["expected_checksum"] = o.expected_checksum;
                   // A missing excerpt leaves the key out instead of writing null.
                   if (o.before_excerpt) j["before_excerpt"] = *o.before_excerpt;
                 },
                 [&](const DeleteFile& o) {
                   j["kind"] = "deleteFile";
                   j["path"] = o.path;
                   j["expected_checksum"] = o.expected_checksum;
                 },
                 [&](const DeleteDirectory& o) {
                   j["kind"] = "deleteDirectory";
                   j["path"] = o.path;
                   j["expected_checksum"] = o.expected_checksum;
                 },
                 [&](const RenameFile& o) {
                   j["kind"] = "renameFile";
                   j["from"] = o.from;
                   j["to"] = o.to;
                 },
             },
             op);
  return j;
}

Json to_json(const MutationPlan& plan) {
  // Starting from an array makes an empty plan print "operations":[]; a default Json would print
  // null.
  Json ops = Json::array();
  for (const auto& op : plan.operations) ops.push_back(to_json(op));
  Json j = Json::object();
  j["summary"] = plan.summary;
  j["operations"] = std::move(ops);
  return j;
}

}  // namespace tavo_ai::mutation
