#!/usr/bin/env python3
"""Generates the per-package C++ code of the contract from messages.txt.

usage: gen_contract.py <messages.txt> <output dir>

For every package it writes <ns>.hpp and <ns>.cpp: enumerations, owned messages with their
binary encoders, JSON writers (sent messages), JSON readers and views (received messages) and
one client class per service.
"""
import os
import re
import sys
from dataclasses import dataclass, field

SCALARS = {"string", "bytes", "int64", "uint64", "int32", "bool", "timestamp", "struct"}


@dataclass
class Field:
    number: int
    name: str
    type: str            # scalar kind, "enum" or "msg"
    ref: str = ""        # enum or message name, possibly "ns.Name"
    repeated: bool = False
    oneof: str = ""

    @property
    def camel(self):
        parts = self.name.split("_")
        return parts[0] + "".join(p[:1].upper() + p[1:] for p in parts[1:])

    @property
    def wire_type(self):
        if self.type in ("int64", "uint64", "int32", "bool", "enum"):
            return 0
        return 2


@dataclass
class Message:
    name: str
    direction: str
    fields: list = field(default_factory=list)

    @property
    def sends(self):
        return self.direction in ("send", "both")

    @property
    def receives(self):
        return self.direction in ("recv", "both")

    def oneofs(self):
        names = []
        for f in self.fields:
            if f.oneof and f.oneof not in names:
                names.append(f.oneof)
        return names


@dataclass
class Method:
    kind: str
    name: str
    request: str
    response: str


@dataclass
class Service:
    full_name: str
    client: str
    methods: list = field(default_factory=list)


@dataclass
class Package:
    proto: str
    ns: str
    enums: dict = field(default_factory=dict)
    messages: list = field(default_factory=list)
    services: list = field(default_factory=list)


def parse(path):
    packages = []
    pkg = msg = svc = None
    for lineno, raw in enumerate(open(path, encoding="utf-8"), 1):
        line = raw.split("#", 1)[0].rstrip()
        if not line.strip():
            continue
        tok = line.split()
        indented = raw[0].isspace()
        try:
            if tok[0] == "package":
                pkg = Package(tok[1], tok[2])
                packages.append(pkg)
                msg = svc = None
            elif tok[0] == "enum":
                pkg.enums[tok[1]] = tok[2:]
                msg = svc = None
            elif tok[0] == "message":
                msg = Message(tok[1], tok[2])
                pkg.messages.append(msg)
                svc = None
            elif tok[0] == "service":
                svc = Service(tok[1], tok[2])
                pkg.services.append(svc)
                msg = None
            elif indented and svc is not None:
                svc.methods.append(Method(*tok[:4]))
            elif indented and msg is not None:
                number, name, rest = int(tok[0]), tok[1], tok[2:]
                f = Field(number, name, "")
                if rest[0] == "repeated":
                    f.repeated = True
                    rest = rest[1:]
                t = rest[0]
                if t.startswith("enum:"):
                    f.type, f.ref = "enum", t[5:]
                elif t.startswith("msg:"):
                    f.type, f.ref = "msg", t[4:]
                elif t in SCALARS:
                    f.type = t
                else:
                    raise ValueError(f"unknown type {t}")
                for opt in rest[1:]:
                    if opt.startswith("oneof="):
                        f.oneof = opt[6:]
                msg.fields.append(f)
            else:
                raise ValueError("unexpected line")
        except (IndexError, ValueError) as e:
            sys.exit(f"{path}:{lineno}: {e}")
    return packages


# ------------------------------------------------------------------ helpers


def cpp_ref(ref, pkg):
    if "." in ref:
        ns, name = ref.split(".")
        return f"::tavo_contract::{ns}::{name}"
    return ref


def owned_type(f, pkg):
    base = {
        "string": "std::string",
        "bytes": "::tavo_contract::Bytes",
        "int64": "std::int64_t",
        "uint64": "std::uint64_t",
        "int32": "std::int32_t",
        "bool": "bool",
        "timestamp": "::tavo_contract::Timestamp",
        "struct": "::tavo_contract::Struct",
        "enum": f.ref,
        "msg": cpp_ref(f.ref, pkg) if f.type == "msg" else "",
    }[f.type]
    return base


def view_type(f, pkg):
    return {
        "string": "std::string_view",
        "bytes": "::tavo_contract::ByteSpan",
        "int64": "std::int64_t",
        "uint64": "std::uint64_t",
        "int32": "std::int32_t",
        "bool": "bool",
        "timestamp": "::tavo_contract::TimestampView",
        "struct": "::tavo_contract::StructView",
        "enum": f.ref,
        "msg": (cpp_ref(f.ref, pkg) + "View") if f.type == "msg" else "",
    }[f.type]


def is_message_kind(f):
    return f.type in ("msg", "timestamp", "struct")


def tag_byte(f):
    return f"0x{(f.number << 3) | f.wire_type:02X}"


def expected_text(ref):
    return "struct " + ref.split(".")[-1]


def ordered_fields(m):
    """Record order: singular fields (oneof members included) ascending, then repeated."""
    singular = sorted([f for f in m.fields if not f.repeated], key=lambda f: f.number)
    repeated = sorted([f for f in m.fields if f.repeated], key=lambda f: f.number)
    return singular + repeated


def topo_sort(pkg):
    by_name = {m.name: m for m in pkg.messages}
    done, out = set(), []

    def visit(m):
        if m.name in done:
            return
        done.add(m.name)
        for f in m.fields:
            if f.type == "msg" and "." not in f.ref and f.ref in by_name:
                visit(by_name[f.ref])
        out.append(m)

    for m in pkg.messages:
        visit(m)
    return out


# ------------------------------------------------------------------ header


def gen_header(pkg, packages, defaults, top_level):
    o = []
    w = o.append
    w("// Generated from messages.txt by gen_contract.py; do not edit.")
    w(f"// Package {pkg.proto}.")
    w("#pragma once\n")
    w("#include <cstdint>\n#include <expected>\n#include <optional>\n#include <string>")
    w("#include <string_view>\n#include <variant>\n#include <vector>\n")
    w('#include "tavo_contract/runtime.hpp"\n#include "tavo_contract/wkt.hpp"')
    if pkg.services:
        w('#include "tavo_contract/connect.hpp"')
    deps = sorted({f.ref.split(".")[0] for m in pkg.messages for f in m.fields
                   if f.type == "msg" and "." in f.ref})
    for d in deps:
        w(f'#include "tavo_contract/{d}.hpp"')
    w("\nnamespace tavo_contract::json { class Reader; }\n")
    w(f"namespace tavo_contract::{pkg.ns} {{\n")
    w(f'inline constexpr std::string_view kPackage = "{pkg.proto}";\n')

    for name, values in pkg.enums.items():
        w(f"// {pkg.proto}.{name}: numbers other than the declared ones are held unchanged.")
        w(f"enum class {name} : std::int32_t {{")
        for i, v in enumerate(values):
            w(f"  {v} = {i},")
        w("};")
        w(f"constexpr bool is_known({name} v) {{ return static_cast<std::uint32_t>(v) <= {len(values) - 1}u; }}")
        w(f"// The value name, or empty for an undeclared number.")
        w(f"std::string_view proto_name({name} v);\n")

    for m in pkg.messages:
        w(f"struct {m.name};")
        if m.receives:
            w(f"struct {m.name}View;")
    w("")

    for m in topo_sort(pkg):
        full = f"{pkg.proto}.{m.name}"
        w(f"// {full}")
        w(f"struct {m.name} {{")
        oneofs = m.oneofs()
        for f in m.fields:
            if f.oneof:
                continue
            t = owned_type(f, pkg)
            if f.repeated:
                w(f"  std::vector<{t}> {f.name};")
            else:
                w(f"  std::optional<{t}> {f.name};")
        for on in oneofs:
            members = [f for f in m.fields if f.oneof == on]
            alts = ", ".join(owned_type(f, pkg) for f in members)
            w(f"  // Nothing, or one of: {', '.join(f.name for f in members)}.")
            w(f"  std::variant<std::monostate, {alts}> {on};")
            for i, f in enumerate(members, 1):
                t = owned_type(f, pkg)
                w(f"  const {t}* {f.name}() const {{ return std::get_if<{i}>(&{on}); }}")
        w("  ::tavo_contract::UnknownFieldSet unknown_fields;")
        w("  ::tavo_contract::CachedSize cached_size_;\n")
        w(f"  bool operator==(const {m.name}&) const = default;")
        w("  std::uint32_t compute_size() const;")
        w("  std::uint32_t cached_size() const { return cached_size_.get(); }")
        w("  void write_to(::tavo_contract::Bytes& out) const;")
        w("  ::tavo_contract::Bytes encode_to_vec() const;")
        w("  ::tavo_contract::SharedBytes encode_to_bytes() const;")
        if m.name in defaults:
            w(f"  static const {m.name}& default_instance();")
        if m.receives:
            w(f"  using View = {m.name}View;")
            w(f"  // Reads one JSON text; the error is the reader's message.")
            w(f"  static std::expected<{m.name}, std::string> from_json(std::string_view text);")
            w(f"  static std::expected<void, std::string> _read_json(::tavo_contract::json::Reader& r, {m.name}& m);")
        w("};")
        if m.sends and m.fields:
            w(f"// Appends the JSON object of `m` to `out`.")
            w(f"std::expected<void, std::string> write_json(std::string& out, const {m.name}& m);")
            w(f"std::expected<std::string, std::string> to_json(const {m.name}& m);")
        w("")
        if m.receives:
            w(f"// Read-only view of {full} borrowing from its buffer.")
            w(f"struct {m.name}View {{")
            for f in m.fields:
                if f.oneof:
                    continue
                t = view_type(f, pkg)
                if f.repeated:
                    w(f"  std::vector<{t}> {f.name};")
                else:
                    w(f"  std::optional<{t}> {f.name};")
            for on in oneofs:
                members = [f for f in m.fields if f.oneof == on]
                alts = ", ".join(view_type(f, pkg) for f in members)
                w(f"  std::variant<std::monostate, {alts}> {on};")
                for i, f in enumerate(members, 1):
                    w(f"  const {view_type(f, pkg)}* {f.name}() const {{ return std::get_if<{i}>(&{on}); }}")
            w("  std::vector<::tavo_contract::ByteSpan> unknown_fields;\n")
            if m.name in top_level:
                w(f"  static ::tavo_contract::WireResult<{m.name}View> decode_view(::tavo_contract::ByteSpan buf);")
            w(f"  static ::tavo_contract::WireResult<{m.name}View> _decode_depth(::tavo_contract::ByteSpan buf, int depth);")
            w("  ::tavo_contract::WireResult<void> _merge_into_view(::tavo_contract::ByteSpan buf, int depth);")
            w(f"  {m.name} to_owned_message() const;")
            w("};\n")

    for s in pkg.services:
        w(f"// Client of {s.full_name}: one operation per method.")
        w(f"class {s.client} {{")
        w(" public:")
        w(f"  explicit {s.client}(::tavo_contract::ServiceClient client) : client_(std::move(client)) {{}}")
        w(f'  static constexpr std::string_view kServiceName = "{s.full_name}";\n')
        for meth in s.methods:
            op = snake(meth.name) + "_with_options"
            if meth.kind == "unary":
                w(f"  // POST {s.full_name}/{meth.name}")
                w(f"  std::expected<::tavo_contract::BufferedView<{meth.response}View>, ::tavo_contract::ConnectError>")
                w(f"  {op}(const {meth.request}& request, const ::tavo_contract::CallOptions& options = {{}}) const;")
            else:
                w(f"  // Server stream {s.full_name}/{meth.name}: one {meth.response} per message.")
                w(f"  std::expected<::tavo_contract::ServerStream<{meth.response}>, ::tavo_contract::ConnectError>")
                w(f"  {op}(const {meth.request}& request, const ::tavo_contract::CallOptions& options = {{}}) const;")
        w("\n private:")
        w("  ::tavo_contract::ServiceClient client_;")
        w("};\n")

    w(f"}}  // namespace tavo_contract::{pkg.ns}\n")
    w("namespace tavo_contract {")
    for name in pkg.enums:
        w(f"template <>\nstd::optional<{pkg.ns}::{name}> from_proto_name<{pkg.ns}::{name}>(std::string_view name);")
    w("}  // namespace tavo_contract")
    return "\n".join(o) + "\n"


def snake(name):
    s = re.sub(r"(?<=[a-z0-9])([A-Z])", r"_\1", name)
    s = re.sub(r"(?<=[A-Z])([A-Z][a-z])", r"_\1", s)
    return s.lower()


# ------------------------------------------------------------------ source


def size_expr(f, var):
    t = f.type
    if t in ("string", "bytes"):
        return f"1 + len_size({var}.size())"
    if t == "int64":
        return f"1 + varint_size(static_cast<std::uint64_t>({var}))"
    if t == "uint64":
        return f"1 + varint_size({var})"
    if t == "int32":
        return f"1 + varint_size(sign_extend({var}))"
    if t == "enum":
        return f"1 + varint_size(sign_extend(static_cast<std::int32_t>({var})))"
    if t == "bool":
        return "2"
    return None


def write_stmts(f, var, ind):
    t, tb = f.type, tag_byte(f)
    p = " " * ind
    lines = [f"{p}out.push_back({tb});"]
    if t in ("string", "bytes"):
        lines.append(f"{p}put_len(out, {var}.data(), {var}.size());")
    elif t == "int64":
        lines.append(f"{p}put_varint(out, static_cast<std::uint64_t>({var}));")
    elif t == "uint64":
        lines.append(f"{p}put_varint(out, {var});")
    elif t == "int32":
        lines.append(f"{p}put_varint(out, sign_extend({var}));")
    elif t == "enum":
        lines.append(f"{p}put_varint(out, sign_extend(static_cast<std::int32_t>({var})));")
    elif t == "bool":
        lines.append(f"{p}out.push_back({var} ? 1 : 0);")
    else:
        lines.append(f"{p}put_varint(out, {var}.cached_size());")
        lines.append(f"{p}{var}.write_to(out);")
    return lines


def gen_encoders(m, o):
    w = o.append
    w(f"std::uint32_t {m.name}::compute_size() const {{")
    w("  std::uint32_t n = 0;")
    oneof_members = {}
    for f in ordered_fields(m):
        if f.oneof:
            members = [g for g in m.fields if g.oneof == f.oneof]
            idx = members.index(f) + 1
            var = f"std::get<{idx}>({f.oneof})"
            w(f"  if ({f.oneof}.index() == {idx}) {{ auto s = {var}.compute_size(); n += 1 + varint_size(s) + s; }}")
            continue
        if f.repeated:
            if is_message_kind(f):
                w(f"  for (const auto& e : {f.name}) {{ auto s = e.compute_size(); n += 1 + varint_size(s) + s; }}")
            else:
                w(f"  for (const auto& e : {f.name}) n += {size_expr(f, 'e')};")
        elif is_message_kind(f):
            w(f"  if ({f.name}) {{ auto s = {f.name}->compute_size(); n += 1 + varint_size(s) + s; }}")
        else:
            w(f"  if ({f.name}) n += {size_expr(f, '(*' + f.name + ')')};")
    w("  n += unknown_fields_size(unknown_fields);")
    w("  cached_size_.set(n);")
    w("  return n;")
    w("}\n")
    w(f"void {m.name}::write_to(Bytes& out) const {{")
    for f in ordered_fields(m):
        if f.oneof:
            members = [g for g in m.fields if g.oneof == f.oneof]
            idx = members.index(f) + 1
            w(f"  if ({f.oneof}.index() == {idx}) {{")
            o.extend(write_stmts(f, f"std::get<{idx}>({f.oneof})", 4))
            w("  }")
        elif f.repeated:
            w(f"  for (const auto& e : {f.name}) {{")
            o.extend(write_stmts(f, "e", 4))
            w("  }")
        else:
            w(f"  if ({f.name}) {{")
            o.extend(write_stmts(f, f"(*{f.name})", 4))
            w("  }")
    w("  write_unknown_fields(out, unknown_fields);")
    w("}\n")
    w(f"Bytes {m.name}::encode_to_vec() const {{")
    w("  auto n = compute_size();")
    w("  Bytes out;")
    w("  if (n != 0) out.reserve(n);")
    w("  write_to(out);")
    w("  return out;")
    w("}\n")
    w(f"SharedBytes {m.name}::encode_to_bytes() const {{")
    w("  auto n = compute_size();")
    w("  auto buf = std::make_shared<Bytes>();")
    w("  buf->reserve(n);")
    w("  write_to(*buf);")
    w("  return buf;")
    w("}\n")


def gen_writer(m, pkg, o):
    w = o.append
    w(f"std::expected<void, std::string> write_json(std::string& out, const {m.name}& m) {{")
    w("  out.push_back('{');")
    if m.fields:
        w("  bool first = true;")
    for f in sorted(m.fields, key=lambda f: f.number):
        key = f'"\\"{f.camel}\\":"'
        if f.repeated:
            w(f"  if (!m.{f.name}.empty()) {{")
            w(f"    json::write_key(out, first, {key});")
            w("    out.push_back('[');")
            w(f"    for (std::size_t i = 0; i < m.{f.name}.size(); ++i) {{")
            w("      if (i != 0) out.push_back(',');")
            w(f"      {value_writer(f, f'm.{f.name}[i]')}")
            w("    }")
            w("    out.push_back(']');")
            w("  }")
        else:
            w(f"  if (m.{f.name}) {{")
            w(f"    json::write_key(out, first, {key});")
            w(f"    {value_writer(f, f'(*m.{f.name})')}")
            w("  }")
    w("  out.push_back('}');")
    w("  return {};")
    w("}\n")
    w(f"std::expected<std::string, std::string> to_json(const {m.name}& m) {{")
    w("  std::string out;")
    w("  out.reserve(128);")
    w("  if (auto r = write_json(out, m); !r) return std::unexpected(std::move(r.error()));")
    w("  return out;")
    w("}\n")


def value_writer(f, var):
    t = f.type
    if t == "string":
        return f"json::write_string(out, {var});"
    if t == "bytes":
        return f"json::write_bytes(out, {var});"
    if t == "int64":
        return f"json::write_int64(out, {var});"
    if t == "int32":
        return f"json::write_int32(out, {var});"
    if t == "bool":
        return f"json::write_bool(out, {var});"
    if t == "enum":
        return f"json::write_enum(out, static_cast<std::int32_t>({var}), proto_name({var}));"
    if t == "struct":
        return f"TAVO_TRY(json::write_struct(out, {var}));"
    if t == "msg":
        return f"TAVO_TRY(write_json(out, {var}));"
    raise ValueError(f"no JSON writer for {t}")


def read_stmt(f, pkg, var):
    t = f.type
    if f.repeated:
        if t == "string":
            return f"TAVO_TRY(r.read_string_list({var}));"
        return f"TAVO_TRY(r.read_message_list({var}, &{cpp_ref(f.ref, pkg)}::_read_json));"
    simple = {"string": "read_string", "bytes": "read_bytes", "int64": "read_int64",
              "uint64": "read_uint64", "int32": "read_int32", "bool": "read_bool",
              "timestamp": "read_timestamp", "struct": "read_struct"}
    if t in simple:
        return f"TAVO_TRY(r.{simple[t]}({var}));"
    if t == "enum":
        return f"TAVO_TRY(r.read_enum_as({var}, &lookup_{f.ref}));"
    if t == "msg":
        ref = cpp_ref(f.ref, pkg)
        return (f"if (r.take_null()) {{ {var}.reset(); }} else {{ {var}.emplace(); "
                f"TAVO_TRY({ref}::_read_json(r, *{var})); }}")
    raise ValueError(t)


def gen_reader(m, pkg, o):
    w = o.append
    fields = sorted(m.fields, key=lambda f: f.number)
    w(f"std::expected<void, std::string> {m.name}::_read_json(json::Reader& r, {m.name}& m) {{")
    if not fields:
        w("  (void)m;")
    w("  char c = r.peek();")
    oneofs = m.oneofs()
    w("  if (c == '{') {")
    w("    TAVO_TRY(r.begin_object());")
    w("    bool first = true;")
    w("    std::string_view key;")
    if any(not f.oneof for f in fields):
        w("    std::uint32_t seen = 0;")
    w("    while (true) {")
    w("      auto more = r.next_key(first, key);")
    w("      if (!more) return std::unexpected(std::move(more.error()));")
    w("      if (!*more) break;")
    first_branch = True
    for f in fields:
        cond = f'key == "{f.camel}"'
        if f.camel != f.name:
            cond += f' || key == "{f.name}"'
        kw = "if" if first_branch else "} else if"
        first_branch = False
        w(f"      {kw} ({cond}) {{")
        if f.oneof:
            members = [g for g in m.fields if g.oneof == f.oneof]
            idx = members.index(f) + 1
            ref = cpp_ref(f.ref, pkg)
            w("        if (r.take_null()) continue;")
            w(f"        if (m.{f.oneof}.index() != 0) return r.fail(\"multiple oneof fields set for '{f.oneof}'\");")
            w(f"        {ref} member;")
            w(f"        TAVO_TRY({ref}::_read_json(r, member));")
            w(f"        m.{f.oneof}.emplace<{idx}>(std::move(member));")
        else:
            bit = 1 << (fields.index(f))
            w(f"        if (seen & {bit}u) return r.duplicate(\"{f.camel}\");")
            w(f"        seen |= {bit}u;")
            w(f"        {read_stmt(f, pkg, 'm.' + f.name)}")
    if fields:
        w("      } else {")
        w("        TAVO_TRY(r.skip_value());")
        w("      }")
    else:
        w("      TAVO_TRY(r.skip_value());")
    w("    }")
    w("    return {};")
    w("  }")
    if not oneofs:
        w("  if (c == '[') {")
        w("    TAVO_TRY(r.begin_array());")
        w("    bool first = true;")
        w("    for (int i = 0;; ++i) {")
        w("      auto more = r.next_element(first);")
        w("      if (!more) return std::unexpected(std::move(more.error()));")
        w("      if (!*more) break;")
        w("      switch (i) {")
        for i, f in enumerate(fields):
            w(f"        case {i}: {{ {read_stmt(f, pkg, 'm.' + f.name)} break; }}")
        w("        default: return r.trailing();")
        w("      }")
        w("    }")
        w("    return {};")
        w("  }")
    w(f'  return r.invalid_type("struct {m.name}");')
    w("}\n")
    w(f"std::expected<{m.name}, std::string> {m.name}::from_json(std::string_view text) {{")
    w(f"  return json::read_text<{m.name}>(text, &{m.name}::_read_json);")
    w("}\n")


def merge_stmts(f, pkg, var, ind, m):
    """Decoding of one occurrence of a declared field (tag already read)."""
    p = " " * ind
    t = f.type
    L = []
    wt = f.wire_type
    L.append(f"{p}if (tag->wire_type != {wt}) return mismatch({f.number}, {wt}, tag->wire_type);")
    if t in ("int64", "uint64", "int32", "bool", "enum"):
        L.append(f"{p}auto v = r.read_varint();")
        L.append(f"{p}if (!v) return std::unexpected(v.error());")
        conv = {
            "int64": "static_cast<std::int64_t>(*v)",
            "uint64": "*v",
            "int32": "static_cast<std::int32_t>(static_cast<std::uint32_t>(*v))",
            "bool": "*v != 0",
            "enum": f"static_cast<{f.ref}>(static_cast<std::int32_t>(static_cast<std::uint32_t>(*v)))",
        }[t]
        L.append(f"{p}{var} = {conv};")
    elif t == "string":
        L.append(f"{p}auto s = r.read_string();")
        L.append(f"{p}if (!s) return std::unexpected(s.error());")
        if f.repeated:
            L.append(f"{p}{var}.push_back(*s);")
        else:
            L.append(f"{p}{var} = *s;")
    elif t == "bytes":
        L.append(f"{p}auto b = r.read_len();")
        L.append(f"{p}if (!b) return std::unexpected(b.error());")
        L.append(f"{p}{var} = *b;")
    else:
        vt = view_type(f, pkg)
        L.append(f"{p}if (depth == 0) return too_deep();")
        L.append(f"{p}auto b = r.read_len();")
        L.append(f"{p}if (!b) return std::unexpected(b.error());")
        if f.oneof:
            members = [g for g in m.fields if g.oneof == f.oneof]
            idx = members.index(f) + 1
            L.append(f"{p}if ({f.oneof}.index() == {idx}) {{")
            L.append(f"{p}  auto mr = std::get<{idx}>({f.oneof})._merge_into_view(*b, depth - 1);")
            L.append(f"{p}  if (!mr) return mr;")
            L.append(f"{p}}} else {{")
            L.append(f"{p}  auto fresh = {vt}::_decode_depth(*b, depth - 1);")
            L.append(f"{p}  if (!fresh) return std::unexpected(fresh.error());")
            L.append(f"{p}  {f.oneof}.emplace<{idx}>(std::move(*fresh));")
            L.append(f"{p}}}")
        elif f.repeated:
            L.append(f"{p}{vt} e;")
            L.append(f"{p}auto mr = e._merge_into_view(*b, depth - 1);")
            L.append(f"{p}if (!mr) return mr;")
            L.append(f"{p}{var}.push_back(std::move(e));")
        else:
            L.append(f"{p}if (!{var}) {var}.emplace();")
            L.append(f"{p}auto mr = {var}->_merge_into_view(*b, depth - 1);")
            L.append(f"{p}if (!mr) return mr;")
    return L


def gen_view(m, pkg, o, top_level):
    w = o.append
    V = m.name + "View"
    if m.name in top_level:
        w(f"WireResult<{V}> {V}::decode_view(ByteSpan buf) {{ return _decode_depth(buf, kViewDepth); }}\n")
    w(f"WireResult<{V}> {V}::_decode_depth(ByteSpan buf, int depth) {{")
    w(f"  {V} v;")
    w("  auto r = v._merge_into_view(buf, depth);")
    w("  if (!r) return std::unexpected(r.error());")
    w("  return v;")
    w("}\n")
    w(f"WireResult<void> {V}::_merge_into_view(ByteSpan buf, int depth) {{")
    w("  wire::Reader r(buf);")
    w("  while (!r.done()) {")
    w("    const auto* start = r.pos();")
    w("    auto tag = r.read_tag();")
    w("    if (!tag) return std::unexpected(tag.error());")
    w("    switch (tag->field) {")
    for f in sorted(m.fields, key=lambda f: f.number):
        w(f"      case {f.number}: {{")
        o.extend(merge_stmts(f, pkg, f.name, 8, m))
        w("        break;")
        w("      }")
    w("      default: {")
    w("        auto s = r.skip_field(*tag, depth);")
    w("        if (!s) return s;")
    w("        unknown_fields.emplace_back(start, r.pos());")
    w("      }")
    w("    }")
    w("  }")
    w("  return {};")
    w("}\n")
    w(f"{m.name} {V}::to_owned_message() const {{")
    w(f"  {m.name} o;")
    for f in m.fields:
        t = f.type
        if f.oneof:
            members = [g for g in m.fields if g.oneof == f.oneof]
            idx = members.index(f) + 1
            w(f"  if ({f.oneof}.index() == {idx}) o.{f.oneof}.emplace<{idx}>(std::get<{idx}>({f.oneof}).to_owned_message());")
            continue
        if f.repeated:
            w(f"  o.{f.name}.reserve({f.name}.size());")
            if t == "string":
                w(f"  for (auto e : {f.name}) o.{f.name}.emplace_back(e);")
            else:
                w(f"  for (const auto& e : {f.name}) o.{f.name}.push_back(e.to_owned_message());")
        elif t == "string":
            w(f"  if ({f.name}) o.{f.name}.emplace(*{f.name});")
        elif t == "bytes":
            w(f"  if ({f.name}) o.{f.name}.emplace({f.name}->begin(), {f.name}->end());")
        elif is_message_kind(f):
            w(f"  if ({f.name}) o.{f.name} = {f.name}->to_owned_message();")
        else:
            w(f"  o.{f.name} = {f.name};")
    w("  o.unknown_fields = wire::parse_unknown_fields(unknown_fields);")
    w("  return o;")
    w("}\n")


def gen_source(pkg, defaults, top_level):
    o = []
    w = o.append
    w("// Generated from messages.txt by gen_contract.py; do not edit.")
    w(f'#include "tavo_contract/{pkg.ns}.hpp"\n')
    w("#include <atomic>\n")
    w('#include "json_reader.hpp"\n#include "json_writer.hpp"')
    if pkg.services:
        w('#include "connect_call.hpp"')
    w(f"\nnamespace tavo_contract::{pkg.ns} {{\n")
    w("using namespace ::tavo_contract::wire;")
    w("using ::tavo_contract::Bytes;\nusing ::tavo_contract::ByteSpan;\n")
    for name, values in pkg.enums.items():
        w(f"std::string_view proto_name({name} v) {{")
        w("  switch (static_cast<std::int32_t>(v)) {")
        for i, v in enumerate(values):
            w(f'    case {i}: return "{v}";')
        w("  }")
        w("  return {};")
        w("}\n")
        w(f"static std::optional<std::int32_t> lookup_{name}(std::string_view s) {{")
        for i, v in enumerate(values):
            w(f'  if (s == "{v}") return {i};')
        w("  return std::nullopt;")
        w("}\n")
    for m in pkg.messages:
        gen_encoders(m, o)
        if m.name in defaults:
            w(f"const {m.name}& {m.name}::default_instance() {{")
            w(f"  static std::atomic<const {m.name}*> slot{{nullptr}};")
            w("  return ::tavo_contract::detail::publish_default(slot);")
            w("}\n")
        if m.sends and m.fields:
            gen_writer(m, pkg, o)
        if m.receives:
            gen_reader(m, pkg, o)
            gen_view(m, pkg, o, top_level)
    for s in pkg.services:
        for meth in s.methods:
            op = snake(meth.name) + "_with_options"
            req = next(m for m in pkg.messages if m.name == meth.request)
            if req.fields:
                body = "[&request](std::string& out) { return write_json(out, request); }"
            else:
                body = "nullptr"
            if meth.kind == "unary":
                w(f"std::expected<BufferedView<{meth.response}View>, ConnectError>")
                w(f"{s.client}::{op}(const {meth.request}& request, const CallOptions& options) const {{")
                if not req.fields:
                    w("  (void)request;")
                w(f'  return detail::unary_call<{meth.response}>(client_, kServiceName, "{meth.name}", {body}, options);')
                w("}\n")
            else:
                w(f"std::expected<ServerStream<{meth.response}>, ConnectError>")
                w(f"{s.client}::{op}(const {meth.request}& request, const CallOptions& options) const {{")
                w(f'  return detail::server_stream_call<{meth.response}>(client_, kServiceName, "{meth.name}", {body}, options);')
                w("}\n")
    w(f"}}  // namespace tavo_contract::{pkg.ns}\n")
    w("namespace tavo_contract {")
    for name in pkg.enums:
        w(f"template <>\nstd::optional<{pkg.ns}::{name}> from_proto_name<{pkg.ns}::{name}>(std::string_view name) {{")
        w(f"  auto n = {pkg.ns}::lookup_{name}(name);")
        w(f"  if (!n) return std::nullopt;")
        w(f"  return static_cast<{pkg.ns}::{name}>(*n);")
        w("}")
    w("}  // namespace tavo_contract")
    return "\n".join(o) + "\n"


def write_if_changed(path, text):
    if os.path.exists(path) and open(path, encoding="utf-8").read() == text:
        return
    with open(path, "w", encoding="utf-8") as f:
        f.write(text)


def main():
    if len(sys.argv) != 3:
        sys.exit(__doc__)
    packages = parse(sys.argv[1])
    out_dir = sys.argv[2]
    os.makedirs(out_dir, exist_ok=True)
    # Types used as a singular message field get a shared default instance.
    defaults = {f.ref.split(".")[-1] for p in packages for m in p.messages for f in m.fields
                if f.type == "msg" and not f.repeated and not f.oneof}
    top_level = {meth.response for p in packages for s in p.services for meth in s.methods}
    for p in packages:
        write_if_changed(os.path.join(out_dir, f"{p.ns}.hpp"), gen_header(p, packages, defaults, top_level))
        write_if_changed(os.path.join(out_dir, f"{p.ns}.cpp"), gen_source(p, defaults, top_level))


if __name__ == "__main__" and not (len(sys.argv) == 4 and sys.argv[1] == "--test"):
    main()


# ------------------------------------------------------------------ test-only outputs


PROTO_TYPES = {"string": "string", "bytes": "bytes", "int64": "int64", "uint64": "uint64",
               "int32": "int32", "bool": "bool", "timestamp": "google.protobuf.Timestamp",
               "struct": "google.protobuf.Struct"}


def proto_ref(f, packages):
    if f.type in PROTO_TYPES:
        return PROTO_TYPES[f.type]
    if "." in f.ref:
        ns, name = f.ref.split(".")
        pkg = next(p for p in packages if p.ns == ns)
        return f"{pkg.proto}.{name}"
    return f.ref


def gen_proto(pkg, packages):
    o = ['// Generated from messages.txt by gen_contract.py; for the cross-check test only.',
         'syntax = "proto3";', f"package {pkg.proto};"]
    kinds = {f.type for m in pkg.messages for f in m.fields}
    if "timestamp" in kinds:
        o.append('import "google/protobuf/timestamp.proto";')
    if "struct" in kinds:
        o.append('import "google/protobuf/struct.proto";')
    deps = sorted({f.ref.split(".")[0] for m in pkg.messages for f in m.fields
                   if f.type == "msg" and "." in f.ref})
    for d in deps:
        o.append(f'import "{d}.proto";')
    for name, values in pkg.enums.items():
        o.append(f"enum {name} {{")
        o.extend(f"  {v} = {i};" for i, v in enumerate(values))
        o.append("}")
    for m in pkg.messages:
        o.append(f"message {m.name} {{")
        for on in m.oneofs():
            o.append(f"  oneof {on} {{")
            for f in m.fields:
                if f.oneof == on:
                    o.append(f"    {proto_ref(f, packages)} {f.name} = {f.number};")
            o.append("  }")
        for f in m.fields:
            if f.oneof:
                continue
            label = "repeated " if f.repeated else ("" if is_message_kind(f) else "optional ")
            o.append(f"  {label}{proto_ref(f, packages)} {f.name} = {f.number};")
        o.append("}")
    for svc in pkg.services:
        o.append(f"service {svc.full_name.split('.')[-1]} {{")
        for meth in svc.methods:
            stream = "stream " if meth.kind == "stream" else ""
            o.append(f"  rpc {meth.name}({meth.request}) returns ({stream}{meth.response});")
        o.append("}")
    return "\n".join(o) + "\n"


def gen_random(packages):
    """fill_random() for every message, and the list of (ours, theirs) type pairs."""
    o = ["// Generated from messages.txt by gen_contract.py; for tests only.", "#pragma once"]
    for p in packages:
        o.append(f'#include "tavo_contract/{p.ns}.hpp"')
    for p in packages:
        o.append(f"namespace tavo_contract::{p.ns} {{")
        for m in p.messages:
            o.append(f"template <class R> void fill_random({m.name}& m, R& r);")
        o.append("}")
    for p in packages:
        o.append(f"namespace tavo_contract::{p.ns} {{")
        for m in p.messages:
            o.append(f"template <class R> void fill_random({m.name}& m, R& r) {{")
            o.append("  (void)m; (void)r;")
            for f in m.fields:
                if f.oneof:
                    continue
                gen = random_expr(f, p)
                if f.repeated:
                    o.append(f"  for (int i = 0, n = r.count(); i < n; ++i) {{ m.{f.name}.emplace_back(); {gen.format(v=f'm.{f.name}.back()')} }}")
                else:
                    o.append(f"  if (r.coin()) {{ m.{f.name}.emplace(); {gen.format(v=f'(*m.{f.name})')} }}")
            for on in m.oneofs():
                members = [f for f in m.fields if f.oneof == on]
                o.append(f"  switch (r.below({len(members) + 1})) {{")
                for i, f in enumerate(members, 1):
                    o.append(f"    case {i}: fill_random(m.{on}.template emplace<{i}>(), r); break;")
                o.append("    default: break;")
                o.append("  }")
            o.append("}")
        o.append("}")
    o.append("#define TAVO_CONTRACT_MESSAGES(X) \\")
    rows = []
    for p in packages:
        theirs = "::" + p.proto.replace(".", "::")
        for m in p.messages:
            rows.append(f"  X({p.ns}::{m.name}, {theirs}::{m.name}, {int(m.sends and bool(m.fields))}, {int(m.receives)})")
    o.append(" \\\n".join(rows))
    return "\n".join(o) + "\n"


def random_expr(f, pkg):
    t = f.type
    if t == "enum":
        return "{v} = static_cast<" + f.ref + ">(r.enum_number(" + str(len(pkg.enums[f.ref]) - 1) + "));"
    if t == "msg":
        return "fill_random({v}, r);"
    return "{v} = r." + {"string": "text", "bytes": "bytes", "int64": "i64", "uint64": "u64",
                         "int32": "i32", "bool": "coin", "timestamp": "timestamp",
                         "struct": "structure"}[t] + "();"


def main_test_outputs(argv):
    packages = parse(argv[2])
    out_dir = argv[3]
    os.makedirs(out_dir, exist_ok=True)
    for p in packages:
        write_if_changed(os.path.join(out_dir, f"{p.ns}.proto"), gen_proto(p, packages))
    write_if_changed(os.path.join(out_dir, "contract_random.hpp"), gen_random(packages))


if __name__ == "__main__" and len(sys.argv) == 4 and sys.argv[1] == "--test":
    main_test_outputs(sys.argv)
