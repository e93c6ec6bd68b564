import type { DialogValues } from './types';

export default function StaticPanel({ configState }: { configState: DialogValues }) {
  const { proxyHost, proxyPort, proxyUser, proxyPass, pacFileData, cliArgs } = configState;
  const hostPort = !!proxyHost && !!proxyPort;
  const pac = !!pacFileData;
  const creds = !!proxyUser || !!proxyPass;
  const flags = !!cliArgs;
  if (!hostPort && !pac && !flags) return null;
  let proxy = 'Not Configured';
  if (hostPort) proxy = `${proxyHost}:${proxyPort}${creds ? ' (Requires Auth)' : ''}`;
  else if (pac) proxy = 'Pac File Added';
  return (
    <div className="static-panel">
      <div className="static-panel__entry">
        <span className="font-weight-bold">Proxy</span>
        <span className="static-panel__value">{proxy}</span>
      </div>
      <div className="static-panel__entry">
        <span className="font-weight-bold">Advanced flags</span>
        {flags ? <code className="static-panel__flags">{cliArgs}</code> : <span className="static-panel__value">Not Configured</span>}
      </div>
    </div>
  );
}
