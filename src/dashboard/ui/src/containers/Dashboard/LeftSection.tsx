import { type KeyboardEvent, useEffect, useMemo, useRef, useState } from 'react';
import Button from '../../components/atoms/Button';
import Icon from '../../components/atoms/Icon';
import Input from '../../components/atoms/Input';
import FancyCheck from '../../components/atoms/Switch';
import MessageBox from '../../components/MessageBox';
import Tooltip from '../../components/Tooltip';
import { INVALID_KEY_RESPONSE, LINKS } from '../../constants';
import { useAuth, useConfig, useUI } from '../../hooks';
import { sendEvent } from '../../lib/analytics';
import type { FieldInput, FormItem } from '../../store/types';
import { eventName, isAppIdentifier } from '../../utils';
import CLIBuilder from '../CLIBuilder';
import ExtraNote from './ExtraNote';

type Values = Record<string, unknown>;

// The items whose values the client shows only in their shown forms: their
// fields start empty and what is typed replaces the client's own; left empty,
// the client keeps it.
const SECRET_ITEMS = ['key', 'proxyPass'];

function valuesOf(items: FormItem[]): Values {
  const values: Values = {};
  for (const item of items) {
    if (item.isToggle) values[item.name] = item.value === true || item.value === 'true';
    else if (SECRET_ITEMS.includes(item.name)) values[item.name] = '';
    else values[item.name] = item.value === undefined || item.value === null ? '' : String(item.value);
  }
  return values;
}

// Whether the client's proxy has a user or a password.
const holdsCredentials = (items: FormItem[]) =>
  items.some((i) => i.groupName === 'proxyCredentials' && i.value !== undefined && i.value !== null && i.value !== '');

// What the client shows of a secret item, or nothing.
const shownValue = (item?: FormItem) => (item && typeof item.value === 'string' && item.value ? item.value : undefined);

const track = (name: string, value?: unknown) => {
  sendEvent(value === undefined ? { name } : { name, value }).catch(() => {});
};
const InfoIcon = () => <Icon type="info" width={14} />;
const LockIcon = () => <Icon type="lock" width={14} />;
const activate = (e: KeyboardEvent, run: () => void) => {
  if (e.key === 'Enter' || e.key === ' ') {
    e.preventDefault();
    run();
  }
};

export default function LeftSection({ isConfigError }: { isConfigError: boolean }) {
  const { config, getParameters, postConfig } = useConfig();
  const { auth, requestAuthConnection } = useAuth();
  const { ui, showToast } = useUI();
  // Once the client has stopped nothing here can be sent.
  const stopped = ui.clientStopped;
  const { parameters, post } = config;
  const items = useMemo(() => parameters.data?.response ?? [], [parameters.data]);
  // The form starts again from every new answer.
  const [shownItems, setShownItems] = useState(items);
  const [values, setValues] = useState<Values>(() => valuesOf(items));
  const [initial, setInitial] = useState<Values>(() => valuesOf(items));
  // The credential fields show whenever the client's proxy has them.
  const [credentials, setCredentials] = useState(() => holdsCredentials(items));
  if (items !== shownItems) {
    const v = valuesOf(items);
    setShownItems(items);
    setValues(v);
    setInitial(v);
    if (holdsCredentials(items)) setCredentials(true);
  }
  const [showMore, setShowMore] = useState(false);
  const [keyEdit, setKeyEdit] = useState(false);
  const focusKeyInput = useRef(false);
  const appMode = isAppIdentifier(parameters.data?.user?.localIdentifier);

  // The form is read when the screen opens, and again after every successful
  // update made here: a success already in the store when the screen opens
  // (the key screen's connect) is not one, or the form would be read twice.
  useEffect(() => {
    getParameters();
  }, [getParameters]);
  const postStatusSeen = useRef(post.status);
  useEffect(() => {
    if (post.status === postStatusSeen.current) return;
    postStatusSeen.current = post.status;
    if (post.status === 'succeeded') getParameters();
  }, [post.status, getParameters]);
  useEffect(() => {
    if (post.error) showToast(post.error.message, 'danger');
  }, [post.error, showToast]);
  useEffect(() => {
    if (auth.connect.error) showToast(auth.connect.error.message, 'danger');
  }, [auth.connect.error, showToast]);
  useEffect(() => {
    if (keyEdit && focusKeyInput.current) {
      focusKeyInput.current = false;
      document.getElementById('access-key-id')?.focus();
    }
  }, [keyEdit]);

  if (parameters.isFetching) {
    return <section className="left-section left-section--busy loading loading--big" aria-busy="true" />;
  }
  if (parameters.error) {
    return (
      <section className="left-section left-section--message">
        <MessageBox danger text={parameters.error.message} />
      </section>
    );
  }

  const unchanged = JSON.stringify(values) === JSON.stringify(initial);
  const locked = items.some((i) => i.disabled === 'disabled');
  const set = (name: string, value: unknown) => setValues((v) => ({ ...v, [name]: value }));
  const isDisabled = (name: string) => items.find((i) => i.name === name)?.disabled === 'disabled';

  const update = () => {
    // No key typed: the client keeps its own.
    const key = typeof values.key === 'string' ? values.key.trim() : '';
    if (key.includes('-')) {
      showToast(INVALID_KEY_RESPONSE, 'danger');
      return;
    }
    // The configure request starts from a fresh configuration, so the key
    // goes with it also when it is authorised first.
    if (isConfigError && key) requestAuthConnection(key);
    postConfig({ ...values, key, authenticationSource: 'update' }, appMode).then((updated) => {
      if (!updated) return;
      setKeyEdit(false);
      showToast('Updated successfully', 'success');
    });
    track('PARAMS_FORM_SUBMIT_CLICK');
  };

  const textInput = (field: FieldInput, item: FormItem, disabled: boolean) => (
    <Input
      key={field.name}
      id={field.name === 'key' ? 'access-key-id' : `setting-${field.name}`}
      name={field.name}
      type={field.name === 'proxyPass' ? 'password' : 'text'}
      ariaLabel={field.argument}
      placeholder={SECRET_ITEMS.includes(field.name) ? (shownValue(item) ?? field.placeHolderText) : field.placeHolderText}
      autoComplete
      small
      value={String(values[field.name] ?? '')}
      disabled={disabled || stopped}
      containerClassName={item.fields && item.fields.length > 1 ? 'settings-item__input--split' : undefined}
      onChange={(e) => set(field.name, e.target.value)}
      onBlur={() => track(eventName(field.argument, '_INPUT_CHANGE'))}
    />
  );

  const renderInputs = (item: FormItem) => {
    const fields = item.fields ?? [];
    if (item.isToggle) {
      const on = values[item.name] === true;
      return (
        <FancyCheck
          name={item.name}
          label={on ? 'ON' : 'OFF'}
          ariaLabel={item.argument}
          checked={on}
          disabled={item.disabled === 'disabled' || stopped}
          onToggle={() => {
            set(item.name, !on);
            track(eventName(item.argument, '_TOGGLE'), !on);
          }}
        />
      );
    }
    if (item.name === 'key' && !isConfigError && !keyEdit) {
      const edit = (byKeyboard: boolean) => {
        if (stopped) return;
        focusKeyInput.current = byKeyboard;
        setKeyEdit(true);
      };
      return (
        <div className="settings-item__key">
          <span className="font-size-h5">{shownValue(item) ?? ''}</span>
          <span className={['link', 'settings-item__edit', stopped && 'is-disabled'].filter(Boolean).join(' ')} role="button" tabIndex={stopped ? -1 : 0} aria-disabled={stopped || undefined} onClick={() => edit(false)} onKeyDown={(e) => activate(e, () => edit(true))}>
            Edit
          </span>
        </div>
      );
    }
    const disabled =
      item.name === 'proxyHost' ? isDisabled('proxyHost') && isDisabled('proxyPort') : item.disabled === 'disabled';
    return <div className="settings-item__inputs">{fields.map((f) => textInput(f, item, disabled))}</div>;
  };

  const renderItem = (item: FormItem) => {
    if (!item || item.isHidden) return null;
    const credentialItem = item.groupName === 'proxyCredentials';
    if (!credentialItem && !item.isVisible && !showMore) return null;
    const body = (
      <>
        <div className="settings-item__heading">
          <span>{item.argument}</span>
          {item.tooltipText && <Tooltip text={item.tooltipText} TriggerComp={InfoIcon} className="settings-item__info" />}
          {item.disabled === 'disabled' && (
            <Tooltip text="This value is fixed by your network administrator and cannot be changed." TriggerComp={LockIcon} />
          )}
        </div>
        {renderInputs(item)}
        {item.name === 'proxyHost' && (
          <FancyCheck
            type="checkbox"
            name="proxyCredentialsCheck"
            label="Proxy requires password"
            checked={credentials}
            disabled={stopped}
            className="settings-item__credentials"
            onToggle={() => {
              setCredentials(!credentials);
              track('PASSWORD_REQUIRED_CHECKBOX_CHANGE', !credentials);
            }}
          />
        )}
        {item.extraNote && <ExtraNote note={item.extraNote} />}
      </>
    );
    if (credentialItem) {
      return (
        <div key={item.name} className={['settings-item', 'settings-item--collapsible', credentials && 'is-open'].filter(Boolean).join(' ')} aria-hidden={!credentials}>
          {body}
        </div>
      );
    }
    return (
      <div key={item.name} className="settings-item">
        {body}
      </div>
    );
  };

  const toggleShowMore = () => {
    track(showMore ? 'SHOW_LESS_CLICK' : 'SHOW_MORE_CLICK');
    setShowMore(!showMore);
  };
  const posting = post.status === 'pending';
  const busy = posting || auth.connect.isRequesting;
  const buttonsOff = unchanged || posting || stopped;

  return (
    <section className="left-section">
      <form
        className="left-section__form"
        onSubmit={(e) => {
          e.preventDefault();
          if (!buttonsOff) update();
        }}
      >
        <div className="left-section__scroll">
          <h2 className="left-section__title">Tunnel Settings{'\u00a0'}</h2>
          <div className="note-box">
            <Icon type="alert" width={20} />
            <span>
              Need help configuring Local for your network?{' '}
              <a className="link" href={LINKS.dashboardConfigGuide} target="_blank" rel="noopener noreferrer" onClick={() => track('DASHBOARD_CONFIG_GUIDE_LINK_CLICK')}>
                View configuration guide
              </a>
            </span>
          </div>
          {locked && (
            <div className="note-box">
              <Icon type="alert" width={20} />
              <span>Your network admin has locked some settings.</span>
            </div>
          )}
          <div className="settings-list">{items.map(renderItem)}</div>
          <span
            className="link left-section__more"
            role="button"
            tabIndex={0}
            onClick={toggleShowMore}
            onKeyDown={(e) =>
              activate(e, () => {
                window.scrollTo({ top: 100, left: 100, behavior: 'smooth' });
                toggleShowMore();
              })
            }
          >
            {showMore ? 'Show Less' : 'Show More'}
          </span>
        </div>
        <div className={['left-section__footer', showMore && 'has-shadow'].filter(Boolean).join(' ')}>
          <div className="left-section__buttons">
            <Button
              text="Undo"
              primary={!buttonsOff}
              outline
              disabled={buttonsOff}
              className={buttonsOff ? 'settings-btn--off' : undefined}
              onClick={() => {
                setValues(initial);
                setKeyEdit(false);
                track('PARAMS_FORM_UNDO_CLICK');
              }}
            />
            <Button
              text="Update"
              type="submit"
              primary={!buttonsOff}
              outline={buttonsOff}
              disabled={buttonsOff}
              loading={busy}
              className={buttonsOff ? 'settings-btn--off' : undefined}
            />
          </div>
          {!appMode && <CLIBuilder disabled={stopped} />}
        </div>
      </form>
    </section>
  );
}
