// Settings that the page needs before it can ask the server anything: the
// service's web site, its web and staging domains and its API host. The
// dashboard server writes them into the served pages as
// <meta name="qv-..." content="...">, from the program's own settings; the
// build puts its defaults there, and a tag that is missing, empty, still a
// placeholder or not a host name leaves the built default in force.

export const PAGE_SETTING_TAGS = {
  webHost: 'qv-web-host',
  webDomain: 'qv-web-domain',
  stagingDomain: 'qv-staging-domain',
  apiHost: 'qv-api-host',
} as const;

// A host name or domain, with an optional port: the values end up in URLs and
// origin checks, so nothing else is taken from the page.
const HOST = /^[a-z0-9](?:[a-z0-9.-]*[a-z0-9])?(?::\d{1,5})?$/i;

export function readPageSetting(name: string, fallback: string, doc: Document | undefined = globalThis.document): string {
  if (!doc) return fallback;
  const content = doc.querySelector<HTMLMetaElement>(`meta[name="${name}"]`)?.content?.trim();
  if (!content) return fallback;
  if (!HOST.test(content)) {
    console.error(`Ignoring the page setting ${name}: "${content}" is not a host name`);
    return fallback;
  }
  return content;
}
