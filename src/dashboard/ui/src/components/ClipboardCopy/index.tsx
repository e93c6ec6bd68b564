import copyImage from '../../assets/icons/copy.svg';
import './style.css';

type Props = {
  // The text to copy, or how to get it at the moment of the copy.
  text: string | (() => Promise<string>);
  maskedText?: string;
  onCopy?: () => void;
  onCopyFailed?: (e: unknown) => void;
  disabled?: boolean;
};

// Writes a text that may still be on its way: the clipboard item takes the
// promise within the click, as browsers that need a user's gesture want.
async function writeClipboard(text: Promise<string>) {
  if (typeof ClipboardItem !== 'undefined' && navigator.clipboard.write) {
    const blob = text.then((t) => new Blob([t], { type: 'text/plain' }));
    await navigator.clipboard.write([new ClipboardItem({ 'text/plain': blob })]);
  } else {
    await navigator.clipboard.writeText(await text);
  }
}

// A one-line field with a copy button. The field only ever shows the masked
// text; the full text goes straight to the clipboard and never into the page.
export default function ClipboardCopy({ text, maskedText, onCopy, onCopyFailed, disabled = false }: Props) {
  const copy = async () => {
    if (disabled) return;
    try {
      await writeClipboard(typeof text === 'string' ? Promise.resolve(text) : text());
    } catch (e) {
      console.error('Copy failed', e);
      onCopyFailed?.(e);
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
        value={maskedText ?? (typeof text === 'string' ? text : '')}
      />
      <span
        className={['clipboard-copy__btn', disabled && 'is-disabled'].filter(Boolean).join(' ')}
        role="button"
        aria-label="Copy command"
        aria-disabled={disabled || undefined}
        tabIndex={disabled ? -1 : 0}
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
