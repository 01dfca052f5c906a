/*
 * Splits incoming bytes into lines and gathers data lines into events. feed carries an unfinished
 * line in pending_ to the next read and hands each complete line to line(), which emits the event
 * at a blank line. An event not closed by a blank line is never emitted.
 */
#include "sse.hpp"

#include <fmt/format.h>

namespace tavo_ai::provider::sse {

std::expected<void, std::string> Parser::feed(std::string_view bytes, std::vector<std::string>& out) {
  std::size_t i = 0;
  // With "data: a\r" and then "\n\n", the first LF belongs to the CR; taken as a blank line it
  // would end the event early.
  if (skip_lf_ && !bytes.empty()) {
    skip_lf_ = false;
    if (bytes[0] == '\n') i = 1;
  }
  while (i < bytes.size() && !overflow_) {
    const std::size_t end = bytes.find_first_of("\r\n", i);
    if (end == std::string_view::npos) {
      pending_.append(bytes.substr(i));
      break;
    }
    if (pending_.empty()) {
      line(bytes.substr(i, end - i), out);
    } else {
      pending_.append(bytes.substr(i, end - i));
      line(pending_, out);
      pending_.clear();
    }
    i = end + 1;
    if (bytes[end] == '\r') {
      if (i < bytes.size()) {
        if (bytes[i] == '\n') ++i;
      } else {
        skip_lf_ = true;
      }
    }
  }
  if (overflow_ || pending_.size() + data_.size() > max_)
    return std::unexpected(fmt::format("server-sent event exceeds {} bytes", max_));
  return {};
}

void Parser::line(std::string_view l, std::vector<std::string>& out) {
  if (l.empty()) {
    if (has_data_) {
      // Each data line added an LF, so the last one goes: lines a and b give "a\nb".
      if (!data_.empty() && data_.back() == '\n') data_.pop_back();
      out.push_back(std::move(data_));
      data_.clear();
      has_data_ = false;
    }
    return;
  }
  if (l[0] == ':') return;
  const std::size_t colon = l.find(':');
  std::string_view field = l.substr(0, colon);
  std::string_view value = colon == std::string_view::npos ? std::string_view{} : l.substr(colon + 1);
  if (!value.empty() && value[0] == ' ') value.remove_prefix(1);
  if (field != "data") return;
  if (data_.size() + value.size() > max_) {
    overflow_ = true;
    return;
  }
  data_.append(value);
  data_.push_back('\n');
  has_data_ = true;
}

}  // namespace tavo_ai::provider::sse
