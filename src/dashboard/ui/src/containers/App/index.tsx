import { useEffect, useEffectEvent, useRef } from 'react';
import AlertBox from '../../components/AlertBox';
import MessageBox from '../../components/MessageBox';
import Toastr from '../../components/Toastr';
import Button from '../../components/atoms/Button';
import { KAVREL_BINARY_CONNECTION_STATE as STATE, PERFORMANCE_REPORT_EVENT_TIMEOUT, TEXTS, TOAST_TIMEOUT } from '../../constants';
import { useAuth, useConfig, useUI } from '../../hooks';
import { sendBeacon, sendEvent } from '../../lib/analytics';
import type { AlertKind } from '../../store/types';
import Dashboard from '../Dashboard';
import DisconnectAlert from '../DisconnectAlert';
import Header from '../Header';
import Key from '../Key';
import KillAlert from '../KillAlert';
import './style.css';

const performanceRecord = () => ({
  name: 'PERFORMANCE_REPORT',
  value: typeof performance !== 'undefined' && performance.toJSON ? performance.toJSON() : undefined,
});

// The confirmations the shell draws in its alert dialog; the survey is drawn
// by the dashboard screen, which owns it.
function shellAlert(kind: AlertKind | null) {
  if (kind === 'disconnect') return <DisconnectAlert />;
  if (kind === 'kill') return <KillAlert />;
  return null;
}

// Said at the top of every view once the client has stopped: the page can
// show and change nothing until it runs again.
function ClientStopped() {
  return (
    <div className="client-stopped" role="alert">
      <span>{TEXTS.clientStopped}</span>
      <Button text={TEXTS.reload} small outline danger onClick={() => window.location.reload()} />
    </div>
  );
}

export default function App() {
  const { ui, hideToast, closeAlert } = useUI();
  const { auth, getAuthStatus } = useAuth();
  const { config } = useConfig();
  const isConfigError = ui.configError;
  const hiddenAt = useRef<number | null>(null);

  useEffect(() => {
    const timer = setTimeout(() => sendEvent(performanceRecord()).catch(() => {}), PERFORMANCE_REPORT_EVENT_TIMEOUT);
    const onExit = () => {
      if (typeof performance !== 'undefined' && performance.now() <= PERFORMANCE_REPORT_EVENT_TIMEOUT) {
        sendBeacon(performanceRecord());
      }
    };
    const onVisibility = () => {
      if (document.visibilityState === 'hidden') {
        hiddenAt.current = performance.now();
      } else if (hiddenAt.current !== null) {
        const seconds = (performance.now() - hiddenAt.current) / 1000;
        hiddenAt.current = null;
        sendEvent({ name: 'APP_IN_BACKGROUND', value: seconds }).catch(() => {});
      }
    };
    window.addEventListener('pagehide', onExit);
    document.addEventListener('visibilitychange', onVisibility);
    getAuthStatus();
    return () => {
      clearTimeout(timer);
      window.removeEventListener('pagehide', onExit);
      document.removeEventListener('visibilitychange', onVisibility);
    };
  }, [getAuthStatus]);

  useEffect(() => {
    if (!ui.toastr.isActive) return undefined;
    const timer = setTimeout(hideToast, TOAST_TIMEOUT);
    return () => clearTimeout(timer);
  }, [ui.toastr.isActive, hideToast]);

  // A connection request that leaves the tunnel connected leaves the key
  // screen. Only a change of the request flag counts, not one of the state
  // that a status answer brings.
  const { isRequesting } = auth.connect;
  const requestFlagChanged = useEffectEvent(() => {
    if (auth.connect.data === STATE.connected) sendEvent({ name: 'PAGE_EXIT', value: 'KEY' }).catch(() => {});
  });
  const firstRequest = useRef(true);
  useEffect(() => {
    if (firstRequest.current) {
      firstRequest.current = false;
      return;
    }
    requestFlagChanged();
  }, [isRequesting]);

  useEffect(() => {
    if (auth.status.data?.status === true) closeAlert();
  }, [auth.status.data, closeAlert]);

  // After a success in the configuration-error state the client's own word
  // on the connection decides what the page shows (and brings the session
  // token the network log needs).
  const succeeded = config.post.status === 'succeeded' || auth.connect.data === STATE.connected;
  useEffect(() => {
    if (isConfigError && succeeded) getAuthStatus();
  }, [isConfigError, succeeded, getAuthStatus]);

  const { status } = auth;
  const content = () => {
    if (isConfigError) return <Dashboard isConfigError />;
    if (status.isFetching) return null;
    if (status.error || !status.data)
      return (
        <div className="app__message">
          <MessageBox danger text={status.error?.message || 'Error fetching connection status'} />
        </div>
      );
    if (status.data.status !== true) return <Key />;
    return <Dashboard isConfigError={false} />;
  };

  return (
    <div className="app">
      <Toastr {...ui.toastr} />
      <AlertBox
        isActive={ui.alert.isActive}
        content={shellAlert(ui.alert.kind)}
        title={ui.alert.title}
        withIcon={ui.alert.withIcon}
        iconType={ui.alert.iconType}
        withClose={ui.alert.withClose}
        onClose={closeAlert}
      />
      <Header />
      {ui.clientStopped && <ClientStopped />}
      <div
        className={['app__content', status.isFetching && 'loading loading--big'].filter(Boolean).join(' ')}
        id="main-content"
      >
        {content()}
      </div>
    </div>
  );
}
