import type { ChangeEvent, KeyboardEvent, Ref } from 'react';
import './style.css';

type Props = {
  name: string;
  label?: string;
  onToggle: (e: ChangeEvent<HTMLInputElement> | KeyboardEvent<HTMLElement>, name?: string) => void;
  checked: boolean;
  className?: string;
  type?: 'slider' | 'checkbox';
  forwardInputRef?: Ref<HTMLInputElement>;
  disabled?: boolean;
  id?: string;
  // What the switch is called when its visible text is not its name (a
  // setting's switch reads "ON" or "OFF").
  ariaLabel?: string;
};

// A slider switch or a checkbox over a hidden native checkbox.
// Assistive technology meets the drawn control alone, named once: the native
// checkbox and the visible text are hidden from it.
export default function FancyCheck({ name, label, onToggle, checked, className, type = 'slider', forwardInputRef, disabled, id, ariaLabel }: Props) {
  const inputId = id ?? `fancy-check-${name}`;
  const onKey = (e: KeyboardEvent<HTMLElement>) => {
    if (disabled) return;
    if (e.key === 'Enter' || e.key === ' ') {
      e.preventDefault();
      onToggle(e, name);
    }
  };
  return (
    <div className={['fancy-check', `fancy-check--${type}`, className].filter(Boolean).join(' ')} onKeyDown={onKey}>
      <input
        type="checkbox"
        className="fancy-check__native"
        id={inputId}
        name={name}
        aria-hidden="true"
        checked={checked}
        disabled={disabled}
        ref={forwardInputRef}
        onChange={(e) => onToggle(e, name)}
        tabIndex={-1}
      />
      <label
        htmlFor={inputId}
        role="checkbox"
        aria-checked={checked}
        aria-disabled={disabled || undefined}
        aria-label={ariaLabel ?? label}
        tabIndex={disabled ? -1 : 0}
        className={['fancy-check__control', checked && 'is-checked', disabled && 'is-disabled'].filter(Boolean).join(' ')}
      />
      {label !== undefined && (
        <label htmlFor={inputId} className="fancy-check__label" aria-hidden="true">
          {label}
        </label>
      )}
    </div>
  );
}
