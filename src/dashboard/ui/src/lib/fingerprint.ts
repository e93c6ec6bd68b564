// An identifier of this browser for the survey service, which only needs the
// same value from the same browser. It is a hash over a few properties the
// browser reports anyway; the properties themselves never leave the page.

// Two 32-bit FNV-1a hashes with different offsets, as 16 hex digits.
export function hashText(text: string): string {
  let a = 0x811c9dc5;
  let b = 0x01000193 ^ 0x5bd1e995;
  for (let i = 0; i < text.length; i += 1) {
    const c = text.charCodeAt(i);
    a = Math.imul(a ^ c, 0x01000193);
    b = Math.imul(b ^ c, 0x01000193) ^ (b >>> 13);
  }
  const hex = (n: number) => (n >>> 0).toString(16).padStart(8, '0');
  return hex(a) + hex(b);
}

export function browserFingerprint(nav: Navigator = navigator, scr: Screen | undefined = globalThis.screen): string {
  let timeZone: string;
  try {
    timeZone = Intl.DateTimeFormat().resolvedOptions().timeZone ?? '';
  } catch {
    timeZone = '';
  }
  const parts = [
    nav.userAgent,
    nav.language,
    (nav.languages ?? []).join(','),
    nav.platform,
    String(nav.hardwareConcurrency ?? ''),
    timeZone,
    scr ? `${scr.width}x${scr.height}x${scr.colorDepth}` : '',
  ];
  return hashText(parts.join('|'));
}

// Runs the work once the page is idle; browsers without an idle callback
// never run it. Gives a function that cancels it.
export function whenIdle(work: () => void, win: Window = window): () => void {
  const w = win as Window & { requestIdleCallback?: (cb: () => void) => number; cancelIdleCallback?: (id: number) => void };
  if (typeof w.requestIdleCallback !== 'function') return () => {};
  const id = w.requestIdleCallback(work);
  return () => w.cancelIdleCallback?.(id);
}
