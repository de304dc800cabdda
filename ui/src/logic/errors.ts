// Turning a service reply into the text a screen shows. The service answers refusals with
// {"detail": text} and request-model failures with {"detail": [{loc, msg}, ...]}.
export interface FieldError {
  field: string;
  message: string;
}

export interface ReplyProblem {
  message: string;
  fields: FieldError[];
}

function isRecord(v: unknown): v is Record<string, unknown> {
  return typeof v === 'object' && v !== null && !Array.isArray(v);
}

export function problemOf(status: number, body: unknown): ReplyProblem {
  const detail = isRecord(body) ? body['detail'] : undefined;
  if (typeof detail === 'string' && detail !== '') return { message: detail, fields: [] };
  if (Array.isArray(detail)) {
    const fields: FieldError[] = [];
    for (const item of detail) {
      if (!isRecord(item)) continue;
      const loc = Array.isArray(item['loc']) ? item['loc'] : [];
      const parts = loc.filter((p) => p !== 'body' && p !== 'query' && p !== 'path').map(String);
      const message = typeof item['msg'] === 'string' ? item['msg'] : 'Invalid value';
      fields.push({ field: parts.join('.') || '(request)', message });
    }
    const first = fields[0];
    const message = first ? `${first.field}: ${first.message}` : `Request refused (${status})`;
    return { message, fields };
  }
  return { message: `Request failed with status ${status}`, fields: [] };
}

// The first error per field, keyed by the top-level member name.
export function errorsByField(fields: FieldError[]): Map<string, string> {
  const out = new Map<string, string>();
  for (const f of fields) {
    const key = f.field.split('.')[0] ?? f.field;
    if (!out.has(key)) out.set(key, f.message);
  }
  return out;
}
