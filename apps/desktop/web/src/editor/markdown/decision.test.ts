import { describe, expect, test } from "vitest";
import { createDefaultBridge } from "./default";
import { decisionScalar, readDecision, writeDecision, type DecisionAttrs } from "./decision";

const base: DecisionAttrs = {
  id: "decision_01",
  proposalId: "prop_01",
  targetChangeId: "change_01",
  question: "Remember this memory?",
  selectionMode: "single",
  required: true,
  status: "pending",
  selectedOptionId: "yes",
  options: [
    { id: "yes", label: "Yes", requires_input: false },
    { id: "no", label: "No", requires_input: false },
    { id: "other", label: "Other", requires_input: true },
  ],
  otherText: null,
  resolvedAt: null,
};

describe("decision scalars", () => {
  test.each([
    ["yes", "yes"],
    ["no", "no"],
    ["single", "single"],
    ["Knowledge/memory/a-b_c.md", "Knowledge/memory/a-b_c.md"],
    ["Remember this memory?", '"Remember this memory?"'],
    ["true", '"true"'],
    ["FALSE", '"FALSE"'],
    ["Null", '"Null"'],
    ["~", '"~"'],
    ["", '""'],
    ["a: b", '"a: b"'],
    [" lead", '" lead"'],
    ["- item", '"- item"'],
    ["-", '"-"'],
    ["say \"hi\"", '"say \\"hi\\""'],
    ["tab\there", '"tab\\there"'],
    ["del\u007f", '"del\\u007f"'],
    ["ünï", '"ünï"'],
  ])("%j is written as %s", (value, written) => {
    expect(decisionScalar(value)).toBe(written);
  });
});

describe("decision blocks", () => {
  test("the written form of a decision", () => {
    expect(writeDecision({ ...base, otherText: "line one\n  indented\n\nlast", resolvedAt: "2024-01-02T03:04:05Z" }))
      .toBe(`id: decision_01
proposal_id: prop_01
target_change_id: change_01
question: "Remember this memory?"
selection_mode: single
required: true
status: pending
selected_option_id: yes
options:
- id: yes
  label: Yes
- id: no
  label: No
- id: other
  label: Other
  requires_input: true
other_text: |-
  line one
    indented

  last
resolved_at: "2024-01-02T03:04:05Z"
`);
  });

  test.each([
    ["one line", "just this"],
    ["several lines", "a\nb\n\nc"],
    ["indented first line", "  starts indented\nnext"],
    ["final line ending", "ends\n"],
    ["trailing spaces", "ends with space \nand here "],
    ["blank line of spaces", "a\n   \nb"],
    ["carriage return", "a\r\nb"],
    ["quotes and backslashes", 'say "x" \\ y'],
    ["looks like a key", "key: value\nother: 1"],
  ])("other text with %s reads back unchanged", (_name, otherText) => {
    expect(readDecision(writeDecision({ ...base, otherText }))).toEqual({ ...base, otherText });
  });

  test("reads the forms the native writer produces", () => {
    const payload = [
      "id: decision_01",
      "proposal_id: prop_01",
      "target_change_id: change_01",
      "question: 'It''s kept?'",
      "selection_mode: single",
      "required: true",
      "status: committed",
      "options:",
      "  - id: yes",
      "    label: \"Yes \\u00e9\"",
      "    extra: ignored",
      "  - id: no",
      "  - id: other",
      "    label: Other",
      "    requires_input: true",
      "other_text: |",
      "  kept",
      "",
      "resolved_at: ~",
      "unknown: dropped",
    ].join("\r\n");
    expect(readDecision(payload)).toEqual({
      ...base,
      question: "It's kept?",
      status: "committed",
      selectedOptionId: null,
      options: [
        { id: "yes", label: "Yes é", requires_input: false },
        { id: "other", label: "Other", requires_input: true },
      ],
      otherText: "kept\n",
    });
  });

  test.each([
    ["required missing", (t: string) => t.replace("required: true\n", "")],
    ["required not a boolean", (t: string) => t.replace("required: true", "required: maybe")],
    ["no option with an id and a label", (t: string) => t.replace(/  label: .*\n/g, "")],
    ["status missing", (t: string) => t.replace("status: pending\n", "")],
  ])("%s: stays a code block, written back unchanged", (_name, change) => {
    const payload = change(writeDecision(base));
    expect(readDecision(payload)).toBeNull();
    const bridge = createDefaultBridge();
    const md = "```tavo-decision\n" + payload + "```\n";
    expect(bridge.parse(md).content?.[0].type).toBe("codeBlock");
    expect(bridge.stringify(bridge.parse(md))).toBe(md);
  });

  test("a decision node round-trips through Markdown; one without options is left out", () => {
    const bridge = createDefaultBridge();
    const doc = { type: "doc", content: [{ type: "tavoDecision", attrs: { ...base } }] };
    const md = bridge.stringify(doc);
    expect(md.startsWith("```tavo-decision\nid: decision_01\n")).toBe(true);
    expect(bridge.parse(md)).toEqual(doc);
    const pasted = {
      type: "doc",
      content: [
        { type: "paragraph", content: [{ type: "text", text: "x" }] },
        { type: "tavoDecision", attrs: { ...base, options: [] } },
      ],
    };
    expect(bridge.stringify(pasted)).toBe("x\n");
  });
});
