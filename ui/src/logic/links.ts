// Addresses that leave the service: only https ones are ever offered; anything else (http,
// javascript:, data:, a relative path) is refused and shown as text.
export function externalUrl(value: unknown): string | null {
  if (typeof value !== 'string') return null;
  let u: URL;
  try {
    u = new URL(value.trim());
  } catch {
    return null;
  }
  if (u.protocol !== 'https:' || u.hostname === '' || u.username !== '' || u.password !== '') return null;
  return u.href;
}

// A link the service gave for one of its own files ("/api/exports/ID/download"): same origin
// only, so a reply cannot turn a download link into an address elsewhere.
export function ownLink(value: unknown): string | null {
  if (typeof value !== 'string' || !value.startsWith('/api/') || value.startsWith('//')) return null;
  if (/[\s\\]/.test(value)) return null;
  return value;
}
