// The client of the knowledge commands. Every call resolves with the result envelope; a failed
// invocation (the bridge refused the request, the transport failed) becomes an IO_ERROR envelope.

import { invoke as bridgeInvoke } from "../platform/bridge";
import { errorText } from "../editor/document/vault";
import type {
  ApplyDecisionDocumentRequest,
  ApplyDecisionDocumentResult,
  CreateDecisionDocumentResult,
  KnowledgeContextResult,
  KnowledgeInitResult,
  KnowledgeResult,
  KnowledgeStatusResult,
} from "./types";

export type Invoke = (name: string, args: Record<string, unknown>) => Promise<unknown>;

export type Request = Record<string, unknown>;

/** An envelope answered by the native side, or the IO_ERROR form for anything else. */
function envelope<T>(answer: unknown): KnowledgeResult<T> {
  if (answer && typeof answer === "object" && typeof (answer as { ok?: unknown }).ok === "boolean") {
    return answer as KnowledgeResult<T>;
  }
  return { ok: false, error: { code: "IO_ERROR", message: `Unexpected answer: ${JSON.stringify(answer)}` } };
}

export function createKnowledgeClient(invoke: Invoke = (n, a) => bridgeInvoke(n, a)) {
  async function call<T>(command: string, args: Record<string, unknown>): Promise<KnowledgeResult<T>> {
    try {
      return envelope<T>(await invoke(command, args));
    } catch (err) {
      return { ok: false, error: { code: "IO_ERROR", message: errorText(err) } };
    }
  }
  const withRequest =
    <T>(command: string) =>
    (request: Request) =>
      call<T>(command, { request });

  return {
    status: () => call<KnowledgeStatusResult>("knowledge_status", {}),
    init: () => call<KnowledgeInitResult>("knowledge_init", {}),
    createDecisionDocument: withRequest<CreateDecisionDocumentResult>("knowledge_create_decision_document"),
    proposeMemory: withRequest<CreateDecisionDocumentResult>("memory_propose"),
    createWikiDecisionDocument: withRequest<CreateDecisionDocumentResult>("knowledge_create_wiki_decision_document"),
    proposeWikiPage: withRequest<CreateDecisionDocumentResult>("wiki_propose_page"),
    proposeWikiUpdate: withRequest<CreateDecisionDocumentResult>("wiki_propose_update"),
    readDecisionDocument: withRequest<unknown>("knowledge_read_decision_document"),
    readMemory: withRequest<unknown>("knowledge_read_memory"),
    readWikiPage: withRequest<unknown>("knowledge_read_wiki_page"),
    applyDecisionDocument: (request: ApplyDecisionDocumentRequest) =>
      call<ApplyDecisionDocumentResult>("knowledge_apply_decision_document", { request }),
    searchMemory: withRequest<unknown>("knowledge_search_memory"),
    searchWiki: withRequest<unknown>("knowledge_search_wiki"),
    memoryContext: withRequest<unknown>("knowledge_memory_context"),
    knowledgeContext: withRequest<KnowledgeContextResult>("knowledge_context"),
  };
}

export type KnowledgeClient = ReturnType<typeof createKnowledgeClient>;
