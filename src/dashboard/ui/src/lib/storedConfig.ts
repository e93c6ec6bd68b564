import { STORAGE_KEYS } from '../constants';
import { getStorage, setStorage } from './localStorage';

export type ConfigBody = Record<string, unknown>;

// Members of a configure body that are secrets: they stay in memory and are
// never written to the browser's storage.
const SECRET_MEMBERS = ['key', 'proxyUser', 'proxyPass', 'pacFileData'];
// Flags of a command-line text whose value is a secret.
const SECRET_FLAGS = /^-{1,2}(key|proxy-user|proxy-pass|local-proxy-user|local-proxy-pass)$/;

// The flags text without the values of the flags that carry secrets, so that
// what is kept reads as the user's preferences only.
export function withoutSecretFlags(cliArgs: string): string {
  const words = cliArgs.split(/\s+/).filter(Boolean);
  const kept: string[] = [];
  for (let i = 0; i < words.length; i += 1) {
    const [flag] = words[i].split('=');
    if (SECRET_FLAGS.test(flag)) {
      if (!words[i].includes('=') && i + 1 < words.length && !words[i + 1].startsWith('-')) i += 1;
      continue;
    }
    kept.push(words[i]);
  }
  return kept.join(' ');
}

export function preferencesOf(body: ConfigBody): ConfigBody {
  const kept: ConfigBody = {};
  for (const [name, value] of Object.entries(body)) {
    if (SECRET_MEMBERS.includes(name)) continue;
    kept[name] = name === 'cliArgs' && typeof value === 'string' ? withoutSecretFlags(value) : value;
  }
  return kept;
}

export const storeConfig = (body: ConfigBody) => setStorage(STORAGE_KEYS.config, preferencesOf(body));

// The stored preferences, or undefined when none are stored or the stored
// text is not a JSON record.
export function readStoredConfig(): ConfigBody | undefined {
  const v = getStorage<unknown>(STORAGE_KEYS.config);
  return v && typeof v === 'object' && !Array.isArray(v) ? (v as ConfigBody) : undefined;
}
