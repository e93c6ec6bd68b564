import { sendEvent } from '../../lib/analytics';
import { StateMachine } from '../../lib/fsm';

export type UploadState =
  | 'ready-for-input'
  | 'highlight-drop-zone'
  | 'highlight-drop-zone--prev-valid'
  | 'highlight-drop-zone--prev-invalid'
  | 'checking-file'
  | 'file-valid'
  | 'file-invalid';
export type UploadEvent = 'fileDraggedInZone' | 'fileDraggedOut' | 'fileDropped' | 'markValid' | 'markInvalid' | 'removeFile';

export const UPLOAD_TRANSITIONS: { name: UploadEvent; from: UploadState | UploadState[]; to: UploadState }[] = [
  { name: 'fileDraggedInZone', from: ['ready-for-input', 'highlight-drop-zone'], to: 'highlight-drop-zone' },
  { name: 'fileDraggedOut', from: 'highlight-drop-zone', to: 'ready-for-input' },
  { name: 'fileDropped', from: 'highlight-drop-zone', to: 'checking-file' },
  {
    name: 'fileDraggedInZone',
    from: ['file-valid', 'highlight-drop-zone--prev-valid'],
    to: 'highlight-drop-zone--prev-valid',
  },
  { name: 'fileDraggedOut', from: 'highlight-drop-zone--prev-valid', to: 'file-valid' },
  { name: 'fileDropped', from: 'highlight-drop-zone--prev-valid', to: 'checking-file' },
  {
    name: 'fileDraggedInZone',
    from: ['file-invalid', 'highlight-drop-zone--prev-invalid'],
    to: 'highlight-drop-zone--prev-invalid',
  },
  { name: 'fileDraggedOut', from: 'highlight-drop-zone--prev-invalid', to: 'file-invalid' },
  { name: 'fileDropped', from: 'highlight-drop-zone--prev-invalid', to: 'checking-file' },
  { name: 'markValid', from: 'checking-file', to: 'file-valid' },
  { name: 'markInvalid', from: 'checking-file', to: 'file-invalid' },
  { name: 'removeFile', from: ['file-valid', 'file-invalid'], to: 'ready-for-input' },
  { name: 'fileDropped', from: ['ready-for-input', 'checking-file', 'file-valid', 'file-invalid'], to: 'checking-file' },
];

export function createUploadMachine() {
  return new StateMachine<UploadState, UploadEvent>({
    init: 'ready-for-input',
    transitions: UPLOAD_TRANSITIONS,
    onInvalid: (failedTransition, history) => {
      console.error('PAC file upload: invalid transition', history, failedTransition);
      sendEvent({ name: 'PAC_FILE_UPLOAD_TRANSITION_FAILURE', history, failedTransition }).catch(() => {});
    },
  });
}

// One machine and one last file name for the whole page.
export const page = {
  machine: createUploadMachine(),
  lastPacFileName: null as string | null,
};
