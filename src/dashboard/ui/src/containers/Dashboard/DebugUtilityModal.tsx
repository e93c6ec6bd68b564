import { useState } from 'react';
import Badge from '../../components/atoms/Badge';
import Input from '../../components/atoms/Input';
import Tabs, { Tab } from '../../components/atoms/Tabs';
import { Content, Header, Modal } from '../../components/Velum/Modal';
import { sendEventSilent } from '../../lib/analytics';
import FailurePanel from './FailurePanel';
import { type AnswerView, type DebugConfig, answerState, bodyText, sortedHeaders, statusBadgeType } from './debugUtility';
import './debugUtility.css';

type Props = {
  show: boolean;
  onCancel: () => void;
  busy: boolean;
  answer: AnswerView | null;
  fetchError: string | null;
  debugConfig: DebugConfig;
  onDebugConfigChange: (c: DebugConfig) => void;
  onSubmit: (url: string, debugConfig: DebugConfig) => void;
  currentConfig: Record<string, unknown> | null;
  appMode: boolean;
};

function ResponseTab({ answer }: { answer: AnswerView }) {
  const badge = statusBadgeType(answer.status);
  const rows = sortedHeaders(answer.headers);
  return (
    <div className="debug-utility__response">
      <div className="debug-utility__status">
        <span className="debug-utility__caption">Status</span>
        {badge && <Badge type={badge} text={String(answer.status)} />}
      </div>
      <div className="debug-utility__caption">HTTP Headers</div>
      <div className="debug-utility__headers" tabIndex={0}>
        <table>
          <thead>
            <tr>
              <th scope="col">Header</th>
              <th scope="col">Value</th>
            </tr>
          </thead>
          <tbody>
            {rows.map(([name, value]) => (
              <tr key={name}>
                <td>{name}</td>
                <td>{value}</td>
              </tr>
            ))}
          </tbody>
        </table>
      </div>
    </div>
  );
}

// The dialog: URL form, the question panel once there is an answer, the
// errors, and the answer's status, headers and body. The typed URL outlives
// a closing; the rest of the content is built afresh at each opening.
export default function DebugUtilityModal(p: Props) {
  const [url, setUrl] = useState('');
  const [reTrap, setReTrap] = useState({ shouldReTrapFocus: false, shouldFocusFirstElement: false });
  // While a URL is tested the last answer is not shown: it would read as the
  // answer to the new test. The question panel stays with the first answer.
  const shown = p.busy ? null : p.answer;
  const { failure, errorMessage } = answerState(shown, p.busy ? null : p.fetchError);
  const reTrapFocus = () => setReTrap({ shouldReTrapFocus: true, shouldFocusFirstElement: false });

  const submit = () => {
    if (!url.trim()) return;
    p.onSubmit(url.trim(), p.debugConfig);
    sendEventSilent({ name: 'DEBUG_URL_SUBMIT_CLICK', debugURL: url, debugConfig: p.debugConfig });
  };

  return (
    <Modal
      isOpen={p.show}
      id="debug-utility-modal"
      wrapperClassName="debug-utility-modal"
      size="lg"
      onClose={p.onCancel}
      reTrapFocus={reTrap}
    >
      <Header>Debug Connectivity</Header>
      <Content>
        <form
          className="debug-utility__form"
          onSubmit={(e) => {
            e.preventDefault();
            if (!p.busy) submit();
          }}
        >
          <label className="debug-utility__intro" htmlFor="debug-url-input">
            Enter your URL to test if Quorvane servers can establish a connection successfully
          </label>
          <Input
            id="debug-url-input"
            name="debugUrl"
            placeholder="eg: https://localhost:8080"
            autoComplete
            block
            value={url}
            onChange={(e) => setUrl(e.target.value)}
            withBtn
            btnText="Debug"
            isBusy={p.busy}
            danger={failure || !!errorMessage}
          />
        </form>
        {p.answer && (
          <FailurePanel
            debugURL={url}
            debugConfig={p.debugConfig}
            onDebugConfigChange={p.onDebugConfigChange}
            currentConfig={p.currentConfig}
            appMode={p.appMode}
          />
        )}
        {p.fetchError && !p.busy && (
          <div className="debug-utility__error" role="alert">
            {p.fetchError}
          </div>
        )}
        {errorMessage && (
          <div className="debug-utility__error" role="alert">
            {errorMessage}
          </div>
        )}
        {shown && (
          <div className="debug-utility__tabs">
            <Tabs callback={reTrapFocus}>
              <Tab label="Response">
                <ResponseTab answer={shown} />
              </Tab>
              <Tab label="Raw HTML">
                <pre className="debug-utility__raw" tabIndex={0}>
                  {bodyText(shown.response)}
                </pre>
              </Tab>
            </Tabs>
          </div>
        )}
      </Content>
    </Modal>
  );
}
