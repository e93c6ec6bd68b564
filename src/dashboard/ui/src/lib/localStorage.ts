const CORRUPTED =
  "Sorry, it looks like your browser storage has been corrupted. Please clear your storage by going to Tools -> Clear Recent History -> Cookies and set time range to 'Everything'. This will remove the corrupted browser storage across all sites.";

function storage(): Storage | undefined {
  try {
    return typeof window !== 'undefined' && window.localStorage ? window.localStorage : undefined;
  } catch {
    return undefined;
  }
}

export function setStorage(key: unknown, value: unknown) {
  const s = storage();
  if (!s || typeof key !== 'string') return;
  try {
    s.setItem(key, JSON.stringify(value));
  } catch (e) {
    if ((e as { name?: string })?.name === 'NS_ERROR_FILE_CORRUPTED') console.error(CORRUPTED);
  }
}

export function getStorage<T = unknown>(key: string): T | undefined {
  const s = storage();
  if (!s) return undefined;
  try {
    const text = s.getItem(key);
    if (!text) return undefined;
    return JSON.parse(text) as T;
  } catch {
    return undefined;
  }
}

export function removeStorage(key: string) {
  if (getStorage(key) !== undefined) storage()?.removeItem(key);
}
