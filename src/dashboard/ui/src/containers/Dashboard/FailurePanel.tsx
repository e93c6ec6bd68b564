import { useState } from 'react';
import Button from '../../components/atoms/Button';
import Icon from '../../components/atoms/Icon';
import FancyCheck from '../../components/atoms/Switch';
import Tooltip from '../../components/Tooltip';
import { useConfig } from '../../hooks';
import { sendEventSilent } from '../../lib/analytics';
import { type DebugConfig, debugConfigFrom, hasProxy } from './debugUtility';

const InfoIcon = () => <Icon type="info" width={14} />;

type ToggleProps = {
  name: string;
  label: string;
  tooltip: string;
  checked: boolean;
  disabled?: boolean;
  note?: string;
  onToggle: () => void;
  className?: string;
};

export function ProxyToggleWithLabel({ name, label, tooltip, checked, disabled, note, onToggle, className }: ToggleProps) {
  return (
    <div className={['proxy-toggle', disabled && 'proxy-toggle--disabled', className].filter(Boolean).join(' ')}>
      <FancyCheck name={name} label={label} checked={checked} disabled={disabled} onToggle={onToggle} />
      <Tooltip text={tooltip} TriggerComp={InfoIcon} disabled={disabled} className="proxy-toggle__info" />
      {note && <span className="proxy-toggle__note">{note}</span>}
    </div>
  );
}

type Panel = 'choicePanel' | 'notSurePanel' | 'configPanel';

type Props = {
  debugURL: string;
  debugConfig: DebugConfig;
  onDebugConfigChange: (c: DebugConfig) => void;
  currentConfig: Record<string, unknown> | null;
  appMode: boolean;
};

// Asks whether the user's site sits behind a proxy, firewall or VPN, and
// lets them switch Force Local and Force Proxy for the next try.
export default function FailurePanel({ debugURL, debugConfig, onDebugConfigChange, currentConfig, appMode }: Props) {
  const { config, postConfig } = useConfig();
  const [panel, setPanel] = useState<Panel>('choicePanel');
  const [values, setValues] = useState<DebugConfig>(debugConfig);
  // From a press of Apply Settings until its request has ended.
  const [applying, setApplying] = useState(false);

  const change = (next: DebugConfig) => {
    setValues(next);
    onDebugConfigChange(next);
  };

  if (panel === 'choicePanel') {
    return (
      <div className="failure-panel failure-panel--centred">
        <p>Is your website/application behind any restrictions such as proxies, firewalls or VPNs?</p>
        <div className="failure-panel__buttons">
          <Button
            text="I'm not sure"
            regular
            grey
            outline
            onClick={() => {
              setPanel('notSurePanel');
              sendEventSilent({ name: 'DEBUG_URL_FAILURE_PANEL_NOT_SURE', debugURL, debugConfig });
            }}
          />
          <Button text="Yes" regular primary onClick={() => setPanel('configPanel')} />
        </div>
      </div>
    );
  }
  if (panel === 'notSurePanel') {
    return (
      <div className="failure-panel failure-panel--centred">
        <p>
          Please reach out to your internal network admins to get these details or reach out to Quorvane support in case
          you need further assistance.
        </p>
        <div className="failure-panel__buttons">
          <Button text="Back" regular primary onClick={() => setPanel('choicePanel')} />
        </div>
      </div>
    );
  }
  if (panel !== 'configPanel') throw new Error('Invalid state');

  const proxy = hasProxy(currentConfig);
  const running = currentConfig ? debugConfigFrom(currentConfig) : null;
  const unchanged = !running || (running.forceLocal === values.forceLocal && running.forceProxy === values.forceProxy);
  const busy = applying && config.post.status === 'pending';

  const apply = () => {
    if (!currentConfig || !running) return;
    setApplying(true);
    const newSettings = { ...values };
    // The key and the proxy password go as the client showed them, which
    // leaves them out: the client keeps its own.
    postConfig({ ...currentConfig, forceLocal: values.forceLocal, forceProxy: values.forceProxy }, appMode).then((applied) => {
      setApplying(false);
      if (applied) sendEventSilent({ name: 'DEBUG_URL_APPLY_SETTINGS', oldSettings: running, newSettings });
    });
  };

  return (
    <div className="failure-panel">
      <p>Configure the parameters below and try again.</p>
      <div className="failure-panel__switches">
        <ProxyToggleWithLabel
          name="debugForceLocal"
          label="Force Local"
          tooltip="Force all traffic through your systems"
          checked={values.forceLocal}
          onToggle={() => change({ ...values, forceLocal: !values.forceLocal })}
          className="failure-panel__force-local"
        />
        <ProxyToggleWithLabel
          name="debugForceProxy"
          label="Force Proxy"
          tooltip="Force all traffic through the configured proxy"
          checked={values.forceProxy}
          disabled={!proxy}
          note={proxy ? undefined : '(Proxy is not set up)'}
          onToggle={() => change({ ...values, forceProxy: !values.forceProxy })}
        />
      </div>
      <Button
        text="Apply Settings"
        regular
        primary={!unchanged}
        grey={unchanged}
        disabled={unchanged || busy}
        loading={busy}
        onClick={apply}
      />
    </div>
  );
}
