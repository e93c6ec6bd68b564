import './style.css';

type Props = { text?: string | number; type?: string };

export default function Badge({ text = 'success', type = 'success' }: Props) {
  if (!['success', 'warning', 'info'].includes(type)) return null;
  return <span className={`badge badge--${type}`}>{text}</span>;
}
