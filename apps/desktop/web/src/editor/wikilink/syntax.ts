// Wikilink syntax: "[[" target ("|" alias)? "]]". The target is at least one character, does
// not begin with "|", and runs to the first "|" or "]"; the alias is at least one character
// up to the first "]"; neither crosses a line ending. Inside table cells the bar is written
// escaped ("\|"), so an escaped bar also separates target and alias.

import { codes } from "micromark-util-symbol";
import { markdownLineEnding } from "micromark-util-character";
import type { Code, Construct, Effects, State, TokenizeContext } from "micromark-util-types";
import type { MdNode, SyntaxExtension } from "../markdown/types";

const wikilinkConstruct: Construct = {
  name: "wikilink",
  tokenize(this: TokenizeContext, effects: Effects, ok: State, nok: State): State {
    let targetSize = 0;
    let aliasSize = 0;
    const enter = (t: string) => effects.enter(t as never);
    const exit = (t: string) => effects.exit(t as never);

    const start: State = (code: Code) => {
      if (code !== codes.leftSquareBracket) return nok(code);
      enter("wikilink");
      enter("wikilinkMarker");
      effects.consume(code);
      return open;
    };
    const open: State = (code: Code) => {
      if (code !== codes.leftSquareBracket) return nok(code);
      effects.consume(code);
      exit("wikilinkMarker");
      return targetStart;
    };
    const targetStart: State = (code: Code) => {
      if (code === codes.eof || markdownLineEnding(code) || code === codes.verticalBar || code === codes.rightSquareBracket) {
        return nok(code);
      }
      enter("wikilinkTarget");
      return target(code);
    };
    const target: State = (code: Code) => {
      if (code === codes.eof || markdownLineEnding(code)) return nok(code);
      if (code === codes.verticalBar || code === codes.rightSquareBracket) {
        if (targetSize === 0) return nok(code);
        exit("wikilinkTarget");
        return code === codes.verticalBar ? separator(code) : close(code);
      }
      if (code === codes.backslash) {
        effects.consume(code);
        return targetEscape;
      }
      effects.consume(code);
      targetSize += 1;
      return target;
    };
    // A backslash before the bar belongs to the separator, not to the target.
    const targetEscape: State = (code: Code) => {
      if (code === codes.verticalBar) {
        if (targetSize === 0) return nok(code);
        exit("wikilinkTarget");
        enter("wikilinkEscapedSeparator");
        effects.consume(code);
        exit("wikilinkEscapedSeparator");
        return aliasStart;
      }
      targetSize += 1;
      return target(code);
    };
    const separator: State = (code: Code) => {
      enter("wikilinkSeparator");
      effects.consume(code);
      exit("wikilinkSeparator");
      return aliasStart;
    };
    const aliasStart: State = (code: Code) => {
      if (code === codes.eof || markdownLineEnding(code) || code === codes.rightSquareBracket) return nok(code);
      enter("wikilinkAlias");
      return alias(code);
    };
    const alias: State = (code: Code) => {
      if (code === codes.eof || markdownLineEnding(code)) return nok(code);
      if (code === codes.rightSquareBracket) {
        if (aliasSize === 0) return nok(code);
        exit("wikilinkAlias");
        return close(code);
      }
      effects.consume(code);
      aliasSize += 1;
      return alias;
    };
    const close: State = (code: Code) => {
      if (code !== codes.rightSquareBracket) return nok(code);
      enter("wikilinkMarker");
      effects.consume(code);
      return closeSecond;
    };
    const closeSecond: State = (code: Code) => {
      if (code !== codes.rightSquareBracket) return nok(code);
      effects.consume(code);
      exit("wikilinkMarker");
      exit("wikilink");
      return ok;
    };
    return start;
  },
};

interface WikilinkMd extends MdNode {
  type: "wikilink";
  target: string;
  alias?: string;
}

function current(stack: unknown[]): WikilinkMd {
  return stack[stack.length - 1] as WikilinkMd;
}

function inTable(stack: readonly string[]): boolean {
  return stack.includes("tableCell");
}

export const wikilinkSyntax: SyntaxExtension = {
  withinBlocks: true,
  micromark: { text: { [codes.leftSquareBracket]: wikilinkConstruct } },
  fromMarkdown: {
    enter: {
      wikilink(token) {
        this.enter({ type: "wikilink", target: "", value: "" } as never, token);
      },
    },
    exit: {
      wikilinkTarget(token) {
        current(this.stack).target = this.sliceSerialize(token);
      },
      wikilinkEscapedSeparator() {
        const node = current(this.stack);
        node.target = node.target.slice(0, -1);
      },
      wikilinkAlias(token) {
        current(this.stack).alias = this.sliceSerialize(token);
      },
      wikilink(token) {
        const node = current(this.stack);
        node.value = node.alias ?? node.target;
        this.exit(token);
      },
    },
  },
  toMarkdown: {
    handlers: {
      wikilink(node: WikilinkMd, _parent: unknown, state: { stack: string[] }) {
        const bar = inTable(state.stack) ? "\\|" : "|";
        return `[[${node.target}${node.alias ? bar + node.alias : ""}]]`;
      },
    } as never,
  },
};
