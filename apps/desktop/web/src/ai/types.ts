// Records of the chat: sessions, their entries and the configuration view.

export type ChatMode = "ask" | "agent" | "inline";
export type ChatStatus = "idle" | "streaming" | "awaiting-approval" | "applying" | "error";
export type ApprovalStatus = "pending" | "approved" | "rejected" | "applied" | "conflict" | "error";

export interface FileAttachment {
  path: string;
  name: string;
  folder: string;
}

export type MessageAttachment =
  | { kind: "file"; path: string; name: string; sizeBytes: number }
  | { kind: "selection"; activeFile: string | null; sizeBytes: number };

export interface MutationOp {
  kind?: string;
  path?: unknown;
  content?: unknown;
  [key: string]: unknown;
}

export interface MutationPlan {
  summary?: unknown;
  operations?: unknown;
  [key: string]: unknown;
}

export interface TextEntry {
  kind: "text";
  id: string;
  role: "user" | "assistant" | "system";
  content: string;
  attachments?: MessageAttachment[];
  streaming?: boolean;
  /** What a user entry shows instead of its content (an inline skill: its name and the selection). */
  shown?: { title: string; excerpt: string | null };
  /** A system entry telling why the last turn failed; it offers Retry and Clear. */
  failed?: boolean;
}

export interface ToolEntry {
  kind: "tool";
  id: string;
  callId: string;
  toolName: string;
  toolId?: string;
  arguments: Record<string, unknown>;
  expanded: boolean;
  success?: boolean;
  output?: string;
  error?: string;
}

export interface ApprovalEntry {
  kind: "approval";
  id: string;
  callId: string;
  toolName: string;
  toolId?: string;
  mutation: MutationPlan;
  previewText?: string;
  expanded: boolean;
  status: ApprovalStatus;
  error?: string;
}

export type ChatEntry = TextEntry | ToolEntry | ApprovalEntry;

export interface ChatSessionState {
  id: string;
  mode: ChatMode;
  draft: string;
  fileAttachments: FileAttachment[];
  messages: ChatEntry[];
  inflightAssistantId: string | null;
  autoApprove: boolean;
  status: ChatStatus;
  error: string | null;
  finishReason: string | null;
}

export interface ToolDescriptor {
  toolId: string;
  name: string;
  description: string;
  parameters?: unknown;
  category?: string;
  access?: string;
  source?: string;
}

export type Provider = "remote" | "gemini";

export interface AiConfig {
  provider: Provider;
  apiKey: string | null;
  model: string;
  serverUrl: string;
  roundLimit: number;
  proxyToolTimeoutMs: number;
}

export interface AiConfigView {
  apiKey: string;
  provider: Provider;
  serverUrl: string;
  model: string;
  rawConfig: Partial<AiConfig>;
  loading: boolean;
  saving: boolean;
  error: string | null;
  toolsLoading: boolean;
  toolsError: string | null;
  availableTools: ToolDescriptor[];
}

export interface AiChatState {
  selectedMode: ChatMode;
  /** Set when something other than the mode menu changed the mode (a skill): the mode it left. */
  modeSwitchedFrom?: ChatMode | null;
  activeSessionId: string | null;
  sessions: Record<string, ChatSessionState>;
  isCreatingSession: boolean;
  isSendingMessage: boolean;
  config: AiConfigView;
}

export interface EmbeddedFile {
  path: string;
  content: string;
  checksum: string;
  sizeBytes: number;
}

export type Invoke = <T = unknown>(name: string, args?: Record<string, unknown>) => Promise<T>;

export function errorText(err: unknown): string {
  if (typeof err === "string") return err;
  if (err instanceof Error) return err.message;
  if (err && typeof err === "object" && typeof (err as { message?: unknown }).message === "string") {
    return (err as { message: string }).message;
  }
  return String(err);
}
