import { useMemo } from 'react';
import { fetchCommandLine, toFailure } from '../../api';
import ClipboardCopy from '../../components/ClipboardCopy';
import { TEXTS } from '../../constants';
import { useConfig, useUI } from '../../hooks';
import { sendEvent } from '../../lib/analytics';
import { WindowsCmdBuilder, builderFor } from './builder';
import './style.css';

// The command that replicates the running tunnel from a terminal. The screen
// shows it with the key and passwords masked, as the client shows them; the
// copy button asks the client for the whole command at that moment and puts
// it on the clipboard, so the page never holds it.
export default function CLIBuilder({ disabled = false }: { disabled?: boolean }) {
  const { config } = useConfig();
  const { showToast } = useUI();
  const items = config.parameters.data?.response;
  const localIdentifier = config.parameters.data?.user?.localIdentifier ?? '';
  const { masked, shell } = useMemo(() => {
    const appVersion = typeof navigator === 'undefined' ? '' : navigator.appVersion;
    const builder = builderFor(appVersion, items ?? [], String(localIdentifier));
    return { masked: builder.generateMaskedCommandLine(), shell: builder instanceof WindowsCmdBuilder ? 'windows' : 'posix' } as const;
  }, [items, localIdentifier]);
  if (!items) return null;
  return (
    <div className="cli-builder">
      <p className="font-size-small cli-builder__title">Copy and run this command to replicate this tunnel from the command line:</p>
      <ClipboardCopy
        disabled={disabled}
        text={() => fetchCommandLine(shell)}
        maskedText={masked}
        onCopyFailed={(e) => showToast(`${TEXTS.copyFailed} ${toFailure(e).message}`, 'danger')}
        onCopy={() => {
          showToast('Command Copied', 'success');
          sendEvent({ name: 'CLI_COMMAND_COPY_CLICK' }).catch(() => {});
        }}
      />
    </div>
  );
}
