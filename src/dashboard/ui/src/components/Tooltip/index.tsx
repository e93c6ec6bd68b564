import type { ComponentType } from 'react';
import './style.css';

type Props = { text: string; TriggerComp: ComponentType; className?: string; disabled?: boolean };

export default function Tooltip({ text, TriggerComp, className, disabled }: Props) {
  return (
    <span
      className={['tooltip', disabled && 'tooltip--disabled', className].filter(Boolean).join(' ')}
      tabIndex={disabled ? -1 : 0}
      aria-label={text}
    >
      <span className="tooltip__box" role="tooltip">
        {text}
      </span>
      <TriggerComp />
    </span>
  );
}
