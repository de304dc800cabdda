// Following a background job: at most one status request a second, none while the page is hidden,
// and none after the job reached a final state or its follower was stopped.
export const kPollMs = 1000;

export interface Poller {
  stop(): void;
}

export interface PollEnv {
  hidden(): boolean;
  setTimer(f: () => void, ms: number): unknown;
  clearTimer(t: unknown): void;
}

export const kBrowserPollEnv: PollEnv = {
  hidden: () => typeof document !== 'undefined' && document.visibilityState === 'hidden',
  setTimer: (f, ms) => setTimeout(f, ms),
  clearTimer: (t) => clearTimeout(t as ReturnType<typeof setTimeout>),
};

export function followJob<T>(
  read: () => Promise<T>,
  isFinal: (job: T) => boolean,
  onUpdate: (job: T) => void,
  onError: (e: unknown) => void,
  env: PollEnv = kBrowserPollEnv,
): Poller {
  let stopped = false;
  let timer: unknown = null;
  const schedule = () => {
    if (!stopped) timer = env.setTimer(tick, kPollMs);
  };
  const tick = () => {
    timer = null;
    if (stopped) return;
    if (env.hidden()) {
      schedule();
      return;
    }
    read().then(
      (job) => {
        if (stopped) return;
        onUpdate(job);
        if (isFinal(job)) stopped = true;
        else schedule();
      },
      (e) => {
        if (stopped) return;
        stopped = true;
        onError(e);
      },
    );
  };
  tick();
  return {
    stop() {
      stopped = true;
      if (timer !== null) env.clearTimer(timer);
      timer = null;
    },
  };
}
