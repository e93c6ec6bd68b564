import type { ReactNode } from 'react';

// The server's note (text with a link) drawn as text and links built from its
// parts; nothing of it is ever inserted as markup. Only web addresses become
// links.
export function noteParts(note: string): ReactNode[] {
  const doc = new DOMParser().parseFromString(note, 'text/html');
  const parts: ReactNode[] = [];
  const walk = (node: Node) => {
    node.childNodes.forEach((child) => {
      if (child.nodeType === Node.TEXT_NODE) {
        parts.push(child.textContent);
      } else if (child instanceof HTMLAnchorElement) {
        const href = child.getAttribute('href') ?? '';
        let safe: string | null = null;
        try {
          const url = new URL(href);
          if (url.protocol === 'http:' || url.protocol === 'https:') safe = url.href;
        } catch {
          safe = null;
        }
        parts.push(
          safe ? (
            <a key={parts.length} className="link" href={safe} target="_blank" rel="noopener noreferrer">
              {child.textContent}
            </a>
          ) : (
            child.textContent
          ),
        );
      } else {
        walk(child);
      }
    });
  };
  walk(doc.body);
  return parts;
}

export default function ExtraNote({ note }: { note: string }) {
  return <div className="settings-item__note">{noteParts(note)}</div>;
}
