// @vitest-environment jsdom
import { act, cleanup, fireEvent, render, renderHook, screen, waitFor } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { NPS_CHOICES } from '../constants';
import QuorvSurvey from '../containers/QuorvSurvey';
import {
  POLL_WAITS,
  type SurveyRecord,
  askSurveyApi,
  dismissalRecord,
  drawShows,
  eligibility,
  readRecord,
  surveyMessage,
  writeRecord,
} from '../containers/QuorvSurvey/survey';
import { useSurvey } from '../containers/QuorvSurvey/useSurvey';
import { initialConfig } from '../store/config';
import { initialMe } from '../store/me';
import type { ConfigState } from '../store/types';

const DAY = 86400000;
const NOW = 1765980000000;
const FP = '0123456789abcdef';
const json = (status: number, body: unknown) =>
  new Response(typeof body === 'string' ? body : JSON.stringify(body), { status, headers: { 'Content-Type': 'application/json' } });

beforeEach(() => {
  localStorage.clear();
  vi.spyOn(console, 'error').mockImplementation(() => {});
});
afterEach(() => {
  cleanup();
  vi.restoreAllMocks();
  vi.unstubAllGlobals();
});

describe('survey eligibility', () => {
  const fresh = { userId: 7, formId: 1, uniqIdentifier: FP, submissionDate: '', isSubmited: false, expireDate: '' } as const;
  const dismissed = dismissalRecord(NOW);
  const submitted = { ...fresh, count: 5, submissionDate: NOW, isSubmited: true, expireDate: NOW + 90 * DAY };
  it.each<[string, SurveyRecord | undefined, number, Partial<SurveyRecord>, boolean]>([
    ['first visit', undefined, NOW, { ...fresh, count: 1 }, false],
    ['second answer', { ...fresh, count: 1 }, NOW, { count: 2 }, false],
    ['third answer asks', { ...fresh, count: 2 }, NOW, { count: 3 }, true],
    ['and so does every later one', { ...fresh, count: 9 }, NOW, { count: 10 }, true],
    ['a fresh dismissal', dismissed, NOW + DAY, { isSkipped: true, count: null }, false],
    ['a dismissal counting again', { ...dismissed, count: null }, NOW + DAY, { count: 1 }, false],
    ['a dismissal within its 90 days', { ...dismissed, count: 2 }, NOW + 89 * DAY, { count: 3 }, false],
    ['a dismissal past its 90 days', { ...dismissed, count: 2 }, NOW + 91 * DAY, { count: 3, isSkipped: true }, true],
    ['an accepted answer', submitted, NOW + 30 * DAY, { count: 6, isSubmited: true }, false],
    ['an accepted answer past its 90 days starts afresh', submitted, NOW + 91 * DAY, { ...fresh, count: 1 }, false],
  ])('%s', (_, record, now, store, ask) => {
    const result = eligibility(record, { userId: 7, fingerprint: FP, now });
    expect(result.ask).toBe(ask);
    expect(result.store).toMatchObject(store);
  });

  it('keeps the record as JSON text under the user id and form id, and reads back only records', () => {
    writeRecord(7, { count: 2 });
    expect(localStorage.getItem('7-1')).toBe(JSON.stringify(JSON.stringify({ count: 2 })));
    expect(readRecord(7)).toEqual({ count: 2 });
    localStorage.setItem('7-1', JSON.stringify('not json'));
    expect(readRecord(7)).toBeUndefined();
    localStorage.setItem('7-1', '[1]');
    expect(readRecord(7)).toBeUndefined();
  });

  it('joins the reasons in the order they were checked, then the free text', () => {
    expect(surveyMessage([NPS_CHOICES[3], NPS_CHOICES[0]], 'slow DNS')).toBe(`${NPS_CHOICES[3]} | ${NPS_CHOICES[0]} | slow DNS`);
    expect(surveyMessage([], '  ')).toBe('');
  });

  it.each([
    [100, 99, true],
    [0, 0, true],
    [0, 1, false],
    [30, 30, true],
    [30, 31, false],
  ])('probability %i against draw %i shows: %s', (p, draw, shows) => {
    expect(drawShows(p, draw)).toBe(shows);
  });
});

describe('survey API', () => {
  const decision = { probability: 40, status: true, authenticity_token: 'csrf', msg: '' };
  function fakeFetch(...answers: Response[]) {
    const urls: string[] = [];
    const fetchImpl = vi.fn(async (url: string) => {
      urls.push(url);
      const next = answers.shift();
      if (!next) throw new Error('unexpected request');
      return next;
    }) as unknown as typeof fetch;
    return { urls, fetchImpl };
  }

  it('polls a pending decision, waiting longer each time', async () => {
    const { urls, fetchImpl } = fakeFetch(json(202, ''), json(202, ''), json(202, ''), json(200, decision));
    const waits: number[] = [];
    const d = await askSurveyApi('api.test', FP, { fetchImpl, wait: async (ms) => void waits.push(ms) });
    expect(d).toEqual({ probability: 40, authenticityToken: 'csrf' });
    expect(urls).toEqual([
      `https://api.test/survey/api/v1/1?uid=${FP}`,
      `https://api.test/survey/api/v1/1/status?uid=${FP}`,
      `https://api.test/survey/api/v1/1/status?uid=${FP}`,
      `https://api.test/survey/api/v1/1/status?uid=${FP}`,
    ]);
    expect(waits).toEqual([1000, 2000]);
  });

  it('gives up on a decision that stays pending', async () => {
    const { urls, fetchImpl } = fakeFetch(...Array.from({ length: 20 }, () => json(202, '')));
    const waits: number[] = [];
    expect(await askSurveyApi('api.test', FP, { fetchImpl, wait: async (ms) => void waits.push(ms) })).toBeNull();
    expect(urls).toHaveLength(1 + POLL_WAITS.length);
    expect(waits).toEqual(POLL_WAITS.filter(Boolean));
  });

  it.each([
    ['a refusal', json(200, { status: false, msg: 'not now' })],
    ['another status', json(500, { status: true, probability: 100 })],
    ['an answer that is not JSON', json(200, '<html>')],
  ])('shows nothing after %s', async (_, res) => {
    const { fetchImpl } = fakeFetch(res);
    expect(await askSurveyApi('api.test', FP, { fetchImpl })).toBeNull();
  });
});

describe('survey hook', () => {
  const form = (n: number): ConfigState => ({
    ...initialConfig,
    host: 'api.test',
    parameters: {
      isFetching: false,
      error: null,
      currentConfig: {},
      data: { response: [{ name: 'key', argument: 'Access Key', value: String(n) }], user: { userId: 7, groupId: 3 }, tunnelInfo: { source: 'binary', version: '8.9', platform: 'linux' } },
    },
  });

  it('asks on the third form answer, shows the survey, and keeps quiet after a dismissal', async () => {
    // The answer in the store when the dashboard opens came before it (to
    // the key screen) and does not count, however soon the fingerprint is
    // known.
    vi.stubGlobal('requestIdleCallback', (cb: () => void) => setTimeout(cb, 0));
    const requests: { url: string; init?: RequestInit }[] = [];
    vi.stubGlobal(
      'fetch',
      vi.fn(async (url: string, init?: RequestInit) => {
        requests.push({ url, init });
        if (url === '/send_event') return json(200, { status: true });
        return json(200, { probability: 100, status: true, authenticity_token: 'csrf' });
      }),
    );
    const where = requests.filter.bind(requests);
    const { result, rerender } = renderHook(({ config }) => useSurvey(initialMe, config), { initialProps: { config: form(0) } });
    await waitFor(() => expect(result.current.uniqIdentifier).toMatch(/^[0-9a-f]{16}$/));
    rerender({ config: form(1) });
    rerender({ config: form(2) });
    expect(where((r) => r.url.startsWith('https://')).length).toBe(0);
    rerender({ config: form(3) });
    await waitFor(() => expect(result.current.isSurveyVisibleToUser).toBe(true));
    expect(requests[0].url).toBe(`https://api.test/survey/api/v1/1?uid=${result.current.uniqIdentifier}`);
    expect(result.current.authenticityToken).toBe('csrf');
    const events = () => where((r) => r.url === '/send_event').map((r) => JSON.parse(String(r.init?.body)).name);
    await waitFor(() => expect(events()).toEqual(['NPS_SHOWN']));

    act(() => result.current.dismissSurvey());
    expect(result.current.isSurveyVisibleToUser).toBe(false);
    expect(readRecord(7)).toMatchObject({ isSkipped: true });
    await waitFor(() => expect(events()).toEqual(['NPS_SHOWN', 'NPS_SKIP']));
    for (const n of [4, 5, 6, 7]) rerender({ config: form(n) });
    expect(where((r) => r.url.startsWith('https://')).length).toBe(1);
  });
});

describe('survey form', () => {
  function renderSurvey() {
    const onFormSubmit = vi.fn();
    const closeModal = vi.fn();
    const events: string[] = [];
    vi.stubGlobal(
      'fetch',
      vi.fn(async (_url: string, init?: RequestInit) => {
        events.push(JSON.parse(String(init?.body)).name);
        return json(200, { status: true });
      }),
    );
    let submitted = false;
    const props = {
      uniqIdentifier: FP, authenticityToken: 'csrf', userId: 7, groupId: 3, source: 'binary', version: '8.9', platform: 'linux',
      onFormSubmit, closeModal, isFormSubmitted: false,
      setIsFormSubmitted: (v: boolean) => {
        submitted = v;
      },
    };
    const view = render(<QuorvSurvey {...props} />);
    const rerender = () => view.rerender(<QuorvSurvey {...props} isFormSubmitted={submitted} />);
    return { onFormSubmit, closeModal, events, rerender };
  }

  it('sends a rating of 9 at once and thanks', async () => {
    const s = renderSurvey();
    fireEvent.click(screen.getByRole('button', { name: '9' }));
    expect(s.onFormSubmit).toHaveBeenCalledWith(
      expect.objectContaining({ uid: FP, score: 9, authenticity_token: 'csrf', user_id: 7, group_id: 3, message: '', product: 'local' }),
    );
    s.rerender();
    expect(screen.getByText('Thank you for your response!')).toBeTruthy();
    await waitFor(() => expect(s.events).toEqual(['NPS_RATED']));
  });

  it('asks for reasons after a rating of 8, checks them on Submit, and sends them in checking order', () => {
    const s = renderSurvey();
    fireEvent.click(screen.getByRole('button', { name: '8' }));
    expect(screen.getByText("We're sorry to hear that. What went wrong?")).toBeTruthy();
    const error = screen.getByText('Please select atleast 1 option or write it out');
    expect(error.hidden).toBe(true);
    fireEvent.click(screen.getByRole('button', { name: 'Submit' }));
    expect(error.hidden).toBe(false);
    expect(s.onFormSubmit).not.toHaveBeenCalled();
    fireEvent.click(document.getElementById('fancy-check-nps-reason-4')!);
    fireEvent.click(document.getElementById('fancy-check-nps-reason-1')!);
    fireEvent.change(screen.getByPlaceholderText('Tell us how we can improve'), { target: { value: 'slow DNS' } });
    fireEvent.click(screen.getByRole('button', { name: 'Submit' }));
    expect(s.onFormSubmit.mock.calls[0][0]).toMatchObject({ score: 8, message: `${NPS_CHOICES[3]} | ${NPS_CHOICES[0]} | slow DNS` });
  });

  it('dismisses on Skip before a rating and sends what there is on Skip after one', () => {
    const s = renderSurvey();
    fireEvent.click(screen.getByRole('button', { name: 'Skip' }));
    expect(s.closeModal).toHaveBeenCalledWith(true);
    fireEvent.click(screen.getByRole('button', { name: '3' }));
    fireEvent.click(screen.getByRole('button', { name: 'Skip' }));
    expect(s.onFormSubmit.mock.calls[0][0]).toMatchObject({ score: 3, message: '' });
  });
});
