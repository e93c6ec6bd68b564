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
import MessageBox from '../../components/MessageBox';
import type { ConnectionState, NormalizedParams } from '../../store/types';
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

// The proxy the client holds, as the settings dialog starts with it: host,
// port and user as values, the password only as the client shows it.
function heldProxyOf(form: NormalizedParams): { values: DialogValues; shownPassword?: string } {
  const values: DialogValues = {};
  let shownPassword: string | undefined;
  for (const item of form.response) {
    const value = item.value === undefined || item.value === null ? '' : String(item.value);
    if (!value) continue;
    if (item.name === 'proxyPass') shownPassword = value;
    else if (item.name === 'proxyHost' || item.name === 'proxyPort' || item.name === 'proxyUser') values[item.name] = value;
  }
  return { values, shownPassword };
}

// Whether the client holds a key (its form shows one).
const holdsKey = (form: NormalizedParams) => !!form.response.find((i) => i.name === 'key')?.value;

// The words of the connection state that say where the client stands; any
// other is why its own session failed.
const STATE_WORDS = ['connected', 'disconnected', 'connecting', 'You disconnected'];
function sessionFailure(state: ConnectionState | null): string | null {
  if (!state || state.status === true || !state.msg || STATE_WORDS.includes(state.msg)) return null;
  return state.qvErrorCode ? `[CONN_FAIL:${state.qvErrorCode}] ${state.msg}` : state.msg;
}
// A failure that the key alone caused needs no help with the network.
const needsHelp = (message: string | null) => !!message && message !== INVALID_KEY_RESPONSE;

export default function Key() {
  const { config, getParameters, postConfig } = useConfig();
  const { auth, getAuthStatus } = useAuth();
  const { showToast } = useUI();
  // Why the client's own session failed, when it did: said as a failed
  // connect from this page would be, until the page makes a request itself.
  const [startFailure] = useState(() => sessionFailure(auth.status.data));
  const [keyValid, setKeyValid] = useState(true);
  const [inputFailed, setInputFailed] = useState(!!startFailure);
  const [helpBox, setHelpBox] = useState(needsHelp(startFailure));
  const [dialogOpen, setDialogOpen] = useState(false);
  const [dialogValues, setDialogValues] = useState<DialogValues>({});
  const [dialogReplacesProxy, setDialogReplacesProxy] = useState(false);
  const [failurePanel, setFailurePanel] = useState(needsHelp(startFailure));
  const applied = useRef(false);

  const { parameters, post } = config;
  const appMode = isAppIdentifier(parameters.data?.user?.localIdentifier);
  const toast = useCallback((text: string) => showToast(text, 'danger'), [showToast]);
  const failureReason = post.error ? post.error.message : post.status === 'idle' ? startFailure : null;
  const posting = post.status === 'pending';

  useEffect(() => {
    sendEventSilent({ name: 'PAGE_HIT', value: 'KEY' });
    beaconOnExit({ name: 'PAGE_EXIT', value: 'KEY' });
    getParameters('proxy');
  }, [getParameters]);
  useEffect(() => {
    if (startFailure) toast(startFailure);
  }, [startFailure, toast]);

  // The key and settings start again from each form answer.
  const form = parameters.isFetching ? null : parameters.data;
  const [shownForm, setShownForm] = useState<NormalizedParams | null>(null);
  const [keyState, setKeyState] = useState<Record<string, unknown>>({});
  // The settings dialog is made once the client's proxy is known, and then
  // lasts as long as the screen.
  const [heldProxy, setHeldProxy] = useState<ReturnType<typeof heldProxyOf> | null>(null);
  if (form !== shownForm) {
    setShownForm(form);
    if (form) setKeyState(keyStateOf(form));
    if (form && !heldProxy) setHeldProxy(heldProxyOf(form));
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
  const [seenPost, setSeenPost] = useState(post);
  if (post !== seenPost) {
    setSeenPost(post);
    if (post.error) {
      if (needsHelp(post.error.message)) {
        setHelpBox(true);
        setFailurePanel(true);
      }
      setInputFailed(true);
    } else if (post.status === 'pending') {
      setFailurePanel(false);
    }
  }
  useEffect(() => {
    if (post.error) toast(post.error.message);
  }, [post.error, toast]);

  useEffect(() => {
    if (post.status === 'succeeded') getAuthStatus();
  }, [post.status, getAuthStatus]);

  const updateDialog = useCallback((values: DialogValues, replacesHeldProxy: boolean) => {
    setDialogValues(values);
    setDialogReplacesProxy(replacesHeldProxy);
  }, []);

  // The key and what the dialog changed, over everything else the client
  // holds.
  const connect = (values: DialogValues = dialogValues, replaceProxy = dialogReplacesProxy) => {
    postConfig({ key: keyState.key, ...values }, appMode, { replaceProxy });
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
        {failureReason && <MessageBox danger text={failureReason} className="key-screen__failure" />}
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
      {heldProxy && (
        <ProxyModal
          show={dialogOpen}
          onCancel={() => setDialogOpen(false)}
          onSubmit={(values, replacesHeldProxy) => connect(values, replacesHeldProxy)}
          updateParentState={updateDialog}
          initialConfigState={heldProxy.values}
          heldPassword={heldProxy.shownPassword}
          initialProxyType="Enter proxy host"
          configPostFailureReason={failureReason}
          keyValid={keyValid}
          isRequesting={posting}
        />
      )}
    </div>
  );
}
