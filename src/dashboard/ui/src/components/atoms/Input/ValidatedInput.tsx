import { useEffect } from 'react';
import type { Schema } from '../../../lib/validation';
import { anyTextSchema } from '../../../lib/validation';
import { useFirstRender, useValidator } from '../../hooks';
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
  const first = useFirstRender();

  useEffect(() => {
    setValidity?.(!error);
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [error]);

  useEffect(() => {
    if (first) return;
    if (!error) setValue?.(value);
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [value]);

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
      onChange={onChange}
      withError
      isPristine={showAtOnce ? false : isPristine}
      errorMessage={shownError}
      {...extraProps}
      btnDisabled={extraProps.withBtn ? !!error || extraProps.btnDisabled : extraProps.btnDisabled}
    />
  );
}
