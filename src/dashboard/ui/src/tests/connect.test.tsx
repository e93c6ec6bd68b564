// @vitest-environment jsdom
import { beforeEach, describe, expect, it, vi } from 'vitest';
import { connect, isTrustedOrigin, readConnectRequest } from '../connect/connect';
import { noteParts } from '../containers/Dashboard/ExtraNote';
import { render } from '@testing-library/react';

describe('connect page', () => {
  it.each([
    ['https://www.quorvane.com', true],
    ['https://quorvane.com', true],
    ['https://app.eu.quorvane.com', true],
    ['https://live.quorvane-staging.com', true],
    ['http://localhost:45454', true],
    ['http://www.quorvane.com', false],
    ['https://evilquorvane.com', false],
    ['https://quorvane.com.evil.test', false],
    ['https://evil.test/?x=.quorvane.com', false],
    ['http://localhost:45454.evil.test', false],
    ['http://127.0.0.1:45454', false],
    ['null', false],
  ])('trusts %s: %s', (origin, trusted) => {
    expect(isTrustedOrigin(origin, ['quorvane.com', 'quorvane-staging.com'])).toBe(trusted);
  });

  it.each([
    [{ authToken: 'k', forceLocal: true }, { authToken: 'k', forceLocal: true }],
    [{ authToken: 'k', forceLocal: 'true' }, { authToken: 'k', forceLocal: 'true' }],
    [{ authToken: 'k' }, null],
    [{ authToken: '', forceLocal: true }, null],
    [{ authToken: ['k'], forceLocal: true }, null],
    [{ authToken: 'k', forceLocal: {} }, null],
    ['text', null],
    [null, null],
  ])('reads %j as %j', (data, expected) => {
    expect(readConnectRequest(data)).toEqual(expected);
  });

  beforeEach(() => localStorage.clear());

  it('sends the stored preferences with the key, stores them back without it and answers the state', async () => {
    localStorage.setItem('quorvane-local-config', JSON.stringify({ cliArgs: '--verbose', key: 'old', proxyPass: 'p' }));
    const fetchImpl = vi.fn(async () => new Response('{"status":true}', { status: 200 }));
    const reply = vi.fn();
    await connect({ authToken: 'KEY', forceLocal: true }, reply, fetchImpl as never);
    const [url, init] = fetchImpl.mock.calls[0] as unknown as [string, RequestInit];
    expect(url).toBe('http://localhost:45454/configure');
    expect(JSON.parse(String(init.body))).toEqual({
      cliArgs: '--verbose',
      key: 'KEY',
      proxyPass: 'p',
      authenticationSource: 'iframe-persistence',
      forceLocal: true,
    });
    expect(JSON.parse(localStorage.getItem('quorvane-local-config')!)).toEqual({
      cliArgs: '--verbose',
      authenticationSource: 'iframe-persistence',
      forceLocal: true,
    });
    expect(reply).toHaveBeenCalledWith('{"status":true}');
  });

  it.each([
    ['a refusal', async () => new Response('{"status":false,"msg":"x"}', { status: 400, statusText: 'Bad Request' })],
    ['an unreachable server', async () => Promise.reject(new TypeError('Failed to fetch'))],
  ])('answers {"status":false} to %s and stores nothing', async (_, impl) => {
    vi.spyOn(console, 'error').mockImplementation(() => {});
    const reply = vi.fn();
    await connect({ authToken: 'KEY', forceLocal: false }, reply, vi.fn(impl) as never);
    expect(reply).toHaveBeenCalledWith('{"status":false}');
    expect(localStorage.getItem('quorvane-local-config')).toBeNull();
  });
});

describe('folder-testing note', () => {
  it('is drawn as text and a web link, never as markup', () => {
    const note = "Folder test by visiting <a href='http://site.qv.test'>site.qv.test</a><img src=x onerror=alert(1)><a href='javascript:alert(1)'>bad</a>";
    const { container } = render(<div>{noteParts(note)}</div>);
    expect(container.querySelector('img')).toBeNull();
    const links = container.querySelectorAll('a');
    expect(links).toHaveLength(1);
    expect(links[0].getAttribute('href')).toBe('http://site.qv.test/');
    expect(links[0].getAttribute('rel')).toBe('noopener noreferrer');
    expect(container.textContent).toBe('Folder test by visiting site.qv.testbad');
  });
});
