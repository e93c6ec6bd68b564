// The satisfaction survey's bookkeeping in this browser and its requests to
// the service's survey API. The visit count and the survey record stay in
// local storage; the API only ever receives the browser's fingerprint and,
// with an answer, the submission record.
import { form } from '../../constants';
import { sessionId } from '../../lib/analytics';
import { getStorage, setStorage } from '../../lib/localStorage';
import { getDateAfterDay } from '../../utils';

export const SURVEY_DAYS = 90;

export type SurveyRecord = {
  userId?: unknown;
  formId?: number;
  uniqIdentifier?: string;
  submissionDate?: '' | number;
  isSubmited?: boolean;
  count?: number | null;
  expireDate?: '' | number;
  skippedData?: number;
  isSkipped?: boolean;
};

export const recordKey = (userId: unknown) => `${userId}-${form.id}`;

// The record is kept as its JSON text, stored as a JSON string in turn.
export function readRecord(userId: unknown): SurveyRecord | undefined {
  const stored = getStorage<unknown>(recordKey(userId));
  let value = stored;
  if (typeof stored === 'string') {
    try {
      value = JSON.parse(stored);
    } catch {
      return undefined;
    }
  }
  return value && typeof value === 'object' && !Array.isArray(value) ? (value as SurveyRecord) : undefined;
}

export const writeRecord = (userId: unknown, record: SurveyRecord) => setStorage(recordKey(userId), JSON.stringify(record));

const newRecord = (userId: unknown, fingerprint: string): SurveyRecord => ({
  userId,
  formId: form.id,
  uniqIdentifier: fingerprint,
  submissionDate: '',
  isSubmited: false,
  count: 1,
  expireDate: '',
});

// One form answer seen: the record to store and whether to ask the survey
// API. A first visit only starts the count; from the third answer on the API
// is asked until an answer is accepted. A dismissal keeps it quiet for 90
// days (and its count starts again from nothing). An accepted answer keeps
// it quiet until its 90 days have passed; then counting starts afresh.
export function eligibility(
  record: SurveyRecord | undefined,
  { userId, fingerprint, now }: { userId: unknown; fingerprint: string; now: number },
): { store: SurveyRecord; ask: boolean } {
  if (!record) return { store: newRecord(userId, fingerprint), ask: false };
  const expired = typeof record.expireDate === 'number' && now > record.expireDate;
  if (record.submissionDate && expired) return { store: newRecord(userId, fingerprint), ask: false };
  let ask = false;
  if ((record.count ?? 0) >= 2 && !record.submissionDate) ask = !record.isSkipped || expired;
  const count = record.count === undefined ? null : (record.count ?? 0) + 1;
  return { store: { ...record, count }, ask };
}

export const dismissalRecord = (now: number): SurveyRecord => ({
  skippedData: now,
  isSkipped: true,
  expireDate: getDateAfterDay(now, SURVEY_DAYS),
});

export function markSubmitted(userId: unknown, fingerprint: string, now: number) {
  const record = readRecord(userId) ?? newRecord(userId, fingerprint);
  writeRecord(userId, { ...record, submissionDate: now, isSubmited: true, expireDate: getDateAfterDay(now, SURVEY_DAYS) });
}

// The reasons in the order they were checked, then the free text.
export const surveyMessage = (reasons: string[], text: string) =>
  [...reasons, ...(text.trim() ? [text] : [])].join(' | ');

export type SurveyContext = {
  uniqIdentifier: string;
  authenticityToken: string;
  userId: unknown;
  groupId: unknown;
  source?: string;
  version?: string;
  platform?: string;
};

export const submissionRecord = (c: SurveyContext, score: number, message: string) => ({
  uid: c.uniqIdentifier,
  score,
  authenticity_token: c.authenticityToken,
  user_id: c.userId,
  group_id: c.groupId,
  source: c.source,
  version: c.version,
  platform: c.platform,
  session_id: sessionId,
  client_time: Date.now(),
  message,
  product: 'local',
});
export type SubmissionRecord = ReturnType<typeof submissionRecord>;

// Requests to the survey API.
export const surveyBase = (host: string) => `https://${host}/survey/api/v1/${form.id}`;

export type Decision = { probability: number; authenticityToken: string };

// A pending decision is polled at most this often, waiting longer each time.
export const POLL_WAITS = [0, 1000, 2000, 4000, 8000, 16000];

type Io = { fetchImpl?: typeof fetch; wait?: (ms: number) => Promise<void>; signal?: AbortSignal };
const sleep = (ms: number) => new Promise<void>((ok) => setTimeout(ok, ms));

// Should the survey be shown? The decision, or null when the API says no,
// fails, or keeps its decision pending.
export async function askSurveyApi(host: string, uid: string, { fetchImpl = fetch, wait = sleep, signal }: Io = {}): Promise<Decision | null> {
  const query = `?uid=${encodeURIComponent(uid)}`;
  try {
    let res = await fetchImpl(`${surveyBase(host)}${query}`, { signal });
    for (let poll = 0; res.status === 202; poll += 1) {
      if (poll >= POLL_WAITS.length) {
        console.error('Survey: no decision after', POLL_WAITS.length, 'polls');
        return null;
      }
      if (POLL_WAITS[poll]) await wait(POLL_WAITS[poll]);
      if (signal?.aborted) return null;
      res = await fetchImpl(`${surveyBase(host)}/status${query}`, { signal });
    }
    if (res.status !== 200) return null;
    const body = (await res.json()) as { probability?: unknown; status?: unknown; authenticity_token?: unknown; msg?: unknown };
    if (body?.status !== true) {
      console.error(body?.msg);
      return null;
    }
    return { probability: Number(body.probability), authenticityToken: String(body.authenticity_token ?? '') };
  } catch (e) {
    if (!signal?.aborted) console.error('Survey:', e);
    return null;
  }
}

// Shown with the decision's probability, in percent.
export const drawShows = (probability: number, draw = Math.floor(Math.random() * 100)) => probability >= draw;

export async function submitSurvey(host: string, token: string, record: SubmissionRecord, fetchImpl: typeof fetch = fetch) {
  const res = await fetchImpl(`${surveyBase(host)}/submit`, {
    method: 'POST',
    headers: { 'X-CSRFToken': token, 'Content-Type': 'application/json' },
    body: JSON.stringify(record),
  });
  return (await res.json()) as { status?: unknown; msg?: unknown };
}
