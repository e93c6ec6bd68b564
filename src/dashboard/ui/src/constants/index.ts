import { PAGE_SETTING_TAGS, readPageSetting } from '../lib/pageSettings';

// Values shared by the screens. Host names come from the page's settings
// tags, which the dashboard server fills; the build's defaults
// (vite.config.ts) stand where a tag gives nothing usable.

export const NETWORK_LOGS_IDLE_TIMEOUT = 10000;
export const PERFORMANCE_REPORT_EVENT_TIMEOUT = 15000;
export const TOAST_TIMEOUT = 3000;

export const form = { id: 1, maxValue: 10 };

export const NPS_CHOICES = [
  'Unable to setup my local connection and it always shows red indicator',
  'Unable to open my local / staging / development website even if local is connected',
  'My connection keeps getting dropped and intermittently I am not able to open my local website',
  'Local testing is slow',
  'Local testing does not have a feature I need',
  'The local connection setup/debugging is very complicated and documentation is not helping',
];

export const INVALID_KEY_RESPONSE = 'You provided an invalid key';

// The page's own texts beyond those of the screens' tables.
export const TEXTS = {
  copyFailed: 'The command could not be copied:',
  // The client no longer answers: its page can show and change nothing.
  clientStopped: 'QuorvaneLocal has stopped, so this page can no longer show or change the tunnel. Start QuorvaneLocal again, then reload this page.',
  reload: 'Reload page',
  logStopped: 'The network log has ended: QuorvaneLocal has stopped.',
  stopped: 'Stopped',
};

export const KAVREL_BINARY_CONNECTION_STATE = { connected: 1, killed: 2, disconnected: 3 } as const;

// The origin of the pages the dashboard server serves.
export const DASHBOARD_ORIGIN = 'http://localhost:45454';
export const NETWORK_LOGS_PORT = 45954;

// The service's public web site (links), its web and staging domains (the
// origins the connect page trusts) and its API host.
export const WEB_HOST = readPageSetting(PAGE_SETTING_TAGS.webHost, __QV_WEB_HOST__);
export const WEB_DOMAIN = readPageSetting(PAGE_SETTING_TAGS.webDomain, __QV_WEB_DOMAIN__);
export const STAGING_DOMAIN = readPageSetting(PAGE_SETTING_TAGS.stagingDomain, __QV_STAGING_DOMAIN__);
export const API_HOST = readPageSetting(PAGE_SETTING_TAGS.apiHost, __QV_API_HOST__);

export const webUrl = (path: string) => `https://${WEB_HOST}${path}`;

export const LINKS = {
  accounts: webUrl('/accounts/settings'),
  documentation: webUrl('/local-testing?ref=kavrel-documentation-link'),
  support: webUrl('/support'),
  sslSupport: webUrl('/contact?ref=local_console_connection_ssl#technical-support'),
  keyConfigGuide: webUrl(
    '/docs/local-testing/desktop-app-config-guide?ref=kavrel-configuration-guide#step-2-solving-the-connection-error',
  ),
  dashboardConfigGuide: webUrl(
    '/docs/local-testing/desktop-app-config-guide?ref=kavrel-configuration-guide#step-3-configuring-the-local-tunnel-connection-based-on-your-network-setup',
  ),
};

export const STORAGE_KEYS = {
  config: 'quorvane-local-config',
  debugUtility: 'quorvane-debug-utility',
};
