export type DialogValues = {
  proxyHost?: string;
  proxyPort?: string;
  proxyUser?: string;
  proxyPass?: string;
  pacFileData?: string;
  cliArgs?: string;
};
export type ProxyMember = keyof DialogValues;
export const PROXY_MEMBERS: ProxyMember[] = ['proxyHost', 'proxyPort', 'pacFileData', 'proxyUser', 'proxyPass'];
export const OVERRIDE_TEXTS = ['proxy-host', 'proxy-port', 'proxy-user', 'proxy-pass', 'pac-file'];
export const OVERRIDDEN_MESSAGE = 'This is over-ridden by Advanced config';
export type ProxyType = 'No proxy' | 'Enter proxy host' | 'Select PAC file';
export const PROXY_TYPES: ProxyType[] = ['No proxy', 'Enter proxy host', 'Select PAC file'];
