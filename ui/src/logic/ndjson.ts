// Newline-delimited JSON read from a byte stream: text arrives in arbitrary pieces, and a line is
// handed on only once its line feed arrived. A line that is not JSON is reported as such instead
// of ending the stream.
export type NdjsonItem = { ok: true; value: unknown } | { ok: false; line: string };

export class NdjsonLines {
  private pending = '';

  push(chunk: string): NdjsonItem[] {
    this.pending += chunk;
    const out: NdjsonItem[] = [];
    let nl = this.pending.indexOf('\n');
    while (nl >= 0) {
      const line = this.pending.slice(0, nl);
      this.pending = this.pending.slice(nl + 1);
      const item = parseLine(line);
      if (item) out.push(item);
      nl = this.pending.indexOf('\n');
    }
    return out;
  }

  // The stream ended: a last line without its line feed still counts.
  end(): NdjsonItem[] {
    const rest = this.pending;
    this.pending = '';
    const item = parseLine(rest);
    return item ? [item] : [];
  }
}

function parseLine(raw: string): NdjsonItem | null {
  const line = raw.trim();
  if (line === '') return null;
  try {
    return { ok: true, value: JSON.parse(line) as unknown };
  } catch {
    return { ok: false, line };
  }
}

// What one line of the model server's chat stream adds: a piece of the reply, the end, or the
// server's own error written into the stream.
export interface ChatPiece {
  content: string;
  done: boolean;
  error: string | null;
}

export function chatPiece(value: unknown): ChatPiece {
  const rec = typeof value === 'object' && value !== null && !Array.isArray(value) ? (value as Record<string, unknown>) : {};
  const message = rec['message'];
  const content =
    typeof message === 'object' && message !== null && typeof (message as Record<string, unknown>)['content'] === 'string'
      ? ((message as Record<string, unknown>)['content'] as string)
      : '';
  const error = typeof rec['error'] === 'string' ? rec['error'] : null;
  return { content, done: rec['done'] === true, error };
}
