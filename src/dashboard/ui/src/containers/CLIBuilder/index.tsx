import { useMemo } from 'react';
import ClipboardCopy from '../../components/ClipboardCopy';
import { useConfig, useUI } from '../../hooks';
import { sendEvent } from '../../lib/analytics';
import { builderFor } from './builder';
import './style.css';

// The command that replicates the running tunnel from a terminal. The screen
// shows it with the key and passwords masked; the copy button copies it whole.
export default function CLIBuilder() {
  const { config } = useConfig();
  const { showToast } = useUI();
  const items = config.parameters.data?.response;
  const localIdentifier = config.parameters.data?.user?.localIdentifier ?? '';
  const { text, masked } = useMemo(() => {
    const appVersion = typeof navigator === 'undefined' ? '' : navigator.appVersion;
    const builder = builderFor(appVersion, items ?? [], String(localIdentifier));
    return { text: builder.generateCommandLine(), masked: builder.generateMaskedCommandLine() };
  }, [items, localIdentifier]);
  if (!items) return null;
  return (
    <div className="cli-builder">
      <p className="font-size-small cli-builder__title">Copy and run this command to replicate this tunnel from the command line:</p>
      <ClipboardCopy
        text={text}
        maskedText={masked}
        onCopy={() => {
          showToast('Command Copied', 'success');
          sendEvent({ name: 'CLI_COMMAND_COPY_CLICK' }).catch(() => {});
        }}
      />
    </div>
  );
}
