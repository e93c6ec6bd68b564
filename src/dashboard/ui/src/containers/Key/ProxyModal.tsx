import { useEffect, useMemo, useState } from 'react';
import Button from '../../components/atoms/Button';
import Icon from '../../components/atoms/Icon';
import FancyCheck from '../../components/atoms/Switch';
import { Actions, Content, Header, Portal } from '../../components/Velum/Modal';
import { INVALID_KEY_RESPONSE, LINKS, WEB_DOMAIN } from '../../constants';
import PacFileSubform from './PacFileSubform';
import ProxyHostPassSubform from './ProxyHostPassSubform';
import { type DialogValues, OVERRIDE_TEXTS, PROXY_MEMBERS, PROXY_TYPES, type ProxyMember, type ProxyType } from './types';

type Props = {
  show?: boolean;
  onCancel: () => void;
  onSubmit: (values: DialogValues, replacesHeldProxy: boolean) => void;
  // What the dialog would send now, and whether its proxy (or none) takes
  // the place of the one the client holds.
  updateParentState: (values: DialogValues, replacesHeldProxy: boolean) => void;
  // The client's proxy: the dialog starts with it. Its password is only
  // shown (`heldPassword`), never a value.
  initialConfigState?: DialogValues;
  heldPassword?: string;
  initialProxyType?: ProxyType;
  initialAdvancedConfigEnabled?: boolean;
  configPostFailureReason?: string | null;
  keyValid?: boolean;
  isRequesting?: boolean;
};

const NBSP = '\u00a0';
const NO_VALUES: DialogValues = {};

// The settings dialog. Its state lives as long as the key screen, also while
// the dialog is closed.
export default function ProxyModal({
  show = false,
  onCancel,
  onSubmit,
  updateParentState,
  initialConfigState = NO_VALUES,
  heldPassword,
  initialProxyType = 'Enter proxy host',
  initialAdvancedConfigEnabled = false,
  configPostFailureReason = null,
  keyValid = false,
  isRequesting = false,
}: Props) {
  const [proxyType, setProxyType] = useState<ProxyType>(initialProxyType);
  const [values, setValues] = useState<DialogValues>(initialConfigState);
  const [flagsText, setFlagsText] = useState('');
  const [flagsShown, setFlagsShown] = useState(initialAdvancedConfigEnabled);
  const [validity, setValidityOf] = useState<Partial<Record<ProxyType, boolean>>>({});
  const [showErrors, setShowErrors] = useState(false);
  const [submitted, setSubmitted] = useState(false);
  const [sslWarning, setSslWarning] = useState(false);

  const overrides = useMemo(() => OVERRIDE_TEXTS.filter((t) => flagsText.includes(t)), [flagsText]);
  const handedUp = useMemo<DialogValues>(
    () => (overrides.length === 0 ? values : values.cliArgs ? { cliArgs: values.cliArgs } : {}),
    [overrides, values],
  );

  // Left as it opened, the dialog keeps the client's proxy; any change of
  // the type or of a proxy value, or flags that name a proxy, replace it.
  const replacesHeldProxy =
    overrides.length > 0 ||
    proxyType !== initialProxyType ||
    PROXY_MEMBERS.some((m) => (values[m] ?? '') !== (initialConfigState[m] ?? ''));

  // The client keeps its password only for the same proxy and user.
  const keepsHeldPassword =
    values.proxyHost === initialConfigState.proxyHost && values.proxyUser === initialConfigState.proxyUser;

  useEffect(() => {
    updateParentState(handedUp, replacesHeldProxy);
  }, [handedUp, replacesHeldProxy, updateParentState]);

  // A new failure of the settings just submitted with a proxy: the proxy may
  // be inspecting the encrypted traffic.
  const [shownFailure, setShownFailure] = useState(configPostFailureReason);
  if (configPostFailureReason !== shownFailure) {
    setShownFailure(configPostFailureReason);
    const proxyConfigured = overrides.length > 0 || PROXY_MEMBERS.some((m) => !!values[m]);
    if (configPostFailureReason && configPostFailureReason !== INVALID_KEY_RESPONSE && submitted && proxyConfigured) {
      setSslWarning(true);
      setSubmitted(false);
    }
  }

  const updateConfigState = (member: ProxyMember) => (value?: string) =>
    setValues((v) => {
      const next = { ...v };
      if (value === undefined || value === '') delete next[member];
      else next[member] = value;
      return next;
    });

  const selectType = (t: ProxyType) => {
    setProxyType(t);
    setValues((v) => (v.cliArgs ? { cliArgs: v.cliArgs } : {}));
  };

  const setValidity = (t: ProxyType) => (ok: boolean) => setValidityOf((s) => (s[t] === ok ? s : { ...s, [t]: ok }));
  const subformInvalid = proxyType !== 'No proxy' && validity[proxyType] !== true;
  const connectDisabled = !keyValid || subformInvalid;

  return (
    <Portal isOpen={show} id="proxy-modal" autoFocus trapFocus={keyValid} onClose={onCancel} size="md" scrollBehavior="outside">
      <Header onClose={onCancel}>Settings</Header>
      <Content>
        <form
          className="proxy-modal"
          onSubmit={(e) => {
            e.preventDefault();
          }}
        >
          {sslWarning && (
            <div className="ssl-warning" role="alert">
              <Icon type="error" width={16.67} />
              <div>
                <div className="ssl-warning__title">Could not connect to Quorvane servers.</div>
                <p>
                  Looks like you have SSL inspection enabled, you can either bypass{NBSP}
                  <b>*.{WEB_DOMAIN}</b>
                  {NBSP}or disable SSL inspection entirely for Quorvane local to connect. Please contact your enterprise
                  network administrator for more details.
                  <br />
                  <br />
                  If the issue persists, please contact our{NBSP}
                  <a className="ssl-warning__link" href={LINKS.sslSupport} target="_blank" rel="noopener noreferrer">
                    support team
                  </a>
                  .
                </p>
              </div>
            </div>
          )}
          <fieldset className="proxy-modal__types">
            <legend className="proxy-modal__heading">Configure proxy settings</legend>
            <div className="proxy-modal__radios">
              {PROXY_TYPES.map((t) => (
                <label key={t} className="proxy-modal__radio">
                  <input type="radio" name="proxy-type" value={t} checked={proxyType === t} onChange={() => selectType(t)} />
                  {t}
                </label>
              ))}
            </div>
            {proxyType === 'Enter proxy host' && (
              <ProxyHostPassSubform
                updateConfigState={updateConfigState}
                configState={values}
                overriddenValues={overrides}
                validity={validity['Enter proxy host']}
                setValidity={setValidity('Enter proxy host')}
                ignorePristine={showErrors}
                shownPassword={keepsHeldPassword ? heldPassword : undefined}
              />
            )}
            {proxyType === 'Select PAC file' && (
              <PacFileSubform
                updateConfigState={updateConfigState}
                configState={values}
                overriddenValues={overrides}
                validity={validity['Select PAC file']}
                setValidity={setValidity('Select PAC file')}
              />
            )}
          </fieldset>
          <div className="proxy-modal__advanced">
            <div className="proxy-modal__heading">Advanced Configuration</div>
            <FancyCheck
              type="checkbox"
              name="advanced-config"
              id="advanced-config"
              label="Enable advanced flags"
              checked={flagsShown}
              onToggle={() => setFlagsShown((s) => !s)}
            />
            {flagsShown && (
              <textarea
                id="advanced-config-text"
                className="proxy-modal__flags"
                rows={2}
                placeholder="e.g. --force-local --force-proxy"
                aria-label="Advanced flags"
                value={flagsText}
                onChange={(e) => {
                  const text = e.target.value;
                  setFlagsText(text);
                  updateConfigState('cliArgs')(text);
                }}
              />
            )}
          </div>
        </form>
      </Content>
      <Actions position="end">
        <Button text="Cancel" outline primary onClick={onCancel} />
        <Button
          text="Connect"
          primary
          disabled={connectDisabled}
          loading={isRequesting}
          onDisabledClick={() => setShowErrors(true)}
          onClick={() => {
            setSubmitted(true);
            onSubmit(handedUp, replacesHeldProxy);
          }}
        />
      </Actions>
    </Portal>
  );
}
