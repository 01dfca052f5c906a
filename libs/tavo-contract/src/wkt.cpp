/*
 * Encodes and decodes four protobuf well-known messages: a timestamp, and the mutually nested
 * value, struct and list. Writing takes two passes: compute_size stores sizes from the innermost
 * message outwards, then write_to reads those stored sizes as length prefixes, so the message must
 * not change in between. Reading goes through the view types, which merge wire bytes into
 * themselves and spend one unit of depth per nested message. to_owned_message then copies a view
 * tree into owning messages. Malformed input comes back as an error result.
 */
#include "tavo_contract/wkt.hpp"

#include <atomic>
#include <bit>
#include <cstring>

namespace tavo_contract {

using namespace wire;

namespace {

// One tag byte is enough because the field numbers used here are below 16. A child of 200 bytes
// needs a two-byte length, so 1 + 2 + 200 = 203.
std::uint32_t message_field_size(std::uint32_t child) { return 1 + varint_size(child) + child; }

}  // namespace

// ---- Timestamp ----

std::uint32_t Timestamp::compute_size() const {
  std::uint32_t n = 0;
  // Zero is the proto3 default and is left out. A negative value becomes a large unsigned number
  // and takes the full ten varint bytes.
  if (seconds != 0) n += 1 + varint_size(static_cast<std::uint64_t>(seconds));
  if (nanos != 0) n += 1 + varint_size(sign_extend(nanos));
  n += unknown_fields_size(unknown_fields);
  cached_size_.set(n);
  return n;
}

// The conditions must match compute_size exactly, or an enclosing length prefix would disagree
// with the bytes written. Unknown fields go last, wherever they stood in the input.
void Timestamp::write_to(Bytes& out) const {
  if (seconds != 0) {
    // A tag is the field number shifted left by three, plus the wire type: field 1 as a varint is
    // 0x08, field 2 is 0x10.
    out.push_back(0x08);
    put_varint(out, static_cast<std::uint64_t>(seconds));
  }
  if (nanos != 0) {
    out.push_back(0x10);
    put_varint(out, sign_extend(nanos));
  }
  write_unknown_fields(out, unknown_fields);
}

const Timestamp& Timestamp::default_instance() {
  static std::atomic<const Timestamp*> slot{nullptr};
  return detail::publish_default(slot);
}

// Fields missing from the buffer keep their present value and a repeated field takes the last one.
// An error can leave the view partly updated.
WireResult<void> TimestampView::_merge_into_view(ByteSpan buf, int depth) {
  Reader r(buf);
  while (!r.done()) {
    // Taken before the tag is read, so that an unknown field is kept with its tag and can be
    // written back unchanged.
    const auto* start = r.pos();
    auto tag = r.read_tag();
    if (!tag) return std::unexpected(tag.error());
    if (tag->field == 1 || tag->field == 2) {
      if (tag->wire_type != 0) return mismatch(tag->field, 0, tag->wire_type);
      auto v = r.read_varint();
      if (!v) return std::unexpected(v.error());
      // Nanos keeps only the low 32 bits, which undoes the sign extension: a varint of all one
      // bits becomes -1.
      if (tag->field == 1)
        seconds = static_cast<std::int64_t>(*v);
      else
        nanos = static_cast<std::int32_t>(static_cast<std::uint32_t>(*v));
      continue;
    }
    auto s = r.skip_field(*tag, depth);
    if (!s) return s;
    unknown_fields.emplace_back(start, r.pos());
  }
  return {};
}

Timestamp TimestampView::to_owned_message() const {
  Timestamp t;
  t.seconds = seconds;
  t.nanos = nanos;
  t.unknown_fields = parse_unknown_fields(unknown_fields);
  return t;
}

// ---- Value, Struct, ListValue ----

std::uint32_t Value::compute_size() const {
  // The variant index equals the wire field number. Unlike the timestamp's fields, a chosen
  // alternative is counted even at its default, since its presence carries the meaning: 0.0 still
  // takes 9 bytes, and only index 0 takes none.
  std::uint32_t n = 0;
  switch (kind.index()) {
    case 0:
      break;
    case 1:
      n = 2;
      break;
    case 2:
      n = 9;
      break;
    case 3:
      n = 1 + len_size(std::get<3>(kind).size());
      break;
    case 4:
      n = 2;
      break;
    case 5:
      n = message_field_size(std::get<5>(kind)->compute_size());
      break;
    case 6:
      n = message_field_size(std::get<6>(kind)->compute_size());
      break;
  }
  cached_size_.set(n);
  return n;
}

void Value::write_to(Bytes& out) const {
  switch (kind.index()) {
    case 0:
      break;
    case 1:
      out.push_back(0x08);
      out.push_back(0x00);
      break;
    case 2:
      out.push_back(0x11);
      put_fixed64(out, std::bit_cast<std::uint64_t>(std::get<2>(kind)));
      break;
    case 3: {
      const auto& s = std::get<3>(kind);
      out.push_back(0x1A);
      put_len(out, s.data(), s.size());
      break;
    }
    case 4:
      out.push_back(0x20);
      out.push_back(std::get<4>(kind) ? 1 : 0);
      break;
    case 5: {
      const auto& s = *std::get<5>(kind);
      out.push_back(0x2A);
      // Relies on the size pass having reached this child; a stale size would make the reader
      // split the bytes in the wrong place.
      put_varint(out, s.cached_size());
      s.write_to(out);
      break;
    }
    case 6: {
      const auto& l = *std::get<6>(kind);
      out.push_back(0x32);
      put_varint(out, l.cached_size());
      l.write_to(out);
      break;
    }
  }
}

namespace {
// Key and value are both counted even when empty, as write_to emits both. Key "a" with a 2-byte
// value gives 1 + 2 + 1 + 1 + 2 = 7.
std::uint32_t entry_size(const std::string& key, std::uint32_t value_size) {
  return 1 + len_size(key.size()) + 1 + varint_size(value_size) + value_size;
}
}  // namespace

std::uint32_t Struct::compute_size() const {
  std::uint32_t n = 0;
  for (const auto& [key, value] : fields) {
    n += message_field_size(entry_size(key, value.compute_size()));
  }
  cached_size_.set(n);
  return n;
}

void Struct::write_to(Bytes& out) const {
  for (const auto& [key, value] : fields) {
    // A map entry has no cached size of its own: size its value here.
    std::uint32_t vs = value.compute_size();
    out.push_back(0x0A);
    put_varint(out, entry_size(key, vs));
    out.push_back(0x0A);
    put_len(out, key.data(), key.size());
    out.push_back(0x12);
    put_varint(out, vs);
    value.write_to(out);
  }
}

const Struct& Struct::default_instance() {
  static std::atomic<const Struct*> slot{nullptr};
  return detail::publish_default(slot);
}

std::uint32_t ListValue::compute_size() const {
  std::uint32_t n = 0;
  for (const auto& v : values) n += message_field_size(v.compute_size());
  cached_size_.set(n);
  return n;
}

void ListValue::write_to(Bytes& out) const {
  // An element without a kind is still written, as a tag and a zero length, so the list keeps its
  // length and positions.
  for (const auto& v : values) {
    out.push_back(0x0A);
    put_varint(out, v.cached_size());
    v.write_to(out);
  }
}

// ---- views ----

WireResult<void> ValueView::_merge_into_view(ByteSpan buf, int depth) {
  // The alternatives form a oneof, so the last one on the wire wins. Unknown fields are stepped
  // over and dropped here, whereas the timestamp view keeps them.
  Reader r(buf);
  while (!r.done()) {
    auto tag = r.read_tag();
    if (!tag) return std::unexpected(tag.error());
    switch (tag->field) {
      case 1:
      case 4: {
        if (tag->wire_type != 0) return mismatch(tag->field, 0, tag->wire_type);
        auto v = r.read_varint();
        if (!v) return std::unexpected(v.error());
        // The number sent for a null is read to move past it, then ignored.
        if (tag->field == 1)
          kind = NullValue{};
        else
          kind = *v != 0;
        break;
      }
      case 2: {
        if (tag->wire_type != 1) return mismatch(2, 1, tag->wire_type);
        auto v = r.read_fixed64();
        if (!v) return std::unexpected(v.error());
        kind = std::bit_cast<double>(*v);
        break;
      }
      case 3: {
        if (tag->wire_type != 2) return mismatch(3, 2, tag->wire_type);
        auto s = r.read_string();
        if (!s) return std::unexpected(s.error());
        kind = *s;
        break;
      }
      case 5: {
        if (tag->wire_type != 2) return mismatch(5, 2, tag->wire_type);
        // From depth 2, a struct is read at 1 and its values at 0, where scalars still pass but
        // another struct or list is refused.
        if (depth == 0) return too_deep();
        auto b = r.read_len();
        if (!b) return std::unexpected(b.error());
        // A new struct is parsed aside, so a failure leaves the earlier alternative in place. When
        // a struct is already held, the new bytes merge into it, as protobuf asks for a repeated
        // message field.
        if (kind.index() != 5) {
          Box<StructView> fresh;
          auto m = fresh->_merge_into_view(*b, depth - 1);
          if (!m) return m;
          kind = std::move(fresh);
        } else {
          auto m = std::get<5>(kind)->_merge_into_view(*b, depth - 1);
          if (!m) return m;
        }
        break;
      }
      case 6: {
        if (tag->wire_type != 2) return mismatch(6, 2, tag->wire_type);
        if (depth == 0) return too_deep();
        auto b = r.read_len();
        if (!b) return std::unexpected(b.error());
        // Same scheme as for structs; merging into a list already held appends the new elements to
        // it.
        if (kind.index() != 6) {
          Box<ListValueView> fresh;
          auto m = fresh->_merge_into_view(*b, depth - 1);
          if (!m) return m;
          kind = std::move(fresh);
        } else {
          auto m = std::get<6>(kind)->_merge_into_view(*b, depth - 1);
          if (!m) return m;
        }
        break;
      }
      default: {
        auto s = r.skip_field(*tag, depth);
        if (!s) return s;
      }
    }
  }
  return {};
}

Value ValueView::to_owned_message() const {
  Value v;
  switch (kind.index()) {
    case 0:
      break;
    case 1:
      v.kind = NullValue{};
      break;
    case 2:
      v.kind = std::get<2>(kind);
      break;
    case 3:
      // The text is copied so that the owned message does not depend on the input buffer.
      v.kind = std::string(std::get<3>(kind));
      break;
    case 4:
      v.kind = std::get<4>(kind);
      break;
    case 5:
      v.kind = Box<Struct>(std::get<5>(kind)->to_owned_message());
      break;
    case 6:
      v.kind = Box<ListValue>(std::get<6>(kind)->to_owned_message());
      break;
  }
  return v;
}

WireResult<void> StructView::_merge_into_view(ByteSpan buf, int depth) {
  Reader r(buf);
  while (!r.done()) {
    auto tag = r.read_tag();
    if (!tag) return std::unexpected(tag.error());
    if (tag->field != 1) {
      auto s = r.skip_field(*tag, depth);
      if (!s) return s;
      continue;
    }
    if (tag->wire_type != 2) return mismatch(1, 2, tag->wire_type);
    auto entry = r.read_len();
    if (!entry) return std::unexpected(entry.error());
    // The map entry itself costs no depth; its value costs one level.
    Reader er(*entry);
    // These defaults stand when an entry lacks a part: the key is then empty and the value has no
    // kind. A value repeated inside one entry merges into the same view.
    std::string_view key;
    ValueView value;
    while (!er.done()) {
      auto et = er.read_tag();
      if (!et) return std::unexpected(et.error());
      if (et->field == 1) {
        if (et->wire_type != 2) return mismatch(1, 2, et->wire_type);
        auto k = er.read_string();
        if (!k) return std::unexpected(k.error());
        key = *k;
      } else if (et->field == 2) {
        if (et->wire_type != 2) return mismatch(2, 2, et->wire_type);
        if (depth == 0) return too_deep();
        auto vb = er.read_len();
        if (!vb) return std::unexpected(vb.error());
        auto m = value._merge_into_view(*vb, depth - 1);
        if (!m) return m;
      } else {
        auto s = er.skip_field(*et, depth);
        if (!s) return s;
      }
    }
    // A later entry with the same key replaces the whole earlier value; the two are not merged.
    fields.insert_or_assign(key, std::move(value));
  }
  return {};
}

Struct StructView::to_owned_message() const {
  Struct s;
  for (const auto& [k, v] : fields) s.fields.emplace(std::string(k), v.to_owned_message());
  return s;
}

WireResult<void> ListValueView::_merge_into_view(ByteSpan buf, int depth) {
  Reader r(buf);
  while (!r.done()) {
    auto tag = r.read_tag();
    if (!tag) return std::unexpected(tag.error());
    if (tag->field != 1) {
      auto s = r.skip_field(*tag, depth);
      if (!s) return s;
      continue;
    }
    if (tag->wire_type != 2) return mismatch(1, 2, tag->wire_type);
    if (depth == 0) return too_deep();
    auto b = r.read_len();
    if (!b) return std::unexpected(b.error());
    // Each occurrence starts from a fresh view and adds one element, so repeated fields append and
    // never merge with each other.
    ValueView v;
    auto m = v._merge_into_view(*b, depth - 1);
    if (!m) return m;
    values.push_back(std::move(v));
  }
  return {};
}

ListValue ListValueView::to_owned_message() const {
  ListValue l;
  l.values.reserve(values.size());
  for (const auto& v : values) l.values.push_back(v.to_owned_message());
  return l;
}

}  // namespace tavo_contract
