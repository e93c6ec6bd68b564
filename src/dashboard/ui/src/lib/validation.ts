import Joi from 'joi';

export type Schema = Joi.Schema;

// The access key: its own messages, in the order the rules are checked.
export const accessKeySchema = Joi.string()
  .required()
  .pattern(/^[A-Za-z0-9+/=-]*$/)
  .length(20)
  .messages({
    'string.empty': 'Access Key is not allowed to be empty',
    'any.required': 'Access Key is not allowed to be empty',
    'string.pattern.base': 'Access Key should only contain characters in the ranges 0-9, a-b & A-Z',
    'string.length': 'Access Key should be 20 characters long',
  });

export const proxyHostSchema = Joi.string().hostname().required();
// The port is checked as a number but kept as the text typed.
export const proxyPortSchema = Joi.number().port().required();
export const anyTextSchema = Joi.string().allow('');

// The error text of a field's value, or null: every message of the failure,
// the field's name shown without the quotes the validator puts around it.
export function validateField(name: string, schema: Schema, value: string): string | null {
  const { error } = Joi.object({ [name]: schema }).validate({ [name]: value });
  if (!error) return null;
  return error.details.map((d) => d.message.replace(`"${name}"`, name)).join('\n');
}
