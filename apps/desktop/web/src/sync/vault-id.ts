// The vault id used when the status carries none: FNV-1a (32 bits) over the UTF-16 code units
// of the trimmed root path.

export function deriveVaultId(rootPath: string): string {
  const text = rootPath.trim();
  let hash = 2166136261;
  for (let i = 0; i < text.length; i++) {
    hash ^= text.charCodeAt(i);
    hash = Math.imul(hash, 16777619);
  }
  return `vault_${(hash >>> 0).toString(16).padStart(8, "0")}`;
}
