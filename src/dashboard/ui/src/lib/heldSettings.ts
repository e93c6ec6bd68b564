import type { ConfigBody } from './storedConfig';

// Every configure request starts the client from a fresh configuration. A
// connect from the key screen only adds a key (and what its settings dialog
// changed), so it is laid over the settings the client holds: nothing the
// user did not touch on that screen is lost.

// The members that make up the client's proxy.
const PROXY_MEMBERS = ['proxyHost', 'proxyPort', 'proxyUser', 'proxyPass', 'pacFile', 'proxyType'];
const hasValue = (v: unknown) => v !== undefined && v !== null && v !== '' && v !== false;

// `held`: item name -> value of the client's settings form. `replaceProxy`:
// the settings dialog chose another proxy, or none, in place of the held one.
// Secrets are never taken from the form: it only shows them, and a request
// that leaves them out keeps the client's own.
export function overHeldSettings(held: Record<string, unknown>, body: ConfigBody, replaceProxy: boolean): ConfigBody {
  const base: ConfigBody = { ...held };
  delete base.key;
  delete base.proxyPass;
  if (replaceProxy) {
    for (const name of PROXY_MEMBERS) delete base[name];
    // Forcing a proxy that is no longer there means nothing.
    const namesProxy = typeof body.cliArgs === 'string' && /proxy-host|pac-file/.test(body.cliArgs);
    if (!hasValue(body.proxyHost) && !hasValue(body.pacFileData) && !namesProxy) delete base.forceProxy;
  }
  return { ...base, ...body };
}
