import type { MouseEventHandler, Ref } from 'react';
import { ICON_TYPE_MAP } from './icons';

export { ICON_TYPE_MAP };

type Props = {
  type: string;
  className?: string;
  width?: number | string;
  danger?: boolean;
  primary?: boolean;
  success?: boolean;
  onClick?: MouseEventHandler<HTMLSpanElement>;
  eleRef?: Ref<HTMLSpanElement>;
  tabIndex?: number;
  role?: string;
};

export default function Icon({ type, className, width = 24, danger, primary, success, onClick, eleRef, tabIndex, role }: Props) {
  const src = ICON_TYPE_MAP[type];
  if (!src) return null;
  const classes = ['icon', className, danger && 'icon--danger', primary && 'icon--primary', success && 'icon--success'];
  return (
    <span
      className={classes.filter(Boolean).join(' ')}
      role="button"
      aria-label={type}
      onClick={onClick}
      ref={eleRef}
      tabIndex={tabIndex}
      style={{ display: 'inline-flex', width }}
    >
      <img
        src={src}
        alt={`${type} icon`}
        width={typeof width === 'number' ? width : undefined}
        style={{ width: '100%', height: 'auto', display: 'block' }}
        aria-hidden={role ? undefined : true}
        role={role ?? 'presentation'}
      />
    </span>
  );
}
