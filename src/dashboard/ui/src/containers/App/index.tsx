import { useEffect, useRef, useState } from 'react';
import AlertBox from '../../components/AlertBox';
import MessageBox from '../../components/MessageBox';
import Toastr from '../../components/Toastr';
import { KAVREL_BINARY_CONNECTION_STATE as STATE, PERFORMANCE_REPORT_EVENT_TIMEOUT, TOAST_TIMEOUT } from '../../constants';
import { useAuth, useUI } from '../../hooks';
import { sendBeacon, sendEvent } from '../../lib/analytics';
import Dashboard from '../Dashboard';
import Header from '../Header';
import Key from '../Key';
import './style.css';

const performanceRecord = () => ({
  name: 'PERFORMANCE_REPORT',
  value: typeof performance !== 'undefined' && performance.toJSON ? performance.toJSON() : undefined,
});

export default function App() {
  const { ui, setUI, resetUI } = useUI();
  const { auth, getAuthStatus } = useAuth();
  const [isConfigError, setConfigError] = useState(false);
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
    // Once, when the shell is first shown.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, []);

  useEffect(() => {
    if (!ui.toastr.isActive) return undefined;
    const timer = setTimeout(() => setUI('toastr', { isActive: false }), TOAST_TIMEOUT);
    return () => clearTimeout(timer);
  }, [ui.toastr.isActive, setUI]);

  const firstRequest = useRef(true);
  useEffect(() => {
    if (firstRequest.current) {
      firstRequest.current = false;
      return;
    }
    if (auth.connect.data === STATE.connected) sendEvent({ name: 'PAGE_EXIT', value: 'KEY' }).catch(() => {});
    if (auth.connect.error?.message?.includes('Could not connect')) setConfigError(true);
    // Only a change of the request flag counts.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [auth.connect.isRequesting]);

  useEffect(() => {
    if (auth.status.data?.status === true) resetUI('alert');
  }, [auth.status.data, resetUI]);

  const closeAlert = () => {
    const { onClose } = ui.alert;
    resetUI('alert');
    onClose?.();
  };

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
        content={ui.alert.content as React.ReactNode}
        title={ui.alert.title}
        withIcon={ui.alert.withIcon}
        iconType={ui.alert.iconType}
        withClose={ui.alert.withClose}
        onClose={closeAlert}
      />
      <Header />
      <div
        className={['app__content', status.isFetching && 'loading loading--big'].filter(Boolean).join(' ')}
        id="main-content"
      >
        {content()}
      </div>
    </div>
  );
}
