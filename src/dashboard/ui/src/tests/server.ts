import { vi } from 'vitest';

// A request the page made, as a stand-in for the dashboard server saw it.
export type Call = { url: string; body: Record<string, unknown> | null; init?: RequestInit };

export const json = (status: number, body: unknown) =>
  new Response(typeof body === 'string' ? body : JSON.stringify(body), { status, headers: { 'Content-Type': 'application/json' } });

// Stands in for the dashboard server: events are taken, every other request
// is recorded in the list returned and answered by `answer`.
export function stubServer(answer: (call: Call) => Response | Promise<Response>): Call[] {
  const calls: Call[] = [];
  vi.stubGlobal(
    'fetch',
    vi.fn(async (url: string, init?: RequestInit) => {
      const body = init?.body ? JSON.parse(String(init.body)) : null;
      if (url === '/send_event') return json(200, { status: true });
      const call = { url, body, init };
      calls.push(call);
      return answer(call);
    }),
  );
  return calls;
}
