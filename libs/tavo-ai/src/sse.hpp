#pragma once
// Incremental reader of server-sent events: any split of the bytes into reads gives the same
// events. Lines end with LF, CRLF or CR; comment lines and fields other than "data" are
// skipped; the data lines of one event are joined with LF. One event (its pending line and
// data) is bounded.
#include <cstddef>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace tavo_ai::provider::sse {

class Parser {
 public:
  explicit Parser(std::size_t max_event_bytes) : max_(max_event_bytes) {}

  // Appends the complete events of this read to `out`; fails once the event grows past the
  // bound (the parser is then unusable).
  std::expected<void, std::string> feed(std::string_view bytes, std::vector<std::string>& out);

 private:
  void line(std::string_view l, std::vector<std::string>& out);

  std::size_t max_;
  std::string pending_;  // the unfinished line
  std::string data_;
  bool has_data_ = false;
  bool skip_lf_ = false;
  bool overflow_ = false;  // the previous read ended with CR
};

}  // namespace tavo_ai::provider::sse
