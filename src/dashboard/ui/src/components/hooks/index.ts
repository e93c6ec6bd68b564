import { useCallback, useState } from 'react';
import { type Schema, validateField } from '../../lib/validation';

// A pause of the given time in ms (without one, until the next timer turn).
export const delay = (ms?: number) => new Promise<void>((resolve) => setTimeout(resolve, ms ?? 0));

// A field's value checked against a schema. The starting value (the empty
// text when none is given) is checked at once, so an empty required field
// holds its error before the first keystroke and a filled one does not.
export function useValidator(name: string, schema: Schema, initialValue = '') {
  const check = useCallback(
    (text: string, previous: string | null) => {
      try {
        return validateField(name, schema, text);
      } catch (e) {
        console.error('Validation failed with: ', e);
        return previous;
      }
    },
    [name, schema],
  );
  const [state, setState] = useState(() => ({
    value: initialValue,
    isPristine: true,
    error: check(initialValue, null),
  }));
  const onChange = useCallback(
    (e: { target: { value: string } }) => {
      const text = e.target.value;
      setState((s) => ({ value: text, isPristine: false, error: check(text, s.error) }));
    },
    [check],
  );
  return { value: state.value, isPristine: state.isPristine, error: state.error, onChange };
}
