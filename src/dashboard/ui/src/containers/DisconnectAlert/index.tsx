import { useCallback, useEffect, useRef } from 'react';
import Button from '../../components/atoms/Button';
import { useFocusTrap } from '../../components/AlertBox';
import { KAVREL_BINARY_CONNECTION_STATE as STATE } from '../../constants';
import { useAuth, useUI } from '../../hooks';
import { sendEvent } from '../../lib/analytics';
import './style.css';

export default function DisconnectAlert() {
  const { auth, disconnectConnection } = useAuth();
  const { closeAlert } = useUI();
  const parent = useRef<HTMLDivElement>(null);
  const cancel = useRef<HTMLButtonElement>(null);
  const confirm = useRef<HTMLButtonElement>(null);
  const asked = useRef(false);
  useFocusTrap(parent, cancel, confirm);

  const close = useCallback(() => {
    closeAlert();
    sendEvent({ name: 'DISCONNECT_CANCEL_BTN_CLICK' }).catch(() => {});
    document.getElementById('disconnect')?.focus();
  }, [closeAlert]);

  useEffect(() => {
    cancel.current?.focus();
  }, []);
  useEffect(() => {
    // Closes itself once the disconnect it asked for has succeeded.
    if (asked.current && auth.connect.data === STATE.disconnected) close();
  }, [auth.connect.data, close]);

  return (
    <div className="confirm-alert" ref={parent}>
      <h3 className="confirm-alert__heading">You are about to disconnect the Binary tunnel, Local testing will not work.</h3>
      <p className="confirm-alert__question">Are you sure?</p>
      <div className="confirm-alert__buttons">
        <Button text="Cancel" big primary outline btnRef={cancel} onClick={close} />
        <Button
          text="Disconnect"
          big
          primary
          btnRef={confirm}
          loading={auth.connect.isRequesting}
          onClick={() => {
            asked.current = true;
            disconnectConnection();
            sendEvent({ name: 'DISCONNECT_CONFIRM_BTN_CLICK' }).catch(() => {});
          }}
        />
      </div>
    </div>
  );
}
