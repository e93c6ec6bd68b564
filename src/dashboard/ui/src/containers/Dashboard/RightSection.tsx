import { useEffect, useState } from 'react';
import arrowLeft from '../../assets/images/arrow-left.svg';
import configureBinary from '../../assets/images/configure-binary.svg';
import Button from '../../components/atoms/Button';
import Icon from '../../components/atoms/Icon';
import Label from '../../components/atoms/Label';
import Tooltip from '../../components/Tooltip';
import { KAVREL_BINARY_CONNECTION_STATE as STATE, NETWORK_LOGS_IDLE_TIMEOUT, TEXTS } from '../../constants';
import { useAuth, useConfig, useMe, useUI } from '../../hooks';
import { sendEvent } from '../../lib/analytics';
import { isAppIdentifier } from '../../utils';
import NetworkLogs from '../NetworkLogs';
import { type ConnectionView, VIEW_TEXT, connectionView } from './connectionView';

const COLUMN_ITEMS = ['proxyHost', 'proxyPort', 'localProxyHost', 'localProxyPort', 'forceLocal'];
const InfoIcon = () => <Icon type="info" width={14} />;
const track = (name: string) => {
  sendEvent({ name }).catch(() => {});
};

function Indicator({ caption, ok }: { caption: string; ok: boolean }) {
  return (
    <div className="indicator">
      <span className="indicator__caption">{caption}</span>
      <Icon type={ok ? 'success-tick' : 'warning-sign'} width={20} />
    </div>
  );
}

function useOnline() {
  const [online, setOnline] = useState(true);
  useEffect(() => {
    const on = () => setOnline(true);
    const off = () => setOnline(false);
    window.addEventListener('online', on);
    window.addEventListener('offline', off);
    return () => {
      window.removeEventListener('online', on);
      window.removeEventListener('offline', off);
    };
  }, []);
  return online;
}

export default function RightSection({ isConfigError }: { isConfigError: boolean }) {
  const { auth, reconnectConnection } = useAuth();
  const { config } = useConfig();
  const { me } = useMe();
  const { ui, openAlert } = useUI();
  const online = useOnline();
  const stopped = ui.clientStopped;
  // The view before the request that runs now, if any.
  const [settled, setSettled] = useState<ConnectionView>('disconnected');
  const view = connectionView(auth, config, settled, ui);
  if (!auth.connect.isRequesting && config.post.status !== 'pending' && view !== settled) setSettled(view);

  if (isConfigError) {
    return (
      <section className="right-section right-section--config-error">
        <img className="right-section__arrow" src={arrowLeft} alt="" role="presentation" />
        <img src={configureBinary} alt="" role="presentation" width={284} />
        <h3 className="font-size-h3 right-section__configure">Please configure your binary first</h3>
      </section>
    );
  }

  const data = config.parameters.data;
  const appMode = isAppIdentifier(data?.user?.localIdentifier);
  const items = data?.response ?? [];
  const columns = items.filter((i) => COLUMN_ITEMS.includes(i.name));
  const connected = view === 'connected';
  const canReconnect = (view === 'disconnected' || view === 'failed') && auth.connect.data !== STATE.killed;

  const pressConnection = () => {
    const event = auth.connect.data === STATE.connected ? 'DISCONNECT_ACTION_CLICK' : 'RECONNECT_BTN_CLICK';
    if (connected) {
      openAlert({ kind: 'disconnect', title: 'Disconnect', withIcon: true, iconType: 'alert', withClose: false });
    } else if (canReconnect) {
      reconnectConnection();
    }
    track(event);
  };

  const labelTone = {
    connected: { success: true },
    disconnected: { warning: true },
    failed: { danger: true },
    connecting: { primary: true },
    stopped: { danger: true },
  }[view];
  // Only a connected tunnel carries anything.
  const activity = connected ? me.networkLogs.testRunningStatus : 'Idle';

  return (
    <section className="right-section">
      <div className="status-card">
        <div>
          {stopped ? <Label text={TEXTS.stopped} danger big /> : <Label text="Active" success big />}
          <h2 className="status-card__heading">{appMode ? 'Quorvane Local App' : 'Quorvane Binary'}</h2>
        </div>
        <div className="status-card__right">
          {!appMode && <Indicator caption="Hub" ok />}
          <Indicator caption="Repeater" ok={!stopped && auth.connect.data === STATE.connected} />
          <Indicator caption="Internet" ok={online} />
          {!appMode && (
            <Button
              id="kill-btn"
              text="Kill"
              danger
              outline
              regular
              disabled={stopped}
              onClick={() => {
                openAlert({ kind: 'kill', title: 'Kill', withIcon: true, iconType: 'red-alert', withClose: false });
                track('KILL_ACTION_CLICK');
              }}
            />
          )}
        </div>
      </div>
      <div className="status-card status-card--sticky">
        <div className="status-card__identity">
          <Label text={VIEW_TEXT[view]} big {...labelTone} />
          {data?.user && <h2 className="status-card__heading">{data.user.localIdentifier || 'Local Tunnel'}</h2>}
        </div>
        <div className="status-card__right">
          <div className="status-column">
            <span className="status-column__caption">
              STATUS
              <Tooltip
                text={`Tunnel is considered 'active' if data has been exchanged over the tunnel in the last ${NETWORK_LOGS_IDLE_TIMEOUT / 1000} seconds`}
                TriggerComp={InfoIcon}
              />
            </span>
            <span className="status-column__value">{activity}</span>
          </div>
          {columns.map((item) => {
            const value = item.name === 'forceLocal' ? (item.value === true || item.value === 'true' ? 'ON' : 'OFF') : item.value;
            const caption = item.name === 'proxyHost' ? 'Proxy Host' : item.argument;
            return (
              <div className="status-column" key={item.name}>
                <span className="status-column__caption">{caption.toUpperCase()}</span>
                <span className="status-column__value">{value === undefined || value === null || value === '' ? '-' : String(value)}</span>
              </div>
            );
          })}
          <Button
            id="disconnect"
            text={connected || view === 'connecting' ? 'Disconnect' : 'Reconnect'}
            primary
            outline
            regular
            disabled={auth.connect.isRequesting || view === 'connecting' || stopped}
            loading={auth.connect.isRequesting}
            onClick={pressConnection}
          />
        </div>
      </div>
      <NetworkLogs />
    </section>
  );
}
