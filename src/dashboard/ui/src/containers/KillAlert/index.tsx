import { useEffect, useRef, useState } from 'react';
import Button from '../../components/atoms/Button';
import { useFocusTrap } from '../../components/AlertBox';
import { KAVREL_BINARY_CONNECTION_STATE as STATE } from '../../constants';
import { useAuth, useUI } from '../../hooks';
import { sendEvent } from '../../lib/analytics';
import '../DisconnectAlert/style.css';

export default function KillAlert() {
  const { auth, killConnection } = useAuth();
  const { closeAlert } = useUI();
  const [killed, setKilled] = useState(false);
  const parent = useRef<HTMLDivElement>(null);
  const cancel = useRef<HTMLButtonElement>(null);
  const confirm = useRef<HTMLButtonElement>(null);
  useFocusTrap(parent, cancel, confirm);

  useEffect(() => {
    cancel.current?.focus();
  }, []);
  // Once killed, it stays so.
  if (auth.connect.data === STATE.killed && !killed) setKilled(true);

  if (killed) {
    return (
      <div className="confirm-alert">
        <h3 className="confirm-alert__heading">Binary Killed!</h3>
      </div>
    );
  }
  return (
    <div className="confirm-alert" ref={parent}>
      <h3 className="confirm-alert__heading">You are about to kill the Binary, Local testing and this dashboard will not work.</h3>
      <p className="confirm-alert__question">Are you sure?</p>
      <div className="confirm-alert__buttons">
        <Button
          text="Cancel"
          big
          grey
          outline
          btnRef={cancel}
          onClick={() => {
            closeAlert();
            sendEvent({ name: 'KILL_CANCEL_BTN_CLICK' }).catch(() => {});
            document.getElementById('kill-btn')?.focus();
          }}
        />
        <Button
          text="Kill"
          big
          danger
          btnRef={confirm}
          loading={auth.connect.isRequesting}
          onClick={() => {
            killConnection();
            sendEvent({ name: 'KILL_CONFIRM_BTN_CLICK' }).catch(() => {});
          }}
        />
      </div>
    </div>
  );
}
