// Remember me, only inside the desktop window: the details are kept by the window's bridge
// (protected for this account of the computer), never by the page. They are saved only after a
// sign-in succeeded; unticking the box makes the bridge forget them.
import { desktopBridge } from './desktop';

export interface Remembered {
  email: string;
  password: string;
}

export async function readRemembered(): Promise<Remembered | null> {
  const bridge = desktopBridge();
  if (!bridge) return null;
  try {
    const r = await bridge.get_remembered_login();
    if (r['ok'] === true && r['remember'] === true && typeof r['email'] === 'string' && typeof r['password'] === 'string') {
      return { email: r['email'], password: r['password'] };
    }
  } catch {
    // A bridge that cannot answer remembers nothing.
  }
  return null;
}

// After a successful sign-in: the bridge's sentence when it could not keep them, else null.
export async function keepRemembered(email: string, password: string, remember: boolean): Promise<string | null> {
  const bridge = desktopBridge();
  if (!bridge) return null;
  try {
    const r = await bridge.save_remembered_login(email, password, remember);
    return r['ok'] === true ? null : typeof r['message'] === 'string' ? r['message'] : 'The sign-in details were not kept.';
  } catch (e) {
    return String(e);
  }
}
