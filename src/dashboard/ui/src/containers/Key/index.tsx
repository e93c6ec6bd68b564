import { useCallback, useEffect, useRef, useState } from 'react';
import heroImage from '../../assets/images/hero-3x.jpg';
import Icon from '../../components/atoms/Icon';
import ValidatedInput from '../../components/atoms/Input/ValidatedInput';
import { INVALID_KEY_RESPONSE, LINKS } from '../../constants';
import { useAuth, useConfig, useUI } from '../../hooks';
import { sendEventSilent } from '../../lib/analytics';
import { beaconOnExit } from '../../lib/pageExit';
import { readStoredConfig } from '../../lib/storedConfig';
import { accessKeySchema } from '../../lib/validation';
import type { Failure, NormalizedParams } from '../../store/types';
import { isAppIdentifier, isShownSecret, isValidKey } from '../../utils';
import ConnectionFailurePanel from './ConnectionFailurePanel';
import ProxyModal from './ProxyModal';
import StaticPanel from './StaticPanel';
import type { DialogValues } from './types';
import './style.css';

const linkEvent = (name: string) => () => sendEventSilent({ name });

// Item name -> value of the form. The client shows its key and passwords only
// in their shown forms, which are no values: the key is what the user types.
function keyStateOf(form: NormalizedParams): Record<string, unknown> {
  const state: Record<string, unknown> = {};
  for (const item of form.response) {
    if (item.name !== 'key' && !isShownSecret(item.value)) state[item.name] = item.value;
  }
  return state;
}

// Whether the client holds a key (its form shows one).
const holdsKey = (form: NormalizedParams) => !!form.response.find((i) => i.name === 'key')?.value;

export default function Key() {
  const { config, getParameters, postConfig } = useConfig();
  const { getAuthStatus } = useAuth();
  const { showToast } = useUI();
  const [keyValid, setKeyValid] = useState(true);
  const [inputFailed, setInputFailed] = useState(false);
  const [helpBox, setHelpBox] = useState(false);
  const [dialogOpen, setDialogOpen] = useState(false);
  const [dialogValues, setDialogValues] = useState<DialogValues>({});
  const [failurePanel, setFailurePanel] = useState(false);
  const applied = useRef(false);

  const { parameters, post } = config;
  const appMode = isAppIdentifier(parameters.data?.user?.localIdentifier);
  const toast = useCallback((text: string) => showToast(text, 'danger'), [showToast]);
  const failureReason = post.error ? post.error.message : null;
  const posting = post.status === 'pending';

  useEffect(() => {
    sendEventSilent({ name: 'PAGE_HIT', value: 'KEY' });
    beaconOnExit({ name: 'PAGE_EXIT', value: 'KEY' });
    getParameters('proxy');
  }, [getParameters]);

  // The key and settings start again from each form answer.
  const form = parameters.isFetching ? null : parameters.data;
  const [shownForm, setShownForm] = useState<NormalizedParams | null>(null);
  const [keyState, setKeyState] = useState<Record<string, unknown>>({});
  if (form !== shownForm) {
    setShownForm(form);
    if (form) setKeyState(keyStateOf(form));
  }

  useEffect(() => {
    if (!form) return;
    // In app mode the preferences kept after the last successful connection
    // are applied again, with the key the client holds: sent without one, it
    // keeps its own (the browser never stores a key).
    const stored = appMode ? readStoredConfig() : undefined;
    if (stored && holdsKey(form) && !applied.current) {
      applied.current = true;
      postConfig({ ...stored, authenticationSource: 'browser-persistence' }, true);
      sendEventSilent({ name: 'PERSISTENCE_CONFIG_LOADED' });
    }
  }, [form, appMode, postConfig]);

  // A failed configure request marks the key input; one that the key did not
  // cause also offers help and the proxy question.
  const [shownFailure, setShownFailure] = useState<Failure | null>(null);
  if (post.error !== shownFailure) {
    setShownFailure(post.error);
    if (post.error) {
      if (post.error.message !== INVALID_KEY_RESPONSE) {
        setHelpBox(true);
        setFailurePanel(true);
      }
      setInputFailed(true);
    } else {
      setFailurePanel(false);
    }
  }
  useEffect(() => {
    if (post.error) toast(post.error.message);
  }, [post.error, toast]);

  useEffect(() => {
    if (post.status === 'succeeded') getAuthStatus();
  }, [post.status, getAuthStatus]);

  const connect = (values: DialogValues = {}) => {
    postConfig({ key: keyState.key, ...values, ...dialogValues }, appMode);
  };

  const openSettings = () => {
    if (keyValid) setDialogOpen(true);
    else toast('Please add the key to access advanced settings');
  };

  return (
    <div className="key-screen container">
      <div className="key-screen__form">
        <h1 className="key-screen__title">Welcome to Quorvane Local</h1>
        <p className="key-screen__subtitle">Get started by entering your access key below</p>
        <form
          className="key-screen__key"
          onSubmit={(e) => {
            e.preventDefault();
            if (!isValidKey(typeof keyState.key === 'string' ? keyState.key : undefined)) {
              toast(INVALID_KEY_RESPONSE);
              return;
            }
            connect();
            sendEventSilent({ name: 'KEY_FORM_SUBMIT_CLICK' });
          }}
        >
          <ValidatedInput
            id="access-key-input"
            name="Access Key"
            placeholder="Access Key"
            schema={accessKeySchema}
            big
            hideLabel
            setValue={(value) => setKeyState((s) => ({ ...s, key: value }))}
            setValidity={setKeyValid}
            extraProps={{ withBtn: true, btnText: 'Connect', isBusy: posting && !dialogOpen, danger: inputFailed, block: true }}
          />
        </form>
        <div className="key-screen__links">
          <button type="button" className={['key-screen__settings', !keyValid && 'is-inactive'].filter(Boolean).join(' ')} onClick={openSettings}>
            <Icon type={keyValid ? 'cog' : 'cog-grey'} width={15} />
            <span>Settings</span>
          </button>
          <span>
            Don’t have your key?{' '}
            <a className="link" href={LINKS.accounts} target="_blank" rel="noopener noreferrer" onClick={linkEvent('KEY_SCREEN_ACCOUNTS_LINK_CLICK')}>
              Click Here
            </a>
          </span>
        </div>
        {helpBox && (
          <div className="note-box">
            <Icon type="alert" width={20} />
            <span>
              Need help connecting to Local?{' '}
              <a className="link" href={LINKS.keyConfigGuide} target="_blank" rel="noopener noreferrer" onClick={linkEvent('KEY_SCREEN_CONFIG_GUIDE_LINK_CLICK')}>
                View configuration guide
              </a>
            </span>
          </div>
        )}
        <StaticPanel configState={dialogValues} />
        {failurePanel && <ConnectionFailurePanel openProxyModal={() => setDialogOpen(true)} />}
        <p className="key-screen__footer font-weight-bold">
          Need further assistance? Contact our{' '}
          <a className="link" href={LINKS.support} target="_blank" rel="noopener noreferrer" onClick={linkEvent('KEY_SCREEN_SUPPORT_LINK_CLICK')}>
            support team
          </a>
        </p>
      </div>
      <div className="key-screen__hero">
        <img src={heroImage} alt="How local works" role="presentation" />
      </div>
      <ProxyModal
        show={dialogOpen}
        onCancel={() => setDialogOpen(false)}
        onSubmit={(values) => connect(values)}
        updateParentState={setDialogValues}
        initialProxyType="Enter proxy host"
        configPostFailureReason={failureReason}
        keyValid={keyValid}
        isRequesting={posting}
      />
    </div>
  );
}
