import { Children, type KeyboardEvent, type ReactElement, type ReactNode, isValidElement, useRef, useState } from 'react';
import { delay } from '../../hooks';
import './style.css';

type TabProps = { label: string; children?: ReactNode };
export const Tab = ({ children }: TabProps) => <>{children}</>;

type TabsProps = { initialTab?: string; children: ReactNode; callback?: (label: string) => void };

export function TabButtons({
  labels,
  active,
  onSelect,
  onKey,
  refs,
}: {
  labels: string[];
  active: string;
  onSelect: (label: string) => void;
  onKey: (e: KeyboardEvent<HTMLButtonElement>) => void;
  refs: React.MutableRefObject<Record<string, HTMLButtonElement | null>>;
}) {
  return (
    <div className="tabs__row" role="tablist">
      {labels.map((label) => (
        <button
          key={label}
          type="button"
          role="tab"
          aria-selected={label === active}
          tabIndex={label === active ? 0 : -1}
          className={['tabs__tab', label === active && 'is-active'].filter(Boolean).join(' ')}
          ref={(el) => {
            refs.current[label] = el;
          }}
          onClick={() => onSelect(label)}
          onKeyDown={onKey}
        >
          {label}
        </button>
      ))}
    </div>
  );
}

export default function Tabs({ initialTab, children, callback }: TabsProps) {
  const tabs = Children.toArray(children).filter(isValidElement) as ReactElement<TabProps>[];
  const labels = tabs.map((t) => t.props.label);
  const [active, setActive] = useState(initialTab && labels.includes(initialTab) ? initialTab : labels[0]);
  const refs = useRef<Record<string, HTMLButtonElement | null>>({});

  const onKey = async (e: KeyboardEvent<HTMLButtonElement>) => {
    const i = labels.indexOf(active);
    let next: string | undefined;
    if (e.key === 'ArrowRight' || e.key === 'Right') next = labels[Math.min(i + 1, labels.length - 1)];
    else if (e.key === 'ArrowLeft' || e.key === 'Left') next = labels[Math.max(i - 1, 0)];
    else if (e.key === 'Tab' && !e.shiftKey) {
      const close = document.querySelector<HTMLElement>('.modal-parent-wrapper__close');
      if (close) {
        e.preventDefault();
        close.focus();
      }
      return;
    }
    if (next === undefined) return;
    e.preventDefault();
    setActive(next);
    await delay();
    refs.current[next]?.focus();
    callback?.(next);
  };

  const current = tabs.find((t) => t.props.label === active);
  return (
    <div className="tabs">
      <TabButtons labels={labels} active={active} onSelect={setActive} onKey={onKey} refs={refs} />
      <div className="tabs__content" role="tabpanel">
        {current?.props.children}
      </div>
    </div>
  );
}
