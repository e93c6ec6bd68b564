// A fake repeater that also answers the client's URL-fetch frames ({url,
// uuid} on ref 0) as the service would, with the URL-fetch signal: ref 17,
// a code field the client skips, the record's JSON text from byte 6, one
// byte per character.
//
// answerUrlFetch(request, conn) gives the record to send back (its `uuid` is
// the request's unless it names one), or nothing to leave the request
// unanswered; it may return a promise. Every frame the repeater records is
// looked at once, whichever transport carried it.
import { CODES, encodeFrame } from './frames.mjs';
import { FakeRepeater } from './repeater.mjs';

export class UrlFetchRepeater extends FakeRepeater {
  constructor({ answerUrlFetch, ...options } = {}) {
    super(options);
    this.answerUrlFetch = answerUrlFetch;
    this.urlFetches = [];
  }

  notify() {
    for (const conn of this.connections) {
      conn.urlFetchesSeen ??= 0;
      const fetches = conn.frames.filter((f) => f.ref === 0 && f.code === CODES.URL_FETCH);
      while (conn.urlFetchesSeen < fetches.length) this.answer(conn, fetches[conn.urlFetchesSeen++]);
    }
    super.notify();
  }

  async answer(conn, frame) {
    const request = JSON.parse(frame.payload.toString('utf8'));
    this.urlFetches.push(request);
    const record = await this.answerUrlFetch?.(request, conn);
    if (!record || conn.closed) return;
    const text = JSON.stringify({ uuid: request.uuid, ...record });
    conn.sendRaw(encodeFrame(CODES.URL_FETCH, 0, Buffer.from(text, 'latin1')));
  }
}
