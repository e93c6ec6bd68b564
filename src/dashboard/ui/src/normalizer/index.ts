import type { FormAnswer, FormItem, NormalizedParams } from '../store/types';

// Adds to every item the inputs it shows (the proxy host's row also holds the
// port) and whether it is drawn as a row of its own.
export function normalizeParamsData(answer: FormAnswer): NormalizedParams {
  const response: FormItem[] = Array.isArray(answer?.response) ? answer.response : [];
  const port = response.find((i) => i.name === 'proxyPort');
  const input = (i: FormItem) => ({
    argument: i.argument,
    placeHolderText: i.placeHolderText,
    isToggle: i.isToggle,
    name: i.name,
    value: i.value,
  });
  for (const item of response) {
    item.fields = [input(item)];
    if (item.name === 'proxyHost' && port) item.fields.push(input(port));
    item.isHidden = item.name === 'proxyPort';
  }
  return { response, user: answer?.user, tunnelInfo: answer?.tunnelInfo };
}
