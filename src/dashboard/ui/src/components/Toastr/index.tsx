import './style.css';

type Props = { isActive: boolean; text: string; theme: 'danger' | 'success' };

// The toast bar: always present, sliding in while active.
export default function Toastr({ isActive, text, theme }: Props) {
  return (
    <div
      className={['toastr', theme === 'success' ? 'toastr--success' : 'toastr--danger', isActive && 'is-active']
        .filter(Boolean)
        .join(' ')}
      role="status"
      aria-live="polite"
      aria-hidden={!isActive}
    >
      {text}
    </div>
  );
}
