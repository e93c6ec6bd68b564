import { useEffect, useEffectEvent, useRef, useState } from 'react';
import AlertBox from '../../components/AlertBox';
import Button from '../../components/atoms/Button';
import { useConfig, useMe, useUI } from '../../hooks';
import { sendEventSilent } from '../../lib/analytics';
import { beaconOnExit } from '../../lib/pageExit';
import QuorvSurvey from '../QuorvSurvey';
import { useSurvey } from '../QuorvSurvey/useSurvey';
import DebugUtilityContainer from './DebugUtilityContainer';
import LeftSection from './LeftSection';
import RightSection from './RightSection';
import './style.css';

export default function Dashboard({ isConfigError }: { isConfigError: boolean }) {
  const { config, checkAndSetDebugUtilityFirstOpen } = useConfig();
  const [showDebug, setShowDebug] = useState(false);
  const autoOpened = useRef(false);
  const { me } = useMe();
  const { ui, openAlert, closeAlert } = useUI();
  const survey = useSurvey(me, config);
  const surveyParent = useRef<HTMLDivElement>(null);

  // Once, when the screen is first shown, as it was shown then.
  const shown = useEffectEvent(() => {
    const value = isConfigError ? 'DASHBOARD_CONFIG_ERROR' : 'DASHBOARD';
    sendEventSilent({ name: 'PAGE_HIT', value });
    beaconOnExit({ name: 'PAGE_EXIT', value });
    checkAndSetDebugUtilityFirstOpen();
  });
  useEffect(() => {
    shown();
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

  // The survey opens in the alert box, and again when its answer was sent so
  // that the box holds the thanks.
  const { isSurveyVisibleToUser, isSurveyFormSubmitted } = survey;
  useEffect(() => {
    if (isSurveyVisibleToUser) openAlert({ kind: 'survey', title: 'Quorvane Survey', withIcon: false, withClose: true });
  }, [isSurveyVisibleToUser, isSurveyFormSubmitted, openAlert]);
  const closeSurvey = (withAlert: boolean) => {
    if (withAlert) closeAlert();
    survey.dismissSurvey();
  };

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
            disabled={ui.clientStopped}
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
      {ui.alert.kind === 'survey' && (
        <AlertBox
          isActive={ui.alert.isActive}
          title={ui.alert.title}
          withIcon={ui.alert.withIcon}
          iconType={ui.alert.iconType}
          withClose={ui.alert.withClose}
          onClose={() => closeSurvey(true)}
          content={
            <QuorvSurvey
              uniqIdentifier={survey.uniqIdentifier}
              authenticityToken={survey.authenticityToken}
              userId={survey.userId}
              groupId={survey.groupId}
              source={survey.source}
              version={survey.version}
              platform={survey.platform}
              onFormSubmit={survey.onFormSubmit}
              closeModal={closeSurvey}
              setIsFormSubmitted={survey.updateFormSubmitStatus}
              isFormSubmitted={isSurveyFormSubmitted}
              modalParentRef={surveyParent}
            />
          }
        />
      )}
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
