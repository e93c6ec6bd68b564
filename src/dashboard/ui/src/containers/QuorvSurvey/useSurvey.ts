import { useCallback, useEffect, useRef, useState } from 'react';
import { sendEvent } from '../../lib/analytics';
import { browserFingerprint, whenIdle } from '../../lib/fingerprint';
import type { ConfigState, MeState } from '../../store/types';
import {
  type SubmissionRecord,
  askSurveyApi,
  dismissalRecord,
  drawShows,
  eligibility,
  markSubmitted,
  readRecord,
  submitSurvey,
  writeRecord,
} from './survey';

const track = (record: { name: string; [k: string]: unknown }) => {
  sendEvent(record).catch(() => {});
};

// Decides, on every settings-form answer, whether to show the satisfaction
// survey, and sends its answer.
export function useSurvey(_me: MeState, config: ConfigState) {
  const [isSurveyVisibleToUser, setIsSurveyVisibleToUser] = useState(false);
  const [uniqIdentifier, setUniqIdentifier] = useState('');
  const [authenticityToken, setAuthenticityToken] = useState('');
  const [isSurveyFormSubmitted, setSubmitted] = useState(false);
  const visible = useRef(false);
  const submitted = useRef(false);
  const asking = useRef(false);
  const abort = useRef(new AbortController());
  const data = config.parameters.data;
  // The answers that count are those that arrive while the dashboard shows:
  // one already in the store when it opens (the key screen's) is not one.
  const counted = useRef<unknown>(data);
  const { host } = config;
  const userId = data?.user?.userId;
  const groupId = data?.user?.groupId;
  const { source, version, platform } = data?.tunnelInfo ?? {};

  useEffect(() => {
    const controller = new AbortController();
    abort.current = controller;
    const cancel = whenIdle(() => setUniqIdentifier(browserFingerprint()));
    return () => {
      cancel();
      controller.abort();
    };
  }, []);

  const setVisible = useCallback((v: boolean) => {
    visible.current = v;
    setIsSurveyVisibleToUser(v);
  }, []);
  const updateFormSubmitStatus = useCallback((v: boolean) => {
    submitted.current = v;
    setSubmitted(v);
  }, []);

  useEffect(() => {
    if (!data?.user || !uniqIdentifier || counted.current === data) return;
    counted.current = data;
    const id = data.user.userId;
    const { store, ask } = eligibility(readRecord(id), { userId: id, fingerprint: uniqIdentifier, now: Date.now() });
    writeRecord(id, store);
    if (!ask || visible.current || asking.current) return;
    asking.current = true;
    askSurveyApi(host, uniqIdentifier, { signal: abort.current.signal })
      .then((decision) => {
        if (!decision || abort.current.signal.aborted || !drawShows(decision.probability)) return;
        setAuthenticityToken(decision.authenticityToken);
        setVisible(true);
        track({ name: 'NPS_SHOWN' });
      })
      .finally(() => {
        asking.current = false;
      });
    // Each form answer counts once, also when the fingerprint comes after it.
  }, [data, uniqIdentifier, host, setVisible]);

  const onFormSubmit = useCallback(
    async (record: SubmissionRecord) => {
      try {
        const answer = await submitSurvey(host, authenticityToken, record);
        if (answer?.status !== true) {
          console.error(answer?.msg);
          return;
        }
        markSubmitted(userId, uniqIdentifier, Date.now());
        track({ name: 'NPS_SUBMIT', rating: record.score, comment: record.message, source, version, platform });
      } catch (e) {
        console.error('Survey:', e);
      }
    },
    [host, authenticityToken, userId, uniqIdentifier, source, version, platform],
  );

  // The survey closed without an answer: quiet for 90 days.
  const dismissSurvey = useCallback(() => {
    setVisible(false);
    if (submitted.current || userId === undefined) return;
    writeRecord(userId, dismissalRecord(Date.now()));
    track({ name: 'NPS_SKIP' });
  }, [setVisible, userId]);

  return {
    isSurveyVisibleToUser,
    setIsSurveyVisibleToUser: setVisible,
    uniqIdentifier,
    authenticityToken,
    userId,
    groupId,
    source,
    version,
    platform,
    onFormSubmit,
    updateFormSubmitStatus,
    isSurveyFormSubmitted,
    dismissSurvey,
  };
}
