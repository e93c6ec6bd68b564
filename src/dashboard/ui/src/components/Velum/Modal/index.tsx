import {
  Children,
  type ReactElement,
  type ReactNode,
  type RefObject,
  cloneElement,
  isValidElement,
  useEffect,
  useEffectEvent,
  useRef,
} from 'react';
import { createPortal } from 'react-dom';
import Icon from '../../atoms/Icon';
import { ACTION_POSITION, SCROLL_BEHAVIOR, SIZE, VARIANT_ICON, VARIANTS, type Variant } from './constants';
import { focusables, trapTab } from './focus';
import './style.css';

export { ACTION_POSITION, SCROLL_BEHAVIOR, SIZE, VARIANTS };

export type ModalProps = {
  isOpen?: boolean;
  ariaLabelText?: string;
  autoFocus?: boolean;
  children: ReactNode;
  closeOnEsc?: boolean;
  closeOnOverlayClick?: boolean;
  finalFocusRef?: RefObject<HTMLElement | null>;
  id: string;
  initialFocusRef?: RefObject<HTMLElement | null>;
  onClose?: () => void;
  onEsc?: () => void;
  onOpen?: () => void;
  onOverlayClick?: () => void;
  reTrapFocus?: { shouldReTrapFocus: boolean; shouldFocusFirstElement: boolean };
  returnFocusOnClose?: boolean;
  scrollBehavior?: keyof typeof SCROLL_BEHAVIOR;
  size?: keyof typeof SIZE;
  trapFocus?: boolean;
  variant?: Variant;
  wrapperClassName?: string;
};

const noop = () => {};

function VelumModal({
  ariaLabelText = '',
  autoFocus = true,
  children,
  closeOnEsc = true,
  closeOnOverlayClick = true,
  finalFocusRef,
  id,
  initialFocusRef,
  onClose = noop,
  onEsc = noop,
  onOpen = noop,
  onOverlayClick = noop,
  reTrapFocus = { shouldReTrapFocus: false, shouldFocusFirstElement: false },
  returnFocusOnClose = true,
  scrollBehavior = 'outside',
  size = 'md',
  trapFocus = true,
  variant = 'DEFAULT',
  wrapperClassName = '',
}: ModalProps) {
  const body = useRef<HTMLDivElement>(null);

  // Once per opening, with the props of that moment: the escape key, the
  // first focus, and where the focus goes back to on closing.
  const escape = useEffectEvent(() => {
    onEsc();
    onClose();
  });
  const opened = useEffectEvent(() => {
    onOpen();
    const onKey = (e: KeyboardEvent) => {
      if (e.key === 'Escape') escape();
    };
    if (closeOnEsc) document.addEventListener('keydown', onKey);
    const active = document.activeElement;
    const returnTo =
      finalFocusRef?.current ?? (returnFocusOnClose && (active instanceof HTMLElement || active instanceof SVGElement) ? active : null);
    if (initialFocusRef?.current) initialFocusRef.current.focus();
    else if (autoFocus) focusables(body.current).first?.focus();
    return () => {
      document.removeEventListener('keydown', onKey);
      returnTo?.focus?.();
    };
  });
  useEffect(() => opened(), []);

  useEffect(() => {
    if (reTrapFocus.shouldFocusFirstElement) focusables(body.current).first?.focus();
  }, [reTrapFocus]);

  const kids = Children.map(children, (child) =>
    isValidElement(child) && typeof child.type !== 'string'
      ? cloneElement(child as ReactElement<{ variant?: Variant; onClose?: () => void; id?: string }>, {
          variant,
          onClose,
          id,
        })
      : child,
  );

  return (
    <div className={['modal-parent-wrapper', wrapperClassName].filter(Boolean).join(' ')} id={id}>
      <div
        className="modal-overlay"
        onMouseDown={(e) => {
          if (closeOnOverlayClick && e.target === e.currentTarget) {
            onOverlayClick();
            onClose();
          }
        }}
      >
        <div className={`modal-container modal-container--${size} modal-container--${scrollBehavior}`}>
          <div
            ref={body}
            className="modal-body"
            role="dialog"
            aria-modal="true"
            aria-labelledby={`modal-title-${id}`}
            onKeyDown={trapFocus ? (e) => trapTab(e, body.current) : undefined}
          >
            {ariaLabelText && <span className="visually-hidden">{ariaLabelText}</span>}
            {kids}
          </div>
        </div>
      </div>
    </div>
  );
}

// Mounts the modal (in a layer over the page) only while it is open.
export function Portal(props: ModalProps) {
  if (!props.isOpen) return null;
  return createPortal(<VelumModal {...props} />, document.body);
}

export const Modal = Portal;
export default Portal;

type HeaderProps = {
  hasClose?: boolean;
  onClose?: () => void;
  variant?: Variant;
  ariaLabel?: string;
  ariaLevel?: number;
  id?: string;
  children?: ReactNode;
};

export function Header({ hasClose = true, onClose, variant = 'DEFAULT', ariaLabel, ariaLevel = 1, id, children }: HeaderProps) {
  const icon = VARIANT_ICON[variant];
  return (
    <div className="modal-header">
      {icon && <Icon type={icon} width={20} />}
      <div
        className={['modal-header__title', icon && 'modal-header__title--icon'].filter(Boolean).join(' ')}
        role="heading"
        aria-level={ariaLevel}
        aria-live="polite"
        aria-label={ariaLabel}
        id={`modal-title-${id}`}
      >
        {children}
      </div>
      {hasClose && (
        <button type="button" className="modal-parent-wrapper__close" aria-label="Close dialog" onClick={onClose}>
          <Icon type="cross" width={16} />
        </button>
      )}
    </div>
  );
}

export function Content({ variant = 'DEFAULT', children }: { variant?: Variant; children?: ReactNode }) {
  const cls = variant === 'CAROUSEL' ? 'modal-content--carousel' : VARIANT_ICON[variant] ? 'modal-content--icon' : '';
  return <section className={['modal-content', cls].filter(Boolean).join(' ')}>{children}</section>;
}

export function Actions({ position = 'center', children }: { position?: keyof typeof ACTION_POSITION; children?: ReactNode }) {
  return <div className={`modal-actions modal-actions--${position}`}>{children}</div>;
}
