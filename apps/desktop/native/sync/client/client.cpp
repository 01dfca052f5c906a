/*
 * Turns each sync operation into one unary RPC and turns the answer into plain structs that
 * callers own. A client method fills a request, sends it through the shared call frame, and passes
 * the owned answer to a mapper, which checks required fields and fills in defaults for optional
 * ones. Failures travel as SyncError values in SyncResult: first a client that could not be built,
 * then an RPC error sorted by its code, then an answer lacking something required. Mappers stop at
 * the first problem, so a caller gets a complete result or one error, never a half-filled struct.
 * The only state a client adds to a call is its optional authorization value.
 */
#include "sync/client/client.hpp"

#include <fmt/format.h>

#include <type_traits>

namespace tavo::sync::client {

namespace tc = ::tavo_contract;

// ------------------------------------------------------------------ answer rules

namespace {

// Decodes one code point of valid UTF-8 (the contract layer checked the text).
char32_t next_code_point(std::string_view s, std::size_t& i) {
  // The byte goes through unsigned char because plain char may be signed, and a lead byte such as
  // 0xE3 would then compare as negative and look like ASCII.
  auto c = static_cast<unsigned char>(s[i]);
  // The top bits of the lead byte give the sequence length, and the masks below keep only its
  // payload bits. For E3 80 80, n is 3 and cp starts at 3; two rounds of shifting by 6 and adding
  // zero bits give 0xC0 and then 0x3000, the ideographic space.
  int n = c < 0x80 ? 1 : (c & 0xE0) == 0xC0 ? 2 : (c & 0xF0) == 0xE0 ? 3 : 4;
  char32_t cp = n == 1 ? c : n == 2 ? (c & 0x1F) : n == 3 ? (c & 0x0F) : (c & 0x07);
  // Each continuation byte adds six bits. The size check keeps the loop inside the view even if
  // the last sequence is cut short.
  for (int k = 1; k < n && i + k < s.size(); ++k)
    cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
  // Advances by the announced length, not by the bytes actually read, so i can end up beyond
  // s.size(). Callers must test with "less than", as is_blank does, and not with "not equal".
  i += n;
  return cp;
}

// The Unicode White_Space property.
bool is_white_space(char32_t c) {
  // The range 0x2000 to 0x200A stops just before the zero width space U+200B, which lacks the
  // property. A text holding only that character therefore counts as not blank.
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
         c == 0x205F || c == 0x3000;
}

// A gap in the answer is reported as a transport error, the same kind used for a shared client
// that failed to build. The path names the field, as in "sync response missing commit.commit_id".
SyncError missing(std::string_view path) {
  return SyncError::transport(fmt::format("sync response missing {}", path));
}

// A required text: present and not blank; copied or moved as received.
template <class S>
SyncResult<std::string> required_text(S&& field, std::string_view path) {
  // Presence is tested first because dereferencing an empty optional is undefined. The blank test
  // only reads the text, so nothing has been moved when an error is returned.
  if (!field || is_blank(*field)) return std::unexpected(missing(path));
  // Forwarding decides the cost: an rvalue field gives up its string, while a const field is
  // copied. The text is not trimmed, so " a " passes and keeps both spaces.
  return std::string(std::forward<S>(field).value());
}

// Only presence is checked, so a field that was sent as 0 is accepted and differs here from one
// that was not sent. No range is enforced; callers get the value converted to 64 bits.
template <class N>
SyncResult<std::int64_t> required_number(const std::optional<N>& field, std::string_view path) {
  if (!field) return std::unexpected(missing(path));
  return static_cast<std::int64_t>(*field);
}

// A required enumeration: present and a value the enumeration declares.
template <class E>
SyncResult<E> required_enum(const std::optional<E>& field, std::string_view path) {
  // A value outside the declared enumeration gives the same "missing" error as an absent field. A
  // server that starts sending a new enumerator therefore makes the whole mapping fail until the
  // contract declares it.
  if (!field || !pb::is_known(*field)) return std::unexpected(missing(path));
  return *field;
}

// For texts that may be left out. Absent and empty both come back as an empty string, so callers
// cannot tell them apart, and a blank text passes through unchanged.
template <class S>
std::string text_or_empty(S&& field) {
  return field ? std::string(std::forward<S>(field).value()) : std::string();
}

// The same rule as text_or_empty, for byte fields: absent becomes an empty buffer, and an rvalue
// field is moved instead of copied.
template <class B>
Bytes bytes_or_empty(B&& field) {
  return field ? Bytes(std::forward<B>(field).value()) : Bytes();
}

// Maps every entry in order; the first failure ends the whole list.
template <class Out, class In, class F>
SyncResult<std::vector<Out>> map_list(std::vector<In>& entries, F&& map) {
  // Results collect in a local vector, so entries mapped before a failure are dropped with it.
  // With three entries and a bad second one, the caller gets the second one's error and the third
  // is never mapped. An empty input gives an empty list, not an error.
  std::vector<Out> out;
  out.reserve(entries.size());
  // Entries are handed over as mutable references so that a mapper can move strings out of them.
  // After the loop the source list may hold moved-from entries and should not be read again.
  for (auto& e : entries) {
    auto r = map(e);
    if (!r) return std::unexpected(std::move(r.error()));
    out.push_back(std::move(*r));
  }
  return out;
}

// A header needs a value as well as a name: one sent with an empty value is rejected like one
// without a value. Through map_list that also rejects the target carrying the header, and the
// batch around it.
SyncResult<HttpHeader> header_from_proto(pb::SyncHttpHeader&& h) {
  auto name = required_text(std::move(h.name), "header.name");
  if (!name) return std::unexpected(std::move(name.error()));
  auto value = required_text(std::move(h.value), "header.value");
  if (!value) return std::unexpected(std::move(value.error()));
  return HttpHeader{std::move(*name), std::move(*value)};
}

}  // namespace

// An empty text counts as blank, because the loop then never runs. The scan ends at the first
// character that is not white space, so only blank texts are read to their end.
bool is_blank(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size())
    if (!is_white_space(next_code_point(text, i))) return false;
  return true;
}

// ------------------------------------------------------------------ errors

SyncError sync_rpc_error(std::string_view method, tc::ConnectError error) {
  // The text is built up front with the RPC name, as in "GetHead failed: ...", though the fixed
  // errors below do not use it. It becomes the error text in the other branches.
  std::string text = fmt::format("{} failed: {}", method, error.display());
  switch (error.code) {
    // Codes are grouped by what the caller can act on: a fault on the server, a connection that
    // timed out or was unavailable, a permission, a quota or a login. Moving a code to another
    // group changes the kind of error that callers see.
    case tc::Code::unknown:
    case tc::Code::internal:
      return SyncError::server(std::move(text));
    case tc::Code::deadline_exceeded:
    case tc::Code::unavailable:
      return SyncError::connection(std::move(text));
    // This kind, login_required and sync_disabled take no text, so the method name and the
    // server's message do not reach the caller.
    case tc::Code::permission_denied:
      return SyncError::permission_required();
    case tc::Code::resource_exhausted:
      return SyncError::quota_exceeded(std::move(text));
    case tc::Code::unauthenticated:
      return SyncError::login_required();
    // This code alone is not specific enough, so the server's message decides. "Workspace has Sync
    // Disabled" gives sync_disabled, since case is ignored; another wording, or no message, gives
    // a transport error. The match depends on the server keeping that phrase.
    case tc::Code::failed_precondition:
      if (error.message && contains_case_insensitive(*error.message, "sync disabled"))
        return SyncError::sync_disabled();
      return SyncError::transport(std::move(text));
    // Codes without a case of their own land here, including any added to the enumeration later,
    // so the switch returns an error for every value.
    default:
      return SyncError::transport(std::move(text));
  }
}

// ------------------------------------------------------------------ mappings

SyncResult<SyncCommitHeader> commit_header_from_proto(const pb::SyncCommit& c) {
  // The source is const, so texts and lists are copied and the message stays usable. Fields are
  // checked in the order written; if several are missing, the error names the first one.
  SyncCommitHeader h;
  auto id = required_text(c.commit_id, "commit.commit_id");
  if (!id) return std::unexpected(std::move(id.error()));
  h.commit_id = std::move(*id);
  auto kind = required_enum(c.commit_kind, "commit.commit_kind");
  if (!kind) return std::unexpected(std::move(kind.error()));
  h.commit_kind = *kind;
  // An absent expected head does not fail the mapping; it becomes an empty string.
  h.expected_head_commit_id = text_or_empty(c.expected_head_commit_id);
  // Copied as received: the ids in the list are not checked for blanks one by one, and an empty
  // list is accepted. The same holds for referenced_object_ids.
  h.parent_commit_ids = c.parent_commit_ids;
  auto author = required_text(c.author_device_id, "commit.author_device_id");
  if (!author) return std::unexpected(std::move(author.error()));
  h.author_device_id = std::move(*author);
  auto seq = required_number(c.device_seq, "commit.device_seq");
  if (!seq) return std::unexpected(std::move(seq.error()));
  h.device_seq = *seq;
  auto body = required_text(c.body_object_id, "commit.body_object_id");
  if (!body) return std::unexpected(std::move(body.error()));
  h.body_object_id = std::move(*body);
  auto sha = required_text(c.body_ciphertext_sha256, "commit.body_ciphertext_sha256");
  if (!sha) return std::unexpected(std::move(sha.error()));
  h.body_ciphertext_sha256 = std::move(*sha);
  auto size = required_number(c.body_size_bytes, "commit.body_size_bytes");
  if (!size) return std::unexpected(std::move(size.error()));
  h.body_size_bytes = *size;
  h.referenced_object_ids = c.referenced_object_ids;
  h.signature = bytes_or_empty(c.signature);
  // Required, unlike the version counters in other mappings that fall back to 0. This is the
  // number by which list_commits pages, so a default of 0 would give the commit a false position.
  auto server_seq = required_number(c.server_seq, "commit.server_seq");
  if (!server_seq) return std::unexpected(std::move(server_seq.error()));
  h.server_seq = *server_seq;
  return h;
}

// Takes the entry as an rvalue and moves its strings out, so the entry must not be used
// afterwards. The client_object_ref is required because it ties the new object_id to the caller's
// own object.
SyncResult<ReservedObject> reserved_object_from_proto(pb::ObjectReservation&& e) {
  auto ref = required_text(std::move(e.client_object_ref), "client_object_ref");
  if (!ref) return std::unexpected(std::move(ref.error()));
  auto id = required_text(std::move(e.object_id), "object_id");
  if (!id) return std::unexpected(std::move(id.error()));
  auto kind = required_enum(e.kind, "kind");
  if (!kind) return std::unexpected(std::move(kind.error()));
  return ReservedObject{std::move(*ref), std::move(*id), *kind};
}

// Each target must have an id and a URL, while the header list may be empty. The error paths carry
// no batch index, so a message such as "sync response missing put_url" does not tell which entry
// was at fault.
SyncResult<ObjectUploadTargetDescriptor> upload_target_from_proto(pb::ObjectUploadTarget&& e) {
  auto id = required_text(std::move(e.object_id), "object_id");
  if (!id) return std::unexpected(std::move(id.error()));
  auto url = required_text(std::move(e.put_url), "put_url");
  if (!url) return std::unexpected(std::move(url.error()));
  auto headers = map_list<HttpHeader>(e.required_headers,
                                      [](pb::SyncHttpHeader& h) { return header_from_proto(std::move(h)); });
  if (!headers) return std::unexpected(std::move(headers.error()));
  return ObjectUploadTargetDescriptor{std::move(*id), std::move(*url), std::move(*headers)};
}

// Describes the outcome for one object of a batch. Neither part is required, and both are copied
// over if both were sent, so callers should look at object and error_reason separately.
SyncResult<ObjectUploadCompletion> upload_completion_from_proto(pb::ObjectUploadResult&& e) {
  ObjectUploadCompletion out;
  // An absent object is allowed, but one that is present must be complete: an object without its
  // size, for example, fails the mapping instead of yielding partial metadata.
  if (e.object) {
    auto& o = *e.object;
    auto id = required_text(std::move(o.object_id), "object.object_id");
    if (!id) return std::unexpected(std::move(id.error()));
    auto sha = required_text(std::move(o.ciphertext_sha256), "object.ciphertext_sha256");
    if (!sha) return std::unexpected(std::move(sha.error()));
    auto size = required_number(o.size_bytes, "object.size_bytes");
    if (!size) return std::unexpected(std::move(size.error()));
    out.object = UploadedObjectMetadata{std::move(*id), std::move(*sha), *size};
  }
  // Unlike required_enum, an undeclared reason is not an error here; the field just keeps its
  // initial value. A result can therefore come back with neither an object nor a reason.
  if (e.error_reason && pb::is_known(*e.error_reason)) out.error_reason = *e.error_reason;
  return out;
}

// Stricter than the upload target: besides id, URL and well-formed headers, the kind, the
// ciphertext hash and the size must be present. A size of 0 passes, since only presence is tested.
SyncResult<ObjectDownloadTargetDescriptor> download_target_from_proto(pb::ObjectDownloadTarget&& e) {
  ObjectDownloadTargetDescriptor out;
  auto id = required_text(std::move(e.object_id), "object_id");
  if (!id) return std::unexpected(std::move(id.error()));
  out.object_id = std::move(*id);
  auto kind = required_enum(e.kind, "kind");
  if (!kind) return std::unexpected(std::move(kind.error()));
  out.kind = *kind;
  auto url = required_text(std::move(e.get_url), "get_url");
  if (!url) return std::unexpected(std::move(url.error()));
  out.get_url = std::move(*url);
  auto headers = map_list<HttpHeader>(e.required_headers,
                                      [](pb::SyncHttpHeader& h) { return header_from_proto(std::move(h)); });
  if (!headers) return std::unexpected(std::move(headers.error()));
  out.headers = std::move(*headers);
  auto sha = required_text(std::move(e.ciphertext_sha256), "ciphertext_sha256");
  if (!sha) return std::unexpected(std::move(sha.error()));
  out.ciphertext_sha256 = std::move(*sha);
  auto size = required_number(e.size_bytes, "size_bytes");
  if (!size) return std::unexpected(std::move(size.error()));
  out.size_bytes = *size;
  return out;
}

// Only the id and crypto_version are required. The other fields have defaults, so a workspace that
// has no head or no key yet still maps.
SyncResult<SyncWorkspaceMetadata> workspace_from_proto(const pb::SyncWorkspace& w) {
  SyncWorkspaceMetadata out;
  auto id = required_text(w.workspace_id, "workspace.workspace_id");
  if (!id) return std::unexpected(std::move(id.error()));
  out.workspace_id = std::move(*id);
  out.current_head_commit_id = text_or_empty(w.current_head_commit_id);
  // An absent version becomes 0, as for the metadata and key versions below, so callers cannot
  // tell "not sent" from a real 0.
  out.head_version = w.head_version.value_or(0);
  auto crypto = required_text(w.crypto_version, "workspace.crypto_version");
  if (!crypto) return std::unexpected(std::move(crypto.error()));
  out.crypto_version = std::move(*crypto);
  out.encrypted_metadata = bytes_or_empty(w.encrypted_metadata);
  out.metadata_version = w.metadata_version.value_or(0);
  out.encrypted_workspace_key = bytes_or_empty(w.encrypted_workspace_key);
  out.workspace_key_version = w.workspace_key_version.value_or(0);
  return out;
}

// A device must name both itself and its workspace. Keys, name and counters are optional here and
// arrive empty or as 0 when the server leaves them out.
SyncResult<SyncDeviceMetadata> device_from_proto(const pb::SyncDevice& d) {
  SyncDeviceMetadata out;
  auto id = required_text(d.device_id, "device.device_id");
  if (!id) return std::unexpected(std::move(id.error()));
  out.device_id = std::move(*id);
  auto ws = required_text(d.workspace_id, "device.workspace_id");
  if (!ws) return std::unexpected(std::move(ws.error()));
  out.workspace_id = std::move(*ws);
  out.signing_public_key = bytes_or_empty(d.signing_public_key);
  out.encryption_public_key = bytes_or_empty(d.encryption_public_key);
  out.encrypted_device_name = bytes_or_empty(d.encrypted_device_name);
  out.last_device_seq = d.last_device_seq.value_or(0);
  out.metadata_version = d.metadata_version.value_or(0);
  return out;
}

// The workspace, envelope id, recipient type, key version and creating device must all be present.
// An undeclared recipient type rejects the envelope, and with it the list being mapped by
// list_key_envelopes.
SyncResult<SyncKeyEnvelopeMetadata> key_envelope_from_proto(const pb::SyncKeyEnvelope& e) {
  SyncKeyEnvelopeMetadata out;
  auto ws = required_text(e.workspace_id, "envelope.workspace_id");
  if (!ws) return std::unexpected(std::move(ws.error()));
  out.workspace_id = std::move(*ws);
  auto id = required_text(e.envelope_id, "envelope.envelope_id");
  if (!id) return std::unexpected(std::move(id.error()));
  out.envelope_id = std::move(*id);
  auto type = required_enum(e.recipient_type, "envelope.recipient_type");
  if (!type) return std::unexpected(std::move(type.error()));
  out.recipient_type = *type;
  auto version = required_number(e.key_version, "envelope.key_version");
  if (!version) return std::unexpected(std::move(version.error()));
  out.key_version = *version;
  auto by = required_text(e.created_by_device_id, "envelope.created_by_device_id");
  if (!by) return std::unexpected(std::move(by.error()));
  out.created_by_device_id = std::move(*by);
  // Absence is normal for this field and for kdf_params_json, so each becomes an empty string.
  // Code that uses them has to test for empty.
  out.recipient_device_id = text_or_empty(e.recipient_device_id);
  out.kdf_params_json = text_or_empty(e.kdf_params_json);
  out.encrypted_envelope = bytes_or_empty(e.encrypted_envelope);
  return out;
}

// Both fields are required, and a blank one gives an error such as "sync response missing
// account_key.crypto_version". The source is only read, so the strings are copies.
SyncResult<SyncAccountKeyMetadata> account_key_from_proto(const pb::SyncAccountKey& k) {
  auto id = required_text(k.account_key_id, "account_key.account_key_id");
  if (!id) return std::unexpected(std::move(id.error()));
  auto crypto = required_text(k.crypto_version, "account_key.crypto_version");
  if (!crypto) return std::unexpected(std::move(crypto.error()));
  return SyncAccountKeyMetadata{std::move(*id), std::move(*crypto)};
}

// Close to key_envelope_from_proto, but tied to an account key instead of a workspace, and with no
// creating or recipient device. The "account_envelope." prefix keeps its error texts distinct from
// those of workspace envelopes.
SyncResult<SyncAccountKeyEnvelopeMetadata> account_key_envelope_from_proto(
    const pb::SyncAccountKeyEnvelope& e) {
  SyncAccountKeyEnvelopeMetadata out;
  auto key = required_text(e.account_key_id, "account_envelope.account_key_id");
  if (!key) return std::unexpected(std::move(key.error()));
  out.account_key_id = std::move(*key);
  auto id = required_text(e.envelope_id, "account_envelope.envelope_id");
  if (!id) return std::unexpected(std::move(id.error()));
  out.envelope_id = std::move(*id);
  auto type = required_enum(e.recipient_type, "account_envelope.recipient_type");
  if (!type) return std::unexpected(std::move(type.error()));
  out.recipient_type = *type;
  auto version = required_number(e.key_version, "account_envelope.key_version");
  if (!version) return std::unexpected(std::move(version.error()));
  out.key_version = *version;
  out.kdf_params_json = text_or_empty(e.kdf_params_json);
  out.encrypted_envelope = bytes_or_empty(e.encrypted_envelope);
  return out;
}

// ------------------------------------------------------------------ the call frame

tc::CallOptions ConnectSyncClient::call_options() const {
  // Options are built anew for each call, so what one call adds, such as its stop token, does not
  // carry over to the next. Without an authorization value the header is left out, not sent empty.
  tc::CallOptions options;
  if (authorization_) options.insert_header("authorization", *authorization_);
  return options;
}

namespace {

// One call: the shared client (its build error ends the call before any traffic), the
// per-call options, the unary call, a failure mapped by method name, the owned answer.
template <class F>
auto call(const ConnectSyncClient& self, std::string_view method, const std::stop_token& stop,
          F&& send) {
  using Answer = std::invoke_result_t<F, const pb::SyncServiceClient&, const tc::CallOptions&>;
  using Owned = decltype(std::declval<typename Answer::value_type&>().to_owned_message());
  using Out = SyncResult<Owned>;
  // Held by reference, because the result belongs to the process-wide holder. A failed build stays
  // in it, which is why later calls report the same text as the first.
  const auto& shared = tc::SYNC_CLIENT.get();
  // Must come before the dereference below. Each return wraps its value in Out because the
  // function's return type is deduced and has to be the same on every path.
  if (!shared) return Out(std::unexpected(SyncError::transport(shared.error())));
  pb::SyncServiceClient client(*shared);
  auto options = self.call_options();
  // The stop token belongs to this one call and not to the client, so it is added to the options
  // here rather than in call_options().
  options.stop = stop;
  auto answer = send(client, options);
  // The method name is used only for the error text; the RPC actually sent is chosen by the send
  // callable. The two are paired by hand at each TAVO_CALL.
  if (!answer) return Out(std::unexpected(sync_rpc_error(method, std::move(answer.error()))));
  // The owned message outlives the local answer, so the client methods can keep it and move its
  // fields into their results.
  return Out(answer->to_owned_message());
}

}  // namespace

// Expands to a use of this and of a variable named stop, so it works only inside a client method
// with that parameter. It is a macro because fn is a member name pasted after the dot. The request
// is captured by reference, which is fine since call() runs the lambda before it returns.
#define TAVO_CALL(method, fn, request)                                                    \
  call(*this, method, stop, [&](const pb::SyncServiceClient& c, const tc::CallOptions& o) { \
    return c.fn(request, o);                                                              \
  })

// ------------------------------------------------------------------ commit calls

SyncResult<SyncHead> ConnectSyncClient::get_head(std::string_view workspace_id,
                                                 std::stop_token stop) const {
  // No field of the answer is required. An answer with none of them gives two empty ids and
  // version 0, which is a success and not an error.
  pb::GetHeadRequest req;
  req.workspace_id = std::string(workspace_id);
  auto answer = TAVO_CALL("GetHead", get_head_with_options, req);
  if (!answer) return std::unexpected(std::move(answer.error()));
  return SyncHead{text_or_empty(std::move(answer->current_head_commit_id)),
                  text_or_empty(std::move(answer->latest_checkpoint_commit_id)),
                  answer->head_version.value_or(0)};
}

// Reads one page. To read on, call again with the returned next_after_server_seq while has_more is
// true.
SyncResult<ListCommitsOutput> ConnectSyncClient::list_commits(std::string_view workspace_id,
                                                              std::int64_t after_server_seq,
                                                              std::int32_t page_size,
                                                              std::stop_token stop) const {
  pb::ListCommitsRequest req;
  req.workspace_id = std::string(workspace_id);
  req.after_server_seq = after_server_seq;
  req.page_size = page_size;
  auto answer = TAVO_CALL("ListCommits", list_commits_with_options, req);
  if (!answer) return std::unexpected(std::move(answer.error()));
  // One malformed commit fails the whole page, and no cursor is returned with the error, so a
  // caller cannot skip past it by accident.
  auto commits = map_list<SyncCommitHeader>(
      answer->commits, [](const pb::SyncCommit& c) { return commit_header_from_proto(c); });
  if (!commits) return std::unexpected(std::move(commits.error()));
  // If the server sends no cursor, the caller's own is returned: after asking with 40 and getting
  // none back, it stays 40 instead of falling to 0 and restarting the listing. An absent has_more
  // counts as false and ends the paging.
  return ListCommitsOutput{std::move(*commits), answer->has_more.value_or(false),
                           answer->next_after_server_seq.value_or(after_server_seq)};
}

// The input is taken by value so that its strings, lists and signature can be moved into the
// request. A caller that may need to retry should keep its own copy.
SyncResult<PublishCommitOutput> ConnectSyncClient::publish_commit(PublishCommitInput in,
                                                                  std::stop_token stop) const {
  pb::PublishCommitRequest req;
  req.workspace_id = std::move(in.workspace_id);
  req.commit_id = std::move(in.commit_id);
  req.commit_kind = in.commit_kind;
  req.expected_head_commit_id = std::move(in.expected_head_commit_id);
  req.parent_commit_ids = std::move(in.parent_commit_ids);
  req.author_device_id = std::move(in.author_device_id);
  req.device_seq = in.device_seq;
  req.body_object_id = std::move(in.body_object_id);
  req.body_ciphertext_sha256 = std::move(in.body_ciphertext_sha256);
  req.body_size_bytes = in.body_size_bytes;
  req.referenced_object_ids = std::move(in.referenced_object_ids);
  req.signature = std::move(in.signature);
  auto answer = TAVO_CALL("PublishCommit", publish_commit_with_options, req);
  if (!answer) return std::unexpected(std::move(answer.error()));
  // The commit must come back, but only its id is then read. Its other fields are not checked, so
  // commit_header_from_proto plays no part here.
  if (!answer->commit) return std::unexpected(SyncError::transport("sync response missing commit"));
  auto id = required_text(std::move(answer->commit->commit_id), "commit.commit_id");
  if (!id) return std::unexpected(std::move(id.error()));
  // An absent idempotent flag is read as false, and an absent head version as 0.
  return PublishCommitOutput{std::move(*id), answer->head_version.value_or(0),
                             answer->idempotent.value_or(false)};
}

// ------------------------------------------------------------------ object transfer calls

SyncResult<std::vector<ReservedObject>> ConnectSyncClient::reserve_object_ids(
    std::string_view workspace_id, std::string_view device_id,
    std::vector<ObjectReservationInput> objects, std::stop_token stop) const {
  // Asks for ids only; no object content or hash is sent at this step. The caller's references go
  // along so that the answers can be matched to them.
  pb::ReserveObjectIdsRequest req;
  req.workspace_id = std::string(workspace_id);
  req.device_id = std::string(device_id);
  req.objects.reserve(objects.size());
  for (auto& o : objects) {
    auto& e = req.objects.emplace_back();
    e.client_object_ref = std::move(o.client_object_ref);
    e.kind = o.kind;
  }
  auto answer = TAVO_CALL("ReserveObjectIds", reserve_object_ids_with_options, req);
  if (!answer) return std::unexpected(std::move(answer.error()));
  // Results keep the order of the answer, so match them by client_object_ref rather than by
  // position in the input. One bad entry fails the whole call.
  return map_list<ReservedObject>(answer->objects, [](pb::ObjectReservation& e) {
    return reserved_object_from_proto(std::move(e));
  });
}

SyncResult<std::vector<ObjectUploadTargetDescriptor>> ConnectSyncClient::create_object_upload_batch(
    std::string_view workspace_id, std::string_view device_id, std::string_view upload_attempt_id,
    std::vector<ObjectUploadDescriptor> objects, std::stop_token stop) const {
  // Sends descriptions of the objects, not their bytes. What comes back for each is a URL and the
  // headers required for the upload, which the caller performs separately.
  pb::CreateObjectUploadBatchRequest req;
  req.workspace_id = std::string(workspace_id);
  req.device_id = std::string(device_id);
  req.upload_attempt_id = std::string(upload_attempt_id);
  req.objects.reserve(objects.size());
  for (auto& o : objects) {
    auto& e = req.objects.emplace_back();
    e.object_id = std::move(o.object_id);
    e.kind = o.kind;
    e.ciphertext_sha256 = std::move(o.ciphertext_sha256);
    e.size_bytes = o.size_bytes;
  }
  auto answer = TAVO_CALL("CreateObjectUploadBatch", create_object_upload_batch_with_options, req);
  if (!answer) return std::unexpected(std::move(answer.error()));
  return map_list<ObjectUploadTargetDescriptor>(answer->objects, [](pb::ObjectUploadTarget& e) {
    return upload_target_from_proto(std::move(e));
  });
}

// Reports finished uploads to the server. A successful call does not mean that each object was
// accepted: rejections arrive inside the individual completions, so callers must go through the
// list.
SyncResult<std::vector<ObjectUploadCompletion>> ConnectSyncClient::complete_object_upload_batch(
    std::string_view workspace_id, std::string_view device_id, std::string_view upload_attempt_id,
    std::vector<CompletedObjectUploadDescriptor> objects, std::stop_token stop) const {
  pb::CompleteObjectUploadBatchRequest req;
  req.workspace_id = std::string(workspace_id);
  req.device_id = std::string(device_id);
  req.upload_attempt_id = std::string(upload_attempt_id);
  req.objects.reserve(objects.size());
  for (auto& o : objects) {
    auto& e = req.objects.emplace_back();
    e.object_id = std::move(o.object_id);
    e.ciphertext_sha256 = std::move(o.ciphertext_sha256);
    e.size_bytes = o.size_bytes;
    e.provider_etag = std::move(o.provider_etag);
  }
  auto answer =
      TAVO_CALL("CompleteObjectUploadBatch", complete_object_upload_batch_with_options, req);
  if (!answer) return std::unexpected(std::move(answer.error()));
  return map_list<ObjectUploadCompletion>(answer->objects, [](pb::ObjectUploadResult& e) {
    return upload_completion_from_proto(std::move(e));
  });
}

SyncResult<std::vector<ObjectDownloadTargetDescriptor>>
ConnectSyncClient::create_object_download_batch(std::string_view workspace_id,
                                                std::string_view device_id,
                                                std::vector<std::string> object_ids,
                                                std::stop_token stop) const {
  // Only ids are sent; kind, hash and size come from the answer. The calls return targets to fetch
  // from, not the object contents.
  pb::CreateObjectDownloadBatchRequest req;
  req.workspace_id = std::string(workspace_id);
  req.device_id = std::string(device_id);
  req.object_ids = std::move(object_ids);
  auto answer =
      TAVO_CALL("CreateObjectDownloadBatch", create_object_download_batch_with_options, req);
  if (!answer) return std::unexpected(std::move(answer.error()));
  return map_list<ObjectDownloadTargetDescriptor>(answer->objects, [](pb::ObjectDownloadTarget& e) {
    return download_target_from_proto(std::move(e));
  });
}

// ------------------------------------------------------------------ setup calls

namespace {

// Separates two failures: no message at all gives "sync response missing workspace", while a
// message without its id gives "sync response missing workspace.workspace_id".
SyncResult<SyncWorkspaceMetadata> required_workspace(const std::optional<pb::SyncWorkspace>& w) {
  if (!w) return std::unexpected(SyncError::transport("sync response missing workspace"));
  return workspace_from_proto(*w);
}

// The device counterpart of required_workspace, shared by registration and metadata updates so
// that both apply the same checks.
SyncResult<SyncDeviceMetadata> required_device(const std::optional<pb::SyncDevice>& d) {
  if (!d) return std::unexpected(SyncError::transport("sync response missing device"));
  return device_from_proto(*d);
}

}  // namespace

// The request has no fields to fill. An empty list is a valid result, but a single workspace
// without an id or crypto_version fails the whole listing.
SyncResult<std::vector<SyncWorkspaceMetadata>> ConnectSyncClient::list_workspaces(
    std::stop_token stop) const {
  pb::ListWorkspacesRequest req;
  auto answer = TAVO_CALL("ListWorkspaces", list_workspaces_with_options, req);
  if (!answer) return std::unexpected(std::move(answer.error()));
  return map_list<SyncWorkspaceMetadata>(
      answer->workspaces, [](const pb::SyncWorkspace& w) { return workspace_from_proto(w); });
}

// No device id is sent; the caller learns it from the returned metadata, where it is required. The
// three byte buffers are taken by value and moved into the request.
SyncResult<SyncDeviceMetadata> ConnectSyncClient::register_device(std::string_view workspace_id,
                                                                  Bytes signing_public_key,
                                                                  Bytes encryption_public_key,
                                                                  Bytes encrypted_device_name,
                                                                  std::stop_token stop) const {
  pb::RegisterDeviceRequest req;
  req.workspace_id = std::string(workspace_id);
  req.signing_public_key = std::move(signing_public_key);
  req.encryption_public_key = std::move(encryption_public_key);
  req.encrypted_device_name = std::move(encrypted_device_name);
  auto answer = TAVO_CALL("RegisterDevice", register_device_with_options, req);
  if (!answer) return std::unexpected(std::move(answer.error()));
  return required_device(answer->device);
}

// Only the crypto version is sent, so the new workspace's id is known only from the answer.
SyncResult<SyncWorkspaceMetadata> ConnectSyncClient::create_workspace(
    std::string_view crypto_version, std::stop_token stop) const {
  pb::CreateWorkspaceRequest req;
  req.crypto_version = std::string(crypto_version);
  auto answer = TAVO_CALL("CreateWorkspace", create_workspace_with_options, req);
  if (!answer) return std::unexpected(std::move(answer.error()));
  return required_workspace(answer->workspace);
}

// Nothing in the answer is read: success means only that the RPC itself did not fail.
SyncResult<void> ConnectSyncClient::delete_workspace(std::string_view workspace_id,
                                                     std::stop_token stop) const {
  pb::DeleteWorkspaceRequest req;
  req.workspace_id = std::string(workspace_id);
  auto answer = TAVO_CALL("DeleteWorkspace", delete_workspace_with_options, req);
  if (!answer) return std::unexpected(std::move(answer.error()));
  return {};
}

// Here the caller supplies the key id and the envelope id, and the first envelope is created in
// the same call as the key.
SyncResult<CreatedAccountKey> ConnectSyncClient::create_account_key(CreateAccountKeyInput in,
                                                                    std::stop_token stop) const {
  pb::CreateAccountKeyRequest req;
  req.account_key_id = std::move(in.account_key_id);
  req.crypto_version = std::move(in.crypto_version);
  req.envelope_id = std::move(in.envelope_id);
  req.recipient_type = in.recipient_type;
  req.key_version = in.key_version;
  req.kdf_params_json = std::move(in.kdf_params_json);
  req.encrypted_envelope = std::move(in.encrypted_envelope);
  auto answer = TAVO_CALL("CreateAccountKey", create_account_key_with_options, req);
  if (!answer) return std::unexpected(std::move(answer.error()));
  // The answer must hold both the key and its envelope. The key is checked fully first, so if both
  // are faulty the error is about the key. An error here comes after the server has answered, so
  // it does not show that nothing was created.
  if (!answer->account_key)
    return std::unexpected(SyncError::transport("sync response missing account key"));
  auto key = account_key_from_proto(*answer->account_key);
  if (!key) return std::unexpected(std::move(key.error()));
  if (!answer->envelope)
    return std::unexpected(SyncError::transport("sync response missing account key envelope"));
  auto envelope = account_key_envelope_from_proto(*answer->envelope);
  if (!envelope) return std::unexpected(std::move(envelope.error()));
  return CreatedAccountKey{std::move(*key), std::move(*envelope)};
}

// Returns the envelopes in the order of the answer, without filtering by recipient or key version;
// choosing the right one is up to the caller.
SyncResult<std::vector<SyncKeyEnvelopeMetadata>> ConnectSyncClient::list_key_envelopes(
    std::string_view workspace_id, std::stop_token stop) const {
  pb::ListKeyEnvelopesRequest req;
  req.workspace_id = std::string(workspace_id);
  auto answer = TAVO_CALL("ListKeyEnvelopes", list_key_envelopes_with_options, req);
  if (!answer) return std::unexpected(std::move(answer.error()));
  return map_list<SyncKeyEnvelopeMetadata>(
      answer->envelopes, [](const pb::SyncKeyEnvelope& e) { return key_envelope_from_proto(e); });
}

// Carries both the new version and the one the caller believes is current. Neither is compared on
// this side; both go out as given.
SyncResult<SyncWorkspaceMetadata> ConnectSyncClient::update_workspace_key(
    UpdateWorkspaceKeyInput in, std::stop_token stop) const {
  pb::UpdateWorkspaceKeyRequest req;
  req.workspace_id = std::move(in.workspace_id);
  req.encrypted_workspace_key = std::move(in.encrypted_workspace_key);
  req.workspace_key_version = in.workspace_key_version;
  req.expected_workspace_key_version = in.expected_workspace_key_version;
  auto answer = TAVO_CALL("UpdateWorkspaceKey", update_workspace_key_with_options, req);
  if (!answer) return std::unexpected(std::move(answer.error()));
  return required_workspace(answer->workspace);
}

// Has three outcomes: an error, a success holding no key, and a success holding a key. Testing
// only the outer result is not enough before reading the key.
SyncResult<std::optional<SyncAccountKeyMetadata>> ConnectSyncClient::get_account_key_state(
    std::stop_token stop) const {
  pb::GetAccountKeyStateRequest req;
  auto answer = TAVO_CALL("GetAccountKeyState", get_account_key_state_with_options, req);
  if (!answer) return std::unexpected(std::move(answer.error()));
  // An absent key is a normal state here, while create_account_key treats the same gap as an
  // error. A key that is present must still pass the full check.
  if (!answer->account_key) return std::optional<SyncAccountKeyMetadata>();
  auto key = account_key_from_proto(*answer->account_key);
  if (!key) return std::unexpected(std::move(key.error()));
  return std::optional<SyncAccountKeyMetadata>(std::move(*key));
}

// The encrypted name travels with a new and an expected metadata version, as in
// update_workspace_key. The result is the device as the server returned it, not an echo of the
// input.
SyncResult<SyncDeviceMetadata> ConnectSyncClient::update_device_metadata(
    UpdateDeviceMetadataInput in, std::stop_token stop) const {
  pb::UpdateDeviceMetadataRequest req;
  req.workspace_id = std::move(in.workspace_id);
  req.device_id = std::move(in.device_id);
  req.encrypted_device_name = std::move(in.encrypted_device_name);
  req.metadata_version = in.metadata_version;
  req.expected_metadata_version = in.expected_metadata_version;
  auto answer = TAVO_CALL("UpdateDeviceMetadata", update_device_metadata_with_options, req);
  if (!answer) return std::unexpected(std::move(answer.error()));
  return required_device(answer->device);
}

// Follows the same pattern as update_device_metadata, for the workspace's encrypted metadata.
// These versions are separate from the workspace key's own version pair.
SyncResult<SyncWorkspaceMetadata> ConnectSyncClient::update_workspace_metadata(
    UpdateWorkspaceMetadataInput in, std::stop_token stop) const {
  pb::UpdateWorkspaceMetadataRequest req;
  req.workspace_id = std::move(in.workspace_id);
  req.encrypted_metadata = std::move(in.encrypted_metadata);
  req.metadata_version = in.metadata_version;
  req.expected_metadata_version = in.expected_metadata_version;
  auto answer = TAVO_CALL("UpdateWorkspaceMetadata", update_workspace_metadata_with_options, req);
  if (!answer) return std::unexpected(std::move(answer.error()));
  return required_workspace(answer->workspace);
}

// Takes no key id and returns whatever envelopes the answer holds. Each one names its
// account_key_id, which the mapper requires, so callers can tell which key it belongs to.
SyncResult<std::vector<SyncAccountKeyEnvelopeMetadata>>
ConnectSyncClient::list_account_key_envelopes(std::stop_token stop) const {
  pb::ListAccountKeyEnvelopesRequest req;
  auto answer = TAVO_CALL("ListAccountKeyEnvelopes", list_account_key_envelopes_with_options, req);
  if (!answer) return std::unexpected(std::move(answer.error()));
  return map_list<SyncAccountKeyEnvelopeMetadata>(
      answer->envelopes,
      [](const pb::SyncAccountKeyEnvelope& e) { return account_key_envelope_from_proto(e); });
}

#undef TAVO_CALL

}  // namespace tavo::sync::client
