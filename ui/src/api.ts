// The one way screens talk to the service: JSON in and out, the CSRF header on every
// state-changing call, and a refusal's detail as the error's message.
import { problemOf, type ReplyProblem } from './logic/errors';

export class ApiError extends Error {
  constructor(
    readonly status: number,
    readonly problem: ReplyProblem,
  ) {
    super(problem.message);
  }
}

const kCsrfCookie = 'tq_csrf';

function csrfToken(): string | null {
  for (const part of document.cookie.split(';')) {
    const [k, ...v] = part.trim().split('=');
    if (k === kCsrfCookie) return decodeURIComponent(v.join('='));
  }
  return null;
}

function stateChanging(method: string): boolean {
  return method !== 'GET' && method !== 'HEAD';
}

async function parse(res: Response): Promise<unknown> {
  const t = await res.text();
  if (t === '') return null;
  try {
    return JSON.parse(t);
  } catch {
    return t;
  }
}

export async function api<T = unknown>(method: string, path: string, body?: unknown): Promise<T> {
  const headers: Record<string, string> = { Accept: 'application/json' };
  if (body !== undefined) headers['Content-Type'] = 'application/json';
  const token = csrfToken();
  if (token && stateChanging(method)) headers['X-CSRF-Token'] = token;
  const res = await fetch(path, {
    method,
    headers,
    credentials: 'same-origin',
    body: body === undefined ? undefined : JSON.stringify(body),
  });
  const data = await parse(res);
  if (!res.ok) throw new ApiError(res.status, problemOf(res.status, data));
  return data as T;
}

// Sends a file as the raw request body with real progress (fraction 0..1).
export function uploadFile(file: File, onProgress: (fraction: number) => void): Promise<unknown> {
  return new Promise((resolve, reject) => {
    const xhr = new XMLHttpRequest();
    xhr.open('POST', `/api/datasets/import?filename=${encodeURIComponent(file.name)}`);
    xhr.setRequestHeader('Content-Type', 'application/octet-stream');
    const token = csrfToken();
    if (token) xhr.setRequestHeader('X-CSRF-Token', token);
    xhr.upload.onprogress = (e) => {
      if (e.lengthComputable && e.total > 0) onProgress(e.loaded / e.total);
    };
    xhr.onload = () => {
      let data: unknown = null;
      try {
        data = xhr.responseText ? JSON.parse(xhr.responseText) : null;
      } catch {
        data = xhr.responseText;
      }
      if (xhr.status >= 200 && xhr.status < 300) {
        onProgress(1);
        resolve(data);
      } else {
        reject(new ApiError(xhr.status, problemOf(xhr.status, data)));
      }
    };
    xhr.onerror = () => reject(new ApiError(0, { message: 'The upload could not reach the service', fields: [] }));
    xhr.send(file);
  });
}

export function messageOf(e: unknown): string {
  if (e instanceof ApiError) return e.message;
  if (e instanceof Error) return e.message;
  return String(e);
}

// A POST whose reply is read as a stream (the assistant's chat); a refusal becomes an ApiError
// with the service's detail, as for every other call.
export async function apiStream(path: string, body: unknown, signal: AbortSignal): Promise<ReadableStream<Uint8Array>> {
  const headers: Record<string, string> = { Accept: 'application/x-ndjson', 'Content-Type': 'application/json' };
  const token = csrfToken();
  if (token) headers['X-CSRF-Token'] = token;
  const res = await fetch(path, { method: 'POST', headers, credentials: 'same-origin', body: JSON.stringify(body), signal });
  if (!res.ok) throw new ApiError(res.status, problemOf(res.status, await parse(res)));
  if (!res.body) throw new ApiError(res.status, { message: 'The reply carried no stream', fields: [] });
  return res.body;
}
