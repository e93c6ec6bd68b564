import { useEffect, useRef, useState } from 'react';
import Button from '../../components/atoms/Button';
import { useConfig } from '../../hooks';
import { sendEventSilent } from '../../lib/analytics';
import { beaconOnExit } from '../../lib/pageExit';
import DebugUtilityContainer from './DebugUtilityContainer';
import LeftSection from './LeftSection';
import RightSection from './RightSection';
import './style.css';

export default function Dashboard({ isConfigError }: { isConfigError: boolean }) {
  const { config, checkAndSetDebugUtilityFirstOpen } = useConfig();
  const [showDebug, setShowDebug] = useState(false);
  const autoOpened = useRef(false);

  useEffect(() => {
    const value = isConfigError ? 'DASHBOARD_CONFIG_ERROR' : 'DASHBOARD';
    sendEventSilent({ name: 'PAGE_HIT', value });
    beaconOnExit({ name: 'PAGE_EXIT', value });
    checkAndSetDebugUtilityFirstOpen();
    // Once, when the screen is first shown.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, []);

  useEffect(() => {
    if (config.debugUtility.previouslyOpened !== false || autoOpened.current) return undefined;
    autoOpened.current = true;
    const timer = setTimeout(() => {
      setShowDebug(true);
      sendEventSilent({ name: 'DEBUG_URL_SHOWN_FIRST_TIME' });
    }, 500);
    return () => clearTimeout(timer);
  }, [config.debugUtility.previouslyOpened]);

  return (
    <div className="dashboard">
      <div className="dashboard__head">
        <div className="container dashboard__head-inner">
          <div>
            <h1 className="dashboard__title">Local Console</h1>
            <p className="font-size-large dashboard__subtitle">Configure your Quorvane Local tunnel here</p>
          </div>
          <Button
            id="debug-connectivity"
            text="Debug Connectivity"
            primary
            outline
            onClick={() => {
              setShowDebug(true);
              sendEventSilent({ name: 'DEBUG_URL_ACTION_CLICK' });
            }}
          />
        </div>
      </div>
      <div className="dashboard__band">
        <div className="container dashboard__sections">
          <LeftSection isConfigError={isConfigError} />
          <RightSection isConfigError={isConfigError} />
        </div>
      </div>
      <DebugUtilityContainer
        show={showDebug}
        onCancel={() => {
          setShowDebug(false);
          sendEventSilent({ name: 'DEBUG_URL_POPUP_CLOSE_CLICK' });
        }}
      />
    </div>
  );
}
