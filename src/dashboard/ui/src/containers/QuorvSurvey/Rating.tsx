import type { Ref } from 'react';

type Props = {
  maxValue: number;
  onSelectScore: (score: number) => void;
  selectedValue: number | null;
  firstRatingRef?: Ref<HTMLButtonElement>;
};

// "Not really", the numbers 0 to maxValue, "Very much".
export default function Rating({ maxValue, onSelectScore, selectedValue, firstRatingRef }: Props) {
  const scores = Array.from({ length: maxValue + 1 }, (_, i) => i);
  return (
    <div className="rating">
      <span className="rating__end">Not really</span>
      <div className="rating__box" role="group" aria-label={`Rating from 0 to ${maxValue}`}>
        {scores.map((n) => (
          <button
            key={n}
            type="button"
            className={['rating__cell', n === selectedValue && 'is-selected'].filter(Boolean).join(' ')}
            aria-pressed={n === selectedValue}
            ref={n === 0 ? firstRatingRef : undefined}
            onClick={() => onSelectScore(n)}
          >
            {n}
          </button>
        ))}
      </div>
      <span className="rating__end">Very much</span>
    </div>
  );
}
