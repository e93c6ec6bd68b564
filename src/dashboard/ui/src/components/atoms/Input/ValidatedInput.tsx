import { useEffect, useEffectEvent } from 'react';
import type { Schema } from '../../../lib/validation';
import { anyTextSchema, validateField } from '../../../lib/validation';
import { useValidator } from '../../hooks';
import { ControlledInput, type InputProps } from '.';

type Props = {
  id?: string;
  name?: string;
  placeholder?: string;
  schema?: Schema;
  externalError?: string | null;
  setValue?: (value: string) => void;
  initialValue?: string;
  big?: boolean;
  hideLabel?: boolean;
  setValidity?: (valid: boolean) => void;
  ignorePristine?: boolean;
  extraProps?: Partial<InputProps>;
};

export default function ValidatedInput({
  id = 'validated-input',
  name = 'Validated Input',
  placeholder = 'Validated Input',
  schema = anyTextSchema,
  externalError,
  setValue,
  initialValue = '',
  big = false,
  hideLabel = false,
  setValidity,
  ignorePristine = false,
  extraProps = {},
}: Props) {
  const { value, isPristine, error, onChange } = useValidator(name, schema, initialValue);

  // The owner hears of a change of the field's validity.
  const reportValidity = useEffectEvent((valid: boolean) => setValidity?.(valid));
  useEffect(() => {
    reportValidity(!error);
  }, [error]);

  // A valid text is handed on as it is typed, so a submit right after the
  // last keystroke (Enter after a paste) sends it.
  const change = (e: { target: { value: string } }) => {
    onChange(e);
    if (!validateField(name, schema, e.target.value)) setValue?.(e.target.value);
  };

  const shownError = externalError ? externalError : error;
  const showAtOnce = ignorePristine || !!externalError;
  return (
    <ControlledInput
      id={id}
      name={name}
      placeholder={placeholder}
      ariaLabel={hideLabel ? name : undefined}
      withLabel={!hideLabel}
      labelText={name}
      small={!big}
      value={value}
      onChange={change}
      withError
      isPristine={showAtOnce ? false : isPristine}
      errorMessage={shownError}
      {...extraProps}
      btnDisabled={extraProps.withBtn ? !!error || extraProps.btnDisabled : extraProps.btnDisabled}
    />
  );
}
