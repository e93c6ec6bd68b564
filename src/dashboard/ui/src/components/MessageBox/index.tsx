import Button from '../atoms/Button';
import './style.css';

type Props = {
  text: string;
  danger?: boolean;
  success?: boolean;
  retryAction?: () => void;
  className?: string;
  noBorder?: boolean;
};

export default function MessageBox({ text, danger, success, retryAction, className, noBorder }: Props) {
  const cls = ['message-box', danger && 'message-box--danger', success && 'message-box--success', noBorder && 'message-box--no-border', className];
  return (
    <div className={cls.filter(Boolean).join(' ')} role={danger ? 'alert' : undefined}>
      <div>{text}</div>
      {retryAction && <Button text="Retry" small outline primary className="message-box__retry" onClick={retryAction} />}
    </div>
  );
}
