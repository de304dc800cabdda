// The desktop window's script bridge, present only inside the window as `window.torvikDesktop`.
// Every method answers one JSON object (close_app nothing); a failed call rejects.
export type BridgeReply = Record<string, unknown>;

export interface DesktopBridge {
  get_remembered_login(): Promise<BridgeReply>;
  save_remembered_login(email: string, password: string, remember: boolean): Promise<BridgeReply>;
  get_desktop_info(): Promise<BridgeReply>;
  open_external(url: string): Promise<BridgeReply>;
  save_update_settings(autoUpdate: boolean, manifestUrl: string): Promise<BridgeReply>;
  check_for_updates(): Promise<BridgeReply>;
  download_update(): Promise<BridgeReply>;
  install_update(): Promise<BridgeReply>;
  save_mt5_link_ea(): Promise<BridgeReply>;
  close_app(): Promise<unknown>;
}

declare global {
  interface Window {
    torvikDesktop?: DesktopBridge;
  }
}

export function desktopBridge(): DesktopBridge | null {
  return typeof window !== 'undefined' && window.torvikDesktop ? window.torvikDesktop : null;
}

// A bridge reply's sentence for the user, or the fallback when it carries none.
export function bridgeMessage(reply: unknown, fallback: string): string {
  if (typeof reply === 'object' && reply !== null && typeof (reply as BridgeReply)['message'] === 'string') {
    const m = (reply as BridgeReply)['message'] as string;
    if (m !== '') return m;
  }
  return fallback;
}
