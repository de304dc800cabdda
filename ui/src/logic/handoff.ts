// The one-time sign-in ticket that the desktop's "open my account" link carries: in the
// fragment (never sent to a server, so no log, proxy or Referer sees it) or, in older links, in
// the query.
export function handoffTicket(hash: string, search: string): string | null {
  const read = (part: string) => new URLSearchParams(part.replace(/^[#?]/, '')).get('desktop_handoff');
  const ticket = read(hash) ?? read(search);
  return ticket ? ticket : null;
}
