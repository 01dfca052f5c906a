/*
 * Sends one chat turn to the Gemini API and hands the reply back as a stream of items.
 * request_body turns the messages into JSON, and stream_turn posts it through a GeminiStream,
 * whose start must succeed before next is called. Inside the stream, libcurl callbacks run from
 * pump: on_body cuts the response into events, next decodes these one by one through on_event and
 * on_part, and the resulting items wait in queue_. Everything runs on the caller's thread; a stop
 * request merely wakes the poll. The API key is replaced in error texts built from server or
 * transport output.
 */
#include "tavo_ai/provider/gemini.hpp"

#include <curl/curl.h>
#include <fmt/format.h>

#include <algorithm>
#include <cstdlib>
#include <deque>
#include <nlohmann/json.hpp>

#include "common/json_read.hpp"
#include "common/utf8.hpp"
#include "http.hpp"
#include "sse.hpp"
#include "tavo_ai/session.hpp"

#ifndef TAVO_GEMINI_URL
// Used when the build does not define its own value; base_url can still replace it at run time
// with a loopback origin.
#define TAVO_GEMINI_URL "https://generativelanguage.googleapis.com"
#endif

namespace tavo_ai::provider::gemini {

using tavo::Json;
using namespace types;

namespace {

constexpr std::size_t kErrorBodyLimit = 64 * 1024;

// A carriage return or line feed in the value would end the header and let the rest pass as
// another one. The unsigned char parameter keeps bytes from 0x80 up from turning negative, so they
// are accepted, as is an empty value.
bool valid_header_value(std::string_view v) {
  return std::all_of(v.begin(), v.end(), [](unsigned char c) { return c == '\t' || (c >= 0x20 && c != 0x7F); });
}

Json text_part(const std::string& text) { return Json{{"text", text}}; }

Json call_part(const ModelToolCall& c) {
  Json fc = Json::object();
  fc["name"] = c.tool_name;
  // A call without arguments still needs an object.
  fc["args"] = c.arguments.is_null() ? Json::object() : c.arguments;
  if (c.provider_call_id) fc["id"] = *c.provider_call_id;
  Json part = Json::object();
  part["functionCall"] = std::move(fc);
  // The signature goes back as the same bytes that on_part stored. lossy_utf8 is applied because
  // the JSON string has to be valid UTF-8.
  if (c.signature)
    part["thoughtSignature"] =
        tavo::lossy_utf8(std::string_view(reinterpret_cast<const char*>(c.signature->data()), c.signature->size()));
  return part;
}

// Converts one message and fails on what has no place in the contents list: system messages, and
// assistant messages with neither text nor tool calls.
std::expected<Json, AiError> content_of(const ChatMessage& m) {
  if (std::holds_alternative<SystemMessage>(m))
    return std::unexpected(AiError::invalid_arguments("System messages should be passed via the system prompt"));
  if (const auto* u = std::get_if<UserMessage>(&m)) return Json{{"role", "user"}, {"parts", Json::array({text_part(u->content)})}};
  if (const auto* a = std::get_if<AssistantMessage>(&m)) {
    Json parts = Json::array();
    if (!a->content.empty()) parts.push_back(text_part(a->content));
    for (const auto& c : a->tool_calls) parts.push_back(call_part(c));
    if (parts.empty()) return std::unexpected(AiError::invalid_arguments("Assistant message cannot be empty"));
    return Json{{"role", "model"}, {"parts", std::move(parts)}};
  }
  // The three other message types have returned by now; std::get would throw if a new alternative
  // were added without a branch above.
  const auto& r = std::get<ToolResultMessage>(m);
  Json fr = Json::object();
  fr["name"] = r.tool_name;
  if (r.provider_call_id) fr["id"] = *r.provider_call_id;
  fr["response"] = Json{{"result", r.output}};
  // The _results key is a private marker that lets request_body recognise and merge neighbouring
  // tool results. It must be erased before the body is sent.
  return Json{{"role", "user"}, {"parts", Json::array({Json{{"functionResponse", std::move(fr)}}})}, {"_results", true}};
}

// ---- the stream ----

class GeminiStream final : public CompletionStream {
 public:
  // Prepares the transfer without starting it; the first pump does that. The handle keeps pointers
  // to this object and its buffers, so the object must stay at one address.
  GeminiStream(std::string url, std::string body, const std::string& api_key, bool loopback)
      : url_(std::move(url)), body_(std::move(body)), parser_(kMaxEventBytes), key_(api_key) {
    http::global_init();
    h_ = curl_easy_init();
    multi_ = curl_multi_init();
    headers_ = curl_slist_append(headers_, "content-type: application/json");
    headers_ = curl_slist_append(headers_, "accept: text/event-stream");
    headers_ = curl_slist_append(headers_, ("x-goog-api-key: " + api_key).c_str());
    // An empty Expect header stops libcurl from sending "Expect: 100-continue" and waiting for the
    // server's consent before a large body.
    headers_ = curl_slist_append(headers_, "expect:");
    curl_easy_setopt(h_, CURLOPT_URL, url_.c_str());
    curl_easy_setopt(h_, CURLOPT_POST, 1L);
    // libcurl does not copy POSTFIELDS, so body_ has to stay unchanged for as long as the transfer
    // lives. The explicit size below means the data is not measured as a C string.
    curl_easy_setopt(h_, CURLOPT_POSTFIELDS, body_.data());
    curl_easy_setopt(h_, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body_.size()));
    curl_easy_setopt(h_, CURLOPT_HTTPHEADER, headers_);
    curl_easy_setopt(h_, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h_, CURLOPT_PROTOCOLS_STR, "http,https");
    // A redirect is not followed: a 3xx status reaches start as an error, and the key header is
    // not sent on to another address.
    curl_easy_setopt(h_, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(h_, CURLOPT_CONNECTTIMEOUT_MS, 30000L);
    // A server that sends nothing, not even a keep-alive comment, for two minutes is gone.
    curl_easy_setopt(h_, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(h_, CURLOPT_LOW_SPEED_TIME, 120L);
    curl_easy_setopt(h_, CURLOPT_TCP_KEEPALIVE, 1L);
    // Larger reads keep up with a fast stream in fewer wake-ups.
    curl_easy_setopt(h_, CURLOPT_BUFFERSIZE, 128L * 1024);
    curl_easy_setopt(h_, CURLOPT_ERRORBUFFER, errbuf_);
    curl_easy_setopt(h_, CURLOPT_HEADERFUNCTION, &GeminiStream::on_header);
    curl_easy_setopt(h_, CURLOPT_HEADERDATA, this);
    curl_easy_setopt(h_, CURLOPT_WRITEFUNCTION, &GeminiStream::on_body);
    curl_easy_setopt(h_, CURLOPT_WRITEDATA, this);
    curl_easy_setopt(h_, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(h_, CURLOPT_SSL_VERIFYHOST, 2L);
    // The standard proxy variables apply (libcurl reads them), never for loopback.
    if (loopback) curl_easy_setopt(h_, CURLOPT_PROXY, "");
    curl_multi_add_handle(multi_, h_);
  }

  // The easy handle must leave the multi handle before either is cleaned up, and the header list
  // is freed last because the transfer refers to it. Destroying an unfinished stream drops its
  // connection.
  ~GeminiStream() override {
    if (multi_) {
      curl_multi_remove_handle(multi_, h_);
      curl_multi_cleanup(multi_);
    }
    if (h_) curl_easy_cleanup(h_);
    curl_slist_free_all(headers_);
  }

  // Runs until the answer's status is known, or until `stop`; a failure of the exchange is
  // returned.
  std::expected<void, AiError> start(const std::stop_token& stop) {
    // curl_multi_wakeup may be called from another thread, so a stop request ends a poll at once
    // instead of after its timeout.
    std::stop_callback wake(stop, [this] { curl_multi_wakeup(multi_); });
    while (!headers_done_ && !finished_ && !stop.stop_requested()) pump(stop);
    if (stop.stop_requested()) return std::unexpected(AiError::cancelled());
    // The transfer ended before a full set of headers arrived, so there is no HTTP status to
    // report, only libcurl's error.
    if (!headers_done_) return std::unexpected(AiError::provider_request(transport_text()));
    // On success the stream is left mid-transfer, and next carries on from there. Other statuses
    // are read to the end first, so that the error text can quote the body.
    if (status_ >= 200 && status_ <= 299) return {};
    while (!finished_ && !stop.stop_requested()) pump(stop);
    if (stop.stop_requested()) return std::unexpected(AiError::cancelled());
    return std::unexpected(AiError::provider_request(http_error_text()));
  }

  // Returns the next item, or nullopt once the stream is over or stopped. The order of the checks
  // matters: queued items go out first, even after a stop, then undecoded events, then a parser
  // error, and the end of the transfer comes last.
  std::optional<StreamItem> next(std::stop_token st) override {
    std::stop_callback wake(st, [this] { curl_multi_wakeup(multi_); });
    for (;;) {
      if (!queue_.empty()) {
        StreamItem item = std::move(queue_.front());
        queue_.pop_front();
        return item;
      }
      if (done_ || st.stop_requested()) return std::nullopt;
      // The error item has already been handed out by the queue check above, so nothing may follow
      // it; remaining events are dropped.
      if (errored_) {
        done_ = true;
        continue;
      }
      // Events are decoded one at a time, as they are asked for.
      if (!events_.empty()) {
        std::string e = std::move(events_.front());
        events_.pop_front();
        on_event(e);
        continue;
      }
      // This comes before the finished_ check because on_body aborts the transfer on a parser
      // error. Otherwise the caller would see libcurl's generic write error instead of the real
      // cause.
      if (sse_error_) {
        fail(std::move(*sse_error_));
        continue;
      }
      if (finished_) {
        // Setting done_ first is fine: the loop goes round once more and returns the item queued
        // here, and the following call gets nullopt. A clean end without a final event still
        // yields a Finished, with no usage.
        done_ = true;
        if (result_ != CURLE_OK)
          queue_.emplace_back(std::unexpected(AiError::provider_request(transport_text())));
        else if (!final_seen_)
          queue_.emplace_back(Finished{reason_, std::nullopt});
        continue;
      }
      pump(st);
    }
  }

 private:
  static size_t on_header(char* data, size_t size, size_t n, void* user) {
    auto* self = static_cast<GeminiStream*>(user);
    std::string_view line(data, size * n);
    // Each status line starts a new header block. For "HTTP/1.1 200 OK" the three characters after
    // the first space give 200. An interim 100 block does not set headers_done_, since its blank
    // line is ignored for statuses below 200.
    if (line.starts_with("HTTP/")) {
      const auto sp = line.find(' ');
      self->status_ = sp == std::string_view::npos ? 0 : std::atol(std::string(line.substr(sp + 1, 3)).c_str());
      self->headers_done_ = false;
    } else if ((line == "\r\n" || line == "\n") && self->status_ >= 200) {
      self->headers_done_ = true;
    }
    return size * n;
  }

  static size_t on_body(char* data, size_t size, size_t n, void* user) {
    auto* self = static_cast<GeminiStream*>(user);
    const std::size_t len = size * n;
    if (self->status_ < 200 || self->status_ > 299) {
      // Appends only what still fits under the limit: with 65000 bytes held, at most 536 more are
      // taken. The full length is returned regardless, so the transfer goes on and the excess is
      // discarded.
      self->error_body_.append(data, std::min(len, kErrorBodyLimit - std::min(kErrorBodyLimit, self->error_body_.size())));
      return len;
    }
    // Returning fewer bytes than were delivered makes libcurl abort the transfer.
    if (self->errored_ || self->sse_error_) return 0;
    self->batch_.clear();
    auto r = self->parser_.feed(std::string_view(data, len), self->batch_);
    // Events the parser completed are queued before its error is looked at, so they still reach
    // the caller ahead of that error.
    for (auto& e : self->batch_) self->events_.push_back(std::move(e));
    if (!r) {
      self->sse_error_ = r.error();
      return 0;
    }
    return len;
  }

  // Queues the error as the last item of the stream; next hands out what was queued before it,
  // then this, then ends.
  void fail(std::string text) {
    errored_ = true;
    queue_.emplace_back(std::unexpected(AiError::provider_request(std::move(text))));
  }

  void on_event(const std::string& data) {
    // Nesting is checked on the raw text, before the parser builds anything from it.
    if (tavo::json_text_too_deep(data)) return fail("malformed stream chunk: " + tavo::json_too_deep_text());
    const nlohmann::json j = nlohmann::json::parse(data, nullptr, false);
    if (j.is_discarded() || !j.is_object()) return fail("malformed stream chunk: not a JSON object");
    // The server can report a failure inside a stream that began with a 2xx status. Without a
    // message string, the whole error object is quoted.
    if (auto e = j.find("error"); e != j.end() && e->is_object()) {
      auto m = e->find("message");
      return fail(redact(fmt::format("stream error: {}", m != e->end() && m->is_string() ? m->get<std::string>() : e->dump())));
    }
    bool final = false;
    if (auto cands = j.find("candidates"); cands != j.end()) {
      if (!cands->is_array()) return fail("malformed stream chunk: candidates is not an array");
      if (!cands->empty()) {
        // Only the first candidate is read.
        const nlohmann::json& cand = (*cands)[0];
        if (!cand.is_object()) return fail("malformed stream chunk: candidate is not an object");
        if (auto c = cand.find("content"); c != cand.end() && c->is_object()) {
          if (auto parts = c->find("parts"); parts != c->end()) {
            if (!parts->is_array()) return fail("malformed stream chunk: parts is not an array");
            for (const nlohmann::json& p : *parts) {
              if (!p.is_object()) return fail("malformed stream chunk: part is not an object");
              if (!on_part(p)) return;
            }
          }
        }
        // Parts are handled before this point, so a function call in the same event has already
        // set reason_ when Finished is built below.
        if (auto fr = cand.find("finishReason"); fr != cand.end() && !fr->is_null()) final = true;
      }
    }
    auto um = j.find("usageMetadata");
    if (um != j.end() && !um->is_null()) final = true;
    // Either a finish reason or usage data marks an event as final, and final_seen_ limits the
    // stream to one Finished from here.
    if (!final || final_seen_) return;
    final_seen_ = true;
    std::optional<TokenUsage> usage;
    if (um != j.end() && um->is_object()) {
      auto count = [&](const char* k) -> uint64_t {
        auto it = um->find(k);
        // A missing, negative or non-integer count becomes 0 rather than an error.
        return it != um->end() && it->is_number_unsigned() ? it->get<uint64_t>() : 0;
      };
      usage = TokenUsage{count("promptTokenCount"), count("candidatesTokenCount"), count("totalTokenCount"), 0};
    }
    queue_.emplace_back(Finished{reason_, usage});
  }

  // Queues at most one item for a part. It returns false only after fail, which tells on_event to
  // stop; parts of no interest, such as empty text or thoughts, return true.
  bool on_part(const nlohmann::json& p) {
    if (auto fc = p.find("functionCall"); fc != p.end()) {
      if (!fc->is_object()) return fail("malformed stream chunk: functionCall is not an object"), false;
      auto name = fc->find("name");
      if (name == fc->end() || !name->is_string()) return fail("malformed stream chunk: functionCall without name"), false;
      ModelToolCall call;
      call.call_id = session::new_uuid_v4();
      call.tool_name = name->get<std::string>();
      auto args = fc->find("args");
      // Missing or null arguments become an empty object. Others are written out and parsed again
      // to get from the event's JSON type to Json.
      call.arguments = args == fc->end() || args->is_null() ? Json::object() : Json::parse(args->dump());
      if (auto id = fc->find("id"); id != fc->end() && id->is_string()) call.provider_call_id = id->get<std::string>();
      // The provider's id wins when there is one: with id "a1" this is "a1", otherwise it is the
      // new UUID in call_id.
      call.tool_call_id = call.provider_call_id.value_or(call.call_id);
      if (auto sig = p.find("thoughtSignature"); sig != p.end() && sig->is_string()) {
        const auto& s = sig->get_ref<const std::string&>();
        // The string's bytes are kept as they are, without decoding, so that call_part can return
        // them unchanged.
        call.signature = std::vector<uint8_t>(s.begin(), s.end());
      }
      reason_ = FinishReason::ToolCalls;
      queue_.emplace_back(ToolCalls{{std::move(call)}});
      return true;
    }
    auto text = p.find("text");
    if (text == p.end() || !text->is_string()) return true;
    if (auto th = p.find("thought"); th != p.end() && th->is_boolean() && th->get<bool>()) return true;
    if (!text->get_ref<const std::string&>().empty()) queue_.emplace_back(TextDelta{text->get<std::string>()});
    return true;
  }

  // One step of the transfer: let libcurl do what it can, note whether it finished, and wait only
  // if there is nothing for the caller to act on. The callbacks run inside curl_multi_perform.
  void pump(const std::stop_token& st) {
    int running = 0;
    curl_multi_perform(multi_, &running);
    int queued = 0;
    while (CURLMsg* msg = curl_multi_info_read(multi_, &queued)) {
      if (msg->msg == CURLMSG_DONE) {
        finished_ = true;
        result_ = msg->data.result;
      }
    }
    if (running == 0) finished_ = true;
    // Events the last read completed are decoded now, not after the server's next write.
    if (finished_ || !queue_.empty() || !events_.empty() || sse_error_ || st.stop_requested()) return;
    // Sleeps until there is socket activity, a wakeup from a stop request, or one second has
    // passed; the callers loop, so an early return does no harm.
    curl_multi_poll(multi_, nullptr, 0, 1000, nullptr);
  }

  std::string redact(std::string text) const {
    // An empty key would match at every position, and the loop below would never end.
    if (key_.empty()) return text;
    for (auto at = text.find(key_); at != std::string::npos; at = text.find(key_, at)) text.replace(at, key_.size(), "[key]");
    return text;
  }

  std::string transport_text() const {
    std::string what = curl_easy_strerror(result_);
    if (*errbuf_) what = fmt::format("{} ({})", what, errbuf_);
    return redact(fmt::format("HTTP request failed: {}", what));
  }

  std::string http_error_text() const {
    std::string message;
    // Text that is too deep or not valid JSON leaves j as a non-object, which leads to the
    // plain-text fallback.
    Json j = tavo::json_text_too_deep(error_body_) ? Json() : Json::parse(error_body_, nullptr, false);
    // An error may come wrapped in an array; its first element is then used.
    if (j.is_array() && !j.empty()) j = j[0];
    if (j.is_object()) {
      if (auto e = j.find("error"); e != j.end() && e->is_object()) {
        if (auto m = e->find("message"); m != e->end() && m->is_string()) message = m->get<std::string>();
      }
    }
    if (message.empty()) {
      // The cut at 200 bytes can split a multi-byte character, so lossy_utf8 runs after it. Line
      // breaks become spaces to keep the message on one line.
      message = tavo::lossy_utf8(error_body_.substr(0, 200));
      std::replace_if(message.begin(), message.end(), [](char c) { return c == '\r' || c == '\n'; }, ' ');
    }
    return redact(message.empty() ? fmt::format("HTTP {}", status_) : fmt::format("HTTP {}: {}", status_, message));
  }

  std::string url_;
  std::string body_;
  sse::Parser parser_;
  std::string key_;
  CURL* h_ = nullptr;
  CURLM* multi_ = nullptr;
  curl_slist* headers_ = nullptr;
  char errbuf_[CURL_ERROR_SIZE] = {0};
  long status_ = 0;
  bool headers_done_ = false;
  bool finished_ = false;
  CURLcode result_ = CURLE_OK;
  // Filled only for replies outside 200 to 299, up to kErrorBodyLimit.
  std::string error_body_;
  std::vector<std::string> batch_;
  std::deque<std::string> events_;  // received, not yet decoded
  // Set in on_body and turned into an error item by next, after the events that came before it.
  std::optional<std::string> sse_error_;
  std::deque<StreamItem> queue_;
  bool errored_ = false;
  bool done_ = false;
  bool final_seen_ = false;
  // Becomes ToolCalls with the first function call and stays so for the rest of the stream.
  FinishReason reason_ = FinishReason::Stop;
};

}  // namespace

std::string base_url() {
  if (const char* over = std::getenv("TAVO_GEMINI_URL_OVERRIDE"); over && *over) {
    auto p = http::parse_url(over);
    // The override must be a bare loopback origin, since the API key is sent to whatever address
    // is returned here.
    if (p && (p->scheme == "http" || p->scheme == "https") && http::is_loopback_host(p->host) &&
        (p->path.empty() || p->path == "/") && !p->has_query && !p->has_user_info) {
      std::string o(over);
      while (!o.empty() && o.back() == '/') o.pop_back();
      return o;
    }
    std::fprintf(stderr, "ignoring TAVO_GEMINI_URL_OVERRIDE: only a loopback origin is accepted\n");
  }
  return TAVO_GEMINI_URL;
}

std::expected<std::shared_ptr<GeminiBackend>, AiError> GeminiBackend::create(std::string api_key, std::string model) {
  // Checked once here, because GeminiStream pastes the key into a header line as it is.
  if (!valid_header_value(api_key))
    return std::unexpected(AiError::provider_init("the API key holds characters not allowed in an HTTP header"));
  return std::make_shared<GeminiBackend>(std::move(api_key), std::move(model), base_url());
}

std::expected<std::vector<std::string>, AiError> GeminiBackend::list_models() const {
  // A fixed list; no request is made.
  return std::vector<std::string>{"gemini-2.5-flash", "gemini-2.5-pro", "gemini-2.0-flash"};
}

std::expected<Json, AiError> GeminiBackend::request_body(const CompletionTurnRequest& request) {
  if (request.messages.empty())
    return std::unexpected(AiError::invalid_arguments("Completion request requires at least one message"));
  Json contents = Json::array();
  for (const auto& m : request.messages) {
    auto c = content_of(m);
    if (!c) return std::unexpected(std::move(c.error()));
    // Consecutive tool results answer one model turn: they travel as one content.
    const bool results = c->contains("_results");
    if (results) c->erase("_results");
    // The marker on the last content shows that it holds tool results too. Two results in a row
    // thus give one user content with two parts, while any other message between them starts a new
    // one.
    if (results && !contents.empty() && contents.back().contains("_results")) {
      contents.back()["parts"].push_back(std::move((*c)["parts"][0]));
      continue;
    }
    if (results) (*c)["_results"] = true;
    contents.push_back(std::move(*c));
  }
  // The markers have done their work and must not reach the server.
  for (auto& c : contents) c.erase("_results");
  Json body = Json::object();
  body["contents"] = std::move(contents);
  if (request.system_prompt) body["systemInstruction"] = Json{{"parts", Json::array({text_part(*request.system_prompt)})}};
  if (!request.tools.empty()) {
    Json decls = Json::array();
    for (const auto& t : request.tools) {
      if (!t.parameters.is_object())
        return std::unexpected(AiError::invalid_arguments(fmt::format("tool parameters of '{}' are not a JSON object", t.name)));
      decls.push_back(Json{{"name", t.name}, {"description", t.description}, {"parameters", t.parameters}});
    }
    body["tools"] = Json::array({Json{{"functionDeclarations", std::move(decls)}}});
  }
  return body;
}

// Blocks until the response status is known, so a refused request comes back as an error here and
// not as the first stream item.
std::expected<std::unique_ptr<CompletionStream>, AiError> GeminiBackend::stream_turn(CompletionTurnRequest request) const {
  auto body = request_body(request);
  if (!body) return std::unexpected(std::move(body.error()));
  http::global_init();
  // Escaping keeps the model name within one path segment: "a/b" becomes "a%2Fb".
  char* escaped = curl_easy_escape(nullptr, model_.data(), static_cast<int>(model_.size()));
  const std::string model = escaped ? escaped : "";
  curl_free(escaped);
  const std::string url = fmt::format("{}/v1beta/models/{}:streamGenerateContent?alt=sse", base_, model);
  auto parsed = http::parse_url(base_);
  const bool loopback = parsed && http::is_loopback_host(parsed->host);
  // The replace handler swaps invalid UTF-8 for a replacement character, where the default would
  // throw.
  auto stream = std::make_unique<GeminiStream>(url, body->dump(-1, ' ', false, Json::error_handler_t::replace), api_key_,
                                               loopback);
  if (auto r = stream->start(request.stop); !r) return std::unexpected(std::move(r.error()));
  return stream;
}

}  // namespace tavo_ai::provider::gemini
