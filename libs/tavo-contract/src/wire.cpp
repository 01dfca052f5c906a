/*
 * Reads protobuf wire data and writes back the fields a message does not know. Reader moves p_
 * towards end_: read_tag yields a field number and wire type, and the caller then uses the
 * matching read or skip_field. Every failure comes back as a WireFormatError value, and lengths
 * and strings come back as views into the input buffer. Unknown fields arrive as raw ranges,
 * parse_unknown_fields turns them into an owned tree, and unknown_fields_size and
 * write_unknown_fields must agree byte for byte on that tree.
 */
#include "tavo_contract/runtime.hpp"

#include <fmt/format.h>

namespace tavo_contract {

// Only some kinds use the extra members: `got` for wire types, `field` for mismatches and end
// groups, `expected` for mismatches. wire_test.cpp compares these texts exactly.
std::string WireFormatError::to_string() const {
  switch (kind) {
    case Kind::EndOfBuffer:
      return "unexpected end of buffer";
    case Kind::LongVarint:
      return "varint exceeded maximum length of 10 bytes";
    case Kind::BadWireType:
      return fmt::format("invalid wire type: {}", got);
    case Kind::BadFieldNumber:
      return "invalid field number";
    case Kind::MismatchedWireType:
      return fmt::format("wire type mismatch on field {}: expected {}, got {}", field, expected,
                         got);
    case Kind::BadUtf8:
      return "invalid UTF-8 in string field";
    case Kind::TooDeep:
      return "recursion limit exceeded";
    case Kind::BadEndGroup:
      return fmt::format("invalid end-group tag: field number {}", field);
  }
  return "unknown wire format error";
}

namespace wire {
namespace {

using K = WireFormatError::Kind;

// Fills `got` but not `field`, so the end-group errors below build their error by hand.
std::unexpected<WireFormatError> err(K k, std::uint32_t got = 0) {
  WireFormatError e{k};
  e.got = got;
  return std::unexpected(e);
}

// Field 1 with wire type 2 gives (1 << 3) | 2 = 0x0A.
std::uint32_t tag_of(std::uint32_t number, std::uint32_t wt) { return (number << 3) | wt; }

}  // namespace

// Decodes each sequence to its code point, because correct lead and continuation bits alone would
// still admit overlong forms, surrogates and values above U+10FFFF. Empty input is valid.
bool valid_utf8(std::string_view s) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const auto* end = p + s.size();
  while (p < end) {
    unsigned char c = *p;
    if (c < 0x80) {
      ++p;
      continue;
    }
    int n;
    std::uint32_t cp;
    if ((c & 0xE0) == 0xC0) {
      n = 1;
      cp = c & 0x1F;
      // C0 and C1 could only encode values below 0x80, so two-byte forms need no range check after
      // decoding.
      if (c < 0xC2) return false;
    } else if ((c & 0xF0) == 0xE0) {
      n = 2;
      cp = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
      n = 3;
      cp = c & 0x07;
      if (c > 0xF4) return false;
    } else {
      return false;
    }
    // Must precede the loop, which reads p[1] to p[n].
    if (end - p < n + 1) return false;
    for (int i = 1; i <= n; ++i) {
      if ((p[i] & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (p[i] & 0x3F);
    }
    // E0 80 80 decodes to 0 and is overlong; ED A0 80 decodes to 0xD800, a surrogate.
    if (n == 2 && (cp < 0x800 || (cp >= 0xD800 && cp <= 0xDFFF))) return false;
    // F4 90 80 80 passes the lead-byte test but decodes to 0x110000, so the upper bound is still
    // needed.
    if (n == 3 && (cp < 0x10000 || cp > 0x10FFFF)) return false;
    p += n + 1;
  }
  return true;
}

// Joins groups of seven bits, lowest first: AC 02 is 0x2C | (2 << 7) = 300. After an error p_ may
// already have moved, so the reader can't be resumed at the same field.
WireResult<std::uint64_t> Reader::read_varint() {
  // Fast path: the varint surely ends inside the buffer.
  if (end_ - p_ > 10 || (p_ < end_ && end_[-1] < 0x80)) {
    // No end check per byte: either more than ten bytes remain, or the buffer's last byte has its
    // high bit clear and stops the loop at the latest there.
    std::uint64_t v = 0;
    for (int i = 0; i < 10; ++i) {
      std::uint8_t b = *p_++;
      // The tenth byte is shifted by 63, so only its lowest bit fits in 64 bits.
      if (i == 9 && b > 1) return err(K::LongVarint);
      v |= static_cast<std::uint64_t>(b & 0x7F) << (7 * i);
      if (b < 0x80) return v;
    }
    return err(K::LongVarint);
  }
  std::uint64_t v = 0;
  for (int i = 0; i < 10; ++i) {
    // Here the buffer may end in mid-varint, so each byte is checked first.
    if (p_ == end_) return err(K::EndOfBuffer);
    std::uint8_t b = *p_++;
    if (i == 9 && b > 1) return err(K::LongVarint);
    v |= static_cast<std::uint64_t>(b & 0x7F) << (7 * i);
    if (b < 0x80) return v;
  }
  return err(K::LongVarint);
}

WireResult<Reader::Tag> Reader::read_tag() {
  std::uint64_t v;
  // Tags of fields 1 to 15 fit in one byte and skip the general varint loop.
  if (p_ < end_ && *p_ < 0x80) {
    v = *p_++;
  } else {
    auto r = read_varint();
    if (!r) return std::unexpected(r.error());
    v = *r;
  }
  // A tag must fit 32 bits. 80 80 80 80 10 is exactly 2^32 and is refused.
  if (v >= (std::uint64_t{1} << 32)) return err(K::BadFieldNumber);
  auto wt = static_cast<std::uint32_t>(v & 7);
  // Tested before the field number, so 07 is reported as wire type 7 although its field number is
  // also 0.
  if (wt > 5) return err(K::BadWireType, wt);
  if (v < 8) return err(K::BadFieldNumber);
  return Tag{static_cast<std::uint32_t>(v >> 3), wt};
}

WireResult<ByteSpan> Reader::read_len() {
  auto n = read_varint();
  if (!n) return std::unexpected(n.error());
  // Compared as 64-bit unsigned before the cast and the pointer step, so a huge length can neither
  // be truncated nor carry p_ past end_.
  if (*n > static_cast<std::uint64_t>(end_ - p_)) return err(K::EndOfBuffer);
  ByteSpan s(p_, static_cast<std::size_t>(*n));
  p_ += *n;
  return s;
}

// The view points into the reader's buffer and is valid only as long as that buffer.
WireResult<std::string_view> Reader::read_string() {
  auto b = read_len();
  if (!b) return std::unexpected(b.error());
  std::string_view s(reinterpret_cast<const char*>(b->data()), b->size());
  if (!valid_utf8(s)) return err(K::BadUtf8);
  return s;
}

WireResult<std::uint64_t> Reader::read_fixed64() {
  if (end_ - p_ < 8) return err(K::EndOfBuffer);
  std::uint64_t v = 0;
  // Assembled from the lowest byte up, so host byte order and alignment do not matter.
  for (int i = 0; i < 8; ++i) v |= static_cast<std::uint64_t>(p_[i]) << (8 * i);
  p_ += 8;
  return v;
}

WireResult<std::uint32_t> Reader::read_fixed32() {
  if (end_ - p_ < 4) return err(K::EndOfBuffer);
  std::uint32_t v = 0;
  for (int i = 0; i < 4; ++i) v |= static_cast<std::uint32_t>(p_[i]) << (8 * i);
  p_ += 4;
  return v;
}

// Moves past the value of a tag already read, using the same checked reads as real decoding.
// `depth` is the number of group levels still allowed: at 0 any group is refused, at 1 a group may
// hold plain fields but no further group.
WireResult<void> Reader::skip_field(const Tag& tag, int depth) {
  switch (tag.wire_type) {
    case 0: {
      auto v = read_varint();
      if (!v) return std::unexpected(v.error());
      return {};
    }
    case 1: {
      auto v = read_fixed64();
      if (!v) return std::unexpected(v.error());
      return {};
    }
    case 2: {
      auto v = read_len();
      if (!v) return std::unexpected(v.error());
      return {};
    }
    case 3: {
      if (depth == 0) return too_deep();
      while (true) {
        if (done()) return err(K::EndOfBuffer);
        auto t = read_tag();
        if (!t) return std::unexpected(t.error());
        if (t->wire_type == 4) {
          // The end tag must carry the number of the group it closes: 7B 84 01 opens 15 and closes
          // 16, and the error names 16.
          if (t->field != tag.field) {
            WireFormatError e{K::BadEndGroup};
            e.field = t->field;
            return std::unexpected(e);
          }
          return {};
        }
        auto r = skip_field(*t, depth - 1);
        if (!r) return r;
      }
    }
    case 4:
      // An end tag is consumed by the group loop above, so one that arrives here closes nothing.
      return err(K::BadWireType, 4);
    case 5: {
      auto v = read_fixed32();
      if (!v) return std::unexpected(v.error());
      return {};
    }
  }
  return err(K::BadWireType, tag.wire_type);
}

std::uint32_t unknown_fields_size(const UnknownFieldSet& fields) {
  std::uint32_t n = 0;
  for (const auto& f : fields) {
    using UK = UnknownField::Kind;
    switch (f.kind) {
      case UK::Varint:
        n += varint_size(tag_of(f.number, 0)) + varint_size(f.value);
        break;
      case UK::Fixed64:
        n += varint_size(tag_of(f.number, 1)) + 8;
        break;
      case UK::LengthDelimited:
        n += varint_size(tag_of(f.number, 2)) + len_size(f.bytes.size());
        break;
      case UK::Group:
        // Groups have no length prefix; their cost is the content plus a start and an end tag.
        n += varint_size(tag_of(f.number, 3)) + unknown_fields_size(f.group) +
             varint_size(tag_of(f.number, 4));
        break;
      case UK::Fixed32:
        n += varint_size(tag_of(f.number, 5)) + 4;
        break;
    }
  }
  return n;
}

// Keeps the order of the entries. Each case must write what unknown_fields_size counted for it.
void write_unknown_fields(Bytes& out, const UnknownFieldSet& fields) {
  for (const auto& f : fields) {
    using UK = UnknownField::Kind;
    switch (f.kind) {
      case UK::Varint:
        put_varint(out, tag_of(f.number, 0));
        put_varint(out, f.value);
        break;
      case UK::Fixed64:
        put_varint(out, tag_of(f.number, 1));
        put_fixed64(out, f.value);
        break;
      case UK::LengthDelimited:
        put_varint(out, tag_of(f.number, 2));
        put_len(out, f.bytes.data(), f.bytes.size());
        break;
      case UK::Group:
        put_varint(out, tag_of(f.number, 3));
        write_unknown_fields(out, f.group);
        put_varint(out, tag_of(f.number, 4));
        break;
      case UK::Fixed32:
        put_varint(out, tag_of(f.number, 5));
        // The 32-bit value sits in the low half of the 64-bit member.
        put_fixed32(out, static_cast<std::uint32_t>(f.value));
        break;
    }
  }
}

namespace {

// Reads one field (tag already read) into an entry; groups up to their end tag.
WireResult<UnknownField> read_entry(Reader& r, const Reader::Tag& tag, int depth) {
  UnknownField f;
  f.number = tag.field;
  switch (tag.wire_type) {
    case 0: {
      auto v = r.read_varint();
      if (!v) return std::unexpected(v.error());
      f.kind = UnknownField::Kind::Varint;
      f.value = *v;
      return f;
    }
    case 1: {
      auto v = r.read_fixed64();
      if (!v) return std::unexpected(v.error());
      f.kind = UnknownField::Kind::Fixed64;
      f.value = *v;
      return f;
    }
    case 2: {
      auto v = r.read_len();
      if (!v) return std::unexpected(v.error());
      f.kind = UnknownField::Kind::LengthDelimited;
      // Copied, so the entry no longer depends on the input buffer.
      f.bytes.assign(v->begin(), v->end());
      return f;
    }
    case 3: {
      // Same limit as in skip_field, checked before the group's content is read.
      if (depth == 0) return too_deep();
      f.kind = UnknownField::Kind::Group;
      while (true) {
        if (r.done()) return err(K::EndOfBuffer);
        auto t = r.read_tag();
        if (!t) return std::unexpected(t.error());
        if (t->wire_type == 4) {
          if (t->field != tag.field) {
            WireFormatError e{K::BadEndGroup};
            e.field = t->field;
            return std::unexpected(e);
          }
          return f;
        }
        auto inner = read_entry(r, *t, depth - 1);
        if (!inner) return inner;
        f.group.push_back(std::move(*inner));
      }
    }
    case 5: {
      auto v = r.read_fixed32();
      if (!v) return std::unexpected(v.error());
      f.kind = UnknownField::Kind::Fixed32;
      f.value = *v;
      return f;
    }
  }
  // Reached for an end tag outside a group, which is wire type 4.
  return err(K::BadWireType, tag.wire_type);
}

}  // namespace

// Each range holds one complete field including its tag. The result is all or nothing: one range
// that fails to parse gives an empty set, even if earlier ones succeeded.
UnknownFieldSet parse_unknown_fields(const std::vector<ByteSpan>& raw) {
  UnknownFieldSet out;
  out.reserve(raw.size());
  for (ByteSpan range : raw) {
    Reader r(range);
    auto t = r.read_tag();
    if (!t) return {};
    auto f = read_entry(r, *t, kViewDepth);
    // Bytes left after the field also count as failure, since a range stands for exactly one
    // field.
    if (!f || !r.done()) return {};
    out.push_back(std::move(*f));
  }
  return out;
}

}  // namespace wire
}  // namespace tavo_contract
