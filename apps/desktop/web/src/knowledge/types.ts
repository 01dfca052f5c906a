// Records of the knowledge commands as the front end reads and sends them.

export type KnowledgeErrorCode =
  | "INVALID_ARGUMENT"
  | "VALIDATION_FAILED"
  | "UNSAFE_PATH"
  | "ALREADY_EXISTS"
  | "NOT_PENDING"
  | "APPLY_IN_PROGRESS"
  | "APPLY_RECOVERY_REQUIRED"
  | "APPLY_FAILED"
  | "DOCUMENT_CHANGED"
  | "IO_ERROR";

export interface KnowledgeError {
  code: KnowledgeErrorCode | string;
  message: string;
  details?: Record<string, unknown>;
}

export type KnowledgeResult<T> = { ok: true; value: T } | { ok: false; error: KnowledgeError };

export interface KnowledgeStatusResult {
  initialized: boolean;
  root_exists: boolean;
  memory_dir_exists: boolean;
  proposals_dir_exists: boolean;
  decisions_dir_exists: boolean;
  wiki_dir_exists: boolean;
  cache_dir_exists: boolean;
}

export interface KnowledgeInitResult extends KnowledgeStatusResult {
  created_dirs: string[];
}

export interface CreateDecisionDocumentResult {
  doc_id: string;
  proposal_id: string;
  path: string;
  title: string;
  created: boolean;
  should_open: boolean;
}

export interface MemorySearchHit {
  id: string;
  path: string;
  title: string;
  kind?: string;
  snippet: string;
  tags: string[];
  score: number;
}

export interface WikiSearchHit {
  path: string;
  id: string;
  title: string;
  page_type: string;
  snippet: string;
  tags: string[];
  score: number;
}

export interface KnowledgeContextResult {
  query: string;
  active_path?: string;
  memory_hits: MemorySearchHit[];
  wiki_hits: WikiSearchHit[];
  warnings: string[];
  skipped_paths: string[];
}

export type ApplyDecisionDocumentStatus = "applied" | "partially_applied" | "needs_revision";

export interface ApplyDecisionDocumentResult {
  doc_id: string;
  path: string;
  status: ApplyDecisionDocumentStatus | string;
  committed_memory_paths: string[];
  committed_wiki_paths: string[];
  rejected_decision_ids: string[];
  needs_revision_decision_ids: string[];
  recovered_from_journal: boolean;
  warnings: string[];
  journal_cleanup_required?: boolean;
  journal_path?: string;
}

export interface ApplyDecisionDocumentRequest {
  path: string;
  expected_checksum: string;
  source: "editor_document_apply";
}
