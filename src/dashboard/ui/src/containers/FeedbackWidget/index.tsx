import { useEffect, useRef, useState } from 'react';
import completedImage from '../../assets/icons/completed.svg';
import crossImage from '../../assets/icons/cross.svg';
import thumbsImage from '../../assets/icons/thumbs-up.svg';
import Button from '../../components/FeedbackButton';
import { useConfig } from '../../hooks';
import { sendEvent } from '../../lib/analytics';
import './style.css';

type Result = 'yes' | 'cancel';
type Props = {
  onSubmit: (result: Result) => void;
  title?: string;
  upVoteFormTitle?: string;
  downVoteFormTitle?: string;
  upVotePlaceholder?: string;
  downVotePlaceholder?: string;
  postDataToApi?: boolean;
  showThanksIcon?: boolean;
  showCloseButton?: boolean;
};
type Vote = 'up' | 'down';

const THANKS_AFTER = 1000;
const DONE_AFTER = 1000;

// A thumbs-up / thumbs-down question with an optional comment, reported as
// an event. After one vote it shows only its thanks.
export default function FeedbackWidget({
  onSubmit,
  title = '',
  downVoteFormTitle = '',
  downVotePlaceholder = '',
  postDataToApi = true,
  showThanksIcon = false,
  showCloseButton = false,
}: Props) {
  const { config } = useConfig();
  const [view, setView] = useState<'vote' | 'comment' | 'thanks'>('vote');
  const [selected, setSelected] = useState<Vote | null>(null);
  const [hovered, setHovered] = useState<Vote | null>(null);
  const [text, setText] = useState('');
  const [sending, setSending] = useState(false);
  const timers = useRef<ReturnType<typeof setTimeout>[]>([]);
  const later = (ms: number, run: () => void) => {
    timers.current.push(setTimeout(run, ms));
  };
  useEffect(() => () => timers.current.forEach(clearTimeout), []);

  const { data, error } = config.parameters;
  const metadata =
    data && !error
      ? {
          userId: data.user?.userId,
          groupId: data.user?.groupId,
          localIdentifier: data.user?.localIdentifier,
          source: data.tunnelInfo?.source,
          version: data.tunnelInfo?.version,
          platform: data.tunnelInfo?.platform,
        }
      : undefined;
  const report = (feedback: string, extra: Record<string, unknown> = {}) =>
    sendEvent({ name: 'FEEDBACK_EVENT_SUBMIT', metadata, feedback, ...extra });

  const thank = () => {
    setView('thanks');
    later(DONE_AFTER, () => onSubmit('yes'));
  };
  const voteUp = () => {
    if (view !== 'vote' || selected) return;
    setSelected('up');
    report('positive').catch(() => {});
    later(THANKS_AFTER, thank);
  };
  const voteDown = () => {
    if (view !== 'vote' || selected) return;
    setSelected('down');
    setView('comment');
  };
  const submit = async () => {
    if (!text.trim() || sending) return;
    if (!postDataToApi) {
      thank();
      return;
    }
    setSending(true);
    try {
      const res = await report('negative', { message: text });
      if (res.ok) thank();
    } catch {
      // The form stays for another try.
    } finally {
      setSending(false);
    }
  };
  const skip = () => {
    thank();
    report('negative_comment_skip').catch(() => {});
  };

  if (view === 'thanks') {
    return (
      <div className="feedback-widget feedback-widget--thanks" role="status">
        {showThanksIcon && <img src={completedImage} alt="" width={32} height={32} />}
        <span>Thank you for your feedback</span>
      </div>
    );
  }

  const look = (vote: Vote) =>
    [
      'feedback-widget__vote',
      `feedback-widget__vote--${vote}`,
      (hovered ? hovered === vote : selected === vote) && 'is-selected',
    ]
      .filter(Boolean)
      .join(' ');

  return (
    <div className={['feedback-widget', view === 'comment' && 'feedback-widget--open'].filter(Boolean).join(' ')}>
      {showCloseButton && view === 'vote' && (
        <button type="button" className="feedback-widget__close" aria-label="Close" onClick={() => onSubmit('cancel')}>
          <img src={crossImage} alt="Close" width={10} height={10} />
        </button>
      )}
      <p className="feedback-widget__title">{view === 'comment' ? downVoteFormTitle : title}</p>
      {view === 'vote' ? (
        <div className="feedback-widget__votes" onMouseLeave={() => setHovered(null)}>
          <button
            type="button"
            className={look('up')}
            aria-label="like dashboard experience"
            onClick={voteUp}
            onMouseEnter={() => setHovered('up')}
          >
            <img src={thumbsImage} alt="Thumbs Up" width={20} height={20} />
          </button>
          <button
            type="button"
            className={look('down')}
            aria-label="dislike dashboard experience"
            onClick={voteDown}
            onMouseEnter={() => setHovered('down')}
          >
            <img src={thumbsImage} alt="Thumbs Down" width={20} height={20} className="feedback-widget__down" />
          </button>
        </div>
      ) : (
        <div className="feedback-widget__form">
          <textarea
            className="feedback-widget__comment"
            aria-label={downVoteFormTitle || 'Comment'}
            placeholder={downVotePlaceholder}
            value={text}
            onChange={(e) => setText(e.target.value)}
          />
          <div className="feedback-widget__buttons">
            <Button title="Submit" modifiers={['modal-primary']} disabled={!text.trim() || sending} onClick={submit} />
            <Button title="Skip" modifiers={['modal-secondary']} onClick={skip} />
          </div>
        </div>
      )}
    </div>
  );
}
