import type { Ref } from 'react';
import './style.css';

type Props = {
  type?: 'button' | 'submit';
  analyticsID?: string;
  className?: string;
  disabled?: boolean;
  icon?: string;
  modifiers?: string[];
  onClick?: () => void;
  title?: string;
  analyticsData?: string;
  ariaLabel?: string;
  btnRef?: Ref<HTMLButtonElement>;
};

// The feedback widget's button, styled by modifier classes.
export default function FeedbackButton({
  type = 'button',
  analyticsID,
  className,
  disabled = false,
  icon,
  modifiers = [],
  onClick,
  title,
  analyticsData = '',
  ariaLabel,
  btnRef,
}: Props) {
  const cls = ['button', 'font-size-small', ...modifiers.map((m) => `button--${m}`), className].filter(Boolean);
  return (
    <button
      type={type}
      ref={btnRef}
      className={cls.join(' ')}
      data-analytics-id={analyticsID}
      data-analytics-data={analyticsData}
      aria-label={ariaLabel}
      disabled={disabled}
      onClick={disabled ? undefined : onClick}
      onKeyUp={(e) => {
        if (!disabled && e.key === 'Enter') onClick?.();
      }}
    >
      {icon && (
        <svg width="12" height="12" aria-hidden="true">
          <use href={`#${icon}`} />
        </svg>
      )}
      {title}
    </button>
  );
}
