// Records of the search index as the native commands return them.

export type IndexState = "idle" | "indexing" | "error";

export interface IndexerStatus {
  state: IndexState;
  storageProvider?: string;
  totalDocs: number;
  indexedDocs: number;
  lastIndexedAt: number | null;
  resolvedLinks: number;
  unresolvedLinks: number;
  ambiguousLinks: number;
  error: string | null;
}

export interface SimpleSearchHit {
  docId: string;
  title?: string;
  sectionPath: string[];
  sectionOrdinal: number;
  snippet: string;
  kind: string;
  score: number;
}

export interface SimpleSearchResult {
  query: string;
  total: number;
  items: SimpleSearchHit[];
}

export interface GraphNodeDto {
  id: string;
  name: string;
  filePath: string;
  folder: string;
  clusterIndex: number;
  linkCount: number;
  isOrphan: boolean;
}

export interface GraphLinkDto {
  source: string;
  target: string;
}

export interface GraphSnapshot {
  nodes: GraphNodeDto[];
  links: GraphLinkDto[];
  adjacencyMap: Record<string, string[]>;
  unresolvedCount?: number;
  ambiguousCount?: number;
}

export interface ResolveWikilinkResult {
  resolvedPath: string | null;
  resolutionKind: string;
  [key: string]: unknown;
}

export type StorageLocation = "app-global" | "vault-local";

export interface IndexerConfig {
  storageLocation: StorageLocation;
  incrementalUpdates: boolean;
  reindexOnVaultOpen: boolean;
  resolutionPolicy: "closest-folder";
}

export interface SearchService {
  querySimple(query: string, options?: { maxResults?: number }): Promise<SimpleSearchResult>;
  queryAdvanced(request: { query: string; caseSensitive: boolean; maxResults?: number }): Promise<SimpleSearchResult>;
  getStatus(): Promise<IndexerStatus>;
  requestRebuild(): Promise<void>;
  getGraphSnapshot(): Promise<GraphSnapshot>;
  resolveWikilink(sourcePath: string, rawTarget: string): Promise<ResolveWikilinkResult>;
  setConfig(config: IndexerConfig): Promise<void>;
}
