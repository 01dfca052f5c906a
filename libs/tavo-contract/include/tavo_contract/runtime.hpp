// Shared building blocks of the contract messages: byte buffers, the cached encoded size,
// unknown binary fields, the binary decoding error and varint helpers.
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tavo_contract {

using Bytes = std::vector<std::uint8_t>;
using ByteSpan = std::span<const std::uint8_t>;
// Immutable shared buffer (the binary request form).
using SharedBytes = std::shared_ptr<const Bytes>;

// Encoded size recorded by compute_size(); never part of a message's value.
class CachedSize {
 public:
  std::uint32_t get() const { return value_; }
  void set(std::uint32_t v) const { value_ = v; }
  friend bool operator==(const CachedSize&, const CachedSize&) { return true; }

 private:
  mutable std::uint32_t value_ = 0;
};

// One binary field a message did not declare, kept so it is written back unchanged.
struct UnknownField {
  enum class Kind : std::uint8_t { Varint, Fixed64, LengthDelimited, Group, Fixed32 };
  std::uint32_t number = 0;
  Kind kind = Kind::Varint;
  std::uint64_t value = 0;           // Varint, Fixed64, Fixed32
  Bytes bytes;                       // LengthDelimited
  std::vector<UnknownField> group;   // Group
  bool operator==(const UnknownField&) const = default;
};
using UnknownFieldSet = std::vector<UnknownField>;

// The error of every binary decoding.
struct WireFormatError {
  enum class Kind : std::uint8_t {
    EndOfBuffer,
    LongVarint,
    BadWireType,
    BadFieldNumber,
    MismatchedWireType,
    BadUtf8,
    TooDeep,
    BadEndGroup,
  };
  Kind kind = Kind::EndOfBuffer;
  std::uint32_t field = 0;     // MismatchedWireType, BadEndGroup
  std::uint32_t expected = 0;  // MismatchedWireType
  std::uint32_t got = 0;       // MismatchedWireType, BadWireType

  std::string to_string() const;
  bool operator==(const WireFormatError&) const = default;
};

template <class T>
using WireResult = std::expected<T, WireFormatError>;

// Enumerations are open: any signed 32-bit number may be held. Each generated enumeration
// provides is_known(), proto_name() and from_proto_name().

namespace wire {

constexpr std::uint32_t varint_size(std::uint64_t v) {
  std::uint32_t n = 1;
  while (v >= 0x80) {
    v >>= 7;
    ++n;
  }
  return n;
}
constexpr std::uint32_t len_size(std::size_t len) {
  return varint_size(len) + static_cast<std::uint32_t>(len);
}
inline void put_varint(Bytes& out, std::uint64_t v) {
  while (v >= 0x80) {
    out.push_back(static_cast<std::uint8_t>(v | 0x80));
    v >>= 7;
  }
  out.push_back(static_cast<std::uint8_t>(v));
}
inline void put_len(Bytes& out, const void* data, std::size_t len) {
  put_varint(out, len);
  const auto* p = static_cast<const std::uint8_t*>(data);
  out.insert(out.end(), p, p + len);
}
inline void put_fixed64(Bytes& out, std::uint64_t v) {
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}
inline void put_fixed32(Bytes& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}
// int32 and enumeration values are sign-extended to 64 bits.
constexpr std::uint64_t sign_extend(std::int32_t v) {
  return static_cast<std::uint64_t>(static_cast<std::int64_t>(v));
}

std::uint32_t unknown_fields_size(const UnknownFieldSet& fields);
void write_unknown_fields(Bytes& out, const UnknownFieldSet& fields);
// Reads raw unknown-field ranges kept by a view; a range that fails to read empties the set.
UnknownFieldSet parse_unknown_fields(const std::vector<ByteSpan>& raw);

// Cursor over a buffer, used by every view's merge.
class Reader {
 public:
  explicit Reader(ByteSpan buf) : p_(buf.data()), end_(buf.data() + buf.size()) {}
  bool done() const { return p_ == end_; }
  const std::uint8_t* pos() const { return p_; }

  struct Tag {
    std::uint32_t field;
    std::uint32_t wire_type;
  };
  WireResult<Tag> read_tag();
  WireResult<std::uint64_t> read_varint();
  // Length prefix and payload of a wire-type-2 value.
  WireResult<ByteSpan> read_len();
  // Same, with the payload checked as UTF-8.
  WireResult<std::string_view> read_string();
  WireResult<std::uint64_t> read_fixed64();
  WireResult<std::uint32_t> read_fixed32();
  // Skips one field whose tag was just read; groups nest within `depth`.
  WireResult<void> skip_field(const Tag& tag, int depth);

 private:
  const std::uint8_t* p_;
  const std::uint8_t* end_;
};

inline std::unexpected<WireFormatError> mismatch(std::uint32_t field, std::uint32_t expected,
                                                 std::uint32_t got) {
  return std::unexpected(
      WireFormatError{WireFormatError::Kind::MismatchedWireType, field, expected, got});
}
inline std::unexpected<WireFormatError> too_deep() {
  return std::unexpected(WireFormatError{WireFormatError::Kind::TooDeep});
}

bool valid_utf8(std::string_view s);

}  // namespace wire

// Depth budget of a top-level decode_view().
inline constexpr int kViewDepth = 100;

// Name lookup of an enumeration value: the whole text, case-sensitive.
template <class E>
std::optional<E> from_proto_name(std::string_view name);

namespace detail {
// Publishes a default instance once with compare-and-swap; a losing candidate is discarded.
template <class T>
const T& publish_default(std::atomic<const T*>& slot) {
  const T* p = slot.load(std::memory_order_acquire);
  if (p) return *p;
  auto* made = new T();
  const T* expected = nullptr;
  if (slot.compare_exchange_strong(expected, made, std::memory_order_acq_rel,
                                   std::memory_order_acquire))
    return *made;
  delete made;
  return *expected;
}
}  // namespace detail

// A view together with the bytes it borrows from.
template <class V>
class BufferedView {
 public:
  // Encodes `msg` and decodes the view of those bytes.
  template <class M>
  static WireResult<BufferedView> from_message(const M& msg) {
    return decode(msg.encode_to_vec());
  }
  static WireResult<BufferedView> decode(Bytes bytes) {
    auto owned = std::make_unique<const Bytes>(std::move(bytes));
    auto view = V::decode_view(ByteSpan(owned->data(), owned->size()));
    if (!view) return std::unexpected(view.error());
    return BufferedView(std::move(owned), std::move(*view));
  }
  const V& view() const { return view_; }
  const Bytes& bytes() const { return *bytes_; }
  auto to_owned_message() const { return view_.to_owned_message(); }

 private:
  BufferedView(std::unique_ptr<const Bytes> b, V v) : bytes_(std::move(b)), view_(std::move(v)) {}
  std::unique_ptr<const Bytes> bytes_;
  V view_;
};

}  // namespace tavo_contract
