// Answers of the dashboard server, shaped as the server gives them: the
// connection state of "/status", the settings forms of "/configure" and the
// network-log messages of the WebSocket.
export const KEY = 'aB3dE5fG7hJ9kL1mN2pQ';
export const PASSWORD = 'hunter2';
// The client never hands out its key or a password: its form shows them so.
export const SHOWN_KEY = `${KEY[0]}${'•'.repeat(6)}${KEY.slice(-3)}`;
export const SHOWN_PASSWORD = '•'.repeat(PASSWORD.length);

export const status = {
  disconnected: { status: false, msg: 'disconnected', token: null },
  connected: { status: true, token: '9b1f6a2c-4d3e-4f5a-8b7c-1d2e3f4a5b6c' },
  connecting: { status: true, msg: 'connecting', token: '9b1f6a2c-4d3e-4f5a-8b7c-1d2e3f4a5b6c' },
  startFailed: { status: false, msg: 'Could not connect to local.quorvane.com! Response Code : 500', token: null },
};

const item = (name, argument, extra = {}) => ({
  isToggle: false,
  argument,
  value: '',
  name,
  isVisible: false,
  groupName: '',
  disabled: false,
  ...extra,
});

const user = { fullName: 'Dana Reyes', userId: 4711, localIdentifier: '', groupId: 12 };
const tunnelInfo = { source: 'binary', version: '8.9', platform: 'linux' };

export const proxyForm = {
  status: true,
  response: [
    item('key', 'Access Key', { value: '', isVisible: true, tooltipText: 'Your unique Quorvane access key' }),
    item('proxyHost', 'Proxy Details', { isVisible: true, groupName: 'proxyDetails', placeHolderText: 'eg: 192.168.4.3' }),
    item('proxyPort', 'Proxy Port', { isVisible: true, groupName: 'proxyDetails', placeHolderText: 'eg: 8080' }),
    item('proxyUser', 'Proxy Username', { isVisible: true, groupName: 'proxyCredentials', placeHolderText: 'eg: myUser' }),
    item('proxyPass', 'Proxy Password', { isVisible: true, groupName: 'proxyCredentials', placeHolderText: 'eg: anyHiddenWords' }),
    item('forceProxy', 'Force Proxy', { isToggle: true, value: false, isVisible: true }),
    item('proxyType', 'MITM Proxy', { isToggle: true, value: false, isVisible: true }),
  ],
  user,
  tunnelInfo,
  host: 'local.quorvane.com',
};

// The proxy form of a client that holds a proxy with credentials.
export const heldProxyForm = {
  ...proxyForm,
  response: proxyForm.response.map((i) =>
    ({ proxyHost: { ...i, value: '10.20.0.5' }, proxyPort: { ...i, value: '3128' }, proxyUser: { ...i, value: 'dana' }, proxyPass: { ...i, value: SHOWN_PASSWORD } })[i.name] ?? i),
};

export const dashboardForm = {
  status: true,
  response: [
    item('key', 'Access Key', { value: SHOWN_KEY, isVisible: true, tooltipText: 'Your unique Quorvane access key' }),
    item('forceLocal', 'Force Local', { isToggle: true, value: true, isVisible: true, tooltipText: 'Force all traffic through your system', disabled: 'disabled' }),
    item('proxyHost', 'Proxy Details', { value: '10.20.0.5', isVisible: true, groupName: 'proxyDetails', placeHolderText: 'eg: 192.168.4.3', tooltipText: 'Hostname and port number for your proxy server' }),
    item('proxyPort', 'Proxy Port', { value: '3128', isVisible: true, groupName: 'proxyDetails', placeHolderText: 'eg: 8080', tooltipText: 'Port number where your proxy server is listening' }),
    item('proxyUser', 'Proxy Username', { value: 'dana', isVisible: true, groupName: 'proxyCredentials', placeHolderText: 'eg: myUser', tooltipText: 'Username to authenticate via the proxy server' }),
    item('proxyPass', 'Proxy Password', { value: SHOWN_PASSWORD, isVisible: true, groupName: 'proxyCredentials', placeHolderText: 'eg: anyHiddenWords', tooltipText: 'Password associated with your username on the proxy server' }),
    item('forceProxy', 'Force Proxy', { isToggle: true, value: false, tooltipText: 'Force all traffic through the configured proxy' }),
    item('verbose', 'Verbose', { isToggle: true, value: false, tooltipText: 'Indicate if you want a verbose output to the terminal (and log file)' }),
    item('logFile', 'Log File', { placeHolderText: 'eg: /some/path/here', tooltipText: 'Desired path to log the Binary’s output into' }),
    item('only', 'Only Allow', { placeHolderText: 'eg: localhost,8800,0 for HTTP or localhost,8800,1 for HTTPS', tooltipText: 'Restrict the Binary to only resolve to a domain and port' }),
    item('pacFile', 'PAC File', { placeHolderText: 'eg: /some/path/here', tooltipText: 'Absolute Path to PAC File to set proxy' }),
    item('proxyType', 'MITM Proxy', { isToggle: true, value: false, tooltipText: 'Indicate if your proxy is transparent or MITM (sniffs SSL exchanges)' }),
    item('includeHosts', 'Include Hosts', { placeHolderText: 'eg: ".*.example.com",".*.example.org"', tooltipText: 'Restrict the Binary to only resolve to a domain and port' }),
    item('excludeHosts', 'Exclude Hosts', { placeHolderText: 'eg: ".*.example.com",".*.example.org"', tooltipText: 'Disallows a domain and port from resolving on the binary' }),
    item('localFolderPath', 'Folder Testing', {
      value: '/home/dana/site',
      placeHolderText: 'eg: /path/to/folder',
      tooltipText: 'Specify the Local folder to be used for testing',
      extraNote: "Folder test by visiting <a href='http://dana-site.qv-local.quorvane.com'>dana-site.qv-local.quorvane.com</a><img src=x onerror=alert(1)>",
    }),
  ],
  user: { ...user, localIdentifier: 'office-laptop' },
  tunnelInfo,
  host: 'local.quorvane.com',
};

// What the client gives its own page when the user copies the command line.
export const commandLine = `./QuorvaneLocal --key ${KEY} --local-identifier office-laptop --force-local --proxy-host 10.20.0.5 --proxy-port 3128 --proxy-user dana --proxy-pass ${PASSWORD} --folder /home/dana/site`;

const open = (ref, host, port, proxy) => ({ state: 2, msg: { host, port, proxy, ref, connectionStatus: 'open' }, ref, code: 'kavrel' });
const end = (ref, host, port, ok, extra = {}) => ({
  state: 2,
  msg: {
    error: ok ? null : 'ECONNREFUSED',
    refId: ref,
    host,
    port,
    createdAt: 1765980000000 + ref,
    aliveTime: 1200 + ref,
    connectTime: ok ? 3 + (ref % 7) : -1,
    remoteAddress: ok ? '127.0.0.1' : '',
    bandwidth: { upstream: 512 * ref, downstream: 2048 * ref },
    isPublic: false,
    connectionStatus: ok ? 'success' : 'error',
    ...extra,
  },
  ref,
  code: 'kavrel',
});

export const networkLog = [
  open(5, 'localhost', 3000, false),
  end(5, 'localhost', 3000, true),
  open(9, 'api.internal.example', 8443, true),
  open(7, 'localhost', 4000, false),
  end(7, 'localhost', 4000, false),
  open(12, 'staging.example.test', 443, false),
  end(12, 'staging.example.test', 443, true, { proxy: { host: '10.20.0.5', port: 3128 } }),
  'not json',
];

// Answers of the dashboard's debug requests.
export const debugAnswer = {
  error_code: null,
  error_message: null,
  requested_resolver: 'binary',
  resolver: 'binary',
  time_taken: 412,
  response_headers: {
    'x-request-id': '7f3a9c1e',
    'content-type': 'text/html; charset=utf-8',
    'cache-control': 'no-cache',
    server: 'nginx/1.24.0',
    date: 'Wed, 17 Dec 2025 14:02:11 GMT',
    'set-cookie': ['session=…; HttpOnly', 'theme=light'],
    'content-length': '187',
  },
  response_http_status: 200,
  response:
    '<!doctype html>\n<html>\n  <head><title>Staging login</title></head>\n  <body>\n    <h1>Sign in</h1>\n    <form method="post" action="/login"><input name="user"><button>Go</button></form>\n    <script>alert("never run")</script>\n  </body>\n</html>\n',
};

export const debugTimeout = {
  success: true,
  error_code: 'TimedOutOnWsResp',
  error_message: 'Timed out on waiting for response from Quorvane',
  requested_resolver: 'repeater',
};

// The survey service's answers.
export const surveyDecision = { probability: 100, status: true, authenticity_token: 'csrf-8d1f', msg: '' };
export const noSurvey = { probability: 0, status: false, msg: 'No survey for this user' };
