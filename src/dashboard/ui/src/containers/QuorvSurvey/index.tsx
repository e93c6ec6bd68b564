import { type Ref, useEffect, useRef, useState } from 'react';
import Button from '../../components/atoms/Button';
import FancyCheck from '../../components/atoms/Switch';
import { delay } from '../../components/hooks';
import { NPS_CHOICES, form } from '../../constants';
import { sendEvent } from '../../lib/analytics';
import Rating from './Rating';
import { type SubmissionRecord, type SurveyContext, submissionRecord, surveyMessage } from './survey';
import './style.css';

type Props = SurveyContext & {
  onFormSubmit: (record: SubmissionRecord) => void;
  closeModal: (closeAlert: boolean) => void;
  setIsFormSubmitted: (submitted: boolean) => void;
  isFormSubmitted: boolean;
  modalParentRef?: Ref<HTMLDivElement>;
};

const track = (record: { name: string; [k: string]: unknown }) => {
  sendEvent(record).catch(() => {});
};

// The satisfaction survey: a 0 to 10 rating and, for 8 or less, the reasons
// and a free text.
export default function QuorvSurvey({ modalParentRef, ...p }: Props) {
  const [step, setStep] = useState<1 | 2>(1);
  const [score, setScore] = useState<number | null>(null);
  const [reasons, setReasons] = useState<string[]>([]);
  const [text, setText] = useState('');
  const [showError, setShowError] = useState(false);
  const written = useRef(false);
  const skipRef = useRef<HTMLButtonElement>(null);
  const firstRatingRef = useRef<HTMLButtonElement>(null);

  useEffect(() => {
    let live = true;
    // After the dialog has placed its own first focus.
    delay().then(() => {
      if (live) skipRef.current?.focus();
    });
    return () => {
      live = false;
    };
  }, [step]);

  const send = (value: number, message: string) => {
    p.onFormSubmit(submissionRecord(p, value, message));
    p.setIsFormSubmitted(true);
  };

  const choose = (value: number) => {
    setScore(value);
    track({ name: 'NPS_RATED', score: value });
    if (value > 8) send(value, '');
    else setStep(2);
  };

  const submit = () => {
    if (reasons.length === 0 && !text.trim()) {
      setShowError(true);
      return;
    }
    send(score ?? 0, surveyMessage(reasons, text));
  };

  const skip = () => {
    if (step === 1) p.closeModal(true);
    else send(score ?? 0, surveyMessage(reasons, text));
  };

  if (p.isFormSubmitted) {
    return (
      <div className="nps" ref={modalParentRef}>
        <p className="nps__thanks">Thank you for your response!</p>
      </div>
    );
  }

  return (
    <div className="nps" ref={modalParentRef}>
      {step === 1 ? (
        <>
          <h2 className="nps__question">Are you enjoying the new Quorvane Local experience?</h2>
          <Rating maxValue={form.maxValue} onSelectScore={choose} selectedValue={score} firstRatingRef={firstRatingRef} />
        </>
      ) : (
        <>
          <h2 className="nps__question">We&apos;re sorry to hear that. What went wrong?</h2>
          <p className="nps__help">Select one or more options</p>
          <div className="nps__reasons">
            {NPS_CHOICES.map((reason, i) => (
              <FancyCheck
                key={reason}
                type="checkbox"
                name={`nps-reason-${i + 1}`}
                label={reason}
                checked={reasons.includes(reason)}
                onToggle={() =>
                  setReasons((r) => (r.includes(reason) ? r.filter((x) => x !== reason) : [...r, reason]))
                }
              />
            ))}
          </div>
          <label className="nps__other" htmlFor="nps-comment">
            Other Feedback
          </label>
          <textarea
            id="nps-comment"
            className="nps__comment"
            placeholder="Tell us how we can improve"
            value={text}
            onClick={() => track({ name: 'NPS_COMMENT_BOX_CLICK' })}
            onChange={(e) => {
              setText(e.target.value);
              if (!written.current) {
                written.current = true;
                track({ name: 'NPS_COMMENT_WRITTEN' });
              }
            }}
          />
        </>
      )}
      <p className="nps__error" role="alert" hidden={!showError}>
        Please select atleast 1 option or write it out
      </p>
      <div className="nps__buttons">
        {step === 2 && <Button text="Submit" primary onClick={submit} />}
        <Button text="Skip" primary outline btnRef={skipRef} onClick={skip} />
      </div>
    </div>
  );
}
