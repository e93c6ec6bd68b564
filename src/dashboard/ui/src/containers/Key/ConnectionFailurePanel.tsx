import { useState } from 'react';
import Button from '../../components/atoms/Button';

export default function ConnectionFailurePanel({ openProxyModal }: { openProxyModal: () => void }) {
  const [notSure, setNotSure] = useState(false);
  return (
    <div className="failure-panel">
      {notSure ? (
        <>
          <p className="failure-panel__text">
            Please contact your network administrator to get all proxy related details such as the host, port and
            credentials (if any). If the issue still persists please reach out to the Quorvane support team.
          </p>
          <div className="failure-panel__buttons">
            <Button text="Back" regular primary outline onClick={() => setNotSure(false)} />
          </div>
        </>
      ) : (
        <>
          <p className="failure-panel__text font-weight-semi-bold">Is your network restricted by an enterprise firewall or proxy?</p>
          <div className="failure-panel__buttons">
            <Button text="I'm not sure" regular grey outline onClick={() => setNotSure(true)} />
            <Button text="Yes, I have a proxy" regular primary onClick={openProxyModal} />
          </div>
        </>
      )}
    </div>
  );
}
