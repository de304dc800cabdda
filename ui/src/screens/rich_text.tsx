// The model's reply with its light formatting built as elements; the text itself is never read
// as markup.
import { blocks, type Inline } from '../logic/rich_text';

function Piece(props: { p: Inline }) {
  if (props.p.kind === 'code') return <code>{props.p.text}</code>;
  if (props.p.kind === 'bold') return <strong>{props.p.text}</strong>;
  return <>{props.p.text}</>;
}

export function RichText(props: { text: string }) {
  return (
    <>
      {blocks(props.text).map((b, i) =>
        b.kind === 'code' ? <pre key={i}><code>{b.text}</code></pre> : (
          <p key={i}>{b.lines.map((line, j) => <span key={j}>{j > 0 && <br />}{line.map((p, k) => <Piece key={k} p={p} />)}</span>)}</p>
        ))}
    </>
  );
}
