import { type DragEvent, useEffect, useEffectEvent, useRef, useState } from 'react';
import Icon from '../../components/atoms/Icon';
import { page, type UploadState } from './pacMachine';
import { type DialogValues, OVERRIDDEN_MESSAGE, type ProxyMember } from './types';

type Props = {
  updateConfigState: (member: ProxyMember) => (value?: string) => void;
  configState: DialogValues;
  overriddenValues: string[];
  validity?: boolean;
  setValidity: (valid: boolean) => void;
};

const HIGHLIGHT: UploadState[] = ['highlight-drop-zone', 'highlight-drop-zone--prev-valid', 'highlight-drop-zone--prev-invalid'];

export default function PacFileSubform({ updateConfigState, configState, overriddenValues, setValidity }: Props) {
  const loaded = !!configState.pacFileData;
  const [shown, setShown] = useState<UploadState>(loaded ? 'file-valid' : 'ready-for-input');
  const [name, setName] = useState<string>(loaded ? (page.lastPacFileName ?? 'Cached PAC File') : '');
  const [message, setMessage] = useState('');
  const [refused, setRefused] = useState(false);
  const chooser = useRef<HTMLInputElement>(null);
  const setPacData = updateConfigState('pacFileData');
  const overridden = overriddenValues.length > 0;

  useEffect(() => page.machine.subscribe(setShown), []);
  // The dialog hears of a change of the zone's state.
  const reportValidity = useEffectEvent((valid: boolean) => setValidity(valid));
  useEffect(() => {
    reportValidity(shown === 'file-valid');
  }, [shown]);

  const take = (files: File[]) => {
    page.machine.fire('fileDropped');
    if (files.length === 0) {
      setPacData(undefined);
      return;
    }
    const tooMany = files.length > 1;
    const wrongType = files.some((f) => !f.name.toLowerCase().endsWith('.pac'));
    if (tooMany || wrongType) {
      page.lastPacFileName = null;
      setName(files.map((f) => f.name).join(', '));
      setMessage(tooMany ? 'Please select only one file' : 'Please select a .pac file');
      setRefused(true);
      setPacData(undefined);
      page.machine.fire('markInvalid');
      return;
    }
    const [file] = files;
    page.lastPacFileName = file.name;
    setName(file.name);
    setRefused(false);
    const reader = new FileReader();
    reader.onload = () => setPacData(String(reader.result));
    reader.onerror = () => {
      console.error(`Failed to read file ${file.name} due to ${reader.error}`);
      setPacData(undefined);
    };
    reader.readAsDataURL(file);
    page.machine.fire('markValid');
  };

  const remove = () => {
    page.lastPacFileName = null;
    setName('');
    setRefused(false);
    setPacData(undefined);
    page.machine.fire('removeFile');
  };

  const drag = (event: 'fileDraggedInZone' | 'fileDraggedOut') => (e: DragEvent<HTMLDivElement>) => {
    e.preventDefault();
    e.stopPropagation();
    // Moving between the zone's own elements neither enters nor leaves it.
    if (e.relatedTarget instanceof Node && e.currentTarget.contains(e.relatedTarget)) return;
    page.machine.fire(event);
  };

  if (overridden) {
    return (
      <div className="pac-zone pac-zone--invalid">
        <Icon type="attachment-red" width={17} />
        <span>{OVERRIDDEN_MESSAGE}</span>
      </div>
    );
  }

  const open = () => chooser.current?.click();
  let icon = 'attachment-blue';
  let zoneClass = 'pac-zone--ready';
  let content;
  if (HIGHLIGHT.includes(shown)) {
    zoneClass = 'pac-zone--highlight';
    content = <span>Drop your file here</span>;
  } else if (shown === 'checking-file' || shown === 'file-valid') {
    icon = 'attachment-grey';
    zoneClass = 'pac-zone--file';
    content = <span className="pac-zone__name">{name}</span>;
  } else if (shown === 'file-invalid') {
    icon = 'attachment-red';
    zoneClass = 'pac-zone--invalid';
    content =
      refused && name ? (
        <span className="pac-zone__name">
          <b>Can not process: </b>
          {name}
          <br />
          {message}
        </span>
      ) : (
        <b>Please Select a File</b>
      );
  } else {
    content = (
      <span>
        <span className="link">Browse</span>
        {'\u00a0 or drop your PAC file'}
      </span>
    );
  }
  const withRemove = shown === 'checking-file' || shown === 'file-valid' || shown === 'file-invalid';

  return (
    <div
      className={`pac-zone ${zoneClass}`}
      role="button"
      tabIndex={0}
      aria-label="Select PAC file"
      onClick={open}
      onKeyDown={(e) => {
        if (e.target === e.currentTarget && (e.key === 'Enter' || e.key === ' ')) {
          e.preventDefault();
          open();
        }
      }}
      onDragEnter={drag('fileDraggedInZone')}
      onDragLeave={drag('fileDraggedOut')}
      onDragOver={(e) => {
        e.preventDefault();
        e.stopPropagation();
      }}
      onDrop={(e) => {
        e.preventDefault();
        e.stopPropagation();
        take(Array.from(e.dataTransfer.files));
      }}
    >
      <input
        ref={chooser}
        type="file"
        hidden
        accept=".pac"
        onChange={(e) => {
          take(Array.from(e.target.files ?? []));
          e.target.value = '';
        }}
      />
      <Icon type={icon} width={17} />
      {content}
      {withRemove && (
        <button
          type="button"
          className="pac-zone__remove link"
          onClick={(e) => {
            e.stopPropagation();
            remove();
          }}
        >
          Remove
        </button>
      )}
    </div>
  );
}
