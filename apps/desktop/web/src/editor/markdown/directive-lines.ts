// Directive lines. A line holding only "::br" stands for an empty top-level paragraph. Other
// leaf directive lines ("::name…") and container fences (":::name…", ":::") have no node in
// the model and are kept verbatim as whole lines. No directive syntax is read inside text,
// so "a:b" or "9:30" stays text.

import { codes } from "micromark-util-symbol";
import { asciiAlpha, markdownLineEnding, markdownSpace } from "micromark-util-character";
import type { Code, Construct, Effects, State, TokenizeContext } from "micromark-util-types";
import type { SyntaxExtension } from "./types";

const WORD = [codes.colon, codes.colon, codes.lowercaseB, codes.lowercaseR];
const atEnd = (code: Code) => code === codes.eof || markdownLineEnding(code);

const brLine: Construct = {
  name: "tavoBrLine",
  tokenize(this: TokenizeContext, effects: Effects, ok: State, nok: State): State {
    // The marker does not break into a running paragraph: "text\n::br" stays one paragraph.
    if (this.interrupt) return nok;
    let index = 0;
    const word: State = (code) => {
      if (code !== WORD[index]) return nok(code);
      effects.consume(code);
      index += 1;
      return index === WORD.length ? after : word;
    };
    const after: State = (code) => {
      if (atEnd(code)) {
        effects.exit("tavoBrLine" as never);
        return ok(code);
      }
      if (!markdownSpace(code)) return nok(code);
      effects.consume(code);
      return after;
    };
    return (code) => {
      effects.enter("tavoBrLine" as never);
      return word(code);
    };
  },
};

const directiveLine: Construct = {
  name: "tavoDirectiveLine",
  tokenize(this: TokenizeContext, effects: Effects, ok: State, nok: State): State {
    let colons = 0;
    const fence: State = (code) => {
      if (code === codes.colon) {
        effects.consume(code);
        colons += 1;
        return fence;
      }
      if (colons >= 2 && asciiAlpha(code)) return rest(code);
      if (colons >= 3) return closing(code);
      return nok(code);
    };
    const rest: State = (code) => {
      if (atEnd(code)) return done(code);
      effects.consume(code);
      return rest;
    };
    const closing: State = (code) => {
      if (atEnd(code)) return done(code);
      if (!markdownSpace(code)) return nok(code);
      effects.consume(code);
      return closing;
    };
    const done: State = (code) => {
      effects.exit("tavoDirectiveLine" as never);
      return ok(code);
    };
    return (code) => {
      effects.enter("tavoDirectiveLine" as never);
      return fence(code);
    };
  },
};

const node = (type: string) => ({
  enter: {
    [type](this: { enter: (n: never, t: unknown) => void }, token: unknown) {
      this.enter({ type } as never, token);
    },
  },
  exit: {
    [type](this: { exit: (t: unknown) => void }, token: unknown) {
      this.exit(token);
    },
  },
});

const brNode = node("tavoBrLine");
const directiveNode = node("tavoDirectiveLine");

export const directiveLineSyntax: SyntaxExtension = {
  withinBlocks: true,
  micromark: { flow: { [codes.colon]: [brLine, directiveLine] } },
  fromMarkdown: {
    enter: { ...brNode.enter, ...directiveNode.enter } as never,
    exit: { ...brNode.exit, ...directiveNode.exit } as never,
  },
  toMarkdown: {
    handlers: { tavoBrLine: () => "::br" } as never,
    // Text that would read back as a directive line gets its first colon escaped.
    unsafe: [
      { character: ":", atBreak: true, after: ":br[\\t ]*(?:\\r?\\n|$)" },
      { character: ":", atBreak: true, after: ":+[A-Za-z]" },
      { character: ":", atBreak: true, after: "::[\\t ]*(?:\\r?\\n|$)" },
    ],
  },
};
