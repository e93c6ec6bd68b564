import { type ChangeEvent, type FocusEventHandler, type Ref, useImperativeHandle, useLayoutEffect, useRef } from 'react';
import Button from '../Button';
import Icon from '../Icon';
import './style.css';

export type InputProps = {
  passedRef?: Ref<HTMLInputElement>;
  btnRef?: Ref<HTMLButtonElement>;
  onChange?: (e: ChangeEvent<HTMLInputElement>) => void;
  onBlur?: FocusEventHandler<HTMLInputElement>;
  width?: string | number;
  id?: string;
  name?: string;
  type?: string;
  ariaLabel?: string;
  inputClassName?: string;
  containerClassName?: string;
  value?: string;
  placeholder?: string;
  block?: boolean;
  danger?: boolean;
  disabled?: boolean;
  isBusy?: boolean;
  autoComplete?: boolean | string;
  small?: boolean;
  withBtn?: boolean;
  btnText?: string;
  btnDisabled?: boolean;
  withError?: boolean;
  isPristine?: boolean;
  errorMessage?: string | null;
  withLabel?: boolean;
  labelText?: string;
};

export default function Input({ passedRef, btnRef, ...p }: InputProps) {
  const showError = !!p.withError && !p.isPristine && !!p.errorMessage;
  const danger = p.danger || showError;
  const autoComplete = p.autoComplete === true ? 'on' : p.autoComplete === false || !p.autoComplete ? 'off' : p.autoComplete;
  const input = (
    <input
      ref={passedRef}
      id={p.id}
      name={p.name}
      type={p.type ?? 'text'}
      aria-label={p.ariaLabel}
      aria-invalid={showError || undefined}
      aria-describedby={showError && p.id ? `${p.id}-error` : undefined}
      className={['input', p.small && 'input--small', danger && 'input--danger', p.withBtn && 'input--with-btn', p.inputClassName]
        .filter(Boolean)
        .join(' ')}
      value={p.value ?? ''}
      placeholder={p.placeholder}
      disabled={p.disabled}
      autoComplete={autoComplete}
      onChange={p.onChange}
      onBlur={p.onBlur}
    />
  );
  return (
    <div
      className={['input-container', p.block && 'input-container--block', p.containerClassName].filter(Boolean).join(' ')}
      style={p.width !== undefined ? { width: p.width } : undefined}
    >
      {p.withLabel && (
        <label className="input-label" htmlFor={p.id}>
          {p.labelText}
        </label>
      )}
      {p.withBtn ? (
        <div className="input-group">
          {input}
          <Button
            type="submit"
            primary
            danger={p.danger}
            text={p.btnText ?? ''}
            btnRef={btnRef}
            disabled={p.isBusy || p.btnDisabled}
            loading={p.isBusy}
            className="input-group__btn"
          />
        </div>
      ) : (
        input
      )}
      {showError && (
        <div className="input-error" id={p.id ? `${p.id}-error` : undefined} role="alert">
          <Icon type="error" width={13.3} />
          <span>{p.errorMessage}</span>
        </div>
      )}
    </div>
  );
}

// An Input whose value is set from outside: the caret stays where it was.
export function ControlledInput({ passedRef, ...p }: InputProps) {
  const local = useRef<HTMLInputElement | null>(null);
  const caret = useRef<number | null>(null);
  // The owner's reference, if any, reaches the same element.
  useImperativeHandle<HTMLInputElement | null, HTMLInputElement | null>(passedRef, () => local.current);
  useLayoutEffect(() => {
    const el = local.current;
    if (el && caret.current !== null && document.activeElement === el && el.type !== 'number') {
      try {
        el.setSelectionRange(caret.current, caret.current);
      } catch {
        // Inputs of some types have no caret.
      }
    }
  }, [p.value]);
  return (
    <Input
      {...p}
      passedRef={local}
      onChange={(e) => {
        caret.current = e.target.selectionStart;
        p.onChange?.(e);
      }}
    />
  );
}
