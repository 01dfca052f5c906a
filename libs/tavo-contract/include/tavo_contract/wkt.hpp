// The well-known types the contract uses: google.protobuf.Timestamp, Struct, Value, ListValue.
// Their scalar fields have implicit presence (zero values are not written).
#pragma once

#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "tavo_contract/runtime.hpp"

namespace tavo_contract {

// Copyable heap holder; lets Value, Struct and ListValue nest.
template <class T>
class Box {
 public:
  // A new or copied Box owns a T, so dereferencing it needs no null test. A moved-from Box is
  // empty; it may be assigned to or destroyed, but not dereferenced, copied or compared.
  Box() : p_(std::make_unique<T>()) {}
  Box(T v) : p_(std::make_unique<T>(std::move(v))) {}
  Box(const Box& o) : p_(std::make_unique<T>(*o.p_)) {}
  Box(Box&&) noexcept = default;
  Box& operator=(const Box& o) {
    // The copy is built before the old value is freed, so assigning from a Box nested inside the
    // current value also works.
    if (this != &o) p_ = std::make_unique<T>(*o.p_);
    return *this;
  }
  Box& operator=(Box&&) noexcept = default;
  T& operator*() { return *p_; }
  const T& operator*() const { return *p_; }
  T* operator->() { return p_.get(); }
  const T* operator->() const { return p_.get(); }
  // Compares the held values, not the pointers, so equality of nested messages is deep.
  friend bool operator==(const Box& a, const Box& b) { return *a.p_ == *b.p_; }

 private:
  std::unique_ptr<T> p_;
};

struct Timestamp {
  std::int64_t seconds = 0;
  std::int32_t nanos = 0;
  UnknownFieldSet unknown_fields;
  CachedSize cached_size_;

  // Unknown fields take part in equality; cached_size_ does not, as two CachedSize objects always
  // compare equal.
  bool operator==(const Timestamp&) const = default;
  std::uint32_t compute_size() const;
  std::uint32_t cached_size() const { return cached_size_.get(); }
  void write_to(Bytes& out) const;
  static const Timestamp& default_instance();
};

struct TimestampView {
  std::int64_t seconds = 0;
  std::int32_t nanos = 0;
  // Raw ranges borrowed from the decoded buffer, which must outlive the view.
  std::vector<ByteSpan> unknown_fields;

  WireResult<void> _merge_into_view(ByteSpan buf, int depth);
  Timestamp to_owned_message() const;
};

// Declared ahead because Value refers to both and both contain Values; Box supplies the
// indirection that gives Value a finite size.
struct Struct;
struct ListValue;
struct NullValue {
  bool operator==(const NullValue&) const = default;
};

struct Value {
  // No kind, null, number, string, bool, struct, list.
  using Kind = std::variant<std::monostate, NullValue, double, std::string, bool, Box<Struct>,
                            Box<ListValue>>;
  // A default Value holds std::monostate, meaning no kind was set, which differs from an explicit
  // NullValue.
  Kind kind;
  CachedSize cached_size_;

  // A NaN number makes a Value unequal even to its own copy.
  bool operator==(const Value&) const = default;
  std::uint32_t compute_size() const;
  std::uint32_t cached_size() const { return cached_size_.get(); }
  void write_to(Bytes& out) const;
};

// Member order is not kept; the map is ordered by key.
struct Struct {
  std::map<std::string, Value> fields;
  CachedSize cached_size_;

  bool operator==(const Struct&) const = default;
  std::uint32_t compute_size() const;
  std::uint32_t cached_size() const { return cached_size_.get(); }
  void write_to(Bytes& out) const;
  static const Struct& default_instance();
};

struct ListValue {
  std::vector<Value> values;
  CachedSize cached_size_;

  bool operator==(const ListValue&) const = default;
  std::uint32_t compute_size() const;
  std::uint32_t cached_size() const { return cached_size_.get(); }
  void write_to(Bytes& out) const;
};

struct StructView;
struct ListValueView;

// Views of Struct, Value and ListValue skip unknown fields without keeping them.
struct ValueView {
  using Kind = std::variant<std::monostate, NullValue, double, std::string_view, bool,
                            Box<StructView>, Box<ListValueView>>;
  Kind kind;

  WireResult<void> _merge_into_view(ByteSpan buf, int depth);
  Value to_owned_message() const;
};

struct StructView {
  // Keys and string values are string_views that own nothing, so the buffer they point into must
  // stay alive; to_owned_message() yields std::string members instead.
  std::map<std::string_view, ValueView> fields;

  WireResult<void> _merge_into_view(ByteSpan buf, int depth);
  Struct to_owned_message() const;
};

struct ListValueView {
  std::vector<ValueView> values;

  WireResult<void> _merge_into_view(ByteSpan buf, int depth);
  ListValue to_owned_message() const;
};

}  // namespace tavo_contract
