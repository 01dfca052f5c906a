// Decision blocks ("tavo-decision" fenced code): reading the payload into the node's
// attributes and writing them back in a form the native YAML reader takes as the same values.

export interface DecisionOption {
  id: string;
  label: string;
  requires_input: boolean;
}

export interface DecisionAttrs {
  id: string;
  proposalId: string;
  targetChangeId: string;
  question: string;
  selectionMode: string;
  required: boolean;
  status: string;
  selectedOptionId: string | null;
  options: DecisionOption[];
  otherText: string | null;
  resolvedAt: string | null;
}

type Scalar = string | boolean | undefined;

const KEY_LINE = /^([A-Za-z_][A-Za-z0-9_]*):(.*)$/;
const OPTION_START = /^\s*-\s+([A-Za-z_][A-Za-z0-9_]*):(.*)$/;
const OPTION_MORE = /^\s+([A-Za-z_][A-Za-z0-9_]*):(.*)$/;

function scalar(raw: string): Scalar {
  const v = raw.trim();
  if (v === "" || v === "null" || v === "~") return undefined;
  if (v === "true") return true;
  if (v === "false") return false;
  if (v.length >= 2 && v.startsWith('"') && v.endsWith('"')) {
    try {
      const parsed: unknown = JSON.parse(v);
      if (typeof parsed === "string") return parsed;
    } catch {
      /* not JSON: strip the quotes below */
    }
    return v.slice(1, -1);
  }
  if (v.length >= 2 && v.startsWith("'") && v.endsWith("'")) return v.slice(1, -1).replace(/''/g, "'");
  return v;
}

/** The attributes of a decision block's payload, or null when it is not a complete decision. */
export function readDecision(payload: string): DecisionAttrs | null {
  const lines = payload.replace(/\r\n?/g, "\n").split("\n");
  const values: Record<string, Scalar> = {};
  const options: DecisionOption[] = [];
  let i = 0;
  while (i < lines.length) {
    const line = lines[i];
    i += 1;
    if (!line.trim()) continue;
    const m = KEY_LINE.exec(line);
    if (!m) continue;
    const key = m[1];
    const rest = m[2].replace(/^ +/, "");
    if (key === "options") {
      let current: Record<string, Scalar> | null = null;
      const finish = () => {
        if (!current) return;
        const { id, label } = current;
        if (typeof id === "string" && typeof label === "string") {
          options.push({ id, label, requires_input: current.requires_input === true });
        }
      };
      while (i < lines.length && !KEY_LINE.test(lines[i])) {
        const start = OPTION_START.exec(lines[i]);
        const more = start ? null : OPTION_MORE.exec(lines[i]);
        if (start) {
          finish();
          current = { [start[1]]: scalar(start[2]) };
        } else if (more && current) {
          current[more[1]] = scalar(more[2]);
        }
        i += 1;
      }
      finish();
      continue;
    }
    const trimmed = rest.trim();
    if (trimmed === "|" || trimmed === "|-") {
      const block: string[] = [];
      while (i < lines.length && (lines[i] === "" || /^\s/.test(lines[i]))) {
        block.push(lines[i].replace(/^ {1,2}/, ""));
        i += 1;
      }
      while (block.length && !block[block.length - 1].trim()) block.pop();
      const text = block.join("\n");
      // "|" keeps one final line ending, "|-" none.
      values[key] = trimmed === "|" && text ? text + "\n" : text;
      continue;
    }
    values[key] = scalar(rest);
  }

  const str = (k: string): string | undefined => {
    const v = values[k];
    return typeof v === "string" ? v : undefined;
  };
  const nonEmpty = (k: string): string | null => {
    const v = str(k);
    return v ? v : null;
  };
  const id = str("id");
  const proposalId = str("proposal_id");
  const targetChangeId = str("target_change_id");
  const question = str("question");
  const selectionMode = str("selection_mode");
  const status = str("status");
  const required = values.required;
  if (
    id === undefined ||
    proposalId === undefined ||
    targetChangeId === undefined ||
    question === undefined ||
    selectionMode === undefined ||
    status === undefined ||
    typeof required !== "boolean" ||
    options.length === 0
  ) {
    return null;
  }
  return {
    id,
    proposalId,
    targetChangeId,
    question,
    selectionMode,
    required,
    status,
    selectedOptionId: nonEmpty("selected_option_id"),
    options,
    otherText: nonEmpty("other_text"),
    resolvedAt: nonEmpty("resolved_at"),
  };
}

const PLAIN = /^[A-Za-z0-9_./ -]+$/;
const RESERVED = new Set(["true", "false", "null", "~"]);

/** Characters a YAML double-quoted scalar must hold as escapes (JSON leaves DEL and C1 controls bare). */
function yamlQuoted(value: string): string {
  return JSON.stringify(value).replace(/[\u007f-\u009f\u2028\u2029\ufeff]/g, (c) =>
    `\\u${c.charCodeAt(0).toString(16).padStart(4, "0")}`,
  );
}

export function decisionScalar(value: string): string {
  const plain =
    PLAIN.test(value) &&
    value === value.trim() &&
    !value.includes(": ") &&
    !RESERVED.has(value.toLowerCase()) &&
    // A leading "- " (or a lone "-") would start a YAML sequence.
    !/^-( |$)/.test(value);
  return plain ? value : yamlQuoted(value);
}

// A literal block reads back exactly only when its first line is not indented, it has no
// final line ending and no trailing blank, and it holds only printable characters.
function literalBlockOk(text: string): boolean {
  if (!text.includes("\n") || text.endsWith("\n") || /\s$/.test(text)) return false;
  if (/^[ \t]/.test(text) || /^\n/.test(text)) return false;
  if (/[\u0000-\u0008\u000b-\u001f\u007f-\u009f\u2028\u2029\ufeff]/.test(text)) return false;
  return !text.split("\n").some((line) => line.length > 0 && !line.trim());
}

/** Whether the attributes hold everything a decision needs to be written. */
export function isWritableDecision(a: Partial<DecisionAttrs>): a is DecisionAttrs {
  const strings = [a.id, a.proposalId, a.targetChangeId, a.question, a.selectionMode, a.status];
  return (
    strings.every((s) => typeof s === "string") &&
    typeof a.required === "boolean" &&
    Array.isArray(a.options) &&
    a.options.some((o) => o && typeof o.id === "string" && typeof o.label === "string")
  );
}

/** The payload text of a decision, a line ending after every line. */
export function writeDecision(a: DecisionAttrs): string {
  const out: string[] = [];
  const line = (key: string, value: string) => out.push(`${key}: ${decisionScalar(value)}`);
  line("id", a.id);
  line("proposal_id", a.proposalId);
  line("target_change_id", a.targetChangeId);
  line("question", a.question);
  line("selection_mode", a.selectionMode);
  out.push(`required: ${a.required ? "true" : "false"}`);
  line("status", a.status);
  if (a.selectedOptionId) line("selected_option_id", a.selectedOptionId);
  out.push("options:");
  for (const o of a.options) {
    if (!o || typeof o.id !== "string" || typeof o.label !== "string") continue;
    out.push(`- id: ${decisionScalar(o.id)}`);
    out.push(`  label: ${decisionScalar(o.label)}`);
    if (o.requires_input) out.push("  requires_input: true");
  }
  if (a.otherText) {
    if (a.otherText.includes("\n") && literalBlockOk(a.otherText)) {
      out.push("other_text: |-");
      for (const l of a.otherText.split("\n")) out.push(l ? `  ${l}` : "");
    } else {
      line("other_text", a.otherText);
    }
  }
  if (a.resolvedAt) line("resolved_at", a.resolvedAt);
  return out.join("\n") + "\n";
}
