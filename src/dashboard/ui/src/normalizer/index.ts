import type { FieldInput, FormAnswer, FormItem, NormalizedParams } from '../store/types';

// Gives every item the inputs it shows (the proxy host's row also holds the
// port) and whether it is drawn as a row of its own. The answer itself is
// left as it came.
export function normalizeParamsData(answer: FormAnswer | null): NormalizedParams {
  const items: FormItem[] = Array.isArray(answer?.response) ? answer.response : [];
  const port = items.find((i) => i.name === 'proxyPort');
  const input = (i: FormItem): FieldInput => ({
    argument: i.argument,
    placeHolderText: i.placeHolderText,
    isToggle: i.isToggle,
    name: i.name,
    value: i.value,
  });
  const response = items.map((item) => ({
    ...item,
    fields: item.name === 'proxyHost' && port ? [input(item), input(port)] : [input(item)],
    isHidden: item.name === 'proxyPort',
  }));
  return { response, user: answer?.user, tunnelInfo: answer?.tunnelInfo };
}
