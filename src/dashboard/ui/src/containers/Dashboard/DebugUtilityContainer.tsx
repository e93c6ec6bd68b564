import { useCallback, useEffect, useRef, useState } from 'react';
import { useConfig } from '../../hooks';
import { isAppIdentifier } from '../../utils';
import DebugUtilityModal from './DebugUtilityModal';
import { type AnswerView, type DebugConfig, FETCH_ERROR, debugConfigFrom, sendDebugRequest } from './debugUtility';

// Sends the dialog's URL by the route its debug configuration picks and
// keeps the last answer for as long as the dashboard screen is shown.
export default function DebugUtilityContainer({ show, onCancel }: { show: boolean; onCancel: () => void }) {
  const { config } = useConfig();
  const { parameters } = config;
  const current = !parameters.isFetching && !parameters.error ? parameters.currentConfig : null;
  const appMode = isAppIdentifier(parameters.data?.user?.localIdentifier);
  // The switches start from the running settings, and again whenever those change.
  const [shownConfig, setShownConfig] = useState(current);
  const [debugConfig, setDebugConfig] = useState<DebugConfig>(() =>
    current ? debugConfigFrom(current) : { forceLocal: false, forceProxy: false },
  );
  if (current !== shownConfig) {
    setShownConfig(current);
    if (current) setDebugConfig(debugConfigFrom(current));
  }
  const [answer, setAnswer] = useState<AnswerView | null>(null);
  const [fetchError, setFetchError] = useState<string | null>(null);
  const [busy, setBusy] = useState(false);
  const running = useRef(false);
  const mounted = useRef(true);

  useEffect(() => {
    mounted.current = true;
    return () => {
      mounted.current = false;
    };
  }, []);

  const onSubmit = useCallback(async (url: string, cfg: DebugConfig) => {
    if (running.current) return;
    running.current = true;
    setFetchError(null);
    setBusy(true);
    try {
      const view = await sendDebugRequest(url, cfg);
      if (mounted.current) setAnswer(view);
    } catch (e) {
      console.error(e);
      if (mounted.current) setFetchError(FETCH_ERROR);
    } finally {
      running.current = false;
      if (mounted.current) setBusy(false);
    }
  }, []);

  return (
    <DebugUtilityModal
      show={show}
      onCancel={onCancel}
      busy={busy}
      answer={answer}
      fetchError={fetchError}
      debugConfig={debugConfig}
      onDebugConfigChange={setDebugConfig}
      onSubmit={onSubmit}
      currentConfig={current}
      appMode={appMode}
    />
  );
}
