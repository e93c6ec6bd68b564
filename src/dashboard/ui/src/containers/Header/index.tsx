import type { KeyboardEvent } from 'react';
import Icon from '../../components/atoms/Icon';
import { LINKS } from '../../constants';
import { useAuth } from '../../hooks';
import { sendEvent } from '../../lib/analytics';
import './style.css';

const track = (name: string) => () => {
  sendEvent({ name }).catch(() => {});
};

// The product's mark and word mark, drawn in the page's own font.
function Logo() {
  return (
    <svg className="header__logo" width="246" height="32" viewBox="0 0 246 32" aria-hidden="true" role="presentation" focusable="false">
      <rect width="32" height="32" rx="7" fill="#0070f0" />
      <circle cx="15" cy="15" r="7.5" fill="none" stroke="#fff" strokeWidth="3.5" />
      <path d="M18.5 18.5L25 25" stroke="#fff" strokeWidth="3.5" strokeLinecap="round" />
      <text x="42" y="22.5" fill="#fff" fontSize="19" fontWeight="600">
        Quorvane
      </text>
      <text x="137" y="22.5" fill="#fff" fontSize="19" fontWeight="400">
        Local
      </text>
    </svg>
  );
}

export default function Header() {
  const { auth } = useAuth();
  const onSkipKey = (e: KeyboardEvent<HTMLButtonElement>) => {
    if (e.key !== 'Enter' && e.key !== ' ') return;
    const data = auth.status.data;
    if (!data) return;
    if (data.status === true) {
      e.preventDefault();
      document.getElementById('debug-connectivity')?.focus();
    } else {
      e.preventDefault();
      document.getElementById('access-key-input')?.focus();
    }
  };
  return (
    <header className="header">
      <button type="button" id="skip-navigation-button" className="header__skip" aria-label="Skip to main content" onKeyDown={onSkipKey}>
        Skip to main content
      </button>
      <div className="header__inner container">
        <Logo />
        <nav className="header__links">
          <a
            id="documentation-link"
            className="header__link"
            href={LINKS.documentation}
            target="_blank"
            rel="noopener noreferrer"
            onClick={track('HEADER_DOCUMENTATION_LINK_CLICK')}
          >
            <Icon type="help" width={20} className="header__link-icon" />
            <span className="header__link-text">Documentation</span>
          </a>
          <a
            className="header__link"
            href={LINKS.accounts}
            target="_blank"
            rel="noopener noreferrer"
            aria-label="Account"
            onClick={track('HEADER_ACCOUNTS_LINK_CLICK')}
          >
            <Icon type="account" width={18} className="header__link-icon" />
          </a>
        </nav>
      </div>
    </header>
  );
}
