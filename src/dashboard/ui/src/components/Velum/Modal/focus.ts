const FOCUSABLE = [
  'input:not([type="hidden"]):not([tabindex="-1"])',
  'button:not([disabled])',
  '[role="button"]:not([aria-hidden="true"])',
  '[role="link"]',
  '[role="checkbox"]',
  '[tabindex="0"]',
  'a[href]:not([disabled])',
  'select',
  'textarea',
].join(',');

// The focusable elements of a dialog body in document order: the first, the
// last and the one before the last (which stands in for a disabled last one).
export function focusables(root: HTMLElement | null) {
  const all = root
    ? Array.from(root.querySelectorAll<HTMLElement>(FOCUSABLE)).filter((el) => !el.closest('[hidden]'))
    : [];
  return {
    all,
    first: all[0] ?? null,
    last: all.length > 1 ? all[all.length - 1] : null,
    substitute: all.length > 2 ? all[all.length - 2] : null,
  };
}

const isDisabled = (el: HTMLElement | null) => !!el && (el as HTMLButtonElement).disabled === true;

// Tab inside a trapped body: wraps from the last element to the first and
// back; with fewer than two focusable elements the focus stays.
export function trapTab(e: KeyboardEvent | React.KeyboardEvent, root: HTMLElement | null) {
  if (e.key !== 'Tab') return;
  const { all, first, last, substitute } = focusables(root);
  const active = document.activeElement;
  if (all.length < 2) {
    e.preventDefault();
    return;
  }
  const end = isDisabled(last) ? (substitute ?? first) : last;
  if (!e.shiftKey && (active === end || active === last)) {
    e.preventDefault();
    first?.focus();
  } else if (e.shiftKey && active === first) {
    e.preventDefault();
    end?.focus();
  }
}
