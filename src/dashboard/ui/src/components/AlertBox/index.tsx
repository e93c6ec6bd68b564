import { type ReactNode, type RefObject, useEffect } from 'react';
import Icon from '../atoms/Icon';
import { Portal } from '../Velum/Modal';
import './style.css';

type Props = {
  isActive?: boolean;
  onClose: () => void;
  title?: string;
  content?: ReactNode;
  withIcon?: boolean;
  parentRef?: RefObject<HTMLDivElement | null>;
  closeRef?: RefObject<HTMLSpanElement | null>;
  withClose?: boolean;
  iconType?: string;
};

// The shell's alert dialog: open while it has content.
export default function AlertBox({ onClose, title, content, withIcon, parentRef, closeRef, withClose, iconType }: Props) {
  return (
    <Portal isOpen={!!content} id="kill-local-modal" autoFocus trapFocus onClose={onClose} size="md">
      <div
        className="alert-box"
        role="dialog"
        aria-label={title || 'dialog'}
        ref={parentRef}
        onClick={(e) => {
          if (e.target === e.currentTarget) onClose();
        }}
      >
        <div className="alert-box__row">
          {withIcon && iconType && <Icon type={iconType} width={42} className="alert-box__icon" />}
          <div className="alert-box__content">{content}</div>
          {withClose && (
            <span
              className="alert-box__close"
              role="button"
              aria-label="Close"
              tabIndex={0}
              ref={closeRef}
              onClick={onClose}
              onKeyDown={(e) => {
                if (e.key === 'Enter' || e.key === ' ') {
                  e.preventDefault();
                  onClose();
                }
              }}
            >
              <Icon type="cross" width={16} />
            </span>
          )}
        </div>
      </div>
    </Portal>
  );
}

// Keeps Tab inside an alert's content: from the last element to the first
// and back; without a last element the focus stays.
export function useFocusTrap(
  parent: RefObject<HTMLElement | null>,
  first: RefObject<HTMLElement | null>,
  last?: RefObject<HTMLElement | null>,
) {
  useEffect(() => {
    const el = parent.current;
    if (!el) return undefined;
    const onKey = (e: KeyboardEvent) => {
      if (e.key !== 'Tab') return;
      if (!last?.current) {
        e.preventDefault();
        e.stopPropagation();
        return;
      }
      if (!e.shiftKey && document.activeElement === last.current) {
        e.preventDefault();
        e.stopPropagation();
        first.current?.focus();
      } else if (e.shiftKey && document.activeElement === first.current) {
        e.preventDefault();
        e.stopPropagation();
        last.current.focus();
      }
    };
    el.addEventListener('keydown', onKey);
    return () => el.removeEventListener('keydown', onKey);
  });
}
