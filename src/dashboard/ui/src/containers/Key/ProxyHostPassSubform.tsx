import { useEffect, useEffectEvent, useState } from 'react';
import FancyCheck from '../../components/atoms/Switch';
import ValidatedInput from '../../components/atoms/Input/ValidatedInput';
import { sendEventSilent } from '../../lib/analytics';
import { anyTextSchema, proxyHostSchema, proxyPortSchema } from '../../lib/validation';
import { type DialogValues, OVERRIDDEN_MESSAGE, type ProxyMember } from './types';

type Props = {
  updateConfigState: (member: ProxyMember) => (value?: string) => void;
  configState: DialogValues;
  overriddenValues: string[];
  validity?: boolean;
  setValidity: (valid: boolean) => void;
  ignorePristine?: boolean;
  // What the client shows of the password it holds: the field starts empty
  // with it as its placeholder, and left empty the client keeps its own.
  shownPassword?: string;
};

export default function ProxyHostPassSubform({ updateConfigState, configState, overriddenValues, setValidity, ignorePristine, shownPassword }: Props) {
  const [initial] = useState(configState);
  const [withAuth, setWithAuth] = useState(!!initial.proxyUser || !!initial.proxyPass || !!shownPassword);
  const overridden = overriddenValues.length > 0;
  const { proxyHost, proxyPort, proxyUser, proxyPass } = configState;

  const valid = !(
    overridden ||
    !proxyHost ||
    !proxyPort ||
    (withAuth && !proxyUser && !proxyPass)
  );
  // The dialog hears of a change of the subform's validity.
  const reportValidity = useEffectEvent((ok: boolean) => setValidity(ok));
  useEffect(() => {
    reportValidity(valid);
  }, [valid]);

  const overriddenError = (member: ProxyMember) => (overridden && configState[member] ? OVERRIDDEN_MESSAGE : null);
  // A field whose text fails its rule no longer holds a value: what is sent
  // is always what the field shows.
  const clearWhenInvalid = (member: ProxyMember) => (ok: boolean) => {
    if (!ok) updateConfigState(member)(undefined);
  };

  return (
    <div className="proxy-subform">
      <div className="proxy-subform__row">
        <div className="proxy-subform__host">
          <ValidatedInput
            id="proxy-host-input"
            name="Proxy Host"
            placeholder="Enter Host IP address"
            schema={proxyHostSchema}
            initialValue={initial.proxyHost ?? ''}
            setValue={updateConfigState('proxyHost')}
            setValidity={clearWhenInvalid('proxyHost')}
            externalError={overriddenError('proxyHost')}
            ignorePristine={ignorePristine}
          />
        </div>
        <div className="proxy-subform__port">
          <ValidatedInput
            id="proxy-port-input"
            name="Proxy Port"
            placeholder="Enter port"
            schema={proxyPortSchema}
            initialValue={initial.proxyPort ?? ''}
            setValue={updateConfigState('proxyPort')}
            setValidity={clearWhenInvalid('proxyPort')}
            externalError={overriddenError('proxyPort')}
            ignorePristine={ignorePristine}
          />
        </div>
      </div>
      <FancyCheck
        type="checkbox"
        name="proxy-auth-visible"
        id="proxy-auth-visible"
        label="Proxy Requires Authentication"
        checked={withAuth}
        className="proxy-subform__auth"
        onToggle={() => {
          const next = !withAuth;
          setWithAuth(next);
          sendEventSilent({ name: 'PASSWORD_REQUIRED_CHECKBOX_CHANGE', value: next });
        }}
      />
      {withAuth && (
        <div className="proxy-subform__row">
          <div className="proxy-subform__half">
            <ValidatedInput
              id="proxy-user-input"
              name="User Name"
              placeholder="Enter Username"
              schema={anyTextSchema}
              initialValue={initial.proxyUser ?? ''}
              setValue={updateConfigState('proxyUser')}
              externalError={overriddenError('proxyUser')}
              extraProps={{ autoComplete: 'username' }}
            />
          </div>
          <div className="proxy-subform__half">
            <ValidatedInput
              id="proxy-pass-input"
              name="Password"
              placeholder={shownPassword || 'Enter Password'}
              schema={anyTextSchema}
              initialValue={initial.proxyPass ?? ''}
              setValue={updateConfigState('proxyPass')}
              externalError={overriddenError('proxyPass')}
              extraProps={{ type: 'password', autoComplete: 'current-password' }}
            />
          </div>
        </div>
      )}
    </div>
  );
}
