import { describe, expect, it, vi } from 'vitest';
import { StateMachine } from '../lib/fsm';
import { UPLOAD_TRANSITIONS, type UploadEvent, type UploadState } from '../containers/Key/pacMachine';

const machine = (init: UploadState, onInvalid = vi.fn()) =>
  new StateMachine<UploadState, UploadEvent>({ init, transitions: UPLOAD_TRANSITIONS, onInvalid });

describe('PAC upload machine', () => {
  it.each<[UploadState, UploadEvent, UploadState]>([
    ['ready-for-input', 'fileDraggedInZone', 'highlight-drop-zone'],
    ['highlight-drop-zone', 'fileDraggedInZone', 'highlight-drop-zone'],
    ['highlight-drop-zone', 'fileDraggedOut', 'ready-for-input'],
    ['highlight-drop-zone', 'fileDropped', 'checking-file'],
    ['file-valid', 'fileDraggedInZone', 'highlight-drop-zone--prev-valid'],
    ['highlight-drop-zone--prev-valid', 'fileDraggedOut', 'file-valid'],
    ['highlight-drop-zone--prev-valid', 'fileDropped', 'checking-file'],
    ['file-invalid', 'fileDraggedInZone', 'highlight-drop-zone--prev-invalid'],
    ['highlight-drop-zone--prev-invalid', 'fileDraggedOut', 'file-invalid'],
    ['checking-file', 'markValid', 'file-valid'],
    ['checking-file', 'markInvalid', 'file-invalid'],
    ['file-valid', 'removeFile', 'ready-for-input'],
    ['file-invalid', 'removeFile', 'ready-for-input'],
    ['ready-for-input', 'fileDropped', 'checking-file'],
    ['checking-file', 'fileDropped', 'checking-file'],
    ['file-invalid', 'fileDropped', 'checking-file'],
  ])('%s --%s--> %s', (from, event, to) => {
    const m = machine(from);
    expect(m.fire(event)).toBe(true);
    expect(m.state).toBe(to);
  });

  it('refuses what its state does not allow, reporting the history and the event', () => {
    const onInvalid = vi.fn();
    const m = machine('ready-for-input', onInvalid);
    m.fire('fileDropped');
    m.fire('markValid');
    expect(m.fire('markInvalid')).toBe(false);
    expect(m.fire('fileDraggedOut')).toBe(false);
    expect(m.state).toBe('file-valid');
    expect(onInvalid).toHaveBeenNthCalledWith(
      1,
      { action: 'markInvalid', curr: 'file-valid', from: 'file-valid', to: null },
      ['ready-for-input', 'checking-file', 'file-valid'],
    );
    expect(m.history).toEqual(['ready-for-input', 'checking-file', 'file-valid']);
  });

  it('tells its listeners of every move', () => {
    const m = machine('ready-for-input');
    const seen: string[] = [];
    const stop = m.subscribe((s) => seen.push(s));
    m.fire('fileDraggedInZone');
    m.fire('fileDraggedOut');
    stop();
    m.fire('fileDropped');
    expect(seen).toEqual(['highlight-drop-zone', 'ready-for-input']);
  });
});
