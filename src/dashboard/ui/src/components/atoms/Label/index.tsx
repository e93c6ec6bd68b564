import './style.css';

type Props = { text: string; danger?: boolean; primary?: boolean; success?: boolean; warning?: boolean; big?: boolean };

export default function Label({ text, danger, primary, success, warning, big }: Props) {
  const tone = danger ? 'danger' : success ? 'success' : warning ? 'warning' : primary ? 'primary' : undefined;
  return (
    <span className={['label', tone && `label--${tone}`, big && 'label--big'].filter(Boolean).join(' ')}>{text}</span>
  );
}
