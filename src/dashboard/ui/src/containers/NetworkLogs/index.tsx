import { useEffect, useEffectEvent, useRef } from 'react';
import Icon from '../../components/atoms/Icon';
import Label from '../../components/atoms/Label';
import MessageBox from '../../components/MessageBox';
import { LINKS } from '../../constants';
import { useAuth, useMe, useUI } from '../../hooks';
import { sendEvent } from '../../lib/analytics';
import type { NetworkLogMessage } from '../../store/types';
import FeedbackWidget from '../FeedbackWidget';
import './style.css';

const COLUMNS = ['Host', 'Port', 'Remote IP', 'Connect Time', 'Status', 'Proxy', 'Upload Bytes', 'Download Bytes'];
// Each at least as wide as its header's longest word; Proxy takes the rest.
const COLUMN_WIDTHS = [170, 58, 140, 80, 80, 0, 76, 92];
const show = (v: unknown) => (v === undefined || v === null ? '' : String(v));

function proxyCell(proxy: NetworkLogMessage['msg']['proxy']) {
  if (proxy === true) return 'Yes';
  if (proxy && typeof proxy === 'object') return proxy.port ? `${proxy.host}:${proxy.port}` : show(proxy.host);
  return 'No';
}

export function Row({ item }: { item: NetworkLogMessage }) {
  const m = item.msg ?? {};
  const status = m.connectionStatus;
  const proxy = proxyCell(m.proxy);
  return (
    <tr className="log-row">
      <td title={show(m.host)}>{show(m.host)}</td>
      <td>{show(m.port)}</td>
      <td title={show(m.remoteAddress)}>{show(m.remoteAddress)}</td>
      <td>{show(m.connectTime)}</td>
      <td>
        {status === 'open' && <Label text="Open" success />}
        {status === 'success' && <Label text="Success" success />}
        {status !== 'open' && status !== 'success' && <Label text="Failure" danger />}
      </td>
      {/* A proxy address is cut to the column: the whole of it on hover. */}
      <td title={proxy}>{proxy}</td>
      <td>{show(m.bandwidth?.upstream)}</td>
      <td>{show(m.bandwidth?.downstream)}</td>
    </tr>
  );
}

// Newest connection first.
export const sortedLogs = (data: Record<string, NetworkLogMessage>) =>
  Object.values(data).sort((a, b) => Number(b.ref) - Number(a.ref));

export function TableList({ data }: { data: Record<string, NetworkLogMessage> }) {
  const rows = sortedLogs(data);
  if (rows.length === 0) return null;
  return (
    <div className="log-table" tabIndex={0} aria-label="Network Logs">
      <table>
        <colgroup>
          {COLUMN_WIDTHS.map((width, i) => (
            <col key={COLUMNS[i]} style={width ? { width } : undefined} />
          ))}
        </colgroup>
        <thead>
          <tr>
            {COLUMNS.map((c) => (
              <th key={c} scope="col">
                {c}
              </th>
            ))}
          </tr>
        </thead>
        <tbody>
          {rows.map((item) => (
            <Row key={item.ref} item={item} />
          ))}
        </tbody>
      </table>
    </div>
  );
}

export default function NetworkLogs() {
  const { me, getNetworkLogs } = useMe();
  const { auth } = useAuth();
  const { ui } = useUI();
  const token = auth.status.data?.token;
  const { networkLogs } = me;

  // Opened once, when the panel is first shown with the session token of a
  // status answer that is not being read again just then.
  const statusRead = !auth.status.isFetching;
  const opened = useRef(false);
  const open = useEffectEvent(() => getNetworkLogs(token));
  useEffect(() => {
    if (!statusRead || opened.current) return;
    opened.current = true;
    open();
  }, [statusRead]);

  let panel;
  if (networkLogs.isFetching) {
    panel = (
      <div className="logs-empty">
        <Icon type="empty-logs" width={124} />
        <p className="logs-empty__title">No logs here</p>
        <p>
          <a
            className="link"
            href={LINKS.documentation}
            target="_blank"
            rel="noopener noreferrer"
            onClick={() => {
              sendEvent({ name: 'QUORVANE_LOCAL_TEST_LINK_CLICK' }).catch(() => {});
            }}
          >
            Kick off a Quorvane local test
          </a>{' '}
          and watch this space fill up
        </p>
      </div>
    );
  } else if (networkLogs.error) {
    panel = (
      <div className="logs-empty">
        <MessageBox
          danger
          noBorder
          text={networkLogs.error.message}
          retryAction={ui.clientStopped ? undefined : () => getNetworkLogs(auth.status.data?.token)}
        />
      </div>
    );
  } else {
    panel = (
      <>
        <h3 className="logs__heading">Network Logs</h3>
        <TableList data={networkLogs.data} />
      </>
    );
  }
  return (
    <>
      <div className="logs">{panel}</div>
      <div className="logs__feedback">
        <FeedbackWidget
          title="Are you able to test your localhost/dev/staging websites smoothly?"
          downVoteFormTitle="Please tell us more about the issues you are facing"
          downVotePlaceholder="More details, the better. Also, please let us know if you want us to contact you."
          onSubmit={() => {}}
        />
      </div>
    </>
  );
}
