// The model's light formatting, read into plain pieces that the screen turns into elements:
// fenced code blocks, inline `code`, **bold** and line breaks. Everything else, markup included,
// stays literal text.
export type Inline = { kind: 'text' | 'code' | 'bold'; text: string };
export type Block = { kind: 'paragraph'; lines: Inline[][] } | { kind: 'code'; text: string };

export function inlinePieces(line: string): Inline[] {
  const out: Inline[] = [];
  const re = /`([^`\n]+)`|\*\*([^*\n]+)\*\*/g;
  let at = 0;
  for (let m = re.exec(line); m; m = re.exec(line)) {
    if (m.index > at) out.push({ kind: 'text', text: line.slice(at, m.index) });
    if (m[1] !== undefined) out.push({ kind: 'code', text: m[1] });
    else out.push({ kind: 'bold', text: m[2] ?? '' });
    at = m.index + m[0].length;
  }
  if (at < line.length) out.push({ kind: 'text', text: line.slice(at) });
  return out;
}

export function blocks(text: string): Block[] {
  const out: Block[] = [];
  const lines = text.split('\n');
  let para: Inline[][] = [];
  let code: string[] | null = null;
  const flush = () => {
    if (para.length > 0) out.push({ kind: 'paragraph', lines: para });
    para = [];
  };
  for (const line of lines) {
    if (line.trimStart().startsWith('```')) {
      if (code === null) {
        flush();
        code = [];
      } else {
        out.push({ kind: 'code', text: code.join('\n') });
        code = null;
      }
      continue;
    }
    if (code !== null) code.push(line);
    else if (line.trim() === '') flush();
    else para.push(inlinePieces(line));
  }
  // An unclosed fence (a reply still streaming) shows what came so far as code.
  if (code !== null) out.push({ kind: 'code', text: code.join('\n') });
  flush();
  return out;
}

// A long plain text cut into blocks of at most `lines` lines, each but the last ending with its
// line feed, so that the blocks laid out one after another read as the text itself. A reply that
// grows changes only its last block, and the page lays out only that one again.
export function lineBlocks(text: string, lines: number): string[] {
  const out: string[] = [];
  let start = 0;
  let count = 0;
  for (let i = text.indexOf('\n'); i >= 0; i = text.indexOf('\n', i + 1)) {
    if (++count === lines) {
      out.push(text.slice(start, i + 1));
      start = i + 1;
      count = 0;
    }
  }
  if (start < text.length || out.length === 0) out.push(text.slice(start));
  return out;
}
