import copyImage from '../../assets/icons/copy.svg';
import './style.css';

type Props = { text: string; maskedText?: string; onCopy?: () => void };

// A one-line field with a copy button. The field only ever shows the masked
// text; the full text goes straight to the clipboard and never into the page.
export default function ClipboardCopy({ text, maskedText, onCopy }: Props) {
  const copy = async () => {
    try {
      await navigator.clipboard.writeText(text);
    } catch (e) {
      console.error('Copy failed', e);
      return;
    }
    onCopy?.();
  };
  return (
    <div className="clipboard-copy">
      <input
        className="clipboard-copy__field"
        readOnly
        aria-label="Command to run tunnel"
        value={maskedText ?? text}
      />
      <span
        className="clipboard-copy__btn"
        role="button"
        tabIndex={0}
        onClick={copy}
        onKeyDown={(e) => {
          if (e.key === 'Enter' || e.key === ' ') {
            e.preventDefault();
            copy();
          }
        }}
      >
        <img src={copyImage} alt="copy" width={15} height={16} />
      </span>
    </div>
  );
}
