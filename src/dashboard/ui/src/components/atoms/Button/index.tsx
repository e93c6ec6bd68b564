import type { KeyboardEventHandler, MouseEventHandler, Ref } from 'react';
import './style.css';

const LOOKS = ['big', 'small', 'regular', 'modal', 'primary', 'danger', 'warning', 'success', 'grey', 'outline'] as const;
type Look = (typeof LOOKS)[number];

export type ButtonProps = { [K in Look]?: boolean } & {
  text: string;
  type?: 'button' | 'submit' | 'reset';
  id?: string;
  className?: string;
  disabled?: boolean;
  loading?: boolean;
  onClick?: MouseEventHandler<HTMLButtonElement>;
  onKeyDown?: KeyboardEventHandler<HTMLButtonElement>;
  onDisabledClick?: () => void;
  btnRef?: Ref<HTMLButtonElement>;
  tabIndex?: number;
};

export default function Button(props: ButtonProps) {
  const { text, type = 'button', id, className, disabled, loading, onClick, onKeyDown, onDisabledClick, btnRef } = props;
  const classes = ['btn', ...LOOKS.filter((l) => props[l]).map((l) => `btn-${l}`)];
  if (disabled) classes.push('btn-disabled');
  if (loading) classes.push('btn-loading');
  if (className) classes.push(className);
  if (disabled) {
    const button = (
      <button type={type} id={id} ref={btnRef} className={classes.join(' ')} disabled tabIndex={-1}>
        {text}
      </button>
    );
    // A disabled button gets no clicks; a click on it reaches this wrapper.
    return onDisabledClick ? (
      <span className="btn-disabled-wrapper" onClick={onDisabledClick}>
        {button}
      </span>
    ) : (
      button
    );
  }
  return (
    <button
      type={type}
      id={id}
      ref={btnRef}
      className={classes.join(' ')}
      tabIndex={props.tabIndex}
      onClick={onClick}
      onKeyDown={onKeyDown}
      aria-busy={loading || undefined}
    >
      {text}
    </button>
  );
}
